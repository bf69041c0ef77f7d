#include "images/dft/DFTImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "platform/WinError.h"
#include "tests/images/support/DFTBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::BuildDFT;
using testing::DFTImage;
using testing::PatternBytes;
using testing::ReadOnceAt;
using testing::TempFolder;
using testing::WriteBytes;

struct Opened {
  TempFolder folder;
  std::unique_ptr<TDFTImageStream> stream;
  std::vector<std::string> errors;
  bool opened = false;
};

std::unique_ptr<Opened> Open(const std::vector<uint8_t>& file) {
  auto o = std::make_unique<Opened>();
  const std::string path = (o->folder.path() / "image.rve").string();
  WriteBytes(path, file);
  o->stream = CreateDataStream<TDFTImageStream>();
  o->stream->SetTestMode(true);
  o->stream->SetOnError([p = o.get()](const std::string& text, const std::string&, int32_t) {
    p->errors.push_back(text);
  });
  o->opened = o->stream->Open2(path, nullptr, true, false, false, nullptr);
  return o;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, int64_t at, int64_t n) {
  return {bytes.begin() + at, bytes.begin() + at + n};
}

// Blocks that differ from each other and pack small: a 4 KiB pattern per block.
std::vector<uint8_t> BlockData(size_t blocks) {
  std::vector<uint8_t> data;
  for (size_t b = 0; b < blocks; ++b) {
    const std::vector<uint8_t> piece = PatternBytes(4096, static_cast<uint32_t>(b + 1));
    for (size_t i = 0; i < 256; ++i) data.insert(data.end(), piece.begin(), piece.end());
  }
  return data;
}

TEST(TDFTImageStream, ReadsUncompressedImagesInPlace) {
  const std::vector<uint8_t> data = PatternBytes(5000, 3);
  auto o = Open(BuildDFT(DFTImage{.data = data, .total_sectors = 9}));
  ASSERT_TRUE(o->opened);
  EXPECT_EQ(o->stream->GetInitStatus(), 0u);
  EXPECT_FALSE(o->stream->Compressed());
  EXPECT_EQ(o->stream->Size(), 5000);
  EXPECT_EQ(o->stream->TotalSectors(), 9);
  EXPECT_EQ(ReadOnceAt(*o->stream, 0, 6000), data);
  EXPECT_EQ(ReadOnceAt(*o->stream, 4990, 100), Slice(data, 4990, 10));
  EXPECT_TRUE(ReadOnceAt(*o->stream, 5000, 10).empty());
}

TEST(TDFTImageStream, ReadsCompressedBlocksAcrossTheirEdges) {
  const std::vector<uint8_t> data = BlockData(3);
  auto o = Open(BuildDFT(DFTImage{.data = data, .compressed = true, .total_sectors = 6144}));
  ASSERT_TRUE(o->opened);
  EXPECT_EQ(o->stream->Size(), 3145728);
  EXPECT_EQ(o->stream->BlockCount(), 3);
  // Block 2 at byte 524,288: its data follow the stored lengths of blocks 0 and 1.
  EXPECT_EQ(ReadOnceAt(*o->stream, 2621440, 4096), Slice(data, 2621440, 4096));
  // One read from block 0 into block 1, and back.
  EXPECT_EQ(ReadOnceAt(*o->stream, 1048576 - 100, 300), Slice(data, 1048576 - 100, 300));
  EXPECT_EQ(ReadOnceAt(*o->stream, 7, 9), Slice(data, 7, 9));
  EXPECT_EQ(ReadOnceAt(*o->stream, 3145728 - 10, 100), Slice(data, 3145728 - 10, 10));
  EXPECT_TRUE(ReadOnceAt(*o->stream, 3145728, 10).empty());
  EXPECT_TRUE(o->errors.empty());
}

TEST(TDFTImageStream, GeometryFromTheHeader) {
  struct Case {
    const char* name;
    uint16_t bytes_per_sector;
    uint32_t total_sectors, total_clusters;
    int64_t expect_sectors;
    uint32_t expect_sector_size;
  };
  const std::vector<uint8_t> data(4194304, 0);  // 4 blocks of zeros
  for (const Case& c : {Case{"clusters when no sectors", 512, 0, 4096, 4096, 512},
                        Case{"derived sector size", 0, 1024, 0, 1024, 4096},
                        Case{"stated size ignored", 4096, 1024, 0, 1024, 512},
                        Case{"no sectors at all", 0, 0, 0, 0, 512},
                        Case{"more sectors than bytes", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 512}}) {
    SCOPED_TRACE(c.name);
    auto o = Open(BuildDFT(DFTImage{.data = data,
                                    .compressed = true,
                                    .bytes_per_sector = c.bytes_per_sector,
                                    .total_sectors = c.total_sectors,
                                    .total_clusters = c.total_clusters}));
    ASSERT_TRUE(o->opened);
    EXPECT_EQ(o->stream->Size(), 4194304);
    EXPECT_EQ(o->stream->TotalSectors(), c.expect_sectors);
    EXPECT_EQ(o->stream->BlockSize(), c.expect_sector_size);
  }
}

