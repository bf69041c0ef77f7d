// TPhysicalDevice over the test doubles of the device layer: drives held in memory, probe
// answers set per drive, and a SCSI target emulated from the drive's bytes.
#include "devices/physical/physicaldevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "foundation/trace/UDebug.h"

#include "platform/fake/FakeDevices.h"
#include "platform/fake/FakeScsiTarget.h"
#include "tests/devices/physical/PhysicalDeviceTesting.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

using namespace std::chrono_literals;

const std::string kDisk0 = R"(\\.\PHYSICALDRIVE0)";
const std::string kDisk1 = R"(\\.\PHYSICALDRIVE1)";
const std::string kVolumeC = R"(\\.\C:)";

// names and probe are declared before layer, which is built from them. targets owns each SCSI
// target through a unique_ptr, so a drive's raw scsi pointer stays valid as the vector grows.
class PhysicalDevice : public ::testing::Test {
 protected:
  // A fixed disk of `sectors` sectors held in memory, with geometry and length answers.
  std::shared_ptr<FakeDrive> AddDisk(const std::string& name, size_t sectors,
                                     uint32_t sector_size = 512, uint8_t seed = 0) {
    // The drive's bytes are the pattern; opens and reads on it are logged in the drive object.
    auto drive = names.AddDrive(name, Pattern(sectors * sector_size, seed));
    drive->sector_size = sector_size;
    // Probe answers for a plain fixed disk of this length and sector size; tests then change
    // individual fields.
    probe.For(name) = FakeProbeAnswers::Disk(int64_t(sectors) * sector_size, sector_size);
    return drive;
  }
  // A SCSI target over the drive's bytes, attached to the drive.
  FakeScsiTarget& AttachScsi(const std::shared_ptr<FakeDrive>& drive, uint32_t block_length) {
    // The target answers commands from the drive's bytes with the given block length.
    targets.push_back(std::make_unique<FakeScsiTarget>(drive->data, block_length));
    // Non-owning; targets keeps the target alive for the test.
    drive->scsi = targets.back().get();
    return *targets.back();
  }

  FakeDeviceNamespace names;
  FakeBlockDeviceProbe probe;
  DeviceLayer layer{names, probe};
  std::vector<std::unique_ptr<FakeScsiTarget>> targets;
};

