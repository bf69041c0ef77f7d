// The local scans over the Linux device layer: a generated sysfs tree whose nodes are
// sparse files, and, where the machine allows, this machine's own disks checked against
// lsblk and /proc/partitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"
#include "tests/support/LoopDevices.h"

namespace ds {
namespace {

// 2^20 bytes; every size in the tree is built from it.
constexpr uint64_t kMiB = 1 << 20;
const char kSataPath[] = "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
const char kNvmePath[] = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";

struct TreeLayer {
  // names and probe are both built from the same config.
  explicit TreeLayer(const DeviceLayerConfig& config) : names(config), probe(config) {}
  LinuxDeviceNamespace names;
  LinuxBlockDeviceProbe probe;
  // Declared after names and probe, so both are constructed before layer is built from them.
  DeviceLayer layer{names, probe};
};

// An NVMe disk with the root and a /home partition, a SATA disk with one FAT partition, and
// an LVM snapshot (a dm device on a "-cow" device).
class SysfsMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.AddDisk({.name = "nvme0n1",
                  .dev = "259:0",
                  .size_bytes = 64 * kMiB,
                  .device_path = kNvmePath,
                  .device_attributes = {{"model", "Fast NVMe\n"}, {"serial", "NV123\n"}}});
    tree.AddPartition({.disk = "nvme0n1",
                       .name = "nvme0n1p1",
                       .number = 1,
                       .dev = "259:1",
                       .start_sector = 2048,
                       .size_sectors = 32768});
    tree.AddPartition({.disk = "nvme0n1",
                       .name = "nvme0n1p2",
                       .number = 2,
                       .dev = "259:2",
                       .start_sector = 34816,
                       .size_sectors = 32768});
    tree.AddMount("259:1", "/");
    tree.AddMount("259:2", "/home");
    tree.AddDisk({.name = "sda",
                  .dev = "8:0",
                  .size_bytes = 32 * kMiB,
                  .device_path = kSataPath,
                  .device_attributes = {{"vendor", "ATA     \n"}, {"model", "Disk\n"}}});
    tree.AddPartition({.disk = "sda",
                       .name = "sda1",
                       .number = 1,
                       .dev = "8:1",
                       .start_sector = 2048,
                       .size_sectors = 16384});
    // The MBR holds one entry matching sda1's start and length, so the partition table agrees with
    // the sysfs partition.
    WriteMbr(tree.Node("sda"), 0x1A2B3C4D, {{.type = 0x0C, .start_lba = 2048, .sectors = 16384}});
    // The FAT boot sector's label and serial are what drive E reports as volume name and serial
    // number.
    WriteFatBootSector(tree.Node("sda1"), 0, {.label = "USB", .serial = 0x12345678});
    tree.AddMount("8:1", "/media/usb", "vfat");
    // dm-1's name ends in "-cow", and dm-2 lists it as a slave. Together they make the one shadow
    // copy.
    tree.AddDisk(
        {.name = "dm-1", .dev = "253:1", .size_bytes = 4 * kMiB, .dm_name = "vg-snap-cow"});
    tree.AddDisk({.name = "dm-2",
                  .dev = "253:2",
                  .size_bytes = 8 * kMiB,
                  .dm_name = "vg-snap",
                  .slaves = {"dm-1"}});
    // The layer reads this tree. A disk added after SetUp still shows on a later scan, as the
    // second scan below expects.
    layer = std::make_unique<TreeLayer>(tree.Config());
  }

  FakeSysfs tree;
  std::unique_ptr<TreeLayer> layer;
};

