/*
 * Checks conversion between UTF-8 and UTF-16. Fixed pairs must convert both ways, including lone
 * surrogates kept as three-byte sequences, and a seeded random run shows that any UTF-16 unit
 * sequence round-trips. Ill-formed UTF-8 becomes replacement characters, and lengths and cuts are
 * counted in UTF-16 units.
 */
#include "foundation/text/Text.h"

#include <gtest/gtest.h>

#include <random>

namespace ds {
namespace {

TEST(Text, ConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  for (const Case& c :
       {Case{"", u""}, Case{"abc", u"abc"}, Case{"\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
        Case{"\xE2\x82\xAC", u"\u20ac"}, Case{"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        Case{"\xED\xA0\xBD", std::u16string{0xD83D}},  // lone high surrogate
        Case{"a\xED\xB8\x80", std::u16string{u'a', 0xDE00}}}) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// Random units include unpaired surrogates, which come back unchanged because each is written as
// its own three-byte sequence and read back as one unit.
TEST(Text, AnyUtf16SequenceSurvivesTheRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::u16string units(rng() % 12, u'\0');
    for (auto& u : units) {
      // Favour surrogates so lone and paired ones both appear.
      u = static_cast<char16_t>(rng() % 3 == 0 ? 0xD800 + rng() % 0x800 : rng() % 0x10000);
    }
    ASSERT_EQ(Utf8ToUtf16(Utf16ToUtf8(units)), units);
  }
}

TEST(Text, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The counts show that each offending byte is replaced on its own; an overlong pair, for
  // example, gives two replacement characters, not one.
  for (const Case& c : {Case{"\xC0\xAF", u"\ufffd\ufffd"},  // overlong
                        Case{"\xE2\x82", u"\ufffd\ufffd"},  // cut short
                        Case{"a\xFF"
                             "b",
                             u"a\ufffd"
                             "b"},                                                 // never valid
                        Case{"\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"}}) {  // > U+10FFFF
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_FALSE(IsWellFormedUtf8(c.utf8));
  }
  EXPECT_TRUE(IsWellFormedUtf8("pl\xC3\xA4in"));
  // An encoded surrogate is not well formed, even though both converters accept it.
  EXPECT_FALSE(IsWellFormedUtf8("\xED\xA0\xBD"));
}

// A supplementary character counts as two units, and a cut between them keeps the high surrogate
// as a three-byte sequence. A cut never splits a UTF-8 sequence, so two units of two-byte
// characters keep all four bytes.
TEST(Text, MeasuresAndCutsInUtf16Units) {
  const std::string smiley = "\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length(smiley + "x"), 3u);
  EXPECT_EQ(CutToUtf16Units("abcdef", 4), "abcd");
  EXPECT_EQ(CutToUtf16Units(smiley + smiley, 2), smiley);
  EXPECT_EQ(CutToUtf16Units(smiley + smiley, 3), smiley + "\xED\xA0\xBD");
  EXPECT_EQ(CutToUtf16Units("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(Text, Utf16LEBytes) {
  const uint8_t bytes[] = {'h', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE, 0x41};
  EXPECT_EQ(Utf16LEToUtf8(bytes), "hi\xF0\x9F\x98\x80");  // odd last byte dropped
  // Each unit becomes two bytes with the low byte first, so "hi" gives four bytes with zero high
  // bytes.
  EXPECT_EQ(Utf8ToUtf16LE("hi"), std::string("h\0i\0", 4));
}

}  // namespace
}  // namespace ds