TEST(DriveLetterPath, IsSixCharactersWithBackslashFirstLetterFifthColonSixth) {
  struct Case {
    const char* path;
    bool letter_path;
  };
  // Six characters with a letter fifth and a colon last pass, under either prefix. A digit, a
  // missing colon, a trailing backslash, a bare C: and a drive name fail.
  for (const Case c : {Case{R"(\\.\C:)", true}, Case{R"(\\.\z:)", true}, Case{R"(\\.\C:\)", false},
                       Case{R"(\\?\C:)", true}, Case{R"(\\.\1:)", false}, Case{R"(\\.\CC)", false},
                       Case{R"(C:)", false}, Case{R"(\\.\PHYSICALDRIVE0)", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsDriveLetterPath(c.path), c.letter_path);
  }
}

TEST_F(PhysicalDevice, TheDriveLetterComesFromThePathAsTypedUnlessGiven) {
  struct Case {
    const char* path;
    char alt;
    char letter;
  };
  for (const Case c :
       {Case{R"(\\.\C:)", 0, 'C'}, Case{R"(\\.\d:)", 0, 'd'}, Case{R"(\\.\C:)", 'E', 'E'},
        Case{R"(\\.\PHYSICALDRIVE0)", 0, 0}, Case{R"(\\.\PHYSICALDRIVE0)", 'F', 'F'}}) {
    SCOPED_TRACE(c.path);
    // The constructor only stores the name and letter; nothing is opened.
    TPhysicalDevice d(c.path, c.alt, layer);
    // The letter keeps the typed case, a given letter replaces it, and a non-letter path has none.
    EXPECT_EQ(d.DriveLetter(), c.letter);
    EXPECT_EQ(d.DeviceName(), c.path);
    EXPECT_EQ(d.DeviceHandle(), nullptr);  // nothing is opened
    // Pass-through is allowed by default.
    EXPECT_TRUE(d.UseSPTIIfAvailable());
    EXPECT_EQ(d.DriveNumber(), -1);
    EXPECT_EQ(d.SystemType(), kSystemTypeNT);
  }
  // The class registry records TPhysicalDevice as a TDeviceStream under its own name.
  EXPECT_TRUE(TPhysicalDevice::StaticClass().InheritsFrom(TDeviceStream::StaticClass()));
  EXPECT_EQ(TPhysicalDevice::StaticClass().name, "TPhysicalDevice");
}

TEST_F(PhysicalDevice, ADiskThatRefusesPassThroughIsReadByPositionedReads) {
  auto drive = AddDisk(kDisk0, 4096);
  FakeProbeAnswers& a = probe.For(kDisk0);
  // The zero-length entry is dropped from Extents.
  a.partition_layout = std::vector<DiskExtent>{
      {-1, 2048 * 512, 1024 * 512}, {-1, 3072 * 512, 0}, {-1, 3100 * 512, 512 * 512}};
  // partition_info marks the disk bootable, which State reports as kStateBootable.
  a.partition_info->bootable = true;
  a.storage = StorageDescriptor{.bus_type = kBusTypeSata,
                                .vendor = "ATA     ",
                                .product = std::string("Disk\0junk", 9),
                                .revision = "1.0",
                                .serial = "  WD-123 "};
  // The probe's physical sector size is reported separately from the 512-byte logical size.
  a.physical_sector_size = 4096;

  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  // No SCSI target is attached, so reads go through positioned reads.
  EXPECT_FALSE(d.isSTPI());
  EXPECT_EQ(d.DeviceName(), kDisk0);
  EXPECT_EQ(d.DeviceNode(), "fake:" + kDisk0);
  EXPECT_EQ(d.DeviceDesc(), kDisk0);
  EXPECT_EQ(d.DriveType(), dtFixed);
  EXPECT_EQ(d.LogicalSectorSize(), 512u);
  EXPECT_EQ(d.PhysicalSectorSize(), 4096u);
  EXPECT_EQ(d.TotalSectors(), 4096);
  EXPECT_EQ(d.Size(), 4096 * 512);
  EXPECT_EQ(d.DeviceSize(), 4096 * 512);
  // Without volume figures, the free size equals the device size.
  EXPECT_EQ(d.DeviceFreeSize(), 4096 * 512);
  // The geometry comes from the answers FakeProbeAnswers::Disk sets.
  EXPECT_EQ(d.TracksPerCylinder(), 255);
  EXPECT_EQ(d.SectorsPerTrack(), 63);
  EXPECT_EQ(d.State(), kStateBootable);
  EXPECT_EQ(ExtentsOf(d),
            (std::vector<DiskExtent>{{-1, 2048 * 512, 1024 * 512}, {-1, 3100 * 512, 512 * 512}}));
  EXPECT_EQ(d.DriveNumber(), -1);
  EXPECT_EQ(d.BusType(), kBusTypeSata);
  EXPECT_EQ(d.VendorID(), "ATA     ");  // descriptor strings are not trimmed
  EXPECT_EQ(d.ProductID(), "Disk");     // and end at their first zero byte
  EXPECT_EQ(d.ProductRevision(), "1.0");
  EXPECT_EQ(d.SerialNumberStr(), "  WD-123 ");
  // A disk has no volume GUID.
  EXPECT_EQ(d.DeviceGUID(), "");

  EXPECT_EQ(ReadAt(d, 1000, 40000), Slice(drive->data, 1000, 40000));
  ASSERT_FALSE(drive->reads.empty());
  // Reading from byte 1000 first misses sector 1, so the window starts there: 32 sectors from byte
  // 512.
  EXPECT_EQ(drive->reads.front(), (FakeReadCall{512, 32 * 512}));  // from the missed sector 1
}

TEST_F(PhysicalDevice, ADiskThatAnswersReadCapacityIsReadByPassThrough) {
  auto drive = AddDisk(kDisk0, 4096);
  FakeScsiTarget& scsi = AttachScsi(drive, 512);
  // Vendor, product and revision, plus an empty serial as the last part.
  scsi.SetIdentity("ACME", "Fast Disk", "1.0", "");

  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  // A target that answers READ CAPACITY makes the device read by pass-through.
  EXPECT_TRUE(d.isSTPI());
  EXPECT_EQ(d.MaxReadSectors(), 32u);
  // Single spaces join the parts, also around an empty one.
  EXPECT_EQ(d.DeviceDesc(), "ACME Fast Disk 1.0 ");
  EXPECT_EQ(d.Size(), 4096 * 512);

  scsi.ClearLog();
  // 100 bytes at sector 40 plus 7 take one command and no positioned read.
  EXPECT_EQ(ReadAt(d, 512 * 40 + 7, 100), Slice(drive->data, 512 * 40 + 7, 100));
  EXPECT_TRUE(drive->reads.empty());
  ASSERT_EQ(scsi.Log().size(), 1u);
  // READ(10): operation code 0x28, logical block 40 in bytes 2-5, and a transfer length of 32
  // blocks, one window, in bytes 7-8.
  EXPECT_EQ(scsi.Log()[0].cdb, (std::vector<uint8_t>{0x28, 0, 0, 0, 0, 40, 0, 0, 32, 0}));
}

TEST_F(PhysicalDevice, PassThroughNeedsANonZeroCapacityAndIsNeverUsedForLetters) {
  struct Case {
    const char* what;
    std::string name;
    uint64_t last_lba;
    uint32_t block_length;
    bool allowed;
    bool pass_through;
    size_t scsi_commands;
  };
  // Only the first case keeps pass-through. A zero last LBA, or a block length of 0 or 520, is
  // refused after the single capacity command. A disallowed device or a drive letter sends no
  // command at all.
  const Case cases[] = {
      {"answers", kDisk0, 4095, 512, true, true, 5},
      {"last LBA 0", kDisk0, 0, 512, true, false, 1},
      {"block length 0", kDisk0, 4095, 0, true, false, 1},
      {"block length 520", kDisk0, 4095, 520, true, false, 1},
      {"not allowed", kDisk0, 4095, 512, false, false, 0},
      {"a drive letter", kVolumeC, 4095, 512, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto drive = AddDisk(c.name, 4096);
    FakeScsiTarget& scsi = AttachScsi(drive, 512);
    scsi.SetReportedCapacity(c.last_lba, c.block_length);
    TPhysicalDevice d(layer);
    // Set before OpenDevice, which chooses the read path.
    d.SetUseSPTIIfAvailable(c.allowed);
    ASSERT_TRUE(d.OpenDevice(c.name, 0));
    EXPECT_EQ(d.isSTPI(), c.pass_through);
    EXPECT_EQ(scsi.Log().size(), c.scsi_commands);  // capacity, identity (3), capacity
    // Whichever path was chosen, the first sector reads correctly.
    EXPECT_EQ(ReadAt(d, 0, 512), Slice(drive->data, 0, 512));
  }
}

TEST_F(PhysicalDevice, TheLargerReadCapacityWinsOverThePartitionLength) {
  struct Case {
    const char* what;
    int64_t partition_bytes;
    uint64_t last_lba;
    uint32_t block_length;
    int64_t total_sectors;
    uint32_t sector_size;
  };
  // The capacity, (last LBA + 1) * block length, is compared with the partition length. In the
  // first case 4096*512 beats 2048*512. When the capacity is smaller, 1024*512 loses to the
  // partition's 4096*512. With 4096-byte blocks, 1024*4096 bytes beat 2 MiB, and the device
  // reports 1024 sectors of 4096 bytes.
  for (const Case c : {Case{"capacity larger", 2048 * 512, 4095, 512, 4096, 512},
                       Case{"capacity equal", 4096 * 512, 4095, 512, 4096, 512},
                       Case{"capacity smaller", 4096 * 512, 1023, 512, 4096, 512},
                       Case{"larger blocks", 4096 * 512, 1023, 4096, 1024, 4096}}) {
    SCOPED_TRACE(c.what);
    auto drive = AddDisk(kDisk0, 4096);
    // The partition length the probe reports, the other side of the comparison.
    probe.For(kDisk0).partition_info->length = c.partition_bytes;
    AttachScsi(drive, 512).SetReportedCapacity(c.last_lba, c.block_length);
    TPhysicalDevice d(layer);
    ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
    EXPECT_EQ(d.TotalSectors(), c.total_sectors);
    EXPECT_EQ(d.LogicalSectorSize(), c.sector_size);
    EXPECT_EQ(d.Size(), c.total_sectors * c.sector_size);
    EXPECT_EQ(d.DeviceSize(), d.Size());
    EXPECT_EQ(d.DeviceFreeSize(), d.Size());
  }
}

TEST_F(PhysicalDevice, AVolumeKeepsItsVolumeSerialTextOverTheDisksSerial) {
  AddDisk(kVolumeC, 2048);
  FakeProbeAnswers& a = probe.For(kVolumeC);
  // Two extents, on disks 2 and 3; DriveNumber takes the first one's disk.
  a.volume_extents = std::vector<DiskExtent>{{2, 1 << 20, 1 << 20}, {3, 0, 1 << 20}};
  a.volume_guid_path = R"(\\?\Volume{0a1b2c3d-0000-5000-8000-00000000c0de}\)";
  a.volume_info = VolumeInformation{.label = "SYSTEM",
                                    .file_system = "NTFS",
                                    .serial = 0x1A2B3C4D,
                                    .free_bytes = 12345,
                                    .total_bytes = 99999};
  a.storage =
      StorageDescriptor{.bus_type = kBusTypeNvme, .product = "NVMe Disk", .serial = "DISKSERIAL"};

  // Even a volume that would answer SCSI commands is never read by pass-through.
  AttachScsi(names.Drive(kVolumeC), 512);

  // Either prefix names the volume, in either case.
  for (const std::string& path : {kVolumeC, std::string(R"(\\?\c:)")}) {
    SCOPED_TRACE(path);
    TPhysicalDevice d(path, 0, layer);
    ASSERT_TRUE(d.OpenDevice(path, 0));
    // The letter is the fifth character of the path, in its typed case.
    EXPECT_EQ(d.DriveLetter(), path[4]);
    EXPECT_FALSE(d.isSTPI());
    EXPECT_EQ(d.DeviceGUID(), a.volume_guid_path);
    EXPECT_EQ(d.VolumeLabel(), "SYSTEM");
    EXPECT_EQ(d.FileSystemString(), "NTFS");
    EXPECT_EQ(d.SerialNumber(), 0x1A2B3C4Du);
    // The volume serial, formatted as two groups of four hex digits, replaces the disk's serial
    // text.
    EXPECT_EQ(d.SerialNumberStr(), "1A2B-3C4D");
    EXPECT_EQ(d.BusType(), kBusTypeNvme);
    EXPECT_EQ(d.ProductID(), "NVMe Disk");
    EXPECT_EQ(ExtentsOf(d), *a.volume_extents);
    EXPECT_EQ(d.DriveNumber(), 2);
    // The geometry already told the sizes; the file system's figures do not replace them.
    EXPECT_EQ(d.DeviceSize(), 2048 * 512);
    EXPECT_EQ(d.DeviceFreeSize(), 2048 * 512);
  }
}

TEST_F(PhysicalDevice, VolumeSizesAreTakenOnlyWhenKnownAndStillMissing) {
  // A drive with only volume figures: no geometry, partition or storage answers.
  names.AddDrive(kVolumeC, Pattern(4096));
  probe.For(kVolumeC).volume_info =
      VolumeInformation{.serial = 0xABCD, .free_bytes = 700, .total_bytes = 900};
  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kVolumeC, 0));
  EXPECT_EQ(d.DriveType(), dtUnknown);  // no geometry
  // The serial is zero-padded to eight hex digits.
  EXPECT_EQ(d.SerialNumberStr(), "0000-ABCD");
  // With nothing else known, the volume's total and free bytes fill the sizes.
  EXPECT_EQ(d.DeviceSize(), 900);
  EXPECT_EQ(d.DeviceFreeSize(), 700);
  EXPECT_EQ(d.LogicalSectorSize(), 0u);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(d.Read(out.data(), 16), 0);  // no sector size: nothing to read

  // Figures of -1 mean the volume is not mounted, and the reopen then leaves both sizes at 0.
  probe.For(kVolumeC).volume_info->free_bytes = -1;  // not mounted
  probe.For(kVolumeC).volume_info->total_bytes = -1;
  ASSERT_TRUE(d.OpenDevice(kVolumeC, 0));
  EXPECT_EQ(d.DeviceSize(), 0);
  EXPECT_EQ(d.DeviceFreeSize(), 0);
}