TEST_F(SysfsMachine, ScansGiveWindowsNamesSizesAndMetadataPerKind) {
  TDriveManager m(layer->layer);
  m.RegisterDeviceClass(TDriveDataEntLogical::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntShadow::StaticClass());
  // Without this, the dm snapshot is not listed as a shadow copy.
  m.SetFindShadow(true);
  m.AddDrives();
  // AddDrives may still be loading; Drives is read only after WaitForLoad returns.
  m.WaitForLoad();
  std::map<std::string, std::shared_ptr<TDriveDataEntBase>> by_name;
  std::vector<std::string> order;
  for (const auto& d : m.Drives()) {
    order.push_back(d->ddeDeviceName());
    by_name[d->ddeDeviceName()] = d;
  }
  // Letters come first: C and D are nvme0n1's root and /home partitions, and E is the FAT
  // partition on sda. Physical drives follow, then the shadow copy.
  EXPECT_EQ(order, (std::vector<std::string>{R"(\\.\C:)", R"(\\.\D:)", R"(\\.\E:)",
                                             R"(\\.\PHYSICALDRIVE0)", R"(\\.\PHYSICALDRIVE1)",
                                             R"(\\.\HarddiskVolumeShadowCopy1)"}));
  const auto& c = by_name[R"(\\.\C:)"];
  EXPECT_EQ(c->ddeDeviceType(), devLogical);
  // nvme0n1p1 spans 32768 sectors of 512 bytes, which is 16 MiB.
  EXPECT_EQ(c->ddeDeviceSize(), int64_t{32768} * 512);
  EXPECT_EQ(c->ddeDeviceDescription()[0], 'C');
  const auto& usb = by_name[R"(\\.\E:)"];
  EXPECT_EQ(usb->ddeDeviceVolumeName(), "USB");
  EXPECT_EQ(usb->ddeOSType(), "FAT");
  // The FAT serial 0x12345678 is shown as its two hex halves joined by a dash.
  EXPECT_EQ(usb->ddeDeviceSerialNumber(), "1234-5678");
  const auto& disk1 = by_name[R"(\\.\PHYSICALDRIVE1)"];  // natural order: nvme0n1 before sda
  EXPECT_EQ(disk1->ddeDeviceSize(), int64_t(32 * kMiB));
  EXPECT_EQ(disk1->ddeStorageBus(), kBusTypeSata);
  // The trailing spaces of the sysfs vendor are kept and only the newline is dropped.
  EXPECT_EQ(disk1->ddeDeviceVendorID(), "ATA     ");
  const auto& disk0 = by_name[R"(\\.\PHYSICALDRIVE0)"];
  EXPECT_EQ(disk0->ddeStorageBus(), kBusTypeNvme);
  EXPECT_EQ(disk0->ddeDeviceSerialNumber(), "NV123");
  const auto* d0 = dynamic_cast<const TDriveDataEntPhysical*>(disk0.get());
  ASSERT_NE(d0, nullptr);
  // nvme0n1 has two partitions, so it has two extents.
  EXPECT_EQ(d0->ddeldEExtents().Count(), 2);
  const auto& shadow = by_name[R"(\\.\HarddiskVolumeShadowCopy1)"];
  EXPECT_EQ(shadow->ddeDeviceType(), devShadow);
  // The shadow reports dm-2's 8 MiB, not the 4 MiB of its cow device.
  EXPECT_EQ(shadow->ddeDeviceSize(), int64_t(8 * kMiB));
  // The same names on a second scan, after the tree gained a disk.
  tree.AddDisk({.name = "sdb", .dev = "8:16", .size_bytes = kMiB, .device_path = kSataPath});
  m.AddDrives();
  m.WaitForLoad();
  std::vector<std::string> again;
  for (const auto& d : m.Drives()) again.push_back(d->ddeDeviceName());
  // Rescanning adds only sdb; every name from the first scan must still be present.
  EXPECT_EQ(again.size(), order.size() + 1);
  for (const auto& name : order) {
    EXPECT_NE(std::find(again.begin(), again.end(), name), again.end()) << name;
    EXPECT_EQ(m.Drives().empty(), false);
  }
  // A letter's partition is found from its disk; its reader reads the partition's bytes.
  std::vector<std::unique_ptr<TDriveDataEntLogical>> parts;
  // Disk index 1 is sda, the second disk in natural order, which holds the single lettered
  // partition E.
  EXPECT_TRUE(TDriveDataEntLogical::GetPartitonsByPhysicalDrive(false, 1, parts, layer->layer));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->ddeDeviceName(), R"(\\.\E:)");
  const auto items = TDriveDataEntLogical::GetDriveLettersByPhysicalDrive(false, 1, layer->layer);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].DriveLetter, "E");
  // 2048 is the start sector given to sda1 in both the sysfs tree and the MBR.
  EXPECT_EQ(items[0].StartingExtent, 2048);
  auto reader = parts[0]->CreateDataReader(nullptr);
  ASSERT_NE(reader, nullptr);
  // The reader covers only sda1: 16384 sectors of 512 bytes.
  EXPECT_EQ(reader->Size(), int64_t{16384} * 512);
  uint8_t boot[512];
  ASSERT_EQ(reader->Read(boot, 512), 512);
  // The first sector read is the partition's FAT boot sector, ending in the 0x55 0xAA signature.
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
}

// ---- This machine ------------------------------------------------------------------------

struct BlockFact {
  std::string name;
  int64_t size = 0;
  bool partition = false;
  std::string disk{};  // a partition's disk
};

