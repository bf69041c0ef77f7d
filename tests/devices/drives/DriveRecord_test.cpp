// The drive-entry record: the golden bytes of a logical volume, the save-stream form, the
// version thresholds, bad string counts, records cut short, and the entry rules around it
// (drive letter, Assign, extents, metadata).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Base.h"
#include "devices/drives/DrvMan_Folder.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "devices/physical/physicaldevice.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/datastreams/GenericStream.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/Streams.h"

namespace ds {
namespace {

// The logical volume D: of the record's worked example.
const std::vector<uint8_t> kGolden = {
    0x02, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x44, 0x00, 0x41, 0x00, 0x54, 0x00, 0x41, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x5c, 0x00, 0x5c, 0x00, 0x2e, 0x00, 0x5c, 0x00, 0x44, 0x00,
    0x3a, 0x00, 0x12, 0x00, 0x00, 0x00, 0x44, 0x00, 0x3a, 0x00, 0x20, 0x00, 0x56, 0x00, 0x6f, 0x00,
    0x6c, 0x00, 0x75, 0x00, 0x6d, 0x00, 0x65, 0x00, 0x08, 0x00, 0x00, 0x00, 0x4e, 0x00, 0x54, 0x00,
    0x46, 0x00, 0x53, 0x00, 0x12, 0x00, 0x00, 0x00, 0x31, 0x00, 0x41, 0x00, 0x32, 0x00, 0x42, 0x00,
    0x2d, 0x00, 0x33, 0x00, 0x43, 0x00, 0x34, 0x00, 0x44, 0x00, 0xff, 0xff, 0xff, 0xff};

std::unique_ptr<TDriveDataEntLogical> ExampleVolume() {
  auto e = std::make_unique<TDriveDataEntLogical>(R"(\\.\D:)", false);
  e->SetddeDeviceType(devLogical);
  e->SetddeStorageBus(kBusTypeSata);
  e->SetddeDeviceSize(int64_t{1} << 30);
  e->SetddeAccessMode(amWindows);
  e->SetddeBlockSize(512);
  e->SetddeDeviceVolumeName("DATA");
  e->SetddeDeviceDescription("D: Volume");
  e->SetddeOSType("NTFS");
  e->SetddeDeviceSerialNumber("1A2B-3C4D");
  return e;
}

std::vector<uint8_t> Saved(TDriveDataEntBase& e) {
  TMemoryStream stream;
  e.SaveToStream(stream);
  return stream.Bytes();
}

TEST(DriveRecord, ALogicalVolumeGivesTheGoldenBytes) {
  auto e = ExampleVolume();
  EXPECT_EQ(kGolden.size(), 110u);
  EXPECT_EQ(Saved(*e), kGolden);
  const DriveRecord decoded = DecodeDriveRecord(kGolden).value();
  EXPECT_EQ(decoded.device_type, devLogical);
  EXPECT_EQ(decoded.storage_bus, kBusTypeSata);
  EXPECT_EQ(decoded.device_size, int64_t{1} << 30);
  EXPECT_EQ(decoded.device_name, R"(\\.\D:)");
  EXPECT_EQ(decoded.description, "D: Volume");
  EXPECT_EQ(decoded.serial, "1A2B-3C4D");
  EXPECT_EQ(decoded.selected_extent, -1);
  EXPECT_EQ(EncodeDriveRecord(decoded), kGolden);
}

TEST(DriveRecord, StringCountsAreUtf16BytesAndSurrogatePairsCountTwoUnits) {
  // "\u00c4" is one UTF-16 unit (two UTF-8 bytes), "\U0001D11E" a surrogate pair (four
  // UTF-8 bytes): 3 units, 6 bytes.
  const std::string label = "\u00c4\U0001D11E";
  const std::vector<uint8_t> text = {0xc4, 0x00, 0x34, 0xd8, 0x1e, 0xdd};
  auto e = ExampleVolume();
  e->SetddeDeviceVolumeName(label);
  const std::vector<uint8_t> saved = Saved(*e);
  EXPECT_EQ(saved.size(), kGolden.size() - 8 + text.size());
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 18, saved.begin() + 22),
            (std::vector<uint8_t>{6, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 22, saved.begin() + 28), text);
  const DriveRecord decoded = DecodeDriveRecord(saved).value();
  EXPECT_EQ(decoded.volume_name, label);
  EXPECT_EQ(decoded.device_name, R"(\\.\D:)");
  EXPECT_EQ(EncodeDriveRecord(decoded), saved);
  TMemoryStream stream(saved);
  TDriveDataEntLocalDevice back;
  back.LoadFromStream(stream);
  EXPECT_EQ(back.ddeDeviceVolumeName(), label);
}

TEST(DriveRecord, ALocalDeviceReadsTheRecordBackAndLeavesTheSelectedExtent) {
  TMemoryStream stream(kGolden);
  TDriveDataEntLocalDevice back;
  back.LoadFromStream(stream);
  EXPECT_EQ(stream.Size() - stream.Position(), 4);
  auto e = ExampleVolume();
  EXPECT_EQ(back.ddeDeviceType(), e->ddeDeviceType());
  EXPECT_EQ(back.ddeStorageBus(), e->ddeStorageBus());
  EXPECT_EQ(back.ddeDeviceSize(), e->ddeDeviceSize());
  EXPECT_EQ(back.ddeAccessMode(), e->ddeAccessMode());
  EXPECT_EQ(back.ddeBlockSize(), e->ddeBlockSize());
  for (auto get : {&TDriveDataEntBase::ddeDeviceVolumeName, &TDriveDataEntBase::ddeDeviceGUID,
                   &TDriveDataEntBase::ddeDeviceName, &TDriveDataEntBase::ddeDeviceDescription,
                   &TDriveDataEntBase::ddeOSType, &TDriveDataEntBase::ddeDeviceSerialNumber}) {
    EXPECT_EQ((back.*get)(), ((*e).*get)());
  }
  // The whole record goes back into an entry with extents, selected extent included.
  TMemoryStream again(kGolden);
  TDriveDataEntLogical logical;
  logical.SetddeldESelectedExtent(5);
  logical.LoadFromStream(again);
  EXPECT_EQ(logical.ddeldESelectedExtent(), -1);
  EXPECT_EQ(Saved(logical), kGolden);
}

TEST(DriveRecord, ASaveStreamCarriesUtf8AndVersionStreamsDropOldFields) {
  auto e = ExampleVolume();
  e->SetddeDeviceGUID("G");
  {
    TPLSaveStream save(kCurrentFrameworkVersion);
    e->SaveToStream(save);
    // 18 fixed bytes, "DATA" as 4 UTF-8 bytes after its count.
    EXPECT_EQ(save.Bytes()[18], 4);
    EXPECT_EQ(save.Bytes()[22], 'D');
    save.SetPosition(0);
    TDriveDataEntLogical back;
    back.LoadFromStream(save);
    EXPECT_EQ(back.ddeDeviceSerialNumber(), "1A2B-3C4D");
    EXPECT_EQ(back.ddeDeviceGUID(), "G");
  }
  struct Case {
    uint32_t format;
    bool guid, serial;
  };
  for (const Case c : {Case{7, false, false}, Case{8, true, false}, Case{17, true, false},
                       Case{18, true, true}, Case{37, true, true}}) {
    SCOPED_TRACE(c.format);
    // An old stream: strings UTF-16LE, the absent fields not written.
    TPLVersionStream old(c.format);
    old.WriteBuffer(kGolden.data(), 18);
    WriteSaveStreamString(old, "DATA");
    if (c.guid) WriteSaveStreamString(old, "G");
    for (const char* s : {R"(\\.\D:)", "D: Volume", "NTFS"}) WriteSaveStreamString(old, s);
    if (c.serial) WriteSaveStreamString(old, "1A2B-3C4D");
    old.SetPosition(0);
    TDriveDataEntLocalDevice back;
    back.LoadFromStream(old);
    EXPECT_EQ(back.ddeDeviceGUID(), c.guid ? "G" : "");
    EXPECT_EQ(back.ddeDeviceSerialNumber(), c.serial ? "1A2B-3C4D" : "");
    EXPECT_EQ(back.ddeOSType(), "NTFS");
    EXPECT_EQ(old.Position(), old.Size());
  }
}

// The golden record with the volume name's count replaced.
std::vector<uint8_t> WithVolumeCount(int32_t count) {
  std::vector<uint8_t> bytes(kGolden.begin(), kGolden.begin() + 18);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(uint32_t(count) >> (8 * i)));
  bytes.insert(bytes.end(), kGolden.begin() + 30, kGolden.end());  // from the GUID's count on
  return bytes;
}

