/*
 * Matches a name against a shell-style mask ignoring case. Both name and mask are case-folded
 * through FoldCase and read as code points. ParseMask turns the mask into tokens, and MatchesMask
 * walks the name and the tokens together, going back to the last star on a mismatch. Because
 * folding happens first, literal characters and set ranges compare folded values, so "[A-C]"
 * matches "b".
 */
#include "foundation/text/FileMasks.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/text/Collation.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// The code points of the case-folded text.
std::vector<char32_t> FoldedCodePoints(std::string_view text) {
  const std::string folded = FoldCase(text);
  std::vector<char32_t> result;
  result.reserve(folded.size());
  for (size_t pos = 0; pos < folded.size();) result.push_back(NextCodePoint(folded, pos));
  return result;
}

struct MaskToken {
  enum Kind { kChar, kAny, kStar, kSet } kind = kChar;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive

  // A set matches when any of its inclusive ranges holds c, inverted for "[!...]". A star matches
  // no single character here, because MatchesMask handles it before calling this.
  bool Matches(char32_t c) const {
    switch (kind) {
      case kChar:
        return c == ch;
      case kAny:
        return true;
      case kSet: {
        bool in = false;
        for (const auto& [low, high] : ranges) in = in || (c >= low && c <= high);
        return in != negated;
      }
      case kStar:
      default:
        return false;
    }
  }
};

std::vector<MaskToken> ParseMask(const std::vector<char32_t>& mask) {
  std::vector<MaskToken> tokens;
  for (size_t i = 0; i < mask.size(); ++i) {
    MaskToken token;
    const char32_t c = mask[i];
    if (c == U'*') {
      // Runs of stars match what one star matches.
      if (!tokens.empty() && tokens.back().kind == MaskToken::kStar) continue;
      token.kind = MaskToken::kStar;
    } else if (c == U'?') {
      token.kind = MaskToken::kAny;
    } else if (c == U'[') {
      size_t j = i + 1;
      if (j < mask.size() && mask[j] == U'!') {
        token.negated = true;
        ++j;
      }
      const size_t first = j;
      // The first character after "[" or "[!" joins the set even when it is ']': "[]a]" is the set
      // of ']' and 'a'.
      while (j < mask.size() && (mask[j] != U']' || j == first)) {
        // A '-' forms a range only when a character other than ']' follows it; "[a-]" is the set
        // of 'a' and '-'.
        if (j + 2 < mask.size() && mask[j + 1] == U'-' && mask[j + 2] != U']') {
          token.ranges.emplace_back(mask[j], mask[j + 2]);
          j += 3;
        } else {
          token.ranges.emplace_back(mask[j], mask[j]);
          ++j;
        }
      }
      if (j < mask.size()) {
        token.kind = MaskToken::kSet;
        i = j;
      } else {
        // The token is reset and i is not advanced, so the characters after the '[' are read as
        // tokens of their own.
        token = MaskToken{};  // no closing bracket: "[" stands for itself
        token.ch = c;
      }
    } else {
      token.ch = c;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  const std::vector<char32_t> text = FoldedCodePoints(name);
  const std::vector<MaskToken> tokens = ParseMask(FoldedCodePoints(mask));
  // Greedy matching that returns to the last star: every star retry moves the star's start
  // one character on, so the work is bounded by the product of the lengths.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t n = 0, t = 0, star_token = kNone, star_text = 0;
  // For example, "ab.pdf" against "*.pdf": the star first takes nothing, and '.' fails on 'a' and
  // then on 'b'. Each failure moves the star's start on by one, and from the '.' onward the rest
  // matches.
  while (n < text.size()) {
    if (t < tokens.size() && tokens[t].kind == MaskToken::kStar) {
      star_token = t++;
      star_text = n;
    } else if (t < tokens.size() && tokens[t].Matches(text[n])) {
      ++n;
      ++t;
    } else if (star_token != kNone) {
      t = star_token + 1;
      n = ++star_text;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == MaskToken::kStar) ++t;
  return t == tokens.size();
}

}  // namespace ds
