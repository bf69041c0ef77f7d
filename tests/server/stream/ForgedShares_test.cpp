// Attacker probes over loopback against what one sender may hold: instances opened by a
// sender that never learnt their numbers (a forged address gets no answer), and the client
// list filled from one address's ports. Each attacker sends from addresses of its own in 127/8.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/text/Format.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::RawClient;
using testing::ServerHarness;

uint32_t Host(uint32_t last) { return 0x7F000000u | last; }

// Opens from four addresses fill the table, as a sender forging them can: the opens need no
// answer. The sender never names an instance (it never saw a number) but keeps its peers heard
// from, so the silent-peer release alone would keep them for ever; 30 s after the open each
// gives its place to an open that needs it, and a key holder refused meanwhile opens.
// Instances their opener named by a read, an option or a heartbeat stay.
TEST(ForgedShares, InstancesNeverNamedByTheirOpenerAreReleased) {
  testing::ManualClock clock;
  ServerHarness h({.with_key = true, .clock = &clock});
  const RsaPrivateKey& key = h.private_key();

  RawClient keeper(h.port(), kDefaultPacketSize, Host(0x10));
  ASSERT_TRUE(keeper.Handshake(&key));
  const int32_t read = keeper.Open(0, &key);
  const int32_t set = keeper.Open(1, &key);
  const int32_t beaten = keeper.Open(0, &key);
  ASSERT_TRUE(read != 0 && set != 0 && beaten != 0);
  ASSERT_TRUE(keeper.Read(read, 0, 512));
  ASSERT_TRUE(keeper.SetOption(set, doHashed, 0));
  ASSERT_TRUE(keeper.Send(RawClient::I32(rtHeartbeat, beaten))->ok);

  // Four addresses open as many instances as the server holds (one address's share each).
  std::vector<std::unique_ptr<RawClient>> forgers;
  int32_t opened = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    RawClient& f = *forgers.emplace_back(
        std::make_unique<RawClient>(h.port(), kDefaultPacketSize, Host(0x20 + k)));
    TRequest hello;
    hello.ReqType = rtHandshake;
    ASSERT_TRUE(EncodeHandshakeRequest({"127.0.0.1", "Forged000000@{0}"}, hello));
    ASSERT_TRUE(f.Send(hello)->ok);
    for (int32_t i = 0; i < kMaxInstancesPerAddress; ++i)
      opened += f.Send(RawClient::I32(rtOpenDrive, i % 2))->ok ? 1 : 0;
  }
  EXPECT_EQ(opened, kMaxOpenInstances - 3);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);

  RawClient holder(h.port(), kDefaultPacketSize, Host(0x30));
  ASSERT_TRUE(holder.Handshake(&key));
  EXPECT_EQ(holder.Open(0, &key), 0);
  // The forgers keep talking (a heartbeat naming no instance of theirs): heard, not named.
  const auto chatter = [&] {
    for (auto& f : forgers) ASSERT_TRUE(f->Send(RawClient::I32(rtHeartbeat, 0))->ok);
  };
  clock.Advance(kUnusedInstanceMs - 1);
  chatter();
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  EXPECT_EQ(holder.Open(0, &key), 0);

  // Nothing goes before an open needs the place; then one forged instance gives it up.
  clock.Advance(1);
  chatter();
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  ASSERT_TRUE(keeper.Send(RawClient::I32(rtHeartbeat, beaten))->ok);
  const int32_t mine = holder.Open(0, &key);
  ASSERT_NE(mine, 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  const auto released = [&] {
    const auto log = h.Log();
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.starts_with("Instance Released - instance ") &&
             line.ends_with(" was never used in 30 seconds; its place went to a new open");
    });
  };
  EXPECT_EQ(released(), 1);
  const auto got = holder.Read(mine, 4096, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(h.disk(0).begin() + 4096, h.disk(0).begin() + 8192));
  // Each further open takes another forged place, never a named one.
  const int32_t second = holder.Open(1, &key);
  ASSERT_NE(second, 0);
  EXPECT_EQ(released(), 2);
  EXPECT_TRUE(holder.Close(second));

  // Named once, an instance stays as long as its peer is heard from; the forgers' instances
  // go with the silent-peer release once they stop talking.
  clock.Advance(kSilentPeerMs - 1000);
  ASSERT_TRUE(keeper.Send(RawClient::I32(rtHeartbeat, beaten))->ok);
  ASSERT_TRUE(holder.Send(RawClient::I32(rtHeartbeat, mine))->ok);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances - 1);
  clock.Advance(1000);
  ASSERT_TRUE(keeper.Send(RawClient::I32(rtHeartbeat, beaten))->ok);
  ASSERT_TRUE(holder.Send(RawClient::I32(rtHeartbeat, mine))->ok);
  EXPECT_EQ(h.server().OpenInstanceCount(), 4);
  EXPECT_TRUE(keeper.Read(read, 0, 512));
  EXPECT_TRUE(keeper.SetOption(set, doHashed, 1));
  EXPECT_TRUE(keeper.Close(beaten));
  EXPECT_TRUE(holder.Close(mine));
}