// The drive-details answer's decoder reads every bad count as empty. A stored record (the
// entry's LoadFromStream) does so for a count that is not positive, but refuses one that runs
// past the end: its text would otherwise be read as the fields after it.
TEST(DriveRecord, ABadStringCountReadsEmptyAndTheNextFieldFollowsTheCount) {
  for (const int32_t count : {0, -1, -2147483647 - 1, 100000, 2147483647}) {
    SCOPED_TRACE(count);
    const auto bytes = WithVolumeCount(count);
    const DriveRecord r = DecodeDriveRecord(bytes).value();
    EXPECT_EQ(r.volume_name, "");
    EXPECT_EQ(r.device_name, R"(\\.\D:)");
    EXPECT_EQ(r.serial, "1A2B-3C4D");
    TMemoryStream stream(bytes);
    TDriveDataEntLocalDevice back;
    if (count > 0) {
      EXPECT_THROW(back.LoadFromStream(stream), Exception);
      EXPECT_EQ(back.ddeDeviceName(), "");
      continue;
    }
    back.LoadFromStream(stream);
    EXPECT_EQ(back.ddeDeviceVolumeName(), "");
    EXPECT_EQ(back.ddeDeviceName(), R"(\\.\D:)");
  }
  // An odd count gives its whole units and consumes every byte it names.
  std::vector<uint8_t> odd(kGolden.begin(), kGolden.begin() + 18);
  odd.insert(odd.end(), {3, 0, 0, 0, 'A', 0, 'B'});
  for (int i = 0; i < 5; ++i) odd.insert(odd.end(), {0, 0, 0, 0});
  const DriveRecord r = DecodeDriveRecord(odd).value();
  EXPECT_EQ(r.volume_name, "A");
  EXPECT_FALSE(r.selected_extent.has_value());
}

