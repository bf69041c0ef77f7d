// VHD and VHDX reading: a 1 GiB disk of the standard mixed data (a third zeros, a third
// random, a third text), made into a dynamic VHD and a dynamic VHDX by qemu-img, read through
// the image stream in 1 MiB reads beside qemu-img converting the same image to raw into its
// null target (the output dropped, as /dev/null would) in the same run. The page cache is warmed
// first. Counters: "stream_GBps", "qemu_GBps" and "ratio" (qemu time / stream time; 1.0 or more is
// the aim). The files are made in /tmp on first use and removed at exit. Skipped without qemu-img.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename Stream>
int64_t ReadThroughStream(const std::string& name, std::vector<uint8_t>& buffer) {
  auto stream = CreateDataStream<Stream>();
  if (!stream->Open2(name, nullptr, true, false, false, nullptr)) return 0;
  int64_t total = 0;
  for (;;) {
    const int32_t n = stream->Read(buffer.data(), kReadBytes);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

template <typename Stream>
void ReadBeside(benchmark::State& state, const std::string& image, const std::string& format) {
  if (std::system("command -v qemu-img > /dev/null") != 0) {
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
  double stream_seconds = 0, qemu_seconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = ReadThroughStream<Stream>(image, buffer);
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(qemu.c_str()) != 0) state.SkipWithError("qemu-img failed");
    const auto t2 = std::chrono::steady_clock::now();
    stream_seconds += Seconds(t1 - t0);
    qemu_seconds += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  if (bytes < static_cast<int64_t>(kDiskBytes)) state.SkipWithError("short read");
  const double gib =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 30);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["stream_GBps"] = gib / stream_seconds;
  state.counters["qemu_GBps"] = gib / qemu_seconds;
  state.counters["ratio"] = qemu_seconds / stream_seconds;
}

void BM_VHDDynamicRead(benchmark::State& state) {
  ReadBeside<TVHDImageStream>(state, TheDisks().Vhd(), "vpc");
}
BENCHMARK(BM_VHDDynamicRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VHDXDynamicRead(benchmark::State& state) {
  ReadBeside<TVHDXImageStream>(state, TheDisks().Vhdx(), "vhdx");
}
BENCHMARK(BM_VHDXDynamicRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ds