// Disks with a "device" link and their partitions, as lsblk reports them.
std::vector<BlockFact> LsblkFacts(std::string& why_not) {
  // -b makes lsblk report sizes in bytes, the unit the drive manager reports.
  const CommandResult lsblk = RunProgram({"lsblk", "--json", "-b", "-o", "NAME,SIZE,TYPE"});
  if (lsblk.exit_code != 0) {
    why_not = "lsblk did not run";
    return {};
  }
  std::vector<BlockFact> facts;
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(lsblk.output, nullptr, false);
  if (doc.is_discarded() || !doc.contains("blockdevices")) {
    why_not = "lsblk gave no block devices";
    return {};
  }
  // Only disks with a /sys/block/<name>/device link are kept, together with their "part" children.
  // Each fact's disk field names the kept disk, and a disk names itself.
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& list) {
    for (const auto& d : list) {
      const std::string type = d.value("type", "");
      const std::string name = d.value("name", "");
      // Handles either form lsblk may print the size in, a JSON number or a string.
      const int64_t size = d["size"].is_number() ? d["size"].get<int64_t>()
                                                 : std::stoll(d["size"].get<std::string>());
      if (type == "disk" && std::filesystem::exists("/sys/block/" + name + "/device")) {
        facts.push_back({name, size, false, name});
        if (d.contains("children")) {
          for (const auto& p : d["children"]) {
            if (p.value("type", "") == "part") {
              const int64_t ps = p["size"].is_number() ? p["size"].get<int64_t>()
                                                       : std::stoll(p["size"].get<std::string>());
              facts.push_back({p.value("name", ""), ps, true, name});
            }
          }
        }
      }
    }
  };
  walk(doc["blockdevices"]);
  return facts;
}

// Sizes in bytes by kernel name from /proc/partitions (1 KiB blocks).
std::map<std::string, int64_t> ProcPartitions() {
  std::map<std::string, int64_t> sizes;
  std::ifstream in("/proc/partitions");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int64_t major = 0, minor = 0, blocks = 0;
    std::string name;
    // The header and blank lines fail to parse as three numbers and a name, so they are skipped.
    if (fields >> major >> minor >> blocks >> name) sizes[name] = blocks * 1024;
  }
  return sizes;
}

TEST(ThisMachine, EveryDiskAndPartitionIsListedWithItsSize) {
  std::string why_not;
  const auto facts = LsblkFacts(why_not);
  // why_not stays empty when lsblk ran but found no such disk; the next check catches that case.
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  if (facts.empty()) GTEST_SKIP() << "this machine has no disk with a device link";
  DeviceLayerConfig config;  // the real /sys, /dev and mount table, no device map
  TreeLayer machine(config);
  const auto proc = ProcPartitions();
  // Discovery names every disk, whether or not this process may open it.
  std::map<std::string, std::string> disk_names;  // kernel name -> Windows-form name
  // List names targets without opening them, so discovery is checked even for disks this process
  // cannot read.
  for (const DeviceTarget& t : machine.names.List()) {
    if (t.kind == DeviceNameKind::PhysicalDrive) disk_names[t.kernel_name] = t.name;
  }
  for (const BlockFact& f : facts) {
    SCOPED_TRACE(f.name);
    if (!f.partition) {
      EXPECT_TRUE(disk_names.contains(f.name)) << "disk not discovered";
    }
    ASSERT_TRUE(proc.contains(f.name));
    // /proc/partitions counts whole KiB, so lsblk's byte size is rounded down to match. For
    // example, 1536 bytes compares as 1024.
    EXPECT_EQ(proc.at(f.name), f.size - f.size % 1024);
  }
  TDriveManager m(machine.layer);
  m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  m.AddDrives();
  m.WaitForLoad();
  std::map<std::string, std::shared_ptr<TDriveDataEntBase>> disks;  // by kernel name
  for (const auto& d : m.Drives()) {
    // Resolve maps the Windows-form name back to its kernel name so the results can be matched
    // against lsblk.
    const auto target = machine.names.Resolve(d->ddeDeviceName(), nullptr);
    if (target) disks[target->kernel_name] = d;
  }
  // When no disk opens, sizes cannot be checked, so the test skips with each disk's open error.
  if (disks.empty()) {
    std::string reasons;
    for (const auto& [kernel, name] : disk_names) {
      reasons += " " + name + ": " + machine.names.Open(name).status.message() + ";";
    }
    GTEST_SKIP() << "discovery checked; sizes not: no disk of this machine opens for reading "
                    "here:"
                 << reasons;
  }
  for (const BlockFact& f : facts) {
    SCOPED_TRACE(f.name);
    // A disk absent from the manager's list must fail to open here.
    if (!disks.contains(f.disk)) {
      // Only a disk that does not open for reading here may be missing from the list.
      ASSERT_TRUE(disk_names.contains(f.disk));
      EXPECT_EQ(machine.names.Open(disk_names[f.disk]).handle, nullptr) << "disk not listed";
      continue;
    }
    if (!f.partition) {
      EXPECT_EQ(disks[f.name]->ddeDeviceSize(), f.size);
      continue;
    }
    // A partition is one of its own disk's extents, of the same length.
    const auto* e = dynamic_cast<const TDriveDataEntPhysical*>(disks[f.disk].get());
    ASSERT_NE(e, nullptr);
    // The partition is found if any extent of its disk has the same byte length.
    bool found = false;
    for (int32_t i = 0; i < e->ddeldEExtents().Count(); ++i) {
      found = found || e->ddeldEExtents().ValueZ(i) == f.size;
    }
    EXPECT_TRUE(found) << "partition not among its disk's extents";
  }
}

}  // namespace
}  // namespace ds
