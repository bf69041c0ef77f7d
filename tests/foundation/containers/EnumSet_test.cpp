/*
 * Tests EnumSet over a uint8_t, in which an enumerator's ordinal is its bit number: membership
 * tests, the mutating Include and Exclude against the copying With and Without, the set operators,
 * and enumerators too large for the width.
 */
#include "foundation/containers/EnumSet.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

enum TTestFlag : uint8_t { tfA, tfB, tfC, tfD, tfE, tfF, tfG, tfH, tfBeyond };
using TTestFlags = EnumSet<TTestFlag, uint8_t>;

TEST(EnumSet, BitNIsTheValueOfOrdinalN) {
  TTestFlags flags{tfA, tfD, tfH};
  // Bits 0, 3 and 7 give 0x01 | 0x08 | 0x80 = 0x89.
  EXPECT_EQ(flags.Bits(), 0x89);
  EXPECT_TRUE(flags.Contains(tfD));
  EXPECT_FALSE(flags.Contains(tfB));
  EXPECT_EQ(TTestFlags::FromBits(0x89), flags);
  flags.Exclude(tfA).Include(tfB);
  EXPECT_EQ(flags.Bits(), 0x8A);
  EXPECT_EQ(flags.With(tfC).Bits(), 0x8E);
  EXPECT_EQ(flags.Without(tfH).Bits(), 0x0A);
  EXPECT_EQ(flags.Bits(), 0x8A);  // With and Without leave the set alone
}

TEST(EnumSet, ValuesBeyondTheWidthAreNeverMembers) {
  // tfBeyond has ordinal 8, past the eight bits of uint8_t, so it can never be a member or be
  // added.
  TTestFlags flags = TTestFlags::FromBits(0xFF);
  EXPECT_FALSE(flags.Contains(tfBeyond));
  flags.Include(tfBeyond);
  EXPECT_EQ(flags.Bits(), 0xFF);
}

TEST(EnumSet, SetOperations) {
  const TTestFlags a{tfA, tfB, tfC};
  const TTestFlags b{tfC, tfD};
  // a is 0x07 and b is 0x0C, so their union is 0x0F and their intersection is bit 2 alone.
  EXPECT_EQ((a | b).Bits(), 0x0F);
  EXPECT_EQ((a & b), TTestFlags{tfC});
  EXPECT_TRUE(a.Intersects(b));
  EXPECT_FALSE(a.Intersects(TTestFlags{tfE}));
  EXPECT_TRUE(a.ContainsAll(TTestFlags{tfA, tfC}));
  EXPECT_FALSE(a.ContainsAll(b));
  EXPECT_TRUE(TTestFlags{}.Empty());
  EXPECT_EQ(TTestFlags(a).Exclude(b).Bits(), 0x03);
}

}  // namespace
}  // namespace ds
