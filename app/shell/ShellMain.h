#pragma once
// ShellMain: the program's main routine. Reads the command line (ShellArgs.h; an argument it
// refuses ends the run before anything is opened), makes the read-only options store with the
// general and drive options ("IgnoreFloppies" false) and runs the service application
// (INSTALL, UNINSTALL, or when systemd started the process, with the debug trace muted) or,
// with the trace on, the quiet, console or window shell on the checked port. The caller has
// run InitModules and runs FinalizeModules after it.
#include <functional>
#include <span>
#include <string>

#include "app/shell/ServerShell.h"
#include "app/shell/StreamService.h"

namespace ds {

// Runs the window shell on port; its result is the program's exit code.
using WindowRunner = std::function<int(int32_t port, ShellEnvironment& environment)>;

// args: the arguments after the program's name. Without a window runner (the console
// program, which has no window) the console shell stands in for the window. The exit code:
// 0 after a clean stop; 1 when the server could not start (the output says why); 2
// (kUsageExitCode) when an argument was refused, before anything was opened (one line names
// it, with the usage, on standard error or the environment's output).
int ServerMain(std::span<const std::string> args, ShellEnvironment& environment,
               const WindowRunner& run_window = {}, const ServiceHost& host = {});

}  // namespace ds
