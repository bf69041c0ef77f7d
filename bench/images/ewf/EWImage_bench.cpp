// E01 reading: a 1 GiB image of the mixed disk made by ewfacquire (deflate fast, and stored),
// read sequentially through the E01 reader in 1 MiB reads, beside `ewfexport -f raw -t -` and
// sleuthkit's `img_cat` (and cat of the stored image's segments) in 5 interleaved rounds.
// Reported as median, min and max: MBps, <tool>_MBps and vs_<tool> (tool time / stream time:
// above 1 is faster than the tool). A tool that is not installed is left out.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
#include "images/ewf/EWImageStream.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr size_t kImageBytes = size_t{1} << 30;
constexpr int32_t kReadBytes = 1 << 20;

using bench::Have;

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
  bench::StartImages();
  static const Images images;
  return images;
}

int64_t ReadThroughStream(const std::string& first, std::vector<uint8_t>& buffer) {
  auto image = CreateDataStream<TEWImageStream>();
  if (!image->Open2(first, nullptr, true, true, false, nullptr)) return 0;
  return bench::ReadToEnd(*image, buffer);
}

// The image is made once in /tmp; the page cache is warm and the image library's modules are
// started as the program starts them.
void Run(benchmark::State& state, const std::string& name) {
  if (!Set().Ok()) {
    state.SkipWithError("ewfacquire (ewf-tools) is not installed");
    return;
  }
  std::vector<uint8_t> buffer(kReadBytes);
  const std::string first = Set().First(name);
  ReadThroughStream(first, buffer);  // warms the page cache
  std::vector<bench::Side> tools;
  if (Have("ewfexport")) {
    tools.push_back({"ewfexport", [first] {
                       return bench::Shell("ewfexport -u -q -f raw -t - " + first +
                                           " > /dev/null 2>&1");
                     }});
  }
  if (Have("img_cat")) {
    tools.push_back({"img_cat", [first] {
                       return bench::Shell("img_cat -i ewf " + first + " > /dev/null 2>&1");
                     }});
  }
  if (name == "stored") {
    tools.push_back(
        {"cat", [name] { return bench::Shell("cat " + Set().Pattern(name) + " > /dev/null"); }});
  }
  bench::Compare(
      state, static_cast<double>(kImageBytes),
      [&] { return ReadThroughStream(first, buffer) == static_cast<int64_t>(kImageBytes); }, tools);
}

void BM_E01DeflateFast(benchmark::State& state) { Run(state, "fast"); }
void BM_E01Stored(benchmark::State& state) { Run(state, "stored"); }
BENCHMARK(BM_E01DeflateFast)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_E01Stored)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
