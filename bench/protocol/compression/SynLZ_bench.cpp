// SynLZ and CRC-32 on read answers of the largest size (32 x 48000 - 462 bytes) of 96 MiB of
// the shared mixed disk, beside LZ4 at its fastest level (where the machine has liblz4) and
// zlib's CRC-32, in interleaved rounds. Reported as median and range: MBps, lz4_MBps, vs_lz4
// (above 1, ours is faster) and "ratio" (compressed size / input size).
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bench/support/Rounds.h"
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
      MixedDiskData(size_t{96} << 20, 1), std::vector<uint8_t>(size_t{32} << 20, 0),
      RandomBytes(size_t{32} << 20, 2), EnglishText(size_t{32} << 20, 3)};
  return data[kind];
}

// The data cut into answers, with room for each one's block.
struct Answers {
  explicit Answers(const std::vector<uint8_t>& data) : input(data) {
    for (size_t at = 0; at < data.size(); at += kAnswerSize) {
      const size_t n = std::min(kAnswerSize, data.size() - at);
      pieces.emplace_back(data.data() + at, n);
      synlz.emplace_back(SynLZCompressDestLen(n));
#ifdef DS_HAVE_LZ4
      lz4.emplace_back(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
#endif
    }
    output.resize(data.size());
  }
  size_t CompressOurs() {
    size_t total = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      synlz_sizes.resize(pieces.size());
      synlz_sizes[i] = SynLZCompress(pieces[i], synlz[i]);
      total += synlz_sizes[i];
    }
    return total;
  }
  bool DecompressOurs() {
    bool ok = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const auto n = SynLZDecompress(std::span(synlz[i]).first(synlz_sizes[i]),
                                     std::span(output).subspan(i * kAnswerSize, pieces[i].size()));
      ok = ok && n == pieces[i].size();
    }
    return ok;
  }
#ifdef DS_HAVE_LZ4
  size_t CompressLz4() {
    size_t total = 0;
    lz4_sizes.resize(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      lz4_sizes[i] = static_cast<size_t>(LZ4_compress_default(
          reinterpret_cast<const char*>(pieces[i].data()), reinterpret_cast<char*>(lz4[i].data()),
          static_cast<int>(pieces[i].size()), static_cast<int>(lz4[i].size())));
      total += lz4_sizes[i];
    }
    return total;
  }
  bool DecompressLz4() {
    bool ok = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const int n =
          LZ4_decompress_safe(reinterpret_cast<const char*>(lz4[i].data()),
                              reinterpret_cast<char*>(output.data() + i * kAnswerSize),
                              static_cast<int>(lz4_sizes[i]), static_cast<int>(pieces[i].size()));
      ok = ok && n == static_cast<int>(pieces[i].size());
    }
    return ok;
  }
#endif
  const std::vector<uint8_t>& input;
  std::vector<std::span<const uint8_t>> pieces;
  std::vector<std::vector<uint8_t>> synlz, lz4;
  std::vector<size_t> synlz_sizes, lz4_sizes;
  std::vector<uint8_t> output;
};

std::function<void()> NoReference() { return {}; }

// The label: the kind of data, and whether the reference was left out.
std::string LabelFor(int64_t kind) {
  std::string label = kKindNames[kind];
#ifndef DS_HAVE_LZ4
  label += " (reference left out: build with liblz4-dev for LZ4)";
#endif
  return label;
}

// The mixed disk is a third zeros, a third random bytes, a third English-like text, in 4 KiB
// pieces, cut into answers, compressed each into its own block and decompressed each into its
// own place, as the server and a client do; "zeros", "random" and "text" are 32 MiB of one
// kind each.
void BM_SynLZCompress(benchmark::State& state) {
  Answers a(Data(state.range(0)));
  size_t ours = 0;
  std::function<void()> reference = NoReference();
#ifdef DS_HAVE_LZ4
  size_t theirs = 0;
  reference = [&] { theirs = a.CompressLz4(); };
#endif
  bench::Interleaved(
      state, static_cast<double>(a.input.size()), [&] { ours = a.CompressOurs(); }, reference,
      "lz4", 7);
  state.counters["ratio"] = static_cast<double>(ours) / static_cast<double>(a.input.size());
#ifdef DS_HAVE_LZ4
  state.counters["lz4_ratio"] = static_cast<double>(theirs) / static_cast<double>(a.input.size());
#endif
  state.SetLabel(LabelFor(state.range(0)));
}

void BM_SynLZDecompress(benchmark::State& state) {
  Answers a(Data(state.range(0)));
  a.CompressOurs();
  bool ok = true;
  std::function<void()> reference = NoReference();
#ifdef DS_HAVE_LZ4
  a.CompressLz4();
  reference = [&] { ok = a.DecompressLz4() && ok; };
#endif
  bench::Interleaved(
      state, static_cast<double>(a.input.size()), [&] { ok = a.DecompressOurs() && ok; }, reference,
      "lz4", 7);
  if (!ok || a.output != a.input) state.SkipWithError("decompression failed");
  state.SetLabel(LabelFor(state.range(0)));
}

// The server's choice for an answer: compressed only when the block is under 0.8 of the
// data. Ours gives up once the block cannot get there; the reference compresses whole.
void BM_AnswerDecision(benchmark::State& state) {
  Answers a(Data(state.range(0)));
  size_t sent_ours = 0, sent_whole = 0;
  auto decide = [&](bool below) {
    size_t sent = 0;
    for (size_t i = 0; i < a.pieces.size(); ++i) {
      const size_t n = a.pieces[i].size();
      const size_t c = below ? SynLZCompressBelow(a.pieces[i], a.synlz[i], n * 4 / 5 + 2)
                             : SynLZCompress(a.pieces[i], a.synlz[i]);
      sent += c > 0 && static_cast<double>(c) / static_cast<double>(n) < 0.8 ? c : n;
    }
    return sent;
  };
  bench::Interleaved(
      state, static_cast<double>(a.input.size()), [&] { sent_ours = decide(true); },
      [&] { sent_whole = decide(false); }, "whole", 7);
  if (sent_ours != sent_whole) state.SkipWithError("the choices differ");
  state.counters["sent"] = static_cast<double>(sent_ours) / static_cast<double>(a.input.size());
  state.SetLabel(kKindNames[state.range(0)]);
}

void BM_CRC32(benchmark::State& state) {
  const auto& in = Data(kMixed);
  uint32_t crc = 0;
  uLong theirs = 0;
  bench::Interleaved(
      state, static_cast<double>(in.size()),
      [&] {
        crc = 0;
        CRC32Update(crc, in.data(), in.size());
      },
      [&] { theirs = crc32_z(0, in.data(), in.size()); }, "zlib", 7);
  if (crc != theirs) state.SkipWithError("checksums differ");
}

BENCHMARK(BM_SynLZCompress)
    ->DenseRange(kMixed, kText)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SynLZDecompress)
    ->DenseRange(kMixed, kText)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerDecision)
    ->DenseRange(kMixed, kText)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC32)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
