// The start-up of this test executable's libraries, as their programs call it.
#include "images/startup/ImagesStartUp.h"

namespace ds::testing {

void RegisterTestedModules() { RegisterImagesModules(); }

}  // namespace ds::testing
