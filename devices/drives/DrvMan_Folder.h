#pragma once
// DrvMan_Folder: a folder the user named (TDriveDataEntFolder), kept in option section
// "Folders" ("Folders" = n, "Folder0" .. "Folder{n-1}"). A folder has no raw stream. Entries
// are built by one thread; the folder chooser is safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devices/drives/DriveManager.h"

namespace ds {

// Asks the user for a folder, starting at start_folder; nullopt when the user cancels. The
// application installs one (a console prompt, a dialog); without one no folder is chosen.
using TFolderChooser = std::function<std::optional<std::string>(const std::string& start_folder)>;
void SetFolderChooser(TFolderChooser chooser);

// Record: fields 1 to 8 of the drive-entry record, then the path as a string field. A loaded
// path is only a name; the entry opens nothing.
inline constexpr std::string_view kFoldersSection = "Folders";

class TDriveDataEntFolder : public TDriveDataEntFolderStub {
 public:
  // Create: access mode amFile, bus 0.
  TDriveDataEntFolder() { FAccessMode = amFile; }
  // CreatewData: size 0, the path and the volume name.
  explicit TDriveDataEntFolder(std::string folder_name);

  // The entry of "Folder" + key_prefix in section "Folders" when that folder exists; else
  // null.
  static std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                              int32_t key_prefix);
  // Asks the chooser for a folder. A folder the manager already lists: that entry goes into
  // list (not owned there) and the result is false. Otherwise a new entry joins the manager
  // and list, "LASTFolder" takes the path, and the result is true.
  static bool CreateNewEntries(TDriveManager* drv_mgr, std::vector<TDriveDataEntBase*>& list);

  std::string ddeDeviceName() const override { return fLocationName; }
  std::string ddeDeviceDescription() const override { return fLocationName; }
  void SetddeDeviceDescription(std::string_view value) override {}
  std::string ddeDeviceVolumeName() const override { return fLocationName; }
  TDeviceType ddeDeviceType() const override { return devFolder; }
  void SaveToOptions(TOptions* options, int32_t key_prefix) override;
  void Assign(const TDataInfo* a_source) override;
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;

  const std::string& LocationName() const { return fLocationName; }

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string fLocationName;
};

// Registers the folder drive kind with the device-data factory at start-up. Called by the library's
// start-up (RegisterXModules), before InitModules.
void RegisterFolderModule();

}  // namespace ds
