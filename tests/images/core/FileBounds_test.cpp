#include "images/core/FileBounds.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ds {
namespace {

TEST(FileBounds, FieldsAreCheckedAsUnsignedAgainstTheFile) {
  constexpr int64_t kFile = 4096;
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t count;
    uint64_t item_size;
    int64_t limit;
    bool inside;
  };
  const Case cases[] = {
      {"the whole file", 0, 1024, 4, kFile, true},
      {"ending at the end", 4000, 24, 4, kFile, true},
      {"nothing at the end", kFile, 0, 4, kFile, true},
      {"one byte past the end", 4000, 25, 4, kFile, false},
      {"offset past the end", kFile + 1, 0, 1, kFile, false},
      // A signed field of 2^63 or -1 is a huge length, never a negative one.
      {"length 2^63", 16, 1, uint64_t{1} << 63, kFile, false},
      {"length -1 read as signed", 16, static_cast<uint64_t>(int64_t{-1}), 1, kFile, false},
      {"offset -1 read as signed", static_cast<uint64_t>(int64_t{-8}), 8, 1, kFile, false},
      // Four billion 4-byte entries: the product is beyond the file, not wrapped into it.
      {"four billion entries", 24, 0xFFFFFFFF, 4, kFile, false},
      {"product wraps to 0", 0, uint64_t{1} << 62, 4, kFile, false},
      {"sum wraps", UINT64_MAX - 2, 4, 1, INT64_MAX, false},
      {"negative limit", 0, 0, 1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto range = CountInFile(c.offset, c.count, c.item_size, c.limit);
    ASSERT_EQ(range.has_value(), c.inside);
    if (range) {
      EXPECT_EQ(range->offset, static_cast<int64_t>(c.offset));
      EXPECT_EQ(range->End(), static_cast<int64_t>(c.offset + c.count * c.item_size));
      EXPECT_LE(range->End(), c.limit);
    }
  }
  EXPECT_EQ(PositionInFile(1000, 96, kFile), 1096);
  EXPECT_FALSE(PositionInFile(uint64_t{1} << 63, 96, kFile));
}

}  // namespace
}  // namespace ds
