#include "foundation/system/Modules.h"

#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/system/OneShotTimer.h"
#include "foundation/system/PLSyncObjs.h"
#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"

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
