// TPhysicalDevice over the Linux device layer: a fake sysfs tree whose nodes are sparse
// files, disk images named by a device map, and, where the machine allows, a real loop
// device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "devices/physical/physicaldevice.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/devices/physical/PhysicalDeviceTesting.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"
#include "tests/support/LoopDevices.h"

namespace ds {
namespace {

// One mebibyte; image sizes and offsets below are multiples of it.
constexpr uint64_t kMiB = 1 << 20;
// A sysfs device path through a SATA host chain; a disk placed under it is expected to report
// kBusTypeSata.
const char kSataPath[] = "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";

// The Linux layer over a generated tree.
struct TreeLayer {
  explicit TreeLayer(const DeviceLayerConfig& config) : names(config), probe(config) {}
  LinuxDeviceNamespace names;
  LinuxBlockDeviceProbe probe;
  // Built from names and probe, which are declared above it and so constructed first; TreeLayer
  // lives behind a unique_ptr, so these members keep their addresses.
  DeviceLayer layer{names, probe};
};

// A SATA disk of 4096-byte sectors with a bootable FAT partition mounted at "/".
class SysfsDevice : public testing::Test {
 protected:
  // Builds the whole fake tree before the layer, because the layer is made from tree.Config() at
  // the end.
  void SetUp() override {
    // The attribute values carry the trailing newline and padding that sysfs gives them; the tests
    // expect the newline dropped and the padding kept.
    tree.AddDisk({.name = "sda",
                  .dev = "8:0",
                  .size_bytes = 64 * kMiB,
                  .logical_block_size = 4096,
                  .physical_block_size = 4096,
                  .device_path = kSataPath,
                  .device_attributes = {{"vendor", "ATA     \n"},
                                        {"model", "Samsung SSD 870 \n"},
                                        {"rev", "2B6Q\n"},
                                        {"serial", "S5XXNJ0R\n"}}});
    // Start and size are in 512-byte units, as sysfs counts them, so the partition spans bytes 1
    // MiB to 9 MiB of this 4096-byte-sector disk.
    tree.AddPartition({.disk = "sda",
                       .name = "sda1",
                       .number = 1,
                       .dev = "8:1",
                       .start_sector = 2048,
                       .size_sectors = 16384});
    // The MBR supplies the disk signature used in the volume GUID, and the single bootable entry
    // behind kStateBootable.
    WriteMbr(tree.Node("sda"), 0x1A2B3C4D,
             {{.type = 0x0C, .start_lba = 2048, .sectors = 16384, .bootable = true}});
    // 2 MiB of pattern at 4 MiB, inside the partition's span, for the byte comparison.
    WriteFileAt(tree.Node("sda"), 4 * kMiB, data);
    // The boot sector goes on the partition's own node, which supplies the label BOOT and the
    // serial.
    WriteFatBootSector(tree.Node("sda1"), 0, {.label = "BOOT", .serial = 0x12345678});
    // The partition mounted at the root is the one the tests open as C:.
    tree.AddMount("8:1", "/");
    layer = std::make_unique<TreeLayer>(tree.Config());
  }

