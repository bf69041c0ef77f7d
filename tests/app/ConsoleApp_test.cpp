#include "app/shell/ConsoleApp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string_view>
#include <thread>

#include "app/shell/StreamService.h"
#include "platform/WinError.h"
#include "platform/fake/FakeDevices.h"
#include "platform/fake/FakeMachine.h"
#include "platform/fake/FakeRegistry.h"
#include "tests/app/ShellHarness.h"
#include "tests/server/ServerHarness.h"

namespace ds {
namespace {

using testing::RawClient;
using testing::ShellHarness;

// A network whose every port the system refuses to this process, as it refuses a port below
// 1024 to a process without root.
class NoPermissionNetwork final : public UdpNetwork {
 public:
  UdpOpenResult Open(const UdpSocketOptions& options) override {
    return {nullptr, UdpBindError::kCannotBind,
            Status(kErrorAccessDenied, "UDP port " + std::to_string(options.port) +
                                           ": bind failed: Permission denied")};
  }
  std::optional<uint32_t> Resolve(const std::string&) override { return std::nullopt; }
};

// The port of the "Ready on Port " line.
uint16_t ReadyPort(const std::string& output) {
  const std::string tag = "Ready on Port ";
  const size_t at = output.find(tag);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(output.substr(at + tag.size())));
}

TEST(ConsoleApp, LinesEndInCarriageReturnLineFeed) {
  std::string out;
  TConsoleApp console([&](std::string_view s) { out += s; });
  console.Write("a");
  console.WriteLn("b");
  console.WriteLines("one\ntwo\r\n\nlast");
  console.WriteLines("ends\n");
  EXPECT_EQ(out, "ab\r\none\r\ntwo\r\n\r\nlast\r\nends\r\n");
}

TEST(ConsoleApp, BannerSystemLinesStatusAndLogThenAStopSignalEndsItCleanly) {
  ShellHarness h;
  std::thread client([&] {
    h.WaitForOutput("Ready on Port ");
    RawClient c(ReadyPort(h.Output()));
    EXPECT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
    EXPECT_TRUE(c.Handshake());
    h.WaitForOutput("New Connection - Peer IP: 127.0.0.1");
    h.Stop();
  });
  EXPECT_EQ(RunConsole(0, h.environment()), 0);
  client.join();
  const std::string out = h.Output();
  const std::string head = "Initialising...\r\n\r\nPellium Stream Server v4.1.0 - Pellium\r\n" +
                           std::string(37, '=') + "\r\nInstance:                {";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  // The key is looked for where the server looks: its working folder.
  for (const std::string& line : std::vector<std::string>{
           "\r\nComputer:                SHELLHOST\r\n", "\r\nProcessID:               4242\r\n",
           "\r\nMemory:                  1.00 GB / 2.00 GB\r\n",
           "\r\nAdministrator Access:    YES\r\nPublic Key:              none at " +
               std::filesystem::absolute(kPublicKeyFile).string() +
               ": answers are not encrypted\r\n",
           "\r\nIP Addresses:\r\n", "\r\n  Drives Found: 2\r\n", "\r\nReady on Port "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  }
  EXPECT_EQ(out.find("Exiting..."), std::string::npos);   // only a client's stop says it
  EXPECT_EQ(out.find("Cannot open"), std::string::npos);  // every mapped drive opens
  // Every line break is CR LF.
  for (size_t i = out.find('\n'); i != std::string::npos; i = out.find('\n', i + 1))
    EXPECT_EQ(out[i - 1], '\r');
}

TEST(ConsoleApp, AClientsStopRequestEndsItAfterExiting) {
  ShellHarness h;
  h.machine().effective_user_id = 1000;
  h.machine().group_names = {"sudo"};
  std::thread client([&] {
    h.WaitForOutput("Ready on Port ");
    RawClient c(ReadyPort(h.Output()));
    EXPECT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
    EXPECT_TRUE(c.Handshake());
    EXPECT_TRUE(c.Send(RawClient::Make(rtStopServer))->ok);
  });
  EXPECT_EQ(RunConsole(0, h.environment()), 0);
  client.join();
  const std::string out = h.Output();
  EXPECT_NE(out.find("\r\nAdministrator Access:    ** NO **\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nExiting...\r\n"), std::string::npos) << out;
}

TEST(ConsoleApp, QuietWritesNothingAndKeepsServingAfterAStopRequest) {
  ShellHarness h;
  const uint16_t port = [] {
    UdpSocketOptions options;
    auto probe = DefaultUdpNetwork().Open(options);
    return probe.socket ? probe.socket->Port() : uint16_t{0};
  }();
  ASSERT_NE(port, 0);
  std::thread client([&] {
    RawClient c(port);
    // The server may not be listening yet: ask until it answers.
    std::optional<testing::RawAnswer> connected;
    while (!connected) connected = c.Send(RawClient::Make(rtConnect), 200);
    EXPECT_TRUE(c.Handshake());
    EXPECT_TRUE(c.Send(RawClient::Make(rtStopServer))->ok);
    const auto count = c.Send(RawClient::Make(rtDriveCount));
    EXPECT_TRUE(count && count->ok);
    h.Stop();
  });
  EXPECT_EQ(RunQuiet(port, h.environment()), 0);
  client.join();
  EXPECT_EQ(h.Output(), "");
}

// Eleven ports held by this test: the console says the asked port failed, then one line
// naming every port tried and what to do, and ends with a failure before it loads the drives;
// the quiet and service shells write that one line and end with a failure too.
TEST(ConsoleApp, EveryPortInUseEndsEveryShellWithAFailureThatNamesThePortsTried) {
  std::vector<std::unique_ptr<UdpSocket>> held;
  int32_t base = 0;
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    const int32_t candidate = 20000 + static_cast<int32_t>(rng() % 40000);
    held.clear();
    for (const int32_t p : PortsTried(candidate)) {
      UdpSocketOptions options;
      options.port = static_cast<uint16_t>(p);
      auto opened = DefaultUdpNetwork().Open(options);
      if (!opened.socket) break;
      held.push_back(std::move(opened.socket));
    }
    if (held.size() == 11) base = candidate;
  }
  ASSERT_NE(base, 0);
  std::string ports;
  for (int i = 0; i <= 10; ++i) ports += (i ? ", " : "") + std::to_string(base + 10 * i);
  const std::string line =
      "Cannot bind UDP port " + ports +
      ": in use by another program; stop it, or give another port with /P:\r\n";
  FakeRegistry registry;
  TPLStreamService service(registry);
  service.SetPort(base);
  struct Case {
    const char* shell;
    std::function<int(ShellEnvironment&)> run;
    std::string output;  // the end of it: the whole of it but for the console
  };
  const Case cases[] = {
      {"console", [&](ShellEnvironment& e) { return RunConsole(base, e); },
       "\r\nServer Failed - Port " + std::to_string(base) + " in use?\r\n" + line},
      {"quiet", [&](ShellEnvironment& e) { return RunQuiet(base, e); }, line},
      {"service", [&](ShellEnvironment& e) { return service.ServiceExecute(e); }, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    ShellHarness h;  // its stop never comes: the shell ends by itself
    EXPECT_EQ(c.run(h.environment()), 1);
    const std::string out = h.Output();
    if (std::string_view(c.shell) == "console") {
      ASSERT_GE(out.size(), c.output.size());
      EXPECT_EQ(out.substr(out.size() - c.output.size()), c.output) << out;
      EXPECT_NE(out.find("\r\nAdministrator Access:    "), std::string::npos) << out;
      EXPECT_EQ(out.find("Loading Drives"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.output);
    }
  }
}

// A port refused for lack of root: the console says permission first, not "in use?".
TEST(ConsoleApp, APortNotPermittedSaysPermissionFirst) {
  NoPermissionNetwork network;
  ShellHarness h;
  h.environment().server.network = &network;
  EXPECT_EQ(RunConsole(443, h.environment()), 1);
  const std::string out = h.Output();
  const std::string end =
      "\r\nServer Failed - Permission denied for Port 443 (ports below 1024 need root or "
      "CAP_NET_BIND_SERVICE)\r\nCannot bind UDP port 443, 453, 463, 473, 483, 493, 503, 513, "
      "523, 533, 543: permission denied: ports below 1024 need root or CAP_NET_BIND_SERVICE; run "
      "as root, or give a port above 1023 with /P:\r\n";
  ASSERT_GE(out.size(), end.size()) << out;
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
  EXPECT_EQ(out.find("in use"), std::string::npos) << out;
}

// A port taken: the log says which port was asked for and which one serves; "Ready on Port"
// comes once, though the server goes from idle to reading and back.
TEST(ConsoleApp, AMovedPortIsLoggedAndReadyIsSaidOnce) {
  ShellHarness h;
  auto taken = DefaultUdpNetwork().Open(UdpSocketOptions{}).socket;
  ASSERT_NE(taken, nullptr);
  const int32_t asked = taken->Port();
  std::thread client([&] {
    h.WaitForOutput("Ready on Port ");
    RawClient c(ReadyPort(h.Output()));
    EXPECT_TRUE(c.Handshake());
    const int32_t instance = c.Open(0);
    EXPECT_NE(instance, 0);
    // A speed test reads (the status goes to reading) and is answered once the status is idle
    // again and the console has had that event.
    TRequest speed;
    speed.ReqType = rtTestDriveSpeed;
    EncodeSpeedTestRequest({instance, 30}, speed);
    const auto answer = c.Send(speed);
    EXPECT_TRUE(answer && answer->ok);
    h.Stop();
  });
  EXPECT_EQ(RunConsole(asked, h.environment()), 0);
  client.join();
  const std::string out = h.Output();
  const int32_t serving = ReadyPort(out);
  EXPECT_GT(serving, asked);
  EXPECT_EQ(out.find("Ready on Port "), out.rfind("Ready on Port ")) << out;
  const std::string moved = "\r\nPort Moved - UDP port " + std::to_string(asked) +
                            " was asked for, but it is in use by another program";
  const size_t at = out.find(moved);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at + 2, out.find("\r\n", at + 2) - at - 2);
  EXPECT_TRUE(line.ends_with("; serving on port " + std::to_string(serving))) << line;
}

TEST(ConsoleApp, PortsTriedStopAtTheLastPort) {
  EXPECT_EQ(PortsTried(443).size(), 11u);
  EXPECT_EQ(PortsTried(443).back(), 543);
  EXPECT_EQ(PortsTried(65500), (std::vector<int32_t>{65500, 65510, 65520, 65530}));
}

TEST(ConsoleApp, ADriveThatCannotBeOpenedIsNamedWithTheFix) {
  ShellHarness h;
  std::filesystem::remove(h.folder() / "disk1.img");
  std::ofstream(h.map_file()) << "mode = exclusive\nPHYSICALDRIVE0 = disk0.img\n"
                                 "PHYSICALDRIVE1 = disk1.img\n";
  DeviceLayerConfig config;
  config.map_file = h.map_file().string();
  LinuxDeviceNamespace names(config);
  LinuxBlockDeviceProbe probe(config);
  DeviceLayer layer{names, probe};
  const auto lines = DeviceAccessLines(layer, h.machine());
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines[0].rfind("Cannot open \\\\.\\PHYSICALDRIVE1 (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("): No such file or directory; check the file named in the device map"),
            std::string::npos)
      << lines[0];
  // The drive is named once, and the system's reason is given as text.
  EXPECT_EQ(lines[0].find("PHYSICALDRIVE1", lines[0].find("PHYSICALDRIVE1") + 1), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("errno"), std::string::npos) << lines[0];
}

TEST(ConsoleApp, RunningAsRootIsOfferedOnlyToAProcessThatIsNotRoot) {
  struct Case {
    int open_error;
    uint32_t user;
    const char* reason;
    bool offers_root;
  };
  for (const Case& c :
       {Case{EACCES, 1000, "Permission denied", true}, Case{EACCES, 0, "Permission denied", false},
        Case{EPERM, 1000, "Operation not permitted", true},
        Case{EPERM, 0, "Operation not permitted", false},
        Case{EIO, 1000, "Input/output error", false}}) {
    SCOPED_TRACE(c.reason + std::string(" as user ") + std::to_string(c.user));
    FakeDeviceNamespace names;
    names.AddDrive("\\\\.\\PHYSICALDRIVE0", std::vector<uint8_t>(512))->open_error = c.open_error;
    FakeBlockDeviceProbe probe;
    DeviceLayer layer{names, probe};
    FakeMachine machine;
    machine.effective_user_id = c.user;
    const auto lines = DeviceAccessLines(layer, machine);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("): ") + c.reason + "; "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("run as root") != std::string::npos, c.offers_root) << lines[0];
    EXPECT_NE(lines[0].find("DS_DEVICE_MAP"), std::string::npos) << lines[0];
  }
}

