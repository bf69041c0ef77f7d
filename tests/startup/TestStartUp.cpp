// The start-up of this test executable's libraries, as their programs call it.
#include "app/shell/ShellStartUp.h"

namespace ds::testing {

void RegisterTestedModules() { RegisterShellModules(); }

}  // namespace ds::testing
