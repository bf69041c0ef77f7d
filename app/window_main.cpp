// The window program: the stream server in the window shell (the default), or in the
// console ("/C"), quiet ("/Q") or service shell.
#include <cstdint>
#include <string>
#include <vector>

#include "app/serverwindow/ServerWindow.h"
#include "app/shell/ShellMain.h"
#include "app/shell/ShellStartUp.h"
#include "foundation/startup/Modules.h"
#include "platform/ProcessControl.h"

// A stop (Ctrl-C, SIGTERM) ends the process at the latest this long after it arrives, even
// when a device open never returns.
constexpr uint32_t kStopGraceMs = 1500;

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the blocked stop signals, and only the
  // main loop's poll takes them.
  ds::BlockStopSignals();
  ds::EndProcessAfterStop(kStopGraceMs, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  ds::RegisterShellModules();
  ds::InitModules();
  ds::ShellEnvironment environment;
  const int code = ds::ServerMain(args, environment, ds::RunGui);
  ds::FinalizeModules();
  return code;
}
