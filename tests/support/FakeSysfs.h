#pragma once
// FakeSysfs: a temporary tree standing in for /sys, /dev and the mount table, so the device
// layer's discovery and probing run without real disks. Device nodes are sparse regular files
// of the device's size; tests write partition tables and boot sectors into them.
//   FakeSysfs tree;
//   tree.AddDisk({.name = "sda", .dev = "8:0", .size_bytes = 64 << 20});
//   LinuxDeviceNamespace names(tree.Config());
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/Devices.h"

namespace ds {

//   FakeSysfs tree;
//   tree.AddDisk({.name = "sda", .dev = "8:0", .size_bytes = 64 << 20,
//                 .device_path = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0",
//                 .device_attributes = {{"vendor", "ATA     \n"}, {"model", "Disk\n"}}});
//   tree.AddPartition({.disk = "sda", .name = "sda1", .number = 1, .dev = "8:1",
//                      .start_sector = 2048, .size_sectors = 4096});
//   tree.AddMount("8:1", "/");
//   LinuxDeviceNamespace names(tree.Config());
class FakeSysfs {
 public:
  FakeSysfs();   // a fresh temporary folder with sys/block, dev and an empty mountinfo
  ~FakeSysfs();  // removes the folder
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  struct Disk {
    std::string name;  // kernel name: "sda", "nvme0n1", "dm-0", "loop0"
    std::string dev;   // "8:0"
    uint64_t size_bytes = 1 << 20;
    uint32_t logical_block_size = 512;
    uint32_t physical_block_size = 512;
    bool removable = false;
    // The device below sys/ ("devices/pci0000:00/.../0:0:0:0"); the block folder goes under
    // it and a "device" link points to it. Empty: a virtual device with no "device" link.
    std::string device_path{};
    // Files written into the device folder: vendor, model, rev, serial, vpd_pg80 ...
    std::map<std::string, std::string> device_attributes{};
    std::map<std::string, std::string> attributes{};  // files in the block folder itself
    std::optional<uint64_t> diskseq{};
    std::string dm_name{};              // dm/name of a device-mapper device
    std::vector<std::string> slaves{};  // names of the devices it is built on
    std::string loop_backing_file{};
  };
  // Writes the block folder and a sparse node of size_bytes under dev/.
  void AddDisk(const Disk& disk);

  struct Partition {
    std::string disk;
    std::string name;  // "sda1"
    uint32_t number = 1;
    std::string dev;            // "8:1"
    uint64_t start_sector = 0;  // 512-byte units, as sysfs counts
    uint64_t size_sectors = 0;
  };
  void AddPartition(const Partition& partition);

  void AddHolder(const std::string& name, const std::string& holder);
  // Removes a whole device (with its partitions) from sys/block and its nodes from dev/.
  void RemoveDevice(const std::string& name);
  // Appends a mount-table line for the device number.
  void AddMount(const std::string& dev, const std::string& mount_point,
                const std::string& fs_type = "ext4");

  const std::string& Root() const { return FRoot; }
  std::string SysRoot() const { return FRoot + "/sys"; }
  std::string DevRoot() const { return FRoot + "/dev"; }
  std::string MountInfoPath() const { return FRoot + "/mountinfo"; }
  std::string Node(const std::string& name) const { return DevRoot() + "/" + name; }
  // sysfs_root, dev_root and mountinfo of this tree; no device map.
  DeviceLayerConfig Config() const;
  // Config() with an exclusive device map of these entry lines, written into the tree's
  // folder (relative targets are files there).
  DeviceLayerConfig ExclusiveMapConfig(const std::string& lines) const;
  // A sparse file of size bytes in the tree's folder; its path.
  std::string AddImageFile(const std::string& name, uint64_t size) const;

 private:
  std::string BlockDir(const std::string& name) const;  // the folder sys/block/<name> links to

  std::string FRoot;
  std::map<std::string, std::string> FBlockDirs;  // kernel name -> real folder
  int32_t FMountId = 100;
};

// Helpers for files standing in for disks.
void MakeSparseFile(const std::string& path, uint64_t size);
void WriteFileAt(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes);
void WriteTextFile(const std::string& path, const std::string& text);
std::vector<uint8_t> ReadFileAt(const std::string& path, uint64_t offset, size_t length);
// Block devices of this machine that this process may open read-only (maybe none).
std::vector<std::string> OpenableBlockDevices();
// The descriptors this process holds now.
std::set<int> OpenDescriptors();

}  // namespace ds
