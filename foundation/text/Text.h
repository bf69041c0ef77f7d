#pragma once
// Text: UTF-8 std::string everywhere; UTF-16 only where a stream, record or the wire carries
// it. Conversions are lossless both ways for any UTF-16 sequence: a lone surrogate becomes
// a three-byte sequence (as in WTF-8) and comes back as the same unit. Ill-formed UTF-8
// from outside becomes U+FFFD, one per bad byte, never trusted.
// Counts that the system measures in characters (file names, trace fields, string byte
// counts) are UTF-16 code units: Utf16Length and CutToUtf16Units measure and cut in them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ds {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-16LE bytes to text; an odd last byte is dropped.
std::string Utf16LEToUtf8(std::span<const uint8_t> bytes);
// Text to UTF-16LE bytes, without terminator.
std::string Utf8ToUtf16LE(std::string_view text);

// The number of UTF-16 code units the text takes.
size_t Utf16Length(std::string_view text);
// The text cut to at most max_units UTF-16 code units (a pair that straddles the cut is cut
// after its first unit, as the fixed-width fields that hold it would).
std::string CutToUtf16Units(std::string_view text, size_t max_units);

// The code point at pos, read as the converters read it (a WTF-8 surrogate comes back as
// itself, an ill-formed byte as U+FFFD); advances pos past it, by one byte for an ill-formed
// byte. pos must be below text.size().
char32_t NextCodePoint(std::string_view text, size_t& pos);

// Appends the encoding of the code point cp (at most 10FFFFh) to out: a surrogate gets the
// three-byte form the converters give a lone UTF-16 unit.
void AppendUtf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or cut sequences).
bool IsWellFormedUtf8(std::string_view text);

}  // namespace ds
