#pragma once
// Start-up and shut-down of the process-wide objects, in dependency order. main() calls
// InitModules() first and FinalizeModules() last; tests do the same around all cases.
//
// The foundation's own modules start first. A library above the foundation joins with a
// ModuleRegistration in the .cpp file of the module (linked whenever the module is used):
//
//   static const ModuleRegistration kDataStoreModule(kEntriesModuleOrder + 50,
//                                                    InitDataStoreModule,
//                                                    FinalizeDataStoreModule);
//
// Registered modules start in ascending order (equal orders in registration order) after the
// foundation's, and finish in the reverse of the order they started, before the foundation's.
#include <cstdint>

namespace ds {

using ModuleProc = void (*)();

// Order bands of the libraries above the foundation.
constexpr int32_t kEntriesModuleOrder = 200;
constexpr int32_t kDevicesModuleOrder = 300;

// Registers a module's start-up and shut-down; either may be null. Registrations are made
// before main runs (static objects); one made after InitModules joins at the next start-up.
struct ModuleRegistration {
  ModuleRegistration(int32_t order, ModuleProc init, ModuleProc finalize);
};

void InitModules();
void FinalizeModules();

}  // namespace ds
