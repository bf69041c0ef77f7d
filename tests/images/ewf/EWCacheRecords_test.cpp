// The records an image entry keeps of an E01 set (the master record and one per segment) on
// a set ewfacquire wrote: a record cut short, altered, or naming files that changed since is
// refused, and the set opens as if there were none, with its exact bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "images/entries/DrvMan_Image.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWSegmentSet.h"
#include "images/ewf/EWXImageStream.h"
#include "tests/images/support/EWXBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

constexpr int64_t kMiB = 1 << 20;

class EWCacheRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
  }
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }
  // ewfacquire's segments of data, 1 MiB each, named set.E01, set.E02 ...; the first.
  std::string Acquire(const std::vector<uint8_t>& data, const std::string& compression) {
    WriteBytes(Path("source.dd"), data);
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
      if (e.path().stem() == "set") std::filesystem::remove(e.path());
    }
    EXPECT_TRUE(RunTool("ewfacquire -u -q -f encase6 -c " + compression + " -S 1048576 -t " +
                        ShellQuote(Path("set")) + " " + ShellQuote(Path("source.dd"))));
    return Path("set.E01");
  }
  // Opens the entry's image: "" when it opens with data's size and data's bytes at the start,
  // the end and around every 1 MiB step (in each segment), else what differs.
  static std::string Differs(TDriveDataEntImage& entry, const std::vector<uint8_t>& data,
                             int32_t* walks = nullptr) {
    std::unique_ptr<TDataStream> stream = entry.RequestDriveStream(nullptr);
    if (!stream) return "does not open";
    if (walks != nullptr) *walks = static_cast<TEWImageStream*>(stream.get())->SectionWalks();
    const auto size = static_cast<int64_t>(data.size());
    if (stream->Size() != size) return "size " + std::to_string(stream->Size());
    std::vector<int64_t> starts = {0, size - 4096};
    for (int64_t at = kMiB; at < size; at += kMiB) starts.push_back(at - 2048);
    for (const int64_t at : starts) {
      const std::vector<uint8_t> got = testing::ReadRange(*stream, at, 4096);
      if (!std::equal(got.begin(), got.end(), data.begin() + at) || got.size() != 4096) {
        return "bytes at " + std::to_string(at);
      }
    }
    return "";
  }
  static TEWCache& CacheOf(TDriveDataEntImage& entry) {
    return *static_cast<TEWCache*>(entry.CacheData());
  }

  TempFolder folder;
};

// Every cut of the master record, and every byte of it changed: the set opens with its
// exact bytes. A refused master record takes the segments' records with it, so the sections
// are read again, and the open writes good records the next open uses.
TEST_F(EWCacheRecords, ACutOrAlteredMasterRecordOpensTheSetAsIfThereWereNone) {
  const std::vector<uint8_t> data = MixedDiskData(3 * kMiB + 7 * 512, 11);
  auto entry = TDriveDataEntImage::CreatewData(Acquire(data, "none"), nullptr);
  ASSERT_EQ(Differs(*entry, data), "");
  ASSERT_NE(entry->CacheData(), nullptr);
  ASSERT_EQ(CacheOf(*entry).FSegments.size(), 4u);
  const std::vector<uint8_t> master = CacheOf(*entry).FMaster->Bytes();
  int32_t walks = -1;
  ASSERT_EQ(Differs(*entry, data, &walks), "");
  EXPECT_EQ(walks, 0);

  // Every cut through the stream's own record and the geometry after it, then every 7th; every
  // 5th byte changed. (Each open refusing the record walks the whole set again.)
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (size_t cut = 0; cut < master.size(); cut += cut < 200 ? 1 : 7) {
    cases.emplace_back("cut " + std::to_string(cut),
                       std::vector<uint8_t>(master.begin(), master.begin() + cut));
  }
  for (size_t at = 0; at < master.size(); at += 5) {
    std::vector<uint8_t> altered = master;
    altered[at] ^= at % 2 == 0 ? 0x01 : 0x80;
    cases.emplace_back("byte " + std::to_string(at), std::move(altered));
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    CacheOf(*entry).FMaster = std::make_unique<TMemoryStream>(bytes);
    ASSERT_EQ(Differs(*entry, data, &walks), "");
    EXPECT_GT(walks, 0);
  }
  ASSERT_EQ(Differs(*entry, data, &walks), "");
  EXPECT_EQ(walks, 0);
}

