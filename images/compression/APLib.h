#pragma once
// APLib: the aPLib depacker in its "safe" form (every read and write bounds-checked), and the
// aPsafe block format around it. Our own decoder, counted as always loaded. Re-entrant.
#include <cstddef>
#include <cstdint>

namespace ds {

// What the depackers return on any failure.
inline constexpr uint32_t kAPLibError = 0xFFFFFFFF;
inline constexpr uint32_t kAPsafeTag = 0x32335041;  // "AP32"
inline constexpr uint32_t kAPsafeHeaderSize = 24;

// The aPsafe block (little-endian):
//   0  4  tag "AP32"
//   4  4  header size (at least 24; the packed data follow it)
//   8  4  packed size
//  12  4  CRC-32 of the packed data
//  16  4  original size
//  20  4  CRC-32 of the original data
//
// The packed data are an LZ77 stream: the first byte is a literal; then a
// bit-coded sequence of literals (0), long matches with gamma-coded offsets and lengths and a
// repeat of the last offset (10), short matches of 2 or 3 bytes with a 7-bit offset and the
// end marker (110), and single bytes copied from up to 15 back or zero (111). Bits are taken
// from tag bytes, most significant first.
//
// No packaged library exists on this system, so the decoder is our own; the program counts it
// as always loaded. Re-entrant.
//
// True: the depacker is built in.
bool APLibLoaded();

// Depacks a raw packed stream of src_len bytes into at most dst_len bytes of dst; the depacked
// length, or kAPLibError for a stream that is broken, cut short, or does not fit.
uint32_t aP_depack_safe(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len);

// The original size an aPsafe block announces; kAPLibError when the header is not valid.
uint32_t aPsafe_get_orig_size(const uint8_t* src, size_t src_len);

// Checks an aPsafe block (tag, sizes, both CRCs) and depacks it into dst: the original size,
// or kAPLibError (also when it is larger than dst_len).
uint32_t aPsafe_depack(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len);

}  // namespace ds
