#include "foundation/text/Collation.h"

#include <unicode/uchar.h>

#include "foundation/text/Text.h"

namespace ds {
namespace {

// Ill-formed bytes sort after every code point, each byte by its value.
constexpr char32_t kIllFormedBase = 0x110000;

// The next value of the text's sequence (step 1 of the order); advances pos.
char32_t NextValue(std::string_view text, size_t& pos) {
  const size_t start = pos;
  const char32_t cp = NextCodePoint(text, pos);
  // A real U+FFFD takes three bytes; the reader's replacement for a bad byte takes one.
  if (cp == 0xFFFD && pos - start == 1) {
    return kIllFormedBase + static_cast<uint8_t>(text[start]);
  }
  return cp;
}

char32_t Fold(char32_t value) {
  if (value < 0x80) return (value >= 'A' && value <= 'Z') ? value + ('a' - 'A') : value;
  if (value >= kIllFormedBase) return value;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(value), U_FOLD_CASE_DEFAULT));
}

int32_t Sign(char32_t a, char32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int32_t CompareTextIgnoreCase(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<uint8_t>(a[i]);
    const auto cb = static_cast<uint8_t>(b[j]);
    if (ca < 0x80 && cb < 0x80) {  // the common case: both ASCII
      const int32_t s = Sign(Fold(ca), Fold(cb));
      if (s != 0) return s;
      ++i, ++j;
      continue;
    }
    const int32_t s = Sign(Fold(NextValue(a, i)), Fold(NextValue(b, j)));
    if (s != 0) return s;
  }
  return Sign(i < a.size(), j < b.size());
}

int32_t CompareTextCaseVariants(std::string_view a, std::string_view b) {
  const int32_t primary = CompareTextIgnoreCase(a, b);
  if (primary != 0) return primary;
  // Equal folded sequences have equal lengths in code points (folding is one to one).
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = NextValue(a, i);
    const char32_t cb = NextValue(b, j);
    if (ca == cb) continue;
    const bool lower_a = ca < kIllFormedBase && u_islower(static_cast<UChar32>(ca));
    const bool lower_b = cb < kIllFormedBase && u_islower(static_cast<UChar32>(cb));
    if (lower_a != lower_b) return lower_a ? -1 : 1;
    return Sign(ca, cb);
  }
  return Sign(i < a.size(), j < b.size());
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t value = NextValue(text, pos);
    if (value >= kIllFormedBase) {
      out.push_back(text[start]);
      continue;
    }
    const char32_t folded = Fold(value);
    if (folded == value) {
      out.append(text.substr(start, pos - start));
    } else {
      AppendUtf8(out, folded);
    }
  }
  return out;
}

}  // namespace ds
