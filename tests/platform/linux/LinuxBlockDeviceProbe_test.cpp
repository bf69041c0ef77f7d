/*
 * Tests LinuxBlockDeviceProbe, which answers disk and volume queries for handles opened through
 * LinuxDeviceNamespace: geometry, partition layout, volume extents, storage identity, volume
 * information and volume GUID paths. Both objects are built from one DeviceLayerConfig. That
 * config comes either from a FakeSysfs exclusive map naming plain image files, or from a fake
 * sysfs tree whose device nodes are regular files. The DiskImages helpers write real MBR, GPT and
 * FAT structures into those files. Each test resolves and opens a name first, and every probe call
 * then takes the handle.
 */
#include "platform/linux/LinuxBlockDeviceProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"

namespace ds {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// These device paths are shaped like sysfs links of a SATA, an NVMe and a USB disk; the tests
// below expect kBusTypeSata, kBusTypeNvme and kBusTypeUsb for disks placed under them.
const char kSataPath[] = "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
const char kNvmePath[] = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const char kUsbPath[] =
    "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0";

// When Open gives no handle, this adds a gtest failure with the status message and returns the
// null handle, so callers still need ASSERT_TRUE.
std::unique_ptr<RawDeviceHandle> OpenOrFail(DeviceNamespace& names, const std::string& name) {
  OpenResult r = names.Open(name);
  EXPECT_NE(r.handle, nullptr) << name << ": " << r.status.message();
  return std::move(r.handle);
}

// Regular files named by an exclusive device map.
class MappedFileProbe : public testing::Test {
 protected:
  // Must run before names or probe are used, and a map whose status is not ok stops the test here.
  // Both objects are built from the same config.
  void Map(const std::string& lines) {
    const DeviceLayerConfig config = tree.ExclusiveMapConfig(lines);
    names = std::make_unique<LinuxDeviceNamespace>(config);
    probe = std::make_unique<LinuxBlockDeviceProbe>(config);
    ASSERT_TRUE(names->MapStatus().ok()) << names->MapStatus().message();
  }
  std::string File(const std::string& name, uint64_t size) { return tree.AddImageFile(name, size); }

  FakeSysfs tree;
  std::unique_ptr<LinuxDeviceNamespace> names;
  std::unique_ptr<LinuxBlockDeviceProbe> probe;
};

TEST_F(MappedFileProbe, MbrDiskImage) {
  const std::string disk = File("disk.img", 64 * kMiB);
  // There are three MBR entries, and the third has zero sectors; only the first two appear in the
  // layout.
  WriteMbr(disk, 0x1A2B3C4D,
           {{.type = 0x0C, .start_lba = 2048, .sectors = 4096, .bootable = true},
            {.type = 0x83, .start_lba = 8192, .sectors = 16384},
            {.type = 0x83, .start_lba = 30000, .sectors = 0}});
  Map("PHYSICALDRIVE0 = disk.img\n");
  auto h = OpenOrFail(*names, R"(\\.\PHYSICALDRIVE0)");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Target().disk_number, 0);

  const auto layout = probe->PartitionLayout(*h);
  ASSERT_TRUE(layout);
  // Extents of a whole-disk handle carry disk number -1 with byte offsets and lengths, so 2048 *
  // 512 starts at 1 MiB.
  EXPECT_EQ(*layout,
            (std::vector<DiskExtent>{{-1, 2048 * 512, 4096 * 512}, {-1, 8192 * 512, 16384 * 512}}));
  EXPECT_EQ(probe->VolumeExtents(*h), std::nullopt);

  const auto g = probe->Geometry(*h);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes_per_sector, 512u);
  EXPECT_EQ(g->tracks_per_cylinder, 255u);
  EXPECT_EQ(g->sectors_per_track, 63u);
  // With 255 heads and 63 sectors per track, cylinders = 67108864 / (255 * 63 * 512) = 67108864 /
  // 8225280, truncated to 8.
  EXPECT_EQ(g->cylinders, int64_t(64 * kMiB) / (255 * 63 * 512));
  EXPECT_EQ(g->media_type, kMediaFixed);
  EXPECT_EQ(probe->PartitionInfo(*h)->length, int64_t(64 * kMiB));
  // Not bootable, although the first MBR entry is, because the handle is the whole disk.
  EXPECT_FALSE(probe->PartitionInfo(*h)->bootable);

  // A file is a file-backed virtual disk whose serial is the file's identity: another file, a
  // copy or the file changed is another disk.
  const auto s = probe->Storage(*h);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bus_type, kBusTypeFileBackedVirtual);
  EXPECT_EQ(s->vendor + s->product + s->revision, "");
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  // The serial combines the file's device major:minor, inode, size and modification time to the
  // nanosecond, so a copy or a changed file yields another serial.
  EXPECT_EQ(s->serial, fmt::format("file {}:{} inode {} size {} mtime {}.{:09}", major(st.st_dev),
                                   minor(st.st_dev), st.st_ino, 64 * kMiB, st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec));
  // Zero when the map names no physical sector size.
  EXPECT_EQ(probe->PhysicalSectorSize(*h), 0u);
  EXPECT_EQ(probe->VolumeInfo(*h), std::nullopt);
  EXPECT_EQ(probe->VolumeGuidPath(*h), "");
}