TEST_F(PhysicalDevice, AFailedOpenLeavesTheInformationCleared) {
  AddDisk(kDisk0, 2048);
  probe.For(kDisk0).storage = StorageDescriptor{.bus_type = 11, .vendor = "V", .serial = "S"};
  probe.For(kDisk0).partition_layout = std::vector<DiskExtent>{{-1, 512, 512}};
  TPhysicalDevice d(layer);
  // A first open fills the sizes, identity and extents, so the failed open below has something to
  // clear.
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  ASSERT_GT(d.Size(), 0);
  EXPECT_FALSE(d.OpenDevice(R"(\\.\PHYSICALDRIVE9)", 0));
  // After the failed open there is no handle, the name is the one just tried, and every figure is
  // back to zero.
  EXPECT_EQ(d.DeviceHandle(), nullptr);
  EXPECT_EQ(d.DeviceName(), R"(\\.\PHYSICALDRIVE9)");
  EXPECT_EQ(d.Size(), 0);
  EXPECT_EQ(d.TotalSectors(), 0);
  EXPECT_EQ(d.LogicalSectorSize(), 0u);
  EXPECT_EQ(d.DeviceSize(), 0);
  EXPECT_EQ(d.BusType(), 0u);
  EXPECT_EQ(d.VendorID() + d.SerialNumberStr(), "");
  EXPECT_EQ(d.DriveType(), dtUnknown);
  EXPECT_EQ(d.Extents().Count(), 0);
  // The failed open also closed the previous drive's handle.
  EXPECT_EQ(names.Drive(kDisk0)->open_handles, 0);
  EXPECT_FALSE(d.OpenDevice("not a drive", 0));
}

