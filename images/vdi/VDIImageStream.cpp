#include "images/vdi/VDIImageStream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "foundation/streams/ByteReader.h"
#include "images/core/FileBounds.h"
#include "images/core/SegmentFiles.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr uint32_t kSignature = 0xBEDA107F;
constexpr int64_t kV1 = 72;  // where the version's header starts
constexpr uint32_t kTypeDynamic = 1;
constexpr uint32_t kTypeFixed = 2;
constexpr uint32_t kBlockFree = 0xFFFFFFFF;
constexpr uint32_t kBlockZero = 0xFFFFFFFE;
// The largest block size and per-block extra data: the spacing must fit the 32-bit chunk size.
constexpr uint32_t kMaxBlockBytes = uint32_t{1} << 30;
constexpr int64_t kSectorBytes = 512;

constexpr uint32_t kStatusOpen = 6;
constexpr uint32_t kStatusUnsupported = 2;

constexpr const char* kHeaderText = "TVDIImageStream.Init(): Invalid file header.";
constexpr const char* kUnsupportedText =
    "TVDIImageStream.Init(): Error opening unsupported file type";
constexpr const char* kBadInitText =
    "TVDIImageStream.Create: EXITing with failure, Bad init status = ";

}  // namespace

uint64_t VDIBlocksNeeded(const VDIHeader& h) {
  if (h.block_bytes == 0) return 0;
  return h.disk_bytes / h.block_bytes + (h.disk_bytes % h.block_bytes != 0);
}

std::optional<VDIHeader> DecodeVDIHeader(std::span<const uint8_t> bytes, VDIHeaderFault& fault) {
  std::string& reason = fault.reason;
  ByteReader r(bytes);
  VDIHeader h;
  const uint32_t signature = r.LE32(64);
  h.version_major = r.LE16(68);
  if (!r.ok() || signature != kSignature) {
    fault.no_signature = true;
    reason = r.ok() ? fmt::format("signature {:#010x} is not {:#010x}", signature, kSignature)
                    : fmt::format("header of {} bytes is shorter than {}", bytes.size(),
                                  kVDIHeaderBytes);
    return std::nullopt;
  }
  if (h.version_major == 0) {
    h.disk_type = r.LE32(kV1);
    h.disk_bytes = r.LE64(kV1 + 280);
    h.block_bytes = r.LE32(kV1 + 288);
    h.blocks = r.LE32(kV1 + 292);
    h.index_offset = 512;
    const int64_t map_bytes = int64_t{4} * h.blocks;
    h.data_offset = 512 + map_bytes + ((map_bytes + 508) % 512);
  } else if (h.version_major == 1) {
    h.disk_type = r.LE32(kV1 + 4);
    h.index_offset = r.LE32(kV1 + 268);
    h.data_offset = r.LE32(kV1 + 272);
    h.disk_bytes = r.LE64(kV1 + 296);
    h.block_bytes = r.LE32(kV1 + 304);
    h.block_extra = r.LE32(kV1 + 308);
    h.blocks = r.LE32(kV1 + 312);
  }
  if (!r.ok()) {
    reason = fmt::format("header of {} bytes is shorter than {}", bytes.size(), kVDIHeaderBytes);
    return std::nullopt;
  }
  if (h.disk_type != kTypeDynamic && h.disk_type != kTypeFixed) {
    reason = h.version_major > 1
                 ? fmt::format("version {} is not 0 or 1", h.version_major)
                 : fmt::format("image type {} is not 1 (dynamic) or 2 (fixed)", h.disk_type);
    return std::nullopt;
  }
  // The block size divides every position: 0 or a size that is not a power of two (or one
  // whose spacing does not fit the 32-bit chunk size) cannot be a real image.
  if (!IsPowerOfTwo(h.block_bytes)) {
    reason = fmt::format("block size {} is not a power of two", h.block_bytes);
    return std::nullopt;
  }
  if (h.block_bytes > kMaxBlockBytes) {
    reason = fmt::format("block size {} exceeds {}", h.block_bytes, kMaxBlockBytes);
    return std::nullopt;
  }
  if (h.block_extra > kMaxBlockBytes) {
    reason = fmt::format("block extra data {} exceeds {}", h.block_extra, kMaxBlockBytes);
    return std::nullopt;
  }
  // The geometry as a whole, before any block is read: writers put the map and the data on
  // sector boundaries, the map after the header and before the data, and make the map one
  // entry per block of the disk (a longer map is checked once it is read). A header that
  // breaks any of it would have the reads take shifted or other bytes for the disk's.
  if (h.version_major == 1) {
    if (h.index_offset % kSectorBytes != 0) {
      reason =
          fmt::format("block map offset {} is not a multiple of {}", h.index_offset, kSectorBytes);
      return std::nullopt;
    }
    if (h.data_offset % kSectorBytes != 0) {
      reason = fmt::format("data offset {} is not a multiple of {}", h.data_offset, kSectorBytes);
      return std::nullopt;
    }
  }
  if (h.index_offset < static_cast<int64_t>(kVDIHeaderBytes)) {
    reason = fmt::format("block map offset {} lies inside the {}-byte header", h.index_offset,
                         kVDIHeaderBytes);
    return std::nullopt;
  }
  if (const int64_t map_end = h.index_offset + int64_t{4} * h.blocks; map_end > h.data_offset) {
    reason = fmt::format("block map of {} entries at offset {} ends at {}, past the data offset {}",
                         h.blocks, h.index_offset, map_end, h.data_offset);
    return std::nullopt;
  }
  if (const uint64_t needed = VDIBlocksNeeded(h); needed > h.blocks) {
    reason = fmt::format(
        "block map of {} entries does not cover the disk size {}, which takes {} "
        "blocks of {} bytes",
        h.blocks, h.disk_bytes, needed, h.block_bytes);
    return std::nullopt;
  }
  return h;
}

