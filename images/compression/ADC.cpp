#include "images/compression/ADC.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/datastreams/DataStreams.h"
#include "platform/WinError.h"

namespace ds {

namespace {

// Decodes into out, which holds out_limit bytes; the decoded length. sound becomes false when
// a code runs past the input or a copy reaches before the first byte.
uint64_t Decode(const uint8_t* src, uint64_t src_len, uint8_t* out, uint64_t out_limit,
                bool& sound) {
  uint64_t p = 0;  // input position
  uint64_t n = 0;  // output length
  // Decoding ends at the limit itself: a caller that asks for k bytes gets k.
  while (p < src_len && n < out_limit) {
    const uint8_t b = src[p];
    uint64_t count = 0;
    if ((b & 0x80) != 0) {
      const uint64_t run = (b & 0x7F) + 1;
      count = std::min(run, out_limit - n);
      // A run longer than the input left copies what is there; the rest reads as zeros.
      const uint64_t copied = std::min(count, src_len - (p + 1));
      std::memcpy(out + n, src + p + 1, copied);
      std::memset(out + n + copied, 0, count - copied);
      if (copied < count) sound = false;
      p += run + 1;
    } else {
      uint64_t offset = 0;
      bool has_offset = false;
      if ((b & 0x40) != 0) {
        count = (b & 0x3F) + 4;
        has_offset = p + 2 < src_len;
        if (has_offset) offset = (uint64_t{src[p + 1]} << 8) | src[p + 2];
        p += 3;
      } else {
        count = ((b & 0x3F) >> 2) + 3;
        has_offset = p + 1 < src_len;
        if (has_offset) offset = (uint64_t{b & 3u} << 8) | src[p + 1];
        p += 2;
      }
      count = std::min(count, out_limit - n);
      if (!has_offset || n < offset + 1) sound = false;
      // Offset d repeats the byte d + 1 back, byte by byte so that overlapping copies repeat;
      // a code cut short, or a byte that would come from before the first one, gives 0.
      for (uint64_t i = 0; i < count; ++i) {
        out[n + i] = has_offset && n + i >= offset + 1 ? out[n + i - offset - 1] : 0;
      }
    }
    n += count;
  }
  return n;
}

}  // namespace

uint32_t ADCDecompress(const uint8_t* src, uint32_t src_len, std::vector<uint8_t>& dst,
                       uint32_t out_limit, bool* sound) {
  bool whole = true;
  const auto report = [&](uint64_t n) {
    if (sound != nullptr) *sound = whole;
    return static_cast<uint32_t>(n);
  };
  if (src == nullptr || src_len == 0) return 0;
  out_limit = std::min(out_limit, kMaxADCOutput);
  if (out_limit == 0) return 0;
  // Every code takes at least one input byte and gives at most 128 bytes: a limit far beyond
  // what the input can give does not make a work buffer of that size.
  out_limit = static_cast<uint32_t>(std::min<uint64_t>(out_limit, uint64_t{src_len} * 128));
  try {
    if (dst.size() >= out_limit) return report(Decode(src, src_len, dst.data(), out_limit, whole));
    std::vector<uint8_t> out(out_limit);
    const uint64_t n = Decode(src, src_len, out.data(), out_limit, whole);
    if (dst.size() < n) dst.resize(n);
    std::memcpy(dst.data(), out.data(), n);
    return report(n);
  } catch (const std::bad_alloc&) {
    LogDataStreamError("ADC.ADCDecompress(): Out of memory.", kErrorNotEnoughMemory);
    return 0;
  }
}

uint32_t ADCDecompressInto(const uint8_t* src, uint32_t src_len, uint8_t* out, uint32_t capacity,
                           bool* sound) {
  if (src == nullptr || src_len == 0 || out == nullptr) return 0;
  bool whole = true;
  const uint64_t n = Decode(src, src_len, out, std::min(capacity, kMaxADCOutput), whole);
  if (sound != nullptr) *sound = whole;
  return static_cast<uint32_t>(n);
}

}  // namespace ds
