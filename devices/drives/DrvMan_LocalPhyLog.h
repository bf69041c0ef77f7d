#pragma once
// DrvMan_LocalPhyLog: the drives on the machine itself: volumes with drive letters
// (TDriveDataEntLogical), disks "\\.\PHYSICALDRIVE0" to 255 (TDriveDataEntPhysical) and
// snapshot volumes (TDriveDataEntShadow), found by scans on the drive manager's load thread
// that open every candidate read-only. A dm or md volume the layer cannot see has no extents.
// The scans are for the load thread; the lookups are safe from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "platform/Devices.h"

namespace ds {

class TListOfEntries;
class TPhysicalDevice;

struct TLogicalDriveItem {
  std::string DriveLetter;     // the letter alone
  int64_t StartingExtent = 0;  // sectors
  int32_t MBRIndex = 0;
  bool Bootable = false;
};
using PhysDrNumber = std::vector<int32_t>;

// The last disk and snapshot number the scans try.
inline constexpr uint32_t kMaxScannedDriveNumber = kMaxServedDriveNumber;

class TDriveDataEntLogical : public TDriveDataEntLogicalStub {
 public:
  using TDriveDataEntLogicalStub::TDriveDataEntLogicalStub;

  // The volumes of the machine, appended to the manager's list; true when one was added.
  static bool LocateLocalDrives(TDriveManager* dm);
  // A device over the entry's name, narrowed to the selected extent; the caller owns it.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  // The local-device metadata, then "Device Serial Number" where the entry has none.
  void AddMetaData(TDataEntry* device_entry) override;

  // The entry of one drive given as a letter and a colon ("C:"); null when it does not open,
  // has no extents, or anything fails.
  static std::unique_ptr<TDriveDataEntLogical> GetPartiton(
      bool use_spti_if_available, std::string_view a_drive,
      DeviceLayer& layer = DefaultDeviceLayer());
  // Empties list and adds the entry of every letter with an extent on the disk; true when one
  // was added. The caller owns the entries. "IgnoreFloppies" is read from options, or from
  // the process's options when null.
  static bool GetPartitonsByPhysicalDrive(
      bool use_spti_if_available, int32_t i_physical_drive,
      std::vector<std::unique_ptr<TDriveDataEntLogical>>& partition_list,
      DeviceLayer& layer = DefaultDeviceLayer(), TOptions* options = nullptr);
  // One item per letter C to Z with an extent on the disk; a letter whose block size is
  // unknown (0) is left out rather than divided by.
  static std::vector<TLogicalDriveItem> GetDriveLettersByPhysicalDrive(
      bool use_spti_if_available, int32_t i_physical_drive,
      DeviceLayer& layer = DefaultDeviceLayer());

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }
};

class TDriveDataEntPhysical : public TDriveDataEntPhysicalStub {
 public:
  using TDriveDataEntPhysicalStub::TDriveDataEntPhysicalStub;

  static bool LocateLocalDrives(TDriveManager* dm);
  // Opened with pass-through allowed, whatever the entry's flag.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  void AddMetaData(TDataEntry* device_entry) override;

  // The entry of one disk; null when it does not open.
  static std::unique_ptr<TDriveDataEntPhysical> GetPhysicalDrive(
      const std::string& dev_name, bool use_spti_if_available,
      DeviceLayer& layer = DefaultDeviceLayer());
  static std::unique_ptr<TDriveDataEntPhysical> GetPhysicalDrive(
      uint16_t number, bool use_spti_if_available, DeviceLayer& layer = DefaultDeviceLayer());
  // The disks that open, are neither removable nor without a root, and report no size; true
  // when any disk opened.
  static bool LocateFailedDrives(bool use_spti_if_available, PhysDrNumber& a_phys_dr_number,
                                 DeviceLayer& layer = DefaultDeviceLayer());

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }
};

class TDriveDataEntShadow : public TDriveDataEntShadowStub {
 public:
  using TDriveDataEntShadowStub::TDriveDataEntShadowStub;

  static bool LocateLocalDrives(TDriveManager* dm);
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  // "Device Serial Number" only when the serial, trimmed of spaces, is not empty.
  void AddMetaData(TDataEntry* device_entry) override;

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }
};

// The description texts; the floppy and volume texts begin with the letter.
std::string FloppyDescription(char letter);
std::string VolumeDescription(char letter);
std::string PhysicalDriveDescription(std::string_view path_or_number);

// Registers the logical, physical and shadow-copy kinds with the device-data factory at start-up.
// Called by the library's start-up (RegisterXModules), before InitModules.
void RegisterLocalDrivesModule();

}  // namespace ds
