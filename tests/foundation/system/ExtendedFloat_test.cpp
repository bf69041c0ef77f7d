/*
 * Checks PackExtended and UnpackExtended, which turn a long double into a 10-byte image and back.
 * In that image, bytes 0 to 7 hold the significand with its explicit integer bit at the top of
 * byte 7, and bytes 8 and 9 hold the exponent, with the sign in its top bit. Fixed encodings are
 * checked both ways, NaN and the forms no processor produces must unpack to NaN, random images are
 * compared with the machine's own long double where it uses this format, and every non-NaN double
 * must round-trip.
 */
#include "foundation/system/ExtendedFloat.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace ds {
namespace {

// Fills the array from index 0 onward; any trailing bytes left out stay zero.
ExtendedBytes Bytes(std::initializer_list<int> values) {
  ExtendedBytes b{};
  size_t i = 0;
  for (int v : values) b[i++] = static_cast<uint8_t>(v);
  return b;
}

TEST(ExtendedFloat, KnownEncodings) {
  const long double kInf = std::numeric_limits<long double>::infinity();
  struct Case {
    long double value;
    ExtendedBytes bytes;
  };
  const Case cases[] = {
      {0.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00})},
      {-0.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80})},
      {1.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {-2.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0})},
      {0.5L, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x3F})},
      {10.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0xA0, 0x02, 0x40})},
      {0.1, Bytes({0, 0xD0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFB, 0x3F})},  // a double
      {kInf, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F})},
      {-kInf, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF})},
      {DBL_MAX, Bytes({0, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x43})},
      {DBL_TRUE_MIN, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.value));
    EXPECT_EQ(PackExtended(c.value), c.bytes);
    const long double back = UnpackExtended(c.bytes);
    EXPECT_EQ(back, c.value);
    // EXPECT_EQ counts -0 and 0 as equal, so the sign is checked on its own.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
  }
}

TEST(ExtendedFloat, EncodingsNoProcessorMakes) {
  const ExtendedBytes nan = PackExtended(std::numeric_limits<long double>::quiet_NaN());
  EXPECT_EQ(nan, Bytes({0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F}));
  // Quiet and signalling NaNs, a top exponent without the integer bit, and an unnormal must all
  // unpack to NaN.
  for (const ExtendedBytes& b : {
           nan, Bytes({1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}),  // signalling NaN
           Bytes({0, 0, 0, 0, 0, 0, 0, 0x00, 0xFF, 0x7F}),       // top exponent, no integer bit
           Bytes({0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0x3F}),       // unnormal
       }) {
    EXPECT_TRUE(std::isnan(UnpackExtended(b)));
  }
}

// Where long double is the 80-bit format, the machine's own bytes are the reference.
TEST(ExtendedFloat, AgreesWithTheMachineFormat) {
  // The 80-bit format has a 64-bit significand and a maximum exponent of 16384; any other long
  // double makes the test skip itself.
  if constexpr (LDBL_MANT_DIG != 64 || LDBL_MAX_EXP != 16384) {
    GTEST_SKIP() << "long double is not the 80-bit format here";
  } else {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
      ExtendedBytes b{};
      const uint64_t significand = rng();
      std::memcpy(b.data(), &significand, 8);
      // Exponents across the whole range, with the edges often.
      uint16_t exponent = static_cast<uint16_t>(rng() % 0x7FFF);
      // Every fifth image uses exponent 0, 1 or 2, and every seventh uses 0x7FFD or 0x7FFE.
      if (i % 5 == 0) exponent = static_cast<uint16_t>(rng() % 3);
      if (i % 7 == 0) exponent = static_cast<uint16_t>(0x7FFE - rng() % 2);
      exponent |= (rng() & 1) ? 0x8000 : 0;
      b[8] = static_cast<uint8_t>(exponent);
      b[9] = static_cast<uint8_t>(exponent >> 8);
      // The integer bit is set or cleared to match the exponent, so no unnormal or pseudo-denormal
      // reaches this comparison; the previous test covers those forms.
      if ((exponent & 0x7FFF) != 0) b[7] |= 0x80;  // normal numbers carry the integer bit
      if ((exponent & 0x7FFF) == 0) b[7] &= 0x7F;  // a plain denormal
      long double native = 0;
      std::memcpy(&native, b.data(), 10);
      SCOPED_TRACE(i);
      ASSERT_EQ(UnpackExtended(b), native);
      ASSERT_EQ(PackExtended(native), b);
    }
  }
}

TEST(ExtendedFloat, DoublesRoundTrip) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // NaN never equals itself, so it cannot be compared here.
    if (std::isnan(d)) continue;
    const long double back = UnpackExtended(PackExtended(d));
    // Every double widens exactly to a long double, so narrowing the result back must return the
    // very same value.
    ASSERT_EQ(static_cast<double>(back), d);
  }
}

}  // namespace
}  // namespace ds