// The device layer's reason for a failed open reaches the trace.
TEST_F(PhysicalDevice, TheReasonForAFailedOpenGoesToTheTrace) {
  // The trace goes to a listener in a temporary runtime folder.
  testing::ScopedRuntimeDir runtime;
  testing::TraceListener listener(runtime.path());
  // Tracing is unmuted for this test and restored before the final check.
  const bool was_muted = DebuggerMuted.exchange(false);
  // A viewer known from an earlier test has gone: this record may be dropped while the trace
  // finds this test's viewer.
  Debugger().SendEvent("start");
  TPhysicalDevice d(layer);
  EXPECT_FALSE(d.OpenDevice(R"(\\.\PHYSICALDRIVE9)", 0));
  bool found = false;
  // Waits for one and then two messages, up to 2 s each, until the open's record appears; the
  // first message may be the start record.
  for (size_t count = 1; count < 3 && !found; ++count) {
    for (const auto& e : testing::TraceEvents(listener.WaitForMessages(count, 2s))) {
      found = found || (e.event == "OpenDevice" &&
                        e.detail == R"(\\.\PHYSICALDRIVE9 does not exist Code: 2)");
    }
  }
  DebuggerMuted = was_muted;
  EXPECT_TRUE(found);
}

// A probe whose geometry query fails by raising; the rest as the fake answers.
class RaisingProbe final : public BlockDeviceProbe {
 public:
  // Wraps the fake probe and forwards every query to it except Geometry.
  explicit RaisingProbe(FakeBlockDeviceProbe& inner) : FInner(inner) {}
  std::optional<std::vector<DiskExtent>> VolumeExtents(RawDeviceHandle& h) override {
    return FInner.VolumeExtents(h);
  }
  std::optional<std::vector<DiskExtent>> PartitionLayout(RawDeviceHandle& h) override {
    return FInner.PartitionLayout(h);
  }
  std::string VolumeGuidPath(RawDeviceHandle& h) override { return FInner.VolumeGuidPath(h); }
  // Throws instead of answering, which ends the gathering of information.
  std::optional<DiskGeometry> Geometry(RawDeviceHandle&) override {
    throw std::runtime_error("geometry");
  }
  std::optional<PartitionInformation> PartitionInfo(RawDeviceHandle& h) override {
    return FInner.PartitionInfo(h);
  }
  std::optional<VolumeInformation> VolumeInfo(RawDeviceHandle& h) override {
    return FInner.VolumeInfo(h);
  }
  std::optional<StorageDescriptor> Storage(RawDeviceHandle& h) override {
    return FInner.Storage(h);
  }
  std::optional<uint32_t> PhysicalSectorSize(RawDeviceHandle& h) override {
    return FInner.PhysicalSectorSize(h);
  }

