#include "foundation/text/FileMasks.h"

#include <gtest/gtest.h>

#include <string>

namespace ds {
namespace {

TEST(MatchesMask, WildcardsSetsAndLiterals) {
  struct Case {
    const char* name;
    const char* mask;
    bool expected;
  };
  const Case cases[] = {
      {"Report.PDF", "*.pdf", true},
      {"Report.PDF", "*.doc", false},
      {"a[1].txt", "a[[]1].txt", true},  // "[[]" is a set holding "["
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "a*", true},
      {"abc", "*b*", true},
      {"abc", "*d*", false},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"d", "[!a-c]", true},
      {"b", "[!a-c]", false},
      {"]", "[]]", true},  // a "]" first in the set belongs to it
      {"x", "[!]]", true},
      {"_", "[a-c_]", true},
      {"B", "[a-c]", true},  // sets ignore case too
      {"[", "[", true},      // a "[" that never closes is itself
      {"[ab", "[ab", true},
      {"a\\b", "a\\b", true},  // a backslash escapes nothing
      {"a*b", "a\\*b", false},
      {"", "*", true},
      {"", "?", false},
      {"", "", true},
      {"abc", "", false},
      {"ABC.TXT", "abc.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mask);
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.expected);
  }
}

// A mask that makes a backtracking matcher try every split of the name still gets its answer
// (the match is bounded by name length times mask length).
TEST(MatchesMask, ManyStarsOverALongName) {
  const std::string name(3000, 'a');
  const std::string mask = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_FALSE(MatchesMask(name, mask));
  EXPECT_TRUE(MatchesMask(name + "b", mask));
  EXPECT_TRUE(MatchesMask(name, std::string(500, '*') + "a"));
}

}  // namespace
}  // namespace ds
