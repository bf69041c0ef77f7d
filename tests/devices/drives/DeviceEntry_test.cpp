// The device entry, the device reader and the image options.
#include "devices/drives/DeviceEntry.h"

#include <gtest/gtest.h>

#include "devices/drives/DrvMan_Base.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "entries/data/EntryExtensions.h"
#include "foundation/datastreams/PageStream.h"
#include "platform/fake/FakeDevices.h"
#include "tests/devices/physical/PhysicalDeviceTesting.h"

namespace ds {
namespace {

// The name is a raw string, so its backslashes stay as written; the fake namespace and the probe
// are both keyed by this exact text.
const std::string kDisk0 = R"(\\.\PHYSICALDRIVE0)";

// Each test gets a fresh fake namespace and probe, so drives added in one test are never seen by
// another.
class DeviceReader : public ::testing::Test {
 protected:
  // Fills data with Pattern(bytes), registers those bytes under kDisk0, and makes the probe report
  // a disk of the same size with 512-byte sectors. It then asks GetPhysicalDrive for the entry
  // through layer. Tests compare what they read against data.
  std::unique_ptr<TDriveDataEntPhysical> Disk(size_t bytes) {
    data = Pattern(bytes);
    names.AddDrive(kDisk0, data);
    // The probed size must equal the byte count, or the entry's size and the readable bytes would
    // disagree.
    probe.For(kDisk0) = FakeProbeAnswers::Disk(static_cast<int64_t>(bytes), 512);
    auto e = TDriveDataEntPhysical::GetPhysicalDrive(kDisk0, false, layer);
    return e;
  }

  FakeDeviceNamespace names;
  FakeBlockDeviceProbe probe;
  // Members are built in declaration order, so names and probe already exist when layer is built
  // from them.
  DeviceLayer layer{names, probe};
  std::vector<uint8_t> data;
};

// In read-zero mode the reader serves zeros for the entry's set size. The drive's 0x55 bytes are
// never read and the drive is never opened.
TEST_F(DeviceReader, ReadZeroGivesZerosOfTheDeviceSizeAndOpensNothing) {
  const auto drive = names.AddDrive(kDisk0, std::vector<uint8_t>(1 << 20, 0x55));
  TDriveDataEntPhysical e(kDisk0, false);
  e.SetLayer(&layer);
  e.SetReadZero(true);
  e.SetddeDeviceSize(1 << 20);
  e.SetddeBlockSize(512);
  TDeviceReader reader;
  reader.SetDataInfo(&e);
  EXPECT_EQ(reader.Size(), 1 << 20);
  // The buffer is prefilled with 0xAA, so zeros after the read prove the reader wrote every byte.
  std::vector<uint8_t> buffer(4096, 0xAA);
  // The start is 1048576 - 4096 = 1044480, so the read ends exactly at the device end and a full
  // 4096 is expected.
  reader.SetPosition((1 << 20) - 4096);
  EXPECT_EQ(reader.Read(buffer.data(), 4096), 4096);
  EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(drive->opens, 0);  // the drive is there, and never opened
}

TEST_F(DeviceReader, ADiskIsReadThroughAPageCacheOf128Pages) {
  auto e = Disk(1 << 20);
  ASSERT_NE(e, nullptr);
  auto reader = e->CreateDataReader(nullptr);
  ASSERT_NE(reader, nullptr);
  auto* device_reader = dynamic_cast<TDeviceReader*>(reader.get());
  ASSERT_NE(device_reader, nullptr);
  // The reader's stream must be the page cache itself, not the raw device stream.
  auto* paged = dynamic_cast<TPageStream*>(device_reader->DataStream());
  ASSERT_NE(paged, nullptr);
  EXPECT_EQ(paged->MaxPageCount(), kDeviceReaderPages);
  EXPECT_EQ(paged->Cache().MaxPageSize(), 32768);
  EXPECT_EQ(reader->Size(), 1 << 20);
  std::vector<uint8_t> got(5000);
  // Bytes 70000 to 74999 lie inside the third 32768-byte page (65536 to 98303), so one cached page
  // serves the whole read.
  device_reader->SetPosition(70000);
  ASSERT_EQ(device_reader->Read(got.data(), 5000), 5000);
  EXPECT_EQ(got, Slice(data, 70000, 5000));
}

TEST_F(DeviceReader, ReadRefusesWithoutStreamNegativePositionsAndCounts) {
  auto e = Disk(65536);
  TDeviceReader reader;
  uint8_t b[16];
  // A reader with no data info has no stream and reads nothing.
  EXPECT_EQ(reader.Read(b, 16), 0);  // no stream
  reader.SetDataInfo(e.get());
  // A negative position is refused with 0 rather than being read from.
  reader.SetPosition(-1);
  EXPECT_EQ(reader.Read(b, 16), 0);
  reader.SetPosition(0);
  // Zero and negative counts both give 0 and leave the position where it was. The next read of 16
  // starts at 0 and advances the position to 16.
  EXPECT_EQ(reader.Read(b, 0), 0);
  EXPECT_EQ(reader.Read(b, -5), 0);
  EXPECT_EQ(reader.Read(b, 16), 16);
  EXPECT_EQ(reader.Position(), 16);
  // An entry whose selected extent does not exist gives no stream: size 0.
  e->SetddeldESelectedExtent(3);
  // A new reader is used because the stream is set up in SetDataInfo, after the extent was
  // changed. The fake disk has no partition layout, so extent 3 exists nowhere.
  TDeviceReader none;
  none.SetDataInfo(e.get());
  EXPECT_EQ(none.Size(), 0);
  EXPECT_EQ(none.Read(b, 16), 0);
}

// A stream class that says it must not be paged.
class TUnpagedStream : public TEmptyDataStream {
 public:
  // This static hides the base class's version. The test at the end of this group checks that
  // StaticClass's info reports false from it.
  static bool PageCacheAllowed() { return false; }
  // The function-local static builds the info once per process. ClassType returns that same
  // object, so a reader holding only a base pointer still sees the refusal.
  static const DataStreamClassInfo& StaticClass() {
    static const DataStreamClassInfo info = MakeDataStreamClassInfo<TUnpagedStream>(
        "Test.TUnpagedStream", "TUnpagedStream", &TEmptyDataStream::StaticClass());
    return info;
  }
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }
};

class TUnpagedEntry : public TDriveDataEntFile {
 public:
  // Ignores the options and always hands out a 1000-byte unpageable stream.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions*) override {
    auto s = CreateDataStream<TUnpagedStream>();
    s->SetSize(1000);
    return s;
  }
};

