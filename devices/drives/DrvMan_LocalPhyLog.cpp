/*
 * Finds the machine's drive-letter volumes, whole disks and shadow-copy volumes, and builds a
 * drive entry for each one that opens. Each scan reuses one TPhysicalDevice and copies size,
 * access mode, bus, block size and extents into the entry through FillCommon. It then adds
 * kind-specific identity fields and hands the entry to the manager. Lookups by letter or disk
 * number build entries the same way without a manager. RequestDriveStream reopens the device by
 * the entry's stored name and narrows the stream to its extent.
 */
#include "devices/drives/DrvMan_LocalPhyLog.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "devices/drives/DriveOptions.h"
#include "devices/physical/physicaldevice.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/startup/Modules.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Registers the logical, physical and shadow kinds, in that order, when the module initialises.
void InitLocalDrivesModule() {
  TDeviceDataFactory& factory = DeviceDataFactory();
  factory.RegisterClass(&TDriveDataEntLogical::StaticClass());
  factory.RegisterClass(&TDriveDataEntPhysical::StaticClass());
  factory.RegisterClass(&TDriveDataEntShadow::StaticClass());
}

}  // namespace

void RegisterLocalDrivesModule() {
  // Placed at offset 40 from the devices module order, beside the folder kind's offset 20.
  RegisterModule(kDevicesModuleOrder + 40, InitLocalDrivesModule, nullptr);
}

namespace {

void CopyExtents(const TPhysicalDevice& dev, TThreeList& extents) {
  // Cleared first so refilling an entry replaces its extents instead of appending to them.
  extents.Clear();
  const TThreeList& source = dev.Extents();
  for (int32_t i = 0; i < source.Count(); ++i) {
    extents.AddThree(source.ValueX(i), source.ValueY(i), source.ValueZ(i));
  }
}

// The fields every local kind fills the same way from an open device.
void FillCommon(TDriveDataEntLocalDevice_wExtents& e, const TPhysicalDevice& dev) {
  e.SetddeDeviceSize(dev.DeviceSize());
  // Records SPTI access when the open device reports pass-through in use, otherwise ordinary OS
  // reads.
  e.SetddeAccessMode(dev.isSTPI() ? amSPTI : amWindows);
  e.SetddeStorageBus(dev.BusType());
  e.SetddeBlockSize(dev.LogicalSectorSize());
  CopyExtents(dev, e.ddeldEExtents());
}

bool IsListedLetterType(uint32_t type) {
  // Any other drive type the layer reports is never scanned or looked up.
  return type == kDriveUnknown || type == kDriveNoRootDir || type == kDriveRemovable ||
         type == kDriveFixed || type == kDriveRamDisk;
}

TDeviceType LetterDeviceType(uint32_t drive_type, char letter) {
  switch (drive_type) {
    case kDriveRemovable:
      // Only removable drives lettered A or B count as floppies; other removable drives are
      // devRemovable.
      return letter == 'A' || letter == 'B' ? devFloppy : devRemovable;
    case kDriveFixed:
      return devLogical;
    case kDriveRamDisk:
      return devRAM;
    // Unknown and no-root-dir letters pass IsListedLetterType but get devUnknown here.
    default:
      return devUnknown;
  }
}

std::string TrimSpaces(std::string_view s) {
  // Only the space character is trimmed. For example, "  AB " gives first 2 and last 3, so the
  // length is 3 - 2 + 1 = 2, giving "AB"; an all-space string gives "".
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// A stream over entry's device, narrowed to its selected extent; the block size follows.
std::unique_ptr<TDataStream> OpenEntryStream(TDriveDataEntLocalDevice_wExtents& entry,
                                             bool use_spti) {
  // Opened by the name stored in the entry, so a stream can be requested long after the scan that
  // built the entry.
  auto dev = std::make_unique<TPhysicalDevice>(entry.ddeDeviceName(), 0, entry.Layer());
  dev->Init();
  dev->SetUseSPTIIfAvailable(use_spti);
  std::unique_ptr<TDataStream> stream = std::move(dev);
  // SetInfo_Extents receives the owning pointer and may change it; the check below covers a null
  // result.
  entry.SetInfo_Extents(stream);
  // The entry may sit in a manager's list that other threads read: it is written only when
  // the stream tells another block size than the scan did.
  if (stream && stream->BlockSize() != entry.ddeBlockSize()) {
    entry.SetddeBlockSize(stream->BlockSize());
  }
  return stream;
}

void AddSerialMetaData(TDataEntry* device_entry, const std::string& serial) {
  // Writes the serial only when the field is registered and the entry has no value yet, so an
  // earlier serial is never overwritten.
  if (device_entry != nullptr && MetaFieldDeviceSerialNumber != nullptr &&
      MetaFieldDeviceSerialNumber->IsNull(device_entry)) {
    MetaFieldDeviceSerialNumber->SetAsString(device_entry, serial);
  }
}

}  // namespace

// For example, 'C' gives "C: Volume" and 'A' gives "A: Floppy Drive".
std::string FloppyDescription(char letter) { return fmt::format("{}: Floppy Drive", letter); }
std::string VolumeDescription(char letter) { return fmt::format("{}: Volume", letter); }
std::string PhysicalDriveDescription(std::string_view path_or_number) {
  return fmt::format("Physical Drive {}", path_or_number);
}

// ---- Logical -----------------------------------------------------------------------------

const DriveEntryClassInfo& TDriveDataEntLogical::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntLogical>(
      "DrvMan_LocalPhyLog.TDriveDataEntLogical", "TDriveDataEntLogical",
      &TDriveDataEntLogicalStub::StaticClass());
  return info;
}

