#include "images/vdi/VDIImageStream.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/Format.h"
#include "images/core/FileBounds.h"

namespace ds {
namespace {

constexpr uint32_t kSignature = 0xBEDA107F;
constexpr int32_t kHeaderBytes = 472;
constexpr int64_t kV1 = 72;  // where the version's header starts
constexpr uint32_t kTypeDynamic = 1;
constexpr uint32_t kTypeFixed = 2;
constexpr uint32_t kBlockFree = 0xFFFFFFFF;
constexpr uint32_t kBlockZero = 0xFFFFFFFE;

constexpr uint32_t kStatusOpen = 6;
constexpr uint32_t kStatusUnsupported = 2;

constexpr const char* kBadInitText =
    "TVDIImageStream.Create: EXITing with failure, Bad init status = ";

uint32_t Le32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }

bool ReadAt(TStream& stream, int64_t offset, void* buffer, int32_t count) {
  stream.SetPosition(offset);
  int32_t done = 0;
  while (done < count) {
    const int32_t got = stream.Read(static_cast<uint8_t*>(buffer) + done, count - done);
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

const DataStreamClassInfo& TVDIImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TVDIImageStream>(
      "VDIImageStream.TVDIImageStream", "TVDIImageStream", &TFileImageStream::StaticClass());
  return info;
}

void TVDIImageStream::Report(const std::string& text, uint32_t code) {
  LogDataStreamError(text, code);
  ReportError(text, code);
}

bool TVDIImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, true, false, nullptr)) {
    return false;
  }
  FOriginalFileName = name;
  FInitStatus = InitDisk(name, read_only);
  if (FInitStatus != 0) {
    Report(kBadInitText, FInitStatus);
    return false;
  }
  return true;
}

uint32_t TVDIImageStream::InitDisk(const std::string& file_name, bool read_only) {
  FSegmentFileSizesTotal = -1;
  SetReadBufferMinimumSize(0);
  SetCompressedReadBufferMinimumSize(0);
  FSnapShotList.clear();
  FCurrentSeg = nullptr;
  FstmFile = nullptr;
  FSize = 0;
  auto snapshot = std::make_unique<TVDISnapshot>();
  snapshot->FFileName = file_name;
  TVDISnapshot* s = snapshot.get();
  FSnapShotList.push_back(std::move(snapshot));

  // The reader never writes: the file is opened read-only whatever the caller asked.
  (void)read_only;
  if (OpenImageFile(file_name, true, s->FStream) != 0 || s->FStream == nullptr) {
    Report("TVDIImageStream.Init(): Invalid file format.", kStatusOpen);
    return kStatusOpen;
  }
  FstmFile = s->FStream.get();
  const int64_t file_size = FstmFile->Size();

  uint8_t header[kHeaderBytes] = {};
  if (!ReadAt(*FstmFile, 0, header, kHeaderBytes) || Le32(header + 64) != kSignature) {
    Report("TVDIImageStream.Init(): Invalid file header.", kStatusOpen);
    return kStatusOpen;
  }
  s->FVersionMajor = header[68] | uint32_t{header[69]} << 8;
  uint64_t disk_bytes = 0;
  uint32_t block_bytes = 0;
  uint32_t blocks = 0;
  if (s->FVersionMajor == 0) {
    s->FDiskType = Le32(header + kV1);
    disk_bytes = Le64(header + kV1 + 280);
    block_bytes = Le32(header + kV1 + 288);
    blocks = Le32(header + kV1 + 292);
    s->FIndexOffset = 512;
    const int64_t map_bytes = int64_t{4} * blocks;
    s->FDataOffset = 512 + map_bytes + ((map_bytes + 508) % 512);
  } else if (s->FVersionMajor == 1) {
    s->FDiskType = Le32(header + kV1 + 4);
    s->FIndexOffset = Le32(header + kV1 + 268);
    s->FDataOffset = Le32(header + kV1 + 272);
    disk_bytes = Le64(header + kV1 + 296);
    block_bytes = Le32(header + kV1 + 304);
    s->FBlockExtra = Le32(header + kV1 + 308);
    blocks = Le32(header + kV1 + 312);
  }
  if (s->FDiskType != kTypeDynamic && s->FDiskType != kTypeFixed) {
    Report("TVDIImageStream.Init(): Error opening unsupported file type", kStatusUnsupported);
    return kStatusUnsupported;
  }
  // The block size divides every position: 0 or a size that is not a power of two (or one
  // whose spacing does not fit the 32-bit chunk size) cannot be a real image.
  if (block_bytes == 0 || (block_bytes & (block_bytes - 1)) != 0 ||
      block_bytes > uint32_t{1} << 30 || s->FBlockExtra > uint32_t{1} << 30) {
    Report("TVDIImageStream.Init(): Error opening unsupported file type", kStatusUnsupported);
    return kStatusUnsupported;
  }
  FChunkSize = static_cast<int32_t>(block_bytes);
  FChunkCount = blocks;
  FSize = disk_bytes > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(disk_bytes);
  FBytesPerSector = 512;
  FTotalSectors = FSize / 512;

  // The map is read whole; a map that does not lie in the file is refused before anything is
  // allocated for it.
  const auto map = CountInFile(s->FIndexOffset, blocks, 4, file_size);
  if (!map) {
    Report("TVDIImageStream.Init(): Error reading index table.", kStatusUnsupported);
    return kStatusUnsupported;
  }
  const int64_t map_bytes = map->length;
  std::vector<uint8_t> raw(static_cast<size_t>(map_bytes));
  if (map_bytes > 0 &&
      !ReadAt(*FstmFile, s->FIndexOffset, raw.data(), static_cast<int32_t>(map_bytes))) {
    Report("TVDIImageStream.Init(): Error reading index table.", kStatusUnsupported);
    return kStatusUnsupported;
  }
  s->FIndexArray.resize(blocks);
  for (uint32_t i = 0; i < blocks; ++i) s->FIndexArray[i] = Le32(raw.data() + 4 * size_t{i});
  FSegmentFileSizesTotal = file_size;
  FCurrentSeg = s;
  FPosition = 0;
  return 0;
}

