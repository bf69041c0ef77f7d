/*
 * Tests the stream service: how TPLStreamService chooses its port from the command line or the
 * registry's UDPPort, serving through ServiceExecute until the harness stops it, the systemd unit
 * text built by ServiceUnitText, and InstallService and UninstallService, which write or remove
 * the unit under a ServiceHost root and call the configured systemctl. Capture runs a shell
 * command and collects its output, and RecordingSystemctl logs each systemctl call, so the order
 * of calls can be checked. Further cases check that failures come back as messages, that install
 * refuses programs not owned and protected by root, and that systemd-analyze accepts the unit.
 */
#include "app/shell/StreamService.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "platform/ProcessControl.h"
#include "platform/fake/FakeRegistry.h"
#include "tests/app/ShellHarness.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadWholeFile;
using testing::TempFolder;

// The service's registry key: kServicesKey followed by kServiceName.
const std::string kServiceKey = std::string(kServicesKey) + kServiceName;

TEST(StreamService, PortFromCommandLineOrUDPPortValue) {
  struct Case {
    int32_t command_line;             // -1: no "/P:"
    std::optional<int32_t> udp_port;  // the registry value
    int32_t served;
  };
  // A valid command-line port wins over UDPPort; a command-line value that is given but invalid (0
  // or 70000) gives 443 rather than UDPPort; an absent, 0 or out-of-range UDPPort also gives 443.
  const Case cases[] = {
      {-1, std::nullopt, 443}, {-1, 0, 443},   {-1, 9000, 9000},           {-1, 70000, 443},
      {8000, 9000, 8000},      {0, 9000, 443}, {70000, std::nullopt, 443},
  };
  for (const Case& c : cases) {
    // -2 marks an absent registry value in the trace.
    SCOPED_TRACE(std::to_string(c.command_line) + " " + std::to_string(c.udp_port.value_or(-2)));
    FakeRegistry registry;
    if (c.udp_port) {
      registry.WriteValue(RegistryRoot::kLocalMachine, kServiceKey, "UDPPort",
                          RegistryValue::Integer(*c.udp_port));
    }
    TPLStreamService service(registry);
    // Port() is -1 until the service is served.
    EXPECT_EQ(service.Port(), -1);
    service.SetPort(c.command_line);
    EXPECT_EQ(service.ServicePort(), c.served);
  }
}

// Only an integer UDPPort under the local machine root counts, so a text value there and an
// integer under the current user both leave the default 443.
TEST(StreamService, UDPPortOfAnotherTypeOrRootIsNotTaken) {
  FakeRegistry registry;
  registry.WriteValue(RegistryRoot::kLocalMachine, kServiceKey, "UDPPort",
                      RegistryValue::Text("9000"));
  registry.WriteValue(RegistryRoot::kCurrentUser, kServiceKey, "UDPPort",
                      RegistryValue::Integer(9001));
  TPLStreamService service(registry);
  EXPECT_EQ(service.ServicePort(), 443);
}

// The service serves on its "UDPPort", keeps serving after a client's stop request and ends
// cleanly when the service manager stops it.
TEST(StreamService, ServesOnUDPPortIgnoresAClientsStopAndEndsOnTheStopSignal) {
  testing::ShellHarness h;
  const uint16_t port = [] {
    auto probe = DefaultUdpNetwork().Open(UdpSocketOptions{});
    // 0 means no probe socket could be opened, and the assert below then ends the test.
    return probe.socket ? probe.socket->Port() : uint16_t{0};
  }();
  ASSERT_NE(port, 0);
  FakeRegistry registry;
  registry.WriteValue(RegistryRoot::kLocalMachine, kServiceKey, "UDPPort",
                      RegistryValue::Integer(port));
  TPLStreamService service(registry);
  std::thread client([&] {
    testing::RawClient c(port);
    // The service may not be listening yet: ask until it answers.
    std::optional<testing::RawAnswer> connected;
    while (!connected) connected = c.Send(testing::RawClient::Make(rtConnect), 200);
    EXPECT_TRUE(c.Handshake());
    // The stop request is answered, but the drive count answered after it shows the service is
    // still serving.
    EXPECT_TRUE(c.Send(testing::RawClient::Make(rtStopServer))->ok);
    const auto count = c.Send(testing::RawClient::Make(rtDriveCount));
    EXPECT_TRUE(count && count->ok);
    // Stopping the harness is what ends ServiceExecute.
    h.Stop();
  });
  EXPECT_EQ(service.ServiceExecute(h.environment()), 0);
  client.join();
  EXPECT_EQ(service.Port(), port);
  EXPECT_EQ(h.Output(), "");
}