  FakeSysfs tree;
  std::vector<uint8_t> data = Pattern(2 * kMiB);
  std::unique_ptr<TreeLayer> layer;
};

TEST_F(SysfsDevice, ADiskGivesItsSizeLayoutIdentityAndBytes) {
  TPhysicalDevice d(layer->layer);
  // The first disk in the tree answers as PHYSICALDRIVE0.
  ASSERT_TRUE(d.OpenDevice(R"(\\.\PHYSICALDRIVE0)", 0));
  EXPECT_EQ(d.DeviceNode(), tree.Node("sda"));
  EXPECT_EQ(d.DeviceName(), R"(\\.\PHYSICALDRIVE0)");
  EXPECT_FALSE(d.isSTPI());  // a file does not answer SCSI
  EXPECT_EQ(d.DriveType(), dtFixed);
  EXPECT_EQ(d.LogicalSectorSize(), 4096u);
  EXPECT_EQ(d.PhysicalSectorSize(), 4096u);
  EXPECT_EQ(d.TotalSectors(), int64_t(64 * kMiB / 4096));
  EXPECT_EQ(d.Size(), int64_t(64 * kMiB));
  // sysfs counts partitions in 512-byte units, whatever the sector size.
  EXPECT_EQ(ExtentsOf(d), (std::vector<DiskExtent>{{-1, 2048 * 512, 16384 * 512}}));
  EXPECT_EQ(d.BusType(), kBusTypeSata);
  // Identity strings drop the trailing newline from sysfs but keep the padding spaces.
  EXPECT_EQ(d.VendorID(), "ATA     ");
  EXPECT_EQ(d.ProductID(), "Samsung SSD 870 ");
  EXPECT_EQ(d.ProductRevision(), "2B6Q");
  EXPECT_EQ(d.SerialNumberStr(), "S5XXNJ0R");
  // A 300000-byte read spans several 32-sector windows of 4096 bytes and must match the bytes
  // written at 4 MiB.
  EXPECT_EQ(ReadAt(d, 4 * kMiB + 1000, 300000),
            std::vector<uint8_t>(data.begin() + 1000, data.begin() + 301000));
  EXPECT_EQ(d.BadBlockCount(), 0);
}

TEST_F(SysfsDevice, AVolumeGivesItsExtentGuidAndVolumeInformation) {
  TPhysicalDevice d(R"(\\.\C:)", 0, layer->layer);
  ASSERT_TRUE(d.OpenDevice(R"(\\.\C:)", 0));
  EXPECT_EQ(d.DeviceNode(), tree.Node("sda1"));
  EXPECT_FALSE(d.isSTPI());
  // A volume's extent names its disk's number, 0 here, whereas a disk's own extents carry -1.
  EXPECT_EQ(ExtentsOf(d), (std::vector<DiskExtent>{{0, 2048 * 512, 16384 * 512}}));
  EXPECT_EQ(d.DriveNumber(), 0);
  // The GUID is name-based on the lowercase MBR signature and the partition's byte offset, here
  // 1a2b3c4d:1048576.
  EXPECT_EQ(d.DeviceGUID(), fmt::format("\\\\?\\Volume{{{}}}\\",
                                        NameBasedGuid(fmt::format("1a2b3c4d:{}", 2048 * 512))));
  EXPECT_EQ(d.VolumeLabel(), "BOOT");
  EXPECT_EQ(d.FileSystemString(), "FAT");
  EXPECT_EQ(d.SerialNumber(), 0x12345678u);
  EXPECT_EQ(d.SerialNumberStr(), "1234-5678");  // the descriptor step keeps it
  EXPECT_EQ(d.BusType(), kBusTypeSata);
  // Bootable comes from the MBR entry's flag.
  EXPECT_EQ(d.State(), kStateBootable);
  EXPECT_EQ(d.Size(), 16384 * 512);
  // VolumeOS is static and needs only the letter and the layer.
  EXPECT_EQ(TPhysicalDevice::VolumeOS("C:", layer->layer), "FAT");
}

// Image files named by an exclusive device map.
class MappedDevice : public testing::Test {
 protected:
  // The exclusive map replaces the tree: only the names listed in lines exist, and a bad map shows
  // in MapStatus.
  void Map(const std::string& lines) {
    layer = std::make_unique<TreeLayer>(tree.ExclusiveMapConfig(lines));
    ASSERT_TRUE(layer->names.MapStatus().ok()) << layer->names.MapStatus().message();
  }
  // Returns the image file's path for the Write helpers.
  std::string File(const std::string& name, uint64_t size) { return tree.AddImageFile(name, size); }

  FakeSysfs tree;
  std::unique_ptr<TreeLayer> layer;
};

TEST_F(MappedDevice, ImagesGiveEveryPartitionAndTheirVolumeInformation) {
  const std::string disk = File("disk.img", 64 * kMiB);
  // The second entry has zero sectors and does not appear among the extents.
  WriteMbr(disk, 0x01020304,
           {{.type = 0x0C, .start_lba = 2048, .sectors = 4096},
            {.type = 0x83, .start_lba = 8192, .sectors = 0},
            {.type = 0x83, .start_lba = 10000, .sectors = 2000}});
  // 200 partitions need more room than a fixed 4096-byte layout buffer would give.
  const std::string gpt = File("gpt.img", 64 * kMiB);
  // 200 entries of 64 sectors each, back to back from sector 2048, with unique GUIDs numbered from
  // 1.
  std::vector<GptPartition> parts;
  for (uint64_t i = 0; i < 200; ++i) {
    parts.push_back({.type = ParseGuid("0fc63daf-8483-4772-8e79-3d69d8477de4"),
                     .unique = ParseGuid(fmt::format("00000000-0000-4000-8000-{:012x}", i + 1)),
                     .first_lba = 2048 + i * 64,
                     .last_lba = 2048 + i * 64 + 63});
  }
  WriteGpt(gpt, 64 * kMiB / 512, ParseGuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), parts, 256);
  const std::string stick = File("stick.img", 8 * kMiB);
  WriteFatBootSector(stick, 0, {.label = "STICK", .serial = 0x1A2B3C4D});
  const std::string big = File("disk4k.img", 16 * kMiB);
  const std::vector<uint8_t> data = Pattern(1 * kMiB, 5);
  WriteFileAt(big, 4 * kMiB, data);
  // Each map line names a device and its image, with optional settings after semicolons: sector
  // size, bus, identity strings and drive type.
  Map("PHYSICALDRIVE0 = disk.img\nPHYSICALDRIVE1 = gpt.img\n"
      "PHYSICALDRIVE2 = disk4k.img ; sector=4096 ; bus=11 ; vendor=ATA ; serial=S123\n"
      "E: = stick.img ; type=removable\n");

