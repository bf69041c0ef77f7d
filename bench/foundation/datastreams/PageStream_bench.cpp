// Reads through a page stream over an in-memory source of 64 MiB of the shared mixed disk
// (MixedDiskData), beside memcpy of the same bytes from the same buffer in the same reads (the
// reference), in 5 interleaved rounds. Reported, each as median, min and max: MBps,
// memcpy_MBps and vs_memcpy (memcpy's time / ours); Random4K also hit_rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/Rounds.h"
#include "foundation/datastreams/PageStream.h"
#include "tests/support/SampleData.h"

namespace {

constexpr int64_t kSourceBytes = 64 << 20;
constexpr int32_t kSequentialRead = 64 << 10;
constexpr int32_t kRandomRead = 4096;

const std::vector<uint8_t>& SourceBytes() {
  static const std::vector<uint8_t> bytes = ds::MixedDiskData(kSourceBytes, 1);
  return bytes;
}

// A data stream over the source bytes that counts its reads.
class MemoryDataStream : public ds::TDataStream {
 public:
  MemoryDataStream() { FSize = kSourceBytes; }
  int32_t Read(void* buffer, int32_t count) override {
    ++reads;
    const int32_t n = Available(count);
    if (n <= 0) return 0;
    std::memcpy(buffer, SourceBytes().data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t reads = 0;
};

constexpr int kPasses = 4;

// Sequential/<page size>: 64 KiB reads walking the whole source four times (far larger than
// the cache, so every read misses).
void BM_PageStreamSequential64K(benchmark::State& state) {
  MemoryDataStream source;
  ds::TPageStream pages(&source, false, 128, static_cast<int32_t>(state.range(0)));
  const std::vector<uint8_t>& bytes = SourceBytes();
  std::vector<uint8_t> buffer(kSequentialRead);
  ds::bench::Compare(state, static_cast<double>(kPasses * kSourceBytes),
                     [&] {
                       for (int pass = 0; pass < kPasses; ++pass) {
                         pages.SetPosition(0);
                         for (int64_t at = 0; at < kSourceBytes; at += kSequentialRead) {
                           if (pages.Read(buffer.data(), kSequentialRead) != kSequentialRead)
                             return false;
                           benchmark::ClobberMemory();
                         }
                       }
                       return true;
                     },
                     {{"memcpy", [&] {
                         for (int pass = 0; pass < kPasses; ++pass) {
                           for (int64_t at = 0; at < kSourceBytes; at += kSequentialRead) {
                             std::memcpy(buffer.data(), bytes.data() + at, kSequentialRead);
                             benchmark::DoNotOptimize(buffer.data());
                             benchmark::ClobberMemory();
                           }
                         }
                         return true;
                       }}});
}
BENCHMARK(BM_PageStreamSequential64K)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(65536)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Positions of aligned 4 KiB reads: 90 % from 100 hot pages, 10 % from the whole source.
std::vector<int64_t> RandomPositions(double hot_share) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> coin(0, 1);
  std::uniform_int_distribution<int64_t> hot(0, 99);
  std::uniform_int_distribution<int64_t> cold(100, kSourceBytes / kRandomRead - 1);
  std::vector<int64_t> positions(1 << 16);
  for (int64_t& p : positions) p = (coin(random) < hot_share ? hot(random) : cold(random)) * 4096;
  return positions;
}

// Argument: the share of hot reads in percent.
// Random4K/<hot share>: 262,144 aligned 4 KiB reads with 4 KiB pages, 90 % (or all) of them
// from a hot set that stays cached; "hit_rate" is measured from the source calls. The
// pure-hit case gives the cost of one hit.
void BM_PageStreamRandom4K(benchmark::State& state) {
  MemoryDataStream source;
  ds::TPageStream pages(&source, false, 128, kRandomRead);
  const std::vector<int64_t> positions =
      RandomPositions(static_cast<double>(state.range(0)) / 100.0);
  const std::vector<uint8_t>& bytes = SourceBytes();
  std::vector<uint8_t> buffer(kRandomRead);
  for (const int64_t p : positions) {  // warm the cache
    pages.SetPosition(p);
    pages.Read(buffer.data(), kRandomRead);
  }
  source.reads = 0;
  constexpr int kTimes = 4;
  ds::bench::Compare(state, static_cast<double>(kTimes * positions.size() * kRandomRead),
                     [&] {
                       for (int t = 0; t < kTimes; ++t) {
                         for (const int64_t p : positions) {
                           pages.SetPosition(p);
                           if (pages.Read(buffer.data(), kRandomRead) != kRandomRead) return false;
                           benchmark::ClobberMemory();
                         }
                       }
                       return true;
                     },
                     {{"memcpy", [&] {
                         for (int t = 0; t < kTimes; ++t) {
                           for (const int64_t p : positions) {
                             std::memcpy(buffer.data(), bytes.data() + p, kRandomRead);
                             benchmark::DoNotOptimize(buffer.data());
                             benchmark::ClobberMemory();
                           }
                         }
                         return true;
                       }}});
  state.counters["hit_rate"] =
      1.0 - static_cast<double>(source.reads) /
                static_cast<double>(ds::bench::kRounds * kTimes * positions.size());
}
BENCHMARK(BM_PageStreamRandom4K)->Arg(90)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
