#include "foundation/Modules.h"

#include "foundation/ClassFactory.h"
#include "foundation/OneShotTimer.h"

namespace ds {

void InitModules() {
  InitClassFactoryModule();
  InitOneShotTimerModule();
}

void FinalizeModules() {
  FinalizeOneShotTimerModule();
  FinalizeClassFactoryModule();
}

}  // namespace ds
