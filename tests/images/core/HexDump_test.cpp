#include "images/core/HexDump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ds {
namespace {

TEST(HexDumpMemo, TwentyBytes) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<uint8_t>(i == 1 ? 'A' : 0x7E + i));
  const std::string memo = HexDumpMemo(bytes);
  const std::string first = "7E 41 80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D | ~A..............\r";
  ASSERT_EQ(memo.substr(0, first.size()), first);
  EXPECT_EQ(memo.substr(first.size()), "8E 8F 90 91" + std::string(36, ' ') + " | ....");
  EXPECT_EQ(HexDumpMemo({}), "");
  // Letters from C0h up are text, in UTF-8.
  const std::vector<uint8_t> accented = {0x41, 0xE9};
  EXPECT_EQ(HexDumpMemo(accented), "41 E9" + std::string(42, ' ') + " | A\xC3\xA9");
}

}  // namespace
}  // namespace ds
