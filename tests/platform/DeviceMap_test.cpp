#include "platform/DeviceMap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/WinError.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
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
  // Each kind's numbers run out at 255: the entries take them kind after kind, then letters.
  const char* kinds[] = {"PHYSICALDRIVE", "HarddiskVolumeShadowCopy", "CDROM", "TAPE"};
  for (size_t i = 0; i <= kMaxDeviceMapEntries; ++i) {
    const size_t per_kind = kMaxServedDriveNumber + 1;
    if (i < std::size(kinds) * per_kind) {
      many += fmt::format("{}{} = /x\n", kinds[i / per_kind], i % per_kind);
    } else {
      many += fmt::format("{}: = /x\n", static_cast<char>('A' + i - std::size(kinds) * per_kind));
    }
  }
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

// A local user who can write where an image lies swaps it, after the map was read, for a link
// to a file they may not read, or for another file: neither is served. The file put back is.
TEST_F(MappedNamespace, AFileSwappedAfterTheMapWasReadIsNeverServed) {
  const std::string secret = tree.Root() + "/secret";
  WriteTextFile(secret, std::string(4096, 'S'));
  auto names = WithMap("mode = exclusive\nE: = stick.img\nF: = later.img\n");
  const auto e = names->Resolve(R"(\\.\E:)", nullptr);
  ASSERT_TRUE(e && e->mapped_file);
  EXPECT_EQ(e->mapped_file->size, static_cast<int64_t>(4 * kMiB));
  ASSERT_NE(names->Open(R"(\\.\E:)").handle, nullptr);

  const std::string kept = tree.Root() + "/stick.kept";
  std::filesystem::rename(image, kept);
  struct Swap {
    const char* what;
    std::function<void()> make;
    const char* message_part;
  };
  const Swap swaps[] = {
      {"a link", [&] { std::filesystem::create_symlink(secret, image); }, "is now a symbolic link"},
      {"a hard link to another file", [&] { std::filesystem::create_hard_link(secret, image); },
       "is not the file the device map named"},
      {"a copy", [&] { std::filesystem::copy_file(kept, image); },
       "is not the file the device map named"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0); },
       "is not the file the device map named"},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    swap.make();
    const OpenResult r = names->Open(R"(\\.\E:)");
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(r.status.code(), kErrorFileNotFound);
    EXPECT_NE(r.status.message().find(swap.message_part), std::string::npos) << r.status.message();
    std::filesystem::remove(image);
  }
  std::filesystem::rename(kept, image);
  EXPECT_NE(names->Open(R"(\\.\E:)").handle, nullptr);

  // A file that was not there when the map was read is not taken either.
  WriteTextFile(tree.Root() + "/later.img", std::string(512, 'L'));
  const OpenResult later = names->Open(R"(\\.\F:)");
  EXPECT_EQ(later.handle, nullptr);
  EXPECT_NE(later.status.message().find("is not the file the device map named"), std::string::npos)
      << later.status.message();
}

// The image is removed and another file copied to its name while no drive is open (the file
// system may then give the freed inode number back, so device and inode alone could compare
// equal). The file is read through the descriptor opened with the map: the open is refused
// while the path names another file, or, should it be allowed, reads the original. Never the
// other file's bytes.
TEST_F(MappedNamespace, AnImageRemovedAndCopiedOverIsNeverRead) {
  WriteTextFile(image, std::string(8192, 'I'));
  auto names = WithMap("mode = exclusive\nE: = stick.img\n");
  ASSERT_TRUE(names->Resolve(R"(\\.\E:)", nullptr));  // the map is read
  std::filesystem::remove(image);
  WriteTextFile(image, std::string(8192, 'O'));

  const OpenResult after = names->Open(R"(\\.\E:)");
  if (after.handle != nullptr) {
    std::vector<uint8_t> bytes(4096);
    EXPECT_EQ(after.handle->ReadAt(4096, bytes), (ReadResult{4096, kErrorSuccess}));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'I'), 4096);
  } else {
    EXPECT_NE(after.status.message().find("is not the file the device map named"),
              std::string::npos)
        << after.status.message();
  }
}

// A target is taken by its path without links when the map is read: a link an operator put
// in the map's folder is followed then, and only then.
TEST_F(MappedNamespace, ALinkInTheMapIsFollowedOnceWhenTheMapIsRead) {
  std::filesystem::create_symlink(image, tree.Root() + "/alias.img");
  auto names = WithMap("mode = exclusive\nE: = alias.img\n");
  const OpenResult r = names->Open(R"(\\.\E:)");
  ASSERT_NE(r.handle, nullptr) << r.status.message();
  EXPECT_EQ(r.handle->Target().node, std::filesystem::canonical(image).string());
}

