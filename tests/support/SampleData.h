#pragma once
// Sample data for compression tests, benchmarks and fuzz drivers: deterministic for a seed.
// Header-only, so that benchmarks and fuzz drivers use it without the test framework.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace ds {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// English-like text: words from a small vocabulary, spaces and line ends.
inline std::vector<uint8_t> TextBytes(size_t n, uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the ",    "drive ", "sector ", "of ",   "and ",   "a ",     "server ", "reads ",  "block ",
      "volume ", "file ",  "system ", "to ",   "is ",    "in ",    "data ",   "client ", "answer ",
      "packet ", "size ",  "with ",   "from ", "table ", "entry ", "index ",  ".\r\n"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const std::string_view w = kWords[rng() % std::size(kWords)];
    for (size_t i = 0; i < w.size() && out.size() < n; ++i)
      out.push_back(static_cast<uint8_t>(w[i]));
  }
  return out;
}

// Runs of one byte, 1 to 600 long, of random values.
inline std::vector<uint8_t> RunBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const uint8_t value = static_cast<uint8_t>(rng());
    for (size_t len = 1 + rng() % 600; len > 0 && out.size() < n; --len) out.push_back(value);
  }
  return out;
}

// Disk-like data: a third zeros, a third random bytes, a third text, in 4096-byte pieces.
inline std::vector<uint8_t> MixedDiskData(size_t n, uint32_t seed) {
  constexpr size_t kPiece = 4096;
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i) {
    const size_t len = std::min(kPiece, n - out.size());
    std::vector<uint8_t> piece;
    switch (i % 3) {
      case 0:
        piece.assign(len, 0);
        break;
      case 1:
        piece = RandomBytes(len, rng());
        break;
      default:
        piece = TextBytes(len, rng());
        break;
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

}  // namespace ds
