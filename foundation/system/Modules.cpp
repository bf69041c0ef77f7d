#include "foundation/system/Modules.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/system/OneShotTimer.h"
#include "foundation/system/PLSyncObjs.h"
#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"

namespace ds {
namespace {

struct RegisteredModule {
  int32_t order;
  ModuleProc init;
  ModuleProc finalize;
};

// Registrations run while static objects are made, in any order of files; the lists are
// made on first use and guarded, so that none is lost.
std::mutex& ModuleListLock() {
  static std::mutex lock;
  return lock;
}
std::vector<RegisteredModule>& RegisteredModules() {
  static std::vector<RegisteredModule> modules;
  return modules;
}
// The modules started by InitModules, in start order; FinalizeModules finishes them backwards.
std::vector<RegisteredModule>& StartedModules() {
  static std::vector<RegisteredModule> modules;
  return modules;
}

}  // namespace

ModuleRegistration::ModuleRegistration(int32_t order, ModuleProc init, ModuleProc finalize) {
  std::scoped_lock lock(ModuleListLock());
  RegisteredModules().push_back({order, init, finalize});
}

// Start-up in dependency order; shut-down in reverse.
void InitModules() {
  RecordMainThreadId();  // the thread that starts the modules is the main thread
  InitMemMgr();
  InitPLSyncObjs();
  InitUDebug();
  InitClassFactoryModule();
  InitOneShotTimerModule();
  InitOptionsBaseModule();

  std::vector<RegisteredModule> modules;
  {
    std::scoped_lock lock(ModuleListLock());
    modules = RegisteredModules();
  }
  std::stable_sort(
      modules.begin(), modules.end(),
      [](const RegisteredModule& a, const RegisteredModule& b) { return a.order < b.order; });
  for (const RegisteredModule& module : modules) {
    if (module.init != nullptr) module.init();
    StartedModules().push_back(module);
  }
}

void FinalizeModules() {
  std::vector<RegisteredModule>& started = StartedModules();
  while (!started.empty()) {
    const RegisteredModule module = started.back();
    started.pop_back();
    if (module.finalize != nullptr) module.finalize();
  }
  FinalizeOptionsBaseModule();
  FinalizeOneShotTimerModule();
  FinalizeClassFactoryModule();
  FinalizeUDebug();
  FinalizePLSyncObjs();
}

}  // namespace ds
