#include "images/core/ParallelWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ds {
namespace {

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

}  // namespace
}  // namespace ds
