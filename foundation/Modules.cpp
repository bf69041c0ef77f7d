#include "foundation/Modules.h"

namespace ds {

void InitModules() {}

void FinalizeModules() {}

}  // namespace ds
