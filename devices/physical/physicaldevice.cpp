#include "devices/physical/physicaldevice.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "devices/physical/SPTI.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/system/UtilsEx.h"
#include "foundation/trace/UDebug.h"
#include "platform/AsciiCase.h"

namespace ds {

namespace {

constexpr uint32_t kCdSectorSize = 2048;
constexpr std::string_view kCdRomPrefix = "\\\\.\\CDROM";

// The letter of a drive-letter path as typed, else 0.
char LetterOfPath(std::string_view path) { return IsDriveLetterPath(path) ? path[4] : 0; }

// A descriptor string ends at its first zero byte.
std::string UpToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

// The family code of a system version: 1 Windows 95, 2 Windows 98 and ME, 4 the NT family
// (this system on Linux), 0 unknown.
uint8_t SystemTypeOf(TWindowsVersion version) {
  switch (version) {
    case wvUnknown:
      return kSystemTypeUnknown;
    case wvWin95:
      return 1;
    case wvWin98:
    case wvWinME:
      return 2;
    default:
      return kSystemTypeNT;
  }
}

}  // namespace

bool IsDriveLetterPath(std::string_view path) {
  // Only the first, fifth and sixth characters are tested, so "\\?\C:" is a drive-letter
  // path as well as "\\.\C:", just as the device layer takes either prefix.
  if (path.size() != 6 || path[0] != '\\' || path[5] != ':') return false;
  const char letter = path[4];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

const DataStreamClassInfo& TPhysicalDevice::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TPhysicalDevice>(
      "physicaldevice.TPhysicalDevice", "TPhysicalDevice", &TDeviceStream::StaticClass());
  return info;
}

TPhysicalDevice::TPhysicalDevice(DeviceLayer& layer) : FLayer(layer) { InitDevice(); }

TPhysicalDevice::TPhysicalDevice(std::string device_v, char alt_drive_letter, DeviceLayer& layer)
    : TDeviceStream(std::move(device_v)), FLayer(layer) {
  InitDevice();
  FDriveLetter = alt_drive_letter != 0 ? alt_drive_letter : LetterOfPath(FDeviceName);
}

TPhysicalDevice::~TPhysicalDevice() { CloseDevice(); }

void TPhysicalDevice::InitDevice() {
  // The legacy Windows 95/98/ME driver paths do not exist here: only the NT family opens.
  FSystemType = SystemTypeOf(GetWindowsVersion());
  FShownOSMessage = false;
  FParentData = nullptr;
  FDriveNumber = -1;
  FUseSPTI = false;
  FUseSPTIIfAvailable = true;
  FDeviceHandle.reset();
  FTotalSectors = 0;
  FSectorSize = 0;
  ClearIdentity();
  FState = 0;
}

void TPhysicalDevice::ClearIdentity() {
  FBusType = 0;
  FVendorID.clear();
  FProductID.clear();
  FProductRevision.clear();
  FDeviceGUID.clear();
  FSerialNumber = 0;
  FVolumeLabel.clear();
  FFileSystemString.clear();
}

void TPhysicalDevice::ClearDeviceInfo() {
  FDriveType = dtUnknown;
  SetSize(0);
  FCylinders = 0;
  FTracksPerCylinder = 0;
  FSectorsPerTrack = 0;
  FDeviceSize = 0;
  FDeviceFreeSize = 0;
  FTotalSectors = 0;
  FSectorSize = 0;
  FSerialNumberStr.clear();
  ClearIdentity();
}

bool TPhysicalDevice::CloseDevice() {
  FDeviceHandle.reset();
  FDeviceNode.clear();
  InvalidatePage();
  return true;
}

bool TPhysicalDevice::OpenDevice(const std::string& device_str, int32_t mode) {
  ClearDeviceInfo();
  FDeviceName = device_str;
  FDriveLetter = LetterOfPath(device_str);
  FUseSPTI = false;
  FExtents.Clear();
  FDriveNumber = -1;
  CloseDevice();  // also forgets the page: it held another device's sectors
  FOpenFailure.clear();
  if (FSystemType != kSystemTypeNT) {
    FOpenFailure = "this system type has no devices";
    return false;
  }

  // Both Windows opens (unbuffered for pass-through, buffered otherwise) are the same
  // read-only open here, so the handle that was asked about pass-through is kept.
  OpenResult opened = FLayer.names.Open(device_str);
  if (!opened.handle) {
    // The layer's reason (no such drive, access denied, another device now) is for the trace.
    Debugger().SendEvent("OpenDevice", "%s Code: %u",
                         TraceArgs(opened.status.message(), opened.status.code()));
    FOpenFailure = opened.status.message().empty() ? "the device layer gave no reason"
                                                   : opened.status.message();
    return false;
  }
  FDeviceHandle = std::move(opened.handle);
  FDeviceNode = FDeviceHandle->Target().node;
  if (FUseSPTIIfAvailable && FDriveLetter == 0) {
    uint64_t last_lba = 0;
    uint32_t block_length = 0;
    if (ScsiReadCapacity(&FDeviceHandle->Scsi(), last_lba, block_length)) {
      FUseSPTI = last_lba != 0 && block_length != 0;
      FMaxReadSectors = kMaxReadSectors;
    }
  }
  ReadDeviceInfo(device_str);
  return true;
}

void TPhysicalDevice::SetSizesFromSectors() {
  const int64_t bytes =
      CheckedMul<int64_t>(FTotalSectors, FSectorSize).value_or(std::numeric_limits<int64_t>::max());
  SetSize(bytes);
  FDeviceFreeSize = bytes;
  FDeviceSize = bytes;
}

void TPhysicalDevice::ReadDeviceInfo(const std::string& path) {
  ClearDeviceInfo();
  RawDeviceHandle* handle = FDeviceHandle.get();
  if (handle != nullptr) {
    try {
      ReadExtents(*handle);
      if (FDriveLetter != 0) FDeviceGUID = FLayer.probe.VolumeGuidPath(*handle);
      ReadGeometry(*handle, path);
      if (IsDriveLetterPath(path)) ReadVolumeInfoFrom(*handle);
      ReadScsiIdentity(path);
      ReadStorageDescriptor(*handle);
    } catch (const std::exception&) {
      FDriveType = dtUnknown;
    }
  }
  FPhysicalSectorSize = 0;
  if (handle != nullptr) {
    try {
      FPhysicalSectorSize = FLayer.probe.PhysicalSectorSize(*handle).value_or(0);
    } catch (const std::exception&) {
      FPhysicalSectorSize = 0;
    }
  }
}

void TPhysicalDevice::ReadExtents(RawDeviceHandle& handle) {
  FExtents.Clear();
  FDriveNumber = -1;
  if (const auto extents = FLayer.probe.VolumeExtents(handle)) {
    for (const DiskExtent& e : *extents) FExtents.AddThree(e.disk_number, e.start, e.length);
    if (!extents->empty()) FDriveNumber = extents->front().disk_number;
    return;
  }
  // Not a volume: the partitions of the disk's layout, however many there are.
  if (const auto layout = FLayer.probe.PartitionLayout(handle)) {
    for (const DiskExtent& e : *layout) {
      if (e.length > 0) FExtents.AddThree(-1, e.start, e.length);
    }
  }
}

void TPhysicalDevice::ReadGeometry(RawDeviceHandle& handle, const std::string& path) {
  const auto g = FLayer.probe.Geometry(handle);
  if (!g) return;
  FSectorSize = g->bytes_per_sector;
  FCylinders = g->cylinders;
  FTracksPerCylinder = g->tracks_per_cylinder;
  FSectorsPerTrack = g->sectors_per_track;
  FTotalSectors = CheckedMul<int64_t>(CheckedAdd<int64_t>(FCylinders, 1).value_or(0),
                                      int64_t{g->sectors_per_track} * g->tracks_per_cylinder)
                      .value_or(0);
  if (g->media_type == kMediaRemovable || g->media_type == kMediaFixed) {
    if (const auto p = FLayer.probe.PartitionInfo(handle)) {
      // A sector size of 0 tells no sector count.
      if (g->bytes_per_sector != 0) FTotalSectors = p->length / g->bytes_per_sector;
      FState = p->bootable ? kStateBootable : 0;
    }
  }
  FDriveType = dtFixed;
  if (g->bytes_per_sector == kCdSectorSize && AsciiUpperCopy(path).starts_with(kCdRomPrefix)) {
    FDriveType = dtDVDorCD;
  }
  FDeviceName = path;
  FSerialNumberStr.clear();
  SetSizesFromSectors();
}

void TPhysicalDevice::ReadScsiIdentity(const std::string& path) {
  FDeviceDesc = path;
  if (!FUseSPTI) return;
  ScsiTransport* scsi = &FDeviceHandle->Scsi();
  TDRIVE_SPEC spec;
  if (GetDriveSpec(scsi, spec)) {
    FDeviceDesc = spec.Vendor_ID + " " + spec.Product_ID + " " + spec.Product_version + " " +
                  spec.Vendor_info;
  }
  // The capacity the disk reports wins over a smaller partition length, whether or not the
  // disk told its identity.
  uint64_t last_lba = 0;
  uint32_t block_length = 0;
  if (!ScsiReadCapacity(scsi, last_lba, block_length) || block_length == 0) return;
  if (last_lba >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  const auto total = static_cast<int64_t>(last_lba) + 1;
  const auto bytes = CheckedMul<int64_t>(total, block_length);
  if (!bytes || *bytes <= Size()) return;
  FTotalSectors = total;
  FSectorSize = block_length;
  SetSizesFromSectors();
}

void TPhysicalDevice::ReadStorageDescriptor(RawDeviceHandle& handle) {
  const auto d = FLayer.probe.Storage(handle);
  if (!d) return;
  FBusType = d->bus_type;
  // A volume's serial text is its volume serial, set before: the descriptor's serial is a
  // disk's and never replaces it.
  if (FDriveLetter == 0) FSerialNumberStr = UpToZero(d->serial);
  FVendorID = UpToZero(d->vendor);
  FProductID = UpToZero(d->product);
  FProductRevision = UpToZero(d->revision);
}

void TPhysicalDevice::ReadVolumeInfoFrom(RawDeviceHandle& handle) {
  const auto v = FLayer.probe.VolumeInfo(handle);
  if (!v) return;
  FVolumeLabel = v->label;
  FFileSystemString = v->file_system;
  FSerialNumber = v->serial;
  FSerialNumberStr = fmt::format("{:04X}-{:04X}", FSerialNumber >> 16, FSerialNumber & 0xFFFF);
  // A size the system cannot tell is -1: it never replaces a size.
  if (FDeviceFreeSize == 0 && v->free_bytes > 0) FDeviceFreeSize = v->free_bytes;
  if (FDeviceSize == 0 && v->total_bytes > 0) FDeviceSize = v->total_bytes;
}

void TPhysicalDevice::ReadVolumeInfo(const std::string& str) {
  if (str.size() < 2 || str[1] != ':') return;
  const std::string name = "\\\\.\\" + str.substr(0, 2);
  if (!IsDriveLetterPath(name)) return;
  try {
    if (FDeviceHandle && FDeviceHandle->Target().kind == DeviceNameKind::DriveLetter &&
        AsciiUpper(FDeviceHandle->Target().name[4]) == AsciiUpper(str[0])) {
      ReadVolumeInfoFrom(*FDeviceHandle);
      return;
    }
    OpenResult opened = FLayer.names.Open(name);
    if (opened.handle) ReadVolumeInfoFrom(*opened.handle);
  } catch (const std::exception&) {
    // Nothing changes when the volume cannot be queried.
  }
}

std::string TPhysicalDevice::VolumeOS(const std::string& a_drive, DeviceLayer& layer) {
  if (a_drive.size() < 2 || a_drive[1] != ':') return "";
  const std::string name = "\\\\.\\" + a_drive.substr(0, 2);
  if (!IsDriveLetterPath(name)) return "";
  try {
    OpenResult opened = layer.names.Open(name);
    if (!opened.handle) return "";
    const auto v = layer.probe.VolumeInfo(*opened.handle);
    if (!v) return "";
    return v->file_system;
  } catch (const std::exception&) {
    return "";
  }
}

bool TPhysicalDevice::ReadRawSectors(int64_t sector, int32_t number, void* buf) {
  if (buf == nullptr || !FDeviceHandle || sector < 0) return false;
  const auto count = static_cast<uint16_t>(number & 0xFFFF);
  const size_t bytes = size_t{count} * FSectorSize;
  const std::span<uint8_t> buffer(static_cast<uint8_t*>(buf), bytes);
  if (FUseSPTI) {
    if (ScsiReadSectors(&FDeviceHandle->Scsi(), static_cast<uint64_t>(sector), count, buffer,
                        FSectorSize)) {
      return true;
    }
    std::memset(buf, 0, bytes);  // a failed command's buffer holds nothing of the disk
    return false;
  }
  if (FSystemType != kSystemTypeNT) {
    FShownOSMessage = true;
    return false;
  }
  if (bytes == 0) return false;
  const auto offset = CheckedMul<int64_t>(sector, FSectorSize);
  if (!offset) return false;
  // A read that ends short is a failure: the bytes it did not deliver are zeros, never what
  // the buffer held before, and the caller records those sectors as unreadable.
  const ReadResult r = FDeviceHandle->ReadAt(*offset, buffer);
  if (r.bytes >= bytes && r.error == 0) return true;
  const size_t delivered = std::min(r.bytes, bytes);
  std::memset(static_cast<uint8_t*>(buf) + delivered, 0, bytes - delivered);
  return false;
}

int32_t TPhysicalDevice::MaxCombinedSectors() const {
  if (FUseSPTI || FSystemType != kSystemTypeNT || FSectorSize == 0) return 0;
  return static_cast<int32_t>(std::min<uint32_t>(kMaxCombinedReadBytes / FSectorSize, 0xFFFF));
}

void TPhysicalDevice::SetInfo() {
  // A tape's media settings are left as they are: its calls have nothing to do here.
  OpenDevice(FDeviceName, 0);
  TDeviceStream::SetInfo();
}

void TPhysicalDevice::Assign(TDataStream* a_source) {
  TDeviceStream::Assign(a_source);
  SetInfo();
}

}  // namespace ds
