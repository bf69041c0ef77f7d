#pragma once
// Programs the benchmarks start beside themselves: a server in a process of its own (started
// as a user starts it: its folder, its environment, its arguments) and the reference tools,
// each run and waited for without a shell. Linux only, as the benchmarks are.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ds::bench {

// True when the tool is found on the PATH.
inline bool Have(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The folder of this program (the benchmarks sit beside the program's build tree).
inline std::string OwnFolder() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  std::string self(path.data(), static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// Starts the program (args[0], found on the PATH) with its arguments in folder (empty: this
// one), its environment this process's with env ("NAME=value") added, its standard output and
// error going to the file output; its process id, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& folder = {},
                   const std::vector<std::string>& env = {},
                   const std::string& output = "/dev/null") {
  if (args.empty()) return -1;
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The output file is emptied here, before this returns: a caller that waits for a text in it
  // never finds one left there by an earlier process.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(in);
    ::close(out);
    return pid;
  }
  // The child: only calls that are safe after a fork.
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Waits for the process; true when it ended with exit code 0.
inline bool WaitSucceeded(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the program to its end: true when it succeeded.
inline bool Run(const std::vector<std::string>& args, const std::string& folder = {}) {
  const pid_t pid = Spawn(args, folder);
  return pid > 0 && WaitSucceeded(pid);
}

// Asks the process to stop (SIGTERM) and waits for it.
inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Waits until the file holds text, at most timeout; false also when the process ended.
inline bool WaitForText(pid_t pid, const std::string& file, const std::string& text,
                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(text) != std::string::npos) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// CPU seconds (user and system) the process spent, with those of the children it has waited
// for; negative when it cannot be read. Counted in clock ticks (10 ms on most systems).
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: the fields follow its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long ticks = 0;
  // State is field 3; utime, stime, cutime and cstime are fields 14 to 17.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds (user and system) of this process's own threads.
inline double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of the children this process has waited for.
inline double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace ds::bench
