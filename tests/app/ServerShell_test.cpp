#include "app/shell/ServerShell.h"

#include <gtest/gtest.h>

#include "foundation/system/Utils.h"
#include "platform/WinError.h"
#include "tests/app/ShellHarness.h"

namespace ds {
namespace {

using testing::ShellHarness;

// The loading thread hands every log line to the main thread and waits for it; the main
// thread frees the server, which joins that thread, without having drained a thing. Freed
// the plain way this never returns; FreeServer drains while it frees.
TEST(ServerShell, FreeingTheServerWhileItsThreadsWaitForTheMainThreadEnds) {
  ShellHarness h;
  MainThreadLoopScope loop;  // work for the main thread is queued, not run by its caller
  StreamServerConfig config = h.environment().server;
  auto server = std::make_unique<TUDPServer_StreamCollector>(config);
  std::vector<std::string> log;
  server->SetOnLogMessage([&log](TObject*, const std::string& line) {
    EXPECT_TRUE(IsMainThread());
    log.push_back(line);
  });
  server->Init();
  server->Load();  // its lines wait for the main thread
  FreeServer(std::move(server));
  EXPECT_NE(std::find(log.begin(), log.end(), "Loading Drives..."), log.end());
}

TEST(ServerShell, LabelsArePaddedAndTheGuidIsBraced) {
  EXPECT_EQ(PadLabel("Memory:", 10), "Memory:   ");
  EXPECT_EQ(PadLabel("Administrator Access: ", 20), "Administrator Access: ");
  GuidBytes g{};
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(InstanceGuidText(g), "{04030201-0605-0807-090A-0B0C0D0E0F10}");
}

TEST(ServerShell, MemoryThatCannotBeReadDoesNotStopTheShell) {
  ShellHarness h;
  h.machine().memory_status.reset();
  EXPECT_EQ(MemoryText(h.machine()), "unknown");
}

// No port could be bound: the first line says why for the port asked for. A port the system
// refused to this process says permission, whatever the ports after it met; only a port that
// another program holds says "in use?".
TEST(ServerShell, TheFailedLineSaysPermissionWhenTheAskedPortWasNotPermitted) {
  const Status in_use(kErrorBusy, "taken");
  const Status denied(kErrorAccessDenied, "denied");
  const std::string permission = " (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
  struct Case {
    std::vector<PortRefusal> refused;
    std::string console, window;
  };
  const Case cases[] = {
      {{{443, denied}, {453, denied}, {543, denied}},
       "Server Failed - Permission denied for Port 443" + permission,
       "Server Failed - Permission denied for Port 443" + permission},
      {{{1003, denied}, {1013, denied}, {1023, denied}, {1033, in_use}},
       "Server Failed - Permission denied for Port 1003" + permission,
       "Server Failed - Permission denied for Port 1003" + permission},
      {{{1003, in_use}, {1013, denied}},
       "Server Failed - Port 1003 in use?",
       "Server Failed - Port in use?"},
      {{{8443, in_use}, {8453, in_use}},
       "Server Failed - Port 8443 in use?",
       "Server Failed - Port in use?"},
      {{}, "Server Failed - Port 8443 in use?", "Server Failed - Port in use?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    EXPECT_EQ(ServerFailedLine(c.refused.empty() ? 8443 : c.refused.front().port, c.refused),
              c.console);
    EXPECT_EQ(ServerFailedLine(std::nullopt, c.refused), c.window);
  }
}

}  // namespace
}  // namespace ds
