// The tries of one read request (RequestTries under the read plan), driven on a clock that
// moves only when told.
#include "client/stream/ReadTries.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "tests/support/ManualClock.h"

namespace ds {
namespace {

const TryPlan kLimits = ReadTryPlan({.budget_ms = 1000, .first_try_us = 100'000, .probe_ms = 50});

// Lost tries wait twice as long each, within what is left of the budget, until it runs out.
// Tries that end with the server silent through the last of them, and for at least half of
// their time, leave it gone: a server heard only at the start (an answer the network then
// stopped) is gone as surely as one never heard; one heard lately is not.
TEST(ReadTries, LostTriesDoubleWithinTheBudget) {
  struct Case {
    const char* name;
    size_t heard_in;  // the try that heard the server; 0: none
    bool gone;
  };
  for (const Case& c :
       {Case{"unheard", 0, true}, Case{"heard first", 1, true}, Case{"heard second", 2, true},
        Case{"heard third", 3, false}, Case{"heard last", 4, false}}) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    ServerPresence presence;
    std::atomic<int32_t> stop{0};
    RequestTries tries(clock, kLimits, presence, &stop);
    std::vector<uint64_t> waits;
    for (uint64_t us; (us = tries.Next()) != 0;) {
      waits.push_back(us);
      clock.Advance(us / 1000);  // the try waited its whole time-out
      tries.Lost(waits.size() == c.heard_in);
    }
    EXPECT_EQ(waits, (std::vector<uint64_t>{100'000, 200'000, 400'000, 300'000}));
    EXPECT_EQ(tries.End(), TriesEnd::kBudget);
    EXPECT_EQ(presence.Gone(), c.gone);
    EXPECT_EQ(tries.Next(), 0u) << "over stays over";
  }
}

// A clock that stands still still sees the budget run out: the lost tries' waits count.
TEST(ReadTries, LostWaitsCountWhenTheClockStandsStill) {
  testing::ManualClock clock;
  ServerPresence presence;
  RequestTries tries(clock, kLimits, presence);
  std::vector<uint64_t> waits;
  for (uint64_t us; (us = tries.Next()) != 0;) {
    waits.push_back(us);
    tries.Lost(false);
  }
  EXPECT_EQ(waits, (std::vector<uint64_t>{100'000, 200'000, 400'000, 300'000}));
  EXPECT_EQ(tries.End(), TriesEnd::kBudget);
  EXPECT_EQ(tries.SpentMs(), 1000u);
  EXPECT_TRUE(presence.Gone());
}

// Refusals and answers that fail their checks end the tries after kReadTries of them; the
// server was heard, so it is not gone. kMaxReadTries tries end them whatever the budget says.
TEST(ReadTries, CountsEndTheTries) {
  struct Case {
    const char* name;
    void (RequestTries::*outcome)();
    int32_t tries;
    TriesEnd end;
  };
  const auto lost = [](RequestTries& t) { t.Lost(true); };
  for (const Case& c : {Case{"refused", &RequestTries::Refused, kReadTries, TriesEnd::kRefusals},
                        Case{"bad", &RequestTries::BadAnswer, kReadTries, TriesEnd::kBadAnswers}}) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    ServerPresence presence;
    std::atomic<int32_t> stop{0};
    RequestTries tries(clock, kLimits, presence, &stop);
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
  RequestTries tries(clock, ReadTryPlan({.budget_ms = 1'000'000, .first_try_us = 1, .probe_ms = 1}),
                     presence, &stop);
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
    RequestTries tries(clock, kLimits, presence, &stop);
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
    RequestTries tries(clock, kLimits, presence, &stop);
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
    RequestTries tries(clock, ReadTryPlan({.budget_ms = 20, .first_try_us = 1000, .probe_ms = 50}),
                       presence, &stop);
    EXPECT_EQ(tries.Next(), 20'000u);
  }
}

// While the server is gone one probe goes out per probe's wait, from all requests together,
// however fast they come (a host that reports "port unreachable" at once ends each probe at
// once): the requests between two probes end as gone without a try. The probe that follows a
// report counts as one. A server heard again is probed at once the next time it is gone.
TEST(ReadTries, AGoneServerIsProbedOncePerProbesWait) {
  testing::ManualClock clock;
  ServerPresence presence;
  // Probes: whether each request in turn made its probe, the clock advanced between them.
  const auto probes = [&](std::initializer_list<uint64_t> advances) {
    std::vector<int32_t> tries;
    for (const uint64_t ms : advances) {
      clock.Advance(ms);
      RequestTries t(clock, kLimits, presence);
      if (t.Next() != 0) t.Unreachable();
      EXPECT_EQ(t.Next(), 0u);
      EXPECT_EQ(t.End(), TriesEnd::kGone);
      tries.push_back(t.Tries());
    }
    return tries;
  };
  {  // A try meets the report, and so does its probe: gone, and that probe counts.
    RequestTries tries(clock, kLimits, presence);
    ASSERT_EQ(tries.Next(), 100'000u);
    tries.Unreachable();
    ASSERT_EQ(tries.Next(), 50'000u);
    tries.Unreachable();
    EXPECT_EQ(tries.Next(), 0u);
    EXPECT_TRUE(presence.Gone());
  }
  EXPECT_EQ(probes({0, 10, 39, 1, 0, 49, 1}), (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 1}));
  presence.Heard();
  presence.Silent();
  EXPECT_EQ(probes({0, 0}), (std::vector<int32_t>{1, 0}));
}

// "Port unreachable" ends the try it came in, and the next try is a probe at once: one
// report ends no read (a forged one is answered by the probe), a report that the probe meets
// too, or a probe that goes unanswered, ends the tries with the server gone. A probe that
// hears the server clears the report: the tries go on where they were.
TEST(ReadTries, AReportIsProbedBeforeItEndsTheTries) {
  struct Case {
    const char* name;
    void (*probe)(RequestTries&);  // what became of the probe
    TriesEnd end;                  // kGoing: the tries go on
    bool gone;
  };
  for (const Case& c :
       {Case{"answered", [](RequestTries& t) { t.Answered(); }, TriesEnd::kAnswered, false},
        Case{"met the report", [](RequestTries& t) { t.Unreachable(); }, TriesEnd::kGone, true},
        Case{"unanswered", [](RequestTries& t) { t.Lost(false); }, TriesEnd::kGone, true},
        Case{"refused", [](RequestTries& t) { t.Refused(); }, TriesEnd::kGoing, false},
        Case{"heard part", [](RequestTries& t) { t.Lost(true); }, TriesEnd::kGoing, false}}) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    ServerPresence presence;
    RequestTries tries(clock, kLimits, presence);
    ASSERT_EQ(tries.Next(), 100'000u);
    clock.Advance(1);  // the report comes within a round trip
    tries.Unreachable();
    EXPECT_FALSE(presence.Gone()) << "one report is not believed";
    EXPECT_EQ(tries.Next(), 50'000u) << "a probe at once";
    EXPECT_TRUE(tries.Probing());
    clock.Advance(1);
    c.probe(tries);
    if (c.end == TriesEnd::kGoing) {
      EXPECT_EQ(tries.Next(), 100'000u) << "the tries go on";
      EXPECT_FALSE(tries.Probing());
      EXPECT_EQ(tries.End(), TriesEnd::kGoing);
    } else {
      EXPECT_EQ(tries.Next(), 0u);
      EXPECT_EQ(tries.End(), c.end);
    }
    EXPECT_EQ(presence.Gone(), c.gone);
  }
  {  // A report in every try before the probe's answer still ends nothing: each gets a probe.
    testing::ManualClock clock;
    ServerPresence presence;
    RequestTries tries(clock, kLimits, presence);
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(tries.Next(), 0u);
      if (tries.Probing()) {
        tries.Refused();  // the server heard the probe: the report was not its word
      } else {
        tries.Unreachable();
      }
    }
    ASSERT_NE(tries.Next(), 0u);
    tries.Answered();
    EXPECT_EQ(tries.End(), TriesEnd::kAnswered);
    EXPECT_FALSE(presence.Gone());
  }
  {  // A server known to be gone: its probe meeting the report ends the tries at once.
    testing::ManualClock clock;
    ServerPresence presence;
    presence.Silent();
    RequestTries tries(clock, kLimits, presence);
    EXPECT_EQ(tries.Next(), 50'000u);
    tries.Unreachable();
    EXPECT_EQ(tries.Next(), 0u);
    EXPECT_EQ(tries.End(), TriesEnd::kGone);
    EXPECT_EQ(tries.Tries(), 1);
  }
}

// A stop ends the tries before the next one and says nothing of the server.
TEST(ReadTries, AStopEndsTheTries) {
  testing::ManualClock clock;
  ServerPresence presence;
  std::atomic<int32_t> stop{0};
  {
    RequestTries tries(clock, kLimits, presence, &stop);
    ASSERT_NE(tries.Next(), 0u);
    tries.Lost(false);
    stop = 1;
    EXPECT_EQ(tries.Next(), 0u);
    EXPECT_EQ(tries.End(), TriesEnd::kStopped);
    EXPECT_FALSE(presence.Gone());
  }
  {
    RequestTries tries(clock, kLimits, presence, &stop);
    EXPECT_EQ(tries.Next(), 0u) << "a stop pending before the first try";
    EXPECT_EQ(tries.Tries(), 0);
  }
}

}  // namespace
}  // namespace ds
