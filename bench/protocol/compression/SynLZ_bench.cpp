// SynLZ and CRC-32 on read answers of the largest size (32 x 48000 - 462 bytes), beside LZ4
// at its fastest level where the machine has liblz4. Data kinds: "mixed" is disk-like (a
// third zeros, a third random, a third text, in 4 KiB pieces); "zeros", "random" and
// "text" are one kind each. The counter "ratio" is compressed size / input size; "vs_lz4"
// (and "vs_zlib" for CRC-32) is the speed of ours over the reference's on the same data,
// both timed in this run, the reference right after ours for as many calls.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <functional>
#include <vector>

#include "protocol/compression/SynLZ.h"
#include "protocol/wire/UDPStruct.h"
#include "tests/support/SampleData.h"

#ifdef DS_HAVE_LZ4
#include <lz4.h>
#endif

namespace ds {
namespace {

constexpr size_t kAnswerSize = 32 * 48000 - 462;

enum DataKind { kMixed, kZeros, kRandom, kText };
const char* const kKindNames[] = {"mixed", "zeros", "random", "text"};

const std::vector<uint8_t>& Data(int64_t kind) {
  static const std::vector<uint8_t> data[] = {
      MixedDiskData(kAnswerSize, 1), std::vector<uint8_t>(kAnswerSize, 0),
      RandomBytes(kAnswerSize, 2), TextBytes(kAnswerSize, 3)};
  return data[kind];
}

// Seconds per call of ours (timed around the benchmark loop) over seconds per call of the
// reference, run as many times right after: above 1, ours is faster.
class VersusReference {
 public:
  VersusReference() : FStart(std::chrono::steady_clock::now()) {}
  double Ratio(benchmark::State& state, const std::function<void()>& reference) const {
    const auto ours = std::chrono::steady_clock::now() - FStart;
    const auto start = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) reference();
    const auto theirs = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double>(theirs).count() /
           std::chrono::duration<double>(ours).count();
  }

 private:
  std::chrono::steady_clock::time_point FStart;
};

void BM_SynLZCompress(benchmark::State& state) {
  const auto& in = Data(state.range(0));
  std::vector<uint8_t> out(SynLZCompressDestLen(in.size()));
  size_t n = 0;
  const VersusReference timer;
  for (auto _ : state) {
    n = SynLZCompress(in, out);
    benchmark::DoNotOptimize(out.data());
  }
#ifdef DS_HAVE_LZ4
  std::vector<char> lz4(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  state.counters["vs_lz4"] = timer.Ratio(state, [&] {
    benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                  lz4.data(), static_cast<int>(in.size()),
                                                  static_cast<int>(lz4.size())));
  });
#endif
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  state.SetLabel(kKindNames[state.range(0)]);
}

void BM_SynLZDecompress(benchmark::State& state) {
  const auto& in = Data(state.range(0));
  std::vector<uint8_t> block(SynLZCompressDestLen(in.size()));
  block.resize(SynLZCompress(in, block));
  std::vector<uint8_t> out(in.size());
  const VersusReference timer;
  for (auto _ : state) {
    if (SynLZDecompress(block, out) != in.size()) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
#ifdef DS_HAVE_LZ4
  std::vector<char> lz4(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  lz4.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                      lz4.data(), static_cast<int>(in.size()),
                                                      static_cast<int>(lz4.size()))));
  state.counters["vs_lz4"] = timer.Ratio(state, [&] {
    benchmark::DoNotOptimize(LZ4_decompress_safe(lz4.data(), reinterpret_cast<char*>(out.data()),
                                                 static_cast<int>(lz4.size()),
                                                 static_cast<int>(out.size())));
  });
#endif
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

#ifdef DS_HAVE_LZ4
void BM_LZ4Compress(benchmark::State& state) {
  const auto& in = Data(state.range(0));
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  int n = 0;
  for (auto _ : state) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data(),
                             static_cast<int>(in.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  state.SetLabel(kKindNames[state.range(0)]);
}

void BM_LZ4Decompress(benchmark::State& state) {
  const auto& in = Data(state.range(0));
  std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  block.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                        block.data(), static_cast<int>(in.size()),
                                                        static_cast<int>(block.size()))));
  std::vector<char> out(in.size());
  for (auto _ : state) {
    const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                      static_cast<int>(out.size()));
    if (n != static_cast<int>(in.size())) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_LZ4Compress)->DenseRange(kMixed, kText);
BENCHMARK(BM_LZ4Decompress)->DenseRange(kMixed, kText);
#endif

void BM_CRC32(benchmark::State& state) {
  const auto& in = Data(kRandom);
  uint32_t crc = 0;
  const VersusReference timer;
  for (auto _ : state) {
    crc = 0;
    CRC32Update(crc, in.data(), in.size());
    benchmark::DoNotOptimize(crc);
  }
  state.counters["vs_zlib"] =
      timer.Ratio(state, [&] { benchmark::DoNotOptimize(crc32_z(0, in.data(), in.size())); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// zlib's table CRC-32, the reference of BM_CRC32.
void BM_ZlibCRC32(benchmark::State& state) {
  const auto& in = Data(kRandom);
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32_z(0, in.data(), in.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_SynLZCompress)->DenseRange(kMixed, kText);
BENCHMARK(BM_SynLZDecompress)->DenseRange(kMixed, kText);
BENCHMARK(BM_CRC32);
BENCHMARK(BM_ZlibCRC32);

}  // namespace
}  // namespace ds
