/*
 * Builds what a shell test runs in. Two disk images are written to a temporary folder, and a
 * device map names them. The Linux device namespace and probe read that map and make the
 * `DeviceLayer`. A fake machine is filled in, and the environment's hooks capture output and
 * report the stop flag. `Output` and `WaitForOutput` read the captured text under `FLock`, woken
 * through `FChanged` by the output hook.
 */
#include "tests/app/ShellHarness.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/system/Utils.h"

#include "tests/server/ServerHarness.h"

namespace ds::testing {

ShellHarness::ShellHarness() {
  FDisks.push_back(MixedDisk(1 << 20, 7));
  // The second disk is 256 KiB plus 512 bytes, 262656 bytes, so the two sizes differ.
  FDisks.push_back(MixedDisk((256 << 10) + 512, 8));
  std::string map = "mode = exclusive\n";
  for (size_t i = 0; i < FDisks.size(); ++i) {
    const std::string file = "disk" + std::to_string(i) + ".img";
    std::ofstream f(FFolder.path() / file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(FDisks[i].data()),
            static_cast<std::streamsize>(FDisks[i].size()));
    // Each entry maps PHYSICALDRIVE<i> to its image's file name, after the "mode = exclusive"
    // line.
    map += "PHYSICALDRIVE" + std::to_string(i) + " = " + file + "\n";
  }
  FMapFile = FFolder.path() / "devices.map";
  std::ofstream(FMapFile) << map;
  DeviceLayerConfig config;
  config.map_file = FMapFile.string();
  // The namespace and probe are declared before the layer built from them, so they are destroyed
  // after it.
  FNames = std::make_unique<LinuxDeviceNamespace>(config);
  FProbe = std::make_unique<LinuxBlockDeviceProbe>(config);
  FLayer = std::make_unique<DeviceLayer>(DeviceLayer{*FNames, *FProbe});

  NetworkInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.hardware_type = 1;
  eth.hardware_address = {0x02, 0, 0, 0, 0, 0x01};
  eth.addresses.push_back({kAddressFamilyIPv4, "127.0.0.1", "255.0.0.0"});
  eth.gateway = "127.0.0.254";
  FMachine.interfaces.push_back(eth);
  FMachine.host_name = "shellhost.example";
  FMachine.process_id = 4242;
  // User 0 makes the administrator line read YES.
  FMachine.effective_user_id = 0;
  // 2097152 kB total and 1048576 kB available, that is 2 and 1 GiB.
  FMachine.memory_status = "MemTotal:       2097152 kB\nMemAvailable:   1048576 kB\n";
  FMachine.program_path = (FFolder.path() / "driveserver").string();

  FEnvironment.server.layer = FLayer.get();
  FEnvironment.server.machine = &FMachine;
  FEnvironment.server.watch_factory = [] { return std::make_unique<FakeAddressChangeWatch>(); };
  FEnvironment.machine = &FMachine;
  // The hook captures `this`, so the harness must outlive every shell given this environment.
  FEnvironment.output = [this](std::string_view s) {
    // The shells write from the main thread only: their server's events are handed to it.
    EXPECT_TRUE(IsMainThread());
    std::scoped_lock lock(FLock);
    FOutput += s;
    // The notify under the lock wakes `WaitForOutput` to look at the new text.
    FChanged.notify_all();
  };
  FEnvironment.stop_requested = [this] { return FStop.load(); };
}

ShellHarness::~ShellHarness() = default;

std::string ShellHarness::Output() const {
  std::scoped_lock lock(FLock);
  return FOutput;
}

void ShellHarness::WaitForOutput(const std::string& text) const {
  std::unique_lock lock(FLock);
  // The predicate is checked again on every wake; there is no time-out here.
  FChanged.wait(lock, [&] { return FOutput.find(text) != std::string::npos; });
}

}  // namespace ds::testing