TEST(DeviceReaderPaging, AStreamWhoseClassRefusesPagingIsUsedAsItIs) {
  EXPECT_FALSE(TUnpagedStream::StaticClass().PageCacheAllowed());
  EXPECT_TRUE(TEmptyDataStream::StaticClass().PageCacheAllowed());
  TUnpagedEntry e;
  TDeviceReader reader;
  reader.SetDataInfo(&e);
  // The reader keeps the entry's stream itself; it wraps no page cache around it.
  EXPECT_NE(dynamic_cast<TUnpagedStream*>(reader.DataStream()), nullptr);
  EXPECT_EQ(reader.Size(), 1000);
}

TEST(DeviceEntryNaming, FileDrivesSplitTheirExtensionAndVolumesKeepTheirName) {
  struct Case {
    TDeviceType type;
    const char* name;
    const char* base;
    const char* ext;
  };
  // Only files and disk images split off an extension. The dot in "a.b" is in a folder, not the
  // last name, so noext has none. Volumes and physical drives keep their dots as part of the name.
  for (const Case c : {Case{devFiles, "evidence.raw", "evidence", ".raw"},
                       Case{devDiskImage, R"(C:\cases\disk.E01)", R"(C:\cases\disk)", ".E01"},
                       Case{devFiles, R"(C:\a.b\noext)", R"(C:\a.b\noext)", ""},
                       Case{devLogical, "D: Volume.old", "D: Volume.old", ""},
                       Case{devPhysical, "Physical Drive 1.5", "Physical Drive 1.5", ""}}) {
    SCOPED_TRACE(c.name);
    // The device name "x" is unrelated to the description, so the names checked below come from
    // the description and the name passed in.
    auto drive = std::make_unique<TDriveDataEntLocalDevice>("x");
    drive->SetddeDeviceType(c.type);
    drive->SetddeDeviceDescription(c.name);
    auto entry = std::make_unique<TDeviceEntry>();
    // The entry takes ownership of the drive through the move.
    entry->InitWithDrive(nullptr, std::move(drive), c.name);
    EXPECT_EQ(entry->NameNoExt(), c.base);
    // ExtensionData is null when there is no extension, so that case is compared as an empty
    // string.
    EXPECT_EQ(entry->ExtensionData() ? entry->ExtensionData()->ExtensionStr() : "", c.ext);
    EXPECT_EQ(entry->EntryName(), c.name);
    // Devices get hash 0 and carry the numeric-hash and free-space-exclusion flags.
    EXPECT_EQ(entry->EntryNameHash(), 0);
    EXPECT_TRUE(entry->IsDevice());
    EXPECT_TRUE(entry->Status().Contains(dstNumericHash));
    EXPECT_TRUE(entry->Status().Contains(dstExcludefromFreeSpace));
    EXPECT_EQ(entry->DeviceType(), c.type);
  }
  // An entry made without a drive has an unknown type and no numeric-hash flag, so both come from
  // InitWithDrive.
  auto plain = NewEntry<TDeviceEntry>();
  EXPECT_EQ(plain->DeviceType(), devUnknown);
  EXPECT_FALSE(plain->Status().Contains(dstNumericHash));
}

