#include "app/shell/StreamService.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/shell/ConsoleApp.h"
#include "app/shell/ShellArgs.h"
#include "foundation/system/Utils.h"
#include "platform/Files.h"
#include "platform/ProcessControl.h"

namespace ds {

namespace {

// A value the unit file carries as it is: % starts a specifier there, so it is doubled.
std::string UnitEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool UnitSafe(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '"' || c == '\'' || c == '\\') {
      return false;
    }
  }
  return true;
}

std::string Systemctl(const ServiceHost& host) {
  if (!host.systemctl.empty()) return host.systemctl;
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (IsExecutableFile(path)) return path;
  return {};
}

// Runs systemctl with args; empty when it ran and succeeded, else what went wrong.
std::string RunSystemctl(const std::string& systemctl, const std::vector<std::string>& args) {
  const ProgramRun run = RunProgram(systemctl, args);
  std::string command = "systemctl";
  for (const std::string& a : args) command += " " + a;
  if (!run.started)
    return command + " could not start: " + std::generic_category().message(run.error);
  if (run.exit_code != 0)
    return command + " failed (exit code " + std::to_string(run.exit_code) + ")";
  return {};
}

std::string UnitFileName() { return std::string(kServiceName) + ".service"; }

// Folders the unit hides from the service (ProtectHome=yes).
constexpr const char* kHiddenFolders[] = {"/home/", "/root/", "/run/user/"};

