// E01 reading: a 1 GiB image of the standard mixed disk (a third zeros, a third random, a
// third text), made once by ewfacquire in /tmp (deflate fast, and stored), read sequentially
// through the E01 reader in 1 MiB reads, beside `ewfexport -f raw -t -` and sleuthkit's
// `img_cat` of the same image in interleaved rounds (page cache warm). Counters, each as
// median, min and max: "stream_GiBps", "ewfexport_ratio" and "img_cat_ratio" (reference
// time / stream time: above 1 is faster than the tool); for the stored image also
// "cat_ratio" against `cat` of the segment files. A tool that is not installed leaves its
// ratio out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/Rounds.h"
#include "foundation/system/Modules.h"
#include "images/ewf/EWImageStream.h"
#include "images/startup/ImagesStartUp.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr size_t kImageBytes = size_t{1} << 30;
constexpr int32_t kReadBytes = 1 << 20;

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

// The images, made on first use and removed when the program ends.
class Images {
 public:
  Images() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-ewf-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    const std::string source = (FFolder / "disk.dd").string();
    {
      std::ofstream out(source, std::ios::binary);
      const std::vector<uint8_t> data = MixedDiskData(kImageBytes, 3);
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    FOk = Have("ewfacquire");
    for (const auto& [name, compression] : {std::pair{"fast", "fast"}, {"stored", "none"}}) {
      FOk = FOk &&
            std::system(("ewfacquire -u -q -c " + std::string(compression) + " -f encase6 -t " +
                         (FFolder / name).string() + " " + source + " > /dev/null 2>&1")
                            .c_str()) == 0;
    }
    std::filesystem::remove(source);
  }
  ~Images() { std::filesystem::remove_all(FFolder); }
  bool Ok() const { return FOk; }
  std::string First(const std::string& name) const { return (FFolder / (name + ".E01")).string(); }
  std::string Pattern(const std::string& name) const { return (FFolder / (name + ".E*")).string(); }

 private:
  std::filesystem::path FFolder;
  bool FOk = false;
};

const Images& Set() {
  // The program's start-up: the stream's locks and registries come from the modules.
  static const bool modules = [] {
    RegisterImagesModules();
    InitModules();
    return true;
  }();
  (void)modules;
  static const Images images;
  return images;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int64_t ReadThroughStream(const std::string& first, std::vector<uint8_t>& buffer) {
  auto image = CreateDataStream<TEWImageStream>();
  if (!image->Open2(first, nullptr, true, true, false, nullptr)) return 0;
  int64_t total = 0;
  for (;;) {
    const int32_t n = image->Read(buffer.data(), kReadBytes);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

double Timed(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - t0);
}

void Run(benchmark::State& state, const std::string& name) {
  if (!Set().Ok()) {
    state.SkipWithError("ewfacquire (ewf-tools) is not installed");
    return;
  }
  std::vector<uint8_t> buffer(kReadBytes);
  const std::string first = Set().First(name);
  ReadThroughStream(first, buffer);  // warms the page cache
  const bool ewfexport = Have("ewfexport"), img_cat = Have("img_cat");
  // Round by round: ours, then each tool; the median and range of every ratio.
  std::vector<double> stream, export_ratio, img_cat_ratio, cat_ratio;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < bench::kRounds; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      bytes = ReadThroughStream(first, buffer);
      const double s = Seconds(std::chrono::steady_clock::now() - t0);
      stream.push_back(static_cast<double>(bytes) / (1 << 30) / s);
      if (ewfexport) {
        export_ratio.push_back(Timed("ewfexport -u -q -f raw -t - " + first + " > /dev/null 2>&1") /
                               s);
      }
      if (img_cat)
        img_cat_ratio.push_back(Timed("img_cat -i ewf " + first + " > /dev/null 2>&1") / s);
      if (name == "stored")
        cat_ratio.push_back(Timed("cat " + Set().Pattern(name) + " > /dev/null") / s);
    }
  }
  if (bytes != static_cast<int64_t>(kImageBytes)) state.SkipWithError("short read");
  bench::Report(state, "stream_GiBps", bench::SpreadOf(stream));
  if (ewfexport) bench::Report(state, "ewfexport_ratio", bench::SpreadOf(export_ratio));
  if (img_cat) bench::Report(state, "img_cat_ratio", bench::SpreadOf(img_cat_ratio));
  if (name == "stored") bench::Report(state, "cat_ratio", bench::SpreadOf(cat_ratio));
}

void BM_E01DeflateFast(benchmark::State& state) { Run(state, "fast"); }
void BM_E01Stored(benchmark::State& state) { Run(state, "stored"); }
BENCHMARK(BM_E01DeflateFast)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_E01Stored)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