TEST(DriveRecord, ARecordCutShortIsRefusedNeverOverRead) {
  // A cut inside the fixed fields refuses the record. A cut inside a string's text makes that
  // string's count run past the end, so it reads as empty and the next count is taken from
  // the text: whatever that gives, nothing outside the bytes is read (AddressSanitizer sees a
  // copy of exactly n bytes). A cut that leaves out only the selected extent is accepted.
  for (size_t n = 0; n <= kGolden.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(kGolden.begin(), kGolden.begin() + static_cast<ptrdiff_t>(n));
    const auto r = DecodeDriveRecord(cut);
    if (n < kDriveRecordFixedBytes + 4) {
      EXPECT_FALSE(r.has_value());
    }
    if (n >= kGolden.size() - 4) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->serial, "1A2B-3C4D");
      EXPECT_EQ(r->selected_extent.has_value(), n == kGolden.size());
    }
    if (n < kDriveRecordFixedBytes) {
      TMemoryStream stream(cut);
      TDriveDataEntLocalDevice back;
      EXPECT_THROW(back.LoadFromStream(stream), EStreamError);
      EXPECT_EQ(back.ddeDeviceSize(), 0);  // nothing taken from a refused record
    }
  }
  // Trailing bytes are ignored.
  auto longer = kGolden;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(DecodeDriveRecord(longer)->selected_extent, -1);
}

// A stored drive record cut inside its last name is refused with "Stream Data Invalid" by
// every kind of drive entry; the whole record reads back.
TEST(DriveRecord, AStoredRecordCutInsideItsLastNameIsRefused) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TDriveDataEntBase>()> make;
    std::function<std::unique_ptr<TDriveDataEntBase>()> fresh;
  };
  const Case cases[] = {
      {"local device", [] { return std::unique_ptr<TDriveDataEntBase>(ExampleVolume()); },
       [] { return std::make_unique<TDriveDataEntLocalDevice>(); }},
      {"file", [] { return std::make_unique<TDriveDataEntFile>("/nowhere/disk.dd"); },
       [] { return std::make_unique<TDriveDataEntFile>(); }},
      {"folder", [] { return std::make_unique<TDriveDataEntFolder>("/nowhere/evidence"); },
       [] { return std::make_unique<TDriveDataEntFolder>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TDriveDataEntBase> entry = c.make();
    const std::vector<uint8_t> bytes = Saved(*entry);
    TMemoryStream whole(bytes);
    std::unique_ptr<TDriveDataEntBase> back = c.fresh();
    back->LoadFromStream(whole);
    EXPECT_EQ(back->ddeDeviceName(), entry->ddeDeviceName());
    // The local device's last field is its selected extent: cut inside the serial number.
    const size_t cut = bytes.size() - (c.name == std::string("local device") ? 5 : 1);
    TMemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    try {
      c.fresh()->LoadFromStream(stream);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kStreamDataInvalidMessage);
    }
  }
}

