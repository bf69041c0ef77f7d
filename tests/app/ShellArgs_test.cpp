#include "app/shell/ShellArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ds {
namespace {

TEST(ShellArgs, ModePortAndServiceSwitches) {
  struct Case {
    std::vector<std::string> args;
    ShellMode mode;
    int32_t port;
    bool install, uninstall;
  };
  const Case cases[] = {
      {{}, ShellMode::kWindow, -1, false, false},
      {{"/C"}, ShellMode::kConsole, -1, false, false},
      {{"/c", "/p:8000"}, ShellMode::kConsole, 8000, false, false},
      {{"/C", "/Q"}, ShellMode::kQuiet, -1, false, false},  // the last mode wins
      {{"/q", "/c"}, ShellMode::kConsole, -1, false, false},
      {{"/P:abc"}, ShellMode::kWindow, 443, false, false},
      {{"/P:"}, ShellMode::kWindow, 443, false, false},
      {{"/P:0"}, ShellMode::kWindow, 0, false, false},          // checked later
      {{"/P:70000"}, ShellMode::kWindow, 70000, false, false},  // checked later
      {{"/P:99999999999"}, ShellMode::kWindow, 443, false, false},
      {{"/P:12x"}, ShellMode::kWindow, 443, false, false},
      {{"/P:1", "/P:2"}, ShellMode::kWindow, 2, false, false},
      {{"-install"}, ShellMode::kWindow, -1, true, false},
      {{"/UNINSTALL", "/p:9000"}, ShellMode::kWindow, 9000, false, true},
      {{"INSTALL"}, ShellMode::kWindow, -1, false, false},  // needs "-" or "/"
      {{"/INSTALLED", "C"}, ShellMode::kWindow, -1, false, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const ShellArgs got = ParseShellArgs(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.install, c.install);
    EXPECT_EQ(got.uninstall, c.uninstall);
  }
}

TEST(ShellArgs, PortsOutsideTheRangeBecome443) {
  struct Case {
    int32_t given, checked;
  };
  for (const Case c : {Case{-1, 443}, Case{0, 443}, Case{1, 1}, Case{8000, 8000},
                       Case{65535, 65535}, Case{65536, 443}, Case{70000, 443}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(CheckedPort(c.given), c.checked);
  }
}

}  // namespace
}  // namespace ds
