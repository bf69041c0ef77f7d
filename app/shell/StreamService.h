#pragma once
// StreamService: the service shell on systemd. TPLStreamService runs one server until the
// service manager stops it (SIGTERM); InstallService and UninstallService write and remove the
// sandboxed unit that starts the program, and enable or disable it through systemctl.
#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/ServerShell.h"
#include "platform/Registry.h"
#include "platform/Status.h"

namespace ds {

inline constexpr const char* kServiceName = "pellium-stream-server";
inline constexpr const char* kServiceDisplayName = "Pellium Stream Server";
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// The service. One thread at a time (the main thread).
class TPLStreamService {
 public:
  explicit TPLStreamService(Registry& registry = DefaultRegistry());

  // -1 until known: the port of the command line, unchecked.
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }
  // The port the service serves on: Port, or when that is -1 the "UDPPort" value of the
  // service's key; outside 1..65535 it becomes 443.
  int32_t ServicePort();
  // Makes, loads and runs the server until the environment's stop says so (by default a
  // SIGTERM or SIGINT), then frees it. 0 when it ended cleanly; 1, after a line to the
  // journal that says why, when the server did not start or could bind no port.
  int ServiceExecute(ShellEnvironment& environment);

 private:
  Registry& FRegistry;
  int32_t FPort = -1;
};

// Where the unit goes and how systemd is told.
struct ServiceHost {
  std::string root = "/";  // the unit is <root>/etc/systemd/system/<name>.service
  // systemctl's path; empty: /usr/bin/systemctl or /bin/systemctl, whichever is there.
  std::string systemctl;
};

// The unit's file name in its folder.
std::string ServiceUnitPath(const ServiceHost& host);
// The unit for the program file at program_path; nullopt when the path is not absolute or
// holds characters a unit file cannot carry safely (control characters, quotes,
// backslashes).
std::optional<std::string> ServiceUnitText(const std::string& program_path);

// The outcome of INSTALL and UNINSTALL: one line for the person who ran it.
struct ServiceResult {
  bool ok = false;
  std::string message;
};
// The unit runs the program file itself (ExecStart, no arguments: the port comes from the
// value "UDPPort" under the service's key of the local-machine settings, else 443) in the
// program's folder, where "public_key.pem" is looked for. It runs as a user systemd makes for
// each run (DynamicUser), in the disk group so that it can read the disks, with no capability
// but binding ports below 1024, in a sandbox where nothing can be written and only block
// devices can be opened (for reading). INSTALL refuses a program that others than root could
// change, or that lies where the sandbox hides it. The unit's file lives in
// <root>/etc/systemd/system; root is "/" for the program and a temporary folder in tests,
// never outside input.
//
// Writes the unit for program_path, reloads systemd and enables the unit. Refuses, writing
// nothing, when the program or a folder above it is not owned by root or can be written by
// group or others, or when it lies in /home, /root or /run/user.
ServiceResult InstallService(const ServiceHost& host, const std::string& program_path);
// Stops and disables the unit, removes its file and reloads systemd.
ServiceResult UninstallService(const ServiceHost& host);

}  // namespace ds
