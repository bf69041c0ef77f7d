// The tries of the requests that are not reads (RequestTries under the plans the transport
// gives them), driven on a clock that moves only when told.
#include "protocol/transport/RequestTries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// Doubling tries wait up to the longest try, or the first when that is longer, and are then
// ended by the budget, not by the most tries; the last takes the rest, or the last two share
// it when it is more than the longest. Without a longest try they double up to the budget.
TEST(RequestTries, DoublingTriesWaitTheLongestTryAtMost) {
  struct Case {
    const char* what;
    TryPlan plan;
    std::vector<uint64_t> waits_ms;
    TriesEnd end;
  };
  const std::vector<Case> cases = {
      {"up to the longest, then the budget ends them",
       {.budget_ms = 10'000, .first_try_us = 100'000, .max_tries = 8},
       {100, 200, 400, 800, 1600, 2000, 2000, 2000, 900},
       TriesEnd::kBudget},
      {"the last two share the rest",
       {.budget_ms = 10'000, .first_try_us = 100'000, .max_tries = 8, .last_takes_rest = true},
       {100, 200, 400, 800, 1600, 2000, 2000, 1450, 1450},
       TriesEnd::kBudget},
      {"a longer first try is the longest",
       {.budget_ms = 10'000, .first_try_us = 3'000'000, .max_tries = 2},
       {3000, 3000, 3000, 1000},
       TriesEnd::kBudget},
      {"the most tries end those shorter than the longest",
       {.budget_ms = 10'000, .first_try_us = 100'000, .max_tries = 3},
       {100, 200, 400},
       TriesEnd::kTries},
      {"no longest try: up to the budget",
       {.budget_ms = 10'000, .first_try_us = 100'000, .max_tries = 8, .longest_try_us = 0},
       {100, 200, 400, 800, 1600, 3200, 3700},
       TriesEnd::kBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriesEnd end = TriesEnd::kGoing;
    std::vector<uint64_t> waits_ms;
    for (const uint64_t us : LostWaits(c.plan, end)) waits_ms.push_back(us / 1000);
    EXPECT_EQ(waits_ms, c.waits_ms);
    EXPECT_EQ(end, c.end);
  }
}

// A network that drops everything for a while and then heals, under a read's plan (a budget
// of 40.96 s, a first try of 20 ms): the first try sent after the heal goes out within the
// longest try of it and is answered, and the server is there. A partition longer than the
// budget ends the tries at the budget with the server gone.
TEST(RequestTries, ATrySentAfterAPartitionHealedIsAnswered) {
  constexpr uint64_t kLongestMs = kLongestTryUs / 1000;
  for (const uint64_t heal_ms :
       {uint64_t{1000}, uint64_t{10'000}, uint64_t{30'000}, uint64_t{40'000}, uint64_t{45'000}}) {
    SCOPED_TRACE(heal_ms);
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
    const uint64_t start = clock.NowMs();
    uint64_t sent_at = 0;
    uint64_t longest_wait_ms = 0;
    for (uint64_t us; (us = tries.Next()) != 0;) {
      longest_wait_ms = std::max(longest_wait_ms, us / 1000);
      sent_at = clock.NowMs() - start;
      if (sent_at >= heal_ms) {
        tries.Answered();
        break;
      }
      clock.Advance(us / 1000);
      tries.Lost(false);
    }
    EXPECT_LE(longest_wait_ms, kLongestMs);
    if (heal_ms < 40960) {
      EXPECT_EQ(tries.End(), TriesEnd::kAnswered);
      EXPECT_GE(sent_at, heal_ms);
      EXPECT_LE(sent_at, heal_ms + kLongestMs);
      EXPECT_FALSE(presence.Gone());
    } else {
      EXPECT_EQ(tries.End(), TriesEnd::kBudget);
      EXPECT_EQ(clock.NowMs() - start, 40960u);
      EXPECT_TRUE(presence.Gone());
    }
  }
}

// The loop every request goes through: each try's report is told, an answer or a quit (nothing
// sent, nothing told) ends it, after may end it, a try a stop cut short tells nothing and the
// stop ends the tries before the next one, and a request to a server gone and probed lately
// makes no try at all.
TEST(RequestTries, TheLoopEndsAsItsTriesReportAndAsAfterSays) {
  struct Case {
    const char* what;
    std::vector<TryVerdict> verdicts;  // what the tries come to, in turn
    int32_t after_false_at;            // after says false at this try (1-based; 0: never)
    bool stop_in_try;                  // the first try asks for the stop
    bool gone_probed;                  // the server is gone and a probe went out just now
    TryVerdict last;
    TriesEnd end;
    int32_t tries, refusals, bad_answers;
  };
  const std::vector<Case> cases = {
      {"lost, then answered",
       {TryVerdict::kLost, TryVerdict::kAnswered},
       0,
       false,
       false,
       TryVerdict::kAnswered,
       TriesEnd::kAnswered,
       2,
       0,
       0},
      {"nothing sent",
       {TryVerdict::kQuit},
       0,
       false,
       false,
       TryVerdict::kQuit,
       TriesEnd::kGoing,
       1,
       0,
       0},
      {"refused, after ends it",
       {TryVerdict::kRefused, TryVerdict::kAnswered},
       1,
       false,
       false,
       TryVerdict::kRefused,
       TriesEnd::kGoing,
       1,
       1,
       0},
      {"refusals and bad answers counted",
       {TryVerdict::kRefused, TryVerdict::kBadAnswer, TryVerdict::kRefused},
       0,
       false,
       false,
       TryVerdict::kRefused,
       TriesEnd::kRefusals,
       3,
       2,
       1},
      {"a stop within the try",
       {TryVerdict::kUntold},
       0,
       true,
       false,
       TryVerdict::kUntold,
       TriesEnd::kStopped,
       1,
       0,
       0},
      {"server gone, probed lately",
       {},
       0,
       false,
       true,
       TryVerdict::kUntold,
       TriesEnd::kGone,
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ManualClock clock;
    ServerPresence presence;
    if (c.gone_probed) {
      presence.Silent();
      presence.Probed(clock.NowMs(), 50);
    }
    std::atomic<int32_t> stop{0};
    RequestTries tries(clock,
                       {.budget_ms = 1000,
                        .first_try_us = 100'000,
                        .probe_ms = 50,
                        .max_tries = 8,
                        .max_refusals = 2,
                        .max_bad_answers = 2},
                       presence, &stop);
    size_t made = 0;
    const TryVerdict last = tries.Run(
        [&](uint64_t us) -> TryReport {
          EXPECT_LT(made, c.verdicts.size());
          if (made >= c.verdicts.size()) return {TryVerdict::kQuit};
          clock.Advance(us / 1000);
          if (c.stop_in_try) stop = 1;
          return {c.verdicts[made++]};
        },
        [&](TryVerdict) { return c.after_false_at != static_cast<int32_t>(made); });
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(tries.End(), c.end);
    EXPECT_EQ(tries.Tries(), c.tries);
    EXPECT_EQ(tries.Refusals(), c.refusals);
    EXPECT_EQ(tries.BadAnswers(), c.bad_answers);
  }
}

}  // namespace
}  // namespace ds
