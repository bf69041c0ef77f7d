// A full load of the drive list: the logical, physical and shadow-copy scans of the drive
// manager, on this machine and on a generated sysfs tree of 64 disks with 16 partitions each
// (24 of them mounted, so every drive letter is tried and given). The reference beside them
// is lsblk listing the same block devices (`lsblk --json -b`, with --sysroot for the
// generated tree). 5 interleaved rounds of 20 loads each; reported, each as median, min and
// max: loads_per_s, lsblk_loads_per_s and vs_lsblk (lsblk time / our time).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/support/Rounds.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "devices/startup/DevicesStartUp.h"
#include "foundation/system/Modules.h"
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

constexpr int kLoads = 20;

// kLoads loads of the drive list beside kLoads runs of lsblk with the extra arguments.
void ScanBesideLsblk(benchmark::State& state, DeviceLayer& layer, const std::string& lsblk_args) {
  int64_t drives = 0;
  const std::string lsblk = "lsblk --json -b " + lsblk_args + " >/dev/null 2>&1";
  bench::Compare(
      state, kLoads,
      [&] {
        for (int i = 0; i < kLoads; ++i) drives = LoadAll(layer);
        return drives > 0;
      },
      {{"lsblk",
        [&] {
          for (int i = 0; i < kLoads; ++i) {
            if (std::system(lsblk.c_str()) != 0) return false;
          }
          return true;
        }}},
      "loads_per_s", bench::kRounds, 1);
  state.counters["drives"] = static_cast<double>(drives);
}

void BM_ScanThisMachine(benchmark::State& state) {
  StartModules();
  DeviceLayerConfig config;
  LinuxDeviceNamespace names(config);
  LinuxBlockDeviceProbe probe(config);
  DeviceLayer layer{names, probe};
  ScanBesideLsblk(state, layer, "");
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
  ScanBesideLsblk(state, *tree.layer, "--sysroot " + root);
}
BENCHMARK(BM_ScanFakeTree64x16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
