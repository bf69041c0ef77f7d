#pragma once
// Type-safe formatting of the system's texts. printf-style texts of the system
// ("Reading [ReqId: %u ...]") go through Sprintf, everything else through fmt::format.
// Outside text (file names, messages from peers) is only ever an argument, never a format:
// the format parameter is a compile-time string view by convention of every caller.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>

namespace ds {

template <typename... Args>
std::string Sprintf(fmt::string_view format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

}  // namespace ds
