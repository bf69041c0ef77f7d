#include "images/ewf/EWSetStream.h"

#include <algorithm>
#include <cstring>

#include "images/core/SegmentFiles.h"

namespace ds {

int32_t TEWSetStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || buffer == nullptr) return 0;
  if (FPolicy.zeros_where_no_table) {
    // Positions beyond the image read as nothing: a caller reading until 0 must stop.
    if (FPosition < 0 || FPosition >= FSize) return 0;
    count = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  }
  if (FChunks.ChunkSize() != BytesPerChunk()) FChunks.SetGeometry(BytesPerChunk(), 0);
  const int64_t delivered = FChunks.Read(*this, FPosition, static_cast<uint8_t*>(buffer), count);
  FPosition += delivered;
  return static_cast<int32_t>(delivered);
}

uint32_t TEWSetStream::RecommendedBufferSize() {
  const int64_t c = BytesPerChunk();
  return c > 0 && c <= UINT32_MAX ? static_cast<uint32_t>(c) : 32768;
}

std::span<const uint8_t> TEWSetStream::ChunkWithoutTable() {
  const int64_t c = BytesPerChunk();
  if (!FPolicy.zeros_where_no_table || c <= 0) return {};
  SetReadBufferMinimumSize(static_cast<uint32_t>(c));
  std::memset(ReadBufferPtr(), 0, static_cast<size_t>(c));
  return {ReadBufferPtr(), static_cast<size_t>(c)};
}

void TEWSetStream::Clear() {
  FChunks.Clear();
  TSegmentedFileImageStream::Clear();
}

std::string TEWSetStream::GetSegmentFileName(int32_t segment_number) {
  if (segment_number <= 1) return FBaseFileName;
  const std::string ext = ExtensionOfPath(FBaseFileName);
  return FBaseFileName.substr(0, FBaseFileName.size() - ext.size()) +
         SegmentExtension(segment_number);
}

bool TEWSetStream::FinishSetOpen(uint32_t status, std::string_view bad_init_text) {
  // A set without a chunk size cannot place a chunk.
  status = FSet.CheckChunkSize(status, FSectorPerChunk, FBytesPerSector);
  FChunks.SetGeometry(BytesPerChunk(), 0);
  return FinishOpen(status, bad_init_text, 2);
}

}  // namespace ds