bool TDriveDataEntLogical::LocateLocalDrives(TDriveManager* dm) {
  if (dm == nullptr) return false;
  DeviceLayer& layer = dm->Layer();
  // The option defaults to true, so unless it is turned off the scan begins at C and skips A and
  // B.
  const bool ignore_floppies = DriveOptionBool(dm->Options(), "IgnoreFloppies", true);
  TPhysicalDevice dev(layer);
  dev.Init();
  dev.SetUseSPTIIfAvailable(dm->UseSPTIifAvailable());
  bool added = false;
  for (char letter = ignore_floppies ? 'C' : 'A'; letter <= 'Z'; ++letter) {
    // Checked before each letter so a cancelled load stops between letters; a letter already being
    // probed still finishes.
    if (dm->LoadTerminated()) break;
    dm->SetLoadProgress(fmt::format("Scanning drive {}:", letter));
    // Progress text is set and synchronised before each probe, so the shown letter is the one
    // being opened.
    dm->SyncLoad();
    const uint32_t type = layer.names.DriveType(letter);
    if (!IsListedLetterType(type)) continue;
    // A volume that opens but reports size 0 or less is skipped, as is one that does not open.
    if (!dev.OpenDevice(DriveLetterName(letter), 0) || dev.DeviceSize() <= 0) continue;
    auto e = std::make_unique<TDriveDataEntLogical>(dev.DeviceName(), dm->UseSPTIifAvailable());
    e->SetLayer(&layer);
    const TDeviceType device_type = LetterDeviceType(type, letter);
    e->SetddeDeviceType(device_type);
    FillCommon(*e, dev);
    e->SetddeDeviceVolumeName(dev.VolumeLabel());
    e->SetddeOSType(dev.FileSystemString());
    e->SetddeDeviceSerialNumber(dev.SerialNumberStr());
    e->SetddeDeviceVendorID(dev.VendorID());
    e->SetddeDeviceProductID(dev.ProductID());
    e->SetddeDeviceProductRevision(dev.ProductRevision());
    e->SetddeDeviceGUID(dev.DeviceGUID());
    e->SetddeDeviceDescription(device_type == devFloppy ? FloppyDescription(letter)
                                                        : VolumeDescription(letter));
    dm->AddDrive(std::move(e));
    // The one device object is reused for the next letter, so it is closed after its entry is
    // filled.
    dev.CloseDevice();
    added = true;
  }
  return added;
}

std::unique_ptr<TDataStream> TDriveDataEntLogical::RequestDriveStream(TImageOptions*) {
  return OpenEntryStream(*this, FddeldUseSPTIifAvailable);
}

void TDriveDataEntLogical::AddMetaData(TDataEntry* device_entry) {
  TDriveDataEntLocalDevice::AddMetaData(device_entry);
  AddSerialMetaData(device_entry, FSerialNumber);
}

