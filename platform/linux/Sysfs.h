#pragma once
// Reading the kernel's description of block devices: sysfs attributes, the block-device
// folders, the mount table, and the rules that turn them into names, order and bus numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

constexpr size_t kMaxSysfsAttributeBytes = 65536;
constexpr size_t kMaxMountInfoBytes = 16 << 20;
constexpr size_t kMaxBlockEntries = 65536;  // folders of one sysfs scan

// A sysfs attribute: the file's bytes without one trailing newline; nullopt when the file is
// absent or unreadable. At most kMaxSysfsAttributeBytes are read.
std::optional<std::string> ReadAttribute(const std::string& path);
// An attribute holding one unsigned decimal number.
std::optional<uint64_t> ReadUnsignedAttribute(const std::string& path);
// "8:16" as a device number; nullopt for anything else.
std::optional<uint64_t> ParseDevNumber(std::string_view text);
std::string DevNumberText(uint64_t device_number);  // "8:16"

// Kernel names in the order people expect: digit runs compare as numbers, and the letter
// suffixes of sd, vd, xvd and hd count like numbers (sdz < sdaa).
bool NaturalLess(std::string_view a, std::string_view b);

// One block device folder: a whole device under <sysfs>/block or one of its partitions.
struct BlockEntry {
  std::string name;                 // kernel name: "sda", "sda1", "dm-0"
  std::string dir;                  // its sysfs folder
  std::string parent;               // the whole device's name for a partition, else empty
  uint64_t device_number = 0;       // "dev"
  uint64_t size_sectors = 0;        // "size", 512-byte units
  uint64_t start_sectors = 0;       // "start" of a partition, 512-byte units
  uint32_t partition = 0;           // "partition" number, 0 for a whole device
  std::optional<uint64_t> diskseq;  // the whole disk's, for a partition too
  bool has_device_link = false;     // backed by hardware ("device" exists)
  bool removable = false;
  bool has_holders = false;       // another device is built on it
  std::string loop_backing_file;  // "loop/backing_file"
  std::string dm_name;            // "dm/name"
  std::vector<std::string> slaves;
};

// Every entry of <sysfs>/block and the partitions inside each, whole devices first in
// natural order, each followed by its partitions in partition-number order.
std::vector<BlockEntry> ScanBlockDevices(const std::string& sysfs_root);

struct MountEntry {
  uint64_t device_number = 0;
  std::string mount_point;  // with the table's octal escapes undone
  std::string fs_type;
};

// The lines of /proc/<pid>/mountinfo; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
std::vector<MountEntry> ReadMountInfo(const std::string& path);

// The Windows bus number of a whole device, from its kernel name, the path of its sysfs
// folder below the sysfs root ("devices/pci0000:00/.../usb1/.../block/sdb") and, for an
// mmcblk device, its "device/type" ("SD" or "MMC").
uint32_t BusTypeFromSysfs(std::string_view kernel_name, std::string_view device_path,
                          std::string_view mmc_type = {});

// The /dev node of a kernel name ('!' in a name stands for '/').
std::string NodeForKernelName(const std::string& dev_root, std::string_view kernel_name);

}  // namespace ds