TEST(StreamService, UnitRunsTheProgramFromItsFolderWithThePortCapability) {
  const auto text = ServiceUnitText("/opt/pellium 4/driveserver%1");
  ASSERT_TRUE(text);
  // The path with a space is quoted in ExecStart, and % is doubled so systemd does not expand it;
  // WorkingDirectory is the program's folder, unquoted.
  EXPECT_NE(text->find("ExecStart=\"/opt/pellium 4/driveserver%%1\"\n"), std::string::npos);
  EXPECT_NE(text->find("WorkingDirectory=/opt/pellium 4\n"), std::string::npos);
  EXPECT_NE(text->find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
  EXPECT_NE(text->find("WantedBy=multi-user.target\n"), std::string::npos);
  // Not root: a user of its own that reads the disks through the disk group, and a sandbox
  // that leaves the block devices readable.
  for (const char* line : {"DynamicUser=yes\n", "SupplementaryGroups=disk\n",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "NoNewPrivileges=yes\n",
                           "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
                           "DevicePolicy=closed\n", "DeviceAllow=block-* r\n", "UMask=0077\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  // Settings that must be absent from the unit.
  for (const char* hiding : {"PrivateDevices=yes", "PrivateUsers=yes", "\nUser=root"}) {
    EXPECT_EQ(text->find(hiding), std::string::npos) << hiding;
  }
  // Refused paths: a bare name, an embedded newline that would add a line to the unit, quotes, a
  // backslash and a control character.
  for (const char* bad : {"driveserver", "/opt/a\nExecStartPre=/bin/sh", "/opt/a\"b", "/opt/a\\b",
                          "/opt/a'b", "/opt/\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ServiceUnitText(bad));
  }
}

// A command's output and standard error, and its exit status.
struct Captured {
  std::string output;
  int status = -1;
};
Captured Capture(const std::string& command) {
  Captured c;
  // Standard error goes into the same pipe; status stays -1 when popen fails or the command does
  // not exit normally.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return c;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) c.output.append(chunk, n);
  const int status = ::pclose(pipe);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// A program that root owns in folders only root can write, as INSTALL demands.
const std::string kTrustedProgram = "/usr/bin/true";

// A systemctl stand-in that appends its arguments to a log and exits with a set code.
struct RecordingSystemctl {
  // Writes a shell script that appends its arguments, one line per call, to the log and exits with
  // exit_code; owner_all lets the owner run it.
  explicit RecordingSystemctl(const TempFolder& folder, int exit_code = 0)
      : path((folder.path() / "systemctl").string()), log(folder.path() / "systemctl.log") {
    std::ofstream script(path);
    script << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\nexit " << exit_code << "\n";
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string Calls() const { return ReadWholeFile(log); }
  std::string path;
  std::filesystem::path log;
};

TEST(StreamService, InstallWritesAndEnablesTheUnitUninstallStopsDisablesAndRemovesIt) {
  TempFolder root;
  TempFolder tools;
  RecordingSystemctl systemctl(tools);
  const ServiceHost host{.root = root.path().string(), .systemctl = systemctl.path};
  // The unit goes under host.root, so nothing is written to the real system folders.
  const std::string unit = (root.path() / "etc/systemd/system/pellium-stream-server.service");
  EXPECT_EQ(ServiceUnitPath(host), unit);

  const ServiceResult installed = InstallService(host, kTrustedProgram);
  EXPECT_TRUE(installed.ok) << installed.message;
  EXPECT_NE(installed.message.find(unit), std::string::npos);
  EXPECT_EQ(ReadWholeFile(unit), *ServiceUnitText(kTrustedProgram));
  EXPECT_EQ(std::filesystem::status(unit).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // Install reloads systemd before enabling the unit.
  EXPECT_EQ(systemctl.Calls(), "daemon-reload\nenable pellium-stream-server.service\n");

  const ServiceResult removed = UninstallService(host);
  EXPECT_TRUE(removed.ok) << removed.message;
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Uninstall stops and disables the unit, then reloads again after removing the file.
  EXPECT_EQ(systemctl.Calls(),
            "daemon-reload\nenable pellium-stream-server.service\n"
            "stop pellium-stream-server.service\ndisable pellium-stream-server.service\n"
            "daemon-reload\n");

  const ServiceResult again = UninstallService(host);
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.message.find("not installed"), std::string::npos);
}

TEST(StreamService, FailuresAreReportedNotSwallowed) {
  TempFolder root;
  TempFolder tools;
  {
    RecordingSystemctl failing(tools, 1);
    const ServiceHost host{.root = root.path().string(), .systemctl = failing.path};
    const ServiceResult r = InstallService(host, kTrustedProgram);
    EXPECT_FALSE(r.ok);
    // With every systemctl call failing, the first one, daemon-reload, is named together with its
    // exit code.
    EXPECT_NE(r.message.find("systemctl daemon-reload failed (exit code 1)"), std::string::npos)
        << r.message;
  }
  {
    const ServiceHost host{.root = root.path().string(),
                           .systemctl = (tools.path() / "missing").string()};
    const ServiceResult r = InstallService(host, kTrustedProgram);
    EXPECT_FALSE(r.ok);
    // A systemctl path that does not exist fails to start and is reported.
    EXPECT_NE(r.message.find("could not start"), std::string::npos) << r.message;
  }
  {
    // The unit's folder cannot be made: a file stands where it would go.
    TempFolder blocked;
    // A file named etc keeps the unit's folder from being created.
    std::ofstream(blocked.path() / "etc") << "a file";
    const ServiceHost host{.root = blocked.path().string(), .systemctl = "/bin/true"};
    const ServiceResult r = InstallService(host, kTrustedProgram);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("cannot write"), std::string::npos) << r.message;
  }
  const ServiceHost host{.root = root.path().string(), .systemctl = "/bin/true"};
  const ServiceResult r = InstallService(host, "relative/driveserver");
  EXPECT_FALSE(r.ok);
  // The test only requires that a relative program is refused and never written into a unit.
  EXPECT_FALSE(std::filesystem::exists(ServiceUnitPath(host)) &&
               ReadWholeFile(ServiceUnitPath(host)).find("relative") != std::string::npos);
}

// INSTALL refuses a program that others than root could change: whoever could would run as
// the service, with its access to the disks.
TEST(StreamService, InstallRefusesAProgramOthersCouldChange) {
  TempFolder root;
  const ServiceHost host{.root = root.path().string(), .systemctl = "/bin/true"};
  TempFolder place;  // root's own folder (0700) in /tmp, which everyone may write
  const auto copy = [&](const std::filesystem::path& to, uint32_t mode) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(kTrustedProgram, to);
    std::filesystem::permissions(to, std::filesystem::perms(mode));
    return to.string();
  };
  // The copies owned by root, and the chown, are only possible when running as root.
  const bool root_user = EffectiveUser() == 0;
  struct Case {
    std::string program;
    std::string reason;  // what the message must name
  };
  std::vector<Case> cases = {{"/usr/bin/missing-driveserver", "cannot be found"}};
  if (root_user) {
    // (A user's copy is refused for its owner first: the case below.)
    cases.push_back({copy(place.path() / "a" / "driveserver", 0755),
                     "the folder /tmp can be written by others"});
    const std::string writable = copy(place.path() / "b" / "driveserver", 0775);
    cases.push_back({writable, "the program " + writable + " can be written by its group"});
    const std::string foreign = copy(place.path() / "c" / "driveserver", 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign, "the program " + foreign + " is owned by user 65534, not root"});
    const auto open_folder = place.path() / "d";
    const std::string in_open_folder = copy(open_folder / "driveserver", 0755);
    // The folder is opened after the copy, so only its mode causes the refusal.
    std::filesystem::permissions(open_folder, std::filesystem::perms(0777));
    cases.push_back(
        {in_open_folder, "the folder " + open_folder.string() + " can be written by others"});
  } else {
    const std::string own = copy(place.path() / "e" / "driveserver", 0755);
    // Without root the copy belongs to the test's own user, and install refuses it for its owner.
    cases.push_back({own, "the program " + own + " is owned by user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ServiceResult r = InstallService(host, c.program);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
    // No refusal leaves a unit file behind.
    EXPECT_FALSE(std::filesystem::exists(ServiceUnitPath(host)));
  }
}

// systemd's own check of the unit, and its rating of the sandbox, offline.
TEST(StreamService, SystemdAcceptsTheUnitAndRatesItsSandboxSafe) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  // Skipped where systemd-analyze is not installed.
  if (!IsExecutableFile(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  TempFolder root;
  TempFolder tools;
  RecordingSystemctl systemctl(tools);
  const ServiceHost host{.root = root.path().string(), .systemctl = systemctl.path};
  ASSERT_TRUE(InstallService(host, kTrustedProgram).ok);
  const std::string unit = ServiceUnitPath(host);
  const Captured verify = Capture(analyze + " verify '" + unit + "'");
  EXPECT_EQ(verify.status, 0) << verify.output;

  // The offline security rating of the unit file, run without a pager.
  const Captured security = Capture(analyze + " security --offline=true --no-pager '" + unit + "'");
  // "-> Overall exposure level for pellium-stream-server.service: 1.8 OK"
  const std::string marker = "Overall exposure level for ";
  const size_t at = security.output.find(marker);
  ASSERT_NE(at, std::string::npos) << security.output;
  const size_t colon = security.output.find(": ", at);
  ASSERT_NE(colon, std::string::npos);
  // The number after ": " is parsed: "1.8 OK" gives 1.8, which must be below 4.0.
  const double exposure = std::stod(security.output.substr(colon + 2));
  EXPECT_LT(exposure, 4.0) << security.output.substr(at);
}

}  // namespace
}  // namespace ds
