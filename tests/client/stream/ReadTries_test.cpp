// The tries of one read request, driven on a clock that moves only when told.
#include "client/stream/ReadTries.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ManualClock.h"

namespace ds {
namespace {

constexpr ReadTryLimits kLimits{.budget_ms = 1000, .first_try_us = 100'000, .probe_ms = 50};

// Lost tries wait twice as long each, within what is left of the budget, until it runs out;
// tries that never heard the server leave it gone, tries that heard it do not.
TEST(ReadTries, LostTriesDoubleWithinTheBudget) {
  for (const bool heard : {false, true}) {
    SCOPED_TRACE(heard ? "heard" : "unheard");
    testing::ManualClock clock;
    ServerPresence presence;
    std::atomic<int32_t> stop{0};
    ReadTries tries(clock, kLimits, presence, stop);
    std::vector<uint64_t> waits;
    for (uint64_t us; (us = tries.Next()) != 0;) {
      waits.push_back(us);
      clock.Advance(us / 1000);  // the try waited its whole time-out
      tries.Lost(heard && waits.size() == 2);
    }
    EXPECT_EQ(waits, (std::vector<uint64_t>{100'000, 200'000, 400'000, 300'000}));
    EXPECT_EQ(tries.End(), TriesEnd::kBudget);
    EXPECT_EQ(presence.Gone(), !heard);
    EXPECT_EQ(tries.Next(), 0u) << "over stays over";
  }
}

// Refusals and answers that fail their checks end the tries after kReadTries of them; the
// server was heard, so it is not gone. kMaxReadTries tries end them whatever the budget says.
TEST(ReadTries, CountsEndTheTries) {
  struct Case {
    const char* name;
    void (ReadTries::*outcome)();
    int32_t tries;
    TriesEnd end;
  };
  const auto lost = [](ReadTries& t) { t.Lost(true); };
  for (const Case& c : {Case{"refused", &ReadTries::Refused, kReadTries, TriesEnd::kRefusals},
                        Case{"bad", &ReadTries::BadAnswer, kReadTries, TriesEnd::kBadAnswers}}) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    ServerPresence presence;
    std::atomic<int32_t> stop{0};
    ReadTries tries(clock, kLimits, presence, stop);
    int32_t n = 0;
    while (tries.Next() != 0) {
      ++n;
      (tries.*c.outcome)();
    }
    EXPECT_EQ(n, c.tries);
    EXPECT_EQ(tries.End(), c.end);
    EXPECT_FALSE(presence.Gone());
  }
  testing::ManualClock clock;  // stands still: the budget never runs out
  ServerPresence presence;
  std::atomic<int32_t> stop{0};
  ReadTries tries(clock, {.budget_ms = 1'000'000, .first_try_us = 1, .probe_ms = 1}, presence,
                  stop);
  int32_t n = 0;
  while (tries.Next() != 0) {
    ++n;
    lost(tries);
  }
  EXPECT_EQ(n, kMaxReadTries);
  EXPECT_EQ(tries.End(), TriesEnd::kTries);
}

// A server known to be gone gets one short probe: unheard, the tries end there; heard (a
// refusal, part of an answer), the request goes on with the rest of its tries.
TEST(ReadTries, AGoneServerGetsOneProbe) {
  testing::ManualClock clock;
  ServerPresence presence;
  presence.Silent();
  std::atomic<int32_t> stop{0};
  {
    ReadTries tries(clock, kLimits, presence, stop);
    EXPECT_TRUE(tries.Probing());
    EXPECT_EQ(tries.Next(), 50'000u);
    clock.Advance(50);
    tries.Lost(false);
    EXPECT_EQ(tries.Next(), 0u);
    EXPECT_EQ(tries.End(), TriesEnd::kGone);
    EXPECT_EQ(tries.Tries(), 1);
    EXPECT_TRUE(presence.Gone());
  }
  {
    ReadTries tries(clock, kLimits, presence, stop);
    EXPECT_EQ(tries.Next(), 50'000u);
    tries.Refused();
    presence.Heard();  // the transport marks a server it heard
    EXPECT_EQ(tries.Next(), 100'000u) << "the rest of the tries, from the first try's time-out";
    tries.Answered();
    EXPECT_EQ(tries.End(), TriesEnd::kAnswered);
    EXPECT_FALSE(presence.Gone());
  }
  {  // A probe shorter than what is left of the budget never waits past it.
    presence.Silent();
    ReadTries tries(clock, {.budget_ms = 20, .first_try_us = 1000, .probe_ms = 50}, presence, stop);
    EXPECT_EQ(tries.Next(), 20'000u);
  }
}

// "Port unreachable" ends the tries at once and leaves the server gone; a stop ends them
// before the next try and says nothing of the server.
TEST(ReadTries, UnreachableAndStopEndAtOnce) {
  testing::ManualClock clock;
  ServerPresence presence;
  std::atomic<int32_t> stop{0};
  {
    ReadTries tries(clock, kLimits, presence, stop);
    ASSERT_NE(tries.Next(), 0u);
    tries.Unreachable();
    EXPECT_EQ(tries.Next(), 0u);
    EXPECT_EQ(tries.End(), TriesEnd::kGone);
    EXPECT_TRUE(presence.Gone());
  }
  presence.Heard();
  {
    ReadTries tries(clock, kLimits, presence, stop);
    ASSERT_NE(tries.Next(), 0u);
    tries.Lost(false);
    stop = 1;
    EXPECT_EQ(tries.Next(), 0u);
    EXPECT_EQ(tries.End(), TriesEnd::kStopped);
    EXPECT_FALSE(presence.Gone());
  }
  {
    ReadTries tries(clock, kLimits, presence, stop);
    EXPECT_EQ(tries.Next(), 0u) << "a stop pending before the first try";
    EXPECT_EQ(tries.Tries(), 0);
  }
}

}  // namespace
}  // namespace ds
