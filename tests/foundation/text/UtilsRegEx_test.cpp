/*
 * Checks TPLRegEx, whose Match fills groups that SubStrValue then reads by name and whose
 * MatchAgain goes on from the previous match. It also checks RegExMatchGroups, which matches once
 * and lists the groups. A pattern that fails to compile is recorded rather than thrown, after
 * which every match call reports failure, and a failed match clears the groups. The tests also
 * cover case options, stepping past empty matches, and subjects that carry lone surrogates.
 */
#include "foundation/text/UtilsRegEx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ds {
namespace {

// Anchored at both ends, so an extra part or a four-digit group fails the whole subject.
constexpr const char* kAddressPattern = "^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$";

TEST(TPLRegEx, NamedGroupIsFoundWithoutRegardToCase) {
  TPLRegEx regex("^[A-Za-z]+(?P<VALUE>\\d{1,10})$", kRegExNoOptions);
  ASSERT_TRUE(regex.Compiled());
  // Match returns the highest group that took part plus one for the whole match, so one named
  // group gives 2.
  EXPECT_EQ(regex.Match("disk12"), 2);
  for (const char* name : {"value", "VALUE", "Value"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(regex.SubStrValue(name), "12");
  }
  // Unknown and empty names give an empty text rather than an error.
  EXPECT_EQ(regex.SubStrValue("number"), "");
  EXPECT_EQ(regex.SubStrValue(""), "");
  EXPECT_FALSE(regex.IsMatch("disk"));
  EXPECT_EQ(regex.SubStrValue("value"), "") << "a failed match leaves no groups";
}

TEST(TPLRegEx, PatternThatDoesNotCompileNeverMatches) {
  TPLRegEx regex("(abc", kRegExNoOptions);
  EXPECT_FALSE(regex.Compiled());
  EXPECT_NE(regex.ErrorCode(), 0);
  // The error offset is 4, the end of the pattern, where the closing parenthesis is missing.
  EXPECT_EQ(regex.ErrorOffset(), 4u);
  EXPECT_FALSE(regex.ErrorMessage().empty());
  for (const char* text : {"", "abc", "(abc", "x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(regex.IsMatch(text));
    EXPECT_EQ(regex.Match(text), kRegExErrorNull);
    EXPECT_FALSE(regex.MatchAgain());
  }
  // A default-constructed object has no pattern: Match fails as after a bad compile, but there is
  // no message.
  TPLRegEx empty;
  EXPECT_EQ(empty.Match("abc"), kRegExErrorNull);
  EXPECT_EQ(empty.ErrorMessage(), "");
}

// Passing a bool chooses case sensitivity, unlike the option constants used elsewhere; "ÄBC" fails
// against "abc" because its first letter is a different letter, not a case variant.
TEST(TPLRegEx, CaseSensitivity) {
  struct Case {
    bool case_sensitive;
    const char* text;
    bool matches;
  };
  for (const Case c : {Case{false, "ABC", true}, Case{true, "ABC", false}, Case{true, "abc", true},
                       Case{false, "aBc", true}, Case{false, "ÄBC", false}}) {
    SCOPED_TRACE(std::string(c.text) + (c.case_sensitive ? " sensitive" : " caseless"));
    TPLRegEx regex("abc", c.case_sensitive);
    EXPECT_EQ(regex.IsMatch(c.text), c.matches);
  }
  EXPECT_TRUE(TPLRegEx("äbc", false).IsMatch("ÄBC")) << "caseless in UTF mode";
  EXPECT_TRUE(TPLRegEx("abc", kRegExCaseless).IsMatch("ABC"));
}

// Collects every match of pattern's group "m" through MatchAgain.
std::vector<std::string> AllMatches(const char* pattern, const char* subject) {
  TPLRegEx regex(pattern, kRegExNoOptions);
  std::vector<std::string> found;
  // A Match result of zero or below counts as no match or compile error, so an empty list comes
  // back.
  if (regex.Match(subject) <= 0) return found;
  // The 100-match limit ends the loop if MatchAgain keeps succeeding without moving on.
  do {
    found.push_back(regex.SubStrValue("m"));
  } while (regex.MatchAgain() && found.size() < 100);
  return found;
}

TEST(TPLRegEx, MatchAgainWalksThroughTheSubject) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::vector<std::string> expected;
  };
  // For x* on "axxb" the run is: empty before "a", then "xx", then empty before "b", then empty at
  // the end.
  const Case cases[] = {
      {"(?<m>\\d+)", "a1b22c333", {"1", "22", "333"}},
      {"(?<m>\\d+)", "none", {}},
      // Empty matches move on by one character, and a non-empty match at the same place wins.
      {"(?<m>x*)", "axxb", {"", "xx", "", ""}},
      // A surrogate pair is one character: the empty match after it lands at the end.
      {"(?<m>)", "\xF0\x9F\x98\x80", {"", ""}},
      {"(?<m>\xF0\x9F\x98\x80)",
       "a\xF0\x9F\x98\x80"
       "b\xF0\x9F\x98\x80",
       {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    EXPECT_EQ(AllMatches(c.pattern, c.subject), c.expected);
  }
}

TEST(TPLRegEx, GroupThatDidNotTakePartIsEmpty) {
  TPLRegEx regex("(?<a>x)|(?<b>y)", kRegExNoOptions);
  // "y" takes part only through group b, the second group, so Match returns 3 and group a reads
  // empty.
  EXPECT_EQ(regex.Match("y"), 3);
  EXPECT_EQ(regex.SubStrValue("a"), "");
  EXPECT_EQ(regex.SubStrValue("b"), "y");
  EXPECT_EQ(regex.Match("x"), 2) << "groups up to the highest that took part";
  EXPECT_EQ(regex.SubStrValue("a"), "x");
  EXPECT_EQ(regex.SubStrValue("b"), "");
}

TEST(TPLRegEx, InvalidUtfInTheSubjectIsMatchedSafely) {
  // Lone surrogates (kept in text as three-byte sequences) are invalid UTF-16: they never
  // match a character, but the valid parts around them still match.
  const std::string lone_high = "\xED\xA0\x80";
  const std::string lone_low = "\xED\xB0\x80";
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  for (const Case& c :
       {Case{"abc", lone_high + "abc", true}, Case{"^.abc$", lone_high + "abc", false},
        Case{"^abc.$", "abc" + lone_low, false}, Case{"c$", lone_high + lone_low + "c", true},
        Case{"(?<m>)", lone_high + "x" + lone_low, true}}) {
    SCOPED_TRACE(c.pattern);
    TPLRegEx regex(c.pattern, kRegExNoOptions);
    EXPECT_EQ(regex.IsMatch(c.subject), c.matches);
    // MatchAgain is stepped a bounded number of times across the lone surrogates; only that it
    // returns is checked.
    for (int i = 0; i < 10 && regex.MatchAgain(); ++i) {
    }
  }
  // With a null list, only whether the pattern matches is reported.
  EXPECT_TRUE(RegExMatchGroups("b",
                               "\xED\xA0\x80"
                               "b",
                               nullptr, 0));
}

TEST(RegExMatchGroups, AddressCheck) {
  struct Case {
    const char* subject;
    bool matches;
  };
  for (const Case c : {Case{"192.168.1.10", true}, Case{"192.168.1", false}, Case{"", false},
                       Case{"1.2.3.4", true}, Case{"1.2.3.4.5", false}, Case{"1234.1.1.1", false},
                       Case{"a.b.c.d", false}}) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(RegExMatchGroups(kAddressPattern, c.subject, nullptr, 0), c.matches);
  }
  // An empty pattern and a pattern that does not compile both report no match.
  EXPECT_FALSE(RegExMatchGroups("", "192.168.1.10", nullptr, 0));
  EXPECT_FALSE(RegExMatchGroups("(", "(", nullptr, 0));
}

TEST(RegExMatchGroups, ListsGroupsAsNameEqualsValue) {
  std::vector<std::string> lines{"left over"};
  // The list is cleared before filling, and an unnamed group gets an empty name. The trailing
  // optional group c is left out when it does not take part, while group a in the later pattern is
  // listed with an empty value because group b after it did take part.
  EXPECT_TRUE(RegExMatchGroups("(?<a>\\d+)-(\\d+)(?<c>x)?", "12-34", &lines, 0));
  EXPECT_EQ(lines, (std::vector<std::string>{"a=12", "=34"}));
  EXPECT_TRUE(RegExMatchGroups("(?<a>\\d+)-(\\d+)(?<c>x)?", "12-34x", &lines, 0));
  EXPECT_EQ(lines, (std::vector<std::string>{"a=12", "=34", "c=x"}));
  EXPECT_TRUE(RegExMatchGroups("(?<a>y)?(?<b>\\d)", "5", &lines, 0));
  EXPECT_EQ(lines, (std::vector<std::string>{"a=", "b=5"}));

  lines = {"kept"};
  EXPECT_FALSE(RegExMatchGroups("\\d", "none", &lines, 0));
  EXPECT_EQ(lines, std::vector<std::string>{"kept"}) << "no match leaves the list alone";
  // A match with no groups still clears the list, and kRegExCaseless lets "ABC" match "abc".
  EXPECT_TRUE(RegExMatchGroups("ABC", "abc", &lines, kRegExCaseless));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ds
