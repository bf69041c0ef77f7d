#pragma once
// EWFormat: the bytes of Expert Witness segment files (E01, S01, L01 and the second
// version, Ex01 and Lx01), decoded as pure
// functions of bytes so that tests and fuzzers call them without files. All integers are
// little-endian; every checksum is Adler-32 (initial value 1).
//   auto d = DecodeSectionDescriptor(bytes);       // 76 bytes read at a descriptor
//   if (d && d->type == "table") ...
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/system/Utils.h"
#include "images/core/ChunkCache.h"

namespace ds {

inline constexpr int32_t kEWFileHeaderSize = 13;
inline constexpr int32_t kEWSectionHeaderSize = 76;
inline constexpr int32_t kEWVolumeHeaderSize = 1052;
inline constexpr int32_t kEWVolumeSectionSize = 1128;
inline constexpr int32_t kEWTableHeaderSize = 24;
inline constexpr int32_t kEWHashDataSize = 36;
inline constexpr int32_t kEWHashSectionSize = 112;
inline constexpr int32_t kEWDigestDataSize = 80;
inline constexpr int32_t kEWDigestSectionSize = 156;
inline constexpr int32_t kEWError2HeadSize = 520;
// The highest segment number a set may have.
inline constexpr int32_t kEWMaxSegmentNumber = 14971;
// The largest chunk a reader accepts, in bytes: a larger SectorsPerChunk x BytesPerSector
// comes from a broken or crafted volume record.
inline constexpr int64_t kEWMaxChunkSize = int64_t{128} << 20;
// The largest case text (a "header" section's data) a reader inflates, in bytes.
inline constexpr int64_t kEWMaxHeaderSectionSize = int64_t{16} << 20;

// a x b held at the largest Int64 instead of overflowing (both at least 0).
inline int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// A decimal number of at most 19 characters, '-' allowed first; 0 for any other text.
int64_t EWNumber(std::string_view text);
// The fields of a line between separators (one more than there are separators).
std::vector<std::string> EWSplitFields(std::string_view line, char separator);

// zlib's Adler-32 of bytes, continuing from adler (1 starts a new checksum).
uint32_t EWAdler32(std::span<const uint8_t> bytes, uint32_t adler = 1);

// The 8 signature bytes: 'E' (or 'L'), "VF", 09 0D 0A FF 00.
using EW_SIGNATURE_FILE_HEADER = std::array<uint8_t, 8>;
inline constexpr EW_SIGNATURE_FILE_HEADER kEWSignatureE01 = {'E',  'V',  'F',  0x09,
                                                             0x0D, 0x0A, 0xFF, 0x00};
inline constexpr EW_SIGNATURE_FILE_HEADER kEWSignatureL01 = {'L',  'V',  'F',  0x09,
                                                             0x0D, 0x0A, 0xFF, 0x00};

// The 5 bytes after the signature: fields start (1), segment number (16 bits), fields end (0).
// True when start and end hold; the segment number is checked by the reader against the
// segment's place in its set.
bool EWFieldsValid(std::span<const uint8_t> five_bytes);
// The segment number of valid fields (1 for the first segment).
int32_t EWFieldsSegmentNumber(std::span<const uint8_t> five_bytes);

// A segment file is a 13-byte file header and a chain of sections. Each section starts with a
// 76-byte descriptor naming its type, the file offset of the next descriptor and its own size
// (descriptor included). Image bytes are cut into chunks of SectorsPerChunk x BytesPerSector
// bytes, stored in "sectors" sections and addressed by "table" sections of 4-byte entries.
//
// A section descriptor.
struct EW_SECTION_HEADER {
  std::string type;     // lower-cased, up to the first NUL of the 16 bytes
  int64_t next = 0;     // NextSection: file offset of the next descriptor
  int64_t size = 0;     // SectionSize, descriptor included
  uint32_t crc = 0;     // CRCPrev as stored
  bool crc_ok = false;  // CRCPrev equals the Adler-32 of bytes 0 to 71
};
// Decodes 76 bytes; nullopt when fewer are given.
std::optional<EW_SECTION_HEADER> DecodeSectionDescriptor(std::span<const uint8_t> bytes);
// The bytes of a section's data: its size less the descriptor, 0 when the size says less.
inline int64_t SectionDataSize(const EW_SECTION_HEADER& h) {
  return h.size > kEWSectionHeaderSize ? h.size - kEWSectionHeaderSize : 0;
}
// The size of a descriptor at position whose SectionSize is 0: up to its NextSection (0 when
// that lies before it).
inline int64_t RepairedSectionSize(const EW_SECTION_HEADER& h, int64_t position) {
  return h.next >= position ? h.next - position : 0;
}
// The size a descriptor at position is read with in a file of file_size bytes: its
// SectionSize when that lies inside the file (taken as unsigned: a size near 2^63 is no
// negative size); otherwise, and for a SectionSize of 0, the repaired size up to its
// NextSection, held inside the file as well. Section ends made from it never overflow.
int64_t SectionSizeInFile(const EW_SECTION_HEADER& h, int64_t position, int64_t file_size);
// The 76 bytes of a descriptor with its checksum.
std::array<uint8_t, kEWSectionHeaderSize> EncodeSectionDescriptor(std::string_view type,
                                                                  int64_t next, int64_t size);

// The volume record, kept whole (the cache stores its bytes) with its fields decoded.
struct EW_VOLUME_HEADER {
  std::array<uint8_t, kEWVolumeHeaderSize> raw{};
  uint32_t DiskType() const;  // 0 removable, 1 fixed, 3 optical
  uint32_t ChunkCount() const;
  uint32_t SectorsPerChunk() const;
  uint32_t BytesPerSector() const;
  uint64_t SectorCount() const;
  uint32_t Mediaflag() const;
  uint32_t CompressionLevel() const;
  uint8_t ErrorGranularity() const;
  std::span<const uint8_t> GUID() const { return std::span(raw).subspan(64, 16); }
  uint32_t CRCPrev() const;
  bool CrcOk() const;  // CRCPrev equals the Adler-32 of bytes 0 to 1047
};
// Up to 1052 bytes; fewer leave the rest zero.
EW_VOLUME_HEADER DecodeVolumeHeader(std::span<const uint8_t> bytes);

// The 24-byte head of a table section, kept whole with its fields decoded.
struct EW_TABLE_HEADER {
  std::array<uint8_t, kEWTableHeaderSize> raw{};
  uint32_t ChunkCount() const;
  uint64_t BaseOffset() const;
  uint32_t Padding1() const;
  uint32_t CRCPrev() const;
  bool CrcOk() const;  // CRCPrev equals the Adler-32 of bytes 0 to 19
};
EW_TABLE_HEADER DecodeTableHeader(std::span<const uint8_t> bytes);

// The MD5 of a "hash" section (36 bytes) or the MD5 and SHA-1 of a "digest" section (80
// bytes), as lower-case hexadecimal.
struct EWDigests {
  std::string md5;
  std::string sha1;  // empty for a "hash" section
  bool crc_ok = false;
};
std::optional<EWDigests> DecodeHashData(std::span<const uint8_t> bytes);
std::optional<EWDigests> DecodeDigestData(std::span<const uint8_t> bytes);

// Bit 31 of a chunk entry: the chunk is a zlib stream.
inline constexpr uint32_t kEWChunkCompressed = 0x80000000u;

// Where chunk k (from 1) of a table lies and how it is stored.
struct EWChunkExtent {
  int64_t start = 0;  // file offset
  uint32_t size = 0;  // bytes to read: the zlib stream, or the stored data (no checksum)
  bool compressed = false;
  bool has_checksum = false;  // a stored chunk whose 4-byte Adler-32 follows its data
};
// The extent of chunk k of entries (k from 1 to entries.size()): its start is base + the
// entry's bits 0 to 30; its end the next entry's start, or sectors_end for the last entry.
// A stored chunk is chunk_size bytes, the last of a table its extent less 4 checksum bytes
// (at most one chunk). nullopt when k is outside the entries, its offset does not lie after
// the previous entry's (the entries out of order), the extent runs backwards, or the chunk
// would lie beyond file_size.
std::optional<EWChunkExtent> LocateChunkExtent(std::span<const uint32_t> entries, uint32_t k,
                                               uint64_t base, int64_t sectors_end,
                                               int64_t chunk_size, int64_t file_size);
// The same over the table's entries as read (4 little-endian bytes each).
std::optional<EWChunkExtent> LocateChunkExtent(std::span<const uint8_t> entry_bytes, uint32_t k,
                                               uint64_t base, int64_t sectors_end,
                                               int64_t chunk_size, int64_t file_size);

// Where a table's copy (a "table" or its mirror "table2") disagrees with what else the
// segment says, so that its entries would place chunks elsewhere than they lie: empty when it
// agrees, else why, naming the two values. entry_bytes are its entries as the section holds
// them (fewer than the head names when the section ends first). The head's checksum, the room
// for the entries, and, where a "sectors" section precedes it (sectors_start < sectors_end:
// the data offsets of that section), the last entry's chunk inside that section after the one
// before it (a count one too large takes what follows the entries for an entry) and, when
// last_ends_sectors (no further table addresses the section), running to the section's end
// in at most one chunk (a count one too small leaves it running over the next): a stored one
// chunk_size bytes and its checksum, a zlib stream what deflate makes of a chunk at most
// (chunk_size + chunk_size / 8 + 1024). Where the copy carries the Adler-32 of its entries
// after them (entries_checksum), the entries must give it: one entry changed anywhere is
// found there, however well the rest agrees.
std::string EWTableDisagreement(const EW_TABLE_HEADER& header, std::span<const uint8_t> entry_bytes,
                                int64_t sectors_start, int64_t sectors_end, bool last_ends_sectors,
                                int64_t chunk_size,
                                std::optional<uint32_t> entries_checksum = std::nullopt);

// Why a segment's volume record ("volume", "data" or "disk" section) is not a copy of the
// set's: every segment of a set repeats the first one's record, so a record that names another
// value in any of its fields (the disk's type, chunk count, sectors per chunk, bytes per
// sector, sector count, media flags, compression level, error granularity, set identifier)
// was written for another acquisition, even of the same disk. A chunk count that differs
// alone is no other disk (its sector count would differ too) but damage to one of the two
// counts, which the tables of the whole set tell apart: empty then, as when every field
// agrees; else the fields that differ, each with both values ("compression level 1, the
// set's 0").
std::string EWVolumeDisagreement(const EW_VOLUME_HEADER& own, const EW_VOLUME_HEADER& set);

// The case information of a "header" section.
struct TEncaseInfo {
  std::string CaseNo, EvidenceNo, Description, Examiner, Note, AProgram, AOS;
  TDateTime ADate = 0;       // 0: no date
  TDateTime SystemDate = 0;  // 0: no date
  std::string Password;      // the "p" field as stored; never logged or exported
  std::string Compression;   // "None", "Fast", "Best", "Default" or "Unknown"
};
// Control characters escaped by the codes 1 to 6: code 1 is LF, 2 CR, 3 TAB, 4 code 1,
// 5 code 2, 6 code 3.
std::string UnescapeCaseText(std::string_view text);
// A date value: decimal seconds since 1970 (0 or no number: no date), or "y m d h n s"
// separated by single blanks (an empty part is 0). 0 when it forms no valid date.
TDateTime ConvertDate(std::string_view text);
// The case information of an inflated case text: lines at LF, NUL bytes skipped, CR dropped;
// line 2 holds the TAB-separated keys and line 3 the values. Each byte is taken as the
// character of the same code.
TEncaseInfo ParseCaseText(std::span<const uint8_t> text);

// The case text with the value of its "p" (password) key removed, lines kept as they were:
// what may be shown of a case text.
std::string CaseTextWithoutPassword(std::string_view text);

// The extension (with its dot) of segment number (1 to 14971) of a set whose first letter is
// first ('E', 'S' or 'L'): two digits up to 99, then three letters from 100. For 'S' and 'L'
// the first letter runs on past 'Z' through the following character codes. Segment 1 is the
// name the set was opened with; the rest replace its extension with this (".E02" .. ".E99",
// then ".EAA" .. ".ZZZ"; S01 and L01 start from 'S' and 'L').
std::string EWSegmentExtension(char first, int32_t number);

// A segment found by discovery.
struct EWDiscoveredSegment {
  int32_t number = 0;
  bool present = false;  // false: a missing segment (one gap in the numbers)
};
// The set's segments from whether each number has a file: a present number after an absent
// one brings the absent one in as missing; two absent numbers in a row end the set.
std::vector<EWDiscoveredSegment> DiscoverSegments(const std::function<bool(int32_t)>& present,
                                                  int32_t max_number = kEWMaxSegmentNumber);

// ---- The second version (Ex01 and Lx01) ----

inline constexpr int32_t kEWXFileHeaderSize = 32;
inline constexpr int32_t kEWXLinkRecordSize = 64;
inline constexpr int32_t kEWXTableHeaderSize = 32;
inline constexpr int32_t kEWXTableEntrySize = 16;
// The largest text header inflated, in bytes.
inline constexpr uint32_t kEWXMaxInfoSize = uint32_t{16} << 20;

// The segment's compression engines (the file header's 16-bit field at offset 10).
inline constexpr uint16_t kEWXEngineZLib = 1;
inline constexpr uint16_t kEWXEngineBZip2 = 2;

using EWX_SIGNATURE = std::array<uint8_t, 8>;
inline constexpr EWX_SIGNATURE kEWXSignatureEx01 = {'E', 'V', 'F', '2', 0x0D, 0x0A, 0x81, 0x00};
inline constexpr EWX_SIGNATURE kEWXSignatureLx01 = {'L', 'E', 'F', '2', 0x0D, 0x0A, 0x81, 0x00};

// Section tags.
enum : uint32_t {
  kEWXTagDevice = 1,
  kEWXTagCase = 2,
  kEWXTagSectorData = 3,
  kEWXTagSectorTable = 4,
  kEWXTagError = 5,
  kEWXTagMD5 = 8,
  kEWXTagSHA1 = 9,
  kEWXTagEncryption = 11,
  kEWXTagNext = 13,
  kEWXTagDone = 15,
  kEWXTagTree = 32,
};

// The test-mode label of a tag ("Incement Data" is spelled so); empty for an unknown tag.
std::string EWXTagLabel(uint32_t tag);

// A link record (64 bytes).
struct EWX_LINK_RECORD {
  uint32_t Tag = 0;
  uint32_t Flags = 0;
  int64_t NextSection = 0;  // the descriptor before this one; 0 for the first section
  int64_t SectionSize = 0;  // the section's data, descriptor not included
  uint32_t RecordSize = 0;
  uint32_t PadSize = 0;
  uint32_t CRCPrev = 0;  // not checked
};
std::optional<EWX_LINK_RECORD> DecodeLinkRecord(std::span<const uint8_t> bytes);

// The device information header.
struct EWX_DEVICE_INFO {
  std::string DeviceSerialNumber, DeviceModel;  // at most 255 characters each
  int64_t TotalSectors = 0, HPASectors = 0, DCOSectors = 0;
  int32_t RamSectors = 0, LogSector = 0, ProcessId = 0;
  std::string DriveType, DLabel;
  bool Physical = false;
  int32_t BytesPerSector = 0;
};

// The case data header.
struct EWX_CASE_INFO {
  std::string CaseNumber, EvidenceNumber, Name, Examiner, Notes, AppVersion, OSVersion;
  TDateTime TargetTime = 0, ActualTime = 0;
  int64_t TotalBlocks = 0;
  int32_t Compression = 0, SectorsPerBlock = 0, Granularity = 0, BlockerFlags = 0;
};

// The first 16 bytes of an error table.
struct EWX_ERROR_INFO {
  uint64_t Sector = 0;
  uint32_t Count = 0;
};

// A "tt"/"at" value: decimal seconds since 1970, or "yyyy-mm-dd hh:nn:ss"; 0 otherwise.
TDateTime EWXConvertDate(std::string_view text);
// The keys and values of an inflated text header (UTF-16LE, low bytes kept) into the record
// of its tag; false when the text has no key and value lines.
bool ParseEWXDeviceInfo(std::span<const uint8_t> utf16, EWX_DEVICE_INFO& info, std::string& text);
bool ParseEWXCaseInfo(std::span<const uint8_t> utf16, EWX_CASE_INFO& info, std::string& text);

// The extension (with its dot) of segment number 2 and on of a second-version set whose first
// letter is first ('E' or 'L'): ".Ex02" .. ".Ex99", then the letter running on and two letters
// from 100 (".ExAA" ..).
std::string EWXSegmentExtension(char first, int32_t number);

// A table section holds a 32-byte head (its first chunk, 8 bytes; its entry count, 4; 4 bytes
// of zeros; the Adler-32 of those 16 bytes, 4; 12 bytes of padding), then its 16-byte entries,
// then the Adler-32 of the entries (4 bytes, 12 of padding after it).
//
// A 16-byte table entry: the chunk's file offset (8), its stored size (4) and flags (4). The
// flags a writer sets and what the reader makes of them:
//   0  a stored chunk: exactly one chunk of bytes (the image's last chunk: at least what is
//      left of the image, at most one chunk);
//   1  a chunk compressed by the segment's engine: at least one byte, at most what that engine
//      makes of one chunk (kEWXMostCompressedGrowth);
//   2  a 4-byte Adler-32 follows the data and is counted in the size: with 0, a stored chunk
//      whose checksum is compared on every read; with 1, a compressed chunk (the stream
//      carries its own check);
//   4  pattern fill, only together with 1 (5): the chunk is the 8 bytes of the offset field
//      repeated; its size is 8 (or 0, as some writers leave it); without 1 the bit is no
//      pattern and the entry is that of a stored chunk.
// Any other bit, a pattern fill with a checksum (7), and a size that does not fit the entry's
// kind fail the chunk's read with the reason; the rest of the table reads.
inline constexpr uint32_t kEWXEntryCompressed = 1;
inline constexpr uint32_t kEWXEntryChecksum = 2;
inline constexpr uint32_t kEWXEntryPatternBit = 4;
inline constexpr uint32_t kEWXEntryPattern = kEWXEntryCompressed | kEWXEntryPatternBit;
inline constexpr uint32_t kEWXEntryKnownFlags = 7;
// The most bytes a compressed chunk of chunk_size bytes stores: deflate and bzip2 grow data
// that does not compress by far less than this.
inline int64_t EWXMostCompressedBytes(int64_t chunk_size) {
  return chunk_size + chunk_size / 8 + 1024;
}
// Where chunk k (from 1) of an Ex01 table lies and how it is stored.
struct EWXChunkExtent {
  bool pattern = false;     // the chunk is the pattern in start, repeated
  bool compressed = false;  // by the segment's engine
  int64_t start = 0;        // file offset (the pattern's bytes for a pattern chunk)
  uint32_t size = 0;        // bytes to read, checksum not included
  // The entry's size counts a 4-byte Adler-32 after the data (flag 2): for a stored chunk, the
  // checksum of its data. True when it lies inside file_size as well (checksum_inside).
  bool checksum = false;
  bool checksum_inside = false;
  // Why the entry places no chunk (its flags, its size for its kind, its bytes outside the
  // file); empty for a sound entry.
  std::string fault;
};
// The extent of chunk k of entries (the table's 16-byte entries as read; k from 1), checked as
// the comment above says: a stored chunk holds at most chunk_size bytes and at least least
// (chunk_size, or for the image's last chunk what is left of the image); its checksum, when it
// has one, follows its stored bytes. nullopt when k is outside the entries; an entry that
// places no chunk gives its fault.
std::optional<EWXChunkExtent> LocateEWXChunkExtent(std::span<const uint8_t> entries, uint32_t k,
                                                   int64_t chunk_size, int64_t least,
                                                   int64_t file_size);
// Why a table section's head (32 bytes) or its entries do not give the checksums stored with
// them: empty when they do. entry_adler is the Adler-32 of the entries the head counts and
// stored_adler the 4 bytes after them; nullopt when the section has no room for them.
std::string EWXTableChecksumFault(std::span<const uint8_t> head, uint32_t entry_adler,
                                  std::optional<uint32_t> stored_adler);

}  // namespace ds
