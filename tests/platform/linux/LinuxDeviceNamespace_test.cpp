/*
 * Tests LinuxDeviceNamespace, which turns a sysfs tree into Windows-style device names. These are
 * PhysicalDriveN for hardware disks, CDROMn, drive letters for volumes, and
 * HarddiskVolumeShadowCopyN for snapshots, each resolving to a DeviceTarget with a kernel name and
 * node. The namespace reads the tree when built and again on each Refresh, keeping numbers and
 * letters with the devices first given them. Open then checks the node is still the block device
 * or regular file found. FakeSysfs builds the trees; one test uses a real device and skips when
 * none can be opened.
 */
#include "platform/linux/LinuxDeviceNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "platform/WinError.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"

namespace ds {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// A SATA-like device path; HardwareDisk places each disk under it.
const char kAtaPath[] = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

// Kernel name of what a name resolves to, "" when it does not resolve.
std::string KernelNameOf(DeviceNamespace& names, const std::string& name) {
  Status status;
  // A failed Resolve maps to "", which lets the tests compare names directly.
  const auto t = names.Resolve(name, &status);
  if (!t) return "";
  return t->kernel_name;
}

FakeSysfs::Disk HardwareDisk(const std::string& name, const std::string& dev,
                             uint64_t size = 8 * kMiB) {
  // The device path is what makes a disk count as hardware; the test below adds virtual devices
  // without one.
  return {.name = name,
          .dev = dev,
          .size_bytes = size,
          .device_path = std::string(kAtaPath) + "/" + name};
}

TEST(DeviceDiscovery, DisksAreHardwareBlockDevicesNumberedInNaturalOrder) {
  FakeSysfs tree;
  for (const auto& [name, dev] :
       std::vector<std::pair<std::string, std::string>>{{"sdb", "8:16"},
                                                        {"sdaa", "65:160"},
                                                        {"sda", "8:0"},
                                                        {"nvme10n1", "259:3"},
                                                        {"nvme2n1", "259:1"},
                                                        {"vda", "254:0"},
                                                        {"mmcblk0", "179:0"},
                                                        {"mmcblk0boot0", "179:8"},
                                                        {"mmcblk0rpmb", "179:24"},
                                                        {"sr0", "11:0"},
                                                        {"fd0", "2:0"}}) {
    tree.AddDisk(HardwareDisk(name, dev));
  }
  // Virtual devices have no "device" link; a loop device counts only when asked for.
  tree.AddDisk({.name = "loop0", .dev = "7:0", .loop_backing_file = "/images/a.img"});
  tree.AddDisk({.name = "zram0", .dev = "252:0"});
  tree.AddDisk({.name = "dm-0", .dev = "254:16", .dm_name = "vg-root"});

  LinuxDeviceNamespace names(tree.Config());
  // Digit runs compare by value, so nvme2n1 precedes nvme10n1, and shorter sd names come first, so
  // sdaa follows sdb. mmcblk0boot0, mmcblk0rpmb, sr0, fd0 and the three virtual devices get no
  // drive number.
  const std::vector<std::string> expected = {"mmcblk0", "nvme2n1", "nvme10n1", "sda",
                                             "sdb",     "sdaa",    "vda"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(static_cast<uint32_t>(i))), expected[i]) << i;
  }
  // Seven disks take numbers 0 to 6, so 7 resolves to nothing and reports kErrorFileNotFound.
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(7)), "");
  Status status;
  EXPECT_FALSE(names.Resolve(PhysicalDriveName(7), &status));
  EXPECT_EQ(status.code(), kErrorFileNotFound);

  // The node is under the dev root; CD drives have their own names.
  EXPECT_EQ(names.Resolve(R"(\\.\physicaldrive3)", &status)->node, tree.Node("sda"));
  EXPECT_EQ(KernelNameOf(names, R"(\\.\CDROM0)"), "sr0");
  EXPECT_EQ(names.Resolve(R"(\\.\CDROM0)", &status)->drive_type, kDriveCdRom);

  DeviceLayerConfig with_loops = tree.Config();
  with_loops.include_loop_devices = true;
  LinuxDeviceNamespace loop_names(with_loops);
  // With include_loop_devices set, loop0 sorts first and every other disk moves up one number.
  EXPECT_EQ(KernelNameOf(loop_names, PhysicalDriveName(0)), "loop0");
  EXPECT_EQ(KernelNameOf(loop_names, PhysicalDriveName(1)), "mmcblk0");
}

