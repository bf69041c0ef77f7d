#include "foundation/Modules.h"

#include "foundation/Utils.h"

namespace ds {

void InitModules() {
  RecordMainThreadId();  // the thread that starts the modules is the main thread
}

void FinalizeModules() {}

}  // namespace ds
