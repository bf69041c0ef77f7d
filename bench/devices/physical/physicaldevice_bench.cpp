// Sequential reads of a 1 GiB file of the shared mixed disk in 1.5 MB requests through
// TPhysicalDevice (the file named by a device map as PHYSICALDRIVE0) against plain pread of the
// same file in the same requests, in 5 interleaved rounds. Reported as median, min and max:
// MBps, pread_MBps and vs_pread (pread time / device time; 1.0 is parity).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Rounds.h"
#include "devices/physical/physicaldevice.h"
#include "devices/startup/DevicesStartUp.h"
#include "foundation/startup/Modules.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/SampleData.h"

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
    // The shared mixed disk, 64 MiB at a time.
    std::ofstream out(FPath, std::ios::binary);
    constexpr size_t kPiece = size_t{64} << 20;
    for (int64_t done = 0; done < kFileBytes; done += int64_t{kPiece}) {
      const std::vector<uint8_t> piece =
          ds::MixedDiskData(kPiece, static_cast<uint32_t>(done >> 26) + 1);
      out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(kPiece));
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

void StartModules() {
  static const bool started = [] {
    ds::RegisterDevicesModules();
    ds::InitModules();
    return true;
  }();
  (void)started;
}

// The whole file through the device, request by request; false when a read fell short.
bool ReadDevice(ds::TPhysicalDevice& device, std::vector<uint8_t>& buffer) {
  device.SetPosition(0);
  for (int64_t at = 0; at < kFileBytes; at += kRequestBytes) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(kRequestBytes, kFileBytes - at));
    if (device.Read(buffer.data(), want) != want) return false;
  }
  return true;
}

// The same requests by pread.
bool ReadPread(int fd, std::vector<uint8_t>& buffer) {
  for (int64_t at = 0; at < kFileBytes; at += kRequestBytes) {
    const auto want = static_cast<size_t>(std::min<int64_t>(kRequestBytes, kFileBytes - at));
    if (::pread(fd, buffer.data(), want, at) != static_cast<ssize_t>(want)) return false;
  }
  return true;
}

// The device reads through the device stream's page, with the devices' modules started as
// the program starts them. The file is read once before timing so both read from the page
// cache.
void PhysicalDeviceRead(benchmark::State& state) {
  StartModules();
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
  const int fd = ::open(File().Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  std::vector<uint8_t> buffer(kRequestBytes);
  ReadPread(fd, buffer);  // into the page cache, so neither side pays for the disk
  ds::bench::Compare(state, static_cast<double>(kFileBytes),
                     [&] { return ReadDevice(device, buffer); },
                     {{"pread", [&] { return ReadPread(fd, buffer); }}});
  ::close(fd);
}

}  // namespace

BENCHMARK(PhysicalDeviceRead)->Iterations(1)->Unit(benchmark::kMillisecond);
