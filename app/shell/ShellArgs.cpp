#include "app/shell/ShellArgs.h"

#include <charconv>

#include "platform/AsciiCase.h"

namespace ds {

namespace {

// The port of "/P:" text: a decimal 32-bit integer with an optional sign, else 443.
int32_t PortText(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return kDefaultServerPort;
  }
  return value;
}

}  // namespace

bool HasSwitch(std::span<const std::string> args, std::string_view name) {
  for (const std::string& a : args) {
    if (a.size() == name.size() + 1 && (a[0] == '-' || a[0] == '/') &&
        AsciiEqualNoCase(std::string_view(a).substr(1), name)) {
      return true;
    }
  }
  return false;
}

ShellArgs ParseShellArgs(std::span<const std::string> args) {
  ShellArgs out;
  for (const std::string& a : args) {
    const std::string_view s(a);
    if (AsciiEqualNoCase(s, "/C")) {
      out.mode = ShellMode::kConsole;
    } else if (AsciiEqualNoCase(s, "/Q")) {
      out.mode = ShellMode::kQuiet;
    } else if (s.size() >= 3 && AsciiEqualNoCase(s.substr(0, 3), "/P:")) {
      out.port = PortText(s.substr(3));
    }
  }
  out.install = HasSwitch(args, "INSTALL");
  out.uninstall = HasSwitch(args, "UNINSTALL");
  return out;
}

int32_t CheckedPort(int32_t port) { return port < 1 || port > 65535 ? kDefaultServerPort : port; }

}  // namespace ds