TEST(DeviceDiscovery, NumbersStayWithTheirDisksAcrossHotPlug) {
  FakeSysfs tree;
  // diskseq identifies a disk instance; together with the device path it decides whether a
  // reappearing name is the same disk.
  tree.AddDisk({.name = "sda", .dev = "8:0", .device_path = "devices/a", .diskseq = 1});
  tree.AddDisk({.name = "sdb", .dev = "8:16", .device_path = "devices/b", .diskseq = 2});
  tree.AddDisk({.name = "sdc", .dev = "8:32", .device_path = "devices/c", .diskseq = 3});
  LinuxDeviceNamespace names(tree.Config());
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(1)), "sdb");

  // sdb goes away; a new disk appears under the same kernel name: it is another disk
  // (another diskseq) and takes a new number. Numbers are never given twice.
  tree.RemoveDevice("sdb");
  names.Refresh();
  // A vanished disk leaves its number empty, and later disks keep theirs.
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(1)), "");
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(2)), "sdc");
  tree.AddDisk({.name = "sdb", .dev = "8:16", .device_path = "devices/b2", .diskseq = 4});
  tree.AddDisk({.name = "sdd", .dev = "8:48", .device_path = "devices/d", .diskseq = 5});
  names.Refresh();
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(0)), "sda");
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(1)), "");
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(2)), "sdc");
  // The new sdb has another diskseq and another device path, so it takes the next unused number,
  // 3, rather than its old 1.
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(3)), "sdb");
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(4)), "sdd");

  // A disk that comes back unchanged keeps its number.
  tree.RemoveDevice("sdc");
  names.Refresh();
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(2)), "");
  tree.AddDisk({.name = "sdc", .dev = "8:32", .device_path = "devices/c", .diskseq = 3});
  names.Refresh();
  // Same name, device number, path and diskseq, so number 2 is given back.
  EXPECT_EQ(KernelNameOf(names, PhysicalDriveName(2)), "sdc");
}

TEST(DeviceDiscovery, AnOpenRefusesNodesThatAreNeitherDisksNorFiles) {
  FakeSysfs tree;
  tree.AddDisk(HardwareDisk("sda", "8:0"));
  LinuxDeviceNamespace names(tree.Config());
  ASSERT_NE(names.Open(PhysicalDriveName(0)).handle, nullptr);  // a regular file stands in

  std::filesystem::remove(tree.Node("sda"));
  // The node becomes a link to /dev/null, a character device, which Open refuses with
  // kErrorFileNotFound and a message naming the cause.
  std::filesystem::create_symlink("/dev/null", tree.Node("sda"));
  const OpenResult r = names.Open(PhysicalDriveName(0));
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_EQ(r.status.code(), kErrorFileNotFound);
  EXPECT_NE(r.status.message().find("neither a block device"), std::string::npos)
      << r.status.message();
}

