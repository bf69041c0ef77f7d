// The modules' shut-down as a program sees it: a program that starts the modules, makes a
// data store, shuts the modules down and returns ends with 0, every time. The program runs
// many times, a few at once, so that the registry's timer thread meets shut-down at every
// stage of its start: each child process forks the runs of its share one after the other
// (a run is a process from its start to its exit, without the cost of a process started
// afresh under the sanitizers), and ends with the number of runs that did not end with 0.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace ds {
namespace {

// Starts the program with args; leak_check false: without the leak check at its exit.
int RunOnce(const std::vector<std::string>& args, bool leak_check, pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(DS_SHUTDOWN_PROGRAM));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view variable = *v;
    if (variable.starts_with(asan_options)) {
      asan_options = variable;
    } else {
      variables.emplace_back(variable);
    }
  }
  if (!leak_check) asan_options += ":detect_leaks=0";
  variables.push_back(asan_options);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  return posix_spawn(&pid, DS_SHUTDOWN_PROGRAM, nullptr, nullptr, argv.data(), envp.data());
}

// The exit status of a child: the exit code, or 128 + the signal that ended it.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Exit statuses of `parallel` children at once, by status, each running the program
// `repeat` times: 0 where every run of a child ended with 0. A leak on these paths shows in
// every run, so the first child alone checks for leaks at its runs' exits (about half the cost
// of a run).
std::map<int, int> RunMany(const std::vector<std::string>& args, int repeat, int parallel) {
  std::vector<std::string> repeated = {"repeat", std::to_string(repeat)};
  repeated.insert(repeated.end(), args.begin(), args.end());
  std::map<int, int> statuses;
  std::vector<pid_t> children;
  for (int i = 0; i < parallel; ++i) {
    pid_t pid = 0;
    const int error = RunOnce(repeated, i == 0, pid);
    if (error != 0) {
      ++statuses[-error];
      continue;
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) ++statuses[Wait(pid)];
  return statuses;
}

TEST(ModuleShutDown, AProgramThatMadeADataStoreEndsWithZeroEveryTime) {
  struct Case {
    std::vector<std::string> args;
    int repeat;  // runs of each of the children
  };
  constexpr int kParallel = 4;
  const Case cases[] = {
      // The registry made by its first use, in a program that does not name the module.
      {{"first-use"}, 15},
      {{"named"}, 3},
      // The registry's timer runs a delivery while the modules shut down.
      {{"first-use", "event"}, 8},
      {{"named", "event"}, 3},
      // A timer made after shut-down finds the process-wide lock withdrawn and ends quietly.
      {{"named", "late-timer"}, 1},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const std::map<int, int> statuses = RunMany(c.args, c.repeat, kParallel);
    EXPECT_EQ(statuses, (std::map<int, int>{{0, kParallel}}));
  }
}

}  // namespace
}  // namespace ds
