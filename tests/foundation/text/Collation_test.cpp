#include "foundation/text/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ds {
namespace {

int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(Collation, IgnoreCaseOrder) {
  struct Case {
    std::string a, b;
    int32_t sign;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"Report", "report", 0},
      {"REPORT.PDF", "report.pdf", 0},
      {"abc", "abd", -1},
      {"ab", "abc", -1},        // a prefix sorts first
      {"a_b", "aB", -1},        // "_" before letters: the texts compare lower-cased
      {"Z", "a", 1},            // letters by their folded form, not by byte value
      {"9", "A", -1},           // digits before letters
      {"file10", "file9", -1},  // no numeric order
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},  // "Été" and "éTÉ"
      {"\xCE\xA3", "\xCF\x82", 0},                    // capital sigma and final sigma
      {"\xE2\x84\xAA", "k", 0},                       // Kelvin sign folds to "k"
      {"stra\xC3\x9F"
       "e",
       "STRASSE", 1},                           // simple folding keeps "ß" whole
      {"z", "\xC3\xA9", -1},                    // ASCII before other letters
      {"\xED\xA0\x80", "\xEE\x80\x80", -1},     // a lone surrogate by its value
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", 1},  // code point order, not UTF-16 order
      {"a\xFF", "a\xEF\xBF\xBD", 1},            // an ill-formed byte is not U+FFFD
      {"a\xFE", "a\xFF", -1},                   // ill-formed bytes by byte value
      {"a\xC3", "A\xC3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(Sign(CompareTextIgnoreCase(c.a, c.b)), c.sign);
    EXPECT_EQ(Sign(CompareTextIgnoreCase(c.b, c.a)), -c.sign);
    EXPECT_EQ(SameTextIgnoreCase(c.a, c.b), c.sign == 0);
  }
}

TEST(Collation, CaseVariantsSortTogetherLowerCaseFirst) {
  std::vector<std::string> texts = {"TXT", "tz", "Txt", "txt", "tXt", "TY", "tx"};
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return CompareTextCaseVariants(a, b) < 0;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"tx", "txt", "tXt", "Txt", "TXT", "TY", "tz"}));
  EXPECT_EQ(CompareTextCaseVariants("txt", "txt"), 0);
  EXPECT_LT(CompareTextCaseVariants("\xC3\xA9", "\xC3\x89"), 0);  // "é" before "É"
  // Title case is not lower case: it goes by code point among the other forms.
  EXPECT_LT(CompareTextCaseVariants("\xC7\x86", "\xC7\x84"), 0);  // "ǆ" before "Ǆ"
  EXPECT_LT(CompareTextCaseVariants("\xC7\x84", "\xC7\x85"), 0);  // "Ǆ" before "ǅ"
}

TEST(Collation, FoldCaseAgreesWithTheOrder) {
  EXPECT_EQ(FoldCase("Report.PDF"), "report.pdf");
  EXPECT_EQ(FoldCase("\xC3\x89T\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(FoldCase("\xE2\x84\xAA"), "k");
  EXPECT_EQ(FoldCase("a\xFF"
                     "B"),
            "a\xFF"
            "b");  // ill-formed bytes stay
  EXPECT_EQ(FoldCase("\xED\xA0\x80"), "\xED\xA0\x80");
}

// Texts built from pieces that exercise every path: ASCII of both cases, punctuation,
// letters with case, folding to ASCII, surrogates, supplementary code points and bad bytes.
// well_formed leaves out the ill-formed bytes (WTF-8 surrogates stay).
std::vector<std::string> RandomTexts(size_t count, uint32_t seed, bool well_formed = false) {
  static const char* const kPieces[] = {"a",
                                        "A",
                                        "b",
                                        "B",
                                        "z",
                                        "Z",
                                        "_",
                                        "0",
                                        "9",
                                        ".",
                                        " ",
                                        "\xC3\xA9",
                                        "\xC3\x89",
                                        "\xC3\x9F",
                                        "\xE2\x84\xAA",
                                        "k",
                                        "K",
                                        "\xCE\xA3",
                                        "\xCF\x83",
                                        "\xCF\x82",
                                        "\xED\xA0\x80",
                                        "\xF0\x9F\x98\x80",
                                        "\xEF\xBF\xBD",
                                        "\xC7\x84",
                                        "\xC7\x85",
                                        "\xC7\x86",
                                        "\xFF",
                                        "\xC3"};
  const size_t pieces = std::size(kPieces) - (well_formed ? 2 : 0);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> piece(0, pieces - 1);
  std::uniform_int_distribution<int> length(0, 4);
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    for (int n = length(rng); n > 0; --n) t += kPieces[piece(rng)];
    texts.push_back(t);
  }
  return texts;
}

TEST(Collation, BothOrdersAreTotal) {
  const std::vector<std::string> texts = RandomTexts(120, 20240131);
  for (const auto compare : {&CompareTextIgnoreCase, &CompareTextCaseVariants}) {
    for (const std::string& a : texts) {
      for (const std::string& b : texts) {
        const int32_t ab = Sign(compare(a, b));
        ASSERT_EQ(ab, -Sign(compare(b, a))) << a << " | " << b;
        for (const std::string& c : texts) {
          const int32_t bc = Sign(compare(b, c));
          if (ab <= 0 && bc <= 0) {
            ASSERT_LE(Sign(compare(a, c)), 0) << a << " | " << b << " | " << c;
            if (ab == 0 && bc == 0) {
              ASSERT_EQ(compare(a, c), 0);
            }
          }
        }
      }
    }
  }
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      // The case-sensitive order refines the case-insensitive one; only identical texts tie.
      const int32_t loose = Sign(CompareTextIgnoreCase(a, b));
      const int32_t strict = Sign(CompareTextCaseVariants(a, b));
      if (loose != 0) {
        ASSERT_EQ(strict, loose) << a << " | " << b;
      }
      ASSERT_EQ(strict == 0, a == b) << a << " | " << b;
    }
  }
}

TEST(Collation, OrderIsTheByteOrderOfFoldedTexts) {
  const std::vector<std::string> texts = RandomTexts(300, 7, /*well_formed=*/true);
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      ASSERT_EQ(Sign(CompareTextIgnoreCase(a, b)), Sign(FoldCase(a).compare(FoldCase(b))))
          << a << " | " << b;
    }
  }
}

}  // namespace
}  // namespace ds
