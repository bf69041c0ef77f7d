#pragma once
// Type-safe formatting of the system's texts. printf-style texts of the system
// ("Reading [ReqId: %u ...]") go through Sprintf, everything else through fmt::format.
// Outside text (file names, messages from peers) is only ever an argument, never a format:
// Sprintf's format is a FormatText, which only a compile-time constant converts to.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>

namespace ds {

// A printf-style format text of the system ("read %d of %s"). Its constructor runs at compile
// time, so a string literal or a constexpr constant converts to it and text read at run time
// does not compile.
class FormatText {
 public:
  consteval FormatText(const char* text) : FText(text) {}
  std::string_view text() const { return FText; }

 private:
  std::string_view FText;
};

// The format applied to the arguments by the printf rules; a missing argument raises
// fmt::format_error.
template <typename... Args>
std::string Sprintf(FormatText format, const Args&... args) {
  return fmt::sprintf(fmt::string_view(format.text().data(), format.text().size()), args...);
}

}  // namespace ds