TEST(RequestDriveEntry, TheDeviceEntryHoldsACloneNamedAfterItsDescription) {
  TDriveManager manager;
  // A null drive and a drive with an empty device name both give no entry.
  EXPECT_EQ(manager.RequestDriveEntry(nullptr), nullptr);
  TDriveDataEntLogical volume("", false);
  EXPECT_EQ(manager.RequestDriveEntry(&volume), nullptr);  // no device name
  volume.SetddeDeviceName(R"(\\.\D:)");
  volume.SetddeDeviceType(devLogical);
  volume.SetddeDeviceDescription("D: Volume");
  volume.SetddeDeviceSize(123456);
  auto entry = manager.RequestDriveEntry(&volume);
  ASSERT_NE(entry, nullptr);
  // The entry holds its own copy: its drive is a different object with the same device name.
  EXPECT_NE(entry->DeviceEnt(), &volume);
  EXPECT_EQ(entry->DeviceEnt()->ddeDeviceName(), R"(\\.\D:)");
  EXPECT_EQ(entry->EntryName(), "D: Volume");
  // Both logical and physical size are taken from the device size, 123456.
  EXPECT_EQ(entry->LogicalSize(), 123456);
  EXPECT_EQ(entry->PhysicalSize(), 123456);
}

// A remote drive whose connection test counts its calls and walks the manager it is given.
class TCountingRemote : public TDriveDataEntNetworkStub {
 public:
  // The counter is static and inline, so it is shared by every instance and across tests.
  static inline int tests = 0;
  // This dereferences drv_mgr, so it must never be called without a manager.
  static void TestConnections(TDriveManager* drv_mgr) {
    ++tests;
    (void)drv_mgr->DriveCount();  // the remote kind walks its manager
  }
  std::string ddeDeviceName() const override { return FName; }
  void SetddeDeviceName(std::string_view value) override { FName = value; }
  std::string ddeDeviceDescription() const override { return "remote drive"; }
  void SetddeDeviceDescription(std::string_view) override {}
  TDeviceType ddeDeviceType() const override { return devUDPNetwork; }
  std::string GetIpAddressPort() const override { return "127.0.0.1:443"; }
  std::string GetRemoteDeviceName() const override { return FName; }
  void SetRemoteDeviceName(std::string_view value) override { FName = value; }
  // The base Assign does not know FName. Copying it here keeps the remote name on a clone; sources
  // of another class leave FName as it was.
  void Assign(const TDataInfo* a_source) override {
    TDriveDataEntNetworkStub::Assign(a_source);
    if (auto* s = dynamic_cast<const TCountingRemote*>(a_source)) FName = s->FName;
  }
  static const DriveEntryClassInfo& StaticClass() {
    static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TCountingRemote>(
        "Test.TCountingRemote", "TCountingRemote", &TDriveDataEntNetworkStub::StaticClass());
    return info;
  }
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string FName;
};

