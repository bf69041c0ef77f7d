// Chunk decoders on 64 MiB of the shared mixed disk in 32 KiB chunks, as compressed images
// store it, each beside zlib's own uncompress() of the same data packed by zlib (level 6), in 5
// interleaved rounds of every chunk once. Reported as median, min and max: MBps (of output),
// zlib_MBps and vs_zlib (zlib time / our time). The cases: the measures below.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "bench/support/Rounds.h"
#include "images/compression/ADC.h"
#include "images/compression/APLib.h"
#include "images/compression/zlibs.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr size_t kDataBytes = size_t{64} << 20;
constexpr size_t kChunkBytes = 32768;

struct Chunks {
  std::vector<std::vector<uint8_t>> packed;
  size_t plain_bytes = 0;
};

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = MixedDiskData(kDataBytes, 5);
  return data;
}

template <typename Pack>
Chunks MakeChunks(size_t total, Pack pack) {
  Chunks chunks;
  const auto& data = Data();
  for (size_t at = 0; at + kChunkBytes <= total; at += kChunkBytes) {
    chunks.packed.push_back(
        pack(std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + kChunkBytes))));
    chunks.plain_bytes += kChunkBytes;
  }
  return chunks;
}

const Chunks& ZLibChunks() {
  static const Chunks chunks = MakeChunks(
      kDataBytes, [](const std::vector<uint8_t>& c) { return testing::ZLibCompress(c, 6); });
  return chunks;
}

// A greedy ADC encoder: copies of up to 67 bytes within 64 KiB found by a hash of 4 bytes,
// literal runs of up to 128 bytes otherwise.
std::vector<uint8_t> ADCPack(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  std::vector<int64_t> table(1 << 16, -1);
  std::vector<uint8_t> literals;
  const auto flush = [&] {
    for (size_t at = 0; at < literals.size(); at += 128) {
      const size_t n = std::min<size_t>(128, literals.size() - at);
      out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      out.insert(out.end(), literals.begin() + static_cast<std::ptrdiff_t>(at),
                 literals.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    literals.clear();
  };
  size_t i = 0;
  while (i < in.size()) {
    size_t best = 0, offset = 0;
    if (i + 4 <= in.size()) {
      const uint32_t key =
          (in[i] | in[i + 1] << 8 | in[i + 2] << 16 | uint32_t{in[i + 3]} << 24) * 2654435761u >>
          16;
      const int64_t candidate = table[key];
      table[key] = static_cast<int64_t>(i);
      if (candidate >= 0 && i - static_cast<size_t>(candidate) <= 65536) {
        while (best < 67 && i + best < in.size() &&
               in[static_cast<size_t>(candidate) + best] == in[i + best])
          ++best;
        offset = i - static_cast<size_t>(candidate) - 1;
      }
    }
    if (best >= 4) {
      flush();
      out.push_back(static_cast<uint8_t>(0x40 | (best - 4)));
      out.push_back(static_cast<uint8_t>(offset >> 8));
      out.push_back(static_cast<uint8_t>(offset));
      i += best;
    } else {
      literals.push_back(in[i++]);
    }
  }
  flush();
  return out;
}

const Chunks& ADCChunks() {
  static const Chunks chunks = MakeChunks(kDataBytes, ADCPack);
  return chunks;
}

const Chunks& APLibChunks() {
  // The test packer searches exhaustively: 4 MiB keeps the set-up short.
  static const Chunks chunks = MakeChunks(size_t{4} << 20, testing::APsafePack);
  return chunks;
}

const Chunks& SmallZLibChunks() {
  static const Chunks chunks = MakeChunks(
      size_t{4} << 20, [](const std::vector<uint8_t>& c) { return testing::ZLibCompress(c, 6); });
  return chunks;
}

// Decodes every chunk once; false when one does not give a whole chunk.
template <typename Decode>
bool DecodeAll(const Chunks& chunks, std::vector<uint8_t>& out, Decode decode) {
  for (const auto& c : chunks.packed) {
    if (decode(c, out) != kChunkBytes) return false;
  }
  return true;
}

// zlib's uncompress() of the zlib chunks of the same data.
bool ZLibReference(const Chunks& chunks, std::vector<uint8_t>& out) {
  return DecodeAll(chunks, out, [](const std::vector<uint8_t>& c, std::vector<uint8_t>& o) {
    uLongf n = static_cast<uLongf>(o.size());
    return uncompress(o.data(), &n, c.data(), static_cast<uLong>(c.size())) == Z_OK
               ? static_cast<size_t>(n)
               : 0;
  });
}

// - zlib: the whole-chunk path (libdeflate, falling back to zlib) and the streaming inflater.
// - ADC and aPLib: the decoders of DMG and SafeBack chunks; no tool decodes them on Linux, so
//   zlib's decoding of the same data is the yardstick of what a compressed image's chunk costs.
//   The aPLib packer searches exhaustively: its data is 4 MiB, its zlib yardstick the same.
template <typename Decode>
void RunChunks(benchmark::State& state, const Chunks& chunks, const Chunks& zlib_chunks,
               Decode decode) {
  std::vector<uint8_t> out(kChunkBytes);
  bench::Compare(state, static_cast<double>(chunks.plain_bytes),
                 [&] { return DecodeAll(chunks, out, decode); },
                 {{"zlib", [&] { return ZLibReference(zlib_chunks, out); }}});
  size_t packed = 0;
  for (const auto& c : chunks.packed) packed += c.size();
  state.counters["packed_ratio"] =
      static_cast<double>(packed) / static_cast<double>(chunks.plain_bytes);
}

void BM_ZLibWholeChunks(benchmark::State& state) {
  RunChunks(state, ZLibChunks(), ZLibChunks(),
            [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
              int32_t error = 0;
              return static_cast<size_t>(ZLibInflateBuffer(c.data(), static_cast<int32_t>(c.size()),
                                                           out, error, kZSyncFlush));
            });
}
BENCHMARK(BM_ZLibWholeChunks)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ZLibStreaming(benchmark::State& state) {
  RunChunks(state, ZLibChunks(), ZLibChunks(),
            [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
              int32_t error = 0;
              return static_cast<size_t>(ZLibInflateBufferStreaming(
                  c.data(), static_cast<int32_t>(c.size()), out, error, kZSyncFlush));
            });
}
BENCHMARK(BM_ZLibStreaming)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ADC(benchmark::State& state) {
  RunChunks(state, ADCChunks(), ZLibChunks(),
            [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
              return static_cast<size_t>(
                  ADCDecompress(c.data(), static_cast<uint32_t>(c.size()), out, kChunkBytes));
            });
}
BENCHMARK(BM_ADC)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_APLib(benchmark::State& state) {
  RunChunks(state, APLibChunks(), SmallZLibChunks(),
            [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
              return static_cast<size_t>(aPsafe_depack(c.data(), c.size(), out.data(), out.size()));
            });
}
BENCHMARK(BM_APLib)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
