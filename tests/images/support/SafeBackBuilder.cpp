/*
 * Builds SafeBack segment files from their parts. SFBChunksFor cuts an image into chunks, marking
 * each sector in a map byte and adding only the bytes that sector needs. BuildSFBSegment writes
 * the 133-byte header area, pads it with zeros up to first_chunk, then appends each chunk's head,
 * map and data.
 */
#include "tests/images/support/SafeBackBuilder.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/StreamBytes.h"

namespace ds::testing {

std::vector<uint8_t> BuildSFBSegment(const SFBSegment& segment) {
  // 133 bytes are the 18-byte header plus the 115-byte volume section, so volume offset 0 (bytes
  // per sector) lands at 18 and the sector count at 26.
  std::vector<uint8_t> out(133, 0);
  out[0] = segment.bad_signature ? 'X' : 'S';
  out[1] = segment.bad_signature ? 'X' : 'B';
  PutLE(out, 18, segment.bytes_per_sector, 2);
  PutLE(out, 20, 1, 2);  // cylinders
  PutLE(out, 22, 1, 2);  // heads
  PutLE(out, 24, 1, 2);  // tracks
  PutLE(out, 26, segment.sector_count, 4);
  // A first_chunk below 133 would make the resize cut off header fields, so it is refused.
  if (segment.first_chunk < out.size()) throw std::invalid_argument("first chunk inside header");
  out.resize(segment.first_chunk, 0);
  for (const SFBChunk& chunk : segment.chunks) {
    const size_t at = out.size();
    out.resize(at + 17, 0);  // 13 bytes, then the sector count and the data size
    // The sector count defaults to the map length and the data size to the data length; set
    // overrides write other numbers, making a broken chunk.
    PutLE(out, at + 13, chunk.sectors.value_or(static_cast<uint16_t>(chunk.map.size())), 2);
    PutLE(out, at + 15, chunk.data_bytes.value_or(static_cast<uint16_t>(chunk.data.size())), 2);
    out.insert(out.end(), chunk.map.begin(), chunk.map.end());
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  }
  return out;
}

std::vector<SFBChunk> SFBChunksFor(const std::vector<uint8_t>& image, uint16_t sector_size,
                                   size_t sectors_per_chunk) {
  std::vector<SFBChunk> chunks;
  // Integer division drops any partial last sector.
  const size_t sectors = image.size() / sector_size;
  for (size_t first = 0; first < sectors; first += sectors_per_chunk) {
    SFBChunk chunk;
    for (size_t s = first; s < std::min(sectors, first + sectors_per_chunk); ++s) {
      const auto begin = image.begin() + static_cast<ptrdiff_t>(s * sector_size);
      const auto end = begin + sector_size;
      const bool uniform = std::all_of(begin, end, [&](uint8_t b) { return b == *begin; });
      // For 512-byte sectors: all 0x00 gives map 0x01 and no data, all 0xAB gives 0xFF plus the
      // single byte 0xAB, and mixed bytes give 0x00 plus all 512 bytes.
      if (uniform && *begin == 0) {
        chunk.map.push_back(0x01);
      } else if (uniform) {
        chunk.map.push_back(0xFF);
        chunk.data.push_back(*begin);
      } else {
        chunk.map.push_back(0x00);
        chunk.data.insert(chunk.data.end(), begin, end);
      }
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace ds::testing
