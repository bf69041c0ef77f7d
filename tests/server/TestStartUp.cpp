// The start-up of this test executable's libraries, as their programs call it.
#include "server/startup/ServerStartUp.h"

namespace ds::testing {

void RegisterTestedModules() { RegisterServerModules(); }

}  // namespace ds::testing
