// Virtual-disk reading: a 1 GiB standard mixed disk converted by qemu-img into VMDK
// (monolithicSparse, streamOptimized) and VDI (dynamic), each read whole through its reader in
// 1 MiB reads, beside `qemu-img convert` of the same image into qemu's null block device (it
// discards what it is given; qemu-img cannot write to /dev/null itself) in the same run. The
// page cache is warmed first. Counters: "reader_GBps", "qemu_GBps" and "ratio" (qemu time /
// reader time; 1.0 or more is the aim, 1.2 for streamOptimized). The images are made once and
// deleted at exit; without qemu-img the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "images/vdi/VDIImageStream.h"
#include "images/vmdk/VDMImageStream.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr int64_t kDiskBytes = int64_t{1} << 30;
constexpr int32_t kReadBytes = 1 << 20;

class Images {
 public:
  Images() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-vdisk-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    {
      std::ofstream out(FFolder / "disk.raw", std::ios::binary);
      constexpr size_t kPiece = size_t{64} << 20;
      for (int64_t at = 0; at < kDiskBytes; at += kPiece) {
        const std::vector<uint8_t> data = MixedDiskData(kPiece, static_cast<uint32_t>(at >> 20));
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
      }
    }
    FOk = Convert("vmdk", "subformat=monolithicSparse", "sparse.vmdk") &&
          Convert("vmdk", "subformat=streamOptimized", "stream.vmdk") &&
          Convert("vdi", "static=off", "dynamic.vdi");
  }
  ~Images() { std::filesystem::remove_all(FFolder); }
  bool Ok() const { return FOk; }
  std::string Path(const std::string& name) const { return (FFolder / name).string(); }

 private:
  bool Convert(const std::string& format, const std::string& options, const std::string& name) {
    const std::string line = "qemu-img convert -f raw -O " + format + " -o " + options + " " +
                             Path("disk.raw") + " " + Path(name) + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::filesystem::path FFolder;
  bool FOk = false;
};

const Images& TheImages() {
  static const Images images;
  return images;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename Reader>
int64_t ReadThrough(const std::string& path, std::vector<uint8_t>& buffer) {
  auto reader = CreateDataStream<Reader>();
  if (!reader->Open2(path, nullptr, true, true, false, nullptr)) return -1;
  int64_t total = 0;
  for (;;) {
    const int32_t n = reader->Read(buffer.data(), kReadBytes);
    if (n <= 0) break;
    total += n;
    if (total >= kDiskBytes) break;
  }
  return total;
}

template <typename Reader>
void ReadBeside(benchmark::State& state, const std::string& name, const std::string& format) {
  if (std::system("command -v qemu-img >/dev/null 2>&1") != 0 || !TheImages().Ok()) {
    state.SkipWithError("qemu-img is not installed or made no image");
    return;
  }
  const std::string path = TheImages().Path(name);
  const std::string qemu = "qemu-img convert -n -f " + format + " " + path +
                           " --target-image-opts driver=null-co,size=" + std::to_string(kDiskBytes);
  std::vector<uint8_t> buffer(kReadBytes);
  ReadThrough<Reader>(path, buffer);  // warms the page cache
  double reader_seconds = 0, qemu_seconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = ReadThrough<Reader>(path, buffer);
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(qemu.c_str()) != 0) state.SkipWithError("qemu-img failed");
    const auto t2 = std::chrono::steady_clock::now();
    reader_seconds += Seconds(t1 - t0);
    qemu_seconds += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  if (bytes != kDiskBytes) state.SkipWithError("short read");
  const double gib =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 30);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["reader_GBps"] = gib / reader_seconds;
  state.counters["qemu_GBps"] = gib / qemu_seconds;
  state.counters["ratio"] = qemu_seconds / reader_seconds;
}

void BM_VmdkMonolithicSparse(benchmark::State& state) {
  ReadBeside<TVDMImageStream>(state, "sparse.vmdk", "vmdk");
}
void BM_VmdkStreamOptimized(benchmark::State& state) {
  ReadBeside<TVDMImageStream>(state, "stream.vmdk", "vmdk");
}
void BM_VdiDynamic(benchmark::State& state) {
  ReadBeside<TVDIImageStream>(state, "dynamic.vdi", "vdi");
}
BENCHMARK(BM_VmdkMonolithicSparse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VmdkStreamOptimized)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VdiDynamic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace ds