// A link met on the way to a target when the map is read is followed only when no one but
// this program's user and root could have laid it: another user's link could point the
// server at any file it may read, such as one only root may read.
TEST_F(MappedNamespace, ALinkOthersCouldHaveLaidIsNotFollowed) {
  const std::string secret = tree.Root() + "/secret";
  WriteTextFile(secret, std::string(4096, 'S'));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  constexpr uint32_t kOtherUser = 4242;
  struct Case {
    const char* folder;
    uint32_t mode;
    bool other_owner;    // the folder belongs to another user (only root can give one away)
    const char* target;  // in the map, below the folder
    const char* link;    // the link laid in the folder, and where it points
    const char* points_to;
    const char* reason;
  };
  const Case cases[] = {
      {"open", 0777, false, "disk.img", "disk.img", "../secret",
       "its folder {root}/open can be written by others (permissions 0777)"},
      {"users", 0755, true, "disk.img", "disk.img", "../secret",
       "its folder {root}/users is owned by user 4242"},
      // A link to a folder, further up the path.
      {"users2", 0755, true, "case/secret", "case", "..",
       "its folder {root}/users2 is owned by "
       "user 4242"},
  };
  std::string map = "mode = exclusive\n";
  char letter = 'E';
  for (const Case& c : cases) {
    const std::string folder = tree.Root() + "/" + c.folder;
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(c.points_to, folder + "/" + c.link);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner && root) {
      ASSERT_EQ(::lchown((folder + "/" + c.link).c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    }
    map += fmt::format("{}: = {}/{}\n", letter++, c.folder, c.target);
  }
  auto names = WithMap(map);
  const std::vector<std::string> notices = names->Notices();
  letter = 'E';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string name = fmt::format(R"(\\.\{}:)", letter++);
    if (c.other_owner && !root) continue;
    const OpenResult r = names->Open(name);
    EXPECT_EQ(r.handle, nullptr);
    std::string reason = c.reason;
    reason.replace(reason.find("{root}"), 6, tree.Root());
    const std::string why =
        fmt::format("it is reached through the link {}/{}/{}", tree.Root(), c.folder, c.link);
    EXPECT_NE(r.status.message().find(why), std::string::npos) << r.status.message();
    EXPECT_NE(r.status.message().find(reason), std::string::npos) << r.status.message();
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const std::string& line) {
      return line.find(name) != std::string::npos && line.find(why) != std::string::npos;
    }));
  }
}

// Files in folders that others than this program's user and root can write are refused, and
// the operator is told so; so is a map file others can change.
TEST_F(MappedNamespace, FilesInFoldersOthersCanWriteAreRefusedAndTheMapsOwnFileIsChecked) {
  // A user of its own for the folders another user owns; only root can give one away.
  const bool root = ::geteuid() == 0;
  constexpr uint32_t kOtherUser = 4242;
  struct Folder {
    const char* name;
    uint32_t mode;
    const char* refusal;       // nullptr: served
    bool other_owner = false;  // the folder and its file belong to another user
  };
  const Folder folders[] = {
      {"open", 0777, "can be written by others (permissions 0777)"},
      {"group", 0775, "can be written by its group (permissions 0775)"},
      {"sticky", 01777, nullptr},  // others may neither remove nor rename this user's file
      {"private", 0755, nullptr},
      // An examiner's own folder: only its owner can change what lies there.
      {"users", 0755, nullptr, true},
      {"users-open", 0777, "can be written by others (permissions 0777)", true},
  };
  std::string map = "mode = exclusive\n";
  char letter = 'E';
  for (const Folder& f : folders) {
    const std::string folder = tree.Root() + "/" + f.name;
    std::filesystem::create_directory(folder);
    WriteTextFile(folder + "/disk.img", std::string(4096, 'D'));
    ASSERT_EQ(::chmod(folder.c_str(), f.mode), 0);
    if (f.other_owner && root) {
      ASSERT_EQ(::chown((folder + "/disk.img").c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    }
    map += fmt::format("{}: = {}/disk.img\n", letter++, f.name);
  }
  auto names = WithMap(map);
  ASSERT_EQ(::chmod((tree.Root() + "/devices.map").c_str(), 0666), 0);
  names = std::make_unique<LinuxDeviceNamespace>(names->Config());
  const std::vector<std::string> notices = names->Notices();
  letter = 'E';
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.name);
    const std::string name = fmt::format(R"(\\.\{}:)", letter++);
    if (f.other_owner && !root) continue;
    const OpenResult r = names->Open(name);
    if (f.refusal == nullptr) {
      EXPECT_NE(r.handle, nullptr) << r.status.message();
      continue;
    }
    EXPECT_EQ(r.handle, nullptr);
    const std::string reason = fmt::format("its folder {}/{} {}", tree.Root(), f.name, f.refusal);
    EXPECT_NE(r.status.message().find(reason), std::string::npos) << r.status.message();
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const std::string& line) {
      return line.starts_with("Device map line ") && line.find(name) != std::string::npos &&
             line.find(reason) != std::string::npos;
    }));
  }
  EXPECT_NE(notices.front().find("Warning: device map " + tree.Root() +
                                 "/devices.map can be written by others (permissions 0666)"),
            std::string::npos)
      << notices.front();
}

