// The local kinds' drive records and the file and folder records saved into every format of
// both version streams: each reads back as it was saved, or the save refuses before writing a
// byte (a GUID before format 8, a serial number before 18).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Base.h"
#include "devices/drives/DrvMan_Folder.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "devices/physical/physicaldevice.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "tests/support/RecordFormats.h"

namespace ds {
namespace {

using testing::FormatRow;
using testing::Row;
using Make = std::function<std::unique_ptr<TDriveDataEntBase>()>;

// What every kind's record begins with; the names hold text beyond ASCII, which the save
// stream carries as UTF-8 from format 38 on and as UTF-16 before.
template <typename T>
std::unique_ptr<TDriveDataEntBase> Filled(std::unique_ptr<T> e, bool guid) {
  e->SetddeDeviceType(devLogical);
  e->SetddeStorageBus(kBusTypeSata);
  e->SetddeDeviceSize(int64_t{1} << 33);
  e->SetddeAccessMode(amSPTI);
  e->SetddeBlockSize(4096);
  e->SetddeDeviceVolumeName("Käse");
  if (guid) e->SetddeDeviceGUID(R"(\\?\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\)");
  return e;
}

template <typename T>
std::unique_ptr<TDriveDataEntBase> Local(std::unique_ptr<T> e, bool guid, bool serial) {
  e->SetddeDeviceName(R"(\\.\PHYSICALDRIVE3)");
  e->SetddeDeviceDescription("E: Übergabe");
  e->SetddeOSType("NTFS");
  if (serial) e->SetddeDeviceSerialNumber("WD-WX81A1234567");
  return Filled(std::move(e), guid);
}

template <typename T>
std::unique_ptr<TDriveDataEntBase> WithExtent(std::unique_ptr<T> e, bool guid, bool serial) {
  e->SetddeldESelectedExtent(2);
  return Local(std::move(e), guid, serial);
}

struct RecordRow {
  const char* record;
  Make make;
  Make make_empty;
  uint32_t first_format;  // the formats before it refuse the save
};

TEST(DriveRecordFormats, EveryFormatReadsTheRecordBackOrTheSaveRefusesBeforeWriting) {
  using Device = TDriveDataEntLocalDevice;
  using Extents = TDriveDataEntLocalDevice_wExtents;
  using Logical = TDriveDataEntLogical;
  const auto device = [](bool guid, bool serial) -> Make {
    return [=] { return Local(std::make_unique<Device>(), guid, serial); };
  };
  const auto extents = [](bool guid, bool serial) -> Make {
    return [=] { return WithExtent(std::make_unique<Extents>(), guid, serial); };
  };
  const auto logical = [](bool guid, bool serial) -> Make {
    return [=] { return WithExtent(std::make_unique<Logical>(R"(\\.\E:)", false), guid, serial); };
  };
  const auto file = [](bool guid) -> Make {
    return
        [=] { return Filled(std::make_unique<TDriveDataEntFile>("/cases/7/Übergabe.dd"), guid); };
  };
  const auto folder = [](bool guid) -> Make {
    return [=] { return Filled(std::make_unique<TDriveDataEntFolder>("/cases/7/Ordner"), guid); };
  };
  const Make empty_device = [] { return std::make_unique<Device>(); };
  const Make empty_extents = [] { return std::make_unique<Extents>(); };
  const Make empty_logical = [] { return std::make_unique<Logical>(); };
  const Make empty_file = [] { return std::make_unique<TDriveDataEntFile>(); };
  const Make empty_folder = [] { return std::make_unique<TDriveDataEntFolder>(); };
  const RecordRow rows[] = {
      {"local device", device(true, true), empty_device, 18},
      {"local device without serial", device(true, false), empty_device, 8},
      {"local device without GUID or serial", device(false, false), empty_device, 0},
      {"local device with serial, no GUID", device(false, true), empty_device, 18},
      {"device with extents", extents(true, true), empty_extents, 18},
      {"device with extents without GUID or serial", extents(false, false), empty_extents, 0},
      {"logical volume", logical(true, true), empty_logical, 18},
      {"logical volume without serial", logical(true, false), empty_logical, 8},
      {"logical volume without GUID or serial", logical(false, false), empty_logical, 0},
      {"file", file(true), empty_file, 8},
      {"file without GUID", file(false), empty_file, 0},
      {"folder", folder(true), empty_folder, 8},
      {"folder without GUID", folder(false), empty_folder, 0},
  };
  for (const RecordRow& row : rows) {
    for (const bool save_stream : {false, true}) {
      SCOPED_TRACE(std::string(row.record) + (save_stream ? " in a save stream" : ""));
      EXPECT_EQ(FormatRow(row.make, row.make_empty, save_stream), Row(row.first_format));
    }
  }
}

// The device entry that carries a drive: its suffix name is read from format 43 on, and its
// times, UTC from the start, go as date-time numbers before format 37.
TEST(DriveRecordFormats, TheDeviceEntryReadsBackOrRefusesItsSuffixBeforeFormat43) {
  constexpr uint64_t kEvenTime = 132223104000000000;  // 2020-01-01, whole seconds
  using MakeDevice = std::function<std::unique_ptr<TDeviceEntry>()>;
  using Set = std::function<void(TDeviceEntry&)>;
  const auto device = [](Set set) -> MakeDevice {
    return [set] {
      auto drive = std::make_unique<TDriveDataEntLocalDevice>(R"(\\.\PHYSICALDRIVE3)");
      drive->SetddeDeviceType(devPhysical);
      auto entry = std::make_unique<TDeviceEntry>();
      entry->InitWithDrive(nullptr, std::move(drive), "Laufwerk 3 (Übergabe)");
      entry->SetLogicalSize(int64_t{1} << 33);
      set(*entry);
      return entry;
    };
  };
  const MakeDevice empty = [] { return NewEntry<TDeviceEntry>(); };
  struct Case {
    const char* record;
    MakeDevice make;
    uint32_t first_format;
  };
  const Case cases[] = {
      {"device entry", device([](TDeviceEntry&) {}), 0},
      {"suffix name", device([](TDeviceEntry& e) { e.SetSuffixName("(2)"); }), 43},
      {"UTC times on whole seconds",
       device([](TDeviceEntry& e) { e.CreatedStamp().SetFileTime(kEvenTime); }), 0},
      {"local times", device([](TDeviceEntry& e) {
         e.CreatedStamp().SetFileTime(kEvenTime);
         e.SetUTCStatus(false);
       }),
       37},
  };
  for (const Case& c : cases) {
    for (const bool save_stream : {false, true}) {
      SCOPED_TRACE(std::string(c.record) + (save_stream ? " in a save stream" : ""));
      // A loaded entry keeps the id it drew: the record's first 4 bytes.
      EXPECT_EQ(FormatRow(c.make, empty, save_stream, 4), Row(c.first_format));
    }
  }
}

// A refused save names what the format cannot hold and the format it needs.
TEST(DriveRecordFormats, ARefusalNamesTheFieldAndTheFormatItNeeds) {
  auto e = Local(std::make_unique<TDriveDataEntLocalDevice>(), true, true);
  TPLVersionStream seven(7);
  try {
    e->SaveToStream(seven);
    ADD_FAILURE() << "saved a GUID into format 7";
  } catch (const EPLInvalidStreamVersion& error) {
    EXPECT_STREQ(error.what(),
                 "The device GUID cannot be written to a stream of format 7: formats before 8 "
                 "have no place for it");
  }
  TPLSaveStream seventeen(17);
  EXPECT_THROW(e->SaveToStream(seventeen), EPLInvalidStreamVersion);
  EXPECT_EQ(seventeen.Size(), 0);
  // A plain stream carries every field.
  TMemoryStream plain;
  e->SaveToStream(plain);
  EXPECT_GT(plain.Size(), 0);
}

}  // namespace
}  // namespace ds
