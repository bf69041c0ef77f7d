/*
 * Encodes bytes as Base64 in three-byte groups. Each group is packed into 24 bits and split into
 * four six-bit indices into the alphabet. A trailing one or two bytes are zero-padded and filled
 * with "=".
 */
#include "foundation/text/Base64.h"

namespace ds {

std::string BytesToBase64(std::span<const uint8_t> data, bool line_breaks) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // For example, 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and reserve adds two more per full
  // line.
  const size_t chars = (data.size() + 2) / 3 * 4;
  out.reserve(chars + (line_breaks ? chars / kBase64LineLength * 2 : 0));
  size_t line = 0;
  // A break is written before a character only once a line already holds kBase64LineLength
  // characters, so the text never ends in CR LF.
  const auto put = [&](char c) {
    if (line_breaks && line == kBase64LineLength) {
      out += "\r\n";
      line = 0;
    }
    out.push_back(c);
    ++line;
  };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    put(kAlphabet[(group >> 6) & 63]);
    put(kAlphabet[group & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{data[i]} << 16;
    if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    // With rest 1, byte 01h gives group 010000h, and so "AQ==".
    put(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

}  // namespace ds
