// The peer table alone: who is admitted, the client list's room and who gives way, silence,
// the address change and the answer budget of addresses not proven.
#include "server/stream/PeerTable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ds {
namespace {

constexpr uint64_t kStart = 1'000'000;

UdpBinding From(uint32_t ip, uint16_t port) {
  UdpBinding binding;
  binding.peer = {ip, port};
  return binding;
}

TEST(PeerTable, OnlyRegisteredPeersAreAdmittedAndTheirTimesDecideSilence) {
  PeerTable peers(8, 8);
  const UdpBinding a = From(0x0A000001, 4000);
  EXPECT_FALSE(peers.Admit(a.peer, kStart));
  EXPECT_TRUE(peers.Silent(a.peer, kStart));
  ASSERT_FALSE(peers.Register(a, "10.0.0.9", "eth0", {}, kStart));
  EXPECT_EQ(peers.SilentDueMs(), kStart + kSilentPeerMs);
  EXPECT_TRUE(peers.Admit(a.peer, kStart + 1000));
  EXPECT_FALSE(peers.Silent(a.peer, kStart + kSilentPeerMs));
  EXPECT_TRUE(peers.Silent(a.peer, kStart + 1000 + kSilentPeerMs));
  peers.ForgetSilent(kStart + 1000 + kSilentPeerMs);
  EXPECT_EQ(peers.SilentDueMs(), UINT64_MAX);
  EXPECT_TRUE(peers.Admit(a.peer, kStart + 2000)) << "the list keeps it; its time starts again";
  // An owner keeps its time when it disconnects; others do not.
  peers.Remove(a.peer, /*owner=*/true);
  EXPECT_FALSE(peers.Admit(a.peer, kStart + 3000));
  EXPECT_FALSE(peers.Silent(a.peer, kStart + 3000));
  peers.Remove(a.peer, /*owner=*/false);
  EXPECT_TRUE(peers.Silent(a.peer, kStart + 3000));
}

// A disconnect takes out its own peer's entry alone, whatever the entries around it; one of a
// peer not listed changes nothing.
TEST(PeerTable, RemoveTakesOutThatPeerAlone) {
  PeerTable peers(8, 8);
  const std::vector<UdpBinding> listed = {From(0x0A000001, 1), From(0x0A000001, 2),
                                          From(0x0A000001, 10), From(0x0A000002, 1)};
  for (const UdpBinding& b : listed) ASSERT_FALSE(peers.Register(b, "", "", {}, kStart));
  for (const UdpBinding& b : listed) ASSERT_TRUE(peers.Admit(b.peer, kStart));
  peers.Remove({0x0A000001, 3}, false);
  peers.Remove({0x0A000003, 1}, false);
  EXPECT_EQ(peers.Clients().size(), listed.size());
  for (size_t gone = 0; gone < listed.size(); ++gone) {
    peers.Remove(listed[gone].peer, false);
    for (size_t k = 0; k < listed.size(); ++k)
      EXPECT_EQ(peers.Admit(listed[k].peer, kStart), k > gone) << gone << " " << k;
    EXPECT_EQ(peers.Clients().size(), listed.size() - gone - 1);
  }
}

// A full list or a full share of one address gives way to a newcomer only with an entry that
// owns nothing and was not heard from lately, the least recent first.
TEST(PeerTable, ANewcomerTakesThePlaceOfTheLeastRecentIdleEntryOrIsRefused) {
  PeerTable peers(3, 2);
  const UdpBinding a1 = From(0x0A000001, 1), a2 = From(0x0A000001, 2), a3 = From(0x0A000001, 3);
  const UdpBinding b = From(0x0A000002, 1), c = From(0x0A000003, 1);
  ASSERT_FALSE(peers.Register(a1, "", "", {}, kStart));
  ASSERT_FALSE(peers.Register(a2, "", "", {}, kStart + 10));
  const auto share = peers.Register(a3, "", "", {}, kStart + 20);
  ASSERT_TRUE(share);
  EXPECT_NE(share->find("Handshake Refused - this address has 2 entries"), std::string::npos);
  const uint64_t later = kStart + kRecentPeerMs + 100;
  // a1 owns an instance: a2 gives way.
  ASSERT_FALSE(peers.Register(a3, "", "", {{a1.peer.ip, a1.peer.port}}, later));
  EXPECT_TRUE(peers.Admit(a1.peer, later));
  EXPECT_FALSE(peers.Admit(a2.peer, later));
  ASSERT_FALSE(peers.Register(b, "", "", {}, later));
  // Full: everyone was heard from lately.
  const auto full = peers.Register(c, "", "", {}, later + 1);
  ASSERT_TRUE(full);
  EXPECT_NE(full->find("Handshake Refused - the client list is full: its 3 clients"),
            std::string::npos);
  EXPECT_EQ(peers.Clients().size(), 3u);
}

// A handshake proves nothing of its sender, who may be anyone that knows the peer's address and
// port: whatever its request id and tag, it leaves the packet size the peer set. A new entry
// starts at the default.
TEST(PeerTable, AHandshakeLeavesThePacketSizeThePeerSet) {
  PeerTable peers(8, 8);
  const UdpBinding a = From(0x0A000001, 4000);
  ASSERT_FALSE(peers.Register(a, "", "", {}, kStart, 5, "tag one"));
  EXPECT_EQ(peers.PacketSize(a.peer), kDefaultPacketSize);
  ASSERT_TRUE(peers.SetPacketSize(a.peer, 12000));
  struct Step {
    const char* what;
    int32_t req_id;
    const char* tag;
  };
  for (const Step s : {Step{"a repeat", 5, "tag one"}, Step{"another tag", 5, "tag two"},
                       Step{"another id", 6, "tag two"}, Step{"no tag", 6, ""}}) {
    SCOPED_TRACE(s.what);
    ASSERT_FALSE(peers.Register(a, "", "", {}, kStart + 2, s.req_id, s.tag));
    EXPECT_EQ(peers.PacketSize(a.peer), 12000u);
  }
  peers.Remove(a.peer, false);
  ASSERT_FALSE(peers.Register(a, "", "", {}, kStart + 3, 7, "tag three"));
  EXPECT_EQ(peers.PacketSize(a.peer), kDefaultPacketSize) << "a new entry";
}

// Anyone who knows a peer's address and port can hand-shake in its name: the tag of the
// handshake that started its session stays while its entry does, and a later handshake's tag is
// kept beside it (its notices are sealed under both), the latest one's replacing the one before.
TEST(PeerTable, ALaterHandshakeKeepsTheSessionsTagAndIsKeptBesideIt) {
  PeerTable peers(8, 8);
  const UdpBinding a = From(0x0A000001, 4000);
  using Tags = std::pair<std::string, std::string>;  // the session's, the pending one
  const auto tags = [&] {
    const auto notices = peers.Rebind("eth0", "10.0.0.9", "10.0.0.9");
    EXPECT_EQ(notices.size(), 1u);
    return notices.empty() ? Tags{} : Tags{notices[0].tag, notices[0].pending_tag};
  };
  ASSERT_FALSE(peers.Register(a, "10.0.0.9", "eth0", {}, kStart, 5, "session"));
  EXPECT_EQ(tags(), Tags("session", ""));
  ASSERT_FALSE(peers.Register(a, "10.0.0.9", "eth0", {}, kStart + 1, 9, "forged"));
  EXPECT_EQ(tags(), Tags("session", "forged"));
  // A try of the pending handshake repeated changes nothing, not even the packet size.
  ASSERT_TRUE(peers.SetPacketSize(a.peer, 12000));
  ASSERT_FALSE(peers.Register(a, "10.0.0.9", "eth0", {}, kStart + 2, 9, "forged"));
  EXPECT_EQ(peers.PacketSize(a.peer), 12000u);
  ASSERT_FALSE(peers.Register(a, "10.0.0.9", "eth0", {}, kStart + 3, 10, "own"));
  EXPECT_EQ(tags(), Tags("session", "own"));
  // A new entry, once the old one went, starts with the tag of its own handshake.
  peers.Remove(a.peer, false);
  ASSERT_FALSE(peers.Register(a, "10.0.0.9", "eth0", {}, kStart + 4, 11, "again"));
  EXPECT_EQ(tags(), Tags("again", ""));
}

TEST(PeerTable, AnAddressChangeRebindsTheAdaptersClients) {
  PeerTable peers(8, 8);
  ASSERT_FALSE(peers.Register(From(0x0A000001, 1), "10.0.0.9", "eth0", {}, kStart, 5, "tag a"));
  ASSERT_FALSE(peers.Register(From(0x0A000002, 1), "10.0.1.9", "eth1", {}, kStart, 6, "tag b"));
  const auto notices = peers.Rebind("eth0", "10.0.0.9", "10.0.0.10");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].to.local_ip, 0u);
  EXPECT_EQ(notices[0].tag, "tag a");  // the secret its notice is sealed under
  EXPECT_EQ(notices[0].line, "Notifying 10.0.0.1:1 of Address Change...");
  EXPECT_EQ(peers.Clients()[0].LocalIp, "10.0.0.10");
  EXPECT_EQ(peers.Clients()[1].LocalIp, "10.0.1.9");
}

