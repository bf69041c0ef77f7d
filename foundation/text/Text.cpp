/*
 * Converts between UTF-8, UTF-16 and UTF-16LE bytes through two decoders: DecodeOne reads one
 * UTF-8 code point, and DecodeUtf16 joins surrogate pairs from any source of 16-bit units given as
 * a callback. A three-byte UTF-8 surrogate comes back as itself, and AppendUtf8 writes it the same
 * way, so a lone UTF-16 surrogate survives a round trip. Other bad bytes become U+FFFD, one per
 * byte. The length, cutting and validity checks reuse DecodeOne.
 */
#include "foundation/text/Text.h"

namespace ds {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from text at pos, advancing pos. Surrogate code points encoded as
// three bytes (lone surrogates from UTF-16) are accepted; anything else ill-formed yields
// U+FFFD and advances by one byte. well_formed is false for both.
char32_t DecodeOne(std::string_view text, size_t& pos, bool& well_formed) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  well_formed = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0xF4 is the
  // highest lead that can reach 10FFFFh.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    well_formed = false;
    return kReplacement;
  }
  // Too few bytes follow the lead: with size 3, pos 1 and need 2, only one byte follows b0. Only
  // the lead is consumed, so the bytes after it are read again on their own.
  if (text.size() - pos <= need) {
    ++pos;
    well_formed = false;
    return kReplacement;
  }
  for (size_t i = 1; i <= need; ++i) {
    const uint8_t b = byte(pos + i);
    // A byte that is no continuation ends the sequence early; advancing by one lets that byte
    // start the next code point.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      well_formed = false;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, e.g. E0 80 80 decodes to 0, below the minimum 0x800, and values above
  // 10FFFFh from an F4 lead.
  if (cp < min || cp > 0x10FFFF) {
    ++pos;
    well_formed = false;
    return kReplacement;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) well_formed = false;  // WTF-8 surrogate, kept
  pos += need + 1;
  return cp;
}

template <typename Unit, typename Sink>
void DecodeUtf16(size_t count, Unit unit_at, Sink sink) {
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = unit_at(i);
    // A high surrogate joins only a low one right after it: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. Any other unit, a lone surrogate included, passes through as its own
    // value.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char16_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        sink(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    sink(static_cast<char32_t>(u));
  }
}

}  // namespace

// A surrogate value D800h to DFFFh falls into the three-byte branch, which is the form DecodeOne
// accepts back.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool well_formed = true;
  while (pos < text.size()) {
    const char32_t cp = DecodeOne(text, pos, well_formed);
    // Code points above FFFFh split into a pair; surrogates decoded from WTF-8 stay single units,
    // which restores the lone unit.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  DecodeUtf16(
      text.size(), [&](size_t i) { return text[i]; }, [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

std::string Utf16LEToUtf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Halving the byte count drops an odd last byte; each unit is read low byte first.
  DecodeUtf16(
      bytes.size() / 2,
      [&](size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); },
      [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

std::string Utf8ToUtf16LE(std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  size_t pos = 0;
  bool well_formed = true;
  while (pos < text.size()) {
    // Two for a code point that needs a pair, otherwise one, U+FFFD for a bad byte included, so
    // the count equals the length Utf8ToUtf16 returns.
    units += DecodeOne(text, pos, well_formed) >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string CutToUtf16Units(std::string_view text, size_t max_units) {
  if (text.size() <= max_units) return std::string(text);  // every unit takes a byte at least
  std::u16string units = Utf8ToUtf16(text);
  // Text that fits is returned unchanged, bad bytes included; only a cut text passes through
  // conversion, where bad bytes become U+FFFD and a pair split at the cut leaves its high
  // surrogate as a three-byte sequence.
  if (units.size() <= max_units) return std::string(text);
  units.resize(max_units);
  return Utf16ToUtf8(units);
}

char32_t NextCodePoint(std::string_view text, size_t& pos) {
  bool well_formed = true;
  return DecodeOne(text, pos, well_formed);
}

bool IsWellFormedUtf8(std::string_view text) {
  size_t pos = 0;
  bool well_formed = true;
  while (pos < text.size()) {
    // DecodeOne resets the flag on each call, so this tests one code point at a time; a WTF-8
    // surrogate counts as ill-formed here although the converters accept it.
    DecodeOne(text, pos, well_formed);
    if (!well_formed) return false;
  }
  return true;
}

}  // namespace ds
