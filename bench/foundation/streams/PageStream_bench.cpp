// Reads through a page stream over an in-memory source.
//
// Sequential: 64 KiB reads walking a 64 MiB source (far larger than the cache, so every read
// misses), against memcpy of the same bytes from the same buffer. Random: aligned 4 KiB reads
// with 4 KiB pages, 90 % of them from a hot set that stays cached; "hit_rate" is measured
// from the source calls. The pure-hit case gives the cost of one hit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/streams/PageStream.h"

namespace {

constexpr int64_t kSourceBytes = 64 << 20;
constexpr int32_t kSequentialRead = 64 << 10;
constexpr int32_t kRandomRead = 4096;

const std::vector<uint8_t>& SourceBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kSourceBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    return b;
  }();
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

void BM_MemcpySequential64K(benchmark::State& state) {
  const std::vector<uint8_t>& source = SourceBytes();
  std::vector<uint8_t> buffer(kSequentialRead);
  int64_t position = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data() + position, kSequentialRead);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    position = (position + kSequentialRead) % kSourceBytes;
  }
  state.SetBytesProcessed(state.iterations() * kSequentialRead);
}
BENCHMARK(BM_MemcpySequential64K);

// Argument: the page size.
void BM_PageStreamSequential64K(benchmark::State& state) {
  MemoryDataStream source;
  ds::TPageStream pages(&source, false, 128, static_cast<int32_t>(state.range(0)));
  std::vector<uint8_t> buffer(kSequentialRead);
  for (auto _ : state) {
    if (pages.Position() >= kSourceBytes) pages.SetPosition(0);
    benchmark::DoNotOptimize(pages.Read(buffer.data(), kSequentialRead));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSequentialRead);
}
BENCHMARK(BM_PageStreamSequential64K)->Arg(4096)->Arg(32768)->Arg(65536);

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
void BM_PageStreamRandom4K(benchmark::State& state) {
  MemoryDataStream source;
  ds::TPageStream pages(&source, false, 128, kRandomRead);
  const std::vector<int64_t> positions = RandomPositions(state.range(0) / 100.0);
  std::vector<uint8_t> buffer(kRandomRead);
  for (const int64_t p : positions) {  // warm the cache
    pages.SetPosition(p);
    pages.Read(buffer.data(), kRandomRead);
  }
  source.reads = 0;
  size_t i = 0;
  for (auto _ : state) {
    pages.SetPosition(positions[i]);
    benchmark::DoNotOptimize(pages.Read(buffer.data(), kRandomRead));
    benchmark::ClobberMemory();
    i = (i + 1) % positions.size();
  }
  state.counters["hit_rate"] =
      1.0 - static_cast<double>(source.reads) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRandomRead);
}
BENCHMARK(BM_PageStreamRandom4K)->Arg(90)->Arg(100);

void BM_MemcpyRandom4K(benchmark::State& state) {
  const std::vector<uint8_t>& source = SourceBytes();
  const std::vector<int64_t> positions = RandomPositions(0.9);
  std::vector<uint8_t> buffer(kRandomRead);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data() + positions[i], kRandomRead);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    i = (i + 1) % positions.size();
  }
  state.SetBytesProcessed(state.iterations() * kRandomRead);
}
BENCHMARK(BM_MemcpyRandom4K);

}  // namespace
