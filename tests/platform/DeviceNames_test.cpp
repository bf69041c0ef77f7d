/*
 * Tests the device-name parser and its canonical spellings, the Linux sysfs helpers, and the
 * volume-naming helpers. The sysfs helpers cover kernel-name ordering, major:minor numbers,
 * mountinfo lines and bus types taken from device paths. The volume-naming helpers cover
 * file-system names, serials taken from UUID text and name-based GUIDs. Every test feeds literal
 * inputs to the functions directly, so nothing reads the live system. Table rows put their input
 * into SCOPED_TRACE or the failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "platform/Devices.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/Sysfs.h"

namespace ds {
namespace {

TEST(DeviceNames, ParsesWindowsFormsWithoutRegardToCase) {
  struct Case {
    const char* text;
    std::optional<DeviceName> expected;
  };
  using K = DeviceNameKind;
  const Case cases[] = {
      {R"(\\.\PHYSICALDRIVE0)", DeviceName{.kind = K::PhysicalDrive, .number = 0}},
      {R"(\\.\physicaldrive12)", DeviceName{.kind = K::PhysicalDrive, .number = 12}},
      {R"(\\?\PhysicalDrive3)", DeviceName{.kind = K::PhysicalDrive, .number = 3}},
      {R"(\\.\C:)", DeviceName{.kind = K::DriveLetter, .letter = 'C'}},
      {R"(\\.\e:)", DeviceName{.kind = K::DriveLetter, .letter = 'E'}},
      {R"(\\?\Z:)", DeviceName{.kind = K::DriveLetter, .letter = 'Z'}},
      {R"(\\.\HarddiskVolumeShadowCopy1)", DeviceName{.kind = K::ShadowCopy, .number = 1}},
      {R"(\\.\HARDDISKVOLUMESHADOWCOPY255)", DeviceName{.kind = K::ShadowCopy, .number = 255}},
      {R"(\\.\CDROM0)", DeviceName{.kind = K::CdRom, .number = 0}},
      {R"(\\.\Tape1)", DeviceName{.kind = K::Tape, .number = 1}},
      {"/dev/sda", DeviceName{.kind = K::LinuxPath, .path = "/dev/sda"}},
      {"//./C:", DeviceName{.kind = K::LinuxPath, .path = "//./C:"}},
      {R"(\\.\PHYSICALDRIVE999999)", DeviceName{.kind = K::PhysicalDrive, .number = 999999}},
      // Not drive names.
      {R"(\\.\PHYSICALDRIVE)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE01)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE-1)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE+1)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE1000000)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE1 )", std::nullopt},
      {R"(\\.\C:\)", std::nullopt},
      {R"(\\.\CC:)", std::nullopt},
      {R"(\\.\1:)", std::nullopt},
      {R"(\.\C:)", std::nullopt},

      {"C:", std::nullopt},
      {"sda", std::nullopt},
      {"", std::nullopt},
      {R"(\\.\HarddiskVolume1)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace carries the input text, because EXPECT_EQ alone would print only the two optionals
    // and not which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDeviceName(c.text), c.expected);
  }
}

TEST(DeviceNames, CanonicalFormsAreTheWindowsSpelling) {
  EXPECT_EQ(ParseDeviceName(R"(\\?\physicaldrive7)")->Canonical(), R"(\\.\PHYSICALDRIVE7)");
  EXPECT_EQ(ParseDeviceName(R"(\\.\d:)")->Canonical(), R"(\\.\D:)");
  EXPECT_EQ(ParseDeviceName(R"(\\.\harddiskvolumeshadowcopy2)")->Canonical(),
            R"(\\.\HarddiskVolumeShadowCopy2)");
  // The builders produce the same spellings directly, and DriveLetterName upper-cases its letter.
  EXPECT_EQ(PhysicalDriveName(0), R"(\\.\PHYSICALDRIVE0)");
  EXPECT_EQ(DriveLetterName('c'), R"(\\.\C:)");
  EXPECT_EQ(ShadowCopyName(1), R"(\\.\HarddiskVolumeShadowCopy1)");
}

// The expected order keeps partitions after their disk in numeric order (sda, sda1, sda2, sda10).
// It puts a shorter letter run before a longer one under the same stem (sdz before sdaa), while
// different stems such as vda and xvda still compare alphabetically.
TEST(Sysfs, NaturalOrderOfKernelNames) {
  const std::vector<std::string> ordered = {
      "mmcblk0", "mmcblk1", "mmcblk10", "nvme0n1", "nvme1n1", "nvme10n1", "sda", "sda1", "sda2",
      "sda10",   "sdb",     "sdz",      "sdaa",    "sdab",    "sdba",     "vda", "xvda"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // Each pair is checked both ways, and for i == j the expectation is false, so a name must
      // never be less than itself.
      EXPECT_EQ(NaturalLess(ordered[i], ordered[j]), i < j) << ordered[i] << " " << ordered[j];
    }
  }
}

// ParseDevNumber reads decimal "major:minor" and is compared against makedev, so the packing must
// match the platform's. DevNumberText is its inverse.
TEST(Sysfs, DeviceNumbers) {
  EXPECT_EQ(ParseDevNumber("8:16"), makedev(8, 16));
  EXPECT_EQ(ParseDevNumber("259:0"), makedev(259, 0));
  EXPECT_EQ(DevNumberText(makedev(254, 3)), "254:3");
  // The bad rows have a missing half, a non-digit, a sign, a major too large to fit, or a third
  // field.
  for (const char* bad : {"", "8", ":1", "8:", "8:x", "-1:0", "99999999999:0", "8:1:2"}) {
    EXPECT_EQ(ParseDevNumber(bad), std::nullopt) << bad;
  }
}

// Only lines with a valid major:minor and a "-" before the file-system type survive. The garbage
// line, the "x:1" line and the line with no "-" are dropped, leaving 3 of 6. Optional fields such
// as shared:5 master:2 are skipped, and \040 in a mount point decodes to a space.
TEST(Sysfs, MountInfoLinesWithEscapesAndOptionalFields) {
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 8:1 / /mnt/my\\040disk rw shared:5 master:2 - vfat /dev/sda1 rw\n"
      "garbage line\n"
      "41 28 0:5 / /proc rw - proc proc rw\n"
      "42 28 x:1 / /bad rw - ext4 /dev/x rw\n"
      "43 28 8:2 / /nodash rw ext4 /dev/sda2 rw\n";
  const auto mounts = ParseMountInfo(text);
  // ASSERT stops the test here, so the indexing below never runs past the end if fewer entries
  // were kept.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device_number, makedev(254, 0));
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].device_number, makedev(8, 1));
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[1].fs_type, "vfat");
  EXPECT_EQ(mounts[2].mount_point, "/proc");
}

// The rows expect the bus to be read from path segments. A usb segment gives USB even with a SCSI
// host below it; nvme gives NVMe; virtio and vbd give virtual; port/end_device gives SAS; session
// gives iSCSI; rport gives Fibre Channel; a bare host/target gives SCSI. The two mmcblk rows have
// the same path shape and differ only in the MMC type text. loop and md, which share a path, are
// told apart by name, and zram stays unknown.
TEST(Sysfs, BusTypeFromNameAndPath) {
  struct Case {
    const char* name;
    const char* path;
    const char* mmc_type;
    uint32_t bus;
  };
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
    EXPECT_EQ(BusTypeFromSysfs(c.name, c.path, c.mmc_type), c.bus) << c.name;
  }
}

// FileSystemName maps vfat to "FAT32" only for version FAT32; FAT16 and FAT12 both give "FAT", and
// iso9660 gives "CDFS". The serial is 32 bits taken from the UUID text: the last 8 hex digits for
// ntfs, the two FAT or exFAT halves joined without the dash, the first 8 hex digits for ext4, and
// the first 8 digits of the iso9660 stamp read as hex (0x20200101). Empty or too-short text gives
// 0.
TEST(VolumeNames, FileSystemNamesAndSerials) {
  struct Case {
    const char* type;
    const char* version;
    const char* uuid;
    const char* name;
    uint32_t serial;
  };
  const Case cases[] = {
      {"ntfs", "", "0123456789ABCDEF", "NTFS", 0x89ABCDEF},
      {"vfat", "FAT32", "1A2B-3C4D", "FAT32", 0x1A2B3C4D},
      {"vfat", "FAT16", "ABCD-1234", "FAT", 0xABCD1234},
      {"vfat", "FAT12", "", "FAT", 0},
      {"exfat", "", "AB12-CD34", "exFAT", 0xAB12CD34},
      {"udf", "", "", "UDF", 0},
      {"iso9660", "", "2020-01-01-00-00-00-00", "CDFS", 0x20200101},
      {"refs", "", "", "ReFS", 0},
      {"ext4", "1.0", "6f1c2a3b-1111-2222-3333-444455556666", "ext4", 0x6f1c2a3b},
      {"xfs", "", "abc", "xfs", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(FileSystemName(c.type, c.version), c.name);
    EXPECT_EQ(VolumeSerialFromUuid(c.type, c.uuid), c.serial);
  }
}

// Sha1 is checked first, on the 3-byte input. Each byte is printed as two lower-case hex digits,
// so a wrong byte order in the digest would also fail. NameBasedGuid then lays its digest out as a
// version-5 GUID, which shows as the leading 5 of the third group.
TEST(VolumeNames, NameBasedGuidsAreVersion5Sha1) {
  const std::string abc = "abc";
  // reinterpret_cast views the string's chars as bytes, so the span covers the text itself.
  const auto digest = Sha1(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  std::string hex;
  for (const uint8_t b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Computed independently: SHA-1 of our namespace GUID and the name, in version-5 layout.
  EXPECT_EQ(NameBasedGuid("1a2b3c4d:1048576"), "68ec8305-fde1-59bb-bc71-50a509677ff4");
}

}  // namespace
}  // namespace ds