TEST_F(MappedFileProbe, GptLayoutsOfAnySizeGiveEveryExtent) {
  // 40 entries of 128 bytes: more than a fixed 4096-byte layout buffer would hold.
  const uint64_t sectors = 128 * kMiB / 512;
  const std::string disk = File("gpt.img", sectors * 512);
  std::vector<GptPartition> parts;
  std::vector<DiskExtent> expected;
  for (uint64_t i = 0; i < 40; ++i) {
    const uint64_t first = 2048 + i * 4096;
    // last_lba is inclusive, so each partition is 2048 sectors long; the unique GUIDs differ only
    // in their last field, i + 1.
    parts.push_back({.type = ParseGuid("0fc63daf-8483-4772-8e79-3d69d8477de4"),
                     .unique = ParseGuid(fmt::format("11111111-2222-3333-4444-{:012x}", i + 1)),
                     .first_lba = first,
                     .last_lba = first + 2047});
    // Expected offsets use 512-byte units as WriteGpt lays them out, even though the map below
    // declares 4096-byte sectors.
    expected.push_back({-1, int64_t(first * 512), 2048 * 512});
  }
  WriteGpt(disk, sectors, ParseGuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), parts);
  // Keys after the file name, separated by ';', give values a plain file cannot report; Geometry,
  // PhysicalSectorSize and Storage read them back below.
  Map("PHYSICALDRIVE1 = gpt.img ; sector=4096 ; psector=4096 ; bus=11 ; vendor=ATA ; "
      "product=Test Disk ; rev=1.0 ; serial=S123\n");
  auto h = OpenOrFail(*names, R"(\\.\PHYSICALDRIVE1)");
  ASSERT_TRUE(h);
  EXPECT_EQ(probe->PartitionLayout(*h), expected);

  // The map's values stand in for what a file cannot report.
  EXPECT_EQ(probe->Geometry(*h)->bytes_per_sector, 4096u);
  EXPECT_EQ(probe->PhysicalSectorSize(*h), 4096u);
  const auto s = probe->Storage(*h);
  EXPECT_EQ(s->bus_type, kBusTypeSata);
  EXPECT_EQ(s->vendor, "ATA");
  EXPECT_EQ(s->product, "Test Disk");
  EXPECT_EQ(s->revision, "1.0");
  EXPECT_EQ(s->serial, "S123");
}