TEST(TDFTImageStream, BrokenFilesAreRefusedCleanly) {
  const std::vector<uint8_t> data = BlockData(2);
  const std::vector<uint8_t> good = BuildDFT(DFTImage{.data = data, .compressed = true});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t init_status;
    int64_t readable;                    // bytes a whole read delivers
    std::vector<uint8_t> expected = {};  // what they are; the image's data when empty
    std::string reported = {};           // a part of an error the read reports; empty: none
    std::string reason = {};             // a part of the refused open's reason
  };
  std::vector<Case> cases;
  cases.push_back({"byte 9 not zero",
                   BuildDFT(DFTImage{.data = data, .compressed = true, .signature_byte9 = 'x'}),
                   kErrorBadFormat, 0});
  cases.push_back(
      {"signature cut", std::vector<uint8_t>(good.begin(), good.begin() + 10), kErrorBadFormat, 0});
  cases.push_back(
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 1000), kErrorBadFormat, 0});
  // Four billion blocks: refused before the table is allocated.
  cases.push_back({"table beyond the file",
                   BuildDFT(DFTImage{.data = data, .compressed = true, .blocks = 0xFFFFFFFF}),
                   kErrorBadFormat, 0});
  cases.push_back(
      {"table cut short", std::vector<uint8_t>(good.begin(), good.end() - 2), kErrorBadFormat, 0});
  cases.push_back({"data area past the table",
                   BuildDFT(DFTImage{.data = data, .compressed = true, .data_size = 1ull << 62}),
                   kErrorBadFormat, 0});
  {
    // Lengths that do not add up to the data area: one reaching into the table, or one of 0,
    // which would have the next block decode the one before it. No block's place holds.
    std::vector<uint8_t> file = good;
    const size_t table = file.size() - 8;
    file[table + 4] = static_cast<uint8_t>(file[table + 4] + 1);
    cases.push_back({"block beyond the data area",
                     file,
                     kErrorBadFormat,
                     0,
                     {},
                     {},
                     "the 2 block lengths of the table add up to"});
    file = good;
    std::fill_n(file.begin() + static_cast<ptrdiff_t>(table), 4, 0);
    cases.push_back({"a block length of 0",
                     file,
                     kErrorBadFormat,
                     0,
                     {},
                     {},
                     "the 2 block lengths of the table add up to"});
  }
  {
    std::vector<uint8_t> file = good;
    file[2125 + 40] ^= 0xFF;  // inside block 0's packed data: its CRC no longer matches
    cases.push_back({"damaged block", file, 0, 0});
  }
  {
    // Two blocks, the last shorter than a block: the image's size counts whole blocks, and
    // the reads end where the last block's data do.
    std::vector<uint8_t> two = BlockData(1);
    two.insert(two.end(), 694, 0xEE);
    const std::vector<uint8_t> built = BuildDFT(DFTImage{.data = two, .compressed = true});
    cases.push_back({"the last block shorter than a block", built, 0, 1048576 + 694, two});
    // The header's 4,096 sectors of 512 bytes claim the whole of the last block: its 694
    // bytes are not read.
    cases.push_back({"the last block short of the sectors the header claims",
                     BuildDFT(DFTImage{.data = two, .compressed = true, .total_sectors = 4096}), 0,
                     1048576, two, "decodes to 694 bytes, not its 1048576"});
    // A disk of 4,099 sectors of 256 bytes: its sectors claim all 768 bytes of the last
    // block, no more.
    std::vector<uint8_t> small = BlockData(1);
    small.insert(small.end(), 768, 0xDD);
    cases.push_back(
        {"the last block holds what sectors of 256 bytes claim",
         BuildDFT(DFTImage{
             .data = small, .compressed = true, .bytes_per_sector = 256, .total_sectors = 4099}),
         0, 1048576 + 768, small});
    // The same blocks swapped in the data area and the table: a block before the last that
    // decodes to fewer bytes than a block is not read.
    const size_t table = built.size() - 8;
    const auto full = static_cast<size_t>(testing::GetLE(built, table, 4));
    const auto part = static_cast<size_t>(testing::GetLE(built, table + 4, 4));
    const auto data_at = built.begin() + 2125;
    std::vector<uint8_t> file(built.begin(), data_at);
    file.insert(file.end(), data_at + static_cast<ptrdiff_t>(full),
                data_at + static_cast<ptrdiff_t>(full + part));
    file.insert(file.end(), data_at, data_at + static_cast<ptrdiff_t>(full));
    file.insert(file.end(), built.begin() + static_cast<ptrdiff_t>(table + 4), built.end());
    file.insert(file.end(), built.begin() + static_cast<ptrdiff_t>(table),
                built.begin() + static_cast<ptrdiff_t>(table + 4));
    cases.push_back({"a block before the last decodes short", file, 0, 0});
  }
  {
    // Uncompressed, the data area announced larger than the file: reads end at the file.
    cases.push_back({"data beyond the file",
                     BuildDFT(DFTImage{.data = PatternBytes(100, 1), .data_size = 1000}), 0, 100,
                     PatternBytes(100, 1)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Open(c.file);
    EXPECT_EQ(o->stream->GetInitStatus(), c.init_status);
    EXPECT_EQ(o->opened, c.init_status == 0);
    const std::vector<uint8_t> got = ReadOnceAt(*o->stream, 0, 3 << 20);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.readable);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), c.expected.empty() ? data.begin() : c.expected.begin()));
    EXPECT_NE(o->stream->OpenFailureReason().find(c.reason), std::string::npos)
        << o->stream->OpenFailureReason();
    if (!c.reported.empty()) {
      EXPECT_TRUE(std::any_of(o->errors.begin(), o->errors.end(), [&](const std::string& e) {
        return e.find(c.reported) != std::string::npos;
      })) << c.reported;
    }
  }
  auto reader = CreateImageReader(itDFT);
  EXPECT_NE(dynamic_cast<TDFTImageStream*>(reader.get()), nullptr);
}

}  // namespace
}  // namespace ds
