#include "images/ewf/EWReaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/drives/DeviceEntry.h"
#include "entries/data/DataEntry.h"
#include "entries/drivers/JsonWriter.h"
#include "entries/fields/MetaDataFields.h"
#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWXImageStream.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/EWXBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::BuildEWSegments;
using testing::FindEWSection;
using testing::HaveTool;
using testing::PutLE;
using testing::ReadAll;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;
using testing::WriteEWSegments;

constexpr const char* kCaseText =
    "1\nmain\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\tr\n"
    "C-17\tEV9\tLaptop\tKim\tSeized\t6.1\tLinux\t2026 3 1 10 0 0\t1765000000\tHunterSecret\tf\n\n";

TEWImageStream* AsEW(TDataStream* stream) {
  if (stream == nullptr || !stream->ClassType().InheritsFrom(TEWImageStream::StaticClass())) {
    return nullptr;
  }
  return static_cast<TEWImageStream*>(stream);
}

TEST(EWReaders, TheImageEntryOpensASetAgainFromItsCacheWithoutWalkingSections) {
  TempFolder folder;
  const std::vector<uint8_t> data = MixedDiskData(40 * 512, 3);
  for (const bool smart : {false, true}) {
    SCOPED_TRACE(smart);
    const std::string first = WriteEWSegments(
        (folder.path() / (smart ? "s" : "e")).string(),
        BuildEWSegments(data, {.sectors_per_chunk = 2, .smart = smart, .chunks_per_segment = 7}),
        smart);
    auto entry = TDriveDataEntImage::CreatewData(first, nullptr);
    ASSERT_EQ(entry->ImageType(), smart ? itSmart : itEncase);
    std::unique_ptr<TDataStream> one = entry->RequestDriveStream(nullptr);
    ASSERT_NE(AsEW(one.get()), nullptr);
    EXPECT_TRUE(ReadAll(*one) == data);
    ASSERT_NE(entry->CacheData(), nullptr);
    std::unique_ptr<TDataStream> two = entry->RequestDriveStream(nullptr);
    ASSERT_NE(AsEW(two.get()), nullptr);
    EXPECT_EQ(two->Size(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadAll(*two) == data);
    EXPECT_EQ(AsEW(two.get())->SectionWalks(), 0);
    EXPECT_EQ(AsEW(two.get())->Segments().Count(), 3);
  }
}

TEST(EWReaders, Ex01SetsOpenAgainFromTheCacheToo) {
  TempFolder folder;
  const std::vector<uint8_t> data = MixedDiskData(40 * 512, 6);
  const std::string first = testing::WriteEWXSegments(
      (folder.path() / "x").string(),
      testing::BuildEWXSegments(data, {.sectors_per_chunk = 2, .chunks_per_segment = 7}), false);
  auto entry = TDriveDataEntImage::CreatewData(first, nullptr);
  ASSERT_EQ(entry->ImageType(), itEncaseX);
  auto as_ewx = [](TDataStream* s) {
    return s != nullptr && s->ClassType().InheritsFrom(TEWXImageStream::StaticClass())
               ? static_cast<TEWXImageStream*>(s)
               : nullptr;
  };
  std::unique_ptr<TDataStream> one = entry->RequestDriveStream(nullptr);
  ASSERT_NE(as_ewx(one.get()), nullptr);
  EXPECT_TRUE(ReadAll(*one) == data);
  std::unique_ptr<TDataStream> two = entry->RequestDriveStream(nullptr);
  ASSERT_NE(as_ewx(two.get()), nullptr);
  EXPECT_TRUE(ReadAll(*two) == data);
  EXPECT_EQ(as_ewx(two.get())->SectionWalks(), 0);
  EXPECT_EQ(as_ewx(two.get())->CaseInfo().Examiner, "Kim");

  auto device = NewEntry<TDeviceEntry>();
  entry->AddMetaData(device.get());
  EXPECT_EQ(MetaFieldEncaseExaminer->ValueAsString(device.get()), "Kim");
  EXPECT_EQ(MetaFieldEncaseCaseNumber->ValueAsString(device.get()), "C-9");
  EXPECT_EQ(MetaFieldDeviceModel->ValueAsString(device.get()), "Model X");
  EXPECT_FALSE(MetaFieldAcquisitionHashMD5->IsNull(device.get()));
}

TEST(EWReaders, CaseInformationReachesMetadataAndJsonButThePasswordDoesNot) {
  TempFolder folder;
  const std::vector<uint8_t> data = MixedDiskData(8 * 512, 4);
  const std::string first = WriteEWSegments(
      (folder.path() / "case").string(),
      BuildEWSegments(data, {.sectors_per_chunk = 2, .case_text = kCaseText, .hash = true}), false);
  auto entry = TDriveDataEntImage::CreatewData(first, nullptr);
  auto device = NewEntry<TDeviceEntry>();
  entry->AddMetaData(device.get());
  EXPECT_EQ(MetaFieldEncaseExaminer->ValueAsString(device.get()), "Kim");
  EXPECT_EQ(MetaFieldEncaseCaseNumber->ValueAsString(device.get()), "C-17");
  EXPECT_EQ(MetaFieldEncaseEvidenceNumber->ValueAsString(device.get()), "EV9");
  EXPECT_EQ(MetaFieldCompression->ValueAsString(device.get()), "Fast");
  EXPECT_FALSE(MetaFieldAcquisitionHashMD5->IsNull(device.get()));
  EXPECT_TRUE(MetaFieldPassword->IsNull(device.get()));
  JsonWriter json;
  json.WriteStartObject();
  entry->AddMetaToJSON(&json);
  json.WriteEndObject();
  EXPECT_NE(json.Text().find("\"Encase Examiner\":\"Kim\""), std::string::npos);
  EXPECT_NE(json.Text().find("\"Acquired Date\":\"2026-03-01T10:00:00.000Z\""), std::string::npos);
  EXPECT_EQ(json.Text().find("HunterSecret"), std::string::npos);
}

// A set made by ewfacquire with one field poked: the image entry's open status names the
// field, its value and the limit.
TEST(EWReaders, AFailedOpenSaysWhy) {
  if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
  TempFolder folder;
  const std::string source = (folder.path() / "source.dd").string();
  WriteBytes(source, MixedDiskData(256 * 1024, 4));
  const std::string stem = (folder.path() / "good").string();
  ASSERT_TRUE(RunTool("ewfacquire -u -q -c fast -f encase6 -t " + ShellQuote(stem) + " " +
                      ShellQuote(source)));
  const std::vector<uint8_t> good = ReadBytes(stem + ".E01");
  const int64_t volume = FindEWSection(good, "volume");
  ASSERT_GT(volume, 0);
  const auto volume_data = static_cast<size_t>(volume + 76);
  struct Case {
    const char* name;
    void (*poke)(std::vector<uint8_t>&, size_t volume_data);
    const char* reason;
  };
  const Case cases[] = {
      {"sectors_per_chunk_0", [](std::vector<uint8_t>& b, size_t v) { PutLE(b, v + 8, 0, 4); },
       "chunk size 0 (0 sectors per chunk x 512 bytes per sector) is outside 1 to 134217728 "
       "bytes"},
      {"bytes_per_sector_huge",
       [](std::vector<uint8_t>& b, size_t v) { PutLE(b, v + 12, 0x10000000, 4); },
       "chunk size 17179869184 (64 sectors per chunk x 268435456 bytes per sector) is outside "
       "1 to 134217728 bytes"},
      {"first_next_outside",
       [](std::vector<uint8_t>& b, size_t) { PutLE(b, 13 + 16, uint64_t{1} << 40, 8); },
       "names its next section at 1099511627776, outside 1 to "},
      {"fields_start", [](std::vector<uint8_t>& b, size_t) { b[8] = 7; },
       "are 0701000000, not 01 .. .. 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.poke(bytes, volume_data);
    const std::string path = (folder.path() / (std::string(c.name) + ".E01")).string();
    WriteBytes(path, bytes);
    auto entry = TDriveDataEntImage::CreatewData(path, nullptr);
    EXPECT_EQ(entry->FilesCount(), 0);
    const ImageOpenStatus status = entry->LastOpenStatus();
    EXPECT_EQ(status.code, 11u) << status.message;
    EXPECT_NE(status.message.find("(status 11): "), std::string::npos) << status.message;
    EXPECT_NE(status.message.find(c.reason), std::string::npos) << status.message;
  }
}

// An image that opens but whose segment is refused reads up to that segment: the entry's
// status says which segment and why, and says nothing of a set that is whole.
TEST(EWReaders, ARefusedSegmentIsNamedInTheEntrysStatus) {
  if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
  TempFolder folder;
  const std::string source = (folder.path() / "source.dd").string();
  WriteBytes(source, MixedDiskData(3 * 1024 * 1024, 6));
  const std::string stem = (folder.path() / "set").string();
  ASSERT_TRUE(RunTool("ewfacquire -u -q -c none -f encase6 -S 1048576 -t " + ShellQuote(stem) +
                      " " + ShellQuote(source)));
  TDriveDataEntImage entry;
  entry.SetImageName(stem + ".E01");
  ASSERT_NE(entry.RequestDriveStream(nullptr), nullptr);
  EXPECT_EQ(entry.LastOpenStatus().code, 0u);
  EXPECT_EQ(entry.LastOpenStatus().message, "");

  // The second segment copied over the third: no file states segment 3.
  WriteBytes(stem + ".E03", ReadBytes(stem + ".E02"));
  TDriveDataEntImage copied;
  copied.SetImageName(stem + ".E01");
  // Opened again, from the records the entry keeps, it says so again.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_NE(copied.RequestDriveStream(nullptr), nullptr);
    const ImageOpenStatus status = copied.LastOpenStatus();
    EXPECT_EQ(status.code, 0u);
    EXPECT_EQ(status.message, "The image \"" + stem + ".E01\" is open, but segment 3 (\"" + stem +
                                  ".E03\") is missing: \"" + stem + ".E03\" says it is segment 2.")
        << status.message;
  }
}

}  // namespace
}  // namespace ds
