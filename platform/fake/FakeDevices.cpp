/*
 * Keeps drives in memory, keyed by canonical name. AddDrive builds a FakeDrive that the map shares
 * with every FakeRawDeviceHandle that Open creates, so a test holding the returned pointer sees
 * reads, opens and live handles as they happen. ReadAt serves bytes from data, cut short by
 * data_end, by the first bad sector in range or by the read limit. The probe answers from a table
 * keyed by name and logs each query. Namespace calls take FLock; handle reads and probe calls do
 * not.
 */
#include "platform/fake/FakeDevices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/WinError.h"

namespace ds {

namespace {

// The canonical form of a name, or the text as given when it is no drive name.
std::string CanonicalName(std::string_view name) {
  // Two spellings of one drive name map to the same key this way; a name that does not parse is
  // kept as typed.
  const auto parsed = ParseDeviceName(name);
  return parsed ? parsed->Canonical() : std::string(name);
}

}  // namespace

FakeRawDeviceHandle::FakeRawDeviceHandle(std::shared_ptr<FakeDrive> drive)
    : FDrive(std::move(drive)) {
  // The shared pointer keeps the drive alive after RemoveDrive; the destructor lowers the count
  // again.
  ++FDrive->open_handles;
}

FakeRawDeviceHandle::~FakeRawDeviceHandle() { --FDrive->open_handles; }

ReadResult FakeRawDeviceHandle::ReadAt(int64_t offset, std::span<uint8_t> buffer) {
  FakeDrive& d = *FDrive;
  // The call is logged before any check, so refused and failing reads also appear in reads.
  d.reads.push_back({offset, buffer.size()});
  ReadResult r;
  if (offset < 0) {
    r.error = kErrorInvalidParameter;
    return r;
  }
  if (d.max_read_bytes && buffer.size() > *d.max_read_bytes) {
    r.error = kErrorIoDevice;
    return r;
  }
  // end starts as the readable end, the shorter of data and data_end.
  int64_t end = static_cast<int64_t>(d.data.size());
  if (d.data_end) end = std::min(end, *d.data_end);
  uint32_t stop_error = kErrorHandleEof;
  // A sector size of 0 is treated as 512, so the byte offsets computed below stay meaningful.
  const int64_t sector = d.sector_size == 0 ? 512 : d.sector_size;
  // bad_sectors is ordered, so the loop skips sectors lying wholly before offset and stops at the
  // first one that is not. For example, with 512-byte sectors, bad {2}, offset 0 and a 2048-byte
  // buffer, bad_start 1024 lies inside the read, so end becomes 1024 and the read delivers 1024
  // bytes with kErrorIoDevice.
  for (const int64_t bad : d.bad_sectors) {
    const int64_t bad_start = bad * sector;
    if (bad_start + sector <= offset) continue;
    if (bad_start < end && bad_start < offset + static_cast<int64_t>(buffer.size())) {
      // Taking the max with offset means a read that starts inside a bad sector delivers nothing:
      // offset 1100 with bad_start 1024 gives end 1100.
      end = std::max(offset, bad_start);
      stop_error = kErrorIoDevice;
    }
    break;
  }
  // This clamps at 0 when offset is at or past end, so nothing is copied.
  const int64_t available = std::max<int64_t>(0, end - offset);
  r.bytes = static_cast<size_t>(std::min<int64_t>(available, static_cast<int64_t>(buffer.size())));
  if (r.bytes > 0) std::memcpy(buffer.data(), d.data.data() + offset, r.bytes);
  // A short read reports why it stopped: kErrorHandleEof at the end of data, kErrorIoDevice at a
  // bad sector. An empty buffer reports no error.
  if (r.bytes < buffer.size()) r.error = stop_error;
  return r;
}

// Without a FakeScsiTarget, the handle's own NoScsiTransport answers, so a reference is returned
// either way.
ScsiTransport& FakeRawDeviceHandle::Scsi() {
  if (FDrive->scsi != nullptr) return *FDrive->scsi;
  return FNoScsi;
}

std::shared_ptr<FakeDrive> FakeDeviceNamespace::AddDrive(std::string_view name,
                                                         std::vector<uint8_t> data,
                                                         uint32_t drive_type) {
  // The drive is built before FLock is taken, since only the map insert needs the lock.
  auto drive = std::make_shared<FakeDrive>();
  const auto parsed = ParseDeviceName(name);
  drive->target.name = CanonicalName(name);
  // A name that does not parse is recorded as a LinuxPath.
  drive->target.kind = parsed ? parsed->kind : DeviceNameKind::LinuxPath;
  drive->target.node = fmt::format("fake:{}", drive->target.name);
  drive->target.drive_type = drive_type;
  // Only physical drives get a disk number; other kinds keep the default.
  if (parsed && parsed->kind == DeviceNameKind::PhysicalDrive) {
    drive->target.disk_number = static_cast<int32_t>(parsed->number);
  }
  drive->data = std::move(data);
  std::scoped_lock lock(FLock);
  // Assigning by canonical name replaces an earlier drive of that name, while handles already open
  // on the old one keep it.
  FDrives[drive->target.name] = drive;
  return drive;
}

void FakeDeviceNamespace::RemoveDrive(std::string_view name) {
  std::scoped_lock lock(FLock);
  FDrives.erase(CanonicalName(name));
}

std::shared_ptr<FakeDrive> FakeDeviceNamespace::Drive(std::string_view name) {
  std::scoped_lock lock(FLock);
  const auto it = FDrives.find(CanonicalName(name));
  return it == FDrives.end() ? nullptr : it->second;
}

void FakeDeviceNamespace::Refresh() {
  std::scoped_lock lock(FLock);
  ++FRefreshes;
}

// The caller holds FLock. status may be null when only the drive is wanted, as in DriveType; a
// found drive sets it to Ok.
std::shared_ptr<FakeDrive> FakeDeviceNamespace::FindLocked(std::string_view name, Status* status) {
  const auto it = FDrives.find(CanonicalName(name));
  if (it == FDrives.end()) {
    if (status != nullptr) {
      *status = Status(kErrorFileNotFound, fmt::format("{} does not exist", name));
    }
    return nullptr;
  }
  if (status != nullptr) *status = Status::Ok();
  return it->second;
}

std::optional<DeviceTarget> FakeDeviceNamespace::Resolve(std::string_view name, Status* status) {
  std::scoped_lock lock(FLock);
  const auto drive = FindLocked(name, status);
  if (!drive) return std::nullopt;
  return drive->target;
}

OpenResult FakeDeviceNamespace::Open(std::string_view name) {
  std::scoped_lock lock(FLock);
  OpenResult result;
  // Stopping is checked first, so after StopOpening even an existing drive is refused, with EINTR
  // as the system error.
  if (FStopping.load()) {
    result.system_error = EINTR;
    result.status = Status(kErrorOperationAborted,
                           std::string(name) + " is not opened: the program is stopping");
    return result;
  }
  const auto drive = FindLocked(name, &result.status);
  if (!drive) return result;
  // The errno becomes both system_error and, through WinErrorFromErrno, the status code. opens
  // counts only the opens that succeed.
  if (drive->open_error != 0) {
    result.system_error = drive->open_error;
    result.status = Status(WinErrorFromErrno(drive->open_error),
                           drive->target.name + " (" + drive->target.node + ") cannot be opened: " +
                               std::generic_category().message(drive->open_error));
    return result;
  }
  ++drive->opens;
  result.handle = std::make_unique<FakeRawDeviceHandle>(drive);
  return result;
}

uint32_t FakeDeviceNamespace::DriveType(char letter) {
  std::scoped_lock lock(FLock);
  const auto drive = FindLocked(DriveLetterName(letter), nullptr);
  // A letter with no drive answers kDriveNoRootDir.
  return drive ? drive->target.drive_type : kDriveNoRootDir;
}

std::vector<DeviceTarget> FakeDeviceNamespace::List() {
  std::scoped_lock lock(FLock);
  std::vector<DeviceTarget> out;
  // Targets come out in canonical-name order, since FDrives is a std::map.
  for (const auto& [name, drive] : FDrives) out.push_back(drive->target);
  return out;
}

FakeProbeAnswers FakeProbeAnswers::Disk(int64_t bytes, uint32_t sector_size) {
  FakeProbeAnswers a;
  DiskGeometry g;
  g.bytes_per_sector = sector_size;
  // cylinders is bytes divided by the bytes per cylinder, rounded down; a sector size of 0 gives 0
  // cylinders rather than a division by zero.
  g.cylinders = sector_size == 0
                    ? 0
                    : bytes / (int64_t{g.tracks_per_cylinder} * g.sectors_per_track * sector_size);
  a.geometry = g;
  a.partition_info = PartitionInformation{.length = bytes};
  a.storage = StorageDescriptor{};
  a.physical_sector_size = sector_size;
  return a;
}

FakeProbeAnswers& FakeBlockDeviceProbe::For(std::string_view name) {
  // operator[] creates an empty entry on first use, so answers can be set before or after the
  // drive is added.
  return FAnswers[CanonicalName(name)];
}

const FakeProbeAnswers& FakeBlockDeviceProbe::Answers(std::string_view query,
                                                      RawDeviceHandle& handle) {
  // Lookup uses the handle's target name, which is canonical for drives from AddDrive and so
  // matches For. A name never set up gets an empty entry, so every query for it answers nothing.
  FCalls.push_back(fmt::format("{} {}", query, handle.Target().name));
  return FAnswers[handle.Target().name];
}

std::optional<std::vector<DiskExtent>> FakeBlockDeviceProbe::VolumeExtents(RawDeviceHandle& h) {
  return Answers("VolumeExtents", h).volume_extents;
}
std::optional<std::vector<DiskExtent>> FakeBlockDeviceProbe::PartitionLayout(RawDeviceHandle& h) {
  return Answers("PartitionLayout", h).partition_layout;
}
std::string FakeBlockDeviceProbe::VolumeGuidPath(RawDeviceHandle& h) {
  return Answers("VolumeGuidPath", h).volume_guid_path;
}
std::optional<DiskGeometry> FakeBlockDeviceProbe::Geometry(RawDeviceHandle& h) {
  return Answers("Geometry", h).geometry;
}
std::optional<PartitionInformation> FakeBlockDeviceProbe::PartitionInfo(RawDeviceHandle& h) {
  return Answers("PartitionInfo", h).partition_info;
}
std::optional<VolumeInformation> FakeBlockDeviceProbe::VolumeInfo(RawDeviceHandle& h) {
  return Answers("VolumeInfo", h).volume_info;
}
std::optional<StorageDescriptor> FakeBlockDeviceProbe::Storage(RawDeviceHandle& h) {
  return Answers("Storage", h).storage;
}
std::optional<uint32_t> FakeBlockDeviceProbe::PhysicalSectorSize(RawDeviceHandle& h) {
  return Answers("PhysicalSectorSize", h).physical_sector_size;
}

}  // namespace ds
