// Sequential reads of a 1 GiB file in 1.5 MB requests: through TPhysicalDevice (the file
// named by a device map as PHYSICALDRIVE0, read through the device stream's page) against
// plain pread of the same file in the same requests. The counter "vs_pread" of the device
// read is its speed over pread's on the same requests, timed right after it in this run; the
// file is read once before timing so both read from the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/physical/physicaldevice.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"

namespace {

constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr int32_t kRequestBytes = 1536 * 1024;

// A temporary folder with the file and a device map naming it; removed at exit.
class BenchFile {
 public:
  BenchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/devbench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FFolder = pattern;
    FPath = FFolder + "/disk.img";
    std::vector<uint8_t> chunk(8 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    std::ofstream out(FPath, std::ios::binary);
    for (int64_t done = 0; done < kFileBytes; done += int64_t(chunk.size())) {
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
    }
    out.close();
    std::ofstream map(FFolder + "/devices.map");
    map << "mode = exclusive\nPHYSICALDRIVE0 = " << FPath << "\n";
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  const std::string& Path() const { return FPath; }
  std::string MapFile() const { return FFolder + "/devices.map"; }

 private:
  std::string FFolder;
  std::string FPath;
};

const BenchFile& File() {
  static const BenchFile file;
  return file;
}

void PlainPread(benchmark::State& state) {
  const int fd = ::open(File().Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  std::vector<uint8_t> buffer(kRequestBytes);
  int64_t offset = 0;
  for (auto _ : state) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    benchmark::DoNotOptimize(n);
    offset += kRequestBytes;
    if (offset + kRequestBytes > kFileBytes) offset = 0;
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kRequestBytes);
}

void PhysicalDeviceRead(benchmark::State& state) {
  ds::DeviceLayerConfig config;
  config.map_file = File().MapFile();
  ds::LinuxDeviceNamespace names(config);
  ds::LinuxBlockDeviceProbe probe(config);
  ds::DeviceLayer layer{names, probe};
  ds::TPhysicalDevice device(layer);
  if (!device.OpenDevice(R"(\\.\PHYSICALDRIVE0)", 0)) {
    state.SkipWithError("cannot open the device");
    return;
  }
  std::vector<uint8_t> buffer(kRequestBytes);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (device.Position() + kRequestBytes > kFileBytes) device.SetPosition(0);
    benchmark::DoNotOptimize(device.Read(buffer.data(), kRequestBytes));
  }
  const auto ours = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(state.iterations() * kRequestBytes);
  // The same requests by pread.
  const int fd = ::open(File().Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const auto pread_start = std::chrono::steady_clock::now();
  int64_t offset = 0;
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    if (offset + kRequestBytes > kFileBytes) offset = 0;
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), offset));
    offset += kRequestBytes;
  }
  const auto theirs = std::chrono::steady_clock::now() - pread_start;
  ::close(fd);
  state.counters["vs_pread"] =
      std::chrono::duration<double>(theirs).count() / std::chrono::duration<double>(ours).count();
}

// Warm the page cache, so neither side pays for the disk.
void WarmUp(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::open(File().Path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(8 << 20);
    for (int64_t off = 0; off < kFileBytes; off += int64_t(buffer.size())) {
      benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), off));
    }
    ::close(fd);
  }
}

}  // namespace

BENCHMARK(WarmUp)->Iterations(1);
BENCHMARK(PlainPread)->MinTime(2.0);
BENCHMARK(PhysicalDeviceRead)->MinTime(2.0);
