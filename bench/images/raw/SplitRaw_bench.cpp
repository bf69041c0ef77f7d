// Split raw reading: a 1 GiB set of sixteen 64 MiB segments of the shared mixed disk in /tmp,
// read through the raw image stream in 1 MiB reads, beside `cat` of the same segments to
// /dev/null and beside reading the same files directly in this process (the cost of the stream
// itself). Reported over 5 interleaved rounds as median, min and max: MBps, cat_MBps, vs_cat
// (cat time / stream time; 0.9 or more is the aim), direct_MBps and vs_direct (1.0 is parity).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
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
    for (int i = 1; i <= kSegments; ++i) {
      const std::vector<uint8_t> data = MixedDiskData(kSegmentBytes, static_cast<uint32_t>(i));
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

// Reads the whole set through the stream; the bytes read.
int64_t ReadThroughStream(std::vector<uint8_t>& buffer) {
  auto raw = CreateDataStream<TRawImageStream>();
  if (!raw->Open2(Set().First(), nullptr, true, false, false, nullptr)) return 0;
  return bench::ReadToEnd(*raw, buffer);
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

// Split raw reading: a 1 GiB set of sixteen 64 MiB segments of the shared mixed disk
// (MixedDiskData, each segment its own piece of it) in /tmp, read through the raw image
// stream in 1 MiB reads into one caller's buffer, beside `cat` of the same segments to
// /dev/null. The page cache is warmed first, so both read from memory; the image library's
// modules are started as the program starts them. Reported over 5 interleaved rounds, each as
// median, min and max: MBps, cat_MBps and vs_cat (cat time / stream time; 0.9 or more is the
// aim). cat is a weak reference: it reads 128 KiB at a time and writes each piece out again,
// in a process of its own started through the shell for every pass. So direct_MBps and
// vs_direct also compare the stream with reading the same files directly in this process,
// 1 MiB at a time into the same buffer: the cost of the stream itself (1.0 is parity).
// The set is made once and deleted at exit.
void BM_SplitRawRead(benchmark::State& state) {
  bench::StartImages();
  std::vector<uint8_t> buffer(kReadBytes);
  const std::string cat = "cat " + Set().Folder() + "/set.* > /dev/null";
  ReadThroughStream(buffer);  // warms the page cache
  constexpr int64_t kBytes = int64_t{kSegments} * static_cast<int64_t>(kSegmentBytes);
  bench::Compare(state, static_cast<double>(kBytes),
                 [&] { return ReadThroughStream(buffer) == kBytes; },
                 {{"cat", [&] { return bench::Shell(cat); }},
                  {"direct", [&] { return ReadDirectly(buffer) == kBytes; }}});
}
BENCHMARK(BM_SplitRawRead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
