#include "platform/DeviceMap.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/WinError.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"

namespace ds {
namespace {

constexpr uint64_t kMiB = 1 << 20;

TEST(DeviceMap, ParsesEntriesOptionsAndComments) {
  const std::string text =
      "# drives for the test rig\r\n"
      "mode = Exclusive   # only these\n"
      "\n"
      "PHYSICALDRIVE0 = /dev/nvme0n1\n"
      "  c: =   /dev/nvme0n1p2  \n"
      "E: = images/stick.img ; type=removable ; sector=512 ; label=MY STICK ; fs=FAT32 ; "
      "volserial=1A2B-3C4D\n"
      "\\\\.\\HarddiskVolumeShadowCopy1 = /dev/dm-3\n"
      "physicaldrive1 = disk4k.img;sector=4096;psector=4096;bus=11;vendor=ATA;product=Test "
      "Disk;rev=1.0;serial=S123;\n"
      "CDROM0 = /dev/sr0 ; type=cdrom\n";
  DeviceMap map;
  const Status s = ParseDeviceMap(text, "/etc/ds", &map);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(map.mode, DeviceMapMode::Exclusive);
  ASSERT_EQ(map.entries.size(), 6u);

  EXPECT_EQ(map.entries[0].name.Canonical(), R"(\\.\PHYSICALDRIVE0)");
  EXPECT_EQ(map.entries[0].target, "/dev/nvme0n1");
  EXPECT_EQ(map.entries[0].options, DeviceMapOptions{});
  EXPECT_EQ(map.entries[0].line, 4);
  EXPECT_EQ(map.entries[1].name.Canonical(), R"(\\.\C:)");
  EXPECT_EQ(map.entries[1].target, "/dev/nvme0n1p2");

  const DeviceMapEntry& e = map.entries[2];
  EXPECT_EQ(e.target, "/etc/ds/images/stick.img");  // relative to the map's folder
  EXPECT_EQ(e.options.drive_type, kDriveRemovable);
  EXPECT_EQ(e.options.sector_size, 512u);
  EXPECT_EQ(e.options.label, "MY STICK");
  EXPECT_EQ(e.options.file_system, "FAT32");
  EXPECT_EQ(e.options.volume_serial, 0x1A2B3C4Du);

  EXPECT_EQ(map.entries[3].name.Canonical(), R"(\\.\HarddiskVolumeShadowCopy1)");
  const DeviceMapOptions& o = map.entries[4].options;
  EXPECT_EQ(o.sector_size, 4096u);
  EXPECT_EQ(o.physical_sector_size, 4096u);
  EXPECT_EQ(o.bus_type, kBusTypeSata);
  EXPECT_EQ(o.vendor, "ATA");
  EXPECT_EQ(o.product, "Test Disk");
  EXPECT_EQ(o.revision, "1.0");
  EXPECT_EQ(o.serial, "S123");
  EXPECT_EQ(map.entries[5].options.drive_type, kDriveCdRom);
  EXPECT_NE(map.Find(*ParseDeviceName(R"(\\.\physicaldrive1)")), nullptr);
  EXPECT_EQ(map.Find(*ParseDeviceName(R"(\\.\PHYSICALDRIVE2)")), nullptr);

  DeviceMap merge;
  ASSERT_TRUE(ParseDeviceMap("D: = /x\n", "/", &merge).ok());
  EXPECT_EQ(merge.mode, DeviceMapMode::Merge);
  EXPECT_EQ(merge.entries[0].target, "/x");
}

TEST(DeviceMap, BrokenLinesAreRefusedWithTheirLineNumber) {
  struct Case {
    std::string text;
    const char* message_part;
  };
  const Case cases[] = {
      {"PHYSICALDRIVE0 /dev/sda", "line 1: has no '='"},
      {"\nPHYSICALDRIVE0 = ", "line 2: gives \\\\.\\PHYSICALDRIVE0 no target"},
      {"PHYSICALDRIVE = /dev/sda", "is not a drive name"},
      {"PHYSICALDRIVE01 = /dev/sda", "is not a drive name"},
      {"CC: = /dev/sda", "is not a drive name"},
      {"/dev/sda = /dev/sdb", "is not a drive name"},
      {"HarddiskVolume1 = /dev/sda", "is not a drive name"},
      {"C: = /a\nc: = /b", "line 2: names \\\\.\\C: a second time"},
      {"mode = exclusive\nmode = merge", "line 2: gives the mode a second time"},
      {"mode = everything", "mode \"everything\" is neither exclusive nor merge"},
      {"C: = /a ; colour=red", "unknown key \"colour\""},
      {"C: = /a ; type=floppy", "type \"floppy\" is not one of"},
      {"C: = /a ; sector=0", "sector \"0\" is not a power of two"},
      {"C: = /a ; sector=1000", "sector \"1000\" is not a power of two"},
      {"C: = /a ; sector=131072", "sector \"131072\" is not"},
      {"C: = /a ; sector=-512", "sector \"-512\" is not"},
      {"C: = /a ; sector=99999999999999999999", "is not a power of two"},
      {"C: = /a ; psector=100", "psector \"100\" is not 0 or a power of two"},
      {"C: = /a ; bus=128", "bus \"128\" is not a bus number"},
      {"C: = /a ; bus=0x11", "bus \"0x11\" is not"},
      {"C: = /a ; volserial=123456789", "volserial \"123456789\" is not eight"},
      {"C: = /a ; volserial=12-345678", "is not eight"},
      {"C: = /a ; volserial=XYZ", "is not eight"},
      {"C: = /a ; label", "option \"label\" has no '='"},
      {"C: = /a ; label=a ; label=b", "gives label a second time"},
      {"C: = /a ; sector=512 ; sector=4096", "gives sector a second time"},
      {"C: = /a ; label=" + std::string(256, 'x'), "label is 256 bytes long (at most 255)"},
      {"C: = /a\x01", "contains a control character"},
      {"C: = /a\x7f", "contains a control character"},
      {std::string("C: = /a\0b", 9), "NUL byte at offset 7"},
      {"C: = /" + std::string(kMaxDeviceMapLineLength, 'a'),
       "line 1: is 4102 bytes long (at most 4096)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    DeviceMap map;
    map.entries.push_back({});
    const Status s = ParseDeviceMap(c.text, "/etc", &map);
    EXPECT_EQ(s.code(), kErrorInvalidData);
    EXPECT_NE(s.message().find(c.message_part), std::string::npos) << s.message();
    EXPECT_TRUE(map.entries.empty());  // nothing half-parsed is kept
  }
}

TEST(DeviceMap, SizesAreCapped) {
  std::string many;
  for (size_t i = 0; i <= kMaxDeviceMapEntries; ++i)
    many += fmt::format("PHYSICALDRIVE{} = /x\n", i);
  DeviceMap map;
  Status s = ParseDeviceMap(many, "/", &map);
  EXPECT_NE(s.message().find(fmt::format("line {}: is entry 1025; a map holds at most 1024",
                                         kMaxDeviceMapEntries + 1)),
            std::string::npos)
      << s.message();

  FakeSysfs tree;
  const std::string big = tree.Root() + "/big.map";
  MakeSparseFile(big, kMaxDeviceMapBytes + 1);
  s = LoadDeviceMap(big, &map);
  EXPECT_NE(s.message().find("is larger than"), std::string::npos) << s.message();
  s = LoadDeviceMap(tree.Root() + "/missing.map", &map);
  EXPECT_EQ(s.code(), kErrorFileNotFound);
  s = LoadDeviceMap(tree.Root(), &map);
  EXPECT_NE(s.message().find("is not a regular file"), std::string::npos) << s.message();
}

// A fake sysfs tree with two disks, and image files that a map names.
class MappedNamespace : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, dev] : {std::pair{"sda", "8:0"}, std::pair{"sdb", "8:16"}}) {
      tree.AddDisk({.name = name,
                    .dev = dev,
                    .size_bytes = 16 * kMiB,
                    .device_path = std::string("devices/ata/") + name});
    }
    tree.AddPartition({.disk = "sda",
                       .name = "sda1",
                       .number = 1,
                       .dev = "8:1",
                       .start_sector = 2048,
                       .size_sectors = 8192});
    WriteFatBootSector(tree.Node("sda1"), 0, {.label = "SYS", .serial = 1});
    tree.AddMount("8:1", "/");
    image = tree.Root() + "/stick.img";
    MakeSparseFile(image, 4 * kMiB);
    WriteFatBootSector(image, 0, {.label = "STICK", .serial = 2});
  }
  std::unique_ptr<LinuxDeviceNamespace> WithMap(const std::string& text) {
    WriteTextFile(tree.Root() + "/devices.map", text);
    DeviceLayerConfig config = tree.Config();
    config.map_file = tree.Root() + "/devices.map";
    return std::make_unique<LinuxDeviceNamespace>(config);
  }
  static std::vector<std::string> Names(DeviceNamespace& names) {
    std::vector<std::string> out;
    for (const DeviceTarget& t : names.List()) out.push_back(t.name + "=" + t.node);
    return out;
  }

  FakeSysfs tree;
  std::string image;
};

