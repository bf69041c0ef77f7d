// The image, RAID and segmented-image records saved into every format of both version
// streams: each reads back as it was saved, or the save refuses before writing a byte (a GUID
// before format 8, an image's file count before 25, a segmented image's fields after its
// read-volume flag before 27).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "images/core/FileImageStream.h"
#include "images/entries/DrvMan_Image.h"
#include "images/raid/DrvMan_Raid.h"
#include "images/raid/RaidSegments.h"
#include "images/raw/RawImageStream.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/RecordFormats.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::FormatRow;
using testing::Row;

constexpr const char* kGuid = "{6b29fc40-ca47-1067-b31d-00dd010662da}";

TEST(ImageRecordFormats, TheImageEntryReadsBackOrRefusesItsFileCountBeforeFormat25) {
  testing::TempFolder folder;
  const std::string disk = (folder.path() / "Übergabe.dd").string();
  testing::WriteBytes(disk, testing::PatternBytes(64 * 512, 3));
  using Make = std::function<std::unique_ptr<TDriveDataEntImage>()>;
  const auto image = [&](bool opened, bool guid) -> Make {
    return [=] {
      auto entry = opened ? TDriveDataEntImage::CreatewData(disk, nullptr)
                          : std::make_unique<TDriveDataEntImage>();
      if (!opened) entry->SetImageName(disk);
      if (guid) entry->SetddeDeviceGUID(kGuid);
      entry->SetddeDeviceVolumeName("Größe");
      return entry;
    };
  };
  ASSERT_EQ(image(true, false)()->FilesCount(), 1);
  const Make empty = [] { return std::make_unique<TDriveDataEntImage>(); };
  struct Case {
    const char* record;
    Make make;
    uint32_t first_format;
  };
  for (const Case& c : {Case{"opened image", image(true, true), 25},
                        Case{"opened image without GUID", image(true, false), 25},
                        Case{"named image", image(false, true), 8},
                        Case{"named image without GUID", image(false, false), 0}}) {
    for (const bool save_stream : {false, true}) {
      SCOPED_TRACE(std::string(c.record) + (save_stream ? " in a save stream" : ""));
      EXPECT_EQ(FormatRow(c.make, empty, save_stream), Row(c.first_format));
    }
  }
}

TEST(ImageRecordFormats, ARaidSetWithEveryMemberKindReadsBackInEveryFormat) {
  using Make = std::function<std::unique_ptr<TDriveDataEntRaid>()>;
  const auto raid = [](bool guid) -> Make {
    return [guid] {
      auto entry = TDriveDataEntRaid::CreatewData("Ärray", 3, 128, 1, -1, true, true);
      auto& members = entry->dderRaidSegments();
      members.push_back(
          std::make_unique<TSWRaidSegmentPhyHD>(R"(\\.\PHYSICALDRIVE12)", 1048576, 5000000));
      members.push_back(std::make_unique<TRaidSegmentPhyHD>(R"(\\.\PHYSICALDRIVE0)", 5000000));
      members.push_back(std::make_unique<TRaidSegmentImage>(R"(d\Übergabe.dd)", 5000000));
      members.push_back(std::make_unique<TSWRaidSegmentImage>("c.dd", 512, 5000000));
      members.push_back(std::make_unique<TRaidSegment5MissingDrive>(5000000));
      if (guid) entry->SetddeDeviceGUID(kGuid);
      return entry;
    };
  };
  const Make empty = [] { return std::make_unique<TDriveDataEntRaid>(); };
  for (const bool save_stream : {false, true}) {
    SCOPED_TRACE(save_stream ? "save stream" : "version stream");
    EXPECT_EQ(FormatRow(raid(true), empty, save_stream), Row(8));
    EXPECT_EQ(FormatRow(raid(false), empty, save_stream), Row(0));
  }
}

TEST(ImageRecordFormats, ASegmentedImageKeepsItsShortRecordUpToFormat26) {
  using Make = std::function<std::unique_ptr<TSegmentedFileImageStream>()>;
  // The short record holds the name and the two flags; format 11 and below store ReadOnly
  // inverted.
  const auto opened = [](bool read_only, bool read_volume_info) {
    auto stream = CreateDataStream<TRawImageStream>();
    stream->TSegmentedFileImageStream::Open2("/cases/7/Übergabe.E01", nullptr, read_only,
                                             read_volume_info, false, nullptr);
    return stream;
  };
  const auto image = [&](bool read_only, bool read_volume_info) -> Make {
    return [=] { return opened(read_only, read_volume_info); };
  };
  // Any field after the flags needs the long record.
  using Set = std::function<void(TSegmentedFileImageStream&)>;
  const auto with = [&](Set set) -> Make {
    return [=] {
      std::unique_ptr<TSegmentedFileImageStream> stream = opened(true, false);
      set(*stream);
      return stream;
    };
  };
  const Make empty = [] { return CreateDataStream<TRawImageStream>(); };
  struct Case {
    const char* record;
    Make make;
    uint32_t first_format;
  };
  const Case cases[] = {
      {"read-only", image(true, false), 0},
      {"writable with volume information", image(false, true), 0},
      {"total sectors", with([](auto& s) { s.SetTotalSectors(2048); }), 27},
      {"sector size", with([](auto& s) { s.SetBlockSize(4096); }), 27},
      {"drive type", with([](auto& s) { s.SourceDrive().drive_type = fdtFixed; }), 27},
      {"partition type", with([](auto& s) { s.SourceDrive().partition_type = 7; }), 27},
      {"cylinders", with([](auto& s) { s.SourceDrive().cylinders = 1023; }), 27},
      {"heads", with([](auto& s) { s.SourceDrive().heads = 255; }), 27},
      {"sectors per track", with([](auto& s) { s.SourceDrive().sectors_per_track = 63; }), 27},
      {"hard disk", with([](auto& s) { s.SourceDrive().is_hard_disk = true; }), 27},
      {"optical drive", with([](auto& s) { s.SourceDrive().is_optical_drive = true; }), 27},
      {"MD5", with([](auto& s) { s.Digests().md5 = "d41d8cd98f00b204e9800998ecf8427e"; }), 27},
      {"SHA-1",
       with([](auto& s) { s.Digests().sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709"; }), 27},
      {"segment sizes", with([](auto& s) { s.SetSegmentFileSizesTotal(1 << 20); }), 27},
      {"source size", with([](auto& s) { s.Writing().source_size = 1 << 20; }), 27},
      {"free size", with([](auto& s) { s.Writing().device_free_size = 1 << 30; }), 27},
  };
  for (const Case& c : cases) {
    for (const bool save_stream : {false, true}) {
      SCOPED_TRACE(std::string(c.record) + (save_stream ? " in a save stream" : ""));
      EXPECT_EQ(FormatRow(c.make, empty, save_stream), Row(c.first_format));
    }
  }
}

}  // namespace
}  // namespace ds