TEST(PeerTable, AnAddressNotProvenGetsASecondsWorthOfAnswersAndOneLogLine) {
  PeerTable peers(8, 8);
  const uint32_t a = 0x0A000001;
  EXPECT_EQ(peers.TakeAnswerBudget(a, kUnprovenAnswerBurst - 100, kStart),
            PeerTable::Budget::kSend);
  EXPECT_EQ(peers.TakeAnswerBudget(a, 100, kStart), PeerTable::Budget::kSend);
  EXPECT_EQ(peers.TakeAnswerBudget(a, 1, kStart), PeerTable::Budget::kHoldAndLog);
  EXPECT_EQ(peers.TakeAnswerBudget(a, 1, kStart), PeerTable::Budget::kHold);
  EXPECT_EQ(peers.TakeAnswerBudget(0x0A000002, 100, kStart), PeerTable::Budget::kSend);
  // Refilled evenly: a tenth of a second gives a tenth of the refill, and an answer larger
  // than what is left waits for it.
  const int64_t tenth = kUnprovenAnswerRefill / 10;
  EXPECT_EQ(peers.TakeAnswerBudget(a, tenth + 1, kStart + 100), PeerTable::Budget::kHold);
  EXPECT_EQ(peers.TakeAnswerBudget(a, tenth, kStart + 100), PeerTable::Budget::kSend);
  EXPECT_EQ(peers.TakeAnswerBudget(a, 1, kStart + 100), PeerTable::Budget::kHoldAndLog);
}