int32_t TVDIImageStream::Read(void* buffer, int32_t count) {
  if (FCurrentSeg == nullptr || FstmFile == nullptr || count <= 0 || FPosition < 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const auto block_bytes = static_cast<int64_t>(FChunkSize);
  int32_t done = 0;
  while (done < count) {
    const int64_t block = FPosition / block_bytes;
    const int64_t in_block = FPosition % block_bytes;
    if (block >= static_cast<int64_t>(FCurrentSeg->FIndexArray.size())) break;
    const auto n = static_cast<int32_t>(std::min<int64_t>(count - done, block_bytes - in_block));
    const uint32_t entry = FCurrentSeg->FIndexArray[static_cast<size_t>(block)];
    if (entry == kBlockFree || entry == kBlockZero) {
      std::memset(out + done, 0, static_cast<size_t>(n));
      done += n;
      FPosition += n;
      continue;
    }
    const int64_t spacing = block_bytes + FCurrentSeg->FBlockExtra;
    const int64_t offset =
        FCurrentSeg->FDataOffset + int64_t{entry} * spacing + FCurrentSeg->FBlockExtra + in_block;
    FstmFile->SetPosition(offset);
    int32_t got = 0;
    while (got < n) {
      const int32_t r = FstmFile->Read(out + done + got, n - got);
      if (r <= 0) break;
      got += r;
    }
    done += got;
    FPosition += got;
    if (got < n) break;
  }
  return done;
}

void TVDIImageStream::Clear() {
  SetReadBufferMinimumSize(0);
  SetCompressedReadBufferMinimumSize(0);
  FstmFile = nullptr;
  FCurrentSeg = nullptr;
  FSnapShotList.clear();
  TFileImageStream::Clear();
}

}  // namespace ds
