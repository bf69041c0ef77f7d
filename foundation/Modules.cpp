#include "foundation/Modules.h"

#include "foundation/ClassFactory.h"
#include "foundation/PLSyncObjs.h"
#include "foundation/UDebug.h"

namespace ds {

// Start-up in dependency order; shut-down in reverse.
void InitModules() {
  InitMemMgr();
  InitPLSyncObjs();
  InitUDebug();
  InitClassFactoryModule();
}

void FinalizeModules() {
  FinalizeClassFactoryModule();
  FinalizeUDebug();
  FinalizePLSyncObjs();
}

}  // namespace ds
