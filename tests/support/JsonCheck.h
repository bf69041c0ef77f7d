#pragma once
// JsonCheck: whether a text is JSON, by nlohmann-json's parser. JSON allows lone surrogates in
// \u escapes (RFC 8259, section 8.2) and the exports write names that carry them that way,
// but nlohmann-json refuses them; such escapes are therefore turned into \ufffd before the
// text is parsed, and everything else is parsed as it is.
#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace ds::testing {

// The text with every \u escape of a surrogate that is not part of a pair replaced by \ufffd.
inline std::string PairLoneSurrogateEscapes(std::string_view text) {
  auto unit_at = [&](size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                             ? c - '0'
                                             : (std::tolower(c) - 'a' + 10));
    }
    return v;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text.substr(i, 2));  // another escape: kept whole
      i += 2;
      continue;
    }
    const std::optional<unsigned> unit = unit_at(i);
    if (!unit) {
      out += text[i++];
      continue;
    }
    const std::optional<unsigned> next = unit_at(i + 6);
    if (*unit >= 0xD800 && *unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

inline bool IsJson(std::string_view text) {
  return nlohmann::json::accept(PairLoneSurrogateEscapes(text));
}

inline nlohmann::ordered_json ParseJson(std::string_view text) {
  return nlohmann::ordered_json::parse(PairLoneSurrogateEscapes(text));
}

}  // namespace ds::testing
