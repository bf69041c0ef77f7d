#pragma once
// ShellArgs: the program's command line ("/C", "/Q", "/P:" port, "INSTALL", "UNINSTALL"),
// every argument compared ignoring letter case. Pure.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ds {

inline constexpr int32_t kDefaultServerPort = 443;
inline constexpr const char* kServerTitle = "Pellium Stream Server";

enum class ShellMode : uint8_t { kWindow, kConsole, kQuiet };

//   "/C"          the console shell
//   "/Q"          the quiet shell (no output at all)
//   "/P:" number  the UDP port; text that is not a number gives 443
//   "INSTALL", "UNINSTALL" after "-" or "/": the service application installs or removes
//                 the systemd unit
// Of "/C" and "/Q" the last one given wins; without either the window shell runs. Pure.
struct ShellArgs {
  ShellMode mode = ShellMode::kWindow;
  int32_t port = -1;  // -1: no "/P:"; otherwise as given, unchecked (may be out of range)
  bool install = false;
  bool uninstall = false;
};

// True when an argument is name after "-" or "/", in any letter case.
bool HasSwitch(std::span<const std::string> args, std::string_view name);
// Walks the arguments (without the program's name).
ShellArgs ParseShellArgs(std::span<const std::string> args);
// A port outside 1..65535 becomes 443.
int32_t CheckedPort(int32_t port);

}  // namespace ds
