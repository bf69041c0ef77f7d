#include "tests/images/support/DFTBuilder.h"

#include <algorithm>
#include <cstring>

#include "tests/images/support/ImageFixtures.h"

namespace ds::testing {
namespace {

void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> BuildDFT(const DFTImage& image) {
  std::vector<uint8_t> out(2125, 0);
  std::memcpy(out.data(), "DFT Image", 9);
  out[9] = image.signature_byte9;
  out[12] = 0x65;  // not checked
  constexpr size_t kHeader = 16;
  out[kHeader + 40] = image.compressed ? 1 : 0;
  Put(out, kHeader + 1058, image.bytes_per_sector, 2);
  Put(out, kHeader + 1066, image.total_sectors, 4);
  Put(out, kHeader + 1082, image.total_clusters, 4);
  std::vector<uint32_t> lengths;
  if (image.compressed) {
    constexpr size_t kBlock = 1048576;
    for (size_t at = 0; at < image.data.size(); at += kBlock) {
      const std::vector<uint8_t> block(
          image.data.begin() + static_cast<ptrdiff_t>(at),
          image.data.begin() + static_cast<ptrdiff_t>(std::min(image.data.size(), at + kBlock)));
      const std::vector<uint8_t> packed = APsafePack(block);
      lengths.push_back(static_cast<uint32_t>(packed.size()));
      out.insert(out.end(), packed.begin(), packed.end());
    }
  } else {
    out.insert(out.end(), image.data.begin(), image.data.end());
  }
  Put(out, kHeader + 997, image.data_size.value_or(out.size() - 2125), 8);
  Put(out, kHeader + 1130, image.blocks.value_or(static_cast<uint32_t>(lengths.size())), 4);
  for (const uint32_t length : lengths) {
    out.resize(out.size() + 4);
    Put(out, out.size() - 4, length, 4);
  }
  return out;
}

}  // namespace ds::testing
