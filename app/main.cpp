// The console server program: the stream server in the console ("/C"), quiet ("/Q") or
// service shell. It has no window: where the window shell would run, the console shell does.
#include <string>
#include <vector>

#include "app/shell/ShellMain.h"
#include "foundation/system/Modules.h"
#include "platform/ProcessControl.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ds::InstallStopSignalHandlers();
  ds::InitModules();
  ds::ShellEnvironment environment;
  const int code = ds::ServerMain(args, environment);
  ds::FinalizeModules();
  return code;
}
