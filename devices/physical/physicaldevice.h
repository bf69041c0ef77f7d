#pragma once
// physicaldevice: a disk, volume, snapshot volume, CD drive or tape opened read-only by its
// drive name ("\\.\PHYSICALDRIVE0", "\\.\C:") and read sector by sector; DeviceNode tells the
// Linux node behind the name. One thread at a time; several objects may hold the same device.
#include <cstdint>
#include <string>

#include "devices/physical/devicestream.h"
#include "foundation/containers/threelist.h"
#include "platform/Devices.h"

namespace ds {

// The system family FSystemType names: the NT family is the only one this system runs as.
constexpr uint8_t kSystemTypeUnknown = 0;
constexpr uint8_t kSystemTypeNT = 4;
// FState of a bootable partition.
constexpr uint8_t kStateBootable = 0x80;

// The most bytes one positioned read of a long stream read takes.
constexpr uint32_t kMaxCombinedReadBytes = 2 * 1024 * 1024;

// OpenDevice opens the name through the device layer and gathers what the device tells of
// itself: extents, volume GUID, geometry and size, volume information, SCSI identity, bus
// and identity strings, physical sector size. A device that is not a drive letter and
// answers READ CAPACITY with a non-zero last block and block length is read by SCSI READ
// commands (pass-through); every other device, and one that refuses pass-through, is read
// by positioned reads. Nothing is ever written: the layer opens every node read-only and
// has no write path.
class TPhysicalDevice : public TDeviceStream {
 public:
  // Closed, pass-through allowed, an empty extent list.
  explicit TPhysicalDevice(DeviceLayer& layer = DefaultDeviceLayer());
  // As above with the device path; the drive letter is alt_drive_letter when that is not 0,
  // else the letter of a drive-letter path ("\\.\" + letter + ":", as typed), else 0.
  // Nothing is opened.
  TPhysicalDevice(std::string device_v, char alt_drive_letter,
                  DeviceLayer& layer = DefaultDeviceLayer());
  ~TPhysicalDevice() override;

  // Opens device_str read-only and gathers its information; mode is not used. False when
  // the device cannot be opened (the information fields stay cleared; the device layer's
  // reason goes to the trace as event "OpenDevice"). True otherwise, even when every query
  // failed.
  bool OpenDevice(const std::string& device_str, int32_t mode) override;
  // Closes the device when it is open; always true.
  bool CloseDevice() override;
  // Reads number (its low 16 bits) whole sectors at sector by pass-through or positioned
  // reads. False when the device did not deliver every byte; bytes not delivered are zeros.
  bool ReadRawSectors(int64_t sector, int32_t number, void* buf) override;
  // Up to kMaxCombinedReadBytes of sectors on positioned reads; 0 on pass-through, whose
  // commands keep to the window size.
  int32_t MaxCombinedSectors() const override;
  // Reopens DeviceName (tapes need nothing more here), then the data-stream change hook.
  void SetInfo() override;
  // The position and size of a_source, then SetInfo.
  void Assign(TDataStream* a_source) override;
  // Volume information of a drive given as a letter and a colon ("C:"): label, file system,
  // serial and its text, and the free and total size where this device does not know them.
  // Nothing changes when the volume cannot be queried.
  void ReadVolumeInfo(const std::string& str);
  // The file-system name ("NTFS", "FAT32", "ext4") of the volume whose root is a_drive
  // ("C:" or "C:\"); empty when the volume cannot be queried.
  static std::string VolumeOS(const std::string& a_drive,
                              DeviceLayer& layer = DefaultDeviceLayer());

  char DriveLetter() const { return FDriveLetter; }
  void SetDriveLetter(char value) { FDriveLetter = value; }
  int32_t DriveNumber() const { return FDriveNumber; }
  uint8_t SystemType() const { return FSystemType; }
  const std::string& SerialNumberStr() const { return FSerialNumberStr; }
  const std::string& VendorID() const { return FVendorID; }
  const std::string& ProductID() const { return FProductID; }
  const std::string& ProductRevision() const { return FProductRevision; }
  const std::string& DeviceGUID() const { return FDeviceGUID; }
  void SetDeviceGUID(std::string value) { FDeviceGUID = std::move(value); }
  uint32_t SerialNumber() const { return FSerialNumber; }
  const std::string& VolumeLabel() const { return FVolumeLabel; }
  const std::string& FileSystemString() const { return FFileSystemString; }
  bool isSTPI() const { return FUseSPTI; }
  bool UseSPTIIfAvailable() const { return FUseSPTIIfAvailable; }
  void SetUseSPTIIfAvailable(bool value) { FUseSPTIIfAvailable = value; }
  const TThreeList& Extents() const { return FExtents; }
  uint32_t BusType() const { return FBusType; }
  uint8_t State() const { return FState; }
  void SetState(uint8_t value) { FState = value; }
  // The Linux node the name resolved to at the last open; empty while none is open.
  const std::string& DeviceNode() const { return FDeviceNode; }
  // Why the last OpenDevice failed, as the device layer says it ("... is not served: ...");
  // empty after one that succeeded.
  const std::string& OpenFailure() const { return FOpenFailure; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void InitDevice();
  void ClearDeviceInfo();
  // Bus, identity strings, GUID, volume serial, label and file system.
  void ClearIdentity();
  void ReadDeviceInfo(const std::string& path);
  void ReadExtents(RawDeviceHandle& handle);
  void ReadGeometry(RawDeviceHandle& handle, const std::string& path);
  void ReadScsiIdentity(const std::string& path);
  void ReadStorageDescriptor(RawDeviceHandle& handle);
  void ReadVolumeInfoFrom(RawDeviceHandle& handle);
  // Stream size, free size and device size := total sectors x sector size.
  void SetSizesFromSectors();

  DeviceLayer& FLayer;
  bool FShownOSMessage = false;
  char FDriveLetter = 0;
  int32_t FDriveNumber = -1;
  uint8_t FSystemType = kSystemTypeUnknown;
  std::string FSerialNumberStr;
  std::string FVendorID, FProductID, FProductRevision;
  std::string FDeviceGUID;
  uint32_t FSerialNumber = 0;
  std::string FVolumeLabel;
  std::string FFileSystemString;
  bool FUseSPTI = false;
  bool FUseSPTIIfAvailable = true;
  TThreeList FExtents;
  uint32_t FBusType = 0;
  uint8_t FState = 0;
  std::string FDeviceNode;
  std::string FOpenFailure;
};

// True for a drive-letter path ("\\.\" + a letter + ":"): six characters, a backslash
// first, a letter A-Z or a-z fifth and a colon sixth, so "\\?\C:" is one too.
bool IsDriveLetterPath(std::string_view path);

}  // namespace ds
