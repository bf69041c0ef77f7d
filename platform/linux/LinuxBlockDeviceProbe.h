#pragma once
// What a Linux drive reports about itself: block-device ioctls (BLKGETSIZE64, BLKSSZGET,
// BLKPBSZGET), sysfs (partitions, removable flag, bus, identity), libblkid (partition tables,
// file-system label, type and serial), the mount table and statvfs (free and total size),
// and the device map's values, which win over all of these. Holds no state of its own:
// safe from any thread, each handle used by one thread at a time.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Devices.h"

namespace ds {

constexpr size_t kMaxPartitionEntries = 4096;  // entries taken from one partition table

class LinuxBlockDeviceProbe final : public BlockDeviceProbe {
 public:
  explicit LinuxBlockDeviceProbe(DeviceLayerConfig config);

  std::optional<std::vector<DiskExtent>> VolumeExtents(RawDeviceHandle& handle) override;
  std::optional<std::vector<DiskExtent>> PartitionLayout(RawDeviceHandle& handle) override;
  std::string VolumeGuidPath(RawDeviceHandle& handle) override;
  std::optional<DiskGeometry> Geometry(RawDeviceHandle& handle) override;
  std::optional<PartitionInformation> PartitionInfo(RawDeviceHandle& handle) override;
  std::optional<VolumeInformation> VolumeInfo(RawDeviceHandle& handle) override;
  std::optional<StorageDescriptor> Storage(RawDeviceHandle& handle) override;
  std::optional<uint32_t> PhysicalSectorSize(RawDeviceHandle& handle) override;

  // Logical sector size and length in bytes, as the geometry uses them.
  std::optional<uint32_t> LogicalSectorSize(RawDeviceHandle& handle);
  std::optional<int64_t> ByteLength(RawDeviceHandle& handle);

 private:
  DeviceLayerConfig FConfig;
};

// libblkid's view of a file system on a descriptor.
struct SuperblockInfo {
  std::string type;     // "vfat", "ntfs", "ext4" ...
  std::string version;  // "FAT32" ...
  std::string label;
  std::string uuid;
  std::string usage;  // "filesystem", "raid", "crypto", "other"
};
std::optional<SuperblockInfo> ProbeSuperblock(int fd);

struct PartitionEntryInfo {
  int32_t number = 0;  // partition number as the kernel counts it
  int64_t start = 0;   // bytes
  int64_t length = 0;  // bytes
  uint64_t flags = 0;  // MBR: the boot flag 80h; GPT: the attribute bits
  std::string uuid{};  // GPT partition GUID, lower case
};
struct PartitionTableInfo {
  std::string type;                            // "dos", "gpt" ...
  std::string id;                              // MBR disk signature "1a2b3c4d" or GPT disk GUID
  std::vector<PartitionEntryInfo> partitions;  // at most kMaxPartitionEntries
};
std::optional<PartitionTableInfo> ProbePartitionTable(int fd);

// The file-system name a Windows volume would report for a libblkid TYPE and VERSION.
std::string FileSystemName(std::string_view type, std::string_view version);
// The 32-bit volume serial from a libblkid UUID: FAT and exFAT "ABCD-1234" give 0xABCD1234,
// NTFS the low 32 bits of its 64-bit serial, others the first eight hex digits; 0 when the
// UUID has fewer than eight.
uint32_t VolumeSerialFromUuid(std::string_view type, std::string_view uuid);
// A name-based GUID (SHA-1, version-5 layout) under this program's own namespace GUID:
// "xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string NameBasedGuid(std::string_view name);
// The identity of a drive served from a regular file, as its serial number (and a volume's
// GUID) carries it: the file system's device, the inode, the size and the modification time,
// "file 8:3 inode 1234567 size 1048576 mtime 1765999186.123456789". Moving the file within
// its file system keeps it; a copy, or a changed file, has another. A serial the device map
// names for the drive takes its place.
std::string FileIdentity(uint64_t device, uint64_t inode, int64_t size, int64_t mtime_sec,
                         int64_t mtime_nsec);
// SHA-1 of bytes (20 bytes).
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> bytes);

}  // namespace ds
