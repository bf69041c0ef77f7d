// The log's defence against a flooding peer, on an injected clock: what a flood of requests
// leaves in the log, line by line.
#include "protocol/transport/PeerLogLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/text/Format.h"

namespace ds {
namespace {

constexpr uint32_t kPeer = 0x0A000007;   // 10.0.0.7
constexpr uint32_t kOther = 0x0A000008;  // 10.0.0.8

struct Collected {
  std::vector<std::string> lines;
  size_t bytes = 0;
  void Add(const std::vector<std::string>& more) {
    for (const std::string& line : more) {
      lines.push_back(line);
      bytes += line.size() + 2;
    }
  }
};

TEST(PeerLogLimiter, AFloodOfOneKindIsSummedOncePerWindow) {
  PeerLogLimiter limiter;
  Collected log;
  // 10,000 unknown instances a second for 5 seconds, each with its own number: one kind.
  for (int second = 0; second < 5; ++second) {
    for (int i = 0; i < 10000; ++i) {
      const uint64_t now = uint64_t(second) * 1000 + uint64_t(i) / 10;
      log.Add(limiter.Admit(kPeer, Sprintf("Drive Instance %u Not Found?", 7000 + i), now));
    }
  }
  log.Add(limiter.Flush(5000));
  // 3 lines at once, then one every third of a second; each second one summary of the rest:
  // 9,995 in the first (its 3 at once and 2 refilled), 9,997 in each after.
  ASSERT_EQ(log.lines.size(), 3u + 14u + 5u);
  EXPECT_EQ(log.lines[0], "Drive Instance 7000 Not Found?");
  EXPECT_EQ(log.lines[2], "Drive Instance 7002 Not Found?");
  EXPECT_EQ(log.lines[3], "Drive Instance 10340 Not Found?") << "a third of a second on";
  EXPECT_EQ(log.lines[5], "... 9995 similar lines from 10.0.0.7 suppressed");
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(),
                       "... 9997 similar lines from 10.0.0.7 suppressed"),
            4);
  EXPECT_EQ(log.lines.back(), "... 9997 similar lines from 10.0.0.7 suppressed");
  // 50,000 requests, a few hundred bytes of log in all.
  EXPECT_LT(log.bytes, 5u * 200u);
  // The kind is followed until its budget is whole again, with nothing left to sum.
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
  EXPECT_TRUE(limiter.Flush(6000).empty());
  EXPECT_EQ(limiter.TrackedKeys(), 0u);
}

TEST(PeerLogLimiter, KindsAndPeersHaveTheirOwnBudgets) {
  PeerLogLimiter limiter;
  Collected log;
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {kPeer, "New Connection - Peer IP: 10.0.0.7 Port: 5000"},
      {kPeer, "Request Refused - ResponcePacketSize: 100, allowed 1500..48000"},
      {kOther, "New Connection - Peer IP: 10.0.0.8 Port: 5000"},
  };
  for (int i = 0; i < 100; ++i)
    for (const auto& [peer, text] : cases) log.Add(limiter.Admit(peer, text, 10));
  EXPECT_EQ(log.lines.size(), 9u);  // 3 of each
  log.Add(limiter.Flush(999));      // the windows are not over yet
  EXPECT_EQ(log.lines.size(), 9u);
  log.Add(limiter.Flush(1010));
  ASSERT_EQ(log.lines.size(), 12u);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(),
                       "... 97 similar lines from 10.0.0.7 suppressed"),
            2);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(),
                       "... 97 similar lines from 10.0.0.8 suppressed"),
            1);
}

TEST(PeerLogLimiter, AQuietPeerWritesAgainAndTheSummaryComesFirst) {
  PeerLogLimiter limiter;
  Collected log;
  for (int i = 0; i < 5; ++i) log.Add(limiter.Admit(kPeer, "Invalid Read Request?", 0));
  // Without a flush in between, the next line of the kind brings the summary before it.
  log.Add(limiter.Admit(kPeer, "Invalid Read Request?", 2500));
  const std::vector<std::string> expected = {
      "Invalid Read Request?", "Invalid Read Request?", "Invalid Read Request?",
      "... 2 similar lines from 10.0.0.7 suppressed", "Invalid Read Request?"};
  EXPECT_EQ(log.lines, expected);
}

