/*
 * Tests the Linux sysfs and procfs parsing helpers on fixed text, with no real system state. It
 * covers the natural ordering of kernel device names and the parsing and formatting of major:minor
 * device numbers. It covers mountinfo lines with escapes, optional fields and malformed entries.
 * It covers choosing a bus type from a block device's name, sysfs path and MMC type.
 */
#include "platform/linux/Sysfs.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "platform/Devices.h"

namespace ds {
namespace {

TEST(Sysfs, NaturalOrderOfKernelNames) {
  // The list is in the expected order, so every pair is compared both ways and each name against
  // itself. Digit runs compare by value ("sda2" before "sda10"), a prefix comes first ("sda"
  // before "sda1"), and a shorter letter run precedes a longer one ("sdz" before "sdaa").
  const std::vector<std::string> ordered = {
      "mmcblk0", "mmcblk1", "mmcblk10", "nvme0n1", "nvme1n1", "nvme10n1", "sda", "sda1", "sda2",
      "sda10",   "sdb",     "sdz",      "sdaa",    "sdab",    "sdba",     "vda", "xvda"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(NaturalLess(ordered[i], ordered[j]), i < j) << ordered[i] << " " << ordered[j];
    }
  }
}

TEST(Sysfs, DeviceNumbers) {
  EXPECT_EQ(ParseDevNumber("8:16"), makedev(8, 16));
  EXPECT_EQ(ParseDevNumber("259:0"), makedev(259, 0));
  EXPECT_EQ(DevNumberText(makedev(254, 3)), "254:3");
  // Rejected in turn: an empty string, a missing major or minor, a non-digit, a sign, a major too
  // large for its field, and an extra field.
  for (const char* bad : {"", "8", ":1", "8:", "8:x", "-1:0", "99999999999:0", "8:1:2"}) {
    EXPECT_EQ(ParseDevNumber(bad), std::nullopt) << bad;
  }
}

TEST(Sysfs, MountInfoLinesWithEscapesAndOptionalFields) {
  // The second line has two optional fields before the "-" separator and a mount point with an
  // escaped space (\040). The garbage line, the non-numeric device number and the line without "-"
  // are all dropped, leaving three mounts.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 8:1 / /mnt/my\\040disk rw shared:5 master:2 - vfat /dev/sda1 rw\n"
      "garbage line\n"
      "41 28 0:5 / /proc rw - proc proc rw\n"
      "42 28 x:1 / /bad rw - ext4 /dev/x rw\n"
      "43 28 8:2 / /nodash rw ext4 /dev/sda2 rw\n";
  const auto mounts = ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device_number, makedev(254, 0));
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].device_number, makedev(8, 1));
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[1].fs_type, "vfat");
  EXPECT_EQ(mounts[2].mount_point, "/proc");
}

TEST(Sysfs, BusTypeFromNameAndPath) {
  struct Case {
    const char* name;
    const char* path;
    const char* mmc_type;
    uint32_t bus;
  };
  // The path alone tells the ATA, USB, NVMe, virtio, Xen, SAS, iSCSI, Fibre Channel and plain SCSI
  // cases apart. The mmc_type text splits SD from MMC. Under devices/virtual the name decides:
  // loop is file-backed, md is RAID, and zram stays unknown.
  const Case cases[] = {
      {"sda", "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda", "",
       kBusTypeSata},
      {"sdb", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/block/sdb", "",
       kBusTypeUsb},
      {"nvme0n1", "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "",
       kBusTypeNvme},
      {"sdc", "devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host5/block/sdc", "", kBusTypeUsb},
      {"vda", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "", kBusTypeVirtual},
      {"xvda", "devices/vbd-51712/block/xvda", "", kBusTypeVirtual},
      {"sdd", "devices/pci0000:00/0000:00:03.0/host0/port-0:0/end_device-0:0/target0:0:0/block/sdd",
       "", kBusTypeSas},
      {"sde", "devices/platform/host7/session1/target7:0:0/7:0:0:1/block/sde", "", kBusTypeIScsi},
      {"sdf", "devices/pci0000:00/0000:05:00.0/host3/rport-3:0-0/target3:0:0/block/sdf", "",
       kBusTypeFibre},
      {"sdg", "devices/pci0000:00/0000:00:10.0/host0/target0:0:0/0:0:0:0/block/sdg", "",
       kBusTypeScsi},
      {"mmcblk0", "devices/platform/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "SD", kBusTypeSd},
      {"mmcblk1", "devices/platform/mmc_host/mmc1/mmc1:0001/block/mmcblk1", "MMC", kBusTypeMmc},
      {"loop0", "devices/virtual/block/loop0", "", kBusTypeFileBackedVirtual},
      {"md0", "devices/virtual/block/md0", "", kBusTypeRaid},
      {"zram0", "devices/virtual/block/zram0", "", kBusTypeUnknown},
  };
  for (const Case& c : cases) {
    // The device name in the failure message tells which case failed.
    EXPECT_EQ(BusTypeFromSysfs(c.name, c.path, c.mmc_type), c.bus) << c.name;
  }
}

}  // namespace
}  // namespace ds
