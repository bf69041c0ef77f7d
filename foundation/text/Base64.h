#pragma once
// Base64 text of bytes: the standard alphabet (A-Z, a-z, 0-9, "+", "/"), "=" filling the last
// group to four characters.
//
//   BytesToBase64({0x01, 0x02, 0x0A}, false)   "AQIK"
//   BytesToBase64(bytes_of_60, true)           76 characters, CR LF, then the other 4
//
// With line breaks, a CR LF follows every 76 characters of text except at the very end, as
// the platform's encoder writes it. Pure; safe from any thread.
#include <cstdint>
#include <span>
#include <string>

namespace ds {

// Characters per line of broken Base64 text.
inline constexpr size_t kBase64LineLength = 76;

std::string BytesToBase64(std::span<const uint8_t> data, bool line_breaks);

}  // namespace ds
