#pragma once
// EWSetStream: the stream half that the Expert Witness readers of both versions (E01, S01,
// L01 and Ex01, Lx01) share: the segment set, the chunk geometry, the decoded chunks and the
// read through them, and the choices in which the versions differ, named in one place. One
// thread at a time.
//   class TEWXImageStream : public TEWSetStream { ... TEWSetStream("Ex01", kEWXReadPolicy) };
#include <cstdint>
#include <memory>
#include <string>

#include "images/core/ChunkCache.h"
#include "images/core/FileImageStream.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWSegmentFile.h"
#include "images/ewf/EWSegmentSet.h"

namespace ds {

class EWLogicalTree;

// Where the two versions read chunks differently, each for a reason of its format.
struct EWReadPolicy {
  // A chunk no readable table holds. Ex01 tables name their first chunk, so the chunks of a
  // missing or broken segment have a known place and read as zeros, and a read stops at the
  // image size (the zeros would never end). An E01 segment learns its place from the one
  // before it: past a missing table no offset is known, so the read stops there.
  bool zeros_where_no_table;
  // A table whose entries come short. An E01 entry's chunk ends where the next one starts,
  // so a table cut short cannot place its last chunks: the table is dropped (reported).
  // Ex01 entries each give their own size: the entries that came are kept, and the rest
  // read as zero entries, which end the read at their chunk.
  bool keep_entries_read_short;
  // E01 stores an Adler-32 after a stored chunk and reports a mismatch; Ex01's checksum
  // field is counted in the entry's size and never compared.
  bool compare_chunk_checksums;
};

inline constexpr EWReadPolicy kEWReadPolicy{.zeros_where_no_table = false,
                                            .keep_entries_read_short = false,
                                            .compare_chunk_checksums = true};
inline constexpr EWReadPolicy kEWXReadPolicy{.zeros_where_no_table = true,
                                             .keep_entries_read_short = true,
                                             .compare_chunk_checksums = false};

class TEWSetStream : public TSegmentedFileImageStream,
                     protected ChunkSource,
                     protected EWSetReader {
 public:
  // Reads from the position through the decoded chunks; see EWReadPolicy for what a chunk
  // no table holds gives. Never raises.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // The chunk size, or 32768 while none is known.
  uint32_t RecommendedBufferSize() override;
  void Clear() override;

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
  // format names the reader's records in the image entry's cache.
  TEWSetStream(std::string format, const EWReadPolicy& policy)
      : FPolicy(policy), FSet(*this, *this, std::move(format)) {}

  // The end of a reader's open: a chunk size outside 1 byte to 128 MiB refuses the set (11);
  // then FinishOpen with bad_init_text, which a test-mode handler hears at severity 2.
  bool FinishSetOpen(uint32_t status, std::string_view bad_init_text);
  // What a chunk no readable table holds gives (EWReadPolicy): nothing, which ends the read,
  // or a chunk of zeros in the read buffer.
  std::span<const uint8_t> ChunkWithoutTable();
  // Writes segment's record (and, for the first and the last segment, the master record).
  void StoreInCache(const TEWSegmentFile& segment) {
    FSet.StoreSegmentRecord(segment, [&](TStream& record) { segment.SaveToStream(record); });
  }

  const EWReadPolicy& FPolicy;
  uint32_t FTotalChunkCount = 0;
  uint32_t FSectorPerChunk = 0;
  int32_t FSectionWalks = 0;
  EWSegmentSet FSet;
  ChunkCache FChunks;  // the decoded chunks: reading within one chunk decodes it once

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