// An address asking every millisecond gets the stated refill to the byte: a millisecond's
// share that is not a whole number of bytes is kept, not rounded away.
TEST(PeerTable, AnAddressAskingEveryMillisecondGetsTheStatedRefillToTheByte) {
  PeerTable peers(8, 8);
  const uint32_t a = 0x0A000001;
  ASSERT_EQ(peers.TakeAnswerBudget(a, kUnprovenAnswerBurst, kStart), PeerTable::Budget::kSend);
  int64_t sent = 0;
  for (uint64_t ms = 1; ms <= 10000; ++ms) {
    while (peers.TakeAnswerBudget(a, 16, kStart + ms) == PeerTable::Budget::kSend) sent += 16;
    while (peers.TakeAnswerBudget(a, 1, kStart + ms) == PeerTable::Budget::kSend) ++sent;
  }
  EXPECT_EQ(sent, 10 * kUnprovenAnswerRefill);
}

TEST(PeerTable, NoSecondSendsMoreThanTheBudgetToAnAddressNotProven) {
  // 5,200-byte answers asked for as fast as they go, for ten seconds: in every second,
  // the first included, at most kUnprovenAnswerBytesPerSecond go out.
  PeerTable peers(8, 8);
  const uint32_t a = 0x0A000001;
  std::vector<int64_t> sent_at;
  for (uint64_t ms = 0; ms < 10000; ++ms)
    while (peers.TakeAnswerBudget(a, 5200, kStart + ms) == PeerTable::Budget::kSend)
      sent_at.push_back(static_cast<int64_t>(ms));
  ASSERT_FALSE(sent_at.empty());
  for (size_t first = 0; first < sent_at.size(); ++first) {
    int64_t bytes = 0;
    for (size_t k = first; k < sent_at.size() && sent_at[k] < sent_at[first] + 1000; ++k)
      bytes += 5200;
    ASSERT_LE(bytes, kUnprovenAnswerBytesPerSecond) << "the second from " << sent_at[first];
  }
}

}  // namespace
}  // namespace ds