std::unique_ptr<TDriveDataEntLogical> TDriveDataEntLogical::GetPartiton(bool use_spti_if_available,
                                                                        std::string_view a_drive,
                                                                        DeviceLayer& layer) {
  try {
    if (a_drive.empty()) return nullptr;
    // Only the first character is examined; for example "d:\x" is looked up as D.
    const char letter = AsciiUpper(a_drive[0]);
    if (letter < 'A' || letter > 'Z') return nullptr;
    const uint32_t type = layer.names.DriveType(letter);
    if (!IsListedLetterType(type)) return nullptr;
    TPhysicalDevice dev(layer);
    dev.Init();
    dev.SetUseSPTIIfAvailable(use_spti_if_available);
    if (!dev.OpenDevice(DriveLetterName(letter), 0) || dev.DeviceSize() <= 0) return nullptr;
    // A volume with no extents cannot be tied to a disk, so no entry is returned.
    if (dev.Extents().Count() == 0) return nullptr;
    // The entry keeps the device's own pass-through flag after opening, not the requested one.
    auto e = std::make_unique<TDriveDataEntLogical>(dev.DeviceName(), dev.UseSPTIIfAvailable());
    e->SetLayer(&layer);
    const TDeviceType device_type = LetterDeviceType(type, letter);
    e->SetddeDeviceType(device_type);
    FillCommon(*e, dev);
    e->SetddeDeviceVolumeName(dev.VolumeLabel());
    e->SetddeOSType(dev.FileSystemString());
    e->SetddeDeviceSerialNumber(dev.SerialNumberStr());
    e->SetddeDeviceGUID(dev.DeviceGUID());
    // Unlike the scan, this lookup records the device state and leaves the vendor, product and
    // revision fields unset.
    e->SetddeState(dev.State());
    e->SetddeDeviceDescription(device_type == devFloppy ? FloppyDescription(letter)
                                                        : VolumeDescription(letter));
    return e;
  } catch (...) {
    return nullptr;
  }
}

bool TDriveDataEntLogical::GetPartitonsByPhysicalDrive(
    bool use_spti_if_available, int32_t i_physical_drive,
    std::vector<std::unique_ptr<TDriveDataEntLogical>>& partition_list, DeviceLayer& layer,
    TOptions* options) {
  // Emptied even when nothing matches, so a false result always comes with an empty list.
  partition_list.clear();
  const bool ignore_floppies =
      DriveOptionBool(options != nullptr ? options : GlobalOptions(), "IgnoreFloppies", true);
  for (char letter = ignore_floppies ? 'C' : 'A'; letter <= 'Z'; ++letter) {
    auto e = GetPartiton(use_spti_if_available, std::string(1, letter) + ":", layer);
    if (!e) continue;
    // A letter is kept only when one of its extents has X equal to the disk number.
    if (e->ddeldEExtents().FindX(i_physical_drive) < 0) continue;
    partition_list.push_back(std::move(e));
  }
  return !partition_list.empty();
}

std::vector<TLogicalDriveItem> TDriveDataEntLogical::GetDriveLettersByPhysicalDrive(
    bool use_spti_if_available, int32_t i_physical_drive, DeviceLayer& layer) {
  std::vector<TLogicalDriveItem> items;
  // Always starts at C, whatever the floppy option says.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    auto e = GetPartiton(use_spti_if_available, std::string(1, letter) + ":", layer);
    if (!e) continue;
    const int32_t index = e->ddeldEExtents().FindX(i_physical_drive);
    // A volume whose sector size is unknown gives no sector offset: it is left out.
    if (index < 0 || e->ddeBlockSize() == 0) continue;
    // Y is the extent's byte offset, divided by the block size. For example, 1048576 / 512 gives
    // starting sector 2048. MBRIndex and Bootable are left at 0 and false.
    items.push_back({std::string(1, letter),
                     e->ddeldEExtents().ValueY(index) / static_cast<int64_t>(e->ddeBlockSize()), 0,
                     false});
  }
  return items;
}

// ---- Physical ----------------------------------------------------------------------------

const DriveEntryClassInfo& TDriveDataEntPhysical::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntPhysical>(
      "DrvMan_LocalPhyLog.TDriveDataEntPhysical", "TDriveDataEntPhysical",
      &TDriveDataEntPhysicalStub::StaticClass());
  return info;
}

bool TDriveDataEntPhysical::LocateLocalDrives(TDriveManager* dm) {
  if (dm == nullptr) return false;
  bool added = false;
  // Tries numbers 0 to kMaxScannedDriveNumber inclusive; only termination is checked, and no
  // progress text is set.
  for (uint32_t n = 0; n <= kMaxScannedDriveNumber; ++n) {
    if (dm->LoadTerminated()) break;
    auto e = GetPhysicalDrive(static_cast<uint16_t>(n), dm->UseSPTIifAvailable(), dm->Layer());
    if (!e) continue;
    dm->AddDrive(std::move(e));
    added = true;
  }
  return added;
}

std::unique_ptr<TDriveDataEntPhysical> TDriveDataEntPhysical::GetPhysicalDrive(
    const std::string& dev_name, bool use_spti_if_available, DeviceLayer& layer) {
  TPhysicalDevice dev(layer);
  dev.Init();
  dev.SetUseSPTIIfAvailable(use_spti_if_available);
  // No size check: a disk that opens with size 0 still yields an entry.
  if (!dev.OpenDevice(dev_name, 0)) return nullptr;
  auto e = std::make_unique<TDriveDataEntPhysical>(dev.DeviceName(), dev.UseSPTIIfAvailable());
  e->SetLayer(&layer);
  e->SetddeDeviceType(devPhysical);
  FillCommon(*e, dev);
  e->SetddeDeviceVolumeName(dev.DeviceDesc());
  e->SetddeDeviceSerialNumber(dev.SerialNumberStr());
  e->SetddeDeviceVendorID(dev.VendorID());
  e->SetddeDeviceProductID(dev.ProductID());
  e->SetddeDeviceProductRevision(dev.ProductRevision());
  // Built from the name as passed in, so the number overload's description shows the generated
  // device name.
  e->SetddeDeviceDescription(PhysicalDriveDescription(dev_name));
  return e;
}