const DataStreamClassInfo& TVDIImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TVDIImageStream>(
      "VDIImageStream.TVDIImageStream", "TVDIImageStream", &TFileImageStream::StaticClass());
  return info;
}

bool TVDIImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, true, false, nullptr)) {
    return false;
  }
  FOriginalFileName = name;
  return FinishOpen(InitDisk(name, read_only), kBadInitText);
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
  if (const uint32_t code = OpenImageFile(file_name, true, s->FStream);
      code != 0 || s->FStream == nullptr) {
    return OpenFailed(kStatusOpen, FileOpenFailure(FFileName, code),
                      "TVDIImageStream.Init(): Invalid file format.");
  }
  FstmFile = s->FStream.get();
  const int64_t file_size = FstmFile->Size();
  s->FFileSize = file_size;

  uint8_t bytes[kVDIHeaderBytes] = {};
  if (!FstmFile->ReadExactAt(0, bytes, kVDIHeaderBytes)) {
    return OpenFailed(kStatusOpen,
                      fmt::format("file of {} bytes is shorter than the {}-byte header", file_size,
                                  kVDIHeaderBytes),
                      kHeaderText);
  }
  VDIHeaderFault fault;
  const std::optional<VDIHeader> header = DecodeVDIHeader(bytes, fault);
  if (!header) {
    return fault.no_signature
               ? OpenFailed(kStatusOpen, std::move(fault.reason), kHeaderText)
               : OpenFailed(kStatusUnsupported, std::move(fault.reason), kUnsupportedText);
  }
  s->FVersionMajor = header->version_major;
  s->FDiskType = header->disk_type;
  s->FIndexOffset = header->index_offset;
  s->FDataOffset = header->data_offset;
  s->FBlockExtra = header->block_extra;
  const uint32_t blocks = header->blocks;
  FChunkSize = static_cast<int32_t>(header->block_bytes);
  FChunkCount = blocks;
  FSize = header->disk_bytes > uint64_t{INT64_MAX} ? INT64_MAX
                                                   : static_cast<int64_t>(header->disk_bytes);
  FBytesPerSector = 512;
  FTotalSectors = FSize / 512;

  // The map is read whole; a map that does not lie in the file is refused before anything is
  // allocated for it.
  constexpr const char* kIndexText = "TVDIImageStream.Init(): Error reading index table.";
  const auto map = CountInFile(s->FIndexOffset, blocks, 4, file_size);
  if (!map) {
    return OpenFailed(
        kStatusUnsupported,
        fmt::format("block map of {} entries at offset {} exceeds the file's {} bytes", blocks,
                    s->FIndexOffset, file_size),
        kIndexText);
  }
  const int64_t map_bytes = map->length;
  std::vector<uint8_t> raw(static_cast<size_t>(map_bytes));
  if (!FstmFile->ReadExactAt(s->FIndexOffset, raw.data(), raw.size())) {
    return OpenFailed(kStatusUnsupported,
                      fmt::format("block map of {} bytes at offset {} cannot be read", map_bytes,
                                  s->FIndexOffset),
                      kIndexText);
  }
  ByteReader r(raw);
  s->FIndexArray.resize(blocks);
  for (uint32_t i = 0; i < blocks; ++i) s->FIndexArray[i] = r.LE32(4 * size_t{i});
  // Entries past the blocks the disk takes are never read; a map longer than the disk is taken
  // when they name no data, but one that names data there does not belong with this block size
  // or disk size, and its other entries would take other bytes for the disk's.
  const uint64_t needed = VDIBlocksNeeded(*header);
  for (uint64_t i = needed; i < blocks; ++i) {
    const uint32_t entry = s->FIndexArray[static_cast<size_t>(i)];
    if (entry == kBlockFree || entry == kBlockZero) continue;
    return OpenFailed(kStatusUnsupported,
                      fmt::format("block map entry {}, past the {} blocks of {} bytes the disk "
                                  "size {} takes, names data block {}",
                                  i, needed, header->block_bytes, header->disk_bytes, entry),
                      kUnsupportedText);
  }
  // Extra data before each block moves every block after the first: the field must be what
  // was written, and then the last data block the map names ends inside the file. (Without
  // extra data a file cut short still reads the blocks it holds.)
  if (s->FBlockExtra != 0) {
    uint32_t last = 0;
    bool any = false;
    for (const uint32_t entry : s->FIndexArray) {
      if (entry == kBlockFree || entry == kBlockZero) continue;
      last = std::max(last, entry);
      any = true;
    }
    const int64_t spacing = int64_t{header->block_bytes} + s->FBlockExtra;
    const int64_t data_bytes = file_size - s->FDataOffset;
    if (s->FBlockExtra % kSectorBytes != 0) {
      return OpenFailed(
          kStatusUnsupported,
          fmt::format("block extra data {} is not a multiple of {}", s->FBlockExtra, kSectorBytes),
          kUnsupportedText);
    }
    if (any && (data_bytes < spacing || last >= data_bytes / spacing)) {
      return OpenFailed(kStatusUnsupported,
                        fmt::format("data block {} of {} bytes with its {} bytes of extra data "
                                    "ends past the file's {} bytes",
                                    last, header->block_bytes, s->FBlockExtra, file_size),
                        kUnsupportedText);
    }
  }
  FSegmentFileSizesTotal = file_size;
  FCurrentSeg = s;
  FPosition = 0;
  return 0;
}

int32_t TVDIImageStream::ReadImage(void* buffer, int32_t count) {
  if (FCurrentSeg == nullptr || FstmFile == nullptr) return 0;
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
    // Writers store whole blocks: one that does not lie whole in the file is not this disk's
    // block (a map entry that is not what was written, or a file cut short), and none of it is
    // taken.
    const int64_t data_bytes = FCurrentSeg->FFileSize - FCurrentSeg->FDataOffset;
    if (data_bytes < spacing || entry >= data_bytes / spacing) {
      ReportError(
          fmt::format("TVDIImageStream.Read(): block {} of the disk is data block {} "
                      "of {} bytes from offset {}, which ends past the file's {} bytes; "
                      "it is not read",
                      block, entry, spacing, FCurrentSeg->FDataOffset, FCurrentSeg->FFileSize),
          kErrorHandleEof);
      break;
    }
    const int64_t offset =
        FCurrentSeg->FDataOffset + int64_t{entry} * spacing + FCurrentSeg->FBlockExtra + in_block;
    const auto got = static_cast<int32_t>(FstmFile->ReadUpToAt(offset, out + done, n));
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
