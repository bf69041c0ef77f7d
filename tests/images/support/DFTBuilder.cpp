#include "tests/images/support/DFTBuilder.h"
#include "tests/support/StreamBytes.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace ds::testing {
namespace {

uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// An aPsafe block holding data as a literal-only aPLib stream: the first byte as it is, then
// per byte a 0 bit and the byte, then the end marker (bits 110 and a zero offset byte). Bits
// are packed into tag bytes, most significant first, each tag byte placed where its first bit
// is needed.
std::vector<uint8_t> APsafeLiterals(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> packed;
  size_t tag_at = 0;
  int bits_left = 0;
  const auto bit = [&](int b) {
    if (bits_left == 0) {
      tag_at = packed.size();
      packed.push_back(0);
      bits_left = 8;
    }
    --bits_left;
    if (b != 0) packed[tag_at] = static_cast<uint8_t>(packed[tag_at] | (1 << bits_left));
  };
  packed.push_back(data[0]);
  for (size_t i = 1; i < data.size(); ++i) {
    bit(0);
    packed.push_back(data[i]);
  }
  bit(1);
  bit(1);
  bit(0);
  packed.push_back(0);
  std::vector<uint8_t> block(24, 0);
  std::memcpy(block.data(), "AP32", 4);
  PutLE(block, 4, 24, 4);
  PutLE(block, 8, packed.size(), 4);
  PutLE(block, 12, Crc32(packed), 4);
  PutLE(block, 16, data.size(), 4);
  PutLE(block, 20, Crc32(data), 4);
  block.insert(block.end(), packed.begin(), packed.end());
  return block;
}

}  // namespace

std::vector<uint8_t> BuildDFT(const DFTImage& image) {
  std::vector<uint8_t> out(2125, 0);
  std::memcpy(out.data(), "DFT Image", 9);
  out[9] = image.signature_byte9;
  out[12] = 0x65;  // not checked
  constexpr size_t kHeader = 16;
  out[kHeader + 40] = image.compressed ? 1 : 0;
  PutLE(out, kHeader + 1058, image.bytes_per_sector, 2);
  PutLE(out, kHeader + 1066, image.total_sectors, 4);
  PutLE(out, kHeader + 1082, image.total_clusters, 4);
  std::vector<uint32_t> lengths;
  if (image.compressed) {
    constexpr size_t kBlock = 1048576;
    for (size_t at = 0; at < image.data.size(); at += kBlock) {
      const std::vector<uint8_t> block(
          image.data.begin() + static_cast<ptrdiff_t>(at),
          image.data.begin() + static_cast<ptrdiff_t>(std::min(image.data.size(), at + kBlock)));
      const std::vector<uint8_t> packed = APsafeLiterals(block);
      lengths.push_back(static_cast<uint32_t>(packed.size()));
      out.insert(out.end(), packed.begin(), packed.end());
    }
  } else {
    out.insert(out.end(), image.data.begin(), image.data.end());
  }
  PutLE(out, kHeader + 997, image.data_size.value_or(out.size() - 2125), 8);
  PutLE(out, kHeader + 1130, image.blocks.value_or(static_cast<uint32_t>(lengths.size())), 4);
  for (const uint32_t length : lengths) {
    out.resize(out.size() + 4);
    PutLE(out, out.size() - 4, length, 4);
  }
  return out;
}

}  // namespace ds::testing
