// Split raw reading: a 1 GiB set of sixteen 64 MiB segments in /tmp, read through the raw image
// stream in 1 MiB reads into one caller's buffer, beside `cat` of the same segments to
// /dev/null. The page cache is warmed first, so both read from memory. Counters:
// "stream_GBps", "cat_GBps" and "ratio" (stream / cat; 0.9 or more is the aim).
// cat is a weak reference: it reads 128 KiB at a time and writes each piece out again, in a
// process of its own started through the shell for every pass. So "direct_GBps" and
// "direct_ratio" also compare the stream with reading the same files directly in this process,
// 1 MiB at a time into the same buffer: the cost of the stream itself (1.0 is parity).
// The set is made once and deleted at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "images/raw/RawImageStream.h"
#include "platform/Files.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr int kSegments = 16;
constexpr size_t kSegmentBytes = size_t{64} << 20;
constexpr int32_t kReadBytes = 1 << 20;

// The segment set, made on first use and removed when the program ends.
class SegmentSet {
 public:
  SegmentSet() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-splitraw-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    const std::vector<uint8_t> data = MixedDiskData(kSegmentBytes, 7);
    for (int i = 1; i <= kSegments; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "set.%03d", i);
      std::ofstream out(FFolder / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
  }
  ~SegmentSet() { std::filesystem::remove_all(FFolder); }
  std::string First() const { return (FFolder / "set.001").string(); }
  std::string Folder() const { return FFolder.string(); }

 private:
  std::filesystem::path FFolder;
};

const SegmentSet& Set() {
  static const SegmentSet set;
  return set;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Reads the whole set through the stream; the bytes read.
int64_t ReadThroughStream(std::vector<uint8_t>& buffer) {
  auto raw = CreateDataStream<TRawImageStream>();
  raw->Open2(Set().First(), nullptr, true, false, false, nullptr);
  int64_t total = 0;
  for (;;) {
    const int32_t n = raw->Read(buffer.data(), kReadBytes);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

// Reads the same files directly, one after the other, 1 MiB at a time; the bytes read.
int64_t ReadDirectly(std::vector<uint8_t>& buffer) {
  int64_t total = 0;
  for (int i = 1; i <= kSegments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/set.%03d", i);
    int error = 0;
    File file = File::OpenReadOnly(Set().Folder() + name, &error);
    for (int64_t at = 0;;) {
      const int64_t n = file.ReadAt(buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      at += n;
      total += n;
    }
  }
  return total;
}

void BM_SplitRawRead(benchmark::State& state) {
  std::vector<uint8_t> buffer(kReadBytes);
  const std::string cat = "cat " + Set().Folder() + "/set.* > /dev/null";
  ReadThroughStream(buffer);  // warms the page cache
  double stream_seconds = 0, cat_seconds = 0, direct_seconds = 0;
  int64_t bytes = 0, direct_bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = ReadThroughStream(buffer);
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(cat.c_str()) != 0) state.SkipWithError("cat failed");
    const auto t2 = std::chrono::steady_clock::now();
    direct_bytes = ReadDirectly(buffer);
    const auto t3 = std::chrono::steady_clock::now();
    stream_seconds += Seconds(t1 - t0);
    cat_seconds += Seconds(t2 - t1);
    direct_seconds += Seconds(t3 - t2);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  if (bytes != static_cast<int64_t>(kSegments * kSegmentBytes) || direct_bytes != bytes) {
    state.SkipWithError("short read");
  }
  const double gib =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 30);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["stream_GBps"] = gib / stream_seconds;
  state.counters["cat_GBps"] = gib / cat_seconds;
  state.counters["ratio"] = cat_seconds / stream_seconds;
  state.counters["direct_GBps"] = gib / direct_seconds;
  state.counters["direct_ratio"] = direct_seconds / stream_seconds;
}
BENCHMARK(BM_SplitRawRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ds
