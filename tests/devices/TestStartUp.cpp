// The start-up of this test executable's libraries, as their programs call it.
#include "devices/startup/DevicesStartUp.h"

namespace ds::testing {

void RegisterTestedModules() { RegisterDevicesModules(); }

}  // namespace ds::testing
