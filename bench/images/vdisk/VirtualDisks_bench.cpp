// Virtual-disk reading: a 1 GiB mixed disk converted by qemu-img into VMDK (monolithicSparse,
// streamOptimized) and VDI (dynamic), each read whole through its reader in 1 MiB reads, beside
// `qemu-img convert` of the same image into qemu's null block device. Reported over 5
// interleaved rounds as median, min and max: MBps, qemu_MBps and vs_qemu (qemu time / reader
// time; 1.0 or more is the aim, 1.2 for streamOptimized). Skipped without qemu-img.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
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

template <typename Reader>
int64_t ReadThrough(const std::string& path, std::vector<uint8_t>& buffer) {
  auto reader = CreateDataStream<Reader>();
  if (!reader->Open2(path, nullptr, true, true, false, nullptr)) return -1;
  return bench::ReadToEnd(*reader, buffer);
}

template <typename Reader>
// qemu's null block device discards what it is given (qemu-img cannot write to /dev/null
// itself). The page cache is warmed first; the image library's modules are started as the
// program starts them; rounds run the reader, then qemu-img. The images are made once and
// deleted at exit.
void ReadBeside(benchmark::State& state, const std::string& name, const std::string& format) {
  bench::StartImages();
  if (!bench::Have("qemu-img") || !TheImages().Ok()) {
    state.SkipWithError("qemu-img is not installed or made no image");
    return;
  }
  const std::string path = TheImages().Path(name);
  const std::string qemu = "qemu-img convert -n -f " + format + " " + path +
                           " --target-image-opts driver=null-co,size=" + std::to_string(kDiskBytes);
  std::vector<uint8_t> buffer(kReadBytes);
  ReadThrough<Reader>(path, buffer);  // warms the page cache
  bench::Compare(state, static_cast<double>(kDiskBytes),
                 [&] { return ReadThrough<Reader>(path, buffer) == kDiskBytes; },
                 {{"qemu", [&] { return bench::Shell(qemu); }}});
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
BENCHMARK(BM_VmdkMonolithicSparse)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VmdkStreamOptimized)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VdiDynamic)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
