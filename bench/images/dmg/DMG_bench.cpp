// DMG reading: a 1 GiB mixed disk stored as a zlib DMG, read through the image stream in 1 MiB
// reads beside qemu-img converting the same image to raw into its null target. Reported over 5
// interleaved rounds as median, min and max: MBps, qemu_MBps and vs_qemu (qemu time / stream
// time; 1.0 or more is the aim). Skipped without qemu-img.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
#include "images/dmg/DMGImageStream.h"
#include "tests/images/dmg/DMGFixtures.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr int64_t kDiskBytes = int64_t{1} << 30;
constexpr size_t kRunBytes = size_t{1} << 20;
constexpr int32_t kReadBytes = 1 << 20;

class ZLibDisk {
 public:
  ZLibDisk() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-dmg-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    testing::DMGTableSpec table;
    constexpr size_t kPiece = size_t{64} << 20;
    for (int64_t at = 0; at < kDiskBytes; at += kPiece) {
      const std::vector<uint8_t> data = MixedDiskData(kPiece, static_cast<uint32_t>(at >> 20));
      for (size_t run = 0; run < kPiece; run += kRunBytes) {
        table.runs.push_back(testing::DMGRunSpec{
            .type = kDMGRunZLib,
            .data =
                std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(run),
                                     data.begin() + static_cast<std::ptrdiff_t>(run + kRunBytes))});
      }
    }
    const testing::DMGImage image = testing::BuildDMG({table});
    std::ofstream out(Path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.files[0].data()),
              static_cast<std::streamsize>(image.files[0].size()));
    FMade = out.good();
  }
  ~ZLibDisk() { std::filesystem::remove_all(FFolder); }
  bool Made() const { return FMade; }
  std::string Path() const { return (FFolder / "disk.dmg").string(); }

 private:
  std::filesystem::path FFolder;
  bool FMade = false;
};

const ZLibDisk& TheDisk() {
  static const ZLibDisk disk;
  return disk;
}

int64_t ReadThrough(const std::string& name, std::vector<uint8_t>& buffer) {
  auto stream = CreateDataStream<TDMGImageStream>();
  if (!stream->Open2(name, nullptr, true, false, false, nullptr)) return 0;
  return bench::ReadToEnd(*stream, buffer);
}

// The disk is a third zeros, a third random, a third text, in one block table of 1 MiB zlib
// runs, as compressed images are written; qemu-img drops its output, as /dev/null would. The
// page cache is warmed first; the image library's modules are started as the program starts
// them; rounds run the stream, then qemu-img. The image is built from the format's
// description by the tests' builder, in /tmp on first use, and removed at exit.
void BM_DMGZLibRead(benchmark::State& state) {
  bench::StartImages();
  if (!bench::Have("qemu-img")) {
    state.SkipWithError("qemu-img is not installed");
    return;
  }
  if (!TheDisk().Made()) {
    state.SkipWithError("the image could not be written");
    return;
  }
  const std::string image = TheDisk().Path();
  const std::string qemu = "qemu-img convert -n -f dmg " + image +
                           " --target-image-opts driver=null-co,size=" + std::to_string(kDiskBytes);
  std::vector<uint8_t> buffer(kReadBytes);
  ReadThrough(image, buffer);  // warms the page cache
  bench::Compare(state, static_cast<double>(kDiskBytes),
                 [&] { return ReadThrough(image, buffer) == kDiskBytes; },
                 {{"qemu", [&] { return bench::Shell(qemu); }}});
}
BENCHMARK(BM_DMGZLibRead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
