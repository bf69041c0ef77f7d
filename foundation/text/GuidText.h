#pragma once
// The braced 38-character text of a GUID with upper-case digits, D1 to D3 as numbers and the
// eight bytes of D4 in order. Pure; safe from any thread.
//   GUIDToString(g)                 "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
//   StringToGUID("{6b29fc40-...}")  the same GUID: either letter case is read
#include <optional>
#include <string>
#include <string_view>

#include "foundation/containers/RunLists.h"

namespace ds {

inline constexpr size_t kGuidTextLength = 38;

std::string GUIDToString(const TGUID& guid);
// Exactly the 38-character braced form (blanks around are not allowed); nullopt otherwise.
std::optional<TGUID> StringToGUID(std::string_view text);

}  // namespace ds
