#pragma once
// EWSegmentSet: what the Expert Witness readers of both versions do alike with their set of
// segment files: finding and opening them, the records kept with the image entry so that the
// set opens again without walking a section. One
// thread at a time, as the stream that owns it; the host's records are under its monitor.
//   uint32_t status = FSet.OpenSet(FSegmentFileSizesTotal);  // finds the files, opens the first
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"
#include "images/core/FileImageStream.h"
#include "images/ewf/EWFormat.h"

namespace ds {

// What a set's segments and tables were found to be, kept with the image entry: the master
// record of the set and one record per segment (indexed by segment number - 1). Owned by the
// entry's cache slot. The records are those of one reader class, named by FFormat.
//
// A record stands for what the set's files held when it was written: each keeps the digest
// of its bytes as written, and each segment the size and first bytes its file had then. A
// record whose bytes or whose files are no longer so is refused, and the set is found again.
class TEWCache : public TObject {
 public:
  TEWCache(std::string format, int32_t segment_count)
      : FFormat(std::move(format)), FSegments(static_cast<size_t>(segment_count)) {}
  // What a segment's file was when its record was written.
  struct FileFacts {
    int64_t size = -1;
    std::vector<uint8_t> head;  // its first bytes (up to the larger file header)
    bool operator==(const FileFacts&) const = default;
  };
  std::string FFormat;
  std::unique_ptr<TMemoryStream> FMaster;
  std::vector<std::unique_ptr<TMemoryStream>> FSegments;
  uint64_t FMasterDigest = 0;
  // By segment number - 1, beside FSegments.
  std::vector<uint64_t> FSegmentDigests;
  std::vector<std::optional<FileFacts>> FFiles;

  // Drops every record: none of them stands for the set any more.
  void Forget();

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

// Where a reader keeps its TEWCache between opens (the image entry's cache slot) and the
// monitor that guards it. The host outlives the reader.
class EWCacheHost {
 public:
  virtual ~EWCacheHost() = default;
  virtual Monitor& CacheLock() = 0;
  // The slot's object; null when empty.
  virtual TObject* CacheData() = 0;
  virtual void SetCacheData(std::unique_ptr<TObject> value) = 0;
};

// What a reader hands its set.
class EWSetReader {
 public:
  virtual ~EWSetReader() = default;
  // The name of a segment by the set's naming rule.
  virtual std::string SetSegmentName(int32_t segment_number) = 0;
  // Takes a segment made for the set into the stream's list.
  virtual void AdoptSegment(std::unique_ptr<TFileImageSegment> segment) = 0;
  // The reader's own fields of the master record, after the stream's record. Loading raises
  // EStreamError for a record cut short.
  virtual void SaveMasterFields(TStream& stream) = 0;
  virtual void LoadMasterFields(TStream& stream) = 0;
  // Records why the open fails (the stream's OpenFailed); returns status.
  virtual uint32_t SetOpenFailed(uint32_t status, std::string reason) = 0;
  // The segment number a segment file's first bytes (up to 32) state, by which the file is
  // placed in the set; nullopt where they state none (the file keeps the place its name
  // gives).
  virtual std::optional<int32_t> SegmentNumberInHead(std::span<const uint8_t> head) const {
    return std::nullopt;
  }
  // The 16-byte set identifier a segment file's first bytes (up to 32) state; nullopt where
  // they state none. Every file of a set states the same, zeros where the writer makes none.
  virtual std::optional<std::array<uint8_t, 16>> SetIdentifierInHead(
      std::span<const uint8_t> head) const {
    return std::nullopt;
  }
};

// EWSegmentSet: what the Expert Witness readers of both versions (E01, S01, L01 and Ex01,
// Lx01) do alike with their set of segment files: finding the files, opening the set, the
// records kept with the image entry so that the set opens again without walking a section,
// and locating the table that holds an image offset. Each reader owns one and hands in its
// segment class (through the stream's GetSegmentClass), its own fields of the master record
// and, when locating, its tables.
class EWSegmentSet {
 public:
  // format names the reader's records in the cache (its class name).
  EWSegmentSet(TSegmentedFileImageStream& stream, EWSetReader& reader, std::string format)
      : FStream(stream), FReader(reader), FFormat(std::move(format)) {}

