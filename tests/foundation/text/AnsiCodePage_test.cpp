#include "foundation/text/AnsiCodePage.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(AnsiCodePage, ConvertsBothWays) {
  struct Case {
    std::string ansi, utf8;
  };
  const Case cases[] = {
      {"ustar", "ustar"},
      {"\x80", "\xE2\x82\xAC"},            // euro sign
      {"\x9F", "\xC5\xB8"},                // Y with diaeresis
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},  // "été"
      {"\x81", "\xC2\x81"},                // unassigned: the control character
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
  }
  // Characters the code page lacks, and ill-formed bytes, become "?".
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD-\xF0\x9F\x98\x80-\xFF"), "?-?-?");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(every_byte)), every_byte);
}

}  // namespace
}  // namespace ds
