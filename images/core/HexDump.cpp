/*
 * Builds the dump in two buffers, the hex digits and the characters of the current line, and
 * flushes both into the memo every 16 bytes and once more at the end.
 */
#include "images/core/HexDump.h"

#include "foundation/text/AnsiCodePage.h"

namespace ds {

std::string HexDumpMemo(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string memo, hex, chars;
  const auto trimmed = [](const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    const size_t last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    hex += ' ';
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
    chars += (b < 0x20 || (b >= 0x7F && b <= 0xBF)) ? '.' : static_cast<char>(b);
    // Each byte adds three characters, so 48 means 16 bytes; trimming drops the blank before the
    // first digit.
    if (hex.size() == 48) {
      memo += trimmed(hex) + " | " + AnsiToUtf8(chars) + '\r';
      hex.clear();
      chars.clear();
    }
  }
  if (!hex.empty()) {
    // With 5 bytes left, hex holds 15 characters, k is 5, and 33 blanks line up " | " with the
    // full lines.
    const size_t k = hex.size() / 3;
    memo += trimmed(hex) + std::string((16 - k) * 3, ' ') + " | " + AnsiToUtf8(chars);
  }
  return memo;
}

}  // namespace ds
