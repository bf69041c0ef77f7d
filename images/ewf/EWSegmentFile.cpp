#include "images/ewf/EWSegmentFile.h"

#include <algorithm>
#include <cstdint>

#include "images/core/ChunkDecoder.h"
#include "images/ewf/EWFormat.h"

namespace ds {

std::vector<uint8_t> TEWSegmentFile::ReadAt(int64_t position, int64_t count) {
  std::vector<uint8_t> bytes;
  if (FStream == nullptr || position < 0 || count <= 0) return bytes;
  const int64_t available = FStream->Size() - position;
  if (available <= 0) return bytes;
  bytes.resize(static_cast<size_t>(std::min({count, available, int64_t{INT32_MAX}})));
  if (!FStream->ReadExactAt(position, bytes.data(), bytes.size())) bytes.clear();
  return bytes;
}

bool FetchEWChunk(TStream& file, int64_t start, int64_t size, bool compressed, int64_t chunk_size,
                  FetchedChunk& chunk) {
  // Deflate never makes a chunk much larger than its data: a larger one is left to the path
  // that reads one chunk at a time.
  if (size > chunk_size + chunk_size / 8 + 1024) return false;
  // A whole stored chunk is read where the caller wants it.
  if (!compressed && chunk.target != nullptr && size == chunk_size) {
    if (!file.ReadExactAt(start, chunk.target, static_cast<size_t>(size))) return false;
    chunk.placed = static_cast<uint32_t>(size);
    return true;
  }
  chunk.kind = compressed ? kChunkZLib : kChunkStored;
  chunk.stored.resize(static_cast<size_t>(size));
  return file.ReadExactAt(start, chunk.stored.data(), chunk.stored.size());
}

}  // namespace ds
