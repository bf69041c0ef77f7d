/*
 * Turns a TGUID into its braced upper-case text and back, with no state kept between calls.
 * GUIDToString writes each field as a fixed count of hex digits, high nibble first, with dashes
 * between the groups. StringToGUID first checks the length, braces and dash positions, then reads
 * the same groups back with ReadHex, which accepts either letter case.
 */
#include "foundation/text/GuidText.h"

namespace ds {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes exactly `digits` nibbles, most significant first, so leading zeros stay: D2 = 0x2A with 4
// digits gives "002A". Bits above the written digits are ignored.
void AppendHex(std::string& out, uint64_t value, int32_t digits) {
  for (int32_t shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// -1 marks a character that is no hex digit, which ReadHex turns into nullopt.
int32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at text[pos]; nullopt when one is no digit.
std::optional<uint64_t> ReadHex(std::string_view text, size_t pos, int32_t digits) {
  uint64_t value = 0;
  for (int32_t i = 0; i < digits; ++i) {
    const int32_t digit = HexValue(text[pos + static_cast<size_t>(i)]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::string GUIDToString(const TGUID& guid) {
  std::string out;
  out.reserve(kGuidTextLength);
  out.push_back('{');
  AppendHex(out, guid.D1, 8);
  out.push_back('-');
  AppendHex(out, guid.D2, 4);
  out.push_back('-');
  AppendHex(out, guid.D3, 4);
  out.push_back('-');
  AppendHex(out, guid.D4[0], 2);
  AppendHex(out, guid.D4[1], 2);
  out.push_back('-');
  for (size_t i = 2; i < 8; ++i) AppendHex(out, guid.D4[i], 2);
  out.push_back('}');
  return out;
}

std::optional<TGUID> StringToGUID(std::string_view text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: braces at 0 and 37, dashes at 9, 14, 19 and 24.
  if (text.size() != kGuidTextLength || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return std::nullopt;
  }
  TGUID guid;
  // Every offset read here lies within the 38 characters because the length was checked first, so
  // ReadHex needs no bounds check.
  const auto d1 = ReadHex(text, 1, 8);
  const auto d2 = ReadHex(text, 10, 4);
  const auto d3 = ReadHex(text, 15, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  guid.D1 = static_cast<uint32_t>(*d1);
  guid.D2 = static_cast<uint16_t>(*d2);
  guid.D3 = static_cast<uint16_t>(*d3);
  // Text offsets of the eight D4 bytes, each two characters wide: two after the third dash (20,
  // 22), then six after the fourth (25 up to 35).
  static constexpr size_t kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    const auto byte = ReadHex(text, kBytePositions[i], 2);
    if (!byte) return std::nullopt;
    guid.D4[i] = static_cast<uint8_t>(*byte);
  }
  return guid;
}

}  // namespace ds
