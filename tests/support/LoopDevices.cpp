/*
 * Attaches image files to loop devices by running losetup as a child process, and detaches them
 * again in the destructor. RunProgram spawns a program without a shell, gives it /dev/null as
 * input and collects its standard output through a pipe. ScopedLoopDevice uses it with --find
 * --show and keeps the device path that losetup prints.
 */
#include "tests/support/LoopDevices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace ds {

namespace {

// Returns the first executable losetup in a fixed list of paths, or empty when none is.
std::string FindLosetup() {
  for (const char* p : {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

CommandResult RunProgram(const std::vector<std::string>& args) {
  CommandResult result;
  int pipe_fds[2];
  // If the pipe cannot be made, the result keeps exit code -1 and empty output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No input: a tool that asks a question gets end of file instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc == 0) {
    char chunk[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], chunk, sizeof(chunk))) > 0) result.output.append(chunk, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe_fds[0]);
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

std::string LoopDevicesUnavailable() {
  if (::geteuid() != 0 || FindLosetup().empty() || ::access("/dev/loop-control", F_OK) != 0) {
    return "needs root, losetup and /dev/loop-control to attach a loop device";
  }
  return "";
}

ScopedLoopDevice::ScopedLoopDevice(const std::string& image, const std::vector<std::string>& extra,
                                   bool writable)
    : FLosetup(FindLosetup()) {
  if (FLosetup.empty()) return;
  std::vector<std::string> args = {FLosetup, "--find", "--show"};
  if (!writable) args.emplace_back("-r");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image);
  FAttach = RunProgram(args);
  // Only output that starts with /dev/loop counts as a node; otherwise Node stays empty and Attach
  // keeps losetup's result.
  if (FAttach.exit_code == 0 && FAttach.output.starts_with("/dev/loop")) FNode = FAttach.output;
}

ScopedLoopDevice::~ScopedLoopDevice() {
  // Detaches only a device this object attached.
  if (!FNode.empty()) RunProgram({FLosetup, "-d", FNode});
}

std::string ScopedLoopDevice::KernelName() const {
  // Example: /dev/loop3 gives loop3.
  return FNode.empty() ? "" : std::filesystem::path(FNode).filename().string();
}

}  // namespace ds
