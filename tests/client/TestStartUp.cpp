// The start-up of this test executable's libraries, as their programs call it.
#include "client/startup/ClientStartUp.h"

namespace ds::testing {

void RegisterTestedModules() { RegisterClientModules(); }

}  // namespace ds::testing
