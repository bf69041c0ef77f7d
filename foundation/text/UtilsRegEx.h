#pragma once
// UtilsRegEx: the framework's regular-expression class over PCRE2 (UTF mode, 16-bit units:
// counts in patterns are characters). Subjects may hold invalid UTF; it never matches and is
// never read out of bounds. One object is used by one thread at a time.
//   TPLRegEx re("^[A-Za-z]+(?P<VALUE>\\d{1,10})$", kRegExNoOptions);
//   if (re.IsMatch("disk12")) number = re.SubStrValue("value");   // "12"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

// PCRE2 compile-option bits as pcre2.h defines them; UTF mode is always added.
inline constexpr uint32_t kRegExNoOptions = 0;
inline constexpr uint32_t kRegExCaseless = 0x00000008u;  // PCRE2_CASELESS

// PCRE2's result when no pattern was compiled (PCRE2_ERROR_NULL).
inline constexpr int32_t kRegExErrorNull = -51;

// A pattern that does not compile gives an object all the same: every match on it fails
// with PCRE2's null-pattern error (a negative result), and ErrorCode/ErrorMessage say why.
// One object is used by one thread at a time.
class TPLRegEx {
 public:
  // An object without a pattern.
  TPLRegEx();
  // Compiles pattern with options (PCRE2 compile bits) plus UTF mode.
  TPLRegEx(std::string_view pattern, uint32_t options);
  // Compiles pattern, caseless unless case_sensitive.
  TPLRegEx(std::string_view pattern, bool case_sensitive);
  // An int would pick between the two above by accident: say uint32_t or bool.
  TPLRegEx(std::string_view pattern, int options) = delete;
  ~TPLRegEx();
  TPLRegEx(TPLRegEx&&) noexcept;
  TPLRegEx& operator=(TPLRegEx&&) noexcept;

  // Makes subject the current subject and matches from its start. Returns PCRE2's result:
  // the number of matched substrings (group 0 and the groups up to the highest that took
  // part) when positive; 0 or a negative PCRE2 code when nothing matched.
  int32_t Match(std::string_view subject);
  bool IsMatch(std::string_view subject) { return Match(subject) > 0; }
  // Looks for the next match in the current subject after the last one (an empty match
  // moves on by one character); false when there is none or there was no last match.
  bool MatchAgain();
  // The text of the group named name (compared without regard to case) in the last match;
  // empty when name is empty, no such group exists or the group did not take part.
  std::string SubStrValue(std::string_view name) const;

  bool Compiled() const;
  // PCRE2's compile error code (0 after a successful compile) and the offset, in UTF-16
  // units into the pattern, where it was found; ErrorMessage is PCRE2's text for the code.
  int32_t ErrorCode() const { return FErrorCode; }
  size_t ErrorOffset() const { return FErrorOffset; }
  std::string ErrorMessage() const;

 private:
  friend bool RegExMatchGroups(std::string_view, std::string_view, std::vector<std::string>*,
                               uint32_t);
  struct Engine;  // the PCRE2 objects and the current subject
  void Compile(std::string_view pattern, uint32_t options);
  int32_t MatchAt(size_t offset, uint32_t match_options);
  // Group number's name in the pattern (empty for an unnamed group) and its text in the
  // last match (empty when it did not take part).
  std::string GroupName(int32_t number) const;
  std::string GroupValue(int32_t number) const;

  std::unique_ptr<Engine> FEngine;
  int32_t FErrorCode = 0;
  size_t FErrorOffset = 0;
  int32_t FLastResult = 0;  // result of the last Match or MatchAgain
};

// Compiles pattern with options (plus UTF mode) and matches subject from its start. On a
// match, when strings is given, it is cleared and gets one line name + "=" + value for each
// group from 1 to the highest that took part (an unnamed group has an empty name, a group
// that did not take part an empty value). False for an empty pattern or subject, a pattern
// that does not compile, or no match. Safe from any thread.
bool RegExMatchGroups(std::string_view pattern, std::string_view subject,
                      std::vector<std::string>* strings, uint32_t options);

}  // namespace ds