// A client that opens a drive and reads only when asked names its instance late: while nobody
// needs the place it keeps the instance as long as it is heard from, and reads it.
TEST(ForgedShares, AnInstanceNeverNamedStaysWhileNobodyNeedsItsPlace) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient client(h.port(), kDefaultPacketSize, Host(0x58));
  ASSERT_TRUE(client.Handshake());
  const int32_t instance = client.Open(0);
  ASSERT_NE(instance, 0);
  RawClient other(h.port(), kDefaultPacketSize, Host(0x59));
  ASSERT_TRUE(other.Handshake());
  for (int minute = 1; minute <= 10; ++minute) {
    SCOPED_TRACE(minute);
    clock.Advance(60 * 1000);
    ASSERT_TRUE(client.Send(RawClient::Make(rtDriveCount))->ok);
    // Opens that find room take no place of others.
    const int32_t passing = other.Open(1);
    ASSERT_NE(passing, 0);
    EXPECT_TRUE(other.Close(passing));
    EXPECT_EQ(h.server().OpenInstanceCount(), 1);
  }
  const auto got = client.Read(instance, 4096, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(h.disk(0).begin() + 4096, h.disk(0).begin() + 8192));
  EXPECT_TRUE(client.Close(instance));
}

// An address whose share is full opens again: the oldest of its own instances never named for
// 30 s gives its place (not a named one, not another address's), and a request naming the
// released instance finds it gone.
TEST(ForgedShares, AFullShareGivesUpItsOldestInstanceNeverNamed) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient stranger(h.port(), kDefaultPacketSize, Host(0x5A));
  ASSERT_TRUE(stranger.Handshake());
  ASSERT_NE(stranger.Open(0), 0);  // never named, older than every other
  RawClient client(h.port(), kDefaultPacketSize, Host(0x5B));
  ASSERT_TRUE(client.Handshake());
  std::vector<int32_t> opened;
  for (int32_t i = 0; i < kMaxInstancesPerAddress; ++i) {
    clock.Advance(1);  // instance i opened at i + 1 ms
    opened.push_back(client.Open(i % 2));
    ASSERT_NE(opened.back(), 0);
  }
  ASSERT_TRUE(client.Read(opened[0], 0, 512));
  EXPECT_EQ(client.Open(0), 0);
  // opened[1], at 2 ms, is the oldest never named: 30 s old at 30.002 s.
  clock.Advance(2 + kUnusedInstanceMs - 1 - kMaxInstancesPerAddress);
  EXPECT_EQ(client.Open(0), 0);
  clock.Advance(1);
  const int32_t fresh = client.Open(0);
  ASSERT_NE(fresh, 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxInstancesPerAddress + 1);
  EXPECT_TRUE(h.LogHas(Sprintf(
      "Instance Released - instance %u of 127.0.0.91:%d was never used in 30 seconds; its place "
      "went to a new open",
      static_cast<uint32_t>(opened[1]), client.port())));
  EXPECT_FALSE(client.Read(opened[1], 0, 512));
  EXPECT_TRUE(h.LogHas(Sprintf("Drive Instance %u Not Found?", static_cast<uint32_t>(opened[1]))));
  EXPECT_TRUE(client.Read(opened[0], 0, 512));
  EXPECT_TRUE(client.Read(opened[2], 0, 512));
  EXPECT_TRUE(client.Read(fresh, 0, 512));
}

// One address hand-shakes from ever new ports and keeps each one heard from (a request every
// 45 s): it gets its share of the client list and no more, and newcomers from other addresses
// are served all along. A port of its own that comes later takes the place of one of its own
// once that one has been quiet for a minute.
TEST(ForgedShares, OneAddressHoldsAtMostItsShareOfTheClientList) {
  constexpr size_t kListSize = 2 * kMaxClientsPerAddress;
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock, .max_clients = kListSize});
  const uint32_t attacker = Host(0x40);
  std::vector<std::unique_ptr<RawClient>> ports;  // open all along: no port comes twice
  std::vector<RawClient*> accepted;
  for (size_t i = 0; i < kListSize + 8; ++i) {
    RawClient& p =
        *ports.emplace_back(std::make_unique<RawClient>(h.port(), kDefaultPacketSize, attacker));
    if (p.Handshake()) accepted.push_back(&p);
  }
  EXPECT_EQ(accepted.size(), kMaxClientsPerAddress);
  // The first refusal is logged (the repeats of one peer's line are summed).
  const auto refused = std::find_if(ports.begin(), ports.end(), [&](const auto& p) {
    return std::find(accepted.begin(), accepted.end(), p.get()) == accepted.end();
  });
  ASSERT_NE(refused, ports.end());
  EXPECT_TRUE(h.LogHas(
      Sprintf("Handshake Refused - this address has %d entries in the client list, the most one "
              "address may have: each holds an instance or was heard from in the last %d "
              "seconds [Peer IP: 127.0.0.64 Port: %d]",
              kMaxClientsPerAddress, kRecentPeerMs / 1000, (*refused)->port())));

  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    clock.Advance(45 * 1000);
    for (RawClient* p : accepted) ASSERT_TRUE(p->Send(RawClient::Make(rtDriveCount))->ok);
    RawClient& n = *newcomers.emplace_back(
        std::make_unique<RawClient>(h.port(), kDefaultPacketSize, Host(0x50 + round)));
    ASSERT_TRUE(n.Handshake());
    EXPECT_TRUE(n.Send(RawClient::Make(rtDriveCount))->ok);
  }

  // A minute of quiet: a new port of the address takes the place of one of its own.
  clock.Advance(kRecentPeerMs);
  for (auto& n : newcomers) ASSERT_TRUE(n->Send(RawClient::Make(rtDriveCount))->ok);
  RawClient late(h.port(), kDefaultPacketSize, attacker);
  ASSERT_TRUE(late.Handshake());
  size_t own = 0;
  for (const TIPClient& c : h.server().Clients()) own += c.IPAddress == "127.0.0.64" ? 1 : 0;
  EXPECT_EQ(own, kMaxClientsPerAddress);
  for (auto& n : newcomers) EXPECT_TRUE(n->Send(RawClient::Make(rtDriveCount))->ok);
}

}  // namespace
}  // namespace ds
