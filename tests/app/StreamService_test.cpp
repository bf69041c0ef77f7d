#include "app/shell/StreamService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ProcessControl.h"
#include "platform/fake/FakeRegistry.h"
#include "tests/app/ShellHarness.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadWholeFile;
using testing::TempFolder;

const std::string kServiceKey = std::string(kServicesKey) + kServiceName;

TEST(StreamService, PortFromCommandLineOrUDPPortValue) {
  struct Case {
    int32_t command_line;             // -1: no "/P:"
    std::optional<int32_t> udp_port;  // the registry value
    int32_t served;
  };
  const Case cases[] = {
      {-1, std::nullopt, 443}, {-1, 0, 443},   {-1, 9000, 9000},           {-1, 70000, 443},
      {8000, 9000, 8000},      {0, 9000, 443}, {70000, std::nullopt, 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command_line) + " " + std::to_string(c.udp_port.value_or(-2)));
    FakeRegistry registry;
    if (c.udp_port) {
      registry.WriteValue(RegistryRoot::kLocalMachine, kServiceKey, "UDPPort",
                          RegistryValue::Integer(*c.udp_port));
    }
    TPLStreamService service(registry);
    EXPECT_EQ(service.Port(), -1);
    service.SetPort(c.command_line);
    EXPECT_EQ(service.ServicePort(), c.served);
  }
}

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
    EXPECT_TRUE(c.Send(testing::RawClient::Make(rtStopServer))->ok);
    const auto count = c.Send(testing::RawClient::Make(rtDriveCount));
    EXPECT_TRUE(count && count->ok);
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
  EXPECT_NE(text->find("ExecStart=\"/opt/pellium 4/driveserver%%1\"\n"), std::string::npos);
  EXPECT_NE(text->find("WorkingDirectory=/opt/pellium 4\n"), std::string::npos);
  EXPECT_NE(text->find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
  EXPECT_NE(text->find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_EQ(text->find("User="), std::string::npos);  // root: it reads the disks
  for (const char* bad : {"driveserver", "/opt/a\nExecStartPre=/bin/sh", "/opt/a\"b", "/opt/a\\b",
                          "/opt/a'b", "/opt/\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ServiceUnitText(bad));
  }
}

// A systemctl stand-in that appends its arguments to a log and exits with a set code.
struct RecordingSystemctl {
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
  const std::string unit = (root.path() / "etc/systemd/system/pellium-stream-server.service");
  EXPECT_EQ(ServiceUnitPath(host), unit);

  const ServiceResult installed = InstallService(host, "/opt/pellium/driveserver");
  EXPECT_TRUE(installed.ok) << installed.message;
  EXPECT_NE(installed.message.find(unit), std::string::npos);
  EXPECT_EQ(ReadWholeFile(unit), *ServiceUnitText("/opt/pellium/driveserver"));
  EXPECT_EQ(std::filesystem::status(unit).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(systemctl.Calls(), "daemon-reload\nenable pellium-stream-server.service\n");

  const ServiceResult removed = UninstallService(host);
  EXPECT_TRUE(removed.ok) << removed.message;
  EXPECT_FALSE(std::filesystem::exists(unit));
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
    const ServiceResult r = InstallService(host, "/opt/pellium/driveserver");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("systemctl daemon-reload failed (exit code 1)"), std::string::npos)
        << r.message;
  }
  {
    const ServiceHost host{.root = root.path().string(),
                           .systemctl = (tools.path() / "missing").string()};
    const ServiceResult r = InstallService(host, "/opt/pellium/driveserver");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("could not start"), std::string::npos) << r.message;
  }
  {
    // The unit's folder cannot be made: a file stands where it would go.
    TempFolder blocked;
    std::ofstream(blocked.path() / "etc") << "a file";
    const ServiceHost host{.root = blocked.path().string(), .systemctl = "/bin/true"};
    const ServiceResult r = InstallService(host, "/opt/pellium/driveserver");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("cannot write"), std::string::npos) << r.message;
  }
  const ServiceHost host{.root = root.path().string(), .systemctl = "/bin/true"};
  const ServiceResult r = InstallService(host, "relative/driveserver");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(std::filesystem::exists(ServiceUnitPath(host)) &&
               ReadWholeFile(ServiceUnitPath(host)).find("relative") != std::string::npos);
}

// systemd's own check of the unit, where the tool exists.
TEST(StreamService, SystemdAcceptsTheUnit) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!IsExecutableFile(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  TempFolder root;
  TempFolder tools;
  RecordingSystemctl systemctl(tools);
  // ExecStart must name an executable that exists: a copy of a system program.
  const auto program = tools.path() / "drive server";
  std::filesystem::copy_file("/bin/true", program);
  const ServiceHost host{.root = root.path().string(), .systemctl = systemctl.path};
  ASSERT_TRUE(InstallService(host, program.string()).ok);
  const ProgramRun run = RunProgram(analyze, {"verify", ServiceUnitPath(host)});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace ds
