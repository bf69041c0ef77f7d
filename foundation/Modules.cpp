#include "foundation/Modules.h"

#include "foundation/PLSyncObjs.h"
#include "foundation/UDebug.h"

namespace ds {

void InitModules() {
  InitMemMgr();
  InitPLSyncObjs();
  InitUDebug();
}

void FinalizeModules() {
  FinalizeUDebug();
  FinalizePLSyncObjs();
}

}  // namespace ds
