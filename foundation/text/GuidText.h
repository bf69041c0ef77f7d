#pragma once
// TGUID, a GUID as it lies in memory, and its braced 38-character text: upper-case digits, D1
// to D3 as numbers and the eight bytes of D4 in order. Pure; safe from any thread.
//   GUIDToString(g)                 "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
//   StringToGUID("{6b29fc40-...}")  the same GUID: either letter case is read
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ds {

// A globally unique identifier as it lies in memory and on streams (16 bytes, the first three
// fields little-endian).
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};
  bool operator==(const TGUID&) const = default;
};

inline constexpr size_t kGuidTextLength = 38;

std::string GUIDToString(const TGUID& guid);
// Exactly the 38-character braced form (blanks around are not allowed); nullopt otherwise.
std::optional<TGUID> StringToGUID(std::string_view text);

}  // namespace ds
