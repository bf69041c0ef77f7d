// A full load of the drive list (the logical, physical and shadow-copy scans) on this machine
// and on a generated sysfs tree of 64 disks with 16 partitions each, beside `lsblk --json -b`
// listing the same block devices, in 5 interleaved rounds. Reported as median, min and max:
// loads_per_s, lsblk_loads_per_s, vs_lsblk (lsblk time / our time) and the drives found.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/support/Rounds.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "devices/startup/DevicesStartUp.h"
#include "foundation/startup/Modules.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/FakeSysfs.h"

namespace {

using namespace ds;

constexpr int kDisks = 64;
constexpr int kPartitions = 16;
constexpr uint64_t kMiB = 1 << 20;

void StartModules() {
  static const bool started = [] {
    RegisterDevicesModules();
    InitModules();
    return true;
  }();
  (void)started;
}

int64_t LoadAll(DeviceLayer& layer) {
  TDriveManager m(layer);
  m.RegisterDeviceClass(TDriveDataEntLogical::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntShadow::StaticClass());
  m.SetFindShadow(true);
  m.AddDrives();
  m.WaitForLoad();
  return m.DriveCount();
}

// The block devices lsblk lists with the extra arguments ("name" fields of its JSON).
int LsblkDevices(const std::string& lsblk_args) {
  char path[] = "/tmp/dsbench-lsblk.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  ::close(fd);
  const bool ran =
      std::system(("lsblk --json -b " + lsblk_args + " > " + path + " 2>/dev/null").c_str()) == 0;
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  int count = 0;
  for (size_t at = 0; ran && (at = text.find("\"name\"", at)) != std::string::npos; ++at) ++count;
  return count;
}

// 24 of the generated tree's partitions are mounted, so every drive letter is tried and given.
// lsblk reads the generated tree through --sysroot, when this lsblk can; "lsblk_devices"
// counts what it listed. A round is 20 loads (4 of the generated tree).
// `loads` loads of the drive list beside as many runs of lsblk with the extra arguments.
void ScanBesideLsblk(benchmark::State& state, DeviceLayer& layer, std::string lsblk_args,
                     int loads) {
  int lsblk_devices = LsblkDevices(lsblk_args);
  if (lsblk_devices == 0 && !lsblk_args.empty()) {
    // This lsblk does not read the generated tree: the machine's own devices stand in.
    state.SetLabel("lsblk listed nothing under --sysroot: the reference lists this machine");
    lsblk_args.clear();
    lsblk_devices = LsblkDevices(lsblk_args);
  }
  int64_t drives = 0;
  const std::string lsblk = "lsblk --json -b " + lsblk_args + " >/dev/null 2>&1";
  bench::Compare(
      state, loads,
      [&] {
        for (int i = 0; i < loads; ++i) drives = LoadAll(layer);
        return drives >= 0;
      },
      {{"lsblk",
        [&] {
          for (int i = 0; i < loads; ++i) {
            if (std::system(lsblk.c_str()) != 0) return false;
          }
          return true;
        }}},
      "loads_per_s", bench::kRounds, 1);
  state.counters["drives"] = static_cast<double>(drives);
  state.counters["lsblk_devices"] = lsblk_devices;
}

void BM_ScanThisMachine(benchmark::State& state) {
  StartModules();
  DeviceLayerConfig config;
  LinuxDeviceNamespace names(config);
  LinuxBlockDeviceProbe probe(config);
  DeviceLayer layer{names, probe};
  ScanBesideLsblk(state, layer, "", 20);
}
BENCHMARK(BM_ScanThisMachine)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Tree {
  Tree() {
    for (int d = 0; d < kDisks; ++d) {
      const std::string disk =
          d < 26 ? fmt::format("sd{}", char('a' + d))
                 : fmt::format("sd{}{}", char('a' + d / 26 - 1), char('a' + d % 26));
      const int major = 8 + (d * 16) / 256;
      const int base_minor = (d * 16) % 256;
      sysfs.AddDisk(
          {.name = disk,
           .dev = fmt::format("{}:{}", major, base_minor),
           .size_bytes = 80 * kMiB,
           .device_path = fmt::format(
               "devices/pci0000:00/0000:00:17.0/ata{0}/host{0}/target{0}:0:0/{0}:0:0:0", d),
           .device_attributes = {{"vendor", "ATA     \n"}, {"model", "Disk\n"}}});
      for (int p = 1; p <= kPartitions - 1; ++p) {
        const std::string part = fmt::format("{}{}", disk, p);
        const std::string dev = fmt::format("{}:{}", major, base_minor + p);
        sysfs.AddPartition({.disk = disk,
                            .name = part,
                            .number = static_cast<uint32_t>(p),
                            .dev = dev,
                            .start_sector = 2048 + uint64_t(p - 1) * 8192,
                            .size_sectors = 8192});
        if (mounts < 24) {
          sysfs.AddMount(dev, fmt::format("/mnt/{}", part));
          ++mounts;
        }
      }
    }
    names = std::make_unique<LinuxDeviceNamespace>(sysfs.Config());
    probe = std::make_unique<LinuxBlockDeviceProbe>(sysfs.Config());
    layer = std::make_unique<DeviceLayer>(DeviceLayer{*names, *probe});
  }
  FakeSysfs sysfs;
  int mounts = 0;
  std::unique_ptr<LinuxDeviceNamespace> names;
  std::unique_ptr<LinuxBlockDeviceProbe> probe;
  std::unique_ptr<DeviceLayer> layer;
};

void BM_ScanFakeTree64x16(benchmark::State& state) {
  StartModules();
  static Tree tree;
  // The tree's root holds its sys and dev folders, as lsblk's --sysroot wants them.
  const std::string root = tree.sysfs.SysRoot().substr(0, tree.sysfs.SysRoot().size() - 4);
  ScanBesideLsblk(state, *tree.layer, "--sysroot " + root, 4);
}
BENCHMARK(BM_ScanFakeTree64x16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