// A stop ends the check before its next drive; one that came before the check ended, or
// just as it ended, wins whichever thread looks first: the check says stopped (so the load is
// never started) and the layer opens nothing more.
TEST(ConsoleApp, TheDeviceCheckEndsAtAStop) {
  const auto drives = [](FakeDeviceNamespace& names, int open_error) {
    for (const char* name : {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1"})
      names.AddDrive(name, std::vector<uint8_t>(512))->open_error = open_error;
  };
  FakeBlockDeviceProbe probe;
  FakeMachine machine;
  {
    FakeDeviceNamespace names;
    drives(names, ENOENT);
    DeviceLayer layer{names, probe};
    int asked = 0;
    const auto lines = DeviceAccessLines(layer, machine, [&] { return ++asked > 1; });
    EXPECT_EQ(lines.size(), 1u);  // the second drive is not opened
    const auto all = CheckDeviceAccess(layer, machine, [] { return false; });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
    EXPECT_FALSE(names.Stopping());
  }
  // Repeated: the helper may end before the main thread's first look, or after it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FakeDeviceNamespace names;
    drives(names, 0);
    DeviceLayer layer{names, probe};
    EXPECT_FALSE(CheckDeviceAccess(layer, machine, [] { return true; }).has_value());
    EXPECT_TRUE(names.Stopping());
    EXPECT_FALSE(layer.names.Open("\\\\.\\PHYSICALDRIVE0").handle);
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FakeDeviceNamespace names;
    drives(names, 0);
    // The stop comes as the last drive is opened: before or after the helper ends.
    std::atomic<int> opens{0};
    testing::HookedNamespace hooked(names, [&] { ++opens; }, {});
    DeviceLayer layer{hooked, probe};
    EXPECT_FALSE(CheckDeviceAccess(layer, machine, [&] { return opens.load() == 2; }).has_value());
    EXPECT_TRUE(names.Stopping());
  }
}

// The server's loads, counted: each one reads the naming notices first, on its own thread.
class LoadCountingNamespace final : public DeviceNamespace {
 public:
  void Refresh() override { FNames.Refresh(); }
  std::optional<DeviceTarget> Resolve(std::string_view name, Status* status) override {
    return FNames.Resolve(name, status);
  }
  OpenResult Open(std::string_view name) override { return FNames.Open(name); }
  uint32_t DriveType(char letter) override { return FNames.DriveType(letter); }
  std::vector<DeviceTarget> List() override { return FNames.List(); }
  std::vector<std::string> Notices() override {
    ++FLoads;
    return {};
  }
  void StopOpening() override { FNames.StopOpening(); }
  int Loads() const { return FLoads.load(); }

 private:
  FakeDeviceNamespace FNames;
  std::atomic<int> FLoads{0};
};

// The console, quiet and service shells, each run on port 0 of an environment.
struct ShellRun {
  const char* what;
  std::function<int(ShellEnvironment&)> run;
};
std::vector<ShellRun> EveryShell() {
  return {
      {"console", [](ShellEnvironment& e) { return RunConsole(0, e); }},
      {"quiet", [](ShellEnvironment& e) { return RunQuiet(0, e); }},
      {"service",
       [](ShellEnvironment& e) {
         FakeRegistry registry;
         TPLStreamService service(registry);
         // The service takes 443 for port 0, which only root may bind: a free port instead.
         uint16_t port = 0;
         if (auto probe = DefaultUdpNetwork().Open(UdpSocketOptions{}); probe.socket) {
           port = probe.socket->Port();
         }
         service.SetPort(port);
         return service.ServiceExecute(e);
       }},
  };
}

// A stop that came before the load: no shell starts the load after it. Beside it, the same
// shells left to load end once the load is seen, so the count sees a load that starts.
TEST(ConsoleApp, NoShellStartsTheLoadAfterAStop) {
  const std::vector<ShellRun> cases = EveryShell();
  for (const ShellRun& k : cases) {
    for (const bool stopped : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (stopped ? ", stopped first" : ", loading"));
      ShellHarness h;
      LoadCountingNamespace names;
      FakeBlockDeviceProbe probe;
      DeviceLayer layer{names, probe};
      h.environment().server.layer = &layer;
      h.environment().stop_requested = [&] { return stopped || names.Loads() > 0; };
      EXPECT_EQ(k.run(h.environment()), 0);
      EXPECT_EQ(names.Loads(), stopped ? 0 : 1);
    }
  }
}

// A key folder that others can write: every shell says why the server does not start and
// ends with a failure, without listening.
TEST(ConsoleApp, EveryShellEndsWithAFailureWhenTheKeysFolderCannotBeTrusted) {
  const std::vector<ShellRun> cases = EveryShell();
  for (const ShellRun& k : cases) {
    SCOPED_TRACE(k.what);
    ShellHarness h;
    const auto open = std::filesystem::canonical(h.folder()) / "open";
    std::filesystem::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    h.environment().server.public_key_file = (open / "public_key.pem").string();
    EXPECT_EQ(k.run(h.environment()), 1);
    const std::string out = h.Output();
    EXPECT_NE(out.find("Server Not Started - the key file " + (open / "public_key.pem").string() +
                       " would lie where others than this program's user and root could change "
                       "it: the folder " +
                       open.string() + " can be written by others (permissions 0777); fix: " +
                       "chmod go-w " + open.string()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Ready on Port"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ds
