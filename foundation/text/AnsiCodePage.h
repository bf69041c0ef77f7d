#pragma once
// AnsiCodePage: the system ANSI code page, fixed to Windows-1252. Texts the system keeps "in
// the ANSI code page" (search signatures such as "ustar", ANSI values of metadata) are byte
// strings in it; these convert them to and from UTF-8, every byte string losslessly. Pure.
#include <cstdint>
#include <string>
#include <string_view>

namespace ds {

// Bytes 00..7F and A0..FF are the code points of the same number; 80..9F follow the code
// page (80 is the euro sign). The five bytes the code page leaves unassigned (81, 8D, 8F, 90,
// 9D) stand for the control characters of the same number, as Windows converts them, so every
// byte string survives AnsiToUtf8 and back unchanged.
//
// The text of the ANSI bytes.
std::string AnsiToUtf8(std::string_view bytes);
// The ANSI bytes of the text; a character the code page lacks becomes "?" (one per code
// point, an ill-formed UTF-8 byte included).
std::string Utf8ToAnsi(std::string_view text);

// The character of one ANSI byte.
char32_t AnsiCharacter(uint8_t byte);
// The ANSI byte of the character, or '?' when the code page lacks it.
char AnsiByte(char32_t cp);

}  // namespace ds