TEST(PeerLogLimiter, ManyPeersShareOneEntryBeyondTheBound) {
  PeerLogLimits limits;
  limits.lines.max_addresses = 16;
  PeerLogLimiter limiter(limits);
  Collected log;
  // 100,000 forged addresses in one second, each one line.
  for (uint32_t i = 0; i < 100000; ++i) {
    log.Add(limiter.Admit(0x0B000000 + i, "New Connection - Peer IP: ", i / 100));
    ASSERT_LE(limiter.TrackedKeys(), limits.lines.max_addresses + 1);
  }
  log.Add(limiter.Flush(1000));
  // 16 followed peers, and 16 more once their budgets are whole again (the full table is
  // looked through once a line's refill, a third of a second: they are whole at the second
  // look); of the others 3 lines at once and 2 refilled; and their summary.
  ASSERT_EQ(log.lines.size(), 16u + 16u + 3u + 2u + 1u);
  EXPECT_EQ(log.lines.back(),
            Sprintf("... %d similar lines from other peers suppressed", 100000 - 32 - 5));
  // The next second makes room for new peers again.
  log.Add(limiter.Flush(2000));
  log.Add(limiter.Admit(kPeer, "New Connection - Peer IP: ", 2000));
  EXPECT_EQ(log.lines.back(), "New Connection - Peer IP: ");
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
}

// One address using many kinds of line, and many addresses each its own: the log grows by the
// byte budgets a second, one line of the count left out included, however many there are.
TEST(PeerLogLimiter, OneAddressAndAllAddressesStayWithinTheirBytesASecond) {
  struct Case {
    const char* name;
    uint32_t addresses;
    size_t most_bytes;
    size_t first_bytes;  // the first second's, with the burst on top of its refill
  };
  const PeerLogLimits limits;
  const auto first = [](const LimitRow& row) {
    return static_cast<size_t>(PerSecondAtMost(row)) + 128;
  };
  const Case cases[] = {
      {"one address, seven kinds", 1, static_cast<size_t>(limits.peer_bytes.burst) + 128,
       first(limits.peer_bytes)},
      {"64 addresses", 64, static_cast<size_t>(limits.all_bytes.burst) + 128,
       first(limits.all_bytes)},
      {"1,000 addresses", 1000, static_cast<size_t>(limits.all_bytes.burst) + 128,
       first(limits.all_bytes)}};
  const std::vector<std::string> kinds = {
      "New Connection - Peer IP: 10.0.0.7 Port: 5000",
      "Connection Removed - Peer IP: 10.0.0.7 Port: 5000",
      "Request Refused - ResponcePacketSize: 100, allowed 1500..48000 [ReqId: 9 10.0.0.7:5000]",
      "PacketSize Refused - PacketSize: 100, allowed 1500..48000 [10.0.0.7:5000]",
      "Drive Instance 7000 Not Found?",
      "Open Refused - no drive has index 9 [Peer IP: 10.0.0.7 Port: 5000]",
      "Handshake Refused - the client list is full: its 4096 clients each hold an instance",
  };
  // Under a kilobyte a second for one address, two for all, the line of the count included.
  ASSERT_LE(static_cast<size_t>(limits.peer_bytes.burst) + 128, 1024u);
  ASSERT_LE(static_cast<size_t>(limits.all_bytes.burst) + 128, 2048u);
  // In the first second of a flood, under two kilobytes for one address, three for all.
  ASSERT_LE(first(limits.peer_bytes), 2048u);
  ASSERT_LE(first(limits.all_bytes), 3072u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLogLimiter limiter;
    Collected log;
    size_t previous = 0;
    // Ten seconds, every kind from every address ten times a second; the statistics
    // timer flushes each second.
    for (uint64_t ms = 0; ms < 10000; ms += 100) {
      for (uint32_t a = 0; a < c.addresses; ++a)
        for (const std::string& kind : kinds) log.Add(limiter.Admit(0x0A000000 + a, kind, ms));
      if (ms % 1000 == 900) {
        // What the second wrote, from its first flush on: its summaries are charged to it.
        EXPECT_LE(log.bytes - previous, ms > 1000 ? c.most_bytes : c.first_bytes)
            << "second " << ms / 1000;
        previous = log.bytes;
        log.Add(limiter.Flush(ms + 100));
      }
    }
    EXPECT_LE(log.bytes, 11 * c.most_bytes) << "the first second, and the last one's flush";
    EXPECT_GT(log.lines.size(), 10u);
  }
}

}  // namespace
}  // namespace ds
