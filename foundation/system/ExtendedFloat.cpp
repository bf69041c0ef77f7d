/*
 * Converts a long double to and from the 10-byte extended layout by building each field with
 * arithmetic (frexp, ldexp, rint) rather than by copying memory, so the bytes come out the same on
 * any machine. PackExtended sorts the value into NaN, infinity, zero, normal or denormal, rounds
 * the significand to 64 bits and passes sign, exponent and significand to Encode, which lays them
 * out little-endian. UnpackExtended reads the same fields back and rebuilds the value with ldexp.
 */
#include "foundation/system/ExtendedFloat.h"

#include <cmath>
#include <limits>

namespace ds {
namespace {

constexpr int32_t kBias = 16383;
constexpr int32_t kMaxExponent = 0x7FFF;
// The explicit integer bit; a normal significand has it set.
constexpr uint64_t kIntegerBit = uint64_t{1} << 63;
// A significand counts units of 2^(exponent - kBias - 63); denormals use exponent 1.
constexpr int32_t kSignificandShift = 63;
constexpr long double kTwoTo64 = 18446744073709551616.0L;

// Bytes 0..7 take the significand low byte first, and bytes 8..9 take the exponent with the sign
// in bit 15; the exponent must fit in 15 bits.
ExtendedBytes Encode(bool negative, int32_t exponent, uint64_t significand) {
  ExtendedBytes out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(significand >> (8 * i));
  const auto top = static_cast<uint16_t>(exponent | (negative ? 0x8000 : 0));
  out[8] = static_cast<uint8_t>(top);
  out[9] = static_cast<uint8_t>(top >> 8);
  return out;
}

}  // namespace

ExtendedBytes PackExtended(long double value) {
  const bool negative = std::signbit(value);
  if (std::isnan(value)) return Encode(negative, kMaxExponent, 0xC000000000000000);
  if (std::isinf(value)) return Encode(negative, kMaxExponent, kIntegerBit);
  if (value == 0) return Encode(negative, 0, 0);
  const long double magnitude = std::fabs(value);
  int e = 0;
  const long double fraction = std::frexp(magnitude, &e);  // magnitude = fraction x 2^e
  // frexp gives a fraction in [0.5, 1), so the biased exponent is e - 1 + 16383: for 1.0 the
  // fraction is 0.5 and e is 1, which gives 16383 (3FFFh).
  int32_t exponent = e - 1 + kBias;
  if (exponent >= 1) {
    // fraction in [0.5, 1): 64 bits of it, rounded to nearest.
    long double scaled = std::rint(std::ldexp(fraction, 64));
    // A fraction just under 1 can round up to exactly 2^64, which does not fit in 64 bits; halving
    // it gives 2^63 and the exponent goes up by one.
    if (scaled >= kTwoTo64) {
      scaled = std::ldexp(scaled, -1);
      ++exponent;
    }
    // A rounded exponent that reaches 7FFFh becomes an infinity with the value's sign.
    if (exponent >= kMaxExponent) return Encode(negative, kMaxExponent, kIntegerBit);
    return Encode(negative, exponent, static_cast<uint64_t>(scaled));
  }
  // Below the smallest normal: a denormal in units of 2^-16445, which may round up to it.
  const long double scaled = std::rint(std::ldexp(magnitude, kBias - 1 + kSignificandShift));
  const auto significand = static_cast<uint64_t>(scaled);
  // A count that rounded up to 2^63 is the smallest normal, so it gets exponent 1 rather than 0.
  return Encode(negative, significand >= kIntegerBit ? 1 : 0, significand);
}

long double UnpackExtended(std::span<const uint8_t, 10> bytes) {
  uint64_t significand = 0;
  // Reads bytes 7 down to 0, so byte 7 ends up most significant.
  for (int i = 7; i >= 0; --i) significand = (significand << 8) | bytes[i];
  const auto top = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
  const bool negative = (top & 0x8000) != 0;
  const int32_t exponent = top & 0x7FFF;
  long double value;
  // At the top exponent only the exact significand 8000000000000000h reads as infinity; every
  // other significand reads as NaN.
  if (exponent == kMaxExponent) {
    if (significand == kIntegerBit) {
      value = std::numeric_limits<long double>::infinity();
    } else {
      value = std::numeric_limits<long double>::quiet_NaN();
    }
  } else if (exponent == 0) {
    // Exponent 0 uses the same scale as exponent 1, 2^(1 - 16383 - 63).
    value = std::ldexp(static_cast<long double>(significand), 1 - kBias - kSignificandShift);
  } else if ((significand & kIntegerBit) == 0) {
    value = std::numeric_limits<long double>::quiet_NaN();
  } else {
    value = std::ldexp(static_cast<long double>(significand), exponent - kBias - kSignificandShift);
  }
  // Negating last keeps the sign of zeros, so the sign bit set with everything else zero reads as
  // -0.
  return negative ? -value : value;
}

}  // namespace ds
