#pragma once
// Start-up and shut-down of the process-wide objects, in dependency order. main() calls the
// start-up of the libraries it uses (each library's <Library>StartUp.h), then InitModules()
// first and FinalizeModules() last; tests do the same around all cases (TestStartUp.cpp).
#include <cstdint>

namespace ds {

using ModuleProc = void (*)();

// Order bands of the libraries above the foundation.
constexpr int32_t kEntriesModuleOrder = 200;
constexpr int32_t kDevicesModuleOrder = 300;

// The foundation's own modules start first. A library above the foundation joins its modules
// in its start-up function, so that they run because the program calls them, whichever object
// files the linker keeps:
//
//   void RegisterEntriesModules() {
//     RegisterModule(kEntriesModuleOrder + 50, InitDataStoreModule, FinalizeDataStoreModule);
//   }
//
// Registered modules start in ascending order (equal orders in registration order) after the
// foundation's, and finish in the reverse of the order they started, before the foundation's.
//
// Registers a module's start-up and shut-down; either may be null. The same pair registered
// again is ignored. One registered after InitModules joins at the next start-up.
void RegisterModule(int32_t order, ModuleProc init, ModuleProc finalize);

// Joins a shut-down step to the modules started now: FinalizeModules runs it before the
// shut-down of every module started before it. For a process-wide object made on first use
// after start-up, so that its threads end while what they use still exists. The same step
// joined again, or already due as a started module's, is not added. False, and nothing
// joined, while no modules are started (before InitModules or after FinalizeModules).
bool JoinModuleShutDown(ModuleProc finalize);

void InitModules();
void FinalizeModules();

}  // namespace ds
