/*
 * Checks TProcessList against the live machine and against a FakeMachine. FindProcess finds
 * nothing until CreateSnapshot has run, and a later snapshot replaces the earlier one entirely.
 * When listing fails, CreateSnapshot raises an Exception that carries the status message
 * unchanged.
 */
#include "foundation/system/ProcessList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/core/Exceptions.h"
#include "platform/WinError.h"
#include "platform/fake/FakeMachine.h"

namespace ds {
namespace {

TEST(TProcessList, SnapshotHoldsThisProcessAndItsParent) {
  TProcessList list;
  EXPECT_EQ(list.FindProcess(static_cast<uint32_t>(::getpid())), nullptr);  // no snapshot yet
  list.CreateSnapshot();
  const ProcessInfo* self = list.FindProcess(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_pid, static_cast<uint32_t>(::getppid()));
  // exe_name holds only the executable's file name, not its full path.
  EXPECT_EQ(self->exe_name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_NE(list.FindProcess(self->parent_pid), nullptr);
  // No process in the snapshot has this id, so the lookup gives null.
  EXPECT_EQ(list.FindProcess(0xFFFFFFFFu), nullptr);
}

TEST(TProcessList, ASecondSnapshotReplacesTheFirst) {
  FakeMachine machine;
  machine.processes = {
      {.pid = 5, .parent_pid = 1, .thread_count = 1, .base_priority = 20, .exe_name = "old"}};
  TProcessList list(machine);
  list.CreateSnapshot();
  machine.processes = {
      {.pid = 6, .parent_pid = 1, .thread_count = 2, .base_priority = 20, .exe_name = "new"}};
  list.CreateSnapshot();
  // Process 5 exists only in the first snapshot, so after the second it is gone.
  EXPECT_EQ(list.FindProcess(5), nullptr);
  ASSERT_NE(list.FindProcess(6), nullptr);
  EXPECT_EQ(list.FindProcess(6)->exe_name, "new");
}

TEST(TProcessList, AFailedListingRaisesItsReason) {
  FakeMachine machine;
  machine.processes_status = Status(kErrorAccessDenied, "the process list cannot be read: no");
  TProcessList list(machine);
  try {
    list.CreateSnapshot();
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "the process list cannot be read: no");
  }
}

}  // namespace
}  // namespace ds
