#pragma once
// SafeBackBuilder: SafeBack segment files written from the format's tables, for the reader's
// tests. It shares no code with the reader, so a misreading of the layout fails a test.
//   std::vector<uint8_t> file = BuildSFBSegment({.chunks = SFBChunksFor(image, 512)});
#include <cstdint>
#include <optional>
#include <vector>

namespace ds::testing {

struct SFBChunk {
  std::vector<uint8_t> map;   // per sector: 0x00 stored, 0xFF filled, other zero
  std::vector<uint8_t> data;  // the data area
  // Written instead of the map's and data's sizes when set (broken chunks).
  std::optional<uint16_t> sectors, data_bytes;
};

struct SFBSegment {
  uint16_t bytes_per_sector = 512;
  uint32_t sector_count = 0;
  uint32_t first_chunk = 133;  // offset of the first chunk header
  bool bad_signature = false;  // "XX" instead of "SB"
  std::vector<SFBChunk> chunks;
};

// A segment: 18-byte header ("SB" and zeros), the 115-byte volume section (bytes per sector
// u16 @0, cylinders, heads, tracks u16 @2/4/6, sector count u32 @8, zeros), zeros up to the
// first chunk, then the chunks: 13 zero bytes, sector count u16, data byte count u16, the map
// and the data area. The reader finds the first chunk by the low byte of its sector count
// (0x77, i.e. 119 sectors), the zero before it and a first map byte of 0x00 or 0xFF.
std::vector<uint8_t> BuildSFBSegment(const SFBSegment& segment);

// The image cut into chunks of up to 119 sectors (a short last one): each sector of one byte
// value is filled (zero sectors use the map byte 0x01), any other is stored. image's size is a
// multiple of sector_size.
std::vector<SFBChunk> SFBChunksFor(const std::vector<uint8_t>& image, uint16_t sector_size,
                                   size_t sectors_per_chunk = 119);

}  // namespace ds::testing