 private:
  // Non-owning; the fake probe outlives this wrapper in the test.
  FakeBlockDeviceProbe& FInner;
};

TEST_F(PhysicalDevice, AnExceptionWhileGatheringLeavesAnUnknownDriveThatStillOpens) {
  AddDisk(kDisk0, 2048);
  probe.For(kDisk0).storage = StorageDescriptor{.bus_type = kBusTypeSata};
  probe.For(kDisk0).physical_sector_size = 4096;
  RaisingProbe raising(probe);
  DeviceLayer raising_layer{names, raising};
  TPhysicalDevice d(raising_layer);
  // The open still succeeds although the geometry query threw.
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  EXPECT_EQ(d.DriveType(), dtUnknown);
  EXPECT_EQ(d.BusType(), 0u);                // the steps after the failure did not run
  EXPECT_EQ(d.PhysicalSectorSize(), 4096u);  // the physical sector size is still asked
  EXPECT_NE(d.DeviceHandle(), nullptr);
}

TEST_F(PhysicalDevice, UnreadableAndMissingSectorsAreZerosAndRecorded) {
  auto drive = AddDisk(kDisk0, 64);
  drive->bad_sectors = {5};
  drive->data_end = 40 * 512 + 100;  // the device ends inside sector 40
  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  std::vector<int64_t> reported;
  d.SetOnProgressCallBack([&](TObject*, int64_t sector, bool&) { reported.push_back(sector); });

  // Sector 5 is zeroed, and so are all of sectors 40-63, including the 100 readable bytes of
  // sector 40.
  std::vector<uint8_t> want = drive->data;
  std::fill(want.begin() + 5 * 512, want.begin() + 6 * 512, 0);
  std::fill(want.begin() + 40 * 512, want.end(), 0);
  EXPECT_EQ(ReadAt(d, 0, 64 * 512), want);
  std::vector<int64_t> expected = {5};
  // Sectors 40-63 are each reported, 24 of them, plus sector 5, for 25 bad blocks.
  for (int64_t s = 40; s < 64; ++s) expected.push_back(s);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(d.BadBlockCount(), 25);
}