TEST_F(MappedFileProbe, FatVolumesGiveLabelFileSystemAndSerial) {
  // Each image gets a FAT boot sector at offset 0: one FAT16, one FAT32, one whose label, file
  // system and serial the map overrides. The blank image gets no boot sector at all.
  WriteFatBootSector(File("fat16.img", 8 * kMiB), 0,
                     {.label = "STICK", .serial = 0x1A2B3C4D, .total_sectors = 16384});
  WriteFatBootSector(
      File("fat32.img", 40 * kMiB), 0,
      {.label = "BIGSTICK", .serial = 0xCAFE0042, .fat32 = true, .total_sectors = 81920});
  WriteFatBootSector(File("named.img", 8 * kMiB), 0,
                     {.label = "ORIGINAL", .serial = 1, .total_sectors = 16384});
  File("blank.img", 8 * kMiB);
  // Only E: carries type=removable; F: falls back to a fixed drive.
  Map("E: = fat16.img ; type=removable\n"
      "F: = fat32.img\n"
      "G: = named.img ; label=FROM MAP ; fs=NTFS ; volserial=0BAD-F00D\n"
      "H: = blank.img\n");
  struct Case {
    const char* name;
    std::optional<std::string> label, fs;
    uint32_t serial;
  };
  // volserial is hex with a dash and is read as 0x0BADF00D. The blank image yields no volume
  // information at all, rather than empty fields.
  const Case cases[] = {
      {R"(\\.\E:)", "STICK", "FAT", 0x1A2B3C4D},
      {R"(\\.\F:)", "BIGSTICK", "FAT32", 0xCAFE0042},
      {R"(\\.\G:)", "FROM MAP", "NTFS", 0x0BADF00D},
      {R"(\\.\H:)", std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = OpenOrFail(*names, c.name);
    ASSERT_TRUE(h);
    const auto v = probe->VolumeInfo(*h);
    ASSERT_EQ(v.has_value(), c.label.has_value());
    if (!v) continue;
    EXPECT_EQ(v->label, *c.label);
    EXPECT_EQ(v->file_system, *c.fs);
    EXPECT_EQ(v->serial, c.serial);
    // -1 means free and total size are unknown for a volume that is not mounted.
    EXPECT_EQ(v->free_bytes, -1);  // not mounted
    EXPECT_EQ(v->total_bytes, -1);
  }
  EXPECT_EQ(names->DriveType('E'), kDriveRemovable);
  EXPECT_EQ(names->DriveType('F'), kDriveFixed);
  auto e = OpenOrFail(*names, R"(\\.\E:)");
  EXPECT_EQ(probe->Geometry(*e)->media_type, kMediaRemovable);
}

// Disks and volumes found in a fake sysfs tree, their nodes regular files.
class SysfsProbe : public testing::Test {
 protected:
  void SetUp() override {
    // sda is a 64 MiB SATA disk with 4096-byte sectors. Its vendor and model keep trailing spaces.
    // vpd_pg80 is a 4-byte header followed by the 8 serial characters.
    tree.AddDisk({.name = "sda",
                  .dev = "8:0",
                  .size_bytes = 64 * kMiB,
                  .logical_block_size = 4096,
                  .physical_block_size = 4096,
                  .device_path = kSataPath,
                  .device_attributes = {{"vendor", "ATA     \n"},
                                        {"model", "Samsung SSD 870 \n"},
                                        {"rev", "2B6Q\n"},
                                        {"vpd_pg80", std::string("\0\x80\0\x08S5XXNJ0R", 12)}}});
    // Partition start and size are in 512-byte sectors, as sysfs reports them, and they match the
    // MBR entries written below.
    tree.AddPartition({.disk = "sda",
                       .name = "sda1",
                       .number = 1,
                       .dev = "8:1",
                       .start_sector = 2048,
                       .size_sectors = 16384});
    tree.AddPartition({.disk = "sda",
                       .name = "sda2",
                       .number = 2,
                       .dev = "8:2",
                       .start_sector = 18432,
                       .size_sectors = 32768});
    // The MBR disk signature 0x1A2B3C4D later feeds the name-based volume GUID of sda1.
    WriteMbr(tree.Node("sda"), 0x1A2B3C4D,
             {{.type = 0x0C, .start_lba = 2048, .sectors = 16384, .bootable = true},
              {.type = 0x83, .start_lba = 18432, .sectors = 32768}});
    WriteFatBootSector(tree.Node("sda1"), 0, {.label = "BOOT", .serial = 0x12345678});
    WriteFatBootSector(tree.Node("sda2"), 0, {.label = "DATA", .serial = 0x9ABCDEF0});

    // nvme0n1 has no vendor attribute, so its vendor stays empty; model, firmware_rev and serial
    // become product, revision and serial.
    tree.AddDisk({.name = "nvme0n1",
                  .dev = "259:0",
                  .size_bytes = 128 * kMiB,
                  .device_path = kNvmePath,
                  .device_attributes = {{"model", "WD Blue SN570\n"},
                                        {"firmware_rev", "234110WD\n"},
                                        {"serial", "22123Z800123\n"}}});
    tree.AddPartition({.disk = "nvme0n1",
                       .name = "nvme0n1p1",
                       .number = 1,
                       .dev = "259:1",
                       .start_sector = 2048,
                       .size_sectors = 2048});
    // The partition's unique GUID is written in upper case so the test can show that
    // VolumeGuidPath lowers it.
    WriteGpt(tree.Node("nvme0n1"), 128 * kMiB / 512,
             ParseGuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"),
             {{.type = ParseGuid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"),
               .unique = ParseGuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
               .first_lba = 2048,
               .last_lba = 4095}});
    WriteFatBootSector(tree.Node("nvme0n1p1"), 0, {.label = "EFI", .serial = 0xAAAA5555});

    // sdb is removable and sits on a USB path, with no partitions and a FAT file system spanning
    // the whole disk.
    tree.AddDisk({.name = "sdb",
                  .dev = "8:16",
                  .size_bytes = 8 * kMiB,
                  .removable = true,
                  .device_path = kUsbPath,
                  .device_attributes = {{"vendor", "SanDisk \n"}, {"model", "Cruzer\n"}}});
    WriteFatBootSector(tree.Node("sdb"), 0, {.label = "USB", .serial = 0x0000BEEF});
    // Mounting sda1 at "/" gives it C:, and its free and total sizes come from the mounted root.
    tree.AddMount("8:1", "/");
    names = std::make_unique<LinuxDeviceNamespace>(tree.Config());
    probe = std::make_unique<LinuxBlockDeviceProbe>(tree.Config());
  }

  FakeSysfs tree;
  std::unique_ptr<LinuxDeviceNamespace> names;
  std::unique_ptr<LinuxBlockDeviceProbe> probe;
};

TEST_F(SysfsProbe, DisksReportSizeGeometryLayoutAndIdentity) {
  // Disk numbers follow kernel-name order, so nvme0n1 is 0, sda 1 and sdb 2.
  auto sda = OpenOrFail(*names, R"(\\.\PHYSICALDRIVE1)");  // nvme0n1 < sda < sdb
  ASSERT_TRUE(sda);
  EXPECT_EQ(sda->Target().kernel_name, "sda");
  const auto g = probe->Geometry(*sda);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes_per_sector, 4096u);
  // 67108864 / (255 * 63 * 4096) = 67108864 / 65802240, which truncates to 1 cylinder.
  EXPECT_EQ(g->cylinders, int64_t(64 * kMiB) / (255 * 63 * 4096));
  EXPECT_EQ(probe->PartitionInfo(*sda)->length, int64_t(64 * kMiB));
  EXPECT_EQ(probe->PhysicalSectorSize(*sda), 4096u);
  // sysfs counts 512-byte units even on a disk of 4096-byte sectors.
  EXPECT_EQ(
      probe->PartitionLayout(*sda),
      (std::vector<DiskExtent>{{-1, 2048 * 512, 16384 * 512}, {-1, 18432 * 512, 32768 * 512}}));
  const auto s = probe->Storage(*sda);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bus_type, kBusTypeSata);
  // Only the trailing newline of a sysfs attribute is dropped; padding spaces remain.
  EXPECT_EQ(s->vendor, "ATA     ");  // not trimmed
  EXPECT_EQ(s->product, "Samsung SSD 870 ");
  EXPECT_EQ(s->revision, "2B6Q");
  // The serial is read from vpd_pg80, past its 4-byte header.
  EXPECT_EQ(s->serial, "S5XXNJ0R");

  auto nvme = OpenOrFail(*names, R"(\\.\PHYSICALDRIVE0)");
  ASSERT_TRUE(nvme);
  const auto n = probe->Storage(*nvme);
  EXPECT_EQ(n->bus_type, kBusTypeNvme);
  EXPECT_EQ(n->vendor, "");
  EXPECT_EQ(n->product, "WD Blue SN570");
  EXPECT_EQ(n->revision, "234110WD");
  EXPECT_EQ(n->serial, "22123Z800123");

  auto usb = OpenOrFail(*names, R"(\\.\PHYSICALDRIVE2)");
  ASSERT_TRUE(usb);
  EXPECT_EQ(probe->Storage(*usb)->bus_type, kBusTypeUsb);
  EXPECT_EQ(probe->Geometry(*usb)->media_type, kMediaRemovable);
  // A disk whose file system covers the whole surface has no partition layout at all, rather than
  // an empty one.
  EXPECT_EQ(probe->PartitionLayout(*usb), std::nullopt);  // a whole-disk file system
}

