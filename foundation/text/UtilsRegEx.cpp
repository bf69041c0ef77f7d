/*
 * Wraps a 16-bit PCRE2 pattern in TPLRegEx: patterns and subjects arrive as UTF-8, are converted
 * to UTF-16 for PCRE2, and group texts are converted back. Compile fills the Engine with the
 * compiled code and its match data, or records the error code and offset. Match keeps the subject
 * in the Engine and searches from its start, and MatchAgain goes on after the last match.
 * GroupValue and SubStrValue read the offsets of the latest result kept in FLastResult.
 * RegExMatchGroups runs a single match and lists its groups as name=value.
 */
#include "foundation/text/UtilsRegEx.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include "foundation/text/Text.h"
#include "platform/AsciiCase.h"

namespace ds {

// The header's constants are passed straight to PCRE2, so these asserts keep them equal to the
// library's values.
static_assert(kRegExCaseless == PCRE2_CASELESS);
static_assert(kRegExErrorNull == PCRE2_ERROR_NULL);

namespace {

// UTF mode always. Subjects are not trusted to be valid UTF-16 (document drivers match file
// content), so the matcher is told to expect invalid UTF rather than told not to check it;
// patterns are checked too, which costs little once per compile.
constexpr uint32_t kAlwaysCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;

PCRE2_SPTR AsPcre(const std::u16string& s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

struct TPLRegEx::Engine {
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  std::u16string subject;  // the current subject; the last match's offsets point into it

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // The PCRE2 free functions do nothing for null, so an Engine whose Compile failed or never ran
  // is freed without checks.
  ~Engine() {
    pcre2_match_data_free(match);
    pcre2_code_free(code);
  }
};

// Each constructor creates the Engine; only a moved-from object lacks one, which Compiled and
// Match check.
TPLRegEx::TPLRegEx() : FEngine(std::make_unique<Engine>()) {}

TPLRegEx::TPLRegEx(std::string_view pattern, uint32_t options) : TPLRegEx() {
  Compile(pattern, options);
}

TPLRegEx::TPLRegEx(std::string_view pattern, bool case_sensitive) : TPLRegEx() {
  Compile(pattern, case_sensitive ? kRegExNoOptions : kRegExCaseless);
}

TPLRegEx::~TPLRegEx() = default;
TPLRegEx::TPLRegEx(TPLRegEx&&) noexcept = default;
TPLRegEx& TPLRegEx::operator=(TPLRegEx&&) noexcept = default;

void TPLRegEx::Compile(std::string_view pattern, uint32_t options) {
  const std::u16string units = Utf8ToUtf16(pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const uint32_t compile_options = (options & ~PCRE2_NO_UTF_CHECK) | kAlwaysCompileOptions;
  FEngine->code = pcre2_compile(AsPcre(units), units.size(), compile_options, &error_code,
                                &error_offset, nullptr);
  if (FEngine->code == nullptr) {
    FErrorCode = error_code;
    FErrorOffset = error_offset;
    return;
  }
  // Match data sized from the pattern holds an offset pair for the whole match and each group; if
  // it cannot be made, the code is freed so that Compiled reports false.
  FEngine->match = pcre2_match_data_create_from_pattern(FEngine->code, nullptr);
  if (FEngine->match == nullptr) {
    pcre2_code_free(FEngine->code);
    FEngine->code = nullptr;
    FErrorCode = PCRE2_ERROR_NOMEMORY;
  }
}

bool TPLRegEx::Compiled() const { return FEngine && FEngine->code != nullptr; }

std::string TPLRegEx::ErrorMessage() const {
  if (FErrorCode == 0) return {};
  PCRE2_UCHAR buffer[256];
  // The buffer size is given in code units, not bytes; a negative result, for an unknown code or a
  // buffer too small, yields empty text.
  const int n = pcre2_get_error_message(FErrorCode, buffer, sizeof(buffer) / sizeof(buffer[0]));
  if (n < 0) return {};
  return Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(n)));
}

int32_t TPLRegEx::MatchAt(size_t offset, uint32_t match_options) {
  if (!Compiled()) {
    FLastResult = PCRE2_ERROR_NULL;
  } else {
    // A positive result is one more than the highest group that was set; a negative one is no
    // match or an error. FLastResult keeps it for the group readers and MatchAgain.
    FLastResult = pcre2_match(FEngine->code, AsPcre(FEngine->subject), FEngine->subject.size(),
                              offset, match_options, FEngine->match, nullptr);
  }
  return FLastResult;
}

int32_t TPLRegEx::Match(std::string_view subject) {
  if (!FEngine) return FLastResult = PCRE2_ERROR_NULL;  // moved from
  // The converted subject is kept because every match offset indexes these UTF-16 units, not the
  // UTF-8 bytes.
  FEngine->subject = Utf8ToUtf16(subject);
  return MatchAt(0, 0);
}

bool TPLRegEx::MatchAgain() {
  if (FLastResult <= 0 || !Compiled()) return false;
  const std::u16string& subject = FEngine->subject;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(FEngine->match);
  const size_t start = ovector[0];
  const size_t end = ovector[1];
  if (end < start) {  // \K moved the start behind the end: no sure way forward
    FLastResult = PCRE2_ERROR_NOMATCH;
    return false;
  }
  // After a non-empty match the next search starts where it ended.
  if (start != end) return MatchAt(end, 0) > 0;

  // An empty match: first look for a non-empty one at the same place, then move on by one
  // character (a CR LF newline or a surrogate pair counts as one).
  if (end >= subject.size()) {
    FLastResult = PCRE2_ERROR_NOMATCH;
    return false;
  }
  // Anchored with NOTEMPTY_ATSTART, only a non-empty match starting exactly here counts. For a* on
  // "ba", the empty match at 0 fails here on "b", then the search moves to offset 1 and finds "a".
  // Any result other than no match, an error included, ends the step.
  if (MatchAt(end, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) != PCRE2_ERROR_NOMATCH) {
    return FLastResult > 0;
  }
  uint32_t newline = 0;
  // The pattern's newline setting decides whether CR LF is stepped over as one character.
  pcre2_pattern_info(FEngine->code, PCRE2_INFO_NEWLINE, &newline);
  const bool crlf_newline = newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY ||
                            newline == PCRE2_NEWLINE_ANYCRLF;
  size_t next = end + 1;
  if (next < subject.size() && ((crlf_newline && subject[end] == u'\r' && subject[next] == u'\n') ||
                                (IsHighSurrogate(subject[end]) && IsLowSurrogate(subject[next])))) {
    ++next;
  }
  return MatchAt(next, 0) > 0;
}

std::string TPLRegEx::GroupName(int32_t number) const {
  if (!Compiled()) return {};
  uint32_t count = 0;
  uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(FEngine->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(FEngine->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(FEngine->code, PCRE2_INFO_NAMETABLE, &table);
  // Each entry: the group number in one unit, then the name, zero-terminated.
  for (uint32_t i = 0; i < count && table != nullptr; ++i) {
    const PCRE2_SPTR entry = table + static_cast<size_t>(i) * entry_size;
    if (static_cast<int32_t>(entry[0]) != number) continue;
    size_t length = 0;
    while (length + 1 < entry_size && entry[1 + length] != 0) ++length;
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(entry + 1), length));
  }
  return {};
}

std::string TPLRegEx::GroupValue(int32_t number) const {
  // FLastResult is one more than the highest group set, so groups from it upward have no offsets
  // to read.
  if (FLastResult <= 0 || number < 0 || number >= FLastResult || !Compiled()) return {};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(FEngine->match);
  const PCRE2_SIZE start = ovector[2 * number];
  const PCRE2_SIZE end = ovector[2 * number + 1];
  // An unset group gives empty text, as does an end before the start, which \K can cause.
  if (start == PCRE2_UNSET || end < start || end > FEngine->subject.size()) return {};
  return Utf16ToUtf8(std::u16string_view(FEngine->subject).substr(start, end - start));
}

std::string TPLRegEx::SubStrValue(std::string_view name) const {
  if (name.empty()) return {};
  // Only groups below FLastResult are searched, so a name of no group, or of a group above the
  // highest one set, gives empty text; names compare ignoring ASCII case.
  for (int32_t i = 0; i < FLastResult; ++i) {
    if (AsciiEqualNoCase(GroupName(i), name)) return GroupValue(i);
  }
  return {};
}

bool RegExMatchGroups(std::string_view pattern, std::string_view subject,
                      std::vector<std::string>* strings, uint32_t options) {
  // An empty pattern or subject gives false without compiling, and strings stay untouched.
  if (pattern.empty() || subject.empty()) return false;
  TPLRegEx regex(pattern, options);
  const int32_t result = regex.Match(subject);
  if (result <= 0) return false;
  if (strings != nullptr) {
    strings->clear();
    // Group 0, the whole match, is left out; an unnamed group gives an entry with an empty name,
    // such as "=abc".
    for (int32_t i = 1; i < result; ++i) {
      strings->push_back(regex.GroupName(i) + "=" + regex.GroupValue(i));
    }
  }
  return true;
}

}  // namespace ds
