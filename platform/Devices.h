#pragma once
// The device layer: how the program finds, identifies and reads the machine's drives, which
// keep their Windows-form names above it ("\\.\PHYSICALDRIVE0", "\\.\C:"): DeviceNamespace
// (names, listing, read-only open), RawDeviceHandle (one open drive) and BlockDeviceProbe
// (what a drive reports), each with a Linux implementation and a fake. Read-only by
// construction: every descriptor is opened O_RDONLY and no write entry point exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Scsi.h"
#include "platform/Status.h"

namespace ds {

// Drive types as GetDriveTypeW numbers them; the drive scans compare these numbers.
constexpr uint32_t kDriveUnknown = 0;
constexpr uint32_t kDriveNoRootDir = 1;
constexpr uint32_t kDriveRemovable = 2;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kDriveRemote = 4;
constexpr uint32_t kDriveCdRom = 5;
constexpr uint32_t kDriveRamDisk = 6;

// Storage bus types as Windows numbers them (STORAGE_BUS_TYPE); records and metadata carry
// these numbers.
constexpr uint32_t kBusTypeUnknown = 0;
constexpr uint32_t kBusTypeScsi = 1;
constexpr uint32_t kBusTypeAtapi = 2;
constexpr uint32_t kBusTypeAta = 3;
constexpr uint32_t kBusType1394 = 4;
constexpr uint32_t kBusTypeSsa = 5;
constexpr uint32_t kBusTypeFibre = 6;
constexpr uint32_t kBusTypeUsb = 7;
constexpr uint32_t kBusTypeRaid = 8;
constexpr uint32_t kBusTypeIScsi = 9;
constexpr uint32_t kBusTypeSas = 10;
constexpr uint32_t kBusTypeSata = 11;
constexpr uint32_t kBusTypeSd = 12;
constexpr uint32_t kBusTypeMmc = 13;
constexpr uint32_t kBusTypeVirtual = 14;
constexpr uint32_t kBusTypeFileBackedVirtual = 15;
constexpr uint32_t kBusTypeSpaces = 16;
constexpr uint32_t kBusTypeNvme = 17;
constexpr uint32_t kBusTypeMax = 127;  // the highest number a device map may give

// Media types of the drive geometry, as Windows reports them.
constexpr uint32_t kMediaRemovable = 11;
constexpr uint32_t kMediaFixed = 12;

// The made-up geometry Windows reports for a disk of any size.
constexpr uint32_t kGeometryTracksPerCylinder = 255;
constexpr uint32_t kGeometrySectorsPerTrack = 63;

// Sector size of a regular file when the device map gives none.
constexpr uint32_t kDefaultSectorSize = 512;

// Largest number a drive name may carry ("PHYSICALDRIVE999999").
constexpr uint32_t kMaxDriveNameNumber = 999999;
// Largest disk, shadow-copy, CD or tape number that is ever served ("PHYSICALDRIVE255"): the
// drive scans stop there, so a device map entry with a higher one is refused.
constexpr uint32_t kMaxServedDriveNumber = 255;

enum class DeviceNameKind : uint8_t {
  PhysicalDrive,  // "\\.\PHYSICALDRIVE" + number
  DriveLetter,    // "\\.\" + letter + ":"
  ShadowCopy,     // "\\.\HarddiskVolumeShadowCopy" + number
  CdRom,          // "\\.\CDROM" + number
  Tape,           // "\\.\TAPE" + number
  LinuxPath,      // a path beginning with "/": used as it is (local configuration, tests)
};

struct DeviceName {
  DeviceNameKind kind = DeviceNameKind::PhysicalDrive;
  uint32_t number = 0;  // the drive number of PhysicalDrive, ShadowCopy, CdRom and Tape
  char letter = 0;      // the upper-case letter of DriveLetter
  std::string path{};   // the path of LinuxPath

