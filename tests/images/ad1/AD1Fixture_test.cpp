// A committed AD1 set (tests/data/ad1/sample.AD1 and .AD2), made once by the test builder and
// kept as it is, so that the reader stays held to the same bytes when the builder changes.
// To write it again (only when the format reading itself is corrected):
//   build/asan/tests/images_test --gtest_also_run_disabled_tests \
//       --gtest_filter=AD1Fixture.DISABLED_WriteTheSample
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/datastreams/DataInformation.h"
#include "images/ad1/AD1ImageStream.h"
#include "tests/images/support/AD1Builder.h"
#include "tests/images/support/ImageFixtures.h"

namespace ds {
namespace {

using testing::AD1Attribute;
using testing::AD1Item;
using testing::AD1Segment;
using testing::BuildAD1Segment;
using testing::BuildAD1Tree;
using testing::WriteBytes;

// Folder of the committed sample set, under the test data root that the build passes in as
// DS_TEST_DATA.
std::filesystem::path SampleFolder() { return std::filesystem::path(DS_TEST_DATA) / "ad1"; }

// 70,000 bytes of numbered lines: two chunks that compress well.
std::vector<uint8_t> Text() {
  std::string text;
  // Appends "line N\r\n" for N = 0, 1, 2, ... until there are at least 70,000 characters, so the
  // last line may run past the limit by a few bytes.
  for (int i = 0; text.size() < 70000; ++i) text += "line " + std::to_string(i) + "\r\n";
  // Trims any overshoot from the last line, so the result is always exactly 70,000 bytes and the
  // test that reads the sample can compare against it byte for byte.
  text.resize(70000);
  return {text.begin(), text.end()};
}

// Disabled, so ordinary runs never overwrite the committed files; it runs only when asked for by
// name as in the note above.
TEST(AD1Fixture, DISABLED_WriteTheSample) {
  AD1Item text{.name = "notes.txt",
               .attributes = {{.category = 5, .key = 9, .value = "2021-03-04T05:06:07"},
                              {.category = 4, .key = 4100, .value = "true"}},
               .contents = Text()};
  AD1Item gone{.name = "gone.bin", .type = 2, .contents = std::vector<uint8_t>{1, 2, 3}};
  AD1Item lost{.name = "orphan", .attributes = {{.category = 2, .key = 2, .value = "10"}}};
  // The tree is [root] holding docs, which holds notes.txt, gone.bin and orphan;
  // TheCommittedSampleReads expects exactly these entries, in this order.
  AD1Item docs{.name = "docs", .type = 4, .children = {text, gone, lost}};
  AD1Item root{.name = "[root]",
               .type = 4,
               .attributes = {{.category = 2, .key = 2, .value = "4"}},
               .children = {docs}};
  // "C:\\" is the file system name stored in the stream, which the reading test gets back from
  // AD1FileSystemName.
  const std::vector<uint8_t> logical = BuildAD1Tree({root}, "C:\\").bytes;
  // Cuts at the byte midpoint, so an odd length such as 1,001 gives 500 and 501 bytes; the cut
  // falls wherever it lands, so the reader must join content that straddles the two segments.
  const size_t first = logical.size() / 2;
  AD1Segment one{.data = {logical.begin(), logical.begin() + static_cast<ptrdiff_t>(first)}};
  AD1Segment two{.data = {logical.begin() + static_cast<ptrdiff_t>(first), logical.end()}};
  std::filesystem::create_directories(SampleFolder());
  // Each file's header carries its own segment number and the total of 2.
  WriteBytes((SampleFolder() / "sample.AD1").string(), BuildAD1Segment(one, 1, 2));
  WriteBytes((SampleFolder() / "sample.AD2").string(), BuildAD1Segment(two, 2, 2));
}

TEST(AD1Fixture, TheCommittedSampleReads) {
  auto ad1 = CreateDataStream<TAD1ImageStream>();
  // Only the first segment is named; the reader must find sample.AD2 beside it, which the count of
  // two segment offsets confirms.
  ASSERT_TRUE(
      ad1->Open2((SampleFolder() / "sample.AD1").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(ad1->GetInitStatus(), 0u);
  EXPECT_EQ(ad1->SegmentOffsets().size(), 2u);
  EXPECT_EQ(ad1->AD1FileSystemName(), "C:\\");
  TDataInfo image_info;
  // Entry that stands for the image itself, handed to ReadLogicalFileSystem together with the list
  // it fills.
  auto image = NewEntry<TActualEntry>();
  image->SetEntryNameUTF8("sample.AD1");
  image->SetDataInfo(&image_info);
  image->SetStatus(TDataStatuses{dstUsesOtherData});
  TListOfEntries entries;
  ad1->ReadLogicalFileSystem(image.get(), &entries, nullptr);
  std::vector<std::string> paths;
  for (int32_t i = 0; i < entries.Count(); ++i) paths.push_back(entries[i]->FullPathName());
  EXPECT_EQ(paths, (std::vector<std::string>{"[root]", "[root]\\docs", "[root]\\docs\\notes.txt",
                                             "[root]\\docs\\gone.bin", "[root]\\docs~orphan"}));
  // Guards the indexed checks below, so a list of the wrong length fails on the path comparison
  // alone and is never indexed past its end.
  if (entries.Count() == 5) {
    EXPECT_EQ(entries[0]->Status(), TDataStatuses{dstFolder});
    auto& notes = dynamic_cast<TActualEntry&>(*entries[2]);
    EXPECT_EQ(notes.Attributes(), 0x01);
    const DateTimeParts when{
        .year = 2021, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7};
    // The attribute with category 5 and key 9 on notes.txt held "2021-03-04T05:06:07", and it is
    // expected back as the modified stamp.
    EXPECT_EQ(notes.ModifiedStamp().AsDateTime(), *TryEncodeDateTime(when));
    EXPECT_EQ(entries[3]->Status(), TDataStatuses{dstDeleted});
    ASSERT_NE(notes.DataInfo(), nullptr);
    std::unique_ptr<TDataReader> reader = notes.DataInfo()->CreateDataReader(ad1.get());
    ASSERT_NE(reader, nullptr);
    // The buffer is larger than the 70,000 bytes written, so any extra bytes the reader returns
    // would show; resize keeps only the count Read reports.
    std::vector<uint8_t> bytes(80000);
    bytes.resize(static_cast<size_t>(reader->Read(bytes.data(), 80000)));
    EXPECT_EQ(bytes, Text());
  }
  // Frees the entries the list holds before it goes out of scope.
  entries.ClearAndFreeItems();
}

}  // namespace
}  // namespace ds