TEST_F(MappedNamespace, MergeModeMapsNamesAndDiscoveryFillsTheRest) {
  auto names = WithMap("PHYSICALDRIVE0 = stick.img\nC: = stick.img ; type=removable\n");
  const std::string sda = tree.Node("sda");
  const std::string sdb = tree.Node("sdb");
  // Discovered disks skip the mapped number; the mapped letter pushes sda1 to D:.
  EXPECT_EQ(Names(*names), (std::vector<std::string>{
                               R"(\\.\PHYSICALDRIVE0=)" + image, R"(\\.\PHYSICALDRIVE1=)" + sda,
                               R"(\\.\PHYSICALDRIVE2=)" + sdb, R"(\\.\C:=)" + image,
                               R"(\\.\D:=)" + tree.Node("sda1")}));
  Status status;
  const auto c = names->Resolve(R"(\\.\C:)", &status);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->mapped);
  EXPECT_EQ(c->drive_type, kDriveRemovable);
  EXPECT_EQ(names->DriveType('C'), kDriveRemovable);
  EXPECT_EQ(names->DriveType('D'), kDriveFixed);
  const auto d = names->Resolve(R"(\\.\D:)", &status);
  EXPECT_EQ(d->disk_number, 1);
  ASSERT_NE(names->Open(R"(\\.\C:)").handle, nullptr);
}