TEST_F(PhysicalDevice, AShortReadIsAFailureWithTheUndeliveredBytesZeroed) {
  auto drive = AddDisk(kDisk0, 8);
  drive->data_end = 3 * 512 + 10;
  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  std::vector<uint8_t> buffer(4 * 512, 0xAA);
  // Four sectors are asked for but only 3*512 + 10 bytes exist, so the read answers false, with
  // the 502 bytes beyond zeroed.
  EXPECT_FALSE(d.ReadRawSectors(0, 4, buffer.data()));
  std::vector<uint8_t> want = Slice(drive->data, 0, 3 * 512 + 10);
  want.resize(4 * 512, 0);
  EXPECT_EQ(buffer, want);

  // The count is taken modulo 65536, as a 16-bit sector count.
  drive->reads.clear();
  // 0x10001 modulo 65536 is 1, so one sector at byte 512 is read.
  EXPECT_TRUE(d.ReadRawSectors(1, 0x10001, buffer.data()));
  EXPECT_EQ(drive->reads, (std::vector<FakeReadCall>{{512, 512}}));
  EXPECT_FALSE(d.ReadRawSectors(0, 0x10000, buffer.data()));  // nothing asked, nothing read

  TPhysicalDevice closed(layer);
  // A device that was never opened fails raw reads.
  EXPECT_FALSE(closed.ReadRawSectors(0, 1, buffer.data()));
}