TEST(DeviceDiscovery, AnOpenChecksTheNodeIsStillTheDeviceThatWasFound) {
  // The first real block device the test can open read-only becomes the device behind every fake
  // node.
  const std::vector<std::string> devices = OpenableBlockDevices();
  if (devices.empty()) GTEST_SKIP() << "no block device of this machine can be opened read-only";
  const std::string device = devices.front();
  struct stat st {};
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  uint64_t seq = 0;
  {
    // O_NONBLOCK keeps the open from waiting on the device; the descriptor only serves to ask for
    // its disk sequence number.
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const bool has_seq = ::ioctl(fd, BLKGETDISKSEQ, &seq) == 0;
    ::close(fd);
    if (!has_seq) GTEST_SKIP() << "this kernel gives no disk sequence numbers";
  }
  FakeSysfs tree;
  FakeSysfs::Disk current = HardwareDisk("sda", DevNumberText(st.st_rdev));
  current.diskseq = seq;
  tree.AddDisk(current);
  tree.AddDisk(HardwareDisk("sdb", "8:16"));
  // The same device number, but the disk found then is not the one there now.
  FakeSysfs::Disk replaced = HardwareDisk("sdc", DevNumberText(st.st_rdev));
  replaced.diskseq = seq + 1000;
  tree.AddDisk(replaced);
  // All three nodes link to the same real device, so only the device number and diskseq recorded
  // at discovery tell them apart.
  for (const char* name : {"sda", "sdb", "sdc"}) {
    std::filesystem::remove(tree.Node(name));
    std::filesystem::create_symlink(device, tree.Node(name));
  }
  LinuxDeviceNamespace names(tree.Config());
  OpenResult same = names.Open(PhysicalDriveName(0));
  ASSERT_NE(same.handle, nullptr) << same.status.message();
  // sda matches both the number and the diskseq, so its handle reports the real device number.
  EXPECT_EQ(same.handle->Target().device_number, st.st_rdev);

  // sdb was found as 8:16, but its node now leads to another device.
  const OpenResult moved = names.Open(PhysicalDriveName(1));
  EXPECT_EQ(moved.handle, nullptr);
  EXPECT_EQ(moved.status.code(), kErrorFileNotFound);
  EXPECT_NE(moved.status.message().find("not device 8:16"), std::string::npos)
      << moved.status.message();

  const OpenResult other = names.Open(PhysicalDriveName(2));
  EXPECT_EQ(other.handle, nullptr);
  EXPECT_NE(other.status.message().find("is now another disk"), std::string::npos)
      << other.status.message();
}

class VolumeDiscovery : public testing::Test {
 protected:
  // A disk with `count` FAT partitions of 4 MiB.
  void DiskWithPartitions(const std::string& disk, const std::string& prefix, uint32_t major,
                          uint32_t first_minor, int count, bool removable = false) {
    // Partition i starts at sector 2048 + 8192 * (i - 1) and spans 8192 sectors, 4 MiB. Minor
    // numbers follow the disk's, and each partition gets a FAT label equal to its name and serial
    // i.
    FakeSysfs::Disk d = HardwareDisk(disk, fmt::format("{}:{}", major, first_minor), 64 * kMiB);
    d.removable = removable;
    tree.AddDisk(d);
    for (int i = 1; i <= count; ++i) {
      const std::string part = fmt::format("{}{}", prefix, i);
      tree.AddPartition({.disk = disk,
                         .name = part,
                         .number = static_cast<uint32_t>(i),
                         .dev = fmt::format("{}:{}", major, first_minor + i),
                         .start_sector = 2048 + 8192 * uint64_t(i - 1),
                         .size_sectors = 8192});
      WriteFatBootSector(tree.Node(part), 0, {.label = part, .serial = uint32_t(i)});
    }
  }

  FakeSysfs tree;
};

