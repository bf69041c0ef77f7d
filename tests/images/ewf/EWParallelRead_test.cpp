// Reads that span many chunks (decoded on several cores) against reads of one chunk at a time:
// the same bytes, the same end at a chunk that cannot be decoded, across segment files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWXImageStream.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/EWXBuilder.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::BuildEWSegments;
using testing::BuildEWXSegments;
using testing::FindEWSection;
using testing::ReadRange;
using testing::TempFolder;
using testing::TraceEvent;
using testing::TraceRecorder;
using testing::WriteEWSegments;
using testing::WriteEWXSegments;

constexpr int64_t kChunk = 32768;  // 64 sectors of 512 bytes
constexpr int64_t kChunksPerSegment = 20;

std::unique_ptr<TDataStream> Open(const std::string& first, bool ex01) {
  std::unique_ptr<TDataStream> image;
  if (ex01) {
    auto x = CreateDataStream<TEWXImageStream>();
    if (!x->Open2(first, nullptr, true, true, false, nullptr)) return nullptr;
    image = std::move(x);
  } else {
    auto e = CreateDataStream<TEWImageStream>();
    if (!e->Open2(first, nullptr, true, true, false, nullptr)) return nullptr;
    image = std::move(e);
  }
  return image;
}

// Breaks the zlib stream of chunk (from 0) of an E01 segment: its first two bytes become FF.
void BreakE01Chunk(std::vector<uint8_t>& segment, uint32_t chunk) {
  const int64_t table = FindEWSection(segment, "table");
  ASSERT_GE(table, 0);
  const auto head = static_cast<size_t>(table + 76);
  uint64_t base = 0;
  std::memcpy(&base, segment.data() + head + 8, 8);
  uint32_t entry = 0;
  std::memcpy(&entry, segment.data() + head + 24 + size_t{chunk} * 4, 4);
  ASSERT_NE(entry & 0x80000000u, 0u);
  const auto start = static_cast<size_t>(base + (entry & 0x7FFFFFFFu));
  segment[start] = 0xFF;
  segment[start + 1] = 0xFF;
}

