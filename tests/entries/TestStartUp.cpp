// The start-up of this test executable's libraries, as their programs call it.
#include "entries/startup/EntriesStartUp.h"

namespace ds::testing {

void RegisterTestedModules() { RegisterEntriesModules(); }

}  // namespace ds::testing
