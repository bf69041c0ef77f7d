// The start-up of this test executable's libraries, as their programs call it.
#include "client/startup/ClientStartUp.h"
#include "images/startup/ImagesStartUp.h"

namespace ds::testing {

void RegisterTestedModules() {
  RegisterImagesModules();
  RegisterClientModules();
}

}  // namespace ds::testing
