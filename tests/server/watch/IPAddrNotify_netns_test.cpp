// The whole watcher on the real rtnetlink notice: a child process makes a fresh network
// namespace with an interface of its own (dummy, else veth), starts a server on this
// machine's adapters, lets a client handshake through that interface's address, changes the
// address and expects the client to be told the new one. Skips where namespaces are not
// allowed.
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fake/FakeDevices.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"

extern char** environ;

namespace ds {
namespace {

constexpr int kSkip = 77;
// Set in the environment of the child that runs the server in its namespace.
constexpr const char* kChildVariable = "DS_TEST_ADDRESS_CHANGE_CHILD";

bool RunCommand(const char* command) { return std::system(command) == 0; }

int ServerInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kSkip;
  ::alarm(120);
  if (!RunCommand("ip link set lo up")) return kSkip;
  if (!RunCommand("ip link add ds0 type dummy 2>/dev/null") &&
      !RunCommand("ip link add ds0 type veth peer name ds1 2>/dev/null"))
    return kSkip;
  if (!RunCommand("ip addr add 10.9.8.7/24 dev ds0 && ip link set ds0 up")) return kSkip;

  FakeDeviceNamespace names;
  FakeBlockDeviceProbe probe;
  DeviceLayer layer{names, probe};
  StreamServerConfig config;
  config.layer = &layer;
  config.notify_delay_ms = 0;
  TUDPServer_StreamCollector server(std::move(config));
  server.Init();
  server.Load();
  if (!server.WaitForLoad(60000)) return 2;
  testing::RawClient client(server.Port());
  if (!client.Handshake(nullptr, "10.9.8.7")) return 3;
  if (server.Clients().empty() || server.Clients()[0].LocalMac.empty()) return 4;
  if (!RunCommand("ip addr del 10.9.8.7/24 dev ds0 && ip addr add 10.9.8.8/24 dev ds0")) return 5;
  // The deletion may be reported alone first (no datagram for a lost address): wait for the
  // one that names the new address.
  for (;;) {
    const auto d = client.ReceiveUnsolicited(60000);
    if (!d) return 6;
    if (testing::RawClient::IsSealedNotice(*d, server.InstanceId(), "10.9.8.8")) return 0;
  }
}

TEST(AddressChangeInNamespace, AClientIsToldTheNewAddressOfItsInterface) {
  // The child is this test program started afresh (its own start-up, no thread of this one
  // left half-way, as a fork of a process with threads would), running only this case.
  if (std::getenv(kChildVariable) != nullptr) ::_exit(ServerInNamespace());
  if (!RunCommand("command -v ip >/dev/null 2>&1")) GTEST_SKIP() << "the ip tool is not installed";
  std::string program = "/proc/self/exe";
  std::string filter =
      "--gtest_filter=AddressChangeInNamespace.AClientIsToldTheNewAddressOfItsInterface";
  char* argv[] = {program.data(), filter.data(), nullptr};
  std::vector<std::string> env_text{std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "network namespaces are not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ds
