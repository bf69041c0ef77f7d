// E01 reading: a 1 GiB image of the standard mixed disk (a third zeros, a third random, a
// third text), made once by ewfacquire in /tmp (deflate fast, and stored), read sequentially
// through the E01 reader in 1 MiB reads, beside `ewfexport -f raw -t -` and sleuthkit's
// `img_cat` of the same image in the same run (page cache warm). Counters: "stream_GBps",
// "ewfexport_ratio" and "img_cat_ratio" (reference time / stream time: above 1 is faster than
// the tool); for the stored image also "cat_ratio" against `cat` of the segment files. A tool
// that is not installed leaves its ratio out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/system/Modules.h"
#include "images/ewf/EWImageStream.h"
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
  // The reader's debug events need the process-wide objects.
  static const bool started = (InitModules(), true);
  (void)started;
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
  double stream = 0, export_seconds = 0, img_cat_seconds = 0, cat_seconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = ReadThroughStream(first, buffer);
    const double s = Seconds(std::chrono::steady_clock::now() - t0);
    stream += s;
    state.SetIterationTime(s);
    if (ewfexport) {
      export_seconds += Timed("ewfexport -u -q -f raw -t - " + first + " > /dev/null 2>&1");
    }
    if (img_cat) img_cat_seconds += Timed("img_cat -i ewf " + first + " > /dev/null 2>&1");
    if (name == "stored") cat_seconds += Timed("cat " + Set().Pattern(name) + " > /dev/null");
  }
  if (bytes != static_cast<int64_t>(kImageBytes)) state.SkipWithError("short read");
  const double gib =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 30);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["stream_GBps"] = gib / stream;
  if (ewfexport) state.counters["ewfexport_ratio"] = export_seconds / stream;
  if (img_cat) state.counters["img_cat_ratio"] = img_cat_seconds / stream;
  if (name == "stored") state.counters["cat_ratio"] = cat_seconds / stream;
}

void BM_E01DeflateFast(benchmark::State& state) { Run(state, "fast"); }
void BM_E01Stored(benchmark::State& state) { Run(state, "stored"); }
BENCHMARK(BM_E01DeflateFast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_E01Stored)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace ds
