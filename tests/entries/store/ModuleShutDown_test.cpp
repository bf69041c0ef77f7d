// The modules' shut-down as a program sees it: a program that starts the modules, makes a
// data store, shuts the modules down and returns ends with 0, every time. The program is run
// as a child process many times, a few at once, so that the registry's timer thread meets
// shut-down at every stage of its start.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace ds {
namespace {

// The exit status of one run: the exit code, or 128 + the signal that ended it.
int RunOnce(const std::vector<std::string>& args, pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(DS_SHUTDOWN_PROGRAM));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return posix_spawn(&pid, DS_SHUTDOWN_PROGRAM, nullptr, nullptr, argv.data(), environ);
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Exit statuses of runs runs, by status, `parallel` children at a time.
std::map<int, int> RunMany(const std::vector<std::string>& args, int runs, int parallel) {
  std::map<int, int> statuses;
  for (int started = 0; started < runs;) {
    std::vector<pid_t> children;
    for (; started < runs && static_cast<int>(children.size()) < parallel; ++started) {
      pid_t pid = 0;
      const int error = RunOnce(args, pid);
      if (error != 0) {
        ++statuses[-error];
        continue;
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) ++statuses[Wait(pid)];
  }
  return statuses;
}

TEST(ModuleShutDown, AProgramThatMadeADataStoreEndsWithZeroEveryTime) {
  struct Case {
    std::vector<std::string> args;
    int runs;
  };
  const Case cases[] = {
      // The registry made by its first use, in a program that does not name the module.
      {{"first-use"}, 100},
      {{"named"}, 20},
      // The registry's timer runs a delivery while the modules shut down.
      {{"first-use", "event"}, 20},
      {{"named", "event"}, 20},
      // A timer made after shut-down finds the process-wide lock withdrawn and ends quietly.
      {{"named", "late-timer"}, 10},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const std::map<int, int> statuses = RunMany(c.args, c.runs, 4);
    EXPECT_EQ(statuses, (std::map<int, int>{{0, c.runs}}));
  }
}

}  // namespace
}  // namespace ds
