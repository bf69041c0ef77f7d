/*
 * Splits a string at each occurrence of a separator into a list, dropping empty parts unless they
 * are allowed, and joins the list back together. GetString reads parts by one-based number.
 */
#include "foundation/text/Brkapart.h"

#include <string_view>

namespace ds {

void TBrkApart::BreakApart(const std::string& astr) {
  FStringList.clear();
  FBaseString = astr;
  std::string_view rest = FBaseString;
  for (;;) {
    // An empty separator never matches, so the whole string becomes one part. For example, "a,,b"
    // split at "," yields "a" and "b", or "a", "", "b" when empty parts are allowed.
    const size_t at = FBreakString.empty() ? std::string_view::npos : rest.find(FBreakString);
    const std::string_view part = rest.substr(0, at);
    if (!part.empty() || FAllowEmptyString) FStringList.emplace_back(part);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + FBreakString.size());
  }
}

const std::string& TBrkApart::ReverseBreakApart() {
  FBaseString.clear();
  for (size_t i = 0; i < FStringList.size(); ++i) {
    // The first part is kept even when it is empty, so no separator precedes it.
    if (i == 0) {
      FBaseString = FStringList[0];
    } else if (!FStringList[i].empty() || FAllowEmptyString) {
      FBaseString += FBreakString;
      FBaseString += FStringList[i];
    }
  }
  return FBaseString;
}

std::string TBrkApart::GetString(int32_t anumber) const {
  // Numbers outside 1..Count() give an empty string.
  if (anumber < 1 || anumber > Count()) return {};
  return FStringList[static_cast<size_t>(anumber - 1)];
}

}  // namespace ds
