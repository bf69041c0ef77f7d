/*
 * Loads shared libraries through the dynamic loader and maps addresses and handles back to the
 * modules that hold them. A DynamicLibrary owns one dlopen handle, which is closed on destruction,
 * by Close, or when a move assignment replaces it. FLoaded stays true only while loading and every
 * Symbol lookup have succeeded and Close has not run, and FError holds the text of a failure.
 * OpenBesideProgram builds its path in the program's folder through ProgramFolderFile before
 * loading. ModuleOfAddress tells the program apart from libraries by comparing module bases with
 * that of the program headers from the auxiliary vector.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <utility>

namespace ds {
namespace {

// The loader's last error text; a default when it has none.
std::string LoaderError(std::string_view fallback) {
  // dlerror hands back the pending message and clears it, so a second call yields null and the
  // fallback is used.
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& path) : FPath(path) {
  // Only absolute paths reach dlopen, so no search of library folders takes place; an embedded NUL
  // would cut the C string short of the path checked here.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    FError = "\"" + path + "\" is not an absolute path";
    return;
  }
  // RTLD_NOW binds every symbol at load time, so a missing one fails here rather than at its first
  // call; RTLD_LOCAL keeps these symbols from serving later loads.
  FHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (FHandle == nullptr) {
    FError = LoaderError("\"" + path + "\" could not be loaded");
    return;
  }
  FLoaded = true;
}

DynamicLibrary DynamicLibrary::OpenBesideProgram(std::string_view file_name, Machine& machine) {
  std::string path = ProgramFolderFile(file_name, machine);
  // Empty when the name was refused or the program path has no slash; the returned object has no
  // handle, so Symbol gives null.
  if (path.empty()) {
    DynamicLibrary none;
    none.FPath = std::string(file_name);
    none.FError = "\"" + none.FPath + "\" cannot be found in the program's folder";
    return none;
  }
  return DynamicLibrary(path);
}

DynamicLibrary::~DynamicLibrary() {
  if (FHandle != nullptr) ::dlclose(FHandle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)),
      FLoaded(std::exchange(other.FLoaded, false)),
      FPath(std::move(other.FPath)),
      FError(std::move(other.FError)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released before the other's is taken, or it would never be closed.
    if (FHandle != nullptr) ::dlclose(FHandle);
    FHandle = std::exchange(other.FHandle, nullptr);
    FLoaded = std::exchange(other.FLoaded, false);
    FPath = std::move(other.FPath);
    FError = std::move(other.FError);
  }
  return *this;
}

bool DynamicLibrary::Close() {
  FLoaded = false;
  if (FHandle == nullptr) return true;
  // The handle is nulled before dlclose, so a failed close is never retried on it, by Close or by
  // the destructor.
  const int result = ::dlclose(std::exchange(FHandle, nullptr));
  if (result != 0) FError = LoaderError("\"" + FPath + "\" could not be unloaded");
  return result == 0;
}

void* DynamicLibrary::Symbol(const std::string& name) {
  if (FHandle == nullptr) return nullptr;
  ::dlerror();  // clears an earlier error, so that a null symbol can be told from a missing one
  void* address = ::dlsym(FHandle, name.c_str());
  if (address == nullptr) {
    // Only the first missing symbol since loading writes FError; FLoaded then stays false, so one
    // check after many lookups tells whether all were found.
    if (FLoaded) FError = LoaderError("\"" + name + "\" is missing in \"" + FPath + "\"");
    FLoaded = false;
  }
  return address;
}

std::string ProgramFolderFile(std::string_view file_name, Machine& machine) {
  // The two-character view also searches for NUL; "." and ".." would name folders rather than
  // files beside the program.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return {};
  }
  const std::string program = machine.ProgramPath();
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {};
  // For a program "/opt/ds/bin/app" and "x.so", this gives "/opt/ds/bin/x.so".
  return program.substr(0, slash + 1) + std::string(file_name);
}

std::optional<LoadedModule> ModuleOfAddress(const void* address) {
  Dl_info module{};
  if (::dladdr(address, &module) == 0) return std::nullopt;
  Dl_info program{};
  const auto* headers = reinterpret_cast<const void*>(ProgramHeadersAddress());
  // Equal load bases mean the address lies in the same module as the program's own headers.
  if (::dladdr(headers, &program) != 0 && program.dli_fbase == module.dli_fbase) {
    return LoadedModule{.path = {}, .is_program = true};
  }
  return LoadedModule{.path = module.dli_fname != nullptr ? module.dli_fname : "",
                      .is_program = false};
}

std::optional<std::string> ModuleFileOfHandle(void* handle) {
  link_map* map = nullptr;
  if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return std::nullopt;
  }
  // The program itself has no name in its link map.
  return std::string(map->l_name != nullptr ? map->l_name : "");
}

// AT_PHDR is the address at which the kernel placed the program's headers.
uintptr_t ProgramHeadersAddress() { return static_cast<uintptr_t>(::getauxval(AT_PHDR)); }

}  // namespace ds
