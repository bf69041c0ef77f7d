#pragma once
// Base64 text of bytes: the standard alphabet, "=" filling the last group; with line breaks,
// CR LF after every 76 characters but at the very end. Pure; safe from any thread.
//   BytesToBase64({0x01, 0x02, 0x0A}, false)   "AQIK"
#include <cstdint>
#include <span>
#include <string>

namespace ds {

// Characters per line of broken Base64 text.
inline constexpr size_t kBase64LineLength = 76;

std::string BytesToBase64(std::span<const uint8_t> data, bool line_breaks);

}  // namespace ds
