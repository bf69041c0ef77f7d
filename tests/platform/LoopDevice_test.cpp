// Reads a real block device through the layer: a loop device attached read-only to a
// temporary file. Needs root, losetup and /dev/loop-control; skips elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/WinError.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"

// Needed to pass the current environment to posix_spawnp.
extern char** environ;

namespace ds {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// exit_code stays -1 when the pipe or the spawn fails, or when the child does not exit normally.
struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs a program with fixed arguments (no shell) and collects its standard output.
CommandResult RunProgram(const std::vector<std::string>& args) {
  CommandResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the write end as its standard output. dup2 clears close-on-exec on the copy, so
  // descriptor 1 survives the exec while both original pipe2 ends close.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The write end was closed just above, so the read loop ends at end of file once the child exits
  // instead of waiting forever.
  if (rc == 0) {
    char chunk[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0) result.output.append(chunk, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is reported as -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe_fds[0]);
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  // Trailing newlines were stripped so that the node printed by losetup compares as a bare path.
  return result;
}

std::string FindLosetup() {
  for (const char* p : {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Detaches the loop device when the test ends, however it ends.
struct LoopDevice {
  std::string losetup;
  std::string node{};
  // node stays empty until losetup attaches, so an early skip or failure detaches nothing.
  ~LoopDevice() {
    if (!node.empty()) RunProgram({losetup, "-d", node});
  }
};

TEST(LoopDevice, ReadsAReadOnlyLoopDeviceThroughTheLayer) {
  const std::string losetup = FindLosetup();
  if (::geteuid() != 0 || losetup.empty() || ::access("/dev/loop-control", F_OK) != 0) {
    GTEST_SKIP() << "needs root, losetup and /dev/loop-control to attach a loop device";
  }
  FakeSysfs scratch;  // only for its temporary folder
  const std::string image = scratch.Root() + "/loop.img";
  const uint64_t size = 8 * kMiB;
  MakeSparseFile(image, size);
  std::vector<uint8_t> data(3 * kMiB);
  // The i/512 term shifts the pattern for each 512-byte sector. Byte 0 is 0 but byte 512 is (6656
  // + 1) & 0xFF = 1, so a read from the wrong sector would not match.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>((i * 13 + i / 512) & 0xFF);
  // The data sits at 4 MiB, past the partition described below, which starts at 1 MiB (2048
  // sectors of 512 bytes) and is 2 MiB long (4096 sectors).
  WriteFileAt(image, 4 * kMiB, data);
  WriteMbr(image, 0xC0FFEE00, {{.type = 0x0C, .start_lba = 2048, .sectors = 4096}});
  WriteFatBootSector(image, 2048 * 512, {.label = "LOOPVOL", .serial = 0x11223344});

  // Declared before the attach so its destructor detaches the device on every way out of the test.
  LoopDevice loop{.losetup = losetup};
  // -r attaches read-only and -P asks for a partition scan. --find with --show picks a free device
  // and prints its node.
  const CommandResult attached = RunProgram({losetup, "--find", "--show", "-r", "-P", image});
  if (attached.exit_code != 0 || !attached.output.starts_with("/dev/loop")) {
    GTEST_SKIP() << "losetup could not attach a loop device (exit " << attached.exit_code << ")";
  }
  loop.node = attached.output;
  // The kernel name is the last path part of the node, and the namespace listing reports it for
  // each disk.
  const std::string kernel_name = std::filesystem::path(loop.node).filename();

  DeviceLayerConfig config;
  config.include_loop_devices = true;
  LinuxDeviceNamespace names(config);
  LinuxBlockDeviceProbe probe(config);
  std::string disk_name;
  for (const DeviceTarget& t : names.List()) {
    if (t.kind == DeviceNameKind::PhysicalDrive && t.kernel_name == kernel_name) disk_name = t.name;
  }
  ASSERT_FALSE(disk_name.empty()) << "the loop device is not among the disks";

  OpenResult opened = names.Open(disk_name);
  ASSERT_NE(opened.handle, nullptr) << opened.status.message();
  RawDeviceHandle& h = *opened.handle;
  // The handle must be read-only, matching the read-only attach.
  EXPECT_EQ(::fcntl(h.Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);

  std::vector<uint8_t> buffer(data.size());
  // ReadResult pairs a byte count with an error, and 0 means the full 3 MiB came back without one.
  EXPECT_EQ(h.ReadAt(4 * kMiB, buffer), (ReadResult{buffer.size(), 0}));
  EXPECT_EQ(buffer, data);
  std::vector<uint8_t> tail(4096);
  // A 4096-byte read starting 1024 bytes before the 8 MiB end returns just those 1024 bytes,
  // together with kErrorHandleEof.
  EXPECT_EQ(h.ReadAt(size - 1024, tail), (ReadResult{1024, kErrorHandleEof}));

  const auto g = probe.Geometry(h);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes_per_sector, 512u);
  EXPECT_EQ(probe.PartitionInfo(h)->length, int64_t(size));
  EXPECT_EQ(probe.Storage(h)->bus_type, kBusTypeFileBackedVirtual);
  // The single MBR entry appears at offset 1 MiB (2048 × 512) with a length of 2 MiB (4096 × 512).
  EXPECT_EQ(probe.PartitionLayout(h), (std::vector<DiskExtent>{{-1, 2048 * 512, 4096 * 512}}));

  // A loop device does not answer SCSI: the layer reads it with pread.
  std::vector<uint8_t> capacity(8);
  EXPECT_FALSE(h.Scsi().Execute(ScsiCdb::ReadCapacity10(), capacity, 10000, 16).Good());
}

}  // namespace
}  // namespace ds