TEST_F(MappedNamespace, ExclusiveModeHasOnlyTheMappedDrives) {
  auto names = WithMap("mode = exclusive\nE: = stick.img\nPHYSICALDRIVE3 = stick.img\n");
  EXPECT_EQ(Names(*names),
            (std::vector<std::string>{R"(\\.\PHYSICALDRIVE3=)" + image, R"(\\.\E:=)" + image}));
  Status status;
  EXPECT_FALSE(names->Resolve(R"(\\.\PHYSICALDRIVE0)", &status));
  EXPECT_EQ(status.code(), kErrorFileNotFound);
  EXPECT_FALSE(names->Resolve(R"(\\.\C:)", &status));
  EXPECT_EQ(names->DriveType('C'), kDriveNoRootDir);
  EXPECT_EQ(names->DriveType('E'), kDriveFixed);
  EXPECT_FALSE(names->Resolve(R"(\\.\CDROM0)", &status));
  const OpenResult e = names->Open(R"(\\.\e:)");
  ASSERT_NE(e.handle, nullptr) << e.status.message();
  EXPECT_EQ(e.handle->Target().name, R"(\\.\E:)");

  // A mapped target that is missing fails at open, with the name and the path.
  names = WithMap("mode = exclusive\nE: = gone.img\n");
  const OpenResult gone = names->Open(R"(\\.\E:)");
  EXPECT_EQ(gone.handle, nullptr);
  EXPECT_EQ(gone.status.code(), kErrorFileNotFound);
  EXPECT_NE(gone.status.message().find("gone.img"), std::string::npos);
}

TEST_F(MappedNamespace, ABrokenMapExposesNothing) {
  auto names = WithMap("mode = exclusive\nE: = stick.img ; sector=3\n");
  EXPECT_EQ(names->MapStatus().code(), kErrorInvalidData);
  EXPECT_TRUE(names->List().empty());
  Status status;
  EXPECT_FALSE(names->Resolve(R"(\\.\PHYSICALDRIVE0)", &status));
  EXPECT_NE(status.message().find("device map line 2"), std::string::npos) << status.message();
  EXPECT_EQ(names->Open(R"(\\.\E:)").handle, nullptr);
}

}  // namespace
}  // namespace ds
