#include "images/safeback/SFBImageStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "platform/WinError.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/images/support/SafeBackBuilder.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::BuildSFBSegment;
using testing::PatternBytes;
using testing::ReadOnceAt;
using testing::SFBChunk;
using testing::SFBChunksFor;
using testing::SFBSegment;
using testing::TempFolder;
using testing::WriteBytes;

struct Opened {
  std::unique_ptr<TSFBImageStream> stream;
  std::vector<std::string> errors;
};

std::unique_ptr<Opened> Open(const std::string& name) {
  auto opened = std::make_unique<Opened>();
  opened->stream = CreateDataStream<TSFBImageStream>();
  opened->stream->SetTestMode(true);
  opened->stream->SetOnError([o = opened.get()](const std::string& text, const std::string&,
                                                int32_t) { o->errors.push_back(text); });
  opened->stream->Open2(name, nullptr, true, false, false, nullptr);
  return opened;
}

// An image of sectors of every kind: patterns, fills of 0xE5 and zeros.
std::vector<uint8_t> MixedImage(size_t sectors, uint16_t sector_size) {
  std::vector<uint8_t> image = PatternBytes(sectors * sector_size, 7);
  for (size_t s = 0; s < sectors; ++s) {
    const auto at = image.begin() + static_cast<ptrdiff_t>(s * sector_size);
    if (s % 3 == 1) std::fill(at, at + sector_size, 0xE5);
    if (s % 5 == 2) std::fill(at, at + sector_size, 0x00);
  }
  // The first sector is stored: the marker search wants a first map byte of 0x00 or 0xFF.
  return image;
}

bool HasError(const Opened& o, const std::string& part) {
  for (const std::string& e : o.errors)
    if (e.find(part) != std::string::npos) return true;
  return false;
}

TEST(TSFBImageStream, ReadsASingleFileByteExact) {
  TempFolder folder;
  const std::vector<uint8_t> image = MixedImage(200, 512);
  const std::string path = (folder.path() / "disk.sfb").string();
  WriteBytes(path,
             BuildSFBSegment(SFBSegment{.sector_count = 200, .chunks = SFBChunksFor(image, 512)}));
  auto o = Open(path);
  ASSERT_EQ(o->stream->GetInitStatus(), 0u);
  EXPECT_EQ(o->stream->FilesCount(), 1);
  EXPECT_EQ(o->stream->Size(), 200 * 512);
  EXPECT_EQ(o->stream->BlockSize(), 512u);
  EXPECT_EQ(o->stream->GetVolumeInfo().SectorCount, 200u);
  EXPECT_EQ(ReadOnceAt(*o->stream, 0, 200 * 512), image);
  // A fill sector (map 0xFF, data 0xE5), a zero sector (map 0x01), and a read spanning the
  // two chunks in one call.
  EXPECT_EQ(ReadOnceAt(*o->stream, 512, 512), std::vector<uint8_t>(512, 0xE5));
  EXPECT_EQ(ReadOnceAt(*o->stream, 2 * 512, 512), std::vector<uint8_t>(512, 0));
  const int64_t boundary = 119 * 512;
  EXPECT_EQ(ReadOnceAt(*o->stream, boundary - 100, 300),
            std::vector<uint8_t>(image.begin() + boundary - 100, image.begin() + boundary + 200));
  EXPECT_TRUE(ReadOnceAt(*o->stream, 200 * 512, 10).empty());
  EXPECT_TRUE(o->errors.empty());
}

TEST(TSFBImageStream, FindsTheFirstChunkByItsMarker) {
  std::vector<uint8_t> head(512, 0x11);
  head[199] = 0x00;
  head[200] = 0x77;
  head[204] = 0xFF;
  EXPECT_EQ(FindSFBFirstChunk(head), 187u);
  head[204] = 0x12;  // neither stored nor filled
  EXPECT_EQ(FindSFBFirstChunk(head), std::nullopt);
  head[204] = 0x00;
  head[199] = 0x05;
  EXPECT_EQ(FindSFBFirstChunk(head), std::nullopt);
  EXPECT_EQ(FindSFBFirstChunk(std::vector<uint8_t>(100, 0)), std::nullopt);

  // The same placement in a whole file: 54 header bytes after the volume section are skipped.
  TempFolder folder;
  const std::vector<uint8_t> image = MixedImage(119, 512);
  const std::string path = (folder.path() / "m.SFB").string();
  WriteBytes(path,
             BuildSFBSegment(SFBSegment{
                 .sector_count = 119, .first_chunk = 187, .chunks = SFBChunksFor(image, 512)}));
  auto o = Open(path);
  ASSERT_EQ(o->stream->GetInitStatus(), 0u);
  EXPECT_EQ(ReadOnceAt(*o->stream, 0, 119 * 512), image);
}

