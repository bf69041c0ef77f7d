#pragma once
// EWSetStream: the stream half that the Expert Witness readers of both versions (E01, S01,
// L01 and Ex01, Lx01) share: the segment set, the chunk geometry, the decoded chunks and the
// read through them, and the choices in which the versions differ, named in one place. One
// thread at a time.
//   class TEWXImageStream : public TEWSetStream { ... TEWSetStream("Ex01", kEWXReadPolicy) };
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "images/core/ChunkCache.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileImageStream.h"
#include "images/ewf/EWChunkMap.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWSegmentFile.h"
#include "images/ewf/EWSegmentSet.h"
#include "images/ewf/EWTexts.h"

namespace ds {

class EWLogicalTree;

// Where the two versions read chunks differently, each for a reason of its format.
struct EWReadPolicy {
  // A table whose entries come short. An E01 entry's chunk ends where the next one starts,
  // so a table cut short cannot place its last chunks: the table is dropped (reported).
  // Ex01 entries each give their own size: the entries that came are kept, and the rest
  // read as zero entries, which end the read at their chunk.
  bool keep_entries_read_short;
  // A segment whose open failed or that is corrupt. An Ex01 segment's tables are found by a
  // walk backwards from its end: a failed walk vouches for none of them, and reads of its
  // chunks fail. An E01 walk runs forwards, so the tables it met before it failed are sound
  // and are read.
  bool tables_of_failed_segments;
  // A chunk that fails to decode. E01 reports it to the segment's handler and notes the code
  // on the segment; an Ex01 failure is only logged, and the segment reads on.
  bool report_failures_to_segment;
  // The log texts of a chunk that cannot be read and of one that ran out of memory.
  const char* chunk_unread_text;
  const char* out_of_memory_text;
  // The head of the log line that gives why a chunk that was read is not delivered (its
  // checksum, its decoded length), and what a handler hears of a checksum that fails (the
  // chunk's number follows; null: the log line itself).
  const char* chunk_refused_head;
  const char* checksum_handler_text;
  // The text of an open that failed, heard by a test-mode handler at severity 2.
  const char* bad_init_text;
};

inline constexpr EWReadPolicy kEWReadPolicy{.keep_entries_read_short = false,
                                            .tables_of_failed_segments = true,
                                            .report_failures_to_segment = true,
                                            .chunk_unread_text = ew_texts::kChunkUnread,
                                            .out_of_memory_text = ew_texts::kChunkOutOfMemory,
                                            .chunk_refused_head = ew_texts::kChunkChecksumFailed,
                                            .checksum_handler_text = ew_texts::kChunkAdler,
                                            .bad_init_text = ew_texts::kBadInit};
inline constexpr EWReadPolicy kEWXReadPolicy{.keep_entries_read_short = true,
                                             .tables_of_failed_segments = false,
                                             .report_failures_to_segment = false,
                                             .chunk_unread_text = ew_texts::kEWXChunkUnread,
                                             .out_of_memory_text = ew_texts::kEWXOutOfMemory,
                                             .chunk_refused_head = ew_texts::kEWXChunkRefused,
                                             .checksum_handler_text = nullptr,
                                             .bad_init_text = ew_texts::kEWXBadInit};

// One table section of a segment, of either version: the run of chunks it names and where
// its entries lie. Its entries are in memory only while it is the stream's current table.
class EWChunkTable {
 public:
  EWChunkTable(TEWSegmentFile* segment, uint32_t table_no) : Segment(segment), TableNo(table_no) {}
  virtual ~EWChunkTable() = default;

  // Drops the entries; they are read again on next use.
  void ReleaseEntries() {
    FEntries.clear();
    FEntries.shrink_to_fit();
    FLoaded = false;
  }
  bool Loaded() const { return FLoaded; }
  // The entries as read from the file (zeros where they came short and were kept).
  std::span<const uint8_t> EntryBytes() const { return FEntries; }

