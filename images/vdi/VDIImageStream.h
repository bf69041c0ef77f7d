#pragma once
// VDIImageStream: VirtualBox disk images (VDI), dynamic and fixed, read as one stream. The file
// holds a 64-byte text pre-header, the signature 0xBEDA107F at 64, a version (0 or 1), a header,
// a map of u32 block numbers and the data blocks; a map entry of 0xFFFFFFFF (not allocated) or
// 0xFFFFFFFE (marked zero) reads as zeros. Undo and differencing images are refused.
//
//   auto vdi = CreateDataStream<TVDIImageStream>();
//   if (!vdi->Open2("/cases/7/disk.vdi", nullptr, true, true, false, nullptr)) return;
//   vdi->Read(buffer, 65536);
//
// Every header field is outside input: the block size must be a power of two, and the map
// must lie inside the file. One thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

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
};

class TVDIImageStream : public TFileImageStream {
 public:
  TVDIImageStream() = default;

  // The base open, then the header and the whole block map. False (after reporting "Bad init
  // status") when the status is not 0: 6 when the file cannot be opened or has no signature,
  // 2 for an unsupported type, a block size that is 0 or not a power of two, or a map that is
  // not all in the file.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  // Reads at the position through the block map; ends at the last map entry or a short file.
  // Not cut at the disk size.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  uint32_t RecommendedBufferSize() override { return 65536; }
  void Clear() override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  uint32_t InitDisk(const std::string& file_name, bool read_only);
  // Reports to the trace and to OnError.
  void Report(const std::string& text, uint32_t code);

  TVDISnapshot* FCurrentSeg = nullptr;
  std::vector<std::unique_ptr<TVDISnapshot>> FSnapShotList;
  std::string FOriginalFileName;
  TStream* FstmFile = nullptr;  // the snapshot's stream
};

}  // namespace ds
