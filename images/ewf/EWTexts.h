#pragma once
// EWTexts: the messages of the Expert Witness readers, in one place so that the readers and
// their tests use the same texts. Their spelling (double blanks, "failured") is what users
// and their tools have long matched on; keep it.
#include <cstdint>

namespace ds::ew_texts {

// Codes.
inline constexpr uint32_t kNoSegments = 2;
inline constexpr uint32_t kBadSignature = 11;
inline constexpr uint32_t kOutOfMemory = 8;
inline constexpr uint32_t kNoDescriptorCode = 18;
inline constexpr uint32_t kNoDescriptorCodeS01 = 27;
inline constexpr uint32_t kFileCorrupt = 1392;

// Opening.
inline constexpr const char* kBadInit =
    "TEWImageStream.Create: Exiting with failure, Bad init status = ";
inline constexpr const char* kFirstSectionUnread =
    "TEWImageStream.LookupSection(): File first section cannot be read.";
inline constexpr const char* kFileSeekFailed = "TEWImageStream.LookupSection(): FileSeek failed.";
inline constexpr const char* kCorrupted = "TEWImageStream.LookupSection(): Corrupted file.";
inline constexpr const char* kCorruptedException =
    "TEWImageStream.LookupSection(): Corrupted file. Exception";
inline constexpr const char* kSectionAdler =
    "TEWImageStream.LookupSection(): Adler32 hash incorrect. Section @";
inline constexpr const char* kSignatureUnread =
    "TEWImageStream.ReadFileHeaderSignature(): File header signature cannot be read.";
inline constexpr const char* kSignatureBad =
    "TEWImageStream.ReadFileHeaderSignature(): File header signature verification failed.";
inline constexpr const char* kFieldsUnread =
    "TEWImageStream.ReadFileFieldsSignature(): File fields signature cannot be read.";
inline constexpr const char* kFieldsBad =
    "TEWImageStream.ReadFileFieldsSignature(): File fields signature verification failed.";

// Section readers.
inline constexpr const char* kHeaderUnread =
    "TEWImageStream.ReadHeaderSection(): Header section data cannot be read.";
inline constexpr const char* kVolumeSizeMismatch =
    "TEWImageStream.ReadVolumeSection(): Header size mismatch. Continuing.";
inline constexpr const char* kVolumeUnread =
    "TEWImageStream.ReadVolumeSection(): Volume cannot be read.";
inline constexpr const char* kVolumeAdler =
    "TEWImageStream.LookupSection().VolumeInfo: Adler32 hash incorrect";
inline constexpr const char* kTableAdler = "ReadTableSection: Adler32 hash incorrect at ";
inline constexpr const char* kTableUnread =
    "TEWImageStream.ReadTableSection(): Table header cannot be read.";
inline constexpr const char* kHashSizeMismatch =
    "TEWImageStream.ReadHashSection(): Header size mismatch. Continuing.";
inline constexpr const char* kHashAdler = "ReadHashSection: Adler32 hash incorrect. ";
inline constexpr const char* kHashUnread =
    "TEWImageStream.ReadHashSection(): Error reading section.";
inline constexpr const char* kSHA1Adler = "ReadSHA1Section: Adler32 hash incorrect. ";
inline constexpr const char* kSHA1Unread =
    "TEWImageStream.ReadSHA1Section(): Error reading section.";

// Reading chunks.
inline constexpr const char* kChunkOutOfMemory = "TEWImageStream.ReadChunk(): Out of memory.";
inline constexpr const char* kChunkUnread = "TEWImageStream.ReadChunk(): Cannot read file.";
inline constexpr const char* kChunkDebug = "ReadChunk() Error ReadBytes:%u WantBytes:%u Error:%u";
inline constexpr const char* kChunkAdler = "TEWImageStream.DataRead:  Adler failured on Chunk:";
// The head of the log line of a chunk that was read but is not delivered: its checksum fails,
// or it decodes to another length than its own.
inline constexpr const char* kChunkChecksumFailed = "TEWImageStream.DataRead";

// Test mode.
inline constexpr const char* kInheritedOpenOK = "Inherited Open OK.";
inline constexpr const char* kInheritedOpenBAD = "Inherited Open BAD.";
inline constexpr const char* kStartingInit = "Starting INIT.";
inline constexpr const char* kNumberSegments = "Number segments = ";
inline constexpr const char* kTotalSizeSegments = "Total size of segments = ";
inline constexpr const char* kFirstSegmentUnopened = "Could not open first segment.";
inline constexpr const char* kMissingLastSegment = "MISSING last segment";
inline constexpr const char* kExceptionOccurred = "Exception error occurred: 1";
inline constexpr const char* kInitOK = "INIT OK.";
inline constexpr const char* kMissingSegment = "MISSING segment";
inline constexpr const char* kReadingSections = "Reading Sections...";
inline constexpr const char* kSectionsDebug = "Section = %s Position = %d Next = %d";

// Test-mode listings.
inline constexpr const char* kListSection = "Section = ";
inline constexpr const char* kListPosition = "   Position = ";
inline constexpr const char* kListSize = "   Size = ";
inline constexpr const char* kCorrectingSection = "Correcting Section = ";
inline constexpr const char* kShortTypeHead = "++++  Error in Section at Position = ";
inline constexpr const char* kShortTypeFile = "Error in Section at position = ";
inline constexpr const char* kShortTypeBytes = "SectionType = ";
inline constexpr const char* kShortTypeNext = "NextSection = ";
inline constexpr const char* kShortTypeSize = "SectionSize = ";
inline constexpr const char* kShortTypeCrc = "CRCPrev = ";
inline constexpr const char* kInvalidSection = "Invalid Section at ";
inline constexpr const char* kHeaderText = "Header = ";
inline constexpr const char* kHashText = "Hash = ";
inline constexpr const char* kVolumeFields[] = {"ReadVolumeSection DiskType = ",
                                                "ReadVolumeSection ChunkCount = ",
                                                "ReadVolumeSection SectorsPerChunk = ",
                                                "ReadVolumeSection BytesPerSector = ",
                                                "ReadVolumeSection SectorCount = ",
                                                "ReadVolumeSection Mediaflag = ",
                                                "ReadVolumeSection CompressionLevel = ",
                                                "ReadVolumeSection ErrorGranularity = ",
                                                "ReadVolumeSection GUID = "};
inline constexpr const char* kTableFields[] = {
    "ReadTableSection Position = ", "ReadTableSection ChunkCount = ",
    "ReadTableSection BaseOffset = ", "ReadTableSection Padding = "};
inline constexpr const char* kVolumeInfoFields[] = {
    "TotalChunkCount = ", "ChunkCount = ", "SectorsPerChunk = ", "BytesPerSector = ",
    "SectorCount = ",     "FSize = ",      "DiskType = "};

// S01.
inline constexpr const char* kS01FirstSectionUnread =
    "TEWSImageStream.LookupSection(): File first section cannot be read.";
inline constexpr const char* kS01FileSeekFailed =
    "TEWSImageStream.LookupSection(): FileSeek failed.";
inline constexpr const char* kS01SignatureUnread =
    "TEWSImageStream.ReadFileHeaderSignature(): File header signature cannot be read.";
inline constexpr const char* kS01SignatureBad =
    "TEWSImageStream.ReadFileHeaderSignature(): File header signature verification failed.";

// L01.
inline constexpr const char* kL01SignatureUnread =
    "TEWLImageStream.ReadFileHeaderSignature: File header signature cannot be read.";
inline constexpr const char* kLTreePrefixUnread =
    "TEWL_LTree.ReadSection: LTree prefix cannot be read.";
inline constexpr const char* kLTreeTextUnread =
    "TEWL_LTree.ReadSection: LTree text cannot be read.";
inline constexpr const char* kLTreeError = "TEWL_LTree.ReadSection: Error";
inline constexpr const char* kLTreeMD5Mismatch =
    "LTree.ReadSection: LTree MD5 does not match Ltree data.";
inline constexpr const char* kLTreeMD5Empty = "LTree.ReadSection: LTree MD5 is empty.";
inline constexpr const char* kLTreeMD5Short = "LTree.ReadSection: LTree MD5 does not match.";
inline constexpr const char* kLTreeGetEntry = "TEWLImageStream.GetEntry(): Error: ";
// Before the file's name and why its read ends before its size.
inline constexpr const char* kLTreeFileSizeHead = "TEWLImageStream.GetEntry(): file ";

// Ex01 and Lx01.
inline constexpr uint32_t kBZip2Missing = 1114;
inline constexpr const char* kEWXBZip2Missing = "TEWXImageStream.Read(): BZIP2.DLL is not loaded.";
inline constexpr const char* kEWXBadInit =
    "TEWXImageStream.Create: Exiting with failure, Bad init status = ";
inline constexpr const char* kEWXSeekFailed = "TEWXImageStream.ReadSections: File Seek failed.";
inline constexpr const char* kEWXCorrupted = "TEWXImageStream.LookupSection(): Corrupted file.";
inline constexpr const char* kEWXCorruption = "File corrupttion";
inline constexpr const char* kEWXSignatureUnread =
    "TEWXImageStream.ReadFileHeaderSignature(): File header signature cannot be read.";
inline constexpr const char* kEWXSignatureBad =
    "TEWXImageStream.ReadFileHeaderSignature(): File header signature verification failed.";
inline constexpr const char* kLXSignatureUnread =
    "TEWLXImageStream.ReadFileHeaderSignature(): File header signature cannot be read.";
inline constexpr const char* kLXSignatureBad =
    "TEWLXImageStream.ReadFileHeaderSignature(): File header signature verification failed.";
inline constexpr const char* kEWXHeaderOK = "X01 Header = OK";
inline constexpr const char* kEWXTableUnread =
    "TEWXImageStream.ReadTableSection(): Table header cannot be read.";
inline constexpr const char* kEWXErrorUnread =
    "TEWXImageStream.ReadErrorSection(): File error table info cannot be read.";
inline constexpr const char* kEWXKeysUnread =
    "TEWXImageStream.ReadEncryptionKeys(): Header section data cannot be read.";
inline constexpr const char* kEWXChunkUnread = "TEWXImageStream.ReadChunk(): Chunk cannot be read.";
inline constexpr const char* kEWXOutOfMemory = "TEWXImageStream.ReadChunk(): Out of memory.";
// The head of the log line of a chunk that was read but is not delivered (as E01's).
inline constexpr const char* kEWXChunkRefused = "TEWXImageStream.DataRead";
inline constexpr const char* kEWXOpeningSegment = "Opening segment: ";
inline constexpr const char* kEWXOpeningLast = "Opening Last: ";
inline constexpr const char* kEWXOpeningSelf = "Opening Self: ";
inline constexpr const char* kEWXSectionHeaderTag = "Section Header Tag = ";
inline constexpr const char* kEWXCompressionEngine = "Compression Engine = ";
inline constexpr const char* kEWXNumberSegments = "Number LX segments = ";
inline constexpr const char* kEWXTotalSizeSegments = "Total size of LX segments = ";
inline constexpr const char* kEWXAttemptingFirst = "Attempting opening segment = 1";
inline constexpr const char* kEWXException = "Exception error";
inline constexpr const char* kEWXListPosition = "Section: Position = ";
inline constexpr const char* kEWXListOffset = "         Offset   = ";
inline constexpr const char* kEWXListNext = "         NxtSec   = ";
inline constexpr const char* kEWXListSize = "         SizeSec  = ";
inline constexpr const char* kEWXListRecordSize = "         SizeREC  = ";
inline constexpr const char* kEWXListCrc = "         CRC      = ";
inline constexpr const char* kEWXThinksCorruptedTag = "Thinks Corrupted with Tag  ";
inline constexpr const char* kEWXThinksCorruptedSize = "Thinks Corrupted with Size ";
inline constexpr const char* kEWXThinksCorruptedAt = "Thinks Corrupted at        ";

// Writers.
inline constexpr const char* kSignatureUnwritten =
    "TEWImageStream.WriteFileHeaderSignature(): Signature cannot be written.";
inline constexpr const char* kDescriptorUnwritten =
    "TEWImageStream.WriteSectionHeader(): Table header cannot be written.";
inline constexpr const char* kDescriptorUnread =
    "TEWImageStream.WriteSectionHeader(): File section cannot be read. Offset ";
inline constexpr const char* kHeaderUnwritten =
    "TEWImageStream.WriteHeaderSection(): Header data cannot be written.";
inline constexpr const char* kHeader2Unwritten =
    "TEWImageStream.WriteHeader2Section(): Header data cannot be written.";
inline constexpr const char* kHashUnwritten =
    "TEWImageStream.WriteHashSection(): MD5Hash data cannot be written.";
inline constexpr const char* kDigestUnwritten =
    "TEWImageStream.WriteSHA1HashSection(): MD5Hash/SHA1 data cannot be written.";
inline constexpr const char* kErrorHeadUnwritten =
    "TEWImageStream.WriteErrorSection(): Error header cannot be written.";
inline constexpr const char* kErrorOffsetUnwritten =
    "TEWImageStream.WriteErrorSection(): Offset cannot be written.";
inline constexpr const char* kErrorCrcUnwritten =
    "TEWImageStream.WriteErrorSection(): Crc cannot be written.";
inline constexpr const char* kTreePrefixUnwritten =
    "TEWLImageStream.WriteLTreePrefix(): Write error (Prefix). ";
inline constexpr const char* kTreeInitUnwritten =
    "TEWLImageStream.WriteLTreePrefix(): Write error (Init). ";
inline constexpr const char* kTreeTreeUnwritten =
    "TEWLImageStream.WriteLTreePrefix(): Write error (Tree). ";
inline constexpr const char* kTreeEndUnwritten =
    "TEWLImageStream.WriteLTreePrefix(): Write error (End). ";
inline constexpr const char* kTreeError = "TEWLImageStream.WriteTreeSection(): Error: ";

}  // namespace ds::ew_texts
