#pragma once
// ExtendedFloat: the 10-byte extended-precision float that records and value cells store,
// packed and unpacked field by field whatever the machine's long double is. Pure.
//   PackExtended(1.0L)   // 00 00 00 00 00 00 00 80 FF 3F
#include <array>
#include <cstdint>
#include <span>

namespace ds {

// The bytes are read and written field by field, whatever the machine's long double is:
//
//   0  8  significand, little-endian, with its integer bit (bit 63) stored
//   8  2  little-endian: bits 0..14 exponent (biased by 16383), bit 15 sign
//
// Exponent 0 holds zero and the denormals (value = significand x 2^-16445); exponent 32767
// holds the infinities (significand 8000000000000000h) and NaNs. 1.0 is
// 00 00 00 00 00 00 00 80 FF 3F.
//
// Where long double has a 64-bit significand (x86), every value survives a pack and unpack
// unchanged; elsewhere values are rounded to the nearest one the narrower side holds.
using ExtendedBytes = std::array<uint8_t, 10>;

// The value as 10 bytes; a NaN becomes the quiet NaN FFFF C000000000000000h with its sign.
ExtendedBytes PackExtended(long double value);

// The value the 10 bytes hold. Encodings no processor produces read as NaN: an exponent
// other than 0 with the integer bit clear, and a top exponent with the integer bit clear.
// Exponent 0 with the integer bit set reads by the denormal formula.
long double UnpackExtended(std::span<const uint8_t, 10> bytes);

}  // namespace ds
