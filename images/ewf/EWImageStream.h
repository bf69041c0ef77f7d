#pragma once
// EWImageStream: E01 and S01 segment sets read as one seekable, read-only stream of the
// acquired disk. A read ends at the first chunk that cannot be located or decoded and returns
// what it gathered before: nothing is filled with zeros. One thread at a time.
//   auto image = CreateDataStream<TEWImageStream>();
//   if (!image->Open2("/cases/7/disk.E01", nullptr, true, true, false, nullptr)) return;
//   image->Read(buffer, 65536);
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"
#include "images/core/ChunkCache.h"
#include "images/core/FileImageStream.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWSectionWalker.h"
#include "images/ewf/EWSegmentFile.h"
#include "images/ewf/EWSegmentSet.h"
#include "images/ewf/EWSetStream.h"

namespace ds {

class TEWFileImageSegment;
class TEWImageStream;
class TEWSFileImageSegment;

// One table section of an E01 segment: its head gives the base of its 4-byte entries.
class TEWTableInfo : public EWChunkTable {
 public:
  using EWChunkTable::EWChunkTable;

  // The entries in memory, decoded (none while they are not).
  std::vector<uint32_t> SectorIndexes() const;

  EW_TABLE_HEADER Header;
  int64_t ByteOffset = -1;  // image offset of the first chunk; -1 while unknown
  int64_t ByteEnd = -1;     // image offset of the last byte; -1 while unknown
  bool CompletelyUncompressed = false;
};

// One E01 (or S01, L01) segment file.
class TEWFileImageSegment : public TEWSegmentFile {
 public:
  using TEWSegmentFile::TEWSegmentFile;

  // Checks the signature and the header fields, the segment number among them (11 and corrupt
  // when they fail), walks the sections, and works out the segment's image offset from its
  // predecessor.
  uint32_t AfterOpen(bool force) override;
  // Makes a TEWFileImageSegmentWriter (EWWriter.h).
  void CreateWriter() override;

  // Walks the section chain, then reads the sections collected: 0, or the code of the failure.
  virtual uint32_t ReadSections();
  // The logical tree section of an L01 segment; nothing here.
  virtual void ReadLTreeSection(const EW_SECTION_HEADER& section, int64_t position) {}
  virtual bool ReadFileHeaderSignature();
  virtual bool ReadFileFieldsSignature();

  // Section readers, the file at the section's data.
  bool ReadHeaderSection(const EW_SECTION_HEADER& section, int64_t position, bool utf16,
                         std::string& text);
  bool ReadVolumeSection(const EW_SECTION_HEADER& section, int64_t position);
  bool ReadTableSection(const EW_SECTION_HEADER& section, int64_t position);
  bool ReadHashSection(const EW_SECTION_HEADER& section, int64_t position);
  bool ReadSHA1Section(const EW_SECTION_HEADER& section, int64_t position);
  // The volume record just read (FVolumeHeader) of a segment after the first is not a copy of
  // the set's (EWVolumeDisagreement): the segment belongs to another set. It is refused with
  // the fields that differ, marked corrupt and keeps no table. False when it is the set's, or
  // there is no set record yet to compare it with.
  bool VolumeOfAnotherSet(const EW_SECTION_HEADER& section);

  // Gives the tables their image offsets from value (the segment's first chunk; negative:
  // unknown) and bytes_per_chunk.
  void SetByteOffSet(int64_t bytes_per_chunk, int64_t value);

  int64_t ByteOffset() const { return FByteOffset; }
  int64_t ChunkCount() const { return FChunkCount; }
  // The walk reached "next" or "done" and no table was refused.
  bool WalkComplete() const { return FWalkComplete; }
  // Its sections were walked, or its record loaded, since it was last opened: what it holds
  // is known, also while its file is closed.
  bool SectionsKnown() const { return FSectionsKnown; }
  const EW_VOLUME_HEADER& VolumeHeader() const { return FVolumeHeader; }
  const std::vector<std::string>& SectionList() const { return FSectionList; }
  const std::vector<std::unique_ptr<TEWTableInfo>>& Tables() const { return FTables; }
  const EW_SIGNATURE_FILE_HEADER& FileSignature() const { return FFileSignature; }

  // The cache segment record: signature (8), volume record (1052), ByteOffset (8), table
  // count (u32), per table TableNo (u32), head (24), EntriesStart, SectorsEnd, ByteOffset (8
  // each), CompletelyUncompressed (1) and the end of its section (8); then the error code
  // (u32) and the status set (1). Loading raises EStreamError for a record cut short.
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream, int64_t bytes_per_chunk);