  // Keeps the set's records in host's cache slot from now on (the host is owned).
  void SetCacheHost(std::unique_ptr<EWCacheHost> host) { FCacheHost = std::move(host); }
  bool HasCacheHost() const { return FCacheHost != nullptr; }

  // Finds the segment files, from the explicit segment list when the stream has one, else by
  // the set's naming rule next to the base file, places each by the number its header states
  // (SegmentNumberInHead; two stating one number: the one named so is read, the other is
  // refused) and makes the segments: a number between present ones is a missing segment
  // (reported in test mode). A segment whose set identifier (SetIdentifierInHead) differs from
  // that of the first segment stating one, zeros included, belongs to another set: it is refused
  // (it is never read). Opens none. The total of the present files' sizes; result is 0, or 2 when
  // nothing was found.
  int64_t DiscoverSegments(uint32_t& result);
  // Why each file found was left out of the set (it states the number of another); empty
  // when none was.
  const std::vector<std::string>& UnplacedFiles() const { return FUnplacedFiles; }
  // The open: the segments from the master record, or found, then the first segment is
  // opened (and, of several, the last, whose sections end the set). 0, or the init status of
  // the failure with its reason recorded. sizes_total gets the present files' sizes when they
  // were found (-1 from a master record).
  uint32_t OpenSet(int64_t& sizes_total);

  // The end of a reader's open: a set being read whose chunk size (sectors_per_chunk x
  // bytes_per_sector) lies outside 1 byte to 128 MiB is refused (11, the reason recorded):
  // chunks are located by dividing by it. status otherwise.
  uint32_t CheckChunkSize(uint32_t status, uint32_t sectors_per_chunk, uint32_t bytes_per_sector);

  // The lines a reader's test-mode open reports in its own words.
  struct TestTexts {
    const char* number;      // before the segment count
    const char* total;       // before the total of the segment sizes
    const char* attempting;  // before the first segment opens; null: no line
    const char* exception;   // when the test raised
  };
  // The test-mode open, every step reported to the stream's OnError (1 without one): the base
  // open, discovery, after_discovery (may be empty), the counts, the first segment, then
  // after_first, the reader's checks of an opened set, which gives the chunk size (outside 1
  // byte to 128 MiB: 11). init_status is the reader's init status; it is returned.
  uint32_t TestOpen(const std::string& name, const TestTexts& texts,
                    const std::function<void()>& after_discovery,
                    const std::function<int64_t()>& after_first, uint32_t& init_status);

  // The segment's record: loads it through load when the cache holds one for its number
  // (outside test mode); false when there is none, or when its bytes are not those written,
  // its file is not of the size and first bytes it had then, or it is cut short (it is
  // dropped, and the segment's sections are read).
  bool LoadSegmentRecord(const TFileImageSegment& segment,
                         const std::function<void(TStream&)>& load);
  // Writes the segment's record through save (and, for the first and the last segment, the
  // master record) with the digests of their bytes and the size and first bytes of the
  // segment's file; nothing in test mode, without a host, or for a set whose files are found
  // again at each open.
  void StoreSegmentRecord(const TFileImageSegment& segment,
                          const std::function<void(TStream&)>& save);

 private:
  TEWCache* Cache();
  // The first count bytes of the file at path (fewer when it is shorter; none when it cannot
  // be read, or is no regular file or block device); size, when given, gets its size (-1
  // when it cannot be read).
  static std::vector<uint8_t> FileHead(const std::string& path, size_t count,
                                       int64_t* size = nullptr);
  // The size and first bytes of the file at path now; nullopt when it cannot be read.
  static std::optional<TEWCache::FileFacts> FactsOf(const std::string& path);
  void SaveMaster(TStream& stream);
  // The set from the master record. A record whose bytes changed since they were written, cut
  // short, or naming files that are not what they were then (present where they were missing,
  // another size or other first bytes) is refused: every record is dropped, the stream is as it
  // was before, and the set is found again.
  bool LoadMaster();
  bool ParseMaster(TMemoryStream& stream, std::vector<std::string>& names);

  TSegmentedFileImageStream& FStream;
  EWSetReader& FReader;
  std::string FFormat;
  std::unique_ptr<EWCacheHost> FCacheHost;
  std::vector<std::string> FUnplacedFiles;
  // A file states the number of a segment another file holds, or belongs to another set: no
  // master record is kept.
  bool FFoundAgain = false;
};

}  // namespace ds
