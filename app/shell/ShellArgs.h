#pragma once
// ShellArgs: the program's command line ("/C", "/Q", "/P:" port, "INSTALL", "UNINSTALL"),
// every argument compared ignoring letter case. An argument that is none of these, or a port
// that is not a number from 1 to 65535, is refused: the program says which and ends before it
// opens anything, so that a mistyped argument never serves a disk. Pure.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ds {

inline constexpr int32_t kDefaultServerPort = 443;
inline constexpr const char* kServerTitle = "Pellium Stream Server";
// The exit code of a run whose arguments were refused.
inline constexpr int kUsageExitCode = 2;

enum class ShellMode : uint8_t { kWindow, kConsole, kQuiet };

//   "/C"          the console shell
//   "/Q"          the quiet shell (no output at all)
//   "/P:" number  the UDP port, 1 to 65535
//   "INSTALL", "UNINSTALL" after "-" or "/": the service application installs or removes
//                 the systemd unit
// Of "/C" and "/Q" the last one given wins, and so does the last "/P:"; without "/C" or "/Q"
// the window shell runs. Pure.
struct ShellArgs {
  ShellMode mode = ShellMode::kWindow;
  int32_t port = -1;  // -1: no "/P:"; otherwise 1..65535
  bool install = false;
  bool uninstall = false;
  // Empty when every argument was taken; else why the first one that was not is refused
  // (it names the argument). The other fields are then not to be used.
  std::string refused;
};

// True when an argument is name after "-" or "/", in any letter case.
bool HasSwitch(std::span<const std::string> args, std::string_view name);
// Walks the arguments (without the program's name) up to the first one it refuses.
ShellArgs ParseShellArgs(std::span<const std::string> args);
// The one line that ends a run whose arguments were refused: the program's name, why, and
// the usage.
std::string RefusedArgumentsLine(std::string_view program, std::string_view refused);
// A port outside 1..65535 becomes 443 (the service's "UDPPort" value, a missing port).
int32_t CheckedPort(int32_t port);

}  // namespace ds