TEST_F(SysfsProbe, VolumesReportExtentsGuidBootFlagAndVolumeInformation) {
  auto c = OpenOrFail(*names, R"(\\.\C:)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Target().kernel_name, "sda1");
  // The extent names the disk number, 1 for sda, together with the partition's byte offset and
  // length.
  EXPECT_EQ(probe->VolumeExtents(*c), (std::vector<DiskExtent>{{1, 2048 * 512, 16384 * 512}}));
  EXPECT_EQ(probe->PartitionLayout(*c), std::nullopt);
  // Bootable follows the boot flag of sda1's MBR entry, and length is the partition's own, 16384 *
  // 512.
  EXPECT_TRUE(probe->PartitionInfo(*c)->bootable);
  EXPECT_EQ(probe->PartitionInfo(*c)->length, 16384 * 512);
  EXPECT_EQ(
      probe->VolumeGuidPath(*c),
      fmt::format("\\\\?\\Volume{{{}}}\\", NameBasedGuid(fmt::format("1a2b3c4d:{}", 2048 * 512))));
  const auto v = probe->VolumeInfo(*c);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->label, "BOOT");
  EXPECT_EQ(v->file_system, "FAT");
  EXPECT_EQ(v->serial, 0x12345678u);
  // Mounted at "/": free and total size come from that file system.
  EXPECT_GT(v->total_bytes, 0);
  EXPECT_GE(v->free_bytes, 0);
  // A partition carries its disk's bus and identity, but no serial.
  const auto s = probe->Storage(*c);
  EXPECT_EQ(s->bus_type, kBusTypeSata);
  EXPECT_EQ(s->vendor, "ATA     ");
  EXPECT_EQ(s->serial, "");
  EXPECT_EQ(probe->Geometry(*c)->bytes_per_sector, 4096u);

  // The GPT partition's own GUID, in lower case.
  Status status;
  // D: goes to nvme0n1p1, the first remaining volume by kernel name once the root has taken C:.
  const auto efi = names->Resolve(R"(\\.\D:)", &status);
  ASSERT_TRUE(efi) << status.message();
  EXPECT_EQ(efi->kernel_name, "nvme0n1p1");
  auto d = OpenOrFail(*names, R"(\\.\D:)");
  EXPECT_EQ(probe->VolumeGuidPath(*d), R"(\\?\Volume{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\)");
  // Disk number 0 is nvme0n1.
  EXPECT_EQ(probe->VolumeExtents(*d), (std::vector<DiskExtent>{{0, 2048 * 512, 2048 * 512}}));
  // No boot flag is set on this GPT partition, so it reports not bootable.
  EXPECT_FALSE(probe->PartitionInfo(*d)->bootable);
}

