/*
 * Checks that thread names are cut to kMaxThreadNameLength bytes without splitting a UTF-8
 * character, and that a name set on a thread reads back in that shortened form. It also checks
 * that the processor, affinity, stack, thread id and page size queries give plausible values.
 */
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ds {
namespace {

TEST(ShortThreadName, KeepsAtMost15BytesAndNeverSplitsACharacter) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const std::string e_acute = "\xC3\xA9";        // two bytes
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  for (const Case& c : {
           // Fourteen ASCII bytes plus a two-byte character would need 16 bytes, so the character
           // is dropped. Thirteen plus two ends exactly at 15 and is kept.
           Case{"", ""},
           Case{"UDP Response", "UDP Response"},
           Case{"123456789012345", "123456789012345"},
           Case{"TMultiThreadedEnumerable", "TMultiThreadedE"},
           Case{"DataStore BroadCast Timer", "DataStore Broad"},
           Case{"12345678901234" + e_acute, "12345678901234"},  // cut inside the sequence
           Case{"1234567890123" + e_acute + "x", "1234567890123" + e_acute},  // ends at 15
           Case{"1234567890123" + euro, "1234567890123"},
           Case{"123456789012" + emoji, "123456789012"},
           Case{"12345678901" + emoji + "xyz", "12345678901" + emoji},
           // Not UTF-8: a run of continuation bytes still leaves the first twelve bytes.
           Case{std::string(20, '\x80'), std::string(12, '\x80')},
       }) {
    SCOPED_TRACE(c.name);
    const std::string kept = ShortThreadName(c.name);
    EXPECT_EQ(kept, c.kept);
    // The size limit must hold in every case, the empty name included.
    EXPECT_LE(kept.size(), kMaxThreadNameLength);
  }
}

TEST(NameCurrentThread, TheKernelKeepsTheShortName) {
  for (const std::string& name :
       {std::string("SafeQueueThread"), std::string("DataStore BroadCast Timer"),
        std::string("Stats! \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")}) {
    SCOPED_TRACE(name);
    std::string seen;
    // Each name is set on a fresh thread that is joined before the check, so the test thread's own
    // name never changes.
    std::thread([&] {
      NameCurrentThread(name);
      seen = CurrentThreadName();
    }).join();
    // The read-back must equal ShortThreadName's result, including where the three-byte characters
    // are cut.
    EXPECT_EQ(seen, ShortThreadName(name));
  }
}

TEST(Threads, ProcessorsAndStackOfTheCallingThread) {
  EXPECT_GE(OnlineProcessorCount(), 1);
  EXPECT_NE(ProcessAffinityMask(), 0u);
  EXPECT_GE(CurrentProcessor(), 0);
  uintptr_t low = 0;
  size_t size = 0;
  // ASSERT because the range checks below mean nothing if the stack query failed.
  ASSERT_TRUE(CurrentThreadStack(low, size));
  // This frame's address must lie inside the reported stack range [low, low + size).
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  EXPECT_GE(here, low);
  EXPECT_LT(here, low + size);
  EXPECT_GT(CurrentThreadId(), 0u);
  // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two or zero; for
  // example, 4096 & 4095 == 0.
  EXPECT_EQ(MemoryPageSize() & (MemoryPageSize() - 1), 0u);  // a power of two
}

}  // namespace
}  // namespace ds
