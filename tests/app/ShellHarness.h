#pragma once
// ShellHarness: what a shell test runs a shell in: two drives that are temporary files named
// by a device map (exclusive mode), a fake machine with one adapter on 127.0.0.1, a fake
// address watch, the console's bytes captured, and a stop flag of the test's own.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/ServerShell.h"
#include "platform/fake/FakeAddressChanges.h"
#include "platform/fake/FakeMachine.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/TempFolder.h"

namespace ds::testing {

class ShellHarness {
 public:
  // port 0 in the environment: the system picks one.
  ShellHarness();
  ~ShellHarness();

  ShellEnvironment& environment() { return FEnvironment; }
  FakeMachine& machine() { return FMachine; }
  const std::vector<std::vector<uint8_t>>& disks() const { return FDisks; }
  const std::filesystem::path& folder() const { return FFolder.path(); }
  const std::filesystem::path& map_file() const { return FMapFile; }
  void Stop() { FStop = true; }

  // The console's bytes so far.
  std::string Output() const;
  // Waits until the output holds text (a test's time-out ends a hang).
  void WaitForOutput(const std::string& text) const;

 private:
  TempFolder FFolder;
  std::filesystem::path FMapFile;
  std::vector<std::vector<uint8_t>> FDisks;
  FakeMachine FMachine;
  std::unique_ptr<LinuxDeviceNamespace> FNames;
  std::unique_ptr<LinuxBlockDeviceProbe> FProbe;
  std::unique_ptr<DeviceLayer> FLayer;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;  // guards FOutput
  mutable std::condition_variable FChanged;
  std::string FOutput;
  ShellEnvironment FEnvironment;
};

}  // namespace ds::testing
