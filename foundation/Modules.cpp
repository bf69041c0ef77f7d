#include "foundation/Modules.h"

#include "foundation/ClassFactory.h"
#include "foundation/OneShotTimer.h"
#include "foundation/OptionsBase.h"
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
  InitOneShotTimerModule();
  InitOptionsBaseModule();
}

void FinalizeModules() {
  FinalizeOptionsBaseModule();
  FinalizeOneShotTimerModule();
  FinalizeClassFactoryModule();
  FinalizeUDebug();
  FinalizePLSyncObjs();
}

}  // namespace ds
