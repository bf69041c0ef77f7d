#include "app/shell/ShellStartUp.h"

#include "server/startup/ServerStartUp.h"

namespace ds {

void RegisterShellModules() { RegisterServerModules(); }

}  // namespace ds
