/*
 * Checks BytesToBase64 on padding of short input and on optional line breaking: 57 bytes fill one
 * line of 76 characters, and each further line is preceded by a CRLF.
 */
#include "foundation/text/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ds {
namespace {

TEST(Base64, GroupsFillsAndBreaksLinesAfter76Characters) {
  // The lambda views the text's bytes as uint8_t so cases can be written as string literals.
  const auto encode = [](std::string_view text, bool lines) {
    return BytesToBase64(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        lines);
  };
  EXPECT_EQ(encode("", true), "");
  EXPECT_EQ(encode("f", true), "Zg==");
  EXPECT_EQ(encode("fo", true), "Zm8=");
  EXPECT_EQ(encode("foo", true), "Zm9v");
  EXPECT_EQ(encode("\x01\x02\x0A", false), "AQIK");

  const std::string bytes57(57, 'x');  // exactly one line of 76 characters
  EXPECT_EQ(encode(bytes57, true).size(), 76u);
  EXPECT_EQ(encode(bytes57, true).find('\r'), std::string::npos);
  const std::string bytes58(58, 'x');
  const std::string broken = encode(bytes58, true);
  // 58 bytes take 20 groups, 80 characters, so the break falls after 76 and 4 characters follow;
  // without lines the output is the same with the CRLF removed.
  ASSERT_EQ(broken.size(), 76u + 2 + 4);
  EXPECT_EQ(broken.substr(76, 2), "\r\n");
  EXPECT_EQ(encode(bytes58, false), broken.substr(0, 76) + broken.substr(78));
  const std::string bytes200(200, 'y');
  const std::string lines = encode(bytes200, true);
  // Each line holds 76 characters plus a 2-character break, so breaks recur every 78 positions.
  for (size_t pos = 76; pos < lines.size(); pos += 78) EXPECT_EQ(lines.substr(pos, 2), "\r\n");
}

}  // namespace
}  // namespace ds
