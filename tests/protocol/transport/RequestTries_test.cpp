// The tries of the requests that are not reads (RequestTries under the plans the transport
// gives them), driven on a clock that moves only when told.
#include "protocol/transport/RequestTries.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ManualClock.h"

namespace ds {
namespace {

// The waits of tries that are all lost, each waiting its whole time-out.
std::vector<uint64_t> LostWaits(const TryPlan& plan, TriesEnd& end) {
  testing::ManualClock clock;
  ServerPresence presence;
  RequestTries tries(clock, plan, presence);
  std::vector<uint64_t> waits;
  for (uint64_t us; (us = tries.Next()) != 0;) {
    waits.push_back(us);
    clock.Advance(us / 1000);
    tries.Lost(false);
  }
  end = tries.End();
  EXPECT_TRUE(presence.Gone());
  return waits;
}

// Unpaced tries wait 1, 2, 3 and 4 tenths of the time-out; paced ones double from the first,
// and the last takes what is left when less would remain after it than it waited itself.
TEST(RequestTries, PlansOfTheOtherRequests) {
  TriesEnd end = TriesEnd::kGoing;
  EXPECT_EQ(LostWaits({.budget_ms = 1000,
                       .probe_ms = 50,
                       .max_tries = 4,
                       .max_refusals = 4,
                       .pacing = TryPacing::kTenths},
                      end),
            (std::vector<uint64_t>{100'000, 200'000, 300'000, 400'000}));
  EXPECT_EQ(end, TriesEnd::kTries);
  EXPECT_EQ(LostWaits({.budget_ms = 1000,
                       .first_try_us = 100'000,
                       .probe_ms = 50,
                       .max_tries = 16,
                       .max_refusals = 4,
                       .last_takes_rest = true},
                      end),
            (std::vector<uint64_t>{100'000, 200'000, 700'000}));
  EXPECT_EQ(end, TriesEnd::kBudget);
}

// A network that drops everything for a while and then heals: the try sent after the heal is
// answered, within the budget, and the server is there.
TEST(RequestTries, ATrySentAfterAPartitionHealedIsAnswered) {
  testing::ManualClock clock;
  ServerPresence presence;
  RequestTries tries(clock,
                     {.budget_ms = 40960,
                      .first_try_us = 20'000,
                      .probe_ms = 1000,
                      .max_tries = 24,
                      .max_refusals = 4,
                      .max_bad_answers = 4},
                     presence);
  uint64_t sent_at = 0;
  for (uint64_t us; (us = tries.Next()) != 0;) {
    sent_at = clock.NowMs() - 1'000'000;
    if (sent_at >= 10'000) {
      tries.Answered();
      break;
    }
    clock.Advance(us / 1000);
    tries.Lost(false);
  }
  EXPECT_EQ(tries.End(), TriesEnd::kAnswered);
  EXPECT_GE(sent_at, 10'000u);
  EXPECT_LT(sent_at, 40'960u);
  EXPECT_FALSE(presence.Gone());
}

}  // namespace
}  // namespace ds