  TEWSegmentFile* Segment;   // the owner
  uint32_t TableNo;          // position in the segment's table list, from 0
  int64_t FirstChunk = -1;   // the number of its first chunk (from 0); -1 while unknown
  uint32_t ChunkCount = 0;   // the chunks it names
  int64_t EntriesStart = 0;  // file offset of the first entry
  int64_t SectorsEnd = 0;    // file offset where the chunk data of the last chunk ends
  int64_t SectionEnd = 0;    // file offset where the table section ends (bounds its entries)
  // Why its entries are not trusted (its copies disagree): it holds the place of its chunks,
  // whose reads fail with this reason. Empty for a sound table.
  std::string Refusal;

 private:
  friend class TEWSetStream;
  std::vector<uint8_t> FEntries;
  bool FLoaded = false;
};

// Where a chunk lies in its segment file and how it is stored, whatever the version.
struct EWChunkPlace {
  int64_t start = 0;            // file offset; the pattern for a pattern chunk
  uint32_t size = 0;            // bytes to read, any checksum not included; 0: no bytes
  uint8_t kind = kChunkStored;  // kChunkStored, kChunkZLib, kChunkBZip2Stripped, kChunkPatternFill
  // A stored chunk that carries an Adler-32 after its data (every stored E01 chunk; an Ex01
  // chunk whose entry says so). It is compared on every read: a chunk whose bytes do not give
  // it, or whose checksum the end of its file cuts off, fails its read (reported to the
  // handler and logged with the chunk).
  bool checksummed = false;
  bool checksum_follows = false;  // the checksum's 4 bytes lie inside the file
  // Why the table's entry places no chunk (an Ex01 entry's flags or size): its read fails
  // with this reason. Empty for a sound entry.
  std::string refusal{};
};

class TEWSetStream : public TSegmentedFileImageStream,
                     protected ChunkSource,
                     protected EWSetReader {
 public:
  // The base open, then the version's OpenSegments; false (with the init status set) when
  // the set cannot be read, among others for a chunk size outside 1 byte to 128 MiB (11).
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Decodes chunk k (from 1) of table into the read buffer; the decoded count, 0 on failure
  // (a stored chunk whose checksum fails or is cut off, and a chunk that decodes to another
  // length than its own, among them: see ChunkDataEnd).
  uint32_t ReadChunk(EWChunkTable* table, uint32_t k);
  // The chunk size, or 32768 while none is known.
  uint32_t RecommendedBufferSize() override;
  void Clear() override;
  // The first segment that is missing (its file was not found), cannot be opened (the system's
  // cause: a folder, a FIFO, a link that leads nowhere) or, opened, was refused (its
  // signature, header, walk or a table), with its reason.
  std::string RefusedSegment() const override;

  // The reason that names segment last + 1 missing, segment last ending with a "next" section.
  std::string MissingAfter(int32_t last) const;
  // The name of a segment by the set's naming rule.
  virtual std::string GetSegmentFileName(int32_t segment_number);
  // The first letter of the set's extensions: 'E' here.
  virtual char SegmentLetter() const { return 'E'; }
  // The extension (with its dot) of segment number 2 and on.
  virtual std::string SegmentExtension(int32_t segment_number) const {
    return EWSegmentExtension(SegmentLetter(), segment_number);
  }

  uint32_t TotalChunkCount() const { return FTotalChunkCount; }
  uint32_t SectorPerChunk() const { return FSectorPerChunk; }
  int64_t BytesPerChunk() const { return SaturatingMul(FSectorPerChunk, FBytesPerSector); }
  const EWReadPolicy& ReadPolicy() const { return FPolicy; }
  // Keeps the set's records in host's cache slot from now on (the host is owned).
  void SetCacheHost(std::unique_ptr<EWCacheHost> host) { FSet.SetCacheHost(std::move(host)); }
  // The file tree of a logical set (L01, Lx01); null for a disk image.
  virtual EWLogicalTree* LogicalTree() { return nullptr; }
  // How many segments had their sections walked since the stream was made (tests).
  int32_t SectionWalks() const { return FSectionWalks; }

 protected:
  // Reads from the position, up to the size the image gives, through the decoded chunks. A
  // chunk that no readable table places, or that cannot be read, ends the read: zeros come
  // only where the image says the data is zero (a pattern entry). Never raises.
  int32_t ReadImage(void* buffer, int32_t count) override;
  // format names the reader's records in the image entry's cache.
  TEWSetStream(std::string format, const EWReadPolicy& policy)
      : FPolicy(policy), FSet(*this, *this, std::move(format)) {}

  // The version's part of the open: finds the set's segments and opens the first (and the
  // last); 0, or the status that refuses the set.
  virtual uint32_t OpenSegments() = 0;
  // After a good open, once the geometry is fixed: the version opens the segments its open
  // left closed, where that is how their faults come to light before a read. Nothing here.
  virtual void OpenRemainingSegments() {}

  // The version's part of the chunk table. The tables of the segment at index (0-based, in
  // the set's list) in their order; the segment is opened, which may clear the map.
  virtual std::vector<EWChunkTable*> TablesOf(int32_t index) = 0;
  // TablesOf of either version: opens segment, then lists its tables in their order.
  template <class Segment>
  static std::vector<EWChunkTable*> OpenedTables(Segment& segment) {
    segment.Open();
    std::vector<EWChunkTable*> tables;
    tables.reserve(segment.Tables().size());
    for (const auto& t : segment.Tables()) tables.push_back(t.get());
    return tables;
  }
  // The bytes of one table entry.
  virtual size_t EntrySize() const = 0;
  // Where chunk k (from 1) of table lies, decoded from its entries; nullopt when they do not
  // place it inside file_size.
  virtual std::optional<EWChunkPlace> PlaceChunk(const EWChunkTable& table, uint32_t k,
                                                 int64_t file_size) = 0;
  // Where the bytes the chunks hold end: the last chunk holds at least the rest from its start
  // (it may hold a whole chunk). The image's size here.
  virtual int64_t ChunkDataEnd() { return FSize; }

  // The table holding chunk index (from 0) and the first chunk it names; null when no table
  // of a readable segment does. It becomes the current table.
  EWChunkTable* LocateTable(int64_t index, int64_t& table_first);
  // Makes table the current one; the entries of the one before are dropped.
  void SetCurrentTable(EWChunkTable* table);
  // A segment's tables are about to be dropped (it is read again): neither the map, the
  // decoded chunks nor the current table may keep them.
  void ForgetTablesOf(const TEWSegmentFile& segment);
  // Reads the entries of table when they are not in memory; false (reported) when they
  // cannot be (EWReadPolicy: a table read short).
  bool LoadEntries(EWChunkTable& table, TStream& file);
  // Raises OnError when it is set (checksum and test-mode messages).
  void RaiseOnError(const std::string& text, const std::string& file_name, int32_t severity);
  // Writes segment's record (and, for the first and the last segment, the master record). A
  // refused segment keeps none, nor does one whose predecessor kept none: the next open walks
  // the refused segment again (an E01 open reaches it through the last), and names its reason.
  void StoreInCache(TEWSegmentFile& segment);

  const EWReadPolicy& FPolicy;
  uint32_t FTotalChunkCount = 0;
  uint32_t FSectorPerChunk = 0;
  // Set once the open has checked the chunk size: a segment opened later (by a read) may not
  // change the geometry every chunk position was placed with.
  bool FGeometryFixed = false;
  int32_t FSectionWalks = 0;
  EWSegmentSet FSet;
  ChunkCache FChunks;  // the decoded chunks: reading within one chunk decodes it once
  EWChunkTable* FCurrentTable = nullptr;  // not owned
  EWChunkMap<EWChunkTable> FChunkMap;

  // ChunkSource: chunk index is chunk k of the table holding it.
  std::span<const uint8_t> LoadChunk(int64_t index) override;
  bool FetchChunk(int64_t index, FetchedChunk& chunk) override;
  void ChunkReadRaised(bool out_of_memory) override;
  // The table of a chunk read again becomes the current one with its entries in memory, as
  // when the chunk was decoded.
  void ChunkReused(int64_t index) override;

  // EWSetReader: the naming rule, the stream's list, the stream's open failure.
  std::string SetSegmentName(int32_t segment_number) override {
    return GetSegmentFileName(segment_number);
  }
  void AdoptSegment(std::unique_ptr<TFileImageSegment> segment) override {
    AddSegment(std::move(segment));
  }
  uint32_t SetOpenFailed(uint32_t status, std::string reason) override {
    return OpenFailed(status, std::move(reason));
  }
};

}  // namespace ds
