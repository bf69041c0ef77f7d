// The window program: the stream server in the window shell (the default), or in the
// console ("/C"), quiet ("/Q") or service shell.
#include <string>
#include <vector>

#include "app/serverwindow/ServerWindow.h"
#include "app/shell/ShellMain.h"
#include "foundation/system/Modules.h"
#include "platform/ProcessControl.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ds::InstallStopSignalHandlers();
  ds::InitModules();
  ds::ShellEnvironment environment;
  const int code = ds::ServerMain(args, environment, ds::RunGui);
  ds::FinalizeModules();
  return code;
}
