#pragma once
// VDIImageStream: VirtualBox disk images (VDI), dynamic and fixed, read as one stream; blocks
// not allocated or marked zero read as zeros; undo and differencing images are refused. Every
// header field is outside input. One thread at a time.
//   auto vdi = CreateDataStream<TVDIImageStream>();
//   if (!vdi->Open2("/cases/7/disk.vdi", nullptr, true, true, false, nullptr)) return;
//   vdi->Read(buffer, 65536);
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// The bytes of the header read: the pre-header, signature, version and either version's fields.
inline constexpr size_t kVDIHeaderBytes = 472;

// The header fields that steer reading (little-endian). From 72: version 0 keeps its type @0,
// disk size @280, block size @288 and block count @292 (the map at 512, the data after it);
// version 1 its type @4, map offset @268, data offset @272, disk size @296, block size @304,
// per-block extra data @308 and block count @312.
struct VDIHeader {
  uint32_t version_major = 0;
  uint32_t disk_type = 0;  // 1 dynamic, 2 fixed
  uint64_t disk_bytes = 0;
  uint32_t block_bytes = 0;
  uint32_t block_extra = 0;
  uint32_t blocks = 0;
  int64_t index_offset = 0;
  int64_t data_offset = 0;
};
// Why DecodeVDIHeader refused the bytes: no signature, or a field that names its value and
// limit.
struct VDIHeaderFault {
  bool no_signature = false;
  std::string reason;
};
// The blocks the header's disk size takes: the size divided by the block size, rounded up.
uint64_t VDIBlocksNeeded(const VDIHeader& header);
// nullopt (fault says why) without the signature 0xBEDA107F at 64, for a type other than 1
// and 2 (a version other than 0 and 1 has none), or a block size that is not a power of two
// up to 1 GiB, or per-block extra data above 1 GiB; or for a geometry that does not hold
// together: a version 1 map or data offset off a 512-byte sector, a map that starts inside
// the 472-byte header or runs past the data offset, or a block count below the blocks the
// disk size takes.
std::optional<VDIHeader> DecodeVDIHeader(std::span<const uint8_t> bytes, VDIHeaderFault& fault);

// The open image: its file and block map.
class TVDISnapshot {
 public:
  int32_t FCurrentSegmentNumber = -1;
  std::string FFileName;
  std::unique_ptr<TStream> FStream;
  uint32_t FDiskType = 0;      // 1 dynamic, 2 fixed
  uint32_t FVersionMajor = 0;  // 0 or 1
  std::vector<uint32_t> FIndexArray;
  int64_t FDataOffset = 0;
  int64_t FIndexOffset = 0;
  uint32_t FBlockExtra = 0;  // bytes before each block's data
  int64_t FFileSize = 0;
};

// VDIImageStream: VirtualBox disk images (VDI), dynamic and fixed, read as one stream. The file
// holds a 64-byte text pre-header, the signature 0xBEDA107F at 64, a version (0 or 1), a header,
// a map of u32 block numbers and the data blocks; a map entry of 0xFFFFFFFF (not allocated) or
// 0xFFFFFFFE (marked zero) reads as zeros. Undo and differencing images are refused.
//
// Every header field is outside input: the block size must be a power of two, the geometry
// must hold together (DecodeVDIHeader), and the map must lie inside the file. A data block
// that does not lie whole in the file is not read. One thread at a time.
class TVDIImageStream : public TFileImageStream {
 public:
  TVDIImageStream() = default;

  // The base open, then the header and the whole block map. False (after reporting "Bad init
  // status") when the status is not 0: 6 when the file cannot be opened or has no signature,
  // 2 for an unsupported type, a block size that is 0 or not a power of two, a geometry that
  // does not hold together, a map that is not all in the file or names data past the blocks
  // the disk takes, or per-block extra data that is off a sector or moves the last data
  // block the map names past the end of the file.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }
  void Clear() override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Reads at the position through the block map (the base cuts it at the disk size, whatever
  // the map holds beyond); ends at the last map entry or a short file, and at a data block
  // that does not lie whole in the file (reported with the block and the file's size).
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  uint32_t InitDisk(const std::string& file_name, bool read_only);

  TVDISnapshot* FCurrentSeg = nullptr;
  std::vector<std::unique_ptr<TVDISnapshot>> FSnapShotList;
  std::string FOriginalFileName;
  TStream* FstmFile = nullptr;  // the snapshot's stream
};

}  // namespace ds