TEST(DriveEntry, TheDriveLetterIsTheDescriptionsFirstCharacterForLetterKinds) {
  struct Case {
    TDeviceType type;
    const char* description;
    char letter;
  };
  for (const Case c :
       {Case{devLogical, "D: Volume", 'D'}, Case{devFloppy, "A: Floppy", 'A'},
        Case{devRemovable, "", 0}, Case{devRAM, "R: Ram", 'R'}, Case{devCD, "E: CD", 'E'},
        Case{devPhysical, "Physical", 0}, Case{devShadow, "S", 0}}) {
    SCOPED_TRACE(c.description);
    TDriveDataEntLocalDevice e;
    e.SetddeDeviceType(c.type);
    e.SetddeDeviceDescription(c.description);
    EXPECT_EQ(e.ddeDriveLetter(), c.letter);
  }
  EXPECT_THROW(TDriveDataEntBase::CreateFromOptions(nullptr, 0), Exception);
  EXPECT_EQ(TDriveDataEntLocalDevice::CreateFromOptions(nullptr, 0), nullptr);
}

TEST(DriveEntry, AssignCopiesEverythingButReadZero) {
  auto source = ExampleVolume();
  source->SetReadZero(true);
  source->SetddeDeviceVendorID("V");
  source->ddeldEExtents().AddThree(0, 1048576, 2048);
  source->SetddeldESelectedExtent(0);
  source->SetddeldUseSPTIifAvailable(true);
  source->SetddeState(kStateBootable);
  TDriveDataEntLogical copy;
  copy.Assign(source.get());
  EXPECT_FALSE(copy.ReadZero());
  EXPECT_EQ(Saved(copy), Saved(*source));
  EXPECT_EQ(copy.ddeDeviceVendorID(), "V");
  EXPECT_EQ(copy.ddeldEExtents().Count(), 1);
  EXPECT_EQ(copy.ddeldEExtents().ValueY(0), 1048576);
  EXPECT_TRUE(copy.ddeldUseSPTIifAvailable());
  EXPECT_EQ(copy.ddeState(), kStateBootable);
}

TEST(DriveEntry, TheSelectedExtentNarrowsTheStream) {
  TDriveDataEntLocalDevice_wExtents e;
  e.ddeldEExtents().AddThree(-1, 512, 1024);
  e.ddeldEExtents().AddThree(-1, 4096, 2048);
  std::vector<uint8_t> bytes(8192);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 512 + 1);
  struct Case {
    int32_t selected;
    bool stream;
    int64_t size;
    uint8_t first;
  };
  for (const Case c : {Case{-1, true, 8192, 1}, Case{0, true, 1024, 2}, Case{1, true, 2048, 9},
                       Case{2, false, 0, 0}, Case{-2, false, 0, 0}}) {
    SCOPED_TRACE(c.selected);
    TMemoryStream memory(bytes);
    std::unique_ptr<TDataStream> dev = std::make_unique<TGenericStream>(&memory, false);
    e.SetddeldESelectedExtent(c.selected);
    e.SetInfo_Extents(dev);
    ASSERT_EQ(dev != nullptr, c.stream);
    if (!dev) continue;
    EXPECT_EQ(dev->Size(), c.size);
    uint8_t b = 0;
    dev->SetPosition(0);
    EXPECT_EQ(dev->Read(&b, 1), 1);
    EXPECT_EQ(b, c.first);
  }
}

TEST(DriveEntry, MetaDataFillsOnlyWhatTheEntryLacksButTheBusAlways) {
  auto drive = ExampleVolume();
  auto entry = NewEntry<TDeviceEntry>();
  MetaFieldDeviceVolumeName->SetAsString(entry.get(), "KEPT");
  MetaFieldStorageBus->SetAsCardinal(entry.get(), 3);
  drive->AddMetaData(entry.get());
  EXPECT_EQ(MetaFieldDeviceVolumeName->ValueAsString(entry.get()), "KEPT");
  EXPECT_EQ(MetaFieldStorageBus->ValueAsString(entry.get()), "11");
  EXPECT_EQ(MetaFieldDeviceName->ValueAsString(entry.get()), R"(\\.\D:)");
  EXPECT_EQ(MetaFieldOSType->ValueAsString(entry.get()), "NTFS");
  EXPECT_EQ(MetaFieldDeviceSerialNumber->ValueAsString(entry.get()), "1A2B-3C4D");
  EXPECT_FALSE(MetaFieldDeviceType->IsNull(entry.get()));
  EXPECT_FALSE(MetaFieldDeviceSizeBytes->IsNull(entry.get()));
}

}  // namespace
}  // namespace ds
