#pragma once
// AffDllHeader4: the run-time binding of the outside AFF4 library, loaded at start-up by
// absolute path from the program's folder; nothing reads AFF4 objects through it, and without
// the library (none exists for Linux) start-up goes on. Load and unload run at start-up and
// shut-down on one thread; the queries are safe from any thread afterwards.
//   LoadAff4Library();                 // done by the module at start-up
//   if (!Aff4Loaded()) Log(Aff4ErrorText());   // "Error: Could not load AFF DLL."
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Machine.h"

namespace ds {

// The library's file name in the program's folder.
inline constexpr std::string_view kAff4LibraryFile = "libaff4.so";

inline constexpr const char* kAff4CouldNotLoad = "Error: Could not load AFF DLL.";
inline constexpr const char* kAff4MissingFunctions = "Error : Unable to load AFF DLL functions";
inline constexpr const char* kAff4UnloadProblem = "NXS Error:  Problem in unloading AFF DLL.";

// The entry points, plain C functions. AFF4_init is the only one called (once, without
// arguments, right after a complete binding); the others must exist for the binding to count.
struct Aff4EntryPoints {
  void* AFF4_version = nullptr;
  void (*AFF4_init)() = nullptr;
  void* AFF4_open = nullptr;
  void* AFF4_read = nullptr;
  void* AFF4_close = nullptr;
  void* AFF4_object_size = nullptr;
};

// Frees a library loaded before, then loads kAff4LibraryFile from machine's program folder and
// binds it. A file that does not load sets kAff4CouldNotLoad; a missing entry point (looked up
// in the order AFF4_version, AFF4_init, AFF4_open, AFF4_read, AFF4_close, AFF4_object_size,
// stopping at the first missing) sets kAff4MissingFunctions and unloads the file again.
void LoadAff4Library(Machine& machine = DefaultMachine());
// When bound, unloads the library; a failure to unload sets kAff4UnloadProblem (see
// Aff4UnloadFailed). The error text is empty afterwards.
void UnloadAff4Library();

bool Aff4Loaded();
// The binding's last error; empty when none.
std::string Aff4ErrorText();
// Whether the last unload was refused by the loader.
bool Aff4UnloadFailed();
// The bound entry points; all null while not loaded.
Aff4EntryPoints Aff4Functions();

// Does nothing: the image-reader registry calls it so that a linked program keeps this
// module and its start-up load.
void KeepAff4Binding();

// Loads the AFF4 library at start-up and unloads it at shut-down. Called by the library's start-up
// (RegisterXModules), before InitModules.
void RegisterAff4Module();

}  // namespace ds
