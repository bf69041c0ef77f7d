/*
 * Checks TBrkApart, which splits text into parts at a separator string, exposes them through
 * Strings, Count and GetString, and joins them back with ReverseBreakApart. SetAllowEmptyString
 * decides whether empty parts are kept, both when splitting and when joining.
 */
#include "foundation/text/Brkapart.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

using Parts = std::vector<std::string>;

TEST(TBrkApart, SplitsAtTheSeparator) {
  struct Case {
    std::string separator, text;
    bool allow_empty;
    Parts parts;
  };
  // Matches are taken left to right without overlap, so "::" in "a:::b" splits after a and leaves
  // ":b". With empty parts allowed, empty text yields one empty part.
  const Case cases[] = {
      {",", "a,,b", false, {"a", "b"}},
      {",", "a,,b", true, {"a", "", "b"}},
      {",", ",a,", false, {"a"}},
      {",", ",a,", true, {"", "a", ""}},
      {",", "", false, {}},
      {",", "", true, {""}},
      {",", "abc", false, {"abc"}},
      {"::", "a::b:c::::d", false, {"a", "b:c", "d"}},
      {"::", "a:::b", true, {"a", ":b"}},
      {"", "a b,c", false, {"a b,c"}},  // an empty separator never matches
      {"", "", true, {""}},
      {"\xc3\xa9", "x\xc3\xa9y", false, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.separator + " on " + c.text);
    TBrkApart brk;
    brk.SetSeparator(c.separator);
    brk.SetAllowEmptyString(c.allow_empty);
    brk.BreakApart(c.text);
    EXPECT_EQ(brk.Strings(), c.parts);
    EXPECT_EQ(brk.Count(), static_cast<int32_t>(c.parts.size()));
  }
}

TEST(TBrkApart, StartsWithASpaceAndDropsEmptyParts) {
  TBrkApart brk;
  // The default separator is a space and empty parts are dropped, so runs of spaces add no parts.
  EXPECT_FALSE(brk.AllowEmptyString());
  brk.BreakApart("  one two  three ");
  EXPECT_EQ(brk.Strings(), (Parts{"one", "two", "three"}));
  brk.BreakApart("x");  // a new split replaces the parts
  EXPECT_EQ(brk.Strings(), (Parts{"x"}));
}

TEST(TBrkApart, GetStringCountsFromOne) {
  TBrkApart brk;
  brk.SetSeparator(",");
  brk.BreakApart("a,b,c");
  struct Case {
    int32_t number;
    std::string part;
  };
  // Numbers count from 1; anything outside 1 to Count gives an empty string rather than throwing.
  for (const Case& c : {Case{-1, ""}, Case{0, ""}, Case{1, "a"}, Case{3, "c"}, Case{4, ""},
                        Case{INT32_MAX, ""}, Case{INT32_MIN, ""}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(brk.GetString(c.number), c.part);
  }
}

TEST(TBrkApart, ReverseBreakApartJoinsThePartsBack) {
  struct Case {
    Parts parts;
    bool allow_empty;
    std::string joined;
  };
  // Empty parts after the first are skipped unless allowed; the first part is written even when
  // empty, so {"", ""} gives just the empty first part.
  const Case cases[] = {
      {{}, false, ""},
      {{"a"}, false, "a"},
      {{"a", "b", "c"}, false, "a;b;c"},
      {{"a", "", "c"}, false, "a;c"},
      {{"a", "", "c"}, true, "a;;c"},
      {{"", "b"}, false, ";b"},  // the first part is always written
      {{"", ""}, false, ""},
  };
  for (const Case& c : cases) {
    TBrkApart brk;
    brk.SetSeparator(";");
    brk.SetAllowEmptyString(c.allow_empty);
    // Strings returns the part list by reference, so it can be replaced or edited before joining.
    brk.Strings() = c.parts;
    EXPECT_EQ(brk.ReverseBreakApart(), c.joined);
  }
  TBrkApart round;
  round.SetSeparator(", ");
  // A multi-character separator round-trips, with the edited part joined in its place.
  round.BreakApart("red, green, blue");
  round.Strings()[1] = "teal";
  EXPECT_EQ(round.ReverseBreakApart(), "red, teal, blue");
}

}  // namespace
}  // namespace ds