TEST_F(VolumeDiscovery, LettersGoToRootThenMountPointsThenKernelNames) {
  DiskWithPartitions("sda", "sda", 8, 0, 4);
  DiskWithPartitions("sdb", "sdb", 8, 16, 2, /*removable=*/true);
  DiskWithPartitions("nvme0n1", "nvme0n1p", 259, 0, 2);
  // A partition without a file system gets no letter; nor does one with holders.
  tree.AddPartition({.disk = "sda",
                     .name = "sda5",
                     .number = 5,
                     .dev = "8:5",
                     .start_sector = 40000,
                     .size_sectors = 1024});
  // Being held by dm-0 keeps sda4 from getting a letter.
  tree.AddHolder("sda4", "dm-0");
  // A whole disk without partitions but with a file system is a volume of its own.
  tree.AddDisk(HardwareDisk("sdc", "8:32"));
  WriteFatBootSector(tree.Node("sdc"), 0, {.label = "WHOLE", .serial = 9});
  // fd0 is A: and removable.
  tree.AddDisk({.name = "fd0", .dev = "2:0", .size_bytes = 1474560, .device_path = "devices/fd"});
  WriteFatBootSector(tree.Node("fd0"), 0, {.label = "FLOPPY", .serial = 1, .total_sectors = 2880});
  tree.AddMount("8:2", "/");
  tree.AddMount("8:3", "/srv");
  tree.AddMount("8:17", "/media/usb");
  tree.AddMount("8:2", "/var/snap");  // mounted twice: the root still counts first

  LinuxDeviceNamespace names(tree.Config());
  // B: is never handed out. C: goes to the root, then sdb1 at /media/usb takes D: before sda3 at
  // /srv takes E:. The rest follow by kernel name, the whole-disk sdc taking J:, and nothing is
  // left for K:.
  const std::vector<std::pair<char, std::string>> expected = {
      {'A', "fd0"},       {'C', "sda2"},      {'D', "sdb1"},  // "/", then "/media/usb"
      {'E', "sda3"},                                          // "/srv"
      {'F', "nvme0n1p1"}, {'G', "nvme0n1p2"}, {'H', "sda1"},  // then by kernel name
      {'I', "sdb2"},      {'J', "sdc"},       {'K', ""}};
  for (const auto& [letter, kernel_name] : expected) {
    EXPECT_EQ(KernelNameOf(names, DriveLetterName(letter)), kernel_name) << letter;
  }
  EXPECT_EQ(KernelNameOf(names, DriveLetterName('B')), "");

  struct TypeCase {
    char letter;
    uint32_t type;
  };
  // Letters with no volume, and the lower-case 'z', report kDriveNoRootDir; D: sits on the
  // removable sdb.
  for (const TypeCase c : {TypeCase{'A', kDriveRemovable}, TypeCase{'B', kDriveNoRootDir},
                           TypeCase{'C', kDriveFixed}, TypeCase{'D', kDriveRemovable},
                           TypeCase{'K', kDriveNoRootDir}, TypeCase{'z', kDriveNoRootDir}}) {
    EXPECT_EQ(names.DriveType(c.letter), c.type) << c.letter;
  }
  // A volume's target knows its disk.
  Status status;
  const auto c = names.Resolve(R"(\\.\c:)", &status);
  ASSERT_TRUE(c);
  // Resolve accepts "c:" in lower case and returns the canonical upper-case name.
  EXPECT_EQ(c->name, R"(\\.\C:)");
  EXPECT_EQ(c->partition_number, 2u);
  // nvme0n1 sorts first, so sda is disk 1.
  EXPECT_EQ(c->disk_number, 1);  // nvme0n1 is disk 0
  EXPECT_EQ(c->node, tree.Node("sda2"));
}

TEST_F(VolumeDiscovery, LettersStayWithTheirVolumes) {
  DiskWithPartitions("sda", "sda", 8, 0, 2);
  DiskWithPartitions("sdb", "sdb", 8, 16, 1);
  tree.AddMount("8:1", "/");
  LinuxDeviceNamespace names(tree.Config());
  // C: is sda1, mounted at "/", and D: and E: follow by kernel name.
  EXPECT_EQ(KernelNameOf(names, R"(\\.\D:)"), "sda2");
  EXPECT_EQ(KernelNameOf(names, R"(\\.\E:)"), "sdb1");

  // sda2 vanishes: its letter stays reserved, a new volume takes the next free one.
  tree.RemoveDevice("sda");
  DiskWithPartitions("sda", "sda", 8, 0, 1);
  DiskWithPartitions("sdc", "sdc", 8, 32, 1);
  names.Refresh();
  // After sda is replaced, sda1 gets C: again, D: stays reserved for the vanished sda2, and sdc1
  // takes F:, the next letter never used.
  EXPECT_EQ(KernelNameOf(names, R"(\\.\C:)"), "sda1");
  EXPECT_EQ(KernelNameOf(names, R"(\\.\D:)"), "");
  EXPECT_EQ(KernelNameOf(names, R"(\\.\E:)"), "sdb1");
  EXPECT_EQ(KernelNameOf(names, R"(\\.\F:)"), "sdc1");
}

