#pragma once
// Real block devices for integration tests: loop devices attached read-only to image files
// with losetup, detached when the test ends. Needs root, losetup and /dev/loop-control.
#include <string>
#include <vector>

namespace ds {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output without its trailing newlines
};
// Runs a program with fixed arguments (no shell), its standard input empty, and collects its
// standard output.
CommandResult RunProgram(const std::vector<std::string>& args);

// Why no loop device can be attached on this machine; empty when one can.
std::string LoopDevicesUnavailable();

// A loop device attached read-only ("losetup --find --show -r") to an image; detached by
// the destructor, however the test ends.
class ScopedLoopDevice {
 public:
  // extra: further losetup options ("-P" to scan partitions, "-b", "4096"). writable: attach
  // without "-r", for tests that build something on the device (an md array of test files).
  ScopedLoopDevice(const std::string& image, const std::vector<std::string>& extra,
                   bool writable = false);
  ~ScopedLoopDevice();
  ScopedLoopDevice(const ScopedLoopDevice&) = delete;
  ScopedLoopDevice& operator=(const ScopedLoopDevice&) = delete;

  // "/dev/loopN", or empty when losetup failed.
  const std::string& Node() const { return FNode; }
  // "loopN", or empty.
  std::string KernelName() const;
  // What losetup said when it failed.
  const CommandResult& Attach() const { return FAttach; }

 private:
  std::string FLosetup;
  std::string FNode;
  CommandResult FAttach;
};

}  // namespace ds