 protected:
  TEWImageStream* EWStream() const;
  // Sends text to the segment's handler in test mode.
  void Note(const std::string& text, int32_t severity) { ReportSeg(text, FFileName, severity); }
  // The signature the segment's files carry.
  virtual const EW_SIGNATURE_FILE_HEADER& ExpectedSignature() const { return kEWSignatureE01; }
  // The log texts of a signature that cannot be read and of one that is not the expected.
  virtual const char* SignatureUnreadText() const;
  virtual const char* SignatureBadText() const;

  int64_t FByteOffset = -1;
  int64_t FChunkCount = 0;
  EW_VOLUME_HEADER FVolumeHeader;
  std::vector<std::unique_ptr<TEWTableInfo>> FTables;
  std::vector<std::string> FSectionList;
  EW_SIGNATURE_FILE_HEADER FFileSignature{};
  // The walk reached "next" or "done": the tables cover the whole segment, so the next
  // segment's offset follows from this one's.
  bool FWalkComplete = false;
  bool FSectionsKnown = false;  // SectionsKnown()

  struct SectionRead;  // what the handlers of the collected sections pass on to later ones
  // Holds the table read last against its mirror (the "table2" section at mirror_at; null:
  // it has none) and what the segment says else: the copy that agrees is kept, or the table
  // is refused (RefuseTable). Nothing when no table waits. A table that keeps its chunk data
  // after its entries in its own section (S01, and the original E01 layout) is held against
  // that data.
  void SettleTable(const EW_SECTION_HEADER* mirror, int64_t mirror_at, SectionRead& read);

 private:
  struct SectionWalk;  // what the walk of the chain gathered and how it ended
  using SectionHandler = bool (TEWFileImageSegment::*)(const EW_SECTION_HEADER& section,
                                                       int64_t position, SectionRead& read);

  // The walk, one descriptor at position at a time: decodes and lists it, ends the walk at
  // "done" or "next", refuses a descriptor without a type or whose next one lies outside the
  // file or not past the one before, and collects it otherwise.
  EWWalkEnd TakeDescriptor(int64_t position, std::span<const uint8_t> bytes, int64_t& next,
                           SectionWalk& walk);
  // The descriptor at position, its size corrected to the file; its lines to the trace and to
  // the test-mode handler.
  EW_SECTION_HEADER DecodeDescriptor(int64_t position, std::span<const uint8_t> bytes,
                                     int64_t file_size);
  // A descriptor that does not lie wholly in the file ends the chain; one that cannot be read
  // breaks it.
  EWWalkEnd DescriptorOutside(int64_t position, bool inside, SectionWalk& walk);
  // Reads the first count sections the walk collected, in chain order, through the handler
  // of each type until a handler fails: 0, or the code of a section that raised.
  uint32_t ReadCollected(const SectionWalk& walk, size_t count);