TEST(TSFBImageStream, ReadsNumberedSegmentsUpToTheFirstMissing) {
  const std::vector<uint8_t> image = MixedImage(119 * 3, 512);
  const std::vector<SFBChunk> chunks = SFBChunksFor(image, 512);
  struct Case {
    const char* name;
    std::vector<int> present;  // segment numbers written
    int32_t segments;
    int64_t readable;  // bytes readable from the start
  };
  for (const Case& c : {Case{"three of three", {1, 2, 3}, 3, 3 * 119 * 512},
                        Case{"second missing", {1, 3}, 1, 119 * 512}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    for (int n : c.present) {
      char ext[8];
      std::snprintf(ext, sizeof ext, ".%03d", n);
      // Every segment has its own header and volume section; names in any case.
      WriteBytes((folder.path() / (std::string(n == 2 ? "DISK" : "disk") + ext)).string(),
                 BuildSFBSegment(SFBSegment{.sector_count = 119 * 3,
                                            .chunks = {chunks[static_cast<size_t>(n - 1)]}}));
    }
    auto o = Open((folder.path() / "disk.001").string());
    ASSERT_EQ(o->stream->GetInitStatus(), 0u);
    EXPECT_EQ(o->stream->FilesCount(), c.segments);
    EXPECT_EQ(o->stream->Size(), 3 * 119 * 512);
    const std::vector<uint8_t> got = ReadOnceAt(*o->stream, 0, 3 * 119 * 512);
    EXPECT_EQ(got, std::vector<uint8_t>(image.begin(), image.begin() + c.readable));
    // Backwards after a walk through later segments starts again from segment 1.
    EXPECT_EQ(ReadOnceAt(*o->stream, 5, 7),
              std::vector<uint8_t>(image.begin() + 5, image.begin() + 12));
  }
}

TEST(TSFBImageStream, RandomReadsMatchTheImageAcrossManyChunks) {
  // 16-byte sectors in chunks of 3 sectors after a first chunk of 119: hundreds of chunks,
  // so the walk's checkpoints are made and used.
  constexpr uint16_t kSector = 16;
  const std::vector<uint8_t> image = MixedImage(119 + 3 * 400, kSector);
  std::vector<SFBChunk> chunks =
      SFBChunksFor(std::vector<uint8_t>(image.begin(), image.begin() + 119 * kSector), kSector);
  for (SFBChunk& c :
       SFBChunksFor(std::vector<uint8_t>(image.begin() + 119 * kSector, image.end()), kSector, 3)) {
    chunks.push_back(std::move(c));
  }
  TempFolder folder;
  const std::string path = (folder.path() / "many.sfb").string();
  WriteBytes(path,
             BuildSFBSegment(SFBSegment{
                 .bytes_per_sector = kSector, .sector_count = 119 + 3 * 400, .chunks = chunks}));
  auto o = Open(path);
  ASSERT_EQ(o->stream->GetInitStatus(), 0u);
  std::mt19937 random(5);
  for (int i = 0; i < 300; ++i) {
    const int64_t position = random() % static_cast<int64_t>(image.size());
    const int32_t count = static_cast<int32_t>(random() % 200) + 1;
    const int64_t end = std::min<int64_t>(position + count, static_cast<int64_t>(image.size()));
    ASSERT_EQ(ReadOnceAt(*o->stream, position, count),
              std::vector<uint8_t>(image.begin() + position, image.begin() + end))
        << position << " " << count;
  }
  EXPECT_TRUE(o->errors.empty());
}

TEST(TSFBImageStream, BrokenImagesAreRefusedCleanly) {
  const std::vector<uint8_t> image = MixedImage(119 * 2, 512);
  const std::vector<SFBChunk> good = SFBChunksFor(image, 512);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t init_status;
    int64_t readable;      // bytes read from 0 before the fault
    const char* reported;  // part of the text reported, or ""
  };
  std::vector<Case> cases;
  {
    // More than 119 sectors in the second chunk: refused, not decoded past the map buffer.
    std::vector<SFBChunk> chunks = good;
    chunks[1].map.assign(200, 0x01);
    cases.push_back({"too many sectors",
                     BuildSFBSegment({.sector_count = 119 + 200, .chunks = chunks}), 0, 119 * 512,
                     "Chunk cannot be read - 2."});
  }
  {
    // A map asking for more stored bytes than the data area holds: the next chunk's header
    // must not become sector data.
    std::vector<SFBChunk> chunks = good;
    chunks[0].data_bytes = static_cast<uint16_t>(chunks[0].data.size() - 600);
    chunks[0].data.resize(chunks[0].data.size() - 600);
    std::vector<uint8_t> file = BuildSFBSegment({.sector_count = 119 * 2, .chunks = chunks});
    cases.push_back({"data area short", file, 0, 0, "its map of 119 sectors takes"});
  }
  {
    std::vector<SFBChunk> chunks = good;
    chunks[1] = SFBChunk{.map = {0xFF, 0xFF}, .data = {}, .data_bytes = 0};
    cases.push_back({"fill byte missing",
                     BuildSFBSegment({.sector_count = 119 + 2, .chunks = chunks}), 0, 119 * 512,
                     "stores 0 data bytes, its map of 2 sectors takes 2"});
  }
  {
    // One map byte of the second chunk turned from stored into zero or fill: the sectors after
    // it would take the bytes of the one before them. The chunk is not read; the first is.
    for (const uint8_t kind : {uint8_t{0x01}, uint8_t{0xFF}}) {
      std::vector<SFBChunk> chunks = good;
      ASSERT_EQ(chunks[1].map[0], 0x00);
      chunks[1].map[0] = kind;
      cases.push_back({kind == 0x01 ? "a stored sector marked zero" : "a stored sector marked fill",
                       BuildSFBSegment({.sector_count = 119 * 2, .chunks = chunks}), 0, 119 * 512,
                       "of segment 1 stores"});
    }
  }
  {
    std::vector<uint8_t> file = BuildSFBSegment({.sector_count = 119 * 2, .chunks = good});
    file.resize(file.size() - 1000);
    cases.push_back({"cut short", file, 0, -1, "Chunk cannot be read - 4."});
  }
  cases.push_back({"shorter than 512 bytes", std::vector<uint8_t>(300, 0), kErrorBadFormat, 0, ""});
  cases.push_back({"no marker", std::vector<uint8_t>(4096, 0x33), kErrorBadFormat, 0, ""});
  {
    std::vector<uint8_t> file =
        BuildSFBSegment({.sector_count = 119 * 2, .bad_signature = true, .chunks = good});
    cases.push_back({"signature", file, 0, 119 * 2 * 512, "verification failed."});
  }
  {
    // A volume announcing more sectors than the chunks hold: reads end at the last chunk.
    cases.push_back({"size beyond the chunks",
                     BuildSFBSegment({.sector_count = 119 * 9, .chunks = good}), 0, 119 * 2 * 512,
                     ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = (folder.path() / "b.sfb").string();
    WriteBytes(path, c.file);
    auto o = Open(path);
    EXPECT_EQ(o->stream->GetInitStatus(), c.init_status);
    if (c.init_status != 0) {
      EXPECT_TRUE(ReadOnceAt(*o->stream, 0, 512).empty());
      continue;
    }
    const std::vector<uint8_t> got = ReadOnceAt(*o->stream, 0, static_cast<int32_t>(image.size()));
    if (c.readable >= 0) {
      ASSERT_EQ(got.size(), static_cast<size_t>(c.readable));
    }
    // Whatever was delivered is the image's bytes.
    const size_t n = std::min(got.size(), image.size());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(n), image.begin()));
    if (*c.reported != 0) EXPECT_TRUE(HasError(*o, c.reported));
  }
}

TEST(TSFBImageStream, MissingSetAndRegistry) {
  TempFolder folder;
  auto o = Open((folder.path() / "none.001").string());
  EXPECT_EQ(o->stream->GetInitStatus(), kErrorInvalidHandle);
  EXPECT_TRUE(ReadOnceAt(*o->stream, 0, 16).empty());
  auto reader = CreateImageReader(itSafeBack);
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(dynamic_cast<TSFBImageStream*>(reader.get()), nullptr);
}

}  // namespace
}  // namespace ds
