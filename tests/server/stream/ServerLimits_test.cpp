// The server's table of limits: every row's stated rate holds to the unit on a clock of the
// test's, the README states the rates the rows hold, and a narrower cap set in the config
// takes effect.
#include "server/stream/ServerLimits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/text/Format.h"
#include "server/stream/SpeedTestLimits.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::RawClient;
using testing::ServerHarness;

// Every row of the table, each served by one bucket: a new row of ServerLimits is listed here,
// so that its stated rate and the README's sentence are checked too.
std::vector<LimitRow> EveryRow(const ServerLimits& limits) {
  return {limits.unproven_answers,
          limits.misses,
          limits.speed_test_time,
          limits.transport.refusals,
          limits.transport.peer_log.lines,
          limits.transport.peer_log.peer_bytes,
          limits.transport.peer_log.all_bytes};
}

// An address asking every millisecond, for one unit at a time as long as any is left, takes
// the burst at once and then exactly refill every refill_ms, over any run: no remainder of a
// refill is lost, however often it asks.
TEST(ServerLimits, EveryRowsStatedRateHoldsToTheUnit) {
  constexpr uint32_t kAddress = 0x0A000001;
  for (const LimitRow& row : EveryRow(ServerLimits{})) {
    SCOPED_TRACE(Sprintf("%s (%s)", row.name, row.unit));
    testing::ManualClock clock;
    AddressBudget budget(row);
    const auto take_all = [&] {
      int64_t taken = 0;
      while (budget.Take(kAddress, clock.NowMs())) ++taken;
      return taken;
    };
    EXPECT_EQ(take_all(), row.burst) << "the burst first";
    // Ten refills, and a run that ends inside one.
    const uint64_t run_ms = 10 * row.refill_ms + row.refill_ms / 3;
    int64_t taken = 0;
    for (uint64_t ms = 1; ms <= run_ms; ++ms) {
      clock.Advance(1);
      taken += take_all();
    }
    EXPECT_EQ(taken,
              static_cast<int64_t>(run_ms * static_cast<uint64_t>(row.refill) / row.refill_ms));
  }
}

std::string Collapsed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// What the README says of each row, written from the row's own figures: a row changed without
// the README (or the other way round) fails here. A new row needs its sentence.
TEST(ServerLimits, TheReadmeStatesTheRatesOfTheTable) {
  std::ifstream file(std::string(DS_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = Collapsed(text.str());
  const auto per_second = [](const LimitRow& row) { return row.refill * 1000 / row.refill_ms; };
  const ServerLimits limits;
  const std::map<std::string, std::function<std::string(const LimitRow&)>> stated = {
      {limits.unproven_answers.name,
       [&](const LimitRow& r) {
         return Sprintf("%d %s at once, refilled evenly by %d %s a second", r.burst, r.unit,
                        per_second(r), r.unit);
       }},
      {limits.misses.name,
       [](const LimitRow& r) {
         EXPECT_EQ(r.refill, 1);
         return Sprintf("answered and logged %d at once, then one every %d seconds", r.burst,
                        r.refill_ms / 1000);
       }},
      {limits.speed_test_time.name,
       [](const LimitRow& r) {
         EXPECT_EQ(r.burst, r.refill);
         EXPECT_EQ(r.refill_ms, 60'000u);
         return Sprintf("at most %d seconds of test time a minute for one address", r.burst / 1000);
       }},
      {limits.transport.refusals.name,
       [&](const LimitRow& r) {
         return Sprintf("%d times at once and then %d times a second", r.burst, per_second(r));
       }},
      {limits.transport.peer_log.lines.name,
       [&](const LimitRow& r) {
         return Sprintf("%d %s at once and %d a second of one kind for one address", r.burst,
                        r.unit, per_second(r));
       }},
      {limits.transport.peer_log.peer_bytes.name,
       [&](const LimitRow& r) {
         return Sprintf("%d %s at once and %d a second for one address", r.burst, r.unit,
                        per_second(r));
       }},
      {limits.transport.peer_log.all_bytes.name,
       [&](const LimitRow& r) {
         return Sprintf("%d at once and %d a second for all peers together", r.burst,
                        per_second(r));
       }},
  };
  for (const LimitRow& row : EveryRow(limits)) {
    SCOPED_TRACE(row.name);
    const auto it = stated.find(row.name);
    ASSERT_NE(it, stated.end()) << "a row the README does not state";
    const std::string sentence = it->second(row);
    EXPECT_NE(readme.find(sentence), std::string::npos) << sentence;
  }
}

// Each cap of the table set narrower in the config than its default: what it caps stops
// there. count: what is taken under limits before the first refusal.
TEST(ServerLimits, ANarrowerCapInTheConfigTakesEffect) {
  struct Case {
    const char* what;
    std::function<void(ServerLimits&)> narrow;
    std::function<int32_t(const ServerLimits&)> count;
    int32_t expected;
  };
  // Tests taken from one address (or from a new address each time) until one is refused.
  const auto speed_tests = [](bool one_address) {
    return [one_address](const ServerLimits& limits) {
      testing::ManualClock clock;
      SpeedTestLimits tests(clock, limits);
      std::vector<SpeedTestLimits::Ticket> running;
      std::string why;
      for (uint32_t i = 0; i < 16; ++i) {
        auto ticket = tests.Take(0x0A000001 + (one_address ? 0 : i), 1000, why);
        if (!ticket) break;
        running.push_back(std::move(*ticket));
      }
      return static_cast<int32_t>(running.size());
    };
  };
  const Case cases[] = {
      {"instances open on the server", [](ServerLimits& l) { l.max_open_instances = 3; },
       [](const ServerLimits& limits) {
         ServerHarness h({.limits = limits});
         RawClient client(h.port());
         EXPECT_TRUE(client.Handshake());
         int32_t opened = 0;
         while (opened < 16 && client.Open(0) != 0) ++opened;
         EXPECT_TRUE(h.LogHas(
             Sprintf("Open Refused - 3 instances are open, the most the server holds [Peer IP: "
                     "127.0.0.1 Port: %d]",
                     client.port())));
         return opened;
       },
       3},
      {"speed tests on the server", [](ServerLimits& l) { l.max_speed_tests = 1; },
       speed_tests(false), 1},
      {"no speed test on the server", [](ServerLimits& l) { l.max_speed_tests = 0; },
       speed_tests(false), 0},
      {"speed tests of one address", [](ServerLimits& l) { l.max_address_speed_tests = 0; },
       speed_tests(true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits limits;
    c.narrow(limits);
    EXPECT_EQ(c.count(limits), c.expected);
  }
}

}  // namespace
}  // namespace ds
