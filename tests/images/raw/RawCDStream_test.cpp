/*
 * Checks that TRawCDStream presents only the user-data bytes of stored raw CD sectors as one
 * continuous stream, for each sector layout, and passes the wrapped stream through when no layout
 * is set. BytesStream supplies the stored sectors from memory. The last test builds a real ISO,
 * wraps it into each raw layout with a fixture, and reads it back through TRawImageStream and
 * TRawCDStream. Each TRawCDStream is set up in the same order: construct, Init, then one layout
 * setter.
 */
#include "images/raw/RawCDStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/datastreams/GenericStream.h"
#include "images/detection/ImageDetection.h"
#include "images/raw/RawImageStream.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::CDSectorMode;
using testing::PatternBytes;
using testing::TempFolder;

// A data stream over bytes in memory.
class BytesStream : public TDataStream {
 public:
  // FSize is set from the vector so that the base stream's size and its bounding of reads match
  // the stored bytes.
  explicit BytesStream(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {
    FSize = static_cast<int64_t>(FBytes.size());
  }
  int32_t Read(void* buffer, int32_t count) override {
    // The request is cut down by the base's Available; at or past the end that gives zero or less,
    // and the position stays where it is.
    const int32_t n = Available(count);
    if (n <= 0) return 0;
    std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }

 private:
  std::vector<uint8_t> FBytes;
};

// In mode 1, each 2352-byte sector holds 2048 user bytes starting at offset 16, so ten stored
// sectors give 10 * 2048 = 20480.
TEST(TRawCDStream, MapsPositionsOntoStoredSectors) {
  const std::vector<uint8_t> stored = PatternBytes(10 * 2352, 3);
  TRawCDStream cd(new BytesStream(stored), true);
  cd.Init();
  cd.SetMode1CD();
  EXPECT_EQ(cd.Size(), 20480);
  std::vector<uint8_t> buffer(4096);
  // Position 1024 lies in sector 0, so the read takes stored bytes 1040..2064, all 2048 user bytes
  // of sector 1, and the first 1024 of sector 2: 1024 + 2048 + 1024 = 4096.
  cd.SetPosition(1024);
  ASSERT_EQ(cd.Read(buffer.data(), 4096), 4096);
  std::vector<uint8_t> expected;
  expected.insert(expected.end(), stored.begin() + 1040, stored.begin() + 2064);
  expected.insert(expected.end(), stored.begin() + 2352 + 16, stored.begin() + 2352 + 2064);
  expected.insert(expected.end(), stored.begin() + 2 * 2352 + 16, stored.begin() + 2 * 2352 + 1040);
  EXPECT_TRUE(buffer == expected);
  EXPECT_EQ(cd.Position(), 5120);
  cd.SetPosition(20480);
  // At the size nothing is left, and at 20470 only 10 bytes remain, so the 100-byte request is cut
  // to 10.
  EXPECT_EQ(cd.Read(buffer.data(), 10), 0);
  cd.SetPosition(20470);
  EXPECT_EQ(cd.Read(buffer.data(), 100), 10);
}

// Each stored size ends in a partial sector or none, and the partial bytes never count: mode 1 and
// XA form 2 leave 100 bytes over three sectors, and XA form 2 gives 3 * 2324 = 6972.
TEST(TRawCDStream, SizesOfEveryLayout) {
  struct Case {
    const char* name;
    void (TRawCDStream::*set)();
    int64_t base;
    int64_t size;
  };
  const Case cases[] = {
      {"mode 1", &TRawCDStream::SetMode1CD, 2352 * 3 + 100, 3 * 2048},
      {"mode 2", &TRawCDStream::SetMode2CD, 2336 * 4, 4 * 2048},
      {"XA form 1", &TRawCDStream::SetModeXA21CD, 2352 * 2, 2 * 2048},
      {"XA form 2", &TRawCDStream::SetModeXA22CD, 2352 * 3 + 100, 6972},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRawCDStream cd(new BytesStream(std::vector<uint8_t>(static_cast<size_t>(c.base))), true);
    cd.Init();
    (cd.*c.set)();
    EXPECT_EQ(cd.Size(), c.size);
    // A read across the end stops at the size, before the partial sector's bytes.
    std::vector<uint8_t> tail(300);
    // Starting 72 bytes before the end, a 300-byte read returns only those 72 and stops exactly at
    // the size.
    cd.SetPosition(c.size - 72);
    EXPECT_EQ(cd.Read(tail.data(), 300), 72);
    EXPECT_EQ(cd.Position(), c.size);
  }
  // No layout: the stream passes the wrapped one through.
  TRawCDStream plain(new BytesStream(PatternBytes(5000, 1)), true);
  plain.Init();
  EXPECT_EQ(plain.Size(), 5000);
  std::vector<uint8_t> buffer(100);
  plain.SetPosition(4950);
  EXPECT_EQ(plain.Read(buffer.data(), 100), 50);
  // A layout whose data would run past its sector is no layout.
  plain.SetSizeOfRawBlock(2048);
  plain.SetStartOfData(16);
  plain.SetSizeOfData(2048);
  EXPECT_EQ(plain.Size(), 5000);
}

// An ISO made by genisoimage, wrapped into raw sectors of every layout, reads back as the ISO
// through the raw reader and this stream; detection names the layout by its first sector.
TEST(TRawCDStream, ReadsAnIsoWrappedInEveryLayout) {
  // The test depends on an external tool and is skipped rather than failed when the tool is
  // missing.
  if (!testing::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
  TempFolder folder;
  const auto content = folder.path() / "content";
  std::filesystem::create_directories(content);
  testing::WriteBytes((content / "evidence.bin").string(), PatternBytes(300000, 4));
  const std::string iso = (folder.path() / "disc.iso").string();
  ASSERT_TRUE(testing::RunTool("genisoimage -quiet -R -J -V CASE7 -o " + testing::ShellQuote(iso) +
                               " " + testing::ShellQuote(content.string())));
  const std::vector<uint8_t> iso_bytes = testing::ReadBytes(iso);
  ASSERT_GT(iso_bytes.size(), 300000u);

  struct Case {
    const char* name;
    CDSectorMode mode;
    void (TRawCDStream::*set)();
    uint8_t detected;
  };
  const Case cases[] = {
      {"mode 1", CDSectorMode::kMode1, &TRawCDStream::SetMode1CD, itISORaw1},
      {"mode 2", CDSectorMode::kMode2, &TRawCDStream::SetMode2CD, itISORaw21},
      {"XA form 1", CDSectorMode::kXAForm1, &TRawCDStream::SetModeXA21CD, itISORaw21},
      {"XA form 2", CDSectorMode::kXAForm2, &TRawCDStream::SetModeXA22CD, itISORaw21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = (folder.path() / "disc.bin").string();
    testing::WriteBytes(bin, testing::WrapRawCD(iso_bytes, c.mode));
    // Mode 1 is detected as itISORaw1, and the mode 2 and both XA layouts as itISORaw21.
    EXPECT_EQ(DetermineImageTypefromFile(bin), c.detected);

    auto raw = CreateDataStream<TRawImageStream>();
    ASSERT_TRUE(raw->Open2(bin, nullptr, true, false, false, nullptr));
    // release() gives up the unique_ptr's hold, so the raw stream is not deleted twice when cd
    // takes the pointer.
    TRawCDStream cd(raw.release(), true);
    cd.Init();
    (cd.*c.set)();
    const size_t user = testing::CDUserBytes(c.mode);
    // The count of sectors is rounded up; for example, XA form 2 carries 2324 user bytes per
    // sector, so an ISO made of 2048-byte blocks ends in a padded sector.
    const size_t sectors = (iso_bytes.size() + user - 1) / user;
    ASSERT_EQ(cd.Size(), static_cast<int64_t>(sectors * user));
    std::vector<uint8_t> read(static_cast<size_t>(cd.Size()));
    cd.SetPosition(0);
    size_t done = 0;
    // Reads go in chunks of at most 10000 bytes; each one must return bytes, or the loop would
    // never end.
    while (done < read.size()) {
      const int32_t n = cd.Read(read.data() + done,
                                static_cast<int32_t>(std::min<size_t>(read.size() - done, 10000)));
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    EXPECT_TRUE(std::equal(iso_bytes.begin(), iso_bytes.end(), read.begin()));
    // Everything past the ISO's bytes is the last sector's padding and must be zero.
    EXPECT_TRUE(std::all_of(read.begin() + static_cast<std::ptrdiff_t>(iso_bytes.size()),
                            read.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace ds
