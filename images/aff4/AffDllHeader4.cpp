/*
 * Keeps one process-wide binding to the AFF4 dynamic library behind a single mutex.
 * LoadAff4Library opens the library beside the program, looks up six entry points, and calls
 * AFF4_init only once all of them are found. UnloadAff4Library closes it again. Each query takes
 * the same lock and copies out the loaded flag, the error text, the unload result or the
 * entry-point table. RegisterAff4Module hooks load and unload into module start-up and shut-down.
 */
#include "images/aff4/AffDllHeader4.h"

#include <array>
#include <mutex>

#include "foundation/startup/Modules.h"
#include "images/core/ImageReaderRegistry.h"
#include "platform/DynamicLibrary.h"

namespace ds {
namespace {

// The single shared state; every function here reaches it through Binding() and reads or writes it
// only while holding lock.
struct Aff4Binding {
  std::mutex lock;  // guards the fields below
  DynamicLibrary library;
  Aff4EntryPoints functions;
  // Set only after all six symbols resolve, so true always means a complete table.
  bool loaded = false;
  bool unload_failed = false;
  std::string error;
};

// A function-local static is built on first use, so it exists whenever the module hooks run.
Aff4Binding& Binding() {
  static Aff4Binding binding;
  return binding;
}

// Module hooks take no arguments, so start-up loading uses the default machine.
void LoadAtStartUp() { LoadAff4Library(); }
void UnloadAtShutDown() { UnloadAff4Library(); }

}  // namespace

void RegisterAff4Module() {
  RegisterModule(kImagesModuleOrder + 90, LoadAtStartUp, UnloadAtShutDown);
}

void LoadAff4Library(Machine& machine) {
  Aff4Binding& b = Binding();
  std::scoped_lock lock(b.lock);
  // A second load first closes the handle from the earlier one rather than leaving it open.
  if (b.loaded) b.library.Close();
  b.loaded = false;
  // Cleared before opening so that every failure path below leaves null entry points and only its
  // own error.
  b.functions = {};
  b.error.clear();
  b.library = DynamicLibrary::OpenBesideProgram(kAff4LibraryFile, machine);
  if (b.library.Handle() == nullptr) {
    b.error = kAff4CouldNotLoad;
    return;
  }
  constexpr std::array<const char*, 6> kNames = {"AFF4_version", "AFF4_init",  "AFF4_open",
                                                 "AFF4_read",    "AFF4_close", "AFF4_object_size"};
  std::array<void*, 6> found{};
  // Stops at the first missing name, leaving the remaining slots unread.
  for (size_t i = 0; i < kNames.size(); ++i) {
    found[i] = b.library.Symbol(kNames[i]);
    if (found[i] == nullptr) {
      b.error = kAff4MissingFunctions;
      b.library.Close();
      return;
    }
  }
  b.functions.AFF4_version = found[0];
  b.functions.AFF4_init = reinterpret_cast<void (*)()>(found[1]);
  b.functions.AFF4_open = found[2];
  b.functions.AFF4_read = found[3];
  b.functions.AFF4_close = found[4];
  b.functions.AFF4_object_size = found[5];
  // The binding counts as loaded before AFF4_init runs, which happens on every successful load.
  b.loaded = true;
  b.functions.AFF4_init();
}

void UnloadAff4Library() {
  Aff4Binding& b = Binding();
  std::scoped_lock lock(b.lock);
  if (b.loaded) {
    b.loaded = false;
    b.functions = {};
    b.unload_failed = !b.library.Close();
    if (b.unload_failed) b.error = kAff4UnloadProblem;
  }
  b.error.clear();
}

bool Aff4Loaded() {
  Aff4Binding& b = Binding();
  std::scoped_lock lock(b.lock);
  return b.loaded;
}

std::string Aff4ErrorText() {
  Aff4Binding& b = Binding();
  std::scoped_lock lock(b.lock);
  return b.error;
}

bool Aff4UnloadFailed() {
  Aff4Binding& b = Binding();
  std::scoped_lock lock(b.lock);
  return b.unload_failed;
}

Aff4EntryPoints Aff4Functions() {
  Aff4Binding& b = Binding();
  std::scoped_lock lock(b.lock);
  return b.functions;
}

// The body is empty on purpose: calling it only keeps this translation unit linked.
void KeepAff4Binding() {}

}  // namespace ds
