#pragma once
// EWSegmentFile: what the segment files of both versions of the family share: the bytes of the
// open file at a position, the reason a segment is refused, and the bytes of a chunk fetched
// for decoding on another core. One thread at a time, as the stream that owns the segment.
//   const std::vector<uint8_t> head = ReadAt(0, 8);  // fewer when the file is shorter
//   if (head.size() < 8) Refuse("segment file ... holds 5 bytes, fewer than the signature");
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/streams/Streams.h"
#include "images/core/ChunkCache.h"
#include "images/core/FileImageStream.h"

namespace ds {

class TEWSegmentFile : public TFileImageSegment {
 public:
  using TFileImageSegment::TFileImageSegment;

  // Why the signature or the walk failed; empty when they did not.
  const std::string& Refusal() const { return FRefusal; }
  // Writes the segment's record kept with the image entry (each version its own fields).
  virtual void SaveToStream(TStream& stream) const = 0;
  // The size of the open file, asked of the system once per open: every chunk read bounds its
  // extent by it. A file cut short while it is read fails the reads past its new end. 0 while
  // no file is open.
  int64_t FileSize();
  // Frees the stream and forgets the size; the next open asks again.
  void Close() override;
  // A number of the set that no file holds: the segment is missing (code 2) and never opens a
  // file, not even the one its name gives, which holds another segment; reason (may be empty)
  // says why no file was placed here.
  void MarkMissing(std::string reason);
  // The file at the segment's place belongs to another set: the segment is refused (code
  // 1392, status corrupt) and never opens it; reason says why.
  void MarkForeign(std::string reason);
  // 2 for a segment marked missing, 1392 for one marked foreign; the file's open otherwise.
  uint32_t Open() override;

 protected:
  // The bytes of the open file at position; fewer when it ends, none when the read fails
  // (or no file is open, or position or count is not positive).
  std::vector<uint8_t> ReadAt(int64_t position, int64_t count);
  // Records why the segment cannot be read (the first reason stands); the stream's open
  // failure names it.
  void Refuse(std::string reason) {
    if (FRefusal.empty()) FRefusal = std::move(reason);
  }

  std::string FRefusal;  // empty while nothing was refused

 private:
  friend class TEWSetStream;
  bool FUnrecorded = false;  // the image entry keeps no record of it (TEWSetStream::StoreInCache)
  int64_t FFileSize = -1;    // the open file's size; -1 until asked
  bool FMarkedMissing = false;
  bool FMarkedForeign = false;
};

// The file bytes of a chunk found at start (size bytes, the checksum of a stored chunk not
// included), fetched for decoding on another core: a whole stored chunk (size equal to
// chunk_size) straight into chunk.target when the cache set one, any other into chunk.stored
// with its kind (kChunkStored or kChunkZLib). A stored chunk whose checksum follows it is
// compared with it here (checked; the Adler-32 of a chunk costs about as much as copying it
// once). False, leaving the chunk to the path that reads one chunk at a time (which reports a
// checksum that fails), when the bytes cannot all be read, do not give their checksum, or
// are more than deflate makes of a chunk (chunk_size + chunk_size / 8 + 1024).
bool FetchEWChunk(TStream& file, int64_t start, int64_t size, bool compressed, bool checked,
                  int64_t chunk_size, FetchedChunk& chunk);

}  // namespace ds