TEST_F(PhysicalDevice, FailedPassThroughReadsAreZerosAndRecorded) {
  struct Case {
    const char* what;
    FakeScsiTarget::Faults faults;
    std::vector<int64_t> bad;
  };
  std::vector<int64_t> all;
  for (int64_t s = 0; s < 32; ++s) all.push_back(s);
  FakeScsiTarget::Faults medium_error, busy, short_transfer;
  medium_error.medium_error_blocks = {9};
  busy.status_without_sense = kScsiStatusBusy;
  short_transfer.short_transfer_bytes = 100;
  // A medium error on block 9 costs only that block; BUSY without sense data, or a short transfer,
  // fails all 32 blocks of the window.
  const Case cases[] = {
      {"medium error", medium_error, {9}},
      {"BUSY without sense", busy, all},
      {"short transfer", short_transfer, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto drive = AddDisk(kDisk0, 64);
    FakeScsiTarget& scsi = AttachScsi(drive, 512);
    TPhysicalDevice d(layer);
    ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
    ASSERT_TRUE(d.isSTPI());
    // The errors are set after the open, so gathering information is not affected.
    scsi.faults = c.faults;
    std::vector<uint8_t> want = Slice(drive->data, 0, 32 * 512);
    // Zeroes each sector expected to be bad.
    for (const int64_t s : c.bad) std::fill_n(want.begin() + s * 512, 512, 0);
    EXPECT_EQ(ReadAt(d, 0, 32 * 512), want);
    EXPECT_EQ(d.BadBlockCount(), static_cast<int32_t>(c.bad.size()));
  }
}

TEST_F(PhysicalDevice, ReopeningNeverServesThePreviousDevicesBytes) {
  auto first = AddDisk(kDisk0, 64, 512, 1);
  auto second = AddDisk(kDisk1, 64, 512, 2);
  auto large = AddDisk(R"(\\.\PHYSICALDRIVE2)", 64, 4096, 3);
  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  // Each reopen must read the new drive; the last has 4096-byte sectors, and its 40-sector read
  // needs a larger page.
  EXPECT_EQ(ReadAt(d, 512, 512), Slice(first->data, 512, 512));
  ASSERT_TRUE(d.OpenDevice(kDisk1, 0));
  EXPECT_EQ(ReadAt(d, 512, 512), Slice(second->data, 512, 512));
  ASSERT_TRUE(d.OpenDevice(R"(\\.\PHYSICALDRIVE2)", 0));
  EXPECT_EQ(ReadAt(d, 512, 40 * 4096), Slice(large->data, 512, 40 * 4096));
  // Each reopen released the earlier drives' handles.
  EXPECT_EQ(first->open_handles + second->open_handles, 0);

  // SetInfo reopens the stored name; Assign takes position and size first.
  second->data[600] ^= 0xFF;
  // The flipped byte lies in the range other reads below, so that read shows whether the bytes
  // come fresh from the device.
  d.SetPosition(0);
  TPhysicalDevice other(kDisk1, 0, layer);
  // other was built on kDisk1 and keeps that name after Assign, though d is now open on
  // PHYSICALDRIVE2.
  other.Assign(&d);
  EXPECT_EQ(other.DeviceName(), kDisk1);
  EXPECT_EQ(other.Size(), 64 * 512);
  EXPECT_EQ(ReadAt(other, 512, 512), Slice(second->data, 512, 512));
}

TEST_F(PhysicalDevice, CloseDeviceReleasesTheHandleAndAlwaysAnswersTrue) {
  auto drive = AddDisk(kDisk0, 64);
  {
    TPhysicalDevice d(layer);
    // Closing a device that was never opened still answers true.
    EXPECT_TRUE(d.CloseDevice());
    ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
    EXPECT_EQ(drive->open_handles, 1);
    EXPECT_TRUE(d.CloseDevice());
    EXPECT_EQ(drive->open_handles, 0);
    // Closing also clears the node name.
    EXPECT_EQ(d.DeviceNode(), "");
    // Left open, so leaving the scope must close it.
    ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  }
  EXPECT_EQ(drive->open_handles, 0);  // the destructor closes
}

TEST_F(PhysicalDevice, ACdDriveWith2048ByteSectorsIsACdDrive) {
  AddDisk(R"(\\.\CDROM0)", 64, 2048);
  AddDisk(R"(\\.\PHYSICALDRIVE5)", 64, 2048);
  TPhysicalDevice d(layer);
  // The CD name matches in lowercase, and its 2048-byte sectors give dtDVDorCD.
  ASSERT_TRUE(d.OpenDevice(R"(\\.\cdrom0)", 0));
  EXPECT_EQ(d.DriveType(), dtDVDorCD);
  ASSERT_TRUE(d.OpenDevice(R"(\\.\PHYSICALDRIVE5)", 0));
  // The same sector size under a physical drive name stays dtFixed.
  EXPECT_EQ(d.DriveType(), dtFixed);
}

TEST_F(PhysicalDevice, VolumeOSAndReadVolumeInfoAskTheVolumeOfALetter) {
  names.AddDrive(R"(\\.\E:)", Pattern(4096));
  probe.For(R"(\\.\E:)").volume_info = VolumeInformation{.label = "STICK",
                                                         .file_system = "FAT32",
                                                         .serial = 0x00C0FFEE,
                                                         .free_bytes = 10,
                                                         .total_bytes = 20};
  EXPECT_EQ(TPhysicalDevice::VolumeOS("E:", layer), "FAT32");  // the name alone
  // A trailing backslash and a lowercase letter are accepted.
  EXPECT_EQ(TPhysicalDevice::VolumeOS("e:\\", layer), "FAT32");
  EXPECT_EQ(TPhysicalDevice::VolumeOS("F:", layer), "");
  // An unknown letter or an empty name gives an empty string.
  EXPECT_EQ(TPhysicalDevice::VolumeOS("", layer), "");

  AddDisk(kDisk0, 64);
  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  // Takes the label and serial of E:'s volume into a device open on a disk.
  d.ReadVolumeInfo("E:");
  EXPECT_EQ(d.VolumeLabel(), "STICK");
  EXPECT_EQ(d.SerialNumberStr(), "00C0-FFEE");
  EXPECT_EQ(d.DeviceSize(), 64 * 512);  // known already
  d.ReadVolumeInfo("Q:");               // no such volume: nothing changes
  EXPECT_EQ(d.VolumeLabel(), "STICK");
}

// The stream read with every window read on its own: what long reads must equal.
class PerWindowDevice final : public TPhysicalDevice {
 public:
  using TPhysicalDevice::TPhysicalDevice;
  // 0 turns off combining windows into one device read, so every window is read on its own.
  int32_t MaxCombinedSectors() const override { return 0; }
};

TEST_F(PhysicalDevice, LongReadsInOneDeviceReadGiveWhatWindowByWindowReadsGive) {
  struct Case {
    const char* what;
    uint32_t sector_size;
    std::set<int64_t> bad;
    std::optional<int64_t> data_end;
    std::optional<size_t> max_read_bytes;
  };
  const Case cases[] = {
      {"sound", 512, {}, {}, {}},
      {"4096-byte sectors", 4096, {}, {}, {}},
      {"a bad sector mid-read", 512, {3001}, {}, {}},
      {"bad sectors in several combined reads", 512, {40, 4200, 9000, 9001}, {}, {}},
      {"a device ending early", 512, {}, 7000 * 512 + 100, {}},
      {"a device refusing long transfers", 512, {5000}, {}, 64 * 1024},
  };
  // Two reads each time, the second from where the first left the page.
  const std::pair<int64_t, size_t> reads[][2] = {
      {{0, 5 << 20}, {5 << 20, 700 * 1024}},
      {{1000, (3 << 20) + 77}, {(3 << 20) + 1077, 100}},
      {{512 * 40 + 3, 2 << 20}, {0, 16 * 1024}},
      {{(12000 - 2000) * 512 - 1, 2000 * 512 + 1}, {0, 12000 * 512}},
  };
  for (const Case& c : cases) {
    for (const auto& pair : reads) {
      SCOPED_TRACE(::testing::Message() << c.what << " at " << pair[0].first);
      // 12000*512 bytes whatever the sector size: 12000 sectors of 512 bytes or 1500 of 4096.
      const int64_t sectors = 12000 * 512 / c.sector_size;
      auto drive = AddDisk(kDisk0, static_cast<size_t>(sectors), c.sector_size);
      drive->bad_sectors = c.bad;
      drive->data_end = c.data_end;
      // Device reads longer than the cap are refused.
      drive->max_read_bytes = c.max_read_bytes;
      TPhysicalDevice combined(layer);
      PerWindowDevice windows(layer);
      // Progress reports are kept per device and compared at the end.
      std::vector<int64_t> reported[2];
      TPhysicalDevice* devices[2] = {&combined, &windows};
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(devices[i]->OpenDevice(kDisk0, 0));
        // i is captured by value, so each device's callback fills its own list.
        devices[i]->SetOnProgressCallBack(
            [&reported, i](TObject*, int64_t sector, bool&) { reported[i].push_back(sector); });
      }
      drive->reads.clear();
      for (const auto& [offset, count] : pair) {
        const std::vector<uint8_t> got = ReadAt(combined, offset, count);
        // The combined device must give the same bytes, and end at the same position, as the
        // window-by-window one.
        EXPECT_EQ(got, ReadAt(windows, offset, count));
        EXPECT_EQ(combined.Position(), windows.Position());
      }
      // The same bad sectors, in the same order, and the same count.
      EXPECT_EQ(reported[0], reported[1]);
      EXPECT_EQ(combined.BadBlockCount(), windows.BadBlockCount());
    }
  }

  // A sound long read reaches the device in reads of up to 2 MiB, against one per window.
  auto drive = AddDisk(kDisk0, 12000);
  TPhysicalDevice d(layer);
  ASSERT_TRUE(d.OpenDevice(kDisk0, 0));
  drive->reads.clear();
  EXPECT_EQ(ReadAt(d, 0, 5 << 20), Slice(drive->data, 0, 5 << 20));
  // 5 MiB go as two 2 MiB reads and the rest, with the final 32-sector window, 16384 bytes, read
  // on its own.
  EXPECT_EQ(drive->reads, (std::vector<FakeReadCall>{{0, 2 << 20},
                                                     {2 << 20, 2 << 20},
                                                     {4 << 20, (1 << 20) - 16384},
                                                     {(5 << 20) - 16384, 16384}}));
}

}  // namespace
}  // namespace ds
