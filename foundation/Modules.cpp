#include "foundation/Modules.h"

#include "foundation/ClassFactory.h"
#include "foundation/PLSyncObjs.h"
#include "foundation/UDebug.h"
#include "foundation/Utils.h"

namespace ds {

// Start-up in dependency order; shut-down in reverse.
void InitModules() {
  RecordMainThreadId();  // the thread that starts the modules is the main thread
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
