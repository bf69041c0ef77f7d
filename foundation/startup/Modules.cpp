#include "foundation/startup/Modules.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/datastreams/GenericStream.h"
#include "foundation/datastreams/PageStream.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/system/PLSyncObjs.h"
#include "foundation/system/Utils.h"
#include "foundation/timers/OneShotTimer.h"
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
// The modules started by InitModules, in start order, and the shut-down steps joined since;
// FinalizeModules finishes them backwards. Guarded by ModuleListLock, as steps join from any
// thread.
std::vector<RegisteredModule>& StartedModules() {
  static std::vector<RegisteredModule> modules;
  return modules;
}
// True from InitModules until FinalizeModules has finished the modules; under ModuleListLock.
bool& ModulesStarted() {
  static bool started = false;
  return started;
}

// The foundation's classes that saved data names: the class factory makes them by name.
void RegisterFoundationClasses() {
  RegisterClassInfo(TDataStream::StaticClass());
  RegisterClassInfo(TErrorDataStream::StaticClass());
  RegisterClassInfo(TWrappedDataStream::StaticClass());
  RegisterClassInfo(TWrapErrorDataStream::StaticClass());
  RegisterClassInfo(TEmptyDataStream::StaticClass());
  RegisterClassInfo(TByteInfo::StaticClass());
  RegisterClassInfo(TExpandedDataInfo::StaticClass());
  RegisterClassInfo(TInjectedParentInfo::StaticClass());
  RegisterClassInfo(TInjectedEncryptedParentInfo::StaticClass());
  RegisterClassInfo(TByteReader::StaticClass());
  RegisterClassInfo(TGenericStream::StaticClass());
  RegisterClassInfo(TDataInfo::StaticClass());
  RegisterClassInfo(TNeedsCloseDataInfo::StaticClass());
  RegisterClassInfo(TAbstractPageStream::StaticClass());
  RegisterClassInfo(TPageStream::StaticClass());
}

}  // namespace

void RegisterModule(int32_t order, ModuleProc init, ModuleProc finalize) {
  std::scoped_lock lock(ModuleListLock());
  std::vector<RegisteredModule>& modules = RegisteredModules();
  for (const RegisteredModule& m : modules) {
    if (m.init == init && m.finalize == finalize) return;
  }
  modules.push_back({order, init, finalize});
}

// Start-up in dependency order; shut-down in reverse.
void InitModules() {
  RecordMainThreadId();  // the thread that starts the modules is the main thread
  InitMemMgr();
  InitPLSyncObjs();
  InitUDebug();
  InitClassFactoryModule();
  RegisterFoundationClasses();
  InitOneShotTimerModule();
  InitOptionsBaseModule();

  std::vector<RegisteredModule> modules;
  {
    std::scoped_lock lock(ModuleListLock());
    modules = RegisteredModules();
    ModulesStarted() = true;
  }
  std::stable_sort(
      modules.begin(), modules.end(),
      [](const RegisteredModule& a, const RegisteredModule& b) { return a.order < b.order; });
  for (const RegisteredModule& module : modules) {
    // A module's start-up may make an object that joins the shut-down: the module itself
    // comes before it in the list, so that the object goes first.
    {
      std::scoped_lock lock(ModuleListLock());
      StartedModules().push_back(module);
    }
    if (module.init != nullptr) module.init();
  }
}

bool JoinModuleShutDown(ModuleProc finalize) {
  if (finalize == nullptr) return false;
  std::scoped_lock lock(ModuleListLock());
  if (!ModulesStarted()) return false;
  std::vector<RegisteredModule>& started = StartedModules();
  for (const RegisteredModule& m : started) {
    if (m.finalize == finalize) return true;
  }
  started.push_back({0, nullptr, finalize});
  return true;
}

void FinalizeModules() {
  // Steps that join while the modules finish (an object made again by a module's shut-down)
  // are finished in turn, before the foundation's modules.
  for (;;) {
    RegisteredModule module{};
    {
      std::scoped_lock lock(ModuleListLock());
      std::vector<RegisteredModule>& started = StartedModules();
      if (started.empty()) {
        ModulesStarted() = false;
        break;
      }
      module = started.back();
      started.pop_back();
    }
    if (module.finalize != nullptr) module.finalize();
  }
  FinalizeOptionsBaseModule();
  FinalizeOneShotTimerModule();
  FinalizeClassFactoryModule();
  FinalizeUDebug();
  FinalizePLSyncObjs();
}

}  // namespace ds
