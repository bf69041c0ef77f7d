#pragma once
// DynamicLibrary: an outside library loaded by absolute path while the program runs, and the
// entry points it offers; it counts as loaded only when every entry point asked for was found.
// One thread at a time.
//   DynamicLibrary library = DynamicLibrary::OpenBesideProgram("libexample.so.1");
//   auto* version = library.EntryPoint<const char*()>("example_version");
//   if (!library.Loaded()) return Status(kErrorModNotFound, library.Error());
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Machine.h"

namespace ds {

// The Linux implementation uses the dynamic loader (dlopen). A DynamicLibrary belongs to
// one thread at a time; the entry points it gave may be called as the library allows until
// it is destroyed, which unloads the library.
class DynamicLibrary {
 public:
  // Nothing loaded.
  DynamicLibrary() = default;
  // Loads the library file at path, resolving all its symbols now, without making them
  // visible to libraries loaded later. A path that is not absolute is refused unopened.
  explicit DynamicLibrary(const std::string& path);
  // Loads file_name from the running program's folder (ProgramFolderFile).
  static DynamicLibrary OpenBesideProgram(std::string_view file_name,
                                          Machine& machine = DefaultMachine());
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // True when the file opened and every entry point asked for so far was found.
  bool Loaded() const { return FLoaded; }
  // The path given (or made by OpenBesideProgram).
  const std::string& Path() const { return FPath; }
  // Why Loaded() is false: the library that did not open or the first entry point missing;
  // empty while it is true.
  const std::string& Error() const { return FError; }
  // The loader's handle, null when nothing opened.
  void* Handle() const { return FHandle; }
  // Unloads the library now (Loaded() becomes false, the entry points it gave are gone);
  // false when the loader reported a failure. Nothing loaded gives true.
  bool Close();

  // The address of the entry point called name; null when the library did not open or does
  // not have it, which makes Loaded() false for good.
  void* Symbol(const std::string& name);
  // Symbol as a pointer to a function of type Fn.
  template <typename Fn>
  Fn* EntryPoint(const std::string& name) {
    return reinterpret_cast<Fn*>(Symbol(name));
  }

 private:
  void* FHandle = nullptr;
  bool FLoaded = false;
  std::string FPath;
  std::string FError;
};

// The path of file_name in the running program's folder ("/opt/ds/bin/" + file_name); empty
// when the program's path is unknown or file_name is not a plain file name (empty, "." or
// "..", or holding '/' or a zero byte).
std::string ProgramFolderFile(std::string_view file_name, Machine& machine = DefaultMachine());

// A loaded module: the program itself or a shared library.
struct LoadedModule {
  std::string path;         // its file as the loader knows it; empty when unknown
  bool is_program = false;  // the program itself (path is then empty)
};
// The module whose image holds address; nullopt when no module does.
std::optional<LoadedModule> ModuleOfAddress(const void* address);
// The file of the module a loader handle stands for (DynamicLibrary::Handle, or the handle
// of the program itself); empty for the program, nullopt when the loader does not know the
// handle.
std::optional<std::string> ModuleFileOfHandle(void* handle);
// The address at which the program's own headers are loaded; inside the program's image.
uintptr_t ProgramHeadersAddress();

}  // namespace ds