TEST(RequestDriveEntry, ARemoteDriveIsNamedAfterItsDeviceAndNoTestWalksAMissingManager) {
  TDriveManager manager;
  TCountingRemote remote;
  remote.SetddeDeviceName(R"(\\10.0.0.2\PHYSICALDRIVE0)");
  // The remote's description is "remote drive", yet the entry is named after its device name.
  auto entry = manager.RequestDriveEntry(&remote);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->EntryName(), R"(\\10.0.0.2\PHYSICALDRIVE0)");
  EXPECT_EQ(entry->DeviceType(), devUDPNetwork);
  // Making the entry ran no connection test at all.
  EXPECT_EQ(TCountingRemote::tests, 0);
}

TEST(ImageOptions, JsonMembersFollowTheirRules) {
  TImageOptions o;
  // Before any JSON is read, the sector size is -1 and there is no logging output.
  EXPECT_EQ(o.FSectorSize, -1);
  EXPECT_EQ(o.FLoggingOutput, logtNone);
  // The JSON mixes forms: a lone string for Password, an empty string inside SearchPaths, and an
  // empty SegmentList.
  o.ProcessJSON(R"({"SectorSize": 4096, "Password": "secret", "LoggingType": 7,
                    "LoggingOutput": 2, "TestMode": 3, "LogFilename": "/tmp/x.log",
                    "SearchPaths": ["/a", "", "/b"], "SegmentList": []})");
  EXPECT_EQ(o.FSectorSize, 4096);
  // A single Password string becomes a one-element list.
  EXPECT_EQ(o.FPasswords, std::vector<std::string>{"secret"});
  // A LoggingType of 7 is not kept; the field reads 0.
  EXPECT_EQ(o.FLoggingType, 0);
  // LoggingOutput 2 maps to logtFile.
  EXPECT_EQ(o.FLoggingOutput, logtFile);
  EXPECT_EQ(o.FTestMode, 3);
  EXPECT_EQ(o.FLogFilename, "/tmp/x.log");
  // The empty search path is dropped, leaving two entries.
  EXPECT_EQ(o.FSearchPath, (std::vector<std::string>{"/a", "/b"}));
  TImageOptions copy;
  // Assign copies the search paths as well.
  copy.Assign(o);
  EXPECT_EQ(copy.FSearchPath, o.FSearchPath);
  // Text that does not parse changes nothing; an empty object resets everything.
  o.ProcessJSON("{not json");
  EXPECT_EQ(o.FSectorSize, 4096);
  // Members missing from the object fall back to their defaults, not to their previous values.
  o.ProcessJSON("{}");
  EXPECT_EQ(o.FSectorSize, -1);
  EXPECT_TRUE(o.FPasswords.empty() && o.FSearchPath.empty());
  EXPECT_EQ(o.FLogFilename, "");
  EXPECT_EQ(o.FTestMode, 0);
  // A top-level array is not an object and raises EInvalidCast.
  EXPECT_THROW(o.ProcessJSON("[1, 2]"), EInvalidCast);
  // Wrong types raise, after what came before was taken.
  try {
    o.ProcessJSON(R"({"SectorSize": 512, "Password": 5})");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid JSON field type. Expected string or array of strings.");
  }
  // SectorSize came before the bad Password, so 512 was kept.
  EXPECT_EQ(o.FSectorSize, 512);
  try {
    o.ProcessJSON(R"({"Password": ["one", 2]})");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid type in JSON array. Expected string.");
  }
  // "one" was taken before the number 2 raised.
  EXPECT_EQ(o.FPasswords, std::vector<std::string>{"one"});
  // A string for a number and a value above the int32 maximum of 2147483647 raise nothing. Both
  // fields fall back to their defaults, -1 and 0.
  o.ProcessJSON(R"({"SectorSize": "big", "TestMode": 99999999999})");
  EXPECT_EQ(o.FSectorSize, -1);
  EXPECT_EQ(o.FTestMode, 0);
}

}  // namespace
}  // namespace ds
