/*
 * Tests ServerMain, the shell's main routine, run in-process against a ShellHarness that supplies
 * its environment and collects its output. Each test starts a thread that waits until the server
 * serves and then stops the harness, so ServerMain returns and its exit code, output and the
 * process-wide state it leaves can be checked. RestoreProcessState puts back the global options
 * and the debugger mute flag afterwards. The cases cover option flags, falling back to the console
 * when no window runner is given, refusing a bad argument before anything runs, and service
 * install and uninstall.
 */
#include "app/shell/ShellMain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/shell/ShellArgs.h"
#include "devices/drives/DriveOptions.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/trace/UDebug.h"
#include "tests/app/ShellHarness.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::RawClient;
using testing::ReadWholeFile;
using testing::ShellHarness;
using testing::TempFolder;

// Puts back what the main routine sets for the whole process.
struct RestoreProcessState {
  // Captured when the guard is built; the destructor also clears the global options, so options
  // set by one ServerMain run do not reach later tests.
  bool muted = DebuggerMuted.load();
  ~RestoreProcessState() {
    SetGlobalOptions(nullptr);
    DebuggerMuted = muted;
  }
};

// Takes the port the network assigns to a probe socket opened with default options, or 40000 when
// no socket could be opened.
uint16_t FreePort() {
  auto probe = DefaultUdpNetwork().Open(UdpSocketOptions{});
  return probe.socket ? probe.socket->Port() : uint16_t{40000};
}

TEST(ShellMain, TheLastModeRunsWithReadOnlyOptionsAndFloppiesNotIgnored) {
  RestoreProcessState restore;
  ShellHarness h;
  const uint16_t port = FreePort();
  // Sends connect requests with a 200 ms wait each until the server answers, then stops the
  // harness so ServerMain returns.
  std::thread client([&] {
    RawClient c(port);
    std::optional<testing::RawAnswer> connected;
    while (!connected) connected = c.Send(RawClient::Make(rtConnect), 200);
    h.Stop();
  });
  const std::vector<std::string> args = {"/C", "/Q", "/P:" + std::to_string(port)};
  EXPECT_EQ(ServerMain(args, h.environment()), 0);
  client.join();
  EXPECT_EQ(h.Output(), "");  // quiet
  EXPECT_FALSE(DebuggerMuted.load());
  ASSERT_NE(GlobalOptions(), nullptr);
  EXPECT_TRUE(GlobalOptions()->ReadonlyDevice());
  // The default passed is true, so a false result shows the option was set to false rather than
  // being absent.
  EXPECT_FALSE(DriveOptionBool(GlobalOptions(), "IgnoreFloppies", true));
}

TEST(ShellMain, WithoutAWindowTheConsoleStandsIn) {
  RestoreProcessState restore;
  ShellHarness h;
  std::thread stopper([&] {
    // Stopping only after the ready line ensures the server was actually serving.
    h.WaitForOutput("Ready on Port ");
    h.Stop();
  });
  const std::vector<std::string> args = {"/p:" + std::to_string(FreePort())};
  EXPECT_EQ(ServerMain(args, h.environment()), 0);
  stopper.join();
  EXPECT_NE(h.Output().find("Pellium Stream Server v4.1.0"), std::string::npos);

  int32_t window_port = 0;
  const WindowRunner window = [&](int32_t port, ShellEnvironment&) {
    window_port = port;
    return 0;
  };
  // No "/P:" is given, so the window runner receives the default port, 443, and no console server
  // runs.
  EXPECT_EQ(ServerMain({}, h.environment(), window), 0);
  EXPECT_EQ(window_port, 443);
}

// A refused argument ends the run with one line before any shell or service runs.
TEST(ShellMain, ARefusedArgumentRunsNothing) {
  RestoreProcessState restore;
  // Cleared first so the null check below shows that the refused run set no options.
  SetGlobalOptions(nullptr);
  ShellHarness h;
  TempFolder root;
  const ServiceHost host{.root = root.path().string(), .systemctl = "/bin/true"};
  // A root-owned program, so the refusal can only come from the port argument.
  h.machine().program_path = "/usr/bin/true";
  bool window_ran = false;
  const WindowRunner window = [&](int32_t, ShellEnvironment&) {
    window_ran = true;
    return 0;
  };
  // "/P:0" is outside 1 to 65535, so the whole command line is refused, "-INSTALL" included.
  const std::vector<std::string> args = {"-INSTALL", "/P:0"};
  EXPECT_EQ(ServerMain(args, h.environment(), window, host), kUsageExitCode);
  EXPECT_FALSE(window_ran);
  EXPECT_FALSE(std::filesystem::exists(ServiceUnitPath(host)));
  EXPECT_EQ(GlobalOptions(), nullptr);
  // The line names the program by the last part of program_path, here "true".
  EXPECT_EQ(h.Output(), RefusedArgumentsLine("true",
                                             "the port of \"/P:0\" is not a number from "
                                             "1 to 65535") +
                            "\r\n");
}

TEST(ShellMain, InstallAndUninstallRunTheServiceApplicationWithTheTraceMuted) {
  RestoreProcessState restore;
  ShellHarness h;
  TempFolder root;
  const ServiceHost host{.root = root.path().string(), .systemctl = "/bin/true"};
  // A program only root can change, as INSTALL demands.
  h.machine().program_path = "/usr/bin/true";
  const std::vector<std::string> install = {"/C", "-Install", "/P:9000"};
  // An empty window runner: install runs as the service application, without a window.
  EXPECT_EQ(ServerMain(install, h.environment(), {}, host), 0);
  EXPECT_TRUE(DebuggerMuted.load());
  const std::string unit = ReadWholeFile(ServiceUnitPath(host));
  EXPECT_NE(unit.find("ExecStart=\"" + h.machine().program_path + "\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(h.Output().find("Service installed: "), std::string::npos) << h.Output();

  const std::vector<std::string> uninstall = {"/UNINSTALL"};
  EXPECT_EQ(ServerMain(uninstall, h.environment(), {}, host), 0);
  EXPECT_FALSE(std::filesystem::exists(ServiceUnitPath(host)));
  // The second uninstall finds no unit file and returns 1.
  EXPECT_EQ(ServerMain(uninstall, h.environment(), {}, host), 1);  // nothing to remove
  EXPECT_NE(h.Output().find("Service not installed: "), std::string::npos) << h.Output();
}

}  // namespace
}  // namespace ds
