// scripts/run.sh refuses, before it checks the packages or builds, every argument driveserver
// would refuse, in driveserver's words: its check (scripts/shell-args.sh) against the
// program's own parse, over one table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/ShellArgs.h"

// `environ` is handed to `posix_spawn` so the bash child sees the test process's own environment.
extern char** environ;

namespace ds {
namespace {

// `status` stays -1 and `output` stays empty when the pipe or the spawn fails, so the assertions
// on the exit status then fail.
struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs bash with args in the source folder and reads its output to the end.
Ran RunBash(const std::vector<std::string>& args) {
  Ran ran;
  int fds[2];
  // The pipe's own descriptors close at exec in the child because of `O_CLOEXEC`. The duplicates
  // on 1 and 2 do not, since `dup2` clears that flag. This leaves the child no copy of the read
  // end.
  if (pipe2(fds, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The child runs in the source folder, so the relative paths `scripts/shell-args.sh` and
  // `scripts/run.sh` resolve.
  posix_spawn_file_actions_addchdir_np(&actions, DS_SOURCE_DIR);
  std::vector<std::string> all = {"/bin/bash"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `data()` gives a writable `char*` into each string in `all`, so `all` has to live until
  // `posix_spawn` returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that `read` returns 0 once the child and everything it
  // started have closed theirs; otherwise the loop below would never end.
  close(fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      // An interrupted read is retried; any other error or end of file ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ran.output.append(buffer, static_cast<size_t>(n));
    }
    // The wait comes only after the pipe is drained, so a child that writes more than the pipe
    // holds is never left blocked on it.
    waitpid(pid, &ran.status, 0);
  }
  close(fds[0]);
  return ran;
}

TEST(RunScript, ItsCheckTakesAndRefusesWhatTheProgramDoesInItsWords) {
  // The table mixes arguments the program takes and arguments it refuses; each case's expected
  // output comes from `ParseShellArgs`, not from the table.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/C"},
      {"/c", "/q", "/C"},
      {"/P:443"},
      {"/p:1", "/P:65535"},
      {"/P:+80"},
      {"/P:0080"},
      {"/P:000000000000000001"},
      {"-install"},
      {"/UNINSTALL", "/p:9000"},
      {"/C", "-Install", "/P:9000"},
      {"--help"},
      {"-h"},
      {"/C", "-P:8443"},
      {"/P:"},
      {"/P:abc"},
      {"/P:0"},
      {"/P:65536"},
      {"/P:99999999999"},
      {"/P:-5"},
      {"/P:-0"},
      {"/P:++5"},
      {"/P:+"},
      {"/P:8 "},
      {"/P:0x50"},
      {"/P:１２"},  // full-width digits
      {"/C", "/P:8000", "-q"},
      {"INSTALL"},
      {"--install"},
      {"/CC"},
      {"C"},
      {""},
      {"/C", "\x1b[31m"},
      {"/Ç"},
      {"-j", "4"},  // a job count is run.sh's only before the other arguments
  };
  for (const auto& args : cases) {
    std::string name;
    // Each argument is bracketed so empty arguments and trailing spaces stay visible in the trace.
    for (const auto& a : args) name += "[" + a + "] ";
    SCOPED_TRACE(name);
    // Under `bash -c` the word "check" becomes $0, so "$@" holds exactly the case's arguments.
    std::vector<std::string> bash = {
        "-c", "source scripts/shell-args.sh && driveserver_refusal \"$@\"", "check"};
    bash.insert(bash.end(), args.begin(), args.end());
    const Ran ran = RunBash(bash);
    ASSERT_TRUE(WIFEXITED(ran.status)) << ran.output;
    // The check exits 0 whether it refuses or not; only its output tells the two apart.
    EXPECT_EQ(WEXITSTATUS(ran.status), 0) << ran.output;
    const ShellArgs parsed = ParseShellArgs(args);
    // Taken arguments must print nothing; a refused one must print the program's own refusal text
    // plus a newline.
    EXPECT_EQ(ran.output, parsed.refused.empty() ? "" : parsed.refused + "\n");
  }
}

// The refusal comes first: no package check, no build, exit code 2.
TEST(RunScript, ARefusedArgumentEndsItBeforeThePackagesAndTheBuild) {
  // One unknown argument, and a bad port after `-j 2`, which shows `-j N` is taken off before the
  // rest is checked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-j", "2", "/P:0"}}) {
    std::vector<std::string> run = {"scripts/run.sh"};
    run.insert(run.end(), args.begin(), args.end());
    const Ran ran = RunBash(run);
    ASSERT_TRUE(WIFEXITED(ran.status)) << ran.output;
    EXPECT_EQ(WEXITSTATUS(ran.status), 2) << ran.output;
    const std::string why = args.size() == 1
                                ? "unknown argument \"--help\""
                                : "the port of \"/P:0\" is not a number from 1 to 65535";
    // The whole output must be this one line, so any package check or build output before it fails
    // the comparison.
    EXPECT_EQ(ran.output, "run.sh: " + why +
                              "; usage: scripts/run.sh [-j N] [/C | /Q] [/P:<port 1-65535>] (the "
                              "arguments after -j N go to driveserver)\n");
  }
}

}  // namespace
}  // namespace ds