TEST_F(SysfsProbe, DeviceMapperVolumesTakeTheBusOfTheirDisk) {
  // dm-0 is a device-mapper disk stacked on sda2, with no device path of its own.
  tree.AddDisk({.name = "dm-0",
                .dev = "254:0",
                .size_bytes = 16 * kMiB,
                .dm_name = "vg-home",
                .slaves = {"sda2"}});
  WriteFatBootSector(tree.Node("dm-0"), 0, {.label = "HOME", .serial = 7});
  // Refresh is needed for the namespace to see the disk added after it was built. The name given
  // to dm-0 is then found through List rather than assumed.
  names->Refresh();
  Status status;
  const auto targets = names->List();
  std::string found;
  for (const DeviceTarget& t : targets) {
    if (t.kernel_name == "dm-0") found = t.name;
  }
  ASSERT_FALSE(found.empty());
  auto h = OpenOrFail(*names, found);
  ASSERT_TRUE(h);
  // A mapped device is not a physical drive, so its disk number is -1.
  EXPECT_EQ(h->Target().disk_number, -1);
  const auto s = probe->Storage(*h);
  // The bus comes from sda, the disk under its slave sda2, but no vendor, product or serial is
  // carried over, and no volume extents are reported.
  EXPECT_EQ(s->bus_type, kBusTypeSata);
  EXPECT_EQ(s->vendor + s->product + s->serial, "");
  EXPECT_EQ(probe->VolumeExtents(*h), std::nullopt);
  EXPECT_EQ(probe->VolumeInfo(*h)->label, "HOME");
}

TEST(VolumeNames, FileSystemNamesAndSerials) {
  struct Case {
    const char* type;
    const char* version;
    const char* uuid;
    const char* name;
    uint32_t serial;
  };
  // The rows show the patterns. NTFS takes the last 8 of 16 hex digits; FAT and exFAT drop the
  // dash; ISO 9660 reads the first 8 digits of its date as hex; ext4 takes the first 8 hex digits.
  // FAT12 and FAT16 are both named "FAT", and an empty uuid, or "abc" for xfs, gives 0.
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

TEST(VolumeNames, NameBasedGuidsAreVersion5Sha1) {
  const std::string abc = "abc";
  // The SHA-1 of "abc" is the well-known test vector; it checks Sha1 before Sha1 is trusted for
  // GUIDs.
  const auto digest = Sha1(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  std::string hex;
  for (const uint8_t b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Computed independently: SHA-1 of our namespace GUID and the name, in version-5 layout.
  EXPECT_EQ(NameBasedGuid("1a2b3c4d:1048576"), "68ec8305-fde1-59bb-bc71-50a509677ff4");
}

}  // namespace
}  // namespace ds
