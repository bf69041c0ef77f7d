#pragma once
// The start-up of a fuzz target: the modules of every library the targets link, registered as
// the programs register theirs, then started.
#include "client/startup/ClientStartUp.h"
#include "foundation/startup/Modules.h"
#include "images/startup/ImagesStartUp.h"
#include "server/startup/ServerStartUp.h"

namespace ds {

inline void StartFuzzModules() {
  RegisterServerModules();
  RegisterClientModules();
  RegisterImagesModules();
  InitModules();
}

}  // namespace ds
