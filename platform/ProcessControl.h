#pragma once
// ProcessControl: what the program's shells need of the process itself: the stop signals
// (Ctrl-C, SIGTERM), which stay blocked in every thread until a poll takes them, and running a
// helper program such as systemctl. Linux: platform/linux/LinuxProcessControl.cpp.
//   BlockStopSignals();               // first in main: before any thread exists
//   while (!StopSignalReceived()) ProcessPendingMainThreadWork(100);
//   ProgramRun run = RunProgram("/usr/bin/systemctl", {"daemon-reload"});
#include <cstdint>
#include <string>
#include <vector>

namespace ds {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts later
// (call it at the top of main, before any thread exists); they no longer end the process but
// wait for StopSignalReceived. SIGPIPE is ignored. Safe to call more than once.
void BlockStopSignals();
// True once SIGINT or SIGTERM arrived: takes a pending one without waiting. Safe from any
// thread.
bool StopSignalReceived();
// Takes the stop flag back (tests).
void ClearStopSignal();
// From the moment StopSignalReceived first answers true, the process ends with exit_code
// at the latest grace_ms later, whatever its threads are doing (a thread blocked in a device
// that never answers is not waited for beyond it). Without this call nothing bounds a stop.
void EndProcessAfterStop(uint32_t grace_ms, int exit_code);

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