  TPhysicalDevice d(layer->layer);
  ASSERT_TRUE(d.OpenDevice(R"(\\.\PHYSICALDRIVE0)", 0));
  EXPECT_EQ(ExtentsOf(d),
            (std::vector<DiskExtent>{{-1, 2048 * 512, 4096 * 512}, {-1, 10000 * 512, 2000 * 512}}));
  // A mapped image without a bus setting reports kBusTypeFileBackedVirtual.
  EXPECT_EQ(d.BusType(), kBusTypeFileBackedVirtual);
  EXPECT_EQ(d.Size(), int64_t(64 * kMiB));

  ASSERT_TRUE(d.OpenDevice(R"(\\.\PHYSICALDRIVE1)", 0));
  ASSERT_EQ(d.Extents().Count(), 200);
  EXPECT_EQ(ExtentsOf(d).back(), (DiskExtent{-1, (2048 + 199 * 64) * 512, 64 * 512}));

  ASSERT_TRUE(d.OpenDevice(R"(\\.\PHYSICALDRIVE2)", 0));
  EXPECT_EQ(d.LogicalSectorSize(), 4096u);
  EXPECT_EQ(d.TotalSectors(), int64_t(16 * kMiB / 4096));
  // The bus setting from the map line takes the place of the file-backed default.
  EXPECT_EQ(d.BusType(), kBusTypeSata);
  EXPECT_EQ(d.VendorID(), "ATA");
  EXPECT_EQ(d.SerialNumberStr(), "S123");
  // The first 100 bytes lie before the written data, in a sparse hole that reads as zeros.
  EXPECT_EQ(ReadAt(d, 4 * kMiB - 100, 200000), [&] {
    std::vector<uint8_t> want(100, 0);
    want.insert(want.end(), data.begin(), data.begin() + 199900);
    return want;
  }());

  ASSERT_TRUE(d.OpenDevice(R"(\\.\e:)", 0));
  // The letter keeps the case typed in the path.
  EXPECT_EQ(d.DriveLetter(), 'e');
  EXPECT_EQ(d.VolumeLabel(), "STICK");
  EXPECT_EQ(d.FileSystemString(), "FAT");
  EXPECT_EQ(d.SerialNumberStr(), "1A2B-3C4D");
  EXPECT_EQ(d.DeviceSize(), int64_t(8 * kMiB));  // not mounted: the image's size stays

