/*
 * Converts between single-byte ANSI text and UTF-8 using a 32-entry table for bytes 80..9F, where
 * every other byte is its own code point. AnsiToUtf8 applies AnsiCharacter to each byte, and
 * Utf8ToAnsi applies AnsiByte to each decoded code point.
 */
#include "foundation/text/AnsiCodePage.h"

#include <array>
#include <cstdint>

#include "foundation/text/Text.h"

namespace ds {
namespace {

// The code points of the bytes 80..9F; an unassigned byte stands for itself.
constexpr std::array<char16_t, 32> kHighBytes = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

char32_t AnsiCharacter(uint8_t byte) {
  return byte >= 0x80 && byte < 0xA0 ? kHighBytes[byte - 0x80] : byte;
}

char AnsiByte(char32_t cp) {
  // Code points below 80h or in A0h..FFh are their own byte. Any other code point needs a reverse
  // lookup: a linear search of the 32 table entries, where index i gives byte 80h + i.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (size_t i = 0; i < kHighBytes.size(); ++i) {
    if (kHighBytes[i] == cp) return static_cast<char>(0x80 + i);
  }
  return '?';
}

std::string AnsiToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) AppendUtf8(out, AnsiCharacter(static_cast<uint8_t>(c)));
  return out;
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<uint8_t>(text[pos]);
    // ASCII bytes are copied as they are. Any other lead byte goes to NextCodePoint, which
    // consumes the whole sequence and moves pos past it.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    out.push_back(AnsiByte(NextCodePoint(text, pos)));
  }
  return out;
}

}  // namespace ds
