#pragma once
// DFTImageStream: DFT disk images (image type 11), one file read as one stream; the last
// decoded block is kept. One thread at a time.
//   auto dft = CreateDataStream<TDFTImageStream>();
//   if (!dft->Open2("/cases/7/disk.rve", nullptr, true, false, false, nullptr)) return;
//   dft->Read(buffer, 4096);
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// The decoded size of a compressed block, in bytes.
inline constexpr int64_t kDFTBlockSize = 1048576;
// Where the data area starts in the file.
inline constexpr int64_t kDFTDataOffset = 2125;

// File (little-endian):
//       0    16  signature "DFT Image" and three zero bytes (12 to 15 not checked)
//      16  1137  data header: Compression bool @40, ImgDataSize u64 @997, BytesPerSector u16
//                @1058, TotalSectors u32 @1066, TotalClusters u32 @1082, Blocks u32 @1130
//    2125        the data area, ImgDataSize bytes: the sectors as they are, or Blocks aPLib
//                blocks (aPsafe) of 1 MiB each when decoded
//    2125 + ImgDataSize   compressed images: the block table, Blocks x u32 stored lengths
class TDFTImageStream : public TFileImageStream {
 public:
  TDFTImageStream() = default;
  ~TDFTImageStream() override;

  // The base open, then the file: signature, data header and, when compressed, the block
  // table. False, with the init status reported as "TDFTImageStream.Create: EXITing with
  // failure, Bad init status = ", when the file does not open (its code), the signature or
  // header cannot be read or are wrong (11), or the block table does not lie whole inside the
  // file or its lengths do not add up to the data size (11).
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  void Clear() override;

  bool Compressed() const { return FCompressed; }
  int32_t BlockCount() const {
    return static_cast<int32_t>(FBlockStarts.empty() ? 0 : FBlockStarts.size() - 1);
  }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The bytes delivered at the position; 0 without an open file or at or beyond the size. A
  // block that does not decode, decodes short (a block before the last to fewer than 1 MiB,
  // the last to fewer bytes than the header's sectors claim of it), or lies outside the data
  // area, ends the read (reported).
  int32_t ReadImage(void* buffer, int32_t count) override;
  // Reads the block table of a compressed image (Blocks x u32 at 2125 + ImgDataSize) into
  // the block starts; 0, or 11 after a report when the table does not lie whole inside the
  // file or the lengths do not add up to ImgDataSize.
  virtual uint32_t ReadCompressedBlockArray();

 private:
  // Opens and checks the file; 0 or the init status.
  uint32_t OpenImage(const std::string& name);
  // Decodes block index into the read buffer (kept while the next read stays in it); false
  // after a reported failure.
  bool LoadBlock(int64_t index);

  std::unique_ptr<TStream> FStmFile;  // the open image file
  bool FCompressed = false;
  int64_t FDataSize = 0;              // ImgDataSize
  uint32_t FBlocks = 0;               // Blocks
  std::vector<int64_t> FBlockStarts;  // file offset of every block, then the data end
  int64_t FLoadedBlock = -1;          // the block in the read buffer
  uint32_t FLoadedBytes = 0;          // its decoded length
  // The bytes of the disk the header's sectors claim (0: no claim); the last block decodes to
  // at least its share of them.
  int64_t FClaimedSize = 0;
};

}  // namespace ds
