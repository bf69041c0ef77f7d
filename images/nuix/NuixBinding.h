#pragma once
// NuixBinding: the run-time binding of the outside library that reads Nuix file safes, loaded
// at start-up by absolute path from the program's folder. No such library exists for Linux, so
// the binding normally reports itself absent. Load and unload run at start-up and shut-down;
// every ReadContent call is made under NuixReadContentLock().
//   if (NuixFileSafeLoaded()) NuixFileSafe().GetNumFiles(handle, 0);
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/Machine.h"

namespace ds {

// The library's file name in the program's folder.
inline constexpr std::string_view kNuixLibraryFile = "libNuixFileSafe.so";
// At unload with safes still open, CloseFileSafe is called for every handle from 0 to this.
inline constexpr int32_t kNuixLastHandle = 1000000;

extern "C" {
using NuixIdQuery32 = int32_t(int32_t safe, int32_t id);
using NuixIdQuery64 = int64_t(int32_t safe, int32_t id);
using NuixTextQuery = uint8_t(int32_t safe, int32_t id, char16_t* buffer, int32_t capacity);
using NuixListQuery = int32_t(int32_t safe, int32_t folder_id, int32_t* ids, int32_t* lengths);
}

// The entry points are plain C functions: handles, ids, counts and lengths are 32-bit, sizes
// and times 64-bit, texts zero-terminated UTF-16 (char16_t) in buffers the caller provides
// with their capacity in characters, Booleans 8-bit (non-zero is true). The root folder of a
// safe has the id 0.
struct NuixEntryPoints {
  int32_t (*OpenFileSafe)(const char16_t* file_name) = nullptr;  // -1 on failure
  void (*CloseFileSafe)(int32_t safe) = nullptr;
  void (*CloseAllSafes)() = nullptr;                // bound, not called
  int32_t (*GetNumFilesInSafe)(int32_t) = nullptr;  // bound, not called
  NuixIdQuery64* GetSizeOfFile = nullptr;
  // safe, file id, file size, offset, buffer, buffer size: the bytes placed in the buffer.
  int32_t (*ReadContent)(int32_t safe, int32_t id, int64_t file_size, int64_t offset, void* buffer,
                         int64_t buffer_size) = nullptr;
  NuixIdQuery32* GetFullPathLength = nullptr;  // bound, not called
  NuixIdQuery32* GetFileNameLength = nullptr;
  NuixIdQuery32* GetFileOwnerLength = nullptr;    // bound, not called
  NuixIdQuery32* GetOwnerDomainLength = nullptr;  // bound, not called
  NuixIdQuery32* GetOwnerSIDLength = nullptr;     // bound, not called
  NuixIdQuery32* GetFileHashLength = nullptr;     // bound, not called
  NuixTextQuery* GetFullPath = nullptr;
  NuixTextQuery* GetFileName = nullptr;
  NuixTextQuery* GetFileOwner = nullptr;
  NuixTextQuery* GetOwnerDomain = nullptr;
  NuixTextQuery* GetOwnerSID = nullptr;
  NuixTextQuery* GetFileHash = nullptr;
  NuixTextQuery* GetFolderName = nullptr;
  NuixIdQuery64* GetCreationTime = nullptr;  // seconds since 1970
  NuixIdQuery64* GetModificationTime = nullptr;
  NuixIdQuery64* GetAccessTime = nullptr;
  NuixIdQuery32* GetNumFolders = nullptr;
  NuixIdQuery32* GetNumFiles = nullptr;
  NuixListQuery* GetFoldersInfo = nullptr;  // 0 on success
  NuixListQuery* GetFilesInfo = nullptr;
  int32_t (*GetErrorStringLength)(int32_t) = nullptr;                // bound, not called
  uint8_t (*GetErrorString)(int32_t, char16_t*, int32_t) = nullptr;  // bound, not called
};

// Frees a library loaded before, then loads kNuixLibraryFile from machine's program folder
// and looks the 28 entry points up in the order of NuixEntryPoints, stopping at the first
// missing one (the library is then unloaded again and the binding stays absent). The count of
// open safes starts at 0.
void LoadNuixFileSafeLibrary(Machine& machine = DefaultMachine());
// When loaded and safes are still open, calls CloseFileSafe for every handle from 0 to
// kNuixLastHandle; then frees the library.
void UnloadNuixFileSafeLibrary();

bool NuixFileSafeLoaded();
// The bound entry points; every one null while the library is not loaded.
const NuixEntryPoints& NuixFileSafe();
// The lock every ReadContent call is made under.
std::mutex& NuixReadContentLock();
// Safes opened and not yet closed.
int32_t NuixOpenSafeCount();
void NuixSafeOpened();
void NuixSafeClosed();

// Loads the NUIX FileSafe library at start-up and unloads it at shut-down. Called by the library's
// start-up (RegisterXModules), before InitModules.
void RegisterNuixModule();

}  // namespace ds
