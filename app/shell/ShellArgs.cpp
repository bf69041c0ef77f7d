#include "app/shell/ShellArgs.h"

#include <charconv>
#include <optional>

#include "platform/AsciiCase.h"

namespace ds {

namespace {

// The port of "/P:" text: a decimal number with an optional "+", from 1 to 65535.
std::optional<int32_t> PortText(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 65535) {
    return std::nullopt;
  }
  return value;
}

bool IsSwitch(std::string_view arg, std::string_view name) {
  return arg.size() == name.size() + 1 && (arg[0] == '-' || arg[0] == '/') &&
         AsciiEqualNoCase(arg.substr(1), name);
}

// The argument as the refusal quotes it: a control character (an escape sequence the
// terminal would act on) shows as "?".
std::string Quoted(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) out += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
  return out + "\"";
}

}  // namespace

bool HasSwitch(std::span<const std::string> args, std::string_view name) {
  for (const std::string& a : args)
    if (IsSwitch(a, name)) return true;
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
      const std::optional<int32_t> port = PortText(s.substr(3));
      if (!port) {
        out.refused = "the port of " + Quoted(s) + " is not a number from 1 to 65535";
        return out;
      }
      out.port = *port;
    } else if (IsSwitch(s, "INSTALL")) {
      out.install = true;
    } else if (IsSwitch(s, "UNINSTALL")) {
      out.uninstall = true;
    } else {
      out.refused = "unknown argument " + Quoted(s);
      return out;
    }
  }
  return out;
}

std::string RefusedArgumentsLine(std::string_view program, std::string_view refused) {
  const std::string name(program);
  return name + ": " + std::string(refused) + "; usage: " + name +
         " [/C | /Q] [/P:<port 1-65535>], or " + name + " -INSTALL | -UNINSTALL";
}

int32_t CheckedPort(int32_t port) { return port < 1 || port > 65535 ? kDefaultServerPort : port; }

}  // namespace ds