TEST(ShadowCopyDiscovery, SnapshotsAreDeviceMapperDevicesOnCowDevices) {
  FakeSysfs tree;
  tree.AddDisk(HardwareDisk("sda", "8:0", 64 * kMiB));
  tree.AddPartition({.disk = "sda",
                     .name = "sda1",
                     .number = 1,
                     .dev = "8:1",
                     .start_sector = 2048,
                     .size_sectors = 100000});
  // LVM's layering of a classic snapshot: origin-real, snap-cow, origin and snap.
  tree.AddDisk({.name = "dm-0", .dev = "254:0", .dm_name = "vg-root-real", .slaves = {"sda1"}});
  tree.AddDisk({.name = "dm-1", .dev = "254:1", .dm_name = "vg-snap-cow", .slaves = {"sda1"}});
  tree.AddDisk({.name = "dm-3", .dev = "254:3", .dm_name = "vg-snap2-cow", .slaves = {"sda1"}});
  tree.AddDisk({.name = "dm-2", .dev = "254:2", .dm_name = "vg-root", .slaves = {"dm-0"}});
  tree.AddDisk({.name = "dm-4", .dev = "254:4", .dm_name = "vg-snap2", .slaves = {"dm-0", "dm-3"}});
  tree.AddDisk({.name = "dm-5", .dev = "254:5", .dm_name = "vg-snap", .slaves = {"dm-0", "dm-1"}});
  WriteFatBootSector(tree.Node("dm-2"), 0, {.label = "ROOT", .serial = 1});
  WriteFatBootSector(tree.Node("dm-4"), 0, {.label = "ROOT", .serial = 1});
  WriteFatBootSector(tree.Node("dm-5"), 0, {.label = "ROOT", .serial = 1});
  tree.AddMount("254:2", "/");
  LinuxDeviceNamespace names(tree.Config());
  // Shadow copy numbers start at 1. dm-4 comes before dm-5 although vg-snap sorts before vg-snap2,
  // so the mapper names do not set the order.
  EXPECT_EQ(KernelNameOf(names, ShadowCopyName(0)), "");
  EXPECT_EQ(KernelNameOf(names, ShadowCopyName(1)), "dm-4");
  EXPECT_EQ(KernelNameOf(names, ShadowCopyName(2)), "dm-5");
  EXPECT_EQ(KernelNameOf(names, ShadowCopyName(3)), "");
  // Snapshots get no letters; the origin does.
  EXPECT_EQ(KernelNameOf(names, R"(\\.\C:)"), "dm-2");
  EXPECT_EQ(KernelNameOf(names, R"(\\.\D:)"), "");

  std::vector<std::string> listed;
  for (const DeviceTarget& t : names.List()) listed.push_back(t.name);
  // List gives the physical drives, then the letters, then the shadow copies; sda is the only
  // physical drive because the mapper devices have no device path.
  EXPECT_EQ(listed, (std::vector<std::string>{R"(\\.\PHYSICALDRIVE0)", R"(\\.\C:)",
                                              R"(\\.\HarddiskVolumeShadowCopy1)",
                                              R"(\\.\HarddiskVolumeShadowCopy2)"}));
}

}  // namespace
}  // namespace ds