std::unique_ptr<TDriveDataEntPhysical> TDriveDataEntPhysical::GetPhysicalDrive(
    uint16_t number, bool use_spti_if_available, DeviceLayer& layer) {
  return GetPhysicalDrive(PhysicalDriveName(number), use_spti_if_available, layer);
}

bool TDriveDataEntPhysical::LocateFailedDrives(bool use_spti_if_available,
                                               PhysDrNumber& a_phys_dr_number, DeviceLayer& layer) {
  // The output is emptied first, so stale numbers from an earlier call never remain.
  a_phys_dr_number.clear();
  bool opened = false;
  TPhysicalDevice dev(layer);
  dev.Init();
  dev.SetUseSPTIIfAvailable(use_spti_if_available);
  for (uint32_t n = 0; n <= kMaxScannedDriveNumber; ++n) {
    const std::string name = PhysicalDriveName(n);
    if (!dev.OpenDevice(name, 0)) continue;
    opened = true;
    // A whole disk's drive type is the one its name resolves to: removable when the kernel
    // marks the disk removable, else fixed.
    const std::optional<DeviceTarget> target = layer.names.Resolve(name, nullptr);
    // A name the layer cannot resolve is treated as fixed and so can be listed.
    const uint32_t type = target ? target->drive_type : kDriveFixed;
    if (type != kDriveNoRootDir && type != kDriveRemovable && dev.DeviceSize() == 0) {
      a_phys_dr_number.push_back(static_cast<int32_t>(n));
    }
    dev.CloseDevice();
  }
  return opened;
}

std::unique_ptr<TDataStream> TDriveDataEntPhysical::RequestDriveStream(TImageOptions*) {
  // Always allows pass-through, unlike the logical and shadow kinds, which pass their stored flag.
  return OpenEntryStream(*this, true);
}

void TDriveDataEntPhysical::AddMetaData(TDataEntry* device_entry) {
  TDriveDataEntLocalDevice::AddMetaData(device_entry);
  AddSerialMetaData(device_entry, FSerialNumber);
}

// ---- Shadow ------------------------------------------------------------------------------

const DriveEntryClassInfo& TDriveDataEntShadow::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntShadow>(
      "DrvMan_LocalPhyLog.TDriveDataEntShadow", "TDriveDataEntShadow",
      &TDriveDataEntShadowStub::StaticClass());
  return info;
}

bool TDriveDataEntShadow::LocateLocalDrives(TDriveManager* dm) {
  if (dm == nullptr) return false;
  DeviceLayer& layer = dm->Layer();
  TPhysicalDevice dev(layer);
  dev.Init();
  dev.SetUseSPTIIfAvailable(dm->UseSPTIifAvailable());
  bool added = false;
  for (uint32_t n = 0; n <= kMaxScannedDriveNumber; ++n) {
    if (dm->LoadTerminated()) break;
    if (!dev.OpenDevice(ShadowCopyName(n), 0)) continue;
    auto e = std::make_unique<TDriveDataEntShadow>(dev.DeviceName(), dm->UseSPTIifAvailable());
    e->SetLayer(&layer);
    e->SetddeDeviceType(devShadow);
    FillCommon(*e, dev);
    e->SetddeDeviceVolumeName(dev.DeviceDesc());
    e->SetddeDeviceSerialNumber(dev.SerialNumberStr());
    // For example, shadow number 2 gets the description "Physical Drive 2".
    e->SetddeDeviceDescription(PhysicalDriveDescription(std::to_string(n)));
    dm->AddDrive(std::move(e));
    added = true;
  }
  return added;
}

std::unique_ptr<TDataStream> TDriveDataEntShadow::RequestDriveStream(TImageOptions*) {
  return OpenEntryStream(*this, FddeldUseSPTIifAvailable);
}

void TDriveDataEntShadow::AddMetaData(TDataEntry* device_entry) {
  TDriveDataEntLocalDevice::AddMetaData(device_entry);
  // A serial made only of spaces is not recorded.
  if (!TrimSpaces(FSerialNumber).empty()) AddSerialMetaData(device_entry, FSerialNumber);
}

}  // namespace ds