TEST(EWParallelRead, ReadsOfManyChunksGiveTheBytesOfOneChunkAtATime) {
  TempFolder folder;
  // 64 whole chunks and a short last one, in four segment files.
  const std::vector<uint8_t> data = MixedDiskData(64 * kChunk + 3 * 512, 5);
  struct Case {
    const char* name;
    bool ex01;
    bool compress;
    int64_t broken;  // the chunk whose stream is broken; -1: none
  };
  const Case cases[] = {
      {"e01_deflate", false, true, -1}, {"e01_stored", false, false, -1},
      {"e01_broken", false, true, 30},  {"ex01_deflate", true, true, -1},
      {"ex01_stored", true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = (folder.path() / c.name).string();
    std::string first;
    if (c.ex01) {
      first = WriteEWXSegments(stem,
                               BuildEWXSegments(data, {.sectors_per_chunk = 64,
                                                       .compress = c.compress,
                                                       .patterns = false,
                                                       .chunks_per_segment = kChunksPerSegment}),
                               false);
    } else {
      auto segments = BuildEWSegments(data, {.sectors_per_chunk = 64,
                                             .compress = c.compress,
                                             .chunks_per_segment = kChunksPerSegment});
      if (c.broken >= 0) {
        BreakE01Chunk(segments[static_cast<size_t>(c.broken / kChunksPerSegment)],
                      static_cast<uint32_t>(c.broken % kChunksPerSegment));
      }
      first = WriteEWSegments(stem, segments, false);
    }
    const auto size = static_cast<int64_t>(data.size());
    const int64_t broken_start = c.broken >= 0 ? c.broken * kChunk : size;
    const int64_t broken_end = c.broken >= 0 ? broken_start + kChunk : size;
    // What a read of count bytes at position delivers: the data up to a broken chunk, nothing
    // inside it, and nothing is filled in.
    auto expected = [&](int64_t position, int64_t count) {
      int64_t end = std::min(position + count, size);
      if (position < broken_start) end = std::min(end, broken_start);
      if (position >= broken_start && position < broken_end) end = position;
      return std::vector<uint8_t>(data.begin() + position, data.begin() + std::max(end, position));
    };
    auto one = Open(first, c.ex01);
    auto many = Open(first, c.ex01);
    ASSERT_TRUE(one && many);
    // Whole: 512-byte reads stay inside one chunk each; 1 MiB reads span 32 chunks.
    const std::vector<uint8_t> small = ReadRange(*one, 0, size, 512);
    const std::vector<uint8_t> large = ReadRange(*many, 0, size, 1 << 20);
    EXPECT_TRUE(small == expected(0, size));
    EXPECT_TRUE(large == small);
    // Single reads that straddle segment files, start or end inside a chunk, cross the broken
    // chunk or start after it.
    for (const int64_t position :
         {kChunksPerSegment * kChunk - 100, 2 * kChunksPerSegment * kChunk - 1, 7 * kChunk + 5,
          28 * kChunk + 333, 31 * kChunk, 63 * kChunk + 17, size - 700}) {
      SCOPED_TRACE(position);
      for (const int64_t count : {int64_t{3} * kChunk + 50, int64_t{45} * kChunk}) {
        std::vector<uint8_t> got(static_cast<size_t>(count));
        many->SetPosition(position);
        const int32_t n = many->Read(got.data(), static_cast<int32_t>(count));
        got.resize(static_cast<size_t>(std::max(n, 0)));
        EXPECT_TRUE(got == expected(position, count));
        EXPECT_EQ(many->Position(), position + n);
        // The same bytes once more: the chunk the read ended inside is kept.
        EXPECT_TRUE(ReadRange(*many, position, count, 512) == got);
      }
    }
  }
}

// A whole chunk is decoded straight into the caller's buffer, a part of one through a slot: a
// broken chunk ends either read at the same byte with the same report.
TEST(EWParallelRead, ABrokenChunkReadWholeOrInPartGivesTheSameBytesAndReport) {
  TempFolder folder;
  const std::vector<uint8_t> data = MixedDiskData(8 * kChunk, 7);
  auto segments =
      BuildEWSegments(data, {.sectors_per_chunk = 64, .compress = true, .chunks_per_segment = 8});
  BreakE01Chunk(segments[0], 5);
  const std::string first = WriteEWSegments((folder.path() / "broken").string(), segments, false);
  struct Case {
    const char* name;
    int64_t position;
    int64_t count;
  };
  const Case cases[] = {
      {"the broken chunk whole", 5 * kChunk, kChunk},
      {"its first sector", 5 * kChunk, 512},
      {"all of it but its last byte", 5 * kChunk, kChunk - 1},
      {"it and the chunks after it", 5 * kChunk, 3 * kChunk},
      {"the chunk before it whole, then it", 4 * kChunk, 2 * kChunk},
      {"the chunk before it in part, then it", 4 * kChunk + 100, kChunk},
  };
  std::vector<std::string> first_errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Open(first, false);
    ASSERT_TRUE(image);
    TraceRecorder trace;
    std::vector<uint8_t> got(static_cast<size_t>(c.count));
    image->SetPosition(c.position);
    const int32_t n = image->Read(got.data(), static_cast<int32_t>(c.count));
    std::vector<std::string> errors;
    for (const TraceEvent& e : trace.Events()) {
      if (e.event == "DataStreams Error") errors.push_back(e.detail);
    }
    // The bytes before the broken chunk and none of it.
    const int64_t before = 5 * kChunk - c.position;
    ASSERT_EQ(n, before);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + before, data.begin() + c.position));
    EXPECT_FALSE(errors.empty());
    if (&c == &cases[0]) first_errors = errors;
    EXPECT_EQ(errors, first_errors);
  }
}

}  // namespace
}  // namespace ds
