#include "foundation/Modules.h"

#include "foundation/ClassFactory.h"

namespace ds {

void InitModules() {
  InitClassFactoryModule();
}

void FinalizeModules() {
  FinalizeClassFactoryModule();
}

}  // namespace ds
