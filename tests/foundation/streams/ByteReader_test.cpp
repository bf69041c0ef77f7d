/*
 * Tests bounds-checked reads of little- and big-endian integers from a byte buffer, whose failure
 * shows in ok(), and the overflow-checked arithmetic helpers.
 */
#include "foundation/streams/ByteReader.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(ByteReader, ReadsBothByteOrdersAndFailsOutside) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteReader r(bytes);
  EXPECT_EQ(r.LE16(0), 0x0201);
  EXPECT_EQ(r.BE32(0), 0x01020304u);
  EXPECT_EQ(r.LE64(0), 0x0807060504030201u);
  EXPECT_EQ(r.Text(6, 2), "\x07\x08");
  EXPECT_TRUE(r.ok());
  // Four bytes from offset 6 run past the eight-byte buffer, so the read gives 0 and ok turns
  // false.
  EXPECT_EQ(r.LE32(6), 0u);
  EXPECT_FALSE(r.ok());
  ByteReader huge(bytes);
  // An offset or length of SIZE_MAX must not wrap when added to the other, so both reads give
  // empty.
  EXPECT_TRUE(huge.Bytes(SIZE_MAX, 2).empty());
  EXPECT_TRUE(huge.Bytes(2, SIZE_MAX).empty());
  EXPECT_FALSE(huge.ok());
}

TEST(ByteReader, CheckedArithmetic) {
  EXPECT_EQ(CheckedAdd<int64_t>(INT64_MAX, 1), std::nullopt);
  EXPECT_EQ(CheckedMul<uint32_t>(0x10000, 0x10000), std::nullopt);
  EXPECT_EQ(CheckedMul<uint64_t>(512, 8), 4096u);
  EXPECT_TRUE(IsPowerOfTwo(4096));
  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_FALSE(IsPowerOfTwo(305419896));
}

}  // namespace
}  // namespace ds