  // The canonical Windows form: "\\.\PHYSICALDRIVE3", "\\.\C:", the path of a LinuxPath.
  std::string Canonical() const;
  bool operator==(const DeviceName&) const = default;
};

// Reads a drive name. The prefix is "\\.\" or "\\?\"; the rest is matched without regard to
// case, as Windows matches device names. A drive letter is exactly "\\.\" + letter + ":".
// Numbers are plain decimal without sign or leading zeros, at most kMaxDriveNameNumber.
// nullopt: not a drive name.
std::optional<DeviceName> ParseDeviceName(std::string_view name);

std::string PhysicalDriveName(uint32_t number);  // "\\.\PHYSICALDRIVE" + number
std::string DriveLetterName(char letter);        // "\\.\" + upper-case letter + ":"
std::string ShadowCopyName(uint32_t number);     // "\\.\HarddiskVolumeShadowCopy" + number

// Per-drive values a device map gives; each one left empty is found out by probing.
struct DeviceMapOptions {
  std::optional<uint32_t> drive_type;            // kDrive... number (type=)
  std::optional<uint32_t> sector_size;           // logical sector size in bytes (sector=)
  std::optional<uint32_t> physical_sector_size;  // bytes, 0 = unknown (psector=)
  std::optional<uint32_t> bus_type;              // kBusType... number (bus=)
  std::optional<std::string> vendor, product, revision, serial;
  std::optional<std::string> label, file_system;
  std::optional<uint32_t> volume_serial;  // 32-bit volume serial (volserial=)
  bool operator==(const DeviceMapOptions&) const = default;
};

// A regular file as it was when the device map was read.
struct MappedFile {
  uint64_t device = 0;  // the file system's device number
  uint64_t inode = 0;
  int64_t size = 0;  // bytes
  bool operator==(const MappedFile&) const = default;
};

// What a name resolves to. Made by DeviceNamespace::Resolve; kept by every handle.
struct DeviceTarget {
  std::string name{};  // the canonical Windows-form name (or the path of a LinuxPath)
  DeviceNameKind kind = DeviceNameKind::PhysicalDrive;
  std::string node{};   // the Linux path that is opened: a block device or a regular file
  bool mapped = false;  // named by the device map rather than found by discovery
  // major:minor of the block device (sysfs "dev"), 0 when unknown. An open checks that a
  // block-device node still has this number, so a name never slides onto another device.
  uint64_t device_number = 0;
  // The disk's sequence number (sysfs "diskseq") when discovery saw one. The kernel gives a
  // freed device number to the next disk, so an open checks this too.
  std::optional<uint64_t> diskseq{};
  std::string sysfs_dir{};            // the device's folder under <sysfs>/block, empty when none
  std::string disk_sysfs_dir{};       // the whole disk's folder (the same for a disk), or empty
  std::string kernel_name{};          // "sda1", "dm-0"; empty for regular files
  int32_t disk_number = -1;           // PHYSICALDRIVE number of the whole disk, -1 when none
  uint32_t partition_number = 0;      // sysfs partition number, 0 for a whole device
  uint32_t drive_type = kDriveFixed;  // the drive type of a letter (kDrive...)
  DeviceMapOptions options{};         // overrides from the device map
  // A regular file the device map names, as found when the map was read (node is then its
  // path without links). An open takes the node without following a link and refuses any
  // other file, so a file swapped after the map was read is never served.
  std::optional<MappedFile> mapped_file{};
  // Why the device map's target is never opened ("its folder /srv can be written by others
  // ..."); empty when it may be.
  std::string refused{};
};

// The sector size a regular file is served with: the map's, else kDefaultSectorSize.
uint32_t FileSectorSize(const DeviceTarget& target);
// A regular file's size rounded up to whole sectors of sector_size: a last partial sector is
// served padded with zeros. size itself when the rounding would overflow.
int64_t PaddedFileSize(int64_t size, uint32_t sector_size);

// Result of a positioned read. Unless every byte asked for was delivered, error is not
// kErrorSuccess: kErrorHandleEof at the end of the device, else the device's error.
struct ReadResult {
  size_t bytes = 0;    // bytes delivered from the start of the buffer
  uint32_t error = 0;  // Windows-style code; 0 only for a complete read
  bool operator==(const ReadResult&) const = default;
};

// One drive opened read-only. Reads may come from one thread at a time.
class RawDeviceHandle {
 public:
  virtual ~RawDeviceHandle() = default;
  virtual const DeviceTarget& Target() const = 0;
  // The operating-system descriptor, or -1 for a handle that has none (test doubles).
  virtual int Descriptor() const = 0;
  // Reads buffer.size() bytes at byte offset `offset`, going on after partial transfers and
  // interruptions. A short read is reported with its count and an error, never as success.
  virtual ReadResult ReadAt(int64_t offset, std::span<uint8_t> buffer) = 0;
  // The SCSI transport of this drive; a drive that does not answer SCSI refuses every
  // command (ScsiResult::sent false).
  virtual ScsiTransport& Scsi() = 0;
};

struct OpenResult {
  std::unique_ptr<RawDeviceHandle> handle{};  // null on failure
  Status status{};                            // why it failed
  int system_error = 0;  // the errno when the system refused the open; 0 otherwise
};

// Names, discovery and opening. Safe from any thread.
class DeviceNamespace {
 public:
  virtual ~DeviceNamespace() = default;
  // Looks again for devices; numbers and letters already given keep their devices.
  virtual void Refresh() = 0;
  // What a name stands for now; nullopt and a status with kErrorFileNotFound when no such
  // drive exists (status may be null).
  virtual std::optional<DeviceTarget> Resolve(std::string_view name, Status* status) = 0;
  // Resolves and opens read-only. Fails when the node is no longer the device the name was
  // given to.
  virtual OpenResult Open(std::string_view name) = 0;
  // The GetDriveTypeW answer for a letter's root: kDriveNoRootDir when no volume has it.
  virtual uint32_t DriveType(char letter) = 0;
  // Every drive that resolves now: disks by number, then letters, then shadow copies by
  // number, then CD and tape drives given by the map.
  virtual std::vector<DeviceTarget> List() = 0;
  // Lines for the operator about how drives are named: the device map's error, warnings
  // about the map file, and map targets that are refused. Empty when all is well.
  virtual std::vector<std::string> Notices() { return {}; }
  // The program is ending: no open starts from now on. Open fails (EINTR) without touching
  // the device, and a reading of the device map under way opens none of its files after the
  // one it is opening. Returns at once, also while another thread is in an open.
  virtual void StopOpening() {}
};

struct DiskExtent {
  int32_t disk_number = -1;  // PHYSICALDRIVE number; -1 for a partition of a disk's layout
  int64_t start = 0;         // bytes
  int64_t length = 0;        // bytes
  bool operator==(const DiskExtent&) const = default;
};

struct DiskGeometry {
  uint32_t bytes_per_sector = 0;
  int64_t cylinders = 0;  // bytes div (tracks x sectors x bytes per sector)
  uint32_t tracks_per_cylinder = kGeometryTracksPerCylinder;
  uint32_t sectors_per_track = kGeometrySectorsPerTrack;
  uint32_t media_type = kMediaFixed;  // kMediaRemovable or kMediaFixed
};

struct PartitionInformation {
  int64_t length = 0;     // bytes: the whole device
  bool bootable = false;  // the MBR boot flag of a partition
};

struct VolumeInformation {
  std::string label{};
  std::string file_system{};  // "NTFS", "FAT32", "FAT", "exFAT", "UDF", "CDFS", "ReFS", else
                              // the Linux type ("ext4"); empty when none is found
  uint32_t serial = 0;        // 32-bit volume serial; 0 when none
  int64_t free_bytes = -1;    // of the mounted file system; -1 when not mounted
  int64_t total_bytes = -1;
};

struct StorageDescriptor {
  uint32_t bus_type = kBusTypeUnknown;
  std::string vendor{}, product{}, revision{}, serial{};  // untrimmed; empty when unknown
};

// What a drive reports about itself. Each query answers nullopt when the drive cannot tell.
class BlockDeviceProbe {
 public:
  virtual ~BlockDeviceProbe() = default;
  // The extents of a volume on its disks; nullopt for anything that is not a partition.
  virtual std::optional<std::vector<DiskExtent>> VolumeExtents(RawDeviceHandle& handle) = 0;
  // The partitions of a whole disk with a length above 0, as (-1, start, length), all of
  // them; nullopt when the device has no partition table.
  virtual std::optional<std::vector<DiskExtent>> PartitionLayout(RawDeviceHandle& handle) = 0;
  // "\\?\Volume{guid}\" of a partition, lower-case hex; empty when there is none.
  virtual std::string VolumeGuidPath(RawDeviceHandle& handle) = 0;
  virtual std::optional<DiskGeometry> Geometry(RawDeviceHandle& handle) = 0;
  virtual std::optional<PartitionInformation> PartitionInfo(RawDeviceHandle& handle) = 0;
  virtual std::optional<VolumeInformation> VolumeInfo(RawDeviceHandle& handle) = 0;
  virtual std::optional<StorageDescriptor> Storage(RawDeviceHandle& handle) = 0;
  // Bytes; 0 when unknown.
  virtual std::optional<uint32_t> PhysicalSectorSize(RawDeviceHandle& handle) = 0;
};

// Where the Linux layer looks. Tests move every root to a generated tree.
struct DeviceLayerConfig {
  std::string sysfs_root = "/sys";
  std::string dev_root = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string map_file;               // empty: no device map
  bool include_loop_devices = false;  // attached loop devices count as disks

  // The defaults, overridden by DS_SYSFS_ROOT, DS_DEV_ROOT, DS_MOUNTINFO, DS_DEVICE_MAP and
  // DS_INCLUDE_LOOP_DEVICES ("1" turns it on).
  static DeviceLayerConfig FromEnvironment();
};

// The pieces a device class is given; DefaultDeviceLayer() is the Linux layer, configured
// from the environment at first use and kept for the process's life.
struct DeviceLayer {
  DeviceNamespace& names;
  BlockDeviceProbe& probe;
};
DeviceLayer& DefaultDeviceLayer();

}  // namespace ds
