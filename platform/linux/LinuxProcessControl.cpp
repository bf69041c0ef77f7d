#include "platform/ProcessControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ds {

namespace {

// Written by the signal handler: lock-free, so a plain store is async-signal-safe.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_stop.store(true); }

}  // namespace

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool StopSignalReceived() { return g_stop.load(); }
void ClearStopSignal() { g_stop.store(false); }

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
