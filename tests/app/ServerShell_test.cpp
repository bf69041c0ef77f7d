#include "app/shell/ServerShell.h"

#include <gtest/gtest.h>

#include "foundation/system/Utils.h"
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

}  // namespace
}  // namespace ds