TEST_F(MappedNamespace, ABrokenMapIsNamedInTheNotices) {
  auto names = WithMap("mode = exclusive\nE: = stick.img ; sector=1000\n");
  const std::vector<std::string> notices = names->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "Device map refused, no drive is served: device map line 2: sector \"1000\" is not a "
            "power of two from 512 to 65536");
  EXPECT_TRUE(WithMap("E: = stick.img\n")->Notices().empty());
}

// The drive scans stop at number 255: an entry above it is refused when the map is read, with
// a line that names it and the limit, and the rest of the map is served in either mode.
TEST_F(MappedNamespace, EntriesAboveTheHighestServedNumberAreRefusedOneByOne) {
  struct Refused {
    const char* name;
    int32_t line;
    const char* highest;
  };
  const Refused refused[] = {
      {R"(\\.\PHYSICALDRIVE256)", 3, R"(\\.\PHYSICALDRIVE255)"},
      {R"(\\.\HarddiskVolumeShadowCopy1000)", 4, R"(\\.\HarddiskVolumeShadowCopy255)"},
      {R"(\\.\CDROM256)", 5, R"(\\.\CDROM255)"},
      {R"(\\.\TAPE999999)", 6, R"(\\.\TAPE255)"},
  };
  for (const char* mode : {"exclusive", "merge"}) {
    SCOPED_TRACE(mode);
    auto names = WithMap(
        fmt::format("mode = {}\nPHYSICALDRIVE255 = stick.img\nPHYSICALDRIVE256 = stick.img\n"
                    "HarddiskVolumeShadowCopy1000 = stick.img\nCDROM256 = stick.img\n"
                    "TAPE999999 = stick.img\nE: = stick.img\n",
                    mode));
    EXPECT_TRUE(names->MapStatus().ok()) << names->MapStatus().message();
    EXPECT_NE(names->Open(R"(\\.\PHYSICALDRIVE255)").handle, nullptr);
    EXPECT_NE(names->Open(R"(\\.\E:)").handle, nullptr);
    const std::vector<std::string> notices = names->Notices();
    EXPECT_EQ(notices.size(), std::size(refused));
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.name);
      const std::string line = fmt::format(
          "Device map line {}: {} ({}) is not served: its number is above {}, the "
          "highest number that is ever served",
          r.line, r.name, image, r.highest);
      EXPECT_NE(std::find(notices.begin(), notices.end(), line), notices.end()) << line;
      const OpenResult open = names->Open(r.name);
      EXPECT_EQ(open.handle, nullptr);
      EXPECT_NE(open.status.message().find("the highest number that is ever served"),
                std::string::npos)
          << open.status.message();
    }
  }
  // Discovery goes on around the map.
  auto merged = WithMap("PHYSICALDRIVE300 = stick.img\n");
  EXPECT_NE(merged->Open(R"(\\.\PHYSICALDRIVE0)").handle, nullptr);
}

// An image whose size is not a whole number of sectors is served to its end: its last sector
// is padded with zeros and the size rounds up.
TEST_F(MappedNamespace, AFileEndingInsideASectorIsServedWithItsLastSectorPadded) {
  const std::string odd = tree.Root() + "/odd.img";
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  MakeSparseFile(odd, bytes.size());
  WriteFileAt(odd, 0, bytes);
  auto names = WithMap("mode = exclusive\nE: = odd.img\nF: = odd.img ; sector=4096\n");
  LinuxBlockDeviceProbe probe(names->Config());
  struct Case {
    const char* name;
    int64_t served;
  };
  for (const Case c : {Case{R"(\\.\E:)", 5120}, Case{R"(\\.\F:)", 8192}}) {
    SCOPED_TRACE(c.name);
    OpenResult r = names->Open(c.name);
    ASSERT_NE(r.handle, nullptr) << r.status.message();
    EXPECT_EQ(r.handle->Target().mapped_file->size, 5000);
    const auto info = probe.PartitionInfo(*r.handle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->length, c.served);
    std::vector<uint8_t> tail(static_cast<size_t>(c.served) - 4096, 0xEE);
    const ReadResult read = r.handle->ReadAt(4096, tail);
    EXPECT_EQ(read, (ReadResult{tail.size(), kErrorSuccess}));
    for (size_t i = 0; i < tail.size(); ++i) {
      ASSERT_EQ(tail[i], 4096 + i < bytes.size() ? bytes[4096 + i] : 0) << i;
    }
    std::vector<uint8_t> beyond(512);
    EXPECT_EQ(r.handle->ReadAt(c.served, beyond), (ReadResult{0, kErrorHandleEof}));
  }
}

}  // namespace
}  // namespace ds
