#include "images/ewf/EWSegmentFile.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "foundation/streams/ByteReader.h"

#include "images/core/ChunkDecoder.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWTexts.h"
#include "platform/WinError.h"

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

int64_t TEWSegmentFile::FileSize() {
  if (FStream == nullptr) return 0;
  if (FFileSize < 0) FFileSize = FStream->Size();
  return FFileSize;
}

void TEWSegmentFile::Close() {
  FFileSize = -1;
  TFileImageSegment::Close();
}

void TEWSegmentFile::MarkMissing(std::string reason) {
  FMarkedMissing = true;
  FErrorCodeSeg = static_cast<int32_t>(kErrorFileNotFound);
  FStatus.Include(ssMissing);
  FRefusal = std::move(reason);
}

void TEWSegmentFile::MarkForeign(std::string reason) {
  FMarkedForeign = true;
  FErrorCodeSeg = static_cast<int32_t>(ew_texts::kFileCorrupt);
  FStatus.Include(ssCorrupt);
  FRefusal = std::move(reason);
}

uint32_t TEWSegmentFile::Open() {
  if (FMarkedForeign) {
    FErrorCodeSeg = static_cast<int32_t>(ew_texts::kFileCorrupt);
    return ew_texts::kFileCorrupt;
  }
  if (!FMarkedMissing) return TFileImageSegment::Open();
  FErrorCodeSeg = static_cast<int32_t>(kErrorFileNotFound);
  return kErrorFileNotFound;
}

bool FetchEWChunk(TStream& file, int64_t start, int64_t size, bool compressed, bool checked,
                  int64_t chunk_size, FetchedChunk& chunk) {
  // Deflate never makes a chunk much larger than its data: a larger one is left to the path
  // that reads one chunk at a time.
  if (size > chunk_size + chunk_size / 8 + 1024) return false;
  checked = checked && !compressed;
  const auto bytes = static_cast<size_t>(size);
  // A whole stored chunk is read where the caller wants it; with its checksum in the same read
  // when the caller's buffer has room after it.
  if (!compressed && chunk.target != nullptr && size == chunk_size) {
    const bool with_checksum = checked && chunk.target_room >= size + 4;
    if (!file.ReadExactAt(start, chunk.target, bytes + (with_checksum ? 4 : 0))) return false;
    if (checked) {
      uint8_t stored[4];
      if (with_checksum) {
        std::copy_n(chunk.target + bytes, 4, stored);
      } else if (!file.ReadExactAt(start + size, stored, 4)) {
        return false;
      }
      if (EWAdler32(std::span<const uint8_t>(chunk.target, bytes)) !=
          ByteReader(std::span<const uint8_t>(stored)).LE32(0)) {
        return false;
      }
    }
    chunk.placed = static_cast<uint32_t>(size);
    return true;
  }
  chunk.kind = compressed ? kChunkZLib : kChunkStored;
  chunk.stored.resize(bytes + (checked ? 4 : 0));
  if (!file.ReadExactAt(start, chunk.stored.data(), chunk.stored.size())) return false;
  if (!checked) return true;
  const uint32_t expected = ByteReader(std::span<const uint8_t>(chunk.stored)).LE32(bytes);
  chunk.stored.resize(bytes);
  return EWAdler32(chunk.stored) == expected;
}

}  // namespace ds
