#pragma once
// ProcessControl: what the program's shells need of the process itself: the stop signals
// (Ctrl-C and a service manager's SIGTERM) and running a helper program such as systemctl.
// The Linux implementation is platform/linux/LinuxProcessControl.cpp.
//
//   InstallStopSignalHandlers();
//   while (!StopSignalReceived()) ProcessPendingMainThreadWork(100);
//
//   ProgramRun run = RunProgram("/usr/bin/systemctl", {"daemon-reload"});
//   if (!run.started) ...;  // run.error: errno
#include <string>
#include <vector>

namespace ds {

// From now on SIGINT and SIGTERM only set the stop flag (the process no longer ends on
// them); SIGPIPE is ignored. Safe to call more than once.
void InstallStopSignalHandlers();
// True once SIGINT or SIGTERM arrived after InstallStopSignalHandlers. Safe from any thread.
bool StopSignalReceived();
// Takes the stop flag back (tests).
void ClearStopSignal();

// The outcome of RunProgram.
struct ProgramRun {
  bool started = false;  // the program ran (exec succeeded)
  int exit_code = -1;    // its exit code; -1 when it did not start or a signal ended it
  int error = 0;         // errno when it did not start
};

// Runs the program at path (an absolute path, never looked up in PATH and never through a
// shell) with args as its arguments after its name, and waits for it. Its standard input
// is /dev/null; its output goes where the program's goes. The environment is inherited.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args);

// True when path names a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace ds