// Why the unit may not run program_path: empty when the program and every folder above it
// are owned by root and writable by no one else (whoever could change them would run as the
// service, with its access to the disks), and the service can see it. *canonical_path: the
// program's path without links.
std::string UntrustedProgramReason(const std::string& program_path, std::string* canonical_path) {
  int error = 0;
  const std::optional<std::string> canonical = CanonicalPath(program_path, &error);
  if (!canonical) {
    return "the program " + program_path +
           " cannot be found: " + std::generic_category().message(error);
  }
  for (const char* hidden : kHiddenFolders) {
    if (canonical->starts_with(hidden)) {
      return "the program lies in " + std::string(hidden) +
             ", which the service cannot see; install it in a folder such as /opt/pellium";
    }
  }
  *canonical_path = *canonical;
  std::filesystem::path path(*canonical);
  for (;;) {
    const std::optional<FileStatus> status = PathStatus(path.string(), false, &error);
    if (!status) {
      return path.string() + " cannot be examined: " + std::generic_category().message(error);
    }
    const std::string what = path.string() == *canonical ? "the program " : "the folder ";
    if (status->owner != 0) {
      return what + path.string() + " is owned by user " + std::to_string(status->owner) +
             ", not root; whoever owns it would run as the service. Install the program where "
             "only root can change it, such as /opt/pellium";
    }
    if ((status->permissions & 022) != 0) {
      return what + path.string() + " can be written by " +
             ((status->permissions & 002) != 0 ? "others" : "its group") +
             "; whoever can write it would run as the service. Install the program where only "
             "root can change it, such as /opt/pellium";
    }
    if (!path.has_relative_path()) break;
    path = path.parent_path();
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------

TPLStreamService::TPLStreamService(Registry& registry) : FRegistry(registry) {}

int32_t TPLStreamService::ServicePort() {
  if (FPort == -1) {
    const std::string key = std::string(kServicesKey) + kServiceName;
    if (const auto port = FRegistry.ReadInteger(RegistryRoot::kLocalMachine, key, "UDPPort")) {
      FPort = *port;
    }
  }
  FPort = CheckedPort(FPort);
  return FPort;
}

int TPLStreamService::ServiceExecute(ShellEnvironment& environment) {
  StreamServerConfig config = environment.server;
  config.port = static_cast<uint16_t>(ServicePort());
  const std::function<bool()> stop =
      environment.stop_requested ? environment.stop_requested
                                 : std::function<bool()>([] { return StopSignalReceived(); });
  MainThreadLoopScope scope;
  auto server = std::make_unique<TUDPServer_StreamCollector>(std::move(config));
  server->Init();
  // To the service's journal; the service manager sees the failure (and, with the unit's
  // Restart=on-failure, starts the service again).
  TConsoleApp journal(environment.output);
  if (const std::string problem = NotServingLine(*server); !problem.empty()) {
    journal.WriteLn(problem);
    FreeServer(std::move(server));
    return 1;
  }
  // The service has no log: the journal still says when it serves on another port.
  if (!server->PortRefusals().empty()) {
    journal.WriteLn(PortMovedLine(server->RequestedPort(), server->Port(), server->PortRefusals()));
  }
  // A stop that came before the load wins: the load is never started after it.
  if (!stop()) {
    server->Load();
    RunMainLoop(stop);
  }
  FreeServer(std::move(server));
  return 0;
}

// ---------------------------------------------------------------------------------------

std::string ServiceUnitPath(const ServiceHost& host) {
  return (std::filesystem::path(host.root) / "etc/systemd/system" / UnitFileName()).string();
}

std::optional<std::string> ServiceUnitText(const std::string& program_path) {
  const std::filesystem::path program(program_path);
  if (!program.is_absolute() || !UnitSafe(program_path)) return std::nullopt;
  const std::string folder = program.parent_path().string();
  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + kServiceDisplayName + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  // Quoted: the path may hold blanks.
  text += "ExecStart=\"" + UnitEscape(program_path) + "\"\n";
  // The key file is looked for in the working folder: only root can put one there.
  text += "WorkingDirectory=" + UnitEscape(folder) + "\n";
  text += "Restart=on-failure\n";
  // A user of its own, made by systemd for each run, that reads the disks through the disk
  // group and owns no file anywhere.
  text += "DynamicUser=yes\n";
  text += "SupplementaryGroups=disk\n";
  // The port (443 unless told otherwise) is below 1024.
  text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  text += "NoNewPrivileges=yes\n";
  text += "UMask=0077\n";
  // Nothing to write anywhere; the disks stay visible, readable only.
  text += "ProtectSystem=strict\n";
  text += "ProtectHome=yes\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateMounts=yes\n";
  text += "DevicePolicy=closed\n";
  text += "DeviceAllow=block-* r\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "RemoveIPC=yes\n";
  text += "KeyringMode=private\n";
  // UDP, the address-change notices (netlink) and the debug trace (local sockets).
  text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  text += "SystemCallFilter=~@privileged @resources\n";
  text += "SystemCallErrorNumber=EPERM\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

ServiceResult InstallService(const ServiceHost& host, const std::string& program_path) {
  if (!ServiceUnitText(program_path)) {
    return {false, "Service not installed: the program's path \"" + program_path +
                       "\" cannot be written into a unit file; move the program to a plain path"};
  }
  // The unit names the program by its path without links, the one that was checked.
  std::string canonical;
  if (const std::string reason = UntrustedProgramReason(program_path, &canonical);
      !reason.empty()) {
    return {false, "Service not installed: " + reason};
  }
  const std::optional<std::string> text = ServiceUnitText(canonical);
  if (!text) {
    return {false, "Service not installed: the program's path \"" + canonical +
                       "\" cannot be written into a unit file; move the program to a plain path"};
  }
  const std::string path = ServiceUnitPath(host);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (const int e = WriteFileAtomically(path, *text, 0644); e != 0) {
    return {false, "Service not installed: cannot write " + path + ": " +
                       std::generic_category().message(e) + "; run INSTALL as root"};
  }
  const std::string systemctl = Systemctl(host);
  if (systemctl.empty()) {
    return {true, "Service unit written to " + path +
                      "; systemctl was not found: enable it with systemctl enable " +
                      UnitFileName()};
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"enable", UnitFileName()}}) {
    if (std::string failure = RunSystemctl(systemctl, args); !failure.empty()) {
      return {false, "Service unit written to " + path + ", but " + failure};
    }
  }
  return {true, "Service installed: " + path + " (enabled; start it with systemctl start " +
                    UnitFileName() + ")"};
}

ServiceResult UninstallService(const ServiceHost& host) {
  const std::string path = ServiceUnitPath(host);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return {false, "Service not installed: " + path + " does not exist"};
  }
  const std::string systemctl = Systemctl(host);
  std::string failures;
  if (!systemctl.empty()) {
    // A unit that is not running stops without complaint; a failure here is reported, and
    // the unit is still removed.
    for (const char* verb : {"stop", "disable"}) {
      if (std::string failure = RunSystemctl(systemctl, {verb, UnitFileName()}); !failure.empty())
        failures += "; " + failure;
    }
  }
  if (!std::filesystem::remove(path, error) || error) {
    return {false, "Service not removed: cannot remove " + path + ": " + error.message() +
                       "; run UNINSTALL as root"};
  }
  if (!systemctl.empty()) {
    if (std::string failure = RunSystemctl(systemctl, {"daemon-reload"}); !failure.empty())
      failures += "; " + failure;
  }
  if (!failures.empty()) return {false, "Service removed: " + path + failures};
  return {true, "Service removed: " + path};
}

}  // namespace ds