// A segment's record altered in any byte stands for nothing: that segment's sections are read.
TEST_F(EWCacheRecords, AnAlteredSegmentRecordIsReadFromItsFileInstead) {
  const std::vector<uint8_t> data = MixedDiskData(3 * kMiB + 7 * 512, 12);
  auto entry = TDriveDataEntImage::CreatewData(Acquire(data, "fast"), nullptr);
  ASSERT_EQ(Differs(*entry, data), "");
  for (const size_t slot : {size_t{0}, size_t{1}}) {
    const std::vector<uint8_t> record = CacheOf(*entry).FSegments.at(slot)->Bytes();
    // Every byte of the geometry and the tables; a sample of the copied volume record.
    for (size_t at = 0; at < record.size(); at += at >= 8 && at < 8 + 1052 ? 13 : 1) {
      SCOPED_TRACE("segment " + std::to_string(slot + 1) + " byte " + std::to_string(at));
      std::vector<uint8_t> altered = record;
      altered[at] ^= 0x04;
      CacheOf(*entry).FSegments.at(slot) = std::make_unique<TMemoryStream>(altered);
      int32_t walks = 0;
      ASSERT_EQ(Differs(*entry, data, &walks), "");
      EXPECT_GT(walks, 0);
    }
  }
}

// The files change under the records: the set acquired again, stored rather than compressed,
// with other data, of the same size or of another (whose volume section then names another
// chunk count than the refused record held). Its files have the same names; their sizes and
// tables are others.
TEST_F(EWCacheRecords, RecordsOfFilesThatChangedSinceAreRefused) {
  for (const int64_t after_size : {3 * kMiB + 7 * 512, 3 * kMiB + 300 * 512}) {
    SCOPED_TRACE(after_size);
    const std::vector<uint8_t> before = MixedDiskData(3 * kMiB + 7 * 512, 13);
    const std::vector<uint8_t> after = MixedDiskData(after_size, 14);
    auto entry = TDriveDataEntImage::CreatewData(Acquire(before, "fast"), nullptr);
    ASSERT_EQ(Differs(*entry, before), "");
    Acquire(after, "none");
    int32_t walks = 0;
    EXPECT_EQ(Differs(*entry, after, &walks), "");
    EXPECT_GT(walks, 0);
    // That open wrote records of the files as they are now: the next open uses them.
    EXPECT_EQ(Differs(*entry, after, &walks), "");
    EXPECT_EQ(walks, 0);
  }
}

// The Ex01 reader keeps its own fields in the master record (the device and case records
// among them): every cut and every altered byte of it opens the set as if there were none,
// with its exact bytes and its case record read from the files.
TEST(EWCacheRecordsEx01, ACutOrAlteredMasterRecordOpensTheSetAsIfThereWereNone) {
  TempFolder folder;
  std::vector<uint8_t> data = MixedDiskData(40 * 512, 6);
  const std::string first = testing::WriteEWXSegments(
      (folder.path() / "x").string(),
      testing::BuildEWXSegments(data, {.sectors_per_chunk = 2, .chunks_per_segment = 7}), false);
  auto entry = TDriveDataEntImage::CreatewData(first, nullptr);
  // "" when the set opens with data's bytes and its examiner; walks gets the sections walked.
  const auto differs = [&](int32_t& walks) -> std::string {
    std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
    if (stream == nullptr || !stream->ClassType().InheritsFrom(TEWXImageStream::StaticClass()))
      return "does not open as Ex01";
    auto* x = static_cast<TEWXImageStream*>(stream.get());
    walks = x->SectionWalks();
    if (x->CaseInfo().Examiner != "Kim") return "examiner " + x->CaseInfo().Examiner;
    if (testing::ReadAll(*stream) != data) return "bytes";
    return "";
  };
  int32_t walks = -1;
  ASSERT_EQ(differs(walks), "");
  ASSERT_NE(entry->CacheData(), nullptr);
  TEWCache& cache = *static_cast<TEWCache*>(entry->CacheData());
  const std::vector<uint8_t> master = cache.FMaster->Bytes();
  ASSERT_EQ(differs(walks), "");
  EXPECT_EQ(walks, 0);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (size_t cut = 0; cut < master.size(); ++cut) {
    cases.emplace_back("cut " + std::to_string(cut),
                       std::vector<uint8_t>(master.begin(), master.begin() + cut));
  }
  for (size_t at = 0; at < master.size(); ++at) {
    std::vector<uint8_t> altered = master;
    altered[at] ^= 0x10;
    cases.emplace_back("byte " + std::to_string(at), std::move(altered));
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    static_cast<TEWCache*>(entry->CacheData())->FMaster = std::make_unique<TMemoryStream>(bytes);
    ASSERT_EQ(differs(walks), "");
    EXPECT_GT(walks, 0);
  }
  // The set written again under the same names from a larger disk: the records, whole as
  // written, name files that changed since; the set is read from its files.
  const std::vector<uint8_t> larger = MixedDiskData(60 * 512, 7);
  testing::WriteEWXSegments(
      (folder.path() / "x").string(),
      testing::BuildEWXSegments(larger, {.sectors_per_chunk = 2, .chunks_per_segment = 7}), false);
  data = larger;
  ASSERT_EQ(differs(walks), "");
  EXPECT_GT(walks, 0);
}

}  // namespace
}  // namespace ds
