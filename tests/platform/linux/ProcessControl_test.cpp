/*
 * Tests the process-control helpers. With SIGINT and SIGTERM blocked, a stop signal only sets a
 * flag that StopSignalReceived reads and ClearStopSignal resets. RunProgram runs the given path
 * directly, with no shell and no PATH lookup, and passes each argument through unchanged. It
 * reports whether the program started, its exit code, or the errno that kept it from starting. A
 * program it starts still ends on SIGTERM as usual. Each signal test calls BlockStopSignals first,
 * so its raised signal sets the flag instead of ending the test process.
 */
#include "platform/ProcessControl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadWholeFile;
using testing::TempFolder;

// Each signal is checked from a cleared flag, so a flag left by the other signal cannot make the
// check pass.
TEST(ProcessControl, SigintAndSigtermOnlySetTheStopFlag) {
  BlockStopSignals();
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ClearStopSignal();
    EXPECT_FALSE(StopSignalReceived());
    ASSERT_EQ(std::raise(signal_number), 0);  // the process goes on
    EXPECT_TRUE(StopSignalReceived());
    EXPECT_TRUE(StopSignalReceived());  // taken once, kept
  }
  // Clears the flag again so that later tests in this process start with it unset.
  ClearStopSignal();
  EXPECT_FALSE(StopSignalReceived());
}

TEST(ProcessControl, AProgramStartedByTheProcessIsStoppedBySignalsAsUsual) {
  BlockStopSignals();
  // The shell stops itself: with the stop signals still blocked it would go on to exit 0.
  const ProgramRun run = RunProgram("/bin/sh", {"-c", "kill -TERM $$; exit 0"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, -1);  // ended by the signal
  // The child's SIGTERM does not reach the parent's flag.
  EXPECT_FALSE(StopSignalReceived());
}

TEST(ProcessControl, RunsAProgramWithItsArgumentsAsTheyAreAndGivesItsExitCode) {
  TempFolder folder;
  const auto script = folder.path() / "record";
  const auto log = folder.path() / "log";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << log.string()
                        << "'; done\nexit 3\n";
  // owner_all includes the execute bit; the plain file later without it fails to start with
  // EACCES.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(IsExecutableFile(script.string()));
  // No shell between: a ';' or '$' reaches the program as text.
  const ProgramRun run = RunProgram(script.string(), {"a b", "x; touch pwned", "$HOME", ""});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(ReadWholeFile(log), "[a b]\n[x; touch pwned]\n[$HOME]\n[]\n");
  // The relative path is checked in the current directory, where touch would have made the file
  // had a shell read the argument.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ProcessControl, AProgramThatCannotStartSaysWhy) {
  TempFolder folder;
  const ProgramRun missing = RunProgram((folder.path() / "missing").string(), {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, ENOENT);
  const ProgramRun relative = RunProgram("true", {});  // never looked up in PATH
  EXPECT_FALSE(relative.started);
  std::ofstream(folder.path() / "plain") << "not a program";
  EXPECT_FALSE(IsExecutableFile((folder.path() / "plain").string()));
  // A directory fails IsExecutableFile even though directories normally carry execute bits.
  EXPECT_FALSE(IsExecutableFile(folder.path().string()));
  const ProgramRun not_executable = RunProgram((folder.path() / "plain").string(), {});
  EXPECT_FALSE(not_executable.started);
  EXPECT_EQ(not_executable.error, EACCES);
}

}  // namespace
}  // namespace ds