  EXPECT_FALSE(d.OpenDevice(R"(\\.\PHYSICALDRIVE3)", 0));  // not in the map
  // A failed open also clears the size taken from the previous image.
  EXPECT_EQ(d.Size(), 0);
}

TEST_F(MappedDevice, EveryDescriptorTheDeviceHoldsIsReadOnly) {
  const std::string disk = File("disk.img", 4 * kMiB);
  WriteMbr(disk, 7, {{.type = 0x0C, .start_lba = 2048, .sectors = 4096}});
  const std::string stick = File("stick.img", 4 * kMiB);
  WriteFatBootSector(stick, 0, {.label = "RO", .serial = 1});
  // Files nobody may write still open: no open asks for write access.
  ASSERT_EQ(::chmod(disk.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(stick.c_str(), 0444), 0);
  Map("PHYSICALDRIVE0 = disk.img\nE: = stick.img\n");

  // The descriptors open before the devices are recorded, so only the ones the devices add are
  // checked.
  const std::set<int> before = OpenDescriptors();
  {
    TPhysicalDevice disk_device(layer->layer);
    TPhysicalDevice volume(layer->layer);
    ASSERT_TRUE(disk_device.OpenDevice(R"(\\.\PHYSICALDRIVE0)", 0));
    ASSERT_TRUE(volume.OpenDevice(R"(\\.\E:)", 0));
    volume.ReadVolumeInfo("E:");
    std::vector<uint8_t> buffer(4096);
    // A read shows that the disk's descriptor is usable.
    ASSERT_EQ(disk_device.Read(buffer.data(), 4096), 4096);
    std::set<int> held;
    for (const int fd : OpenDescriptors()) {
      if (!before.contains(fd)) held.insert(fd);
    }
    // Two new descriptors, one per device; ReadVolumeInfo leaves none of its own open.
    ASSERT_EQ(held.size(), 2u);
    for (const int fd : held) {
      // The access mode must be read-only, and a write must fail.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << "descriptor " << fd;
      const uint8_t byte = 0;
      EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    }
  }
  // Leaving the scope destroys both devices, which must close every descriptor they opened.
  EXPECT_EQ(OpenDescriptors(), before);
}

// A loop device attached read-only to an image with an MBR and a FAT partition.
class LoopDevicePhysical : public testing::Test {
 protected:
  void SetUp() override {
    // Skipped, with the reason given, where loop devices cannot be set up.
    if (const std::string why = LoopDevicesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string image = scratch.Root() + "/loop.img";
    MakeSparseFile(image, 8 * kMiB);
    WriteFileAt(image, 4 * kMiB, data);
    // One entry of 4096 sectors at sector 2048; the test data at 4 MiB lies inside it.
    WriteMbr(image, 0xC0FFEE00, {{.type = 0x0C, .start_lba = 2048, .sectors = 4096}});
    WriteFatBootSector(image, 2048 * 512, {.label = "LOOPVOL", .serial = 0x11223344});
    // -P asks losetup to scan the partition table, so the kernel may create a p1 partition node.
    loop = std::make_unique<ScopedLoopDevice>(image, std::vector<std::string>{"-P"});
    // An empty node means attaching failed, and the test is skipped with losetup's exit code.
    if (loop->Node().empty()) {
      GTEST_SKIP() << "losetup could not attach a loop device (exit " << loop->Attach().exit_code
                   << ")";
    }
    DeviceLayerConfig config;
    // A layer over the live system that lists loop devices among the disks.
    config.include_loop_devices = true;
    real = std::make_unique<TreeLayer>(config);
    // Finds the names the layer gave the loop disk and its first partition, matching by kernel
    // name.
    for (const DeviceTarget& t : real->names.List()) {
      if (t.kernel_name == loop->KernelName()) {
        disk_name = t.name;
        disk_number = t.disk_number;
      }
      if (t.kernel_name == loop->KernelName() + "p1") volume_name = t.name;
    }
    // A loop device that is attached but not listed fails the setup.
    ASSERT_FALSE(disk_name.empty()) << "the loop device is not among the disks";
  }

  FakeSysfs scratch;  // only for its temporary folder
  const std::vector<uint8_t> data = Pattern(3 * kMiB, 9);
  std::unique_ptr<ScopedLoopDevice> loop;
  std::unique_ptr<TreeLayer> real;
  std::string disk_name, volume_name;
  int32_t disk_number = -1;
};

TEST_F(LoopDevicePhysical, ADiskThatRefusesPassThroughIsReadByPlainReads) {
  TPhysicalDevice d(real->layer);  // pass-through allowed, as the server opens drives
  ASSERT_TRUE(d.OpenDevice(disk_name, 0));
  EXPECT_EQ(d.DeviceNode(), loop->Node());
  EXPECT_FALSE(d.isSTPI());  // a loop device refuses SG_IO: read by pread
  // The disk is opened read-only.
  EXPECT_EQ(::fcntl(d.DeviceHandle()->Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(d.DeviceDesc(), disk_name);
  EXPECT_EQ(d.Size(), int64_t(8 * kMiB));
  EXPECT_EQ(d.LogicalSectorSize(), 512u);
  EXPECT_EQ(d.BusType(), kBusTypeFileBackedVirtual);
  EXPECT_EQ(ExtentsOf(d), (std::vector<DiskExtent>{{-1, 2048 * 512, 4096 * 512}}));
  // Almost 3 MiB read from 4 MiB + 3 by plain reads must equal the pattern written there.
  EXPECT_EQ(ReadAt(d, 4 * kMiB + 3, data.size() - 3),
            std::vector<uint8_t>(data.begin() + 3, data.end()));
  EXPECT_EQ(d.BadBlockCount(), 0);
}

TEST_F(LoopDevicePhysical, ItsPartitionIsAVolumeOnThatDisk) {
  // Without a p1 node from the partition scan there is nothing to open.
  if (volume_name.empty()) {
    GTEST_SKIP() << "the kernel made no partition device for " << loop->Node()
                 << ", so there is no volume to open";
  }
  TPhysicalDevice v(real->layer);
  ASSERT_TRUE(v.OpenDevice(volume_name, 0));
  EXPECT_EQ(v.VolumeLabel(), "LOOPVOL");
  EXPECT_EQ(v.SerialNumberStr(), "1122-3344");
  // The volume's extent carries the number of the loop disk found in SetUp.
  EXPECT_EQ(ExtentsOf(v), (std::vector<DiskExtent>{{disk_number, 2048 * 512, 4096 * 512}}));
  EXPECT_EQ(v.DriveNumber(), disk_number);
}

}  // namespace
}  // namespace ds
