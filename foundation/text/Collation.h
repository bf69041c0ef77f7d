#pragma once
// Collation: the one fixed order of names wherever the framework sorts or compares names
// "ignoring case" (entry names, extensions, field names). Pure; safe from any thread.
//   CompareTextIgnoreCase("a_b", "aB") < 0          // "_" (0x5F) before "b" (0x62)
//   CompareTextCaseVariants("txt", "TXT") < 0       // lower case first among case variants
#include <cstdint>
#include <string>
#include <string_view>

namespace ds {

// The order, fixed so that a sorted list, a saved order or a test gives the same result on
// every machine and in every locale:
//  1. Each text is read as a sequence of code points (a WTF-8 surrogate as itself, an
//     ill-formed byte as a value above every code point, one per byte).
//  2. Each code point is mapped by Unicode simple case folding (one code point to one:
//     "A" and "a" fold alike, "SS" and "ß" do not).
//  3. The folded sequences are compared code point by code point; a text that is a prefix
//     of the other sorts first.
// The order is total: transitive, and two texts compare equal exactly when their folded
// sequences are equal. For ASCII it is the byte order of the lower-cased texts, so digits and
// "_" sort before letters.
//
// Negative when a sorts first, 0 when the texts are equal ignoring case, positive otherwise.
int32_t CompareTextIgnoreCase(std::string_view a, std::string_view b);

// True when the texts are equal ignoring case.
inline bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
  return CompareTextIgnoreCase(a, b) == 0;
}

// The case-sensitive order that keeps the case variants of one text next to each other: the
// texts are compared ignoring case first; when that ties, at the first code point where they
// differ a lower-case letter sorts before any other form, and otherwise the smaller code point
// first. 0 only for identical texts.
int32_t CompareTextCaseVariants(std::string_view a, std::string_view b);

// The text with every code point case-folded (step 2 above); ill-formed bytes are kept as
// they are. CompareTextIgnoreCase(a, b) has the sign of comparing FoldCase(a) with
// FoldCase(b) byte by byte when both texts are well formed.
std::string FoldCase(std::string_view text);

}  // namespace ds