  // The handlers of the section types (position: the section's descriptor); false stops the
  // reading of the sections after it.
  bool OnHeader(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnHeader2(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnVolume(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnSectors(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnTable(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnTable2(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  // Why the copy of a table whose head is header and whose entries lie from entries_start to
  // section_end disagrees with the segment (EWTableDisagreement); empty when it agrees.
  // entries gets its entries as read.
  std::string TableCopyDisagreement(const EW_TABLE_HEADER& header, int64_t entries_start,
                                    int64_t section_end, const SectionRead& read,
                                    std::vector<uint8_t>& entries);
  // Drops the table read last; no later table of the segment is read (reason recorded).
  void RefuseTable(const std::string& reason, SectionRead& read);
  bool OnLTree(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnHash(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
  bool OnDigest(const EW_SECTION_HEADER& section, int64_t position, SectionRead& read);
};

// A chunk of the image is found in the set's chunk table (EWChunkMap.h, kept by TEWSetStream):
// a table of a segment, a chunk of the table; the chunk is read (stored or inflated) into the
// stream's read buffer (ChunkCache.h keeps the last few; a read spanning several compressed
// chunks decodes them on several cores). Segments are opened on demand; a segment learns the
// number of its first chunk from its predecessor, so the tables are placed in segment order,
// one segment after the other (never by nesting one open inside another: sets have thousands
// of segments). A chunk cannot be located when a segment before it is missing or corrupt or
// its section chain is broken.
class TEWImageStream : public TEWSetStream {
 public:
  TEWImageStream() : TEWSetStream("E01", kEWReadPolicy) {}
  ~TEWImageStream() override;

  TFileImageSegmentClass GetSegmentClass() override;
  void Clear() override;
  // How the chunk at the stream's position is stored: 100 for a stored chunk (or one whose
  // entries are not in memory), the compressed share in percent otherwise; 0 without a chunk.
  int32_t GetInfoContent(int64_t a_position, int64_t& startpos, int64_t& endpos) override;
  // The test-mode open, reporting each step to OnError; 1 without OnError.
  uint32_t TestStream(const std::string& name) override;
  // As the set stream's; besides, a set whose last segment found ends with "next" instead of
  // "done" goes on in a file that is not there: that segment is named missing. A last segment
  // whose file ends before any "done" section lost the end of the set (its digests among
  // what may have been there): that is named.
  std::string RefusedSegment() const override;

  // Applies a volume record (only the first fills the totals).
  void SetVolumeInfo(const EW_VOLUME_HEADER& value);
  const EW_VOLUME_HEADER& VolumeInfo() const { return FVolumeInfo; }
  bool Force512() const { return FForce512; }
  void SetForce512(bool value) { FForce512 = value; }
  const std::string& HeaderInfo() const { return FHeaderInfo; }
  const std::string& Header2Info() const { return FHeader2Info; }

  // The case information of a segment file's first "header" section.
  static TEncaseInfo GetEncaseInfofromStream(TStream& stream);
  static TEncaseInfo GetEncaseInfofromFile(const std::string& file_name);

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  friend class TEWFileImageSegment;
  friend class TEWSFileImageSegment;
  // Opens the segments before index (0-based) in order, so that each learns its offset from
  // the one before it without nesting.
  void OpenSegmentsBefore(int32_t index);
  TEWFileImageSegment* EWSegment(int32_t index) const;

  bool FForce512 = false;
  EW_VOLUME_HEADER FVolumeInfo;
  bool FVolumeKnown = false;  // FVolumeInfo holds a record read or loaded
  std::string FVolumeType = "volume";
  std::string FHeaderInfo;
  std::string FHeader2Info;

 private:
  // EWSetReader: the master record holds the volume record, the header texts and the
  // digests.
  void SaveMasterFields(TStream& stream) override;
  void LoadMasterFields(TStream& stream) override;
  // The segment number of a file header whose signature is of the family (E01, S01 or L01)
  // and whose fields are sound.
  std::optional<int32_t> SegmentNumberInHead(std::span<const uint8_t> head) const override;

  // Finds the segments and opens the first: no segments (2), a bad first segment (11).
  uint32_t OpenSegments() override;
  // A table refused in one segment of a whole set (its copies disagree) keeps the place of its
  // chunks, whose reads fail: the volume's chunk count, where it agrees with its sector count,
  // less the chunks every other table names, is how many it holds, and places the segments
  // after it. Nothing when the set is not whole, or more than one table is refused.
  void PlaceAfterRefusedTable();
  // The open's last check: the chunks the tables of a whole set name against the volume
  // section's count; 0, or 11 with the reason when they differ.
  uint32_t CheckChunkTotal();
  // The chunk table: a segment's tables are placed once the segments before it are open;
  // entries of 4 bytes, decoded by LocateChunkExtent.
  std::vector<EWChunkTable*> TablesOf(int32_t index) override;
  size_t EntrySize() const override { return 4; }
  std::optional<EWChunkPlace> PlaceChunk(const EWChunkTable& table, uint32_t k,
                                         int64_t file_size) override;

  int32_t FOpenedInOrder = 0;  // segments before this index have been opened in order
};

// One S01 segment file: the same signature, a walk that reads while it walks, chunk data
// inside the table sections.
class TEWSFileImageSegment : public TEWFileImageSegment {
 public:
  using TEWFileImageSegment::TEWFileImageSegment;
  void CreateWriter() override;
  // Walks the section chain, reading each section as it is met: 0, or the code of the
  // failure.
  uint32_t ReadSections() override;

 protected:
  const char* SignatureUnreadText() const override;
  const char* SignatureBadText() const override;

 private:
  using S01Handler = void (TEWSFileImageSegment::*)(const EW_SECTION_HEADER& section,
                                                    int64_t position);

  // The walk, one descriptor at position at a time: lists it, reads it through the handler
  // of its type, ends the walk at "done" or "next", and refuses (result 1392) a descriptor
  // without a type or whose next one does not lie past it inside the file.
  EWWalkEnd TakeS01Descriptor(int64_t position, std::span<const uint8_t> bytes, int64_t file_size,
                              int64_t& next, uint32_t& result);
  // Logs the broken chain and sets result to its code.
  EWWalkEnd S01SeekFailed(uint32_t& result);

  // The handlers of the section types (position: the section's descriptor).
  void OnS01Header(const EW_SECTION_HEADER& section, int64_t position);
  void OnS01Volume(const EW_SECTION_HEADER& section, int64_t position);
  // A table naming no next section marks the segment corrupt and is not read. A table is
  // held against its head's checksum, its section and the chunk data after its entries as an
  // E01 table is; one that disagrees is refused, and no table after it in the segment is
  // read.
  void OnS01Table(const EW_SECTION_HEADER& section, int64_t position);
  void OnS01Done(const EW_SECTION_HEADER& section, int64_t position);

  bool FTablesRefused = false;  // a table of the walk was refused
};

class TEWSImageStream : public TEWImageStream {
 public:
  TFileImageSegmentClass GetSegmentClass() override;
  char SegmentLetter() const override { return 'S'; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds
