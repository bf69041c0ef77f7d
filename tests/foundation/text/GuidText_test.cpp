/*
 * Checks that GUIDToString writes a TGUID as braced, upper-case hex groups. StringToGUID reads
 * lower case back but rejects text without braces, with a trailing blank, with a wrong separator
 * or with a non-hex digit.
 */
#include "foundation/text/GuidText.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ds {
namespace {

TEST(GuidText, BracedUpperCaseTextReadsBackInEitherCase) {
  const TGUID guid{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  EXPECT_EQ(GUIDToString(guid), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(StringToGUID("{6b29fc40-ca47-1067-b31d-00dd010662da}"), guid);
  EXPECT_EQ(GUIDToString(TGUID{}), "{00000000-0000-0000-0000-000000000000}");
  for (std::string_view bad :
       {"", "6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40-CA47-1067-B31D-00DD010662DA} ",
        "{6B29FC40+CA47-1067-B31D-00DD010662DA}", "{6B29FC4G-CA47-1067-B31D-00DD010662DA}"}) {
    EXPECT_FALSE(StringToGUID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ds
