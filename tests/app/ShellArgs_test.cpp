/*
 * Checks `ParseShellArgs` on the mode, port and install switches and on the text it refuses with.
 * It also checks the usage line `RefusedArgumentsLine` builds and how `CheckedPort` maps
 * out-of-range ports to 443.
 */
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
  // Switches match in any case with "-" or "/", a port of -1 means none was given, and the last
  // mode and the last port win.
  const Case cases[] = {
      {{}, ShellMode::kWindow, -1, false, false},
      {{"/C"}, ShellMode::kConsole, -1, false, false},
      {{"/c", "/p:8000"}, ShellMode::kConsole, 8000, false, false},
      {{"/C", "/Q"}, ShellMode::kQuiet, -1, false, false},  // the last mode wins
      {{"/q", "/c"}, ShellMode::kConsole, -1, false, false},
      {{"/P:1", "/P:2"}, ShellMode::kWindow, 2, false, false},
      {{"/P:65535"}, ShellMode::kWindow, 65535, false, false},
      {{"/P:+80"}, ShellMode::kWindow, 80, false, false},
      {{"-install"}, ShellMode::kWindow, -1, true, false},
      {{"/UNINSTALL", "/p:9000"}, ShellMode::kWindow, 9000, false, true},
      {{"/C", "-Install", "/P:9000"}, ShellMode::kConsole, 9000, true, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const ShellArgs got = ParseShellArgs(c.args);
    EXPECT_EQ(got.refused, "");
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.install, c.install);
    EXPECT_EQ(got.uninstall, c.uninstall);
  }
}

// The first argument not taken is named; what follows it is not looked at.
TEST(ShellArgs, AnUnknownArgumentOrABadPortIsRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    std::string refused;
  };
  const std::string port = " is not a number from 1 to 65535";
  // The port switch needs "/", so "-P:8443" is unknown. An escape byte comes back as "?" in the
  // refusal. A space or a trailing letter in the port refuses it.
  const Case cases[] = {
      {{"/C", "--help"}, "unknown argument \"--help\""},
      {{"--bogus", "/P:abc"}, "unknown argument \"--bogus\""},
      {{"-P:8443"}, "unknown argument \"-P:8443\""},
      {{"-C"}, "unknown argument \"-C\""},
      {{"INSTALL"}, "unknown argument \"INSTALL\""},  // needs "-" or "/"
      {{"/INSTALLED"}, "unknown argument \"/INSTALLED\""},
      {{"/C", ""}, "unknown argument \"\""},
      {{"/C\x1b[2J"}, "unknown argument \"/C?[2J\""},
      {{"/P:abc"}, "the port of \"/P:abc\"" + port},
      {{"/P:"}, "the port of \"/P:\"" + port},
      {{"/p:0"}, "the port of \"/p:0\"" + port},
      {{"/P:65536"}, "the port of \"/P:65536\"" + port},
      {{"/P:99999"}, "the port of \"/P:99999\"" + port},
      {{"/P:99999999999"}, "the port of \"/P:99999999999\"" + port},
      {{"/P:-1"}, "the port of \"/P:-1\"" + port},
      {{"/P:12x"}, "the port of \"/P:12x\"" + port},
      {{"/P: 80"}, "the port of \"/P: 80\"" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    EXPECT_EQ(ParseShellArgs(c.args).refused, c.refused);
  }
  // The program's name leads the line, and the usage also names the install switches.
  EXPECT_EQ(RefusedArgumentsLine("driveserver", "unknown argument \"-x\""),
            "driveserver: unknown argument \"-x\"; usage: driveserver [/C | /Q] "
            "[/P:<port 1-65535>], or driveserver -INSTALL | -UNINSTALL");
}

TEST(ShellArgs, PortsOutsideTheRangeBecome443) {
  struct Case {
    int32_t given, checked;
  };
  // Every port outside 1 to 65535, -1 and 0 included, becomes 443; ports inside it stay as given.
  for (const Case c : {Case{-1, 443}, Case{0, 443}, Case{1, 1}, Case{8000, 8000},
                       Case{65535, 65535}, Case{65536, 443}, Case{70000, 443}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(CheckedPort(c.given), c.checked);
  }
}

}  // namespace
}  // namespace ds
