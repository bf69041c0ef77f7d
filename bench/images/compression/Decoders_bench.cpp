// Chunk decoders on 64 MiB of disk-like data (a third zeros, a third random, a third text, in
// 4 KiB pieces) in 32 KiB chunks, as compressed images store it.
// - zlib: the whole-chunk path (libdeflate, falling back to zlib) and zlib's streaming
//   inflater, beside Python's zlib.decompress on the same chunks (counter "python_MBps" and
//   "ratio" = ours / Python's, where python3 is installed).
// - ADC and aPLib: decoding throughput in MB/s of output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// Python's zlib.decompress over the same chunks, in MB/s of output; 0 when Python is missing.
double PythonZLibMBps() {
  static const double mbps = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("dsbench-zlib-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    {
      std::ofstream out(dir / "chunks.bin", std::ios::binary);
      for (const auto& c : ZLibChunks().packed) {
        const uint32_t n = static_cast<uint32_t>(c.size());
        out.write(reinterpret_cast<const char*>(&n), 4);
        out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(n));
      }
    }
    const std::string script =
        "import struct,sys,time,zlib\n"
        "d=open(sys.argv[1],'rb').read();c=[];i=0\n"
        "while i<len(d):\n n=struct.unpack_from('<I',d,i)[0];c.append(d[i+4:i+4+n]);i+=4+n\n"
        "best=0\n"
        "for r in range(5):\n t=time.perf_counter();s=0\n for x in c: s+=len(zlib.decompress(x))\n"
        " best=max(best,s/(time.perf_counter()-t)/1e6)\n"
        "print(best)\n";
    std::ofstream(dir / "bench.py") << script;
    const std::string command = "python3 " + (dir / "bench.py").string() + " " +
                                (dir / "chunks.bin").string() + " > " + (dir / "out.txt").string() +
                                " 2>/dev/null";
    double value = 0;
    if (std::system(command.c_str()) == 0) std::ifstream(dir / "out.txt") >> value;
    std::filesystem::remove_all(dir);
    return value;
  }();
  return mbps;
}

template <typename Decode>
void RunChunks(benchmark::State& state, const Chunks& chunks, Decode decode) {
  std::vector<uint8_t> out(kChunkBytes);
  for (auto _ : state) {
    for (const auto& c : chunks.packed) {
      if (decode(c, out) != kChunkBytes) {
        state.SkipWithError("decode failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks.plain_bytes));
  size_t packed = 0;
  for (const auto& c : chunks.packed) packed += c.size();
  state.counters["packed_ratio"] =
      static_cast<double>(packed) / static_cast<double>(chunks.plain_bytes);
}

void ReportBeside(benchmark::State& state, double python) {
  state.counters["python_MBps"] = python;
  state.counters["ours_MBps"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ZLibChunks().plain_bytes) / 1e6,
                         benchmark::Counter::kIsRate);
  if (python > 0) {
    state.counters["ratio"] = benchmark::Counter(
        static_cast<double>(state.iterations() * ZLibChunks().plain_bytes) / 1e6 / python,
        benchmark::Counter::kIsRate);
  }
}

void BM_ZLibWholeChunks(benchmark::State& state) {
  const double python = PythonZLibMBps();
  RunChunks(state, ZLibChunks(), [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
    int32_t error = 0;
    return ZLibInflateBuffer(c.data(), static_cast<int32_t>(c.size()), out, error, kZSyncFlush);
  });
  ReportBeside(state, python);
}
BENCHMARK(BM_ZLibWholeChunks)->Unit(benchmark::kMillisecond);

void BM_ZLibStreaming(benchmark::State& state) {
  const double python = PythonZLibMBps();
  RunChunks(state, ZLibChunks(), [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
    int32_t error = 0;
    return ZLibInflateBufferStreaming(c.data(), static_cast<int32_t>(c.size()), out, error,
                                      kZSyncFlush);
  });
  ReportBeside(state, python);
}
BENCHMARK(BM_ZLibStreaming)->Unit(benchmark::kMillisecond);

void BM_ADC(benchmark::State& state) {
  RunChunks(state, ADCChunks(), [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
    return ADCDecompress(c.data(), static_cast<uint32_t>(c.size()), out, kChunkBytes);
  });
}
BENCHMARK(BM_ADC)->Unit(benchmark::kMillisecond);

void BM_APLib(benchmark::State& state) {
  RunChunks(state, APLibChunks(), [](const std::vector<uint8_t>& c, std::vector<uint8_t>& out) {
    return aPsafe_depack(c.data(), c.size(), out.data(), out.size());
  });
}
BENCHMARK(BM_APLib)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
