#include "images/core/ParallelWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/Streams.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::PatternBytes;
using testing::TempFolder;
using testing::WriteBytes;

TEST(ParallelWork, EveryPieceRunsOnceAlsoWithCallersSideBySide) {
  constexpr size_t kPieces = 1000;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> runs(4);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kPieces);
  for (size_t c = 0; c < runs.size(); ++c) {
    callers.emplace_back([&runs, c] {
      for (int round = 0; round < 5; ++round) {
        RunInParallel(kPieces, [&runs, c](size_t i) { runs[c][i]++; });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : runs) {
    for (const auto& n : r) EXPECT_EQ(n.load(), 5);
  }
  RunInParallel(0, [](size_t) { ADD_FAILURE() << "no piece to run"; });
  EXPECT_GE(ParallelWidth(), 1u);
}

TEST(ParallelWork, ReadsInPiecesGiveWhatOneReadGives) {
  TempFolder folder;
  const std::string path = (folder.path() / "data.bin").string();
  const std::vector<uint8_t> data = PatternBytes(3 * 1048576 + 123, 5);
  WriteBytes(path, data);
  TFileStream file(path, TFileStream::kOpenRead);
  TMemoryStream memory;
  memory.Write(data.data(), static_cast<int32_t>(data.size()));
  struct Case {
    int64_t offset, count;
    bool whole;
  };
  const Case cases[] = {
      {0, static_cast<int64_t>(data.size()), true},
      {4095, 2 * 1048576 + 7, true},
      {1, kMinParallelRead, true},
      {100, 1000, true},
      // Past the end: false, and the bytes that are there are read.
      {1048576, 3 * 1048576, false},
  };
  for (TStream* stream : {static_cast<TStream*>(&file), static_cast<TStream*>(&memory)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
      std::vector<uint8_t> out(static_cast<size_t>(c.count), 0xCC);
      EXPECT_EQ(ReadAtInParallel(*stream, c.offset, out.data(), c.count), c.whole);
      const auto there = std::min<int64_t>(c.count, static_cast<int64_t>(data.size()) - c.offset);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + there, data.begin() + c.offset));
      if (c.whole) EXPECT_EQ(stream->Position(), c.offset + c.count);
    }
  }
}

}  // namespace
}  // namespace ds
