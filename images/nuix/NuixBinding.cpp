#include "images/nuix/NuixBinding.h"

#include <array>
#include <atomic>

#include "foundation/startup/Modules.h"
#include "images/core/ImageReaderRegistry.h"
#include "platform/DynamicLibrary.h"

namespace ds {
namespace {

struct NuixBindingState {
  DynamicLibrary library;
  NuixEntryPoints functions;
  bool loaded = false;
  std::atomic<int32_t> open_safes{0};
  std::mutex read_lock;
};

NuixBindingState& State() {
  static NuixBindingState state;
  return state;
}

// Casts a looked-up address to the type of the slot it fills.
template <typename Fn>
void Bind(Fn*& slot, void* address) {
  slot = reinterpret_cast<Fn*>(address);
}

void LoadAtStartUp() { LoadNuixFileSafeLibrary(); }
void UnloadAtShutDown() { UnloadNuixFileSafeLibrary(); }

}  // namespace

void RegisterNuixModule() {
  RegisterModule(kImagesModuleOrder + 80, LoadAtStartUp, UnloadAtShutDown);
}

void LoadNuixFileSafeLibrary(Machine& machine) {
  NuixBindingState& s = State();
  s.library.Close();
  s.loaded = false;
  s.functions = {};
  s.open_safes = 0;
  s.library = DynamicLibrary::OpenBesideProgram(kNuixLibraryFile, machine);
  if (s.library.Handle() == nullptr) return;
  constexpr std::array<const char*, 28> kNames = {
      "OpenFileSafe",        "CloseFileSafe",        "CloseAllSafes",        "GetNumFilesInSafe",
      "GetSizeOfFile",       "ReadContent",          "GetFullPathLength",    "GetFileNameLength",
      "GetFileOwnerLength",  "GetOwnerDomainLength", "GetOwnerSIDLength",    "GetFileHashLength",
      "GetFullPath",         "GetFileName",          "GetFileOwner",         "GetOwnerDomain",
      "GetOwnerSID",         "GetFileHash",          "GetFolderName",        "GetCreationTime",
      "GetModificationTime", "GetAccessTime",        "GetNumFolders",        "GetNumFiles",
      "GetFoldersInfo",      "GetFilesInfo",         "GetErrorStringLength", "GetErrorString"};
  std::array<void*, kNames.size()> found{};
  for (size_t i = 0; i < kNames.size(); ++i) {
    found[i] = s.library.Symbol(kNames[i]);
    if (found[i] == nullptr) {
      s.library.Close();
      return;
    }
  }
  NuixEntryPoints& f = s.functions;
  Bind(f.OpenFileSafe, found[0]);
  Bind(f.CloseFileSafe, found[1]);
  Bind(f.CloseAllSafes, found[2]);
  Bind(f.GetNumFilesInSafe, found[3]);
  Bind(f.GetSizeOfFile, found[4]);
  Bind(f.ReadContent, found[5]);
  Bind(f.GetFullPathLength, found[6]);
  Bind(f.GetFileNameLength, found[7]);
  Bind(f.GetFileOwnerLength, found[8]);
  Bind(f.GetOwnerDomainLength, found[9]);
  Bind(f.GetOwnerSIDLength, found[10]);
  Bind(f.GetFileHashLength, found[11]);
  Bind(f.GetFullPath, found[12]);
  Bind(f.GetFileName, found[13]);
  Bind(f.GetFileOwner, found[14]);
  Bind(f.GetOwnerDomain, found[15]);
  Bind(f.GetOwnerSID, found[16]);
  Bind(f.GetFileHash, found[17]);
  Bind(f.GetFolderName, found[18]);
  Bind(f.GetCreationTime, found[19]);
  Bind(f.GetModificationTime, found[20]);
  Bind(f.GetAccessTime, found[21]);
  Bind(f.GetNumFolders, found[22]);
  Bind(f.GetNumFiles, found[23]);
  Bind(f.GetFoldersInfo, found[24]);
  Bind(f.GetFilesInfo, found[25]);
  Bind(f.GetErrorStringLength, found[26]);
  Bind(f.GetErrorString, found[27]);
  s.loaded = true;
}

void UnloadNuixFileSafeLibrary() {
  NuixBindingState& s = State();
  if (s.loaded && s.open_safes > 0) {
    for (int32_t handle = 0; handle <= kNuixLastHandle; ++handle) s.functions.CloseFileSafe(handle);
  }
  s.loaded = false;
  s.functions = {};
  s.open_safes = 0;
  s.library.Close();
}

bool NuixFileSafeLoaded() { return State().loaded; }
const NuixEntryPoints& NuixFileSafe() { return State().functions; }
std::mutex& NuixReadContentLock() { return State().read_lock; }
int32_t NuixOpenSafeCount() { return State().open_safes; }
void NuixSafeOpened() { ++State().open_safes; }
void NuixSafeClosed() {
  if (State().open_safes > 0) --State().open_safes;
}

}  // namespace ds
