#pragma once
// ADC: the decoder of Apple Data Compression, the byte-oriented LZ scheme of disk-image runs.
// Every read stays inside the buffers. Re-entrant.
//   ADCDecompress(src, n, out, limit)   // 82 41 42 43 gives "ABC"; 80 41 00 00 "AAAA"
#include <cstdint>
#include <vector>

namespace ds {

// Outside bytes: a literal run longer than what is left, a code cut short and a copy that
// reaches before the first byte all stay inside the buffers (missing bytes read as 0).
//
// Codes, by the top bits of a byte b:
//   1xxxxxxx  a literal run of (b & 7Fh) + 1 bytes that follow b;
//   01xxxxxx  a copy of (b & 3Fh) + 4 bytes, its offset the big-endian 16 bits after b;
//   00xxxxxx  a copy of ((b & 3Fh) >> 2) + 3 bytes, its offset (b & 3) x 256 + the next byte.
// A copy with offset d repeats the bytes d + 1 back, byte by byte (offset 0 repeats the last
// byte). Examples: 82 41 42 43 gives "ABC"; 80 41 00 00 gives "AAAA".
//
// Decodes src_len bytes of src into dst, producing at most out_limit bytes (capped by
// kMaxADCOutput); dst grows to the decoded length when it is smaller and is never shrunk.
// Returns the decoded length; 0 for empty input or a zero limit. Decoding stops once
// out_limit bytes are out or the input is used up. sound, when given, becomes false when a
// code ran past the input or a copy reached before the first byte (the zeros above stand for
// bytes the input does not hold).
uint32_t ADCDecompress(const uint8_t* src, uint32_t src_len, std::vector<uint8_t>& dst,
                       uint32_t out_limit, bool* sound = nullptr);

// Decodes src_len bytes of src into out[0, capacity) (capped by kMaxADCOutput), never more:
// the decoded length, the same ADCDecompress gives with out_limit = capacity. Allocates
// nothing; 0 for empty input or a zero capacity. sound as for ADCDecompress.
uint32_t ADCDecompressInto(const uint8_t* src, uint32_t src_len, uint8_t* out, uint32_t capacity,
                           bool* sound = nullptr);

// The most bytes one ADC run may decode to.
inline constexpr uint32_t kMaxADCOutput = uint32_t{1} << 30;

}  // namespace ds
