/*
 * Tests TAD1ImageStream against AD1 segment sets that the test builder writes into temporary
 * folders. Logical makes a stream of an image header followed by pattern bytes, and WriteSet cuts
 * it into pieces and writes each piece as a numbered usb.ADn segment. The tests then open the
 * first segment and check that the data areas are joined into one stream with the right size,
 * segment offsets and header fields, and that reads cross segment borders. A table of damaged sets
 * checks which ones are refused, with what status and reason, and how much of the stream stays
 * readable. The last test reaches the same reader through the image-reader registry and a drive
 * entry.
 */
#include "images/ad1/AD1ImageStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "images/formats/ImageFormats.h"
#include "platform/WinError.h"
#include "tests/images/support/AD1Builder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::AD1ImageHeader;
using testing::AD1Segment;
using testing::BuildAD1Segment;
using testing::PatternBytes;
using testing::ReadOnceAt;
using testing::TempFolder;
using testing::WriteBytes;

// The logical stream: the image header, then pattern bytes up to size.
std::vector<uint8_t> Logical(size_t size) {
  // The header gives the root object offset 0x1234 and a name with an embedded zero byte; the
  // length-4 constructor keeps that \0, which a plain C string would stop at.
  std::vector<uint8_t> bytes = AD1ImageHeader(0x1234, std::string("C:\0\\", 4));
  const std::vector<uint8_t> rest = PatternBytes(size, 9);
  // Skips the first bytes.size() pattern bytes, so the header replaces them and the total is
  // exactly size; size must be at least the header's length.
  bytes.insert(bytes.end(), rest.begin() + static_cast<ptrdiff_t>(bytes.size()), rest.end());
  return bytes;
}

// Writes the pieces of logical as segments "<stem>.AD1", ".AD2", ...; the first file's path.
std::string WriteSet(const TempFolder& folder, const std::vector<uint8_t>& logical,
                     const std::vector<size_t>& sizes, std::vector<AD1Segment> segments = {}) {
  // Callers may pass segments with custom header fields; resize pads the list with default
  // segments up to one per size and keeps the ones given.
  segments.resize(sizes.size());
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each segment takes the next sizes[i] bytes of logical, so the sizes must add up to no more
    // than logical.size().
    segments[i].data.assign(logical.begin() + static_cast<ptrdiff_t>(at),
                            logical.begin() + static_cast<ptrdiff_t>(at + sizes[i]));
    at += sizes[i];
    // Segments are numbered from 1, and every header also records the total count.
    const auto number = static_cast<uint32_t>(i + 1);
    WriteBytes((folder.path() / ("usb.AD" + std::to_string(number))).string(),
               BuildAD1Segment(segments[i], number, static_cast<uint32_t>(sizes.size())));
  }
  // The path of segment 1 is always returned, since that is the file that opening starts from.
  return (folder.path() / "usb.AD1").string();
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
  return {bytes.begin() + static_cast<ptrdiff_t>(at),
          bytes.begin() + static_cast<ptrdiff_t>(at + n)};
}

TEST(TAD1ImageStream, JoinsTheDataAreasOfItsSegments) {
  TempFolder folder;
  const std::vector<uint8_t> logical = Logical(350);
  std::vector<AD1Segment> segments(3);
  // Segment 2 gets a data area at file offset 700, which SegmentOffsets()[1].offset must report.
  segments[1].data_offset = 700;  // a segment's data may start anywhere in its file
  const std::string path = WriteSet(folder, logical, {100, 200, 50}, segments);
  auto ad1 = CreateDataStream<TAD1ImageStream>();
  ASSERT_TRUE(ad1->Open2(path, nullptr, true, false, false, nullptr));
  EXPECT_EQ(ad1->GetInitStatus(), 0u);
  EXPECT_TRUE(ad1->IsLogical());
  EXPECT_EQ(ad1->Size(), 350);
  ASSERT_EQ(ad1->SegmentOffsets().size(), 3u);
  // Start and end are inclusive logical positions: segment 2 holds 200 bytes after the first 100,
  // so it spans 100 to 100 + 200 - 1 = 299.
  EXPECT_EQ(ad1->SegmentOffsets()[1].StartPos, 100);
  EXPECT_EQ(ad1->SegmentOffsets()[1].EndPos, 299);
  EXPECT_EQ(ad1->SegmentOffsets()[1].offset, 700);
  EXPECT_EQ(ad1->RootObjectOffset(), 0x1234u);
  EXPECT_EQ(ad1->AD1FileSystemName(), "C:\\");  // zero bytes of the name are skipped
  // Bytes 290..309 cross from segment 2, which ends at 299, into segment 3.
  EXPECT_EQ(ReadOnceAt(*ad1, 290, 20), Slice(logical, 290, 20));
  EXPECT_EQ(ReadOnceAt(*ad1, 100, 1), Slice(logical, 100, 1));
  // Asking for 1,000 bytes from 0 returns only the 350 that exist.
  EXPECT_EQ(ReadOnceAt(*ad1, 0, 1000), logical);
  EXPECT_TRUE(ReadOnceAt(*ad1, 350, 5).empty());
}

