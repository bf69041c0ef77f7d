// The rtnetlink address-change watch in a fresh network namespace: a child process makes the
// namespace, adds an interface (a dummy one, else a veth pair, else an address on its
// loopback, whatever the kernel offers) and changes its address; the watch must wake for it,
// and Cancel must end a wait at once. Skips where namespaces are not allowed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/AddressChanges.h"

namespace ds {
namespace {

constexpr int kSkip = 77;

bool RunCommand(const char* command) { return std::system(command) == 0; }

// The child's body; its exit code is the result.
int InNamespace() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kSkip;
  ::alarm(60);  // a notice that never comes fails instead of hanging
  auto watch = NewAddressChangeWatch();
  if (!watch->Open().ok()) return 2;
  if (!RunCommand("ip link add ds0 type dummy 2>/dev/null") &&
      !RunCommand("ip link add ds0 type veth peer name ds1 2>/dev/null")) {
    if (!RunCommand("ip link set lo up")) return kSkip;
    if (watch->Wait() != AddressChangeWait::kChanged) return 3;
    if (!RunCommand("ip addr add 10.9.8.7/8 dev lo")) return kSkip;
  } else {
    if (watch->Wait() != AddressChangeWait::kChanged) return 3;
    if (!RunCommand("ip addr add 10.9.8.7/24 dev ds0")) return 4;
  }
  if (watch->Wait() != AddressChangeWait::kChanged) return 5;
  // A wait with nothing to report ends when another thread cancels it.
  std::thread canceller([&] {
    ::usleep(50 * 1000);
    watch->Cancel();
  });
  const AddressChangeWait cancelled = watch->Wait();
  canceller.join();
  if (cancelled != AddressChangeWait::kCancelled) return 6;
  if (watch->Wait() != AddressChangeWait::kCancelled) return 7;
  return 0;
}

TEST(LinuxAddressChanges, ANewAddressInAFreshNamespaceWakesTheWatch) {
  if (!RunCommand("command -v ip >/dev/null 2>&1")) GTEST_SKIP() << "the ip tool is not installed";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(InNamespace());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "network namespaces are not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxAddressChanges, CancelBeforeWaitReturnsAtOnce) {
  auto watch = NewAddressChangeWatch();
  ASSERT_TRUE(watch->Open().ok());
  watch->Cancel();
  EXPECT_EQ(watch->Wait(), AddressChangeWait::kCancelled);
}

}  // namespace
}  // namespace ds
