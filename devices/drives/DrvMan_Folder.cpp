/*
 * Keeps user-chosen folders as drive entries, registers that kind with the device-data factory,
 * and holds the one process-wide folder chooser. The chooser is installed by SetFolderChooser and
 * read by CreateNewEntries under the same mutex. CreateNewEntries either reuses a matching folder
 * entry from the manager or adds a new one. Folder paths persist two ways: through the options INI
 * (CreateFromOptions and SaveToOptions, keyed "Folder" plus the prefix) and through the entry
 * stream (SaveToStream and LoadFromStream, after the base fields).
 */
#include "devices/drives/DrvMan_Folder.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "devices/drives/DriveOptions.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/startup/Modules.h"

namespace ds {
namespace {

std::mutex g_chooser_lock;  // guards g_chooser
TFolderChooser g_chooser;

// Uses the error_code overload so a missing or unreadable path gives false instead of throwing; an
// empty path is rejected before any file-system call.
bool IsFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// For example, key_prefix 3 gives the key "Folder3".
std::string FolderKey(int32_t key_prefix) { return "Folder" + std::to_string(key_prefix); }

void InitFolderModule() { DeviceDataFactory().RegisterClass(&TDriveDataEntFolder::StaticClass()); }

}  // namespace

void RegisterFolderModule() { RegisterModule(kDevicesModuleOrder + 20, InitFolderModule, nullptr); }

void SetFolderChooser(TFolderChooser chooser) {
  std::scoped_lock lock(g_chooser_lock);
  g_chooser = std::move(chooser);
}

// Built once on first call as a function-local static, with the stub class as its parent.
const DriveEntryClassInfo& TDriveDataEntFolder::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntFolder>(
      "DrvMan_Folder.TDriveDataEntFolder", "TDriveDataEntFolder",
      &TDriveDataEntFolderStub::StaticClass());
  return info;
}

// Delegates first so the default constructor's amFile access mode is set before size, volume name
// and path are filled.
TDriveDataEntFolder::TDriveDataEntFolder(std::string folder_name) : TDriveDataEntFolder() {
  FDeviceSize = 0;
  FDeviceVolumeName = folder_name;
  fLocationName = std::move(folder_name);
}

std::unique_ptr<TDriveDataEntBase> TDriveDataEntFolder::CreateFromOptions(TOptions* options,
                                                                          int32_t key_prefix) {
  if (options == nullptr) return nullptr;
  // Every exit from here closes the options again: the catch closes and rethrows, and the normal
  // path closes once reading is done.
  options->Open();
  std::string path;
  try {
    if (CustomIniFile* ini = options->IniFile()) {
      path = ini->ReadString(kFoldersSection, FolderKey(key_prefix), "");
    }
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
  // An absent key reads as "", which fails IsFolder. So does a folder removed since it was saved;
  // both give null rather than an entry for a path that is not there.
  if (!IsFolder(path)) return nullptr;
  return std::make_unique<TDriveDataEntFolder>(path);
}

void TDriveDataEntFolder::SaveToOptions(TOptions* options, int32_t key_prefix) {
  if (options == nullptr) return;
  options->Open();
  try {
    if (CustomIniFile* ini = options->IniFile()) {
      ini->WriteString(kFoldersSection, FolderKey(key_prefix), fLocationName);
    }
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
}

bool TDriveDataEntFolder::CreateNewEntries(TDriveManager* drv_mgr,
                                           std::vector<TDriveDataEntBase*>& list) {
  // The chooser is copied under the lock and called after it is released. A long-running dialog
  // therefore does not block SetFolderChooser on another thread.
  TFolderChooser chooser;
  {
    std::scoped_lock lock(g_chooser_lock);
    chooser = g_chooser;
  }
  if (!chooser || drv_mgr == nullptr) return false;
  TOptions* options = drv_mgr->Options();
  const std::optional<std::string> chosen = chooser(DriveOptionStr(options, "LASTFolder"));
  if (!chosen) return false;
  for (const auto& entry : drv_mgr->Drives()) {
    const auto* folder = dynamic_cast<const TDriveDataEntFolder*>(entry.get());
    // Paths are compared as exact strings, so two spellings of the same folder count as different
    // entries.
    if (folder != nullptr && folder->fLocationName == *chosen) {
      list.push_back(entry.get());
      return false;
    }
  }
  auto entry = std::make_shared<TDriveDataEntFolder>(*chosen);
  // The raw pointer goes into list before the shared_ptr moves into the manager. The manager's
  // ownership is what keeps that pointer valid.
  list.push_back(entry.get());
  drv_mgr->AddDrive(std::move(entry));
  // The last-folder option changes only when a new entry was added, not when an existing one was
  // matched.
  SetDriveOptionStr(options, "LASTFolder", *chosen);
  return true;
}

void TDriveDataEntFolder::Assign(const TDataInfo* a_source) {
  TDriveDataEntBase::Assign(a_source);
  if (const auto* source = dynamic_cast<const TDriveDataEntFolder*>(a_source)) {
    // A source of any other kind contributes only the base fields, and the current path is kept.
    fLocationName = source->fLocationName;
  }
}

void TDriveDataEntFolder::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  WriteSaveStreamString(stm_data, fLocationName);
}

void TDriveDataEntFolder::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  // Must read fields in the same order SaveToStream writes them: base record first, then the path
  // string.
  fLocationName = ReadStoredSaveStreamString(stm_data);
}

}  // namespace ds
