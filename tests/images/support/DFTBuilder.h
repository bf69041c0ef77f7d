#pragma once
// DFTBuilder: DFT image files written from the format's tables, for the reader's tests. It
// shares no code with the reader. Compressed blocks are aPsafe blocks holding literal-only
// aPLib streams, written here.
//   std::vector<uint8_t> file = BuildDFT(image);
#include <cstdint>
#include <optional>
#include <vector>

namespace ds::testing {

struct DFTImage {
  std::vector<uint8_t> data;  // the imaged bytes; cut into 1 MiB blocks when compressed
  bool compressed = false;
  uint16_t bytes_per_sector = 512;
  uint32_t total_sectors = 0;
  uint32_t total_clusters = 0;
  // Broken files: written instead of the computed values when set.
  std::optional<uint64_t> data_size;
  std::optional<uint32_t> blocks;
  uint8_t signature_byte9 = 0;
};

// File: "DFT Image" and three zeros (16 bytes), the 1137-byte data header at 16 (Compression
// @40, ImgDataSize u64 @997, BytesPerSector u16 @1058, TotalSectors u32 @1066, TotalClusters
// u32 @1082, Blocks u32 @1130), zeros up to 2125, the data area, and for compressed images the
// table of the blocks' stored lengths (u32 each).
std::vector<uint8_t> BuildDFT(const DFTImage& image);

}  // namespace ds::testing
