#include "app/shell/ShellMain.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/shell/ConsoleApp.h"
#include "app/shell/ShellArgs.h"
#include "devices/drives/DriveOptions.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/system/UtilsEx.h"
#include "foundation/system/Version.h"
#include "foundation/trace/UDebug.h"

namespace ds {

namespace {

void MakeGlobalOptions() {
  auto options = std::make_unique<TOptions>(kProductName, /*UseReg=*/true);
  options->SetReadonlyDevice(true);
  RegisterDefaultOptions(options.get());
  RegisterDriveOptions(options.get());
  options->GetOptionData(kDriveOptionsSection, "IgnoreFloppies")->SetBool(false);
  SetGlobalOptions(std::move(options));
}

// The refusal of the arguments goes where a mistyped command's complaint is looked for:
// standard error, unless the environment takes the console's bytes.
void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The program's file name, as the usage names it.
std::string ProgramName(ShellEnvironment& environment) {
  Machine& machine = environment.machine ? *environment.machine : DefaultMachine();
  const std::string name = std::filesystem::path(machine.ProgramPath()).filename().string();
  return name.empty() ? "driveserver" : name;
}

int RunServiceApplication(const ShellArgs& args, ShellEnvironment& environment,
                          const ServiceHost& host) {
  if (args.install || args.uninstall) {
    TConsoleApp console(environment.output);
    Machine& machine = environment.machine ? *environment.machine : DefaultMachine();
    const ServiceResult result =
        args.install ? InstallService(host, machine.ProgramPath()) : UninstallService(host);
    console.WriteLn(result.message);
    return result.ok ? 0 : 1;
  }
  TPLStreamService service;
  service.SetPort(args.port);
  return service.ServiceExecute(environment);
}

}  // namespace

int ServerMain(std::span<const std::string> arguments, ShellEnvironment& environment,
               const WindowRunner& run_window, const ServiceHost& host) {
  try {
    // Before anything is read or opened: a mistyped argument serves nothing.
    const ShellArgs args = ParseShellArgs(arguments);
    if (!args.refused.empty()) {
      TConsoleApp(environment.output ? environment.output : WriteStderr)
          .WriteLn(RefusedArgumentsLine(ProgramName(environment), args.refused));
      return kUsageExitCode;
    }
    MakeGlobalOptions();
    if (args.install || args.uninstall || IsRunningAsService()) {
      DebuggerMuted = true;
      return RunServiceApplication(args, environment, host);
    }
    DebuggerMuted = false;
    const int32_t port = CheckedPort(args.port);
    switch (args.mode) {
      case ShellMode::kQuiet:
        return RunQuiet(port, environment);
      case ShellMode::kConsole:
        return RunConsole(port, environment);
      case ShellMode::kWindow:
        return run_window ? run_window(port, environment) : RunConsole(port, environment);
    }
  } catch (const std::exception& e) {
    TConsoleApp(environment.output).DoException(e);
  }
  return 1;
}

}  // namespace ds
