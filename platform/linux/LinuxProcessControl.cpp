#include "platform/ProcessControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace ds {

namespace {

std::atomic<bool> g_stop{false};
// The bound set by EndProcessAfterStop; 0: none.
std::atomic<uint32_t> g_stop_grace_ms{0};
std::atomic<int> g_stop_exit_code{0};
std::atomic<bool> g_stop_bound_armed{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// From the first stop on, the process has grace_ms left, whatever its threads are doing.
void ArmStopBound() {
  const uint32_t grace_ms = g_stop_grace_ms.load();
  if (grace_ms == 0 || g_stop_bound_armed.exchange(true)) return;
  const int code = g_stop_exit_code.load();
  std::thread([grace_ms, code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms));
    // Everything the shells write is flushed line by line; nothing is left to flush here,
    // and no lock that a stuck thread may hold is taken.
    _exit(code);
  }).detach();
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool StopSignalReceived() {
  if (!g_stop.load()) {
    const sigset_t set = StopSignals();
    const struct timespec now {};
    int taken;
    do {
      taken = sigtimedwait(&set, nullptr, &now);
    } while (taken < 0 && errno == EINTR);
    if (taken == SIGINT || taken == SIGTERM) g_stop.store(true);
  }
  if (!g_stop.load()) return false;
  ArmStopBound();
  return true;
}

void ClearStopSignal() { g_stop.store(false); }

void EndProcessAfterStop(uint32_t grace_ms, int exit_code) {
  g_stop_exit_code.store(exit_code);
  g_stop_grace_ms.store(grace_ms);
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args) {
  ProgramRun run;
  if (path.empty() || path[0] != '/') {
    run.error = ENOENT;
    return run;
  }
  // Everything the child uses is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child reports a failed exec through this pipe; it closes on a successful one.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    run.error = errno;
    close(report[0]);
    close(report[1]);
    return run;
  }
  if (pid == 0) {
    close(report[0]);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    sigaction(SIGINT, &dflt, nullptr);
    sigaction(SIGTERM, &dflt, nullptr);
    sigaction(SIGPIPE, &dflt, nullptr);
    // The program is not the one that takes the stop signals: it gets them as usual.
    const sigset_t stops = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    execv(argv[0], argv.data());
    const int e = errno;
    ssize_t unused = write(report[1], &e, sizeof e);
    (void)unused;
    _exit(127);
  }
  close(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    run.error = child_error;
    return run;
  }
  run.started = true;
  if (waited == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace ds
