#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace ds {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two ends of a pipe, each owned by nobody yet.
std::pair<int, int> MakePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
  const auto [read_end, write_end] = MakePipe();
  {
    UniqueFd owner(read_end);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), read_end);
  }
  EXPECT_FALSE(IsOpen(read_end));

  // Moved: the source holds nothing and the target closes the descriptor once.
  UniqueFd first(write_end);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), write_end);
  EXPECT_TRUE(IsOpen(write_end));
  second.Reset();
  EXPECT_FALSE(IsOpen(write_end));
  second.Reset();  // nothing held: nothing closed
  EXPECT_FALSE(second.valid());
}

TEST(UniqueFd, MoveAssignmentClosesTheOldDescriptorAndReleaseHandsOver) {
  const auto [a, b] = MakePipe();
  UniqueFd target(a);
  target = UniqueFd(b);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_TRUE(IsOpen(b));

  UniqueFd& same = target;
  target = std::move(same);  // assigning to itself keeps the descriptor open
  EXPECT_TRUE(IsOpen(b));

  const int released = target.Release();
  EXPECT_EQ(released, b);
  EXPECT_FALSE(target.valid());
  { UniqueFd gone(std::move(target)); }
  EXPECT_TRUE(IsOpen(b));  // released: the caller closes it
  ::close(released);

  EXPECT_FALSE(UniqueFd(-5).valid());  // a negative value holds nothing
  EXPECT_EQ(UniqueFd(-5).get(), -1);
}

}  // namespace
}  // namespace ds