TEST(TAD1ImageStream, SetsThatCannotBeReadAreRefused) {
  const std::vector<uint8_t> logical = Logical(300);
  struct Case {
    const char* name;
    std::vector<AD1Segment> segments;
    bool remove_second;
    bool opened;
    uint32_t init_status;
    int64_t size;
    // Stays empty for the cases that open.
    const char* reason = "";  // what OpenFailureReason says
  };
  std::vector<Case> cases;
  cases.push_back(
      {"lower-case signature", {{.signature = "adsegmentedfile"}, {}, {}}, false, true, 0, 300});
  cases.push_back({"middle segment missing",
                   {{}, {}, {}},
                   true,
                   false,
                   kErrorFileNotFound,
                   0,
                   "segment 2 of 3 (\"usb.AD2\") is not in the folder of segment 1"});
  cases.push_back({"wrong segment number",
                   {{}, {.number = 7}, {}},
                   false,
                   false,
                   kErrorBadFormat,
                   0,
                   "segment 2 gives segment number 7"});
  cases.push_back({"not a segment",
                   {{.signature = "ADSEGMENTEDFILX"}, {}, {}},
                   false,
                   false,
                   kErrorBadFormat,
                   0,
                   "segment 1 signature is not \"ADSEGMENTEDFILE\""});
  // A count of 10,000 in the first header still opens, but leaves a size of 0, so nothing is
  // readable.
  cases.push_back({"10,000 segments", {{.count = 10000}, {}, {}}, false, true, 0, 0});
  cases.push_back({"no segments", {{.count = 0}, {}, {}}, false, true, 0, 0});
  // A data size beyond the file is cut to the file.
  cases.push_back(
      {"data size past the file", {{}, {}, {.data_size = 1ull << 60}}, false, true, 0, 300});
  // Segment 3 declares only 5 data bytes, so the size is 100 + 100 + 5 = 205.
  cases.push_back(
      {"data size shorter than the data", {{}, {}, {.data_size = 5}}, false, true, 0, 205});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = WriteSet(folder, logical, {100, 100, 100}, c.segments);
    // Removed after writing, so segment 1 still declares three segments.
    if (c.remove_second) std::filesystem::remove(folder.path() / "usb.AD2");
    auto ad1 = CreateDataStream<TAD1ImageStream>();
    std::string reported;
    ad1->SetOnError([&](const std::string& text, const std::string&, int32_t) { reported = text; });
    ad1->SetTestMode(true);
    EXPECT_EQ(ad1->Open2(path, nullptr, true, false, false, nullptr), c.opened);
    EXPECT_EQ(ad1->GetInitStatus(), c.init_status);
    EXPECT_EQ(ad1->OpenFailureReason(), c.reason);
    // This reader keeps the reason and reports no line of its own.
    EXPECT_EQ(reported, "");
    EXPECT_EQ(ad1->Size(), c.size);
    // A read of up to 400 bytes from 0 must return exactly Size bytes that match the start of
    // logical, so refused sets return nothing.
    const std::vector<uint8_t> got = ReadOnceAt(*ad1, 0, 400);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.size);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), logical.begin()));
  }
  // Only names ending in ".AD1" are opened.
  TempFolder folder;
  const std::string path = WriteSet(folder, logical, {300});
  std::filesystem::rename(path, folder.path() / "usb.img");
  auto ad1 = CreateDataStream<TAD1ImageStream>();
  EXPECT_FALSE(
      ad1->Open2((folder.path() / "usb.img").string(), nullptr, true, false, false, nullptr));
}

TEST(TAD1ImageStream, TheImageEntryOpensAnAD1SetThroughTheRegistry) {
  // The registry's reader for itAD1 must be a TAD1ImageStream or one of its subclasses.
  auto reader = CreateImageReader(itAD1);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->ClassType().InheritsFrom(TAD1ImageStream::StaticClass()));
  TempFolder folder;
  const std::vector<uint8_t> logical = Logical(350);
  const std::string path = WriteSet(folder, logical, {100, 200, 50});
  // The drive entry is created from the first segment's path, and its device size of 350 shows
  // that the whole three-segment set was joined.
  auto entry = TDriveDataEntImage::CreatewData(path, nullptr);
  EXPECT_EQ(entry->ddeDeviceSize(), 350);
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  std::vector<uint8_t> bytes(350);
  stream->SetPosition(0);
  // One read through the drive stream returns the full logical stream.
  EXPECT_EQ(stream->Read(bytes.data(), 350), 350);
  EXPECT_EQ(bytes, logical);
}

}  // namespace
}  // namespace ds
