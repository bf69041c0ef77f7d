// VHD and VHDX reading: a 1 GiB mixed disk made into a dynamic VHD and a dynamic VHDX by
// qemu-img, read through the image stream in 1 MiB reads beside qemu-img converting the same
// image to raw into its null target. Reported over 5 interleaved rounds as median, min and
// max: MBps, qemu_MBps and vs_qemu (qemu time / stream time; 1.0 or more is the aim). Skipped
// without qemu-img.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
#include "images/vhd/VHDImageStream.h"
#include "images/vhdx/VHDXImageStream.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr size_t kDiskBytes = size_t{1} << 30;
constexpr int32_t kReadBytes = 1 << 20;

class Disks {
 public:
  Disks() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-vdisk-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    const std::string raw = (FFolder / "disk.raw").string();
    {
      const std::vector<uint8_t> data = MixedDiskData(kDiskBytes, 3);
      std::ofstream out(raw, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    FMade =
        std::system(("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + raw +
                     " " + Vhd() + " && qemu-img convert -f raw -O vhdx " + raw + " " + Vhdx())
                        .c_str()) == 0;
    std::filesystem::remove(raw);
  }
  ~Disks() { std::filesystem::remove_all(FFolder); }
  bool Made() const { return FMade; }
  std::string Vhd() const { return (FFolder / "disk.vhd").string(); }
  std::string Vhdx() const { return (FFolder / "disk.vhdx").string(); }

 private:
  std::filesystem::path FFolder;
  bool FMade = false;
};

const Disks& TheDisks() {
  static const Disks disks;
  return disks;
}

template <typename Stream>
int64_t ReadThroughStream(const std::string& name, std::vector<uint8_t>& buffer) {
  auto stream = CreateDataStream<Stream>();
  if (!stream->Open2(name, nullptr, true, false, false, nullptr)) return 0;
  return bench::ReadToEnd(*stream, buffer);
}

// qemu-img's output is dropped, as /dev/null would. The page cache is warmed first; the image
// library's modules are started as the program starts them; rounds run the stream, then
// qemu-img. The files are made in /tmp on first use and removed at exit.
template <typename Stream>
void ReadBeside(benchmark::State& state, const std::string& image, const std::string& format) {
  bench::StartImages();
  if (!bench::Have("qemu-img")) {
    state.SkipWithError("qemu-img is not installed");
    return;
  }
  if (!TheDisks().Made()) {
    state.SkipWithError("qemu-img could not make the images");
    return;
  }
  std::vector<uint8_t> buffer(kReadBytes);
  // qemu-img's null target takes the raw output and drops it, as /dev/null would.
  const std::string qemu = "qemu-img convert -n -f " + format + " --target-image-opts " + image +
                           " driver=null-co,size=" + std::to_string(kDiskBytes);
  ReadThroughStream<Stream>(image, buffer);  // warms the page cache
  bench::Compare(
      state, static_cast<double>(kDiskBytes),
      [&] { return ReadThroughStream<Stream>(image, buffer) == static_cast<int64_t>(kDiskBytes); },
      {{"qemu", [&] { return bench::Shell(qemu); }}});
}

void BM_VHDDynamicRead(benchmark::State& state) {
  ReadBeside<TVHDImageStream>(state, TheDisks().Vhd(), "vpc");
}
BENCHMARK(BM_VHDDynamicRead)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VHDXDynamicRead(benchmark::State& state) {
  ReadBeside<TVHDXImageStream>(state, TheDisks().Vhdx(), "vhdx");
}
BENCHMARK(BM_VHDXDynamicRead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
