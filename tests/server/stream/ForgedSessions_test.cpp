// Attacker probes over loopback against another's session: a disconnect sent in a client's
// name, a packet size set by another sender, and opens that would take a client's idle
// instance. The forger sends from the victim's own address and port where it must (a raw
// socket, or the victim's socket when the process may not open one), from addresses of its
// own in 127/8 otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "foundation/text/Format.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/support/ForgedSender.h"
#include "tests/server/support/LargeKey.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::ForgedSender;
using testing::RawClient;
using testing::ServerHarness;

uint32_t Host(uint32_t last) { return 0x7F000000u | last; }

bool Listed(ServerHarness& h, const RawClient& c) {
  for (const TIPClient& entry : h.server().Clients())
    if (entry.IPAddress == IpToText(c.address().ip) && entry.Port == c.port()) return true;
  return false;
}

// The request a forger sends: a fresh id, the largest answers.
TRequest Forged(TRequest r, int32_t id) {
  r.ReqId = id;
  r.ResponcePacketSize = kMaxPacketSize;
  r.ResponceMaxBytes = ResponseMaxBytesFor(kMaxPacketSize);
  return r;
}

// A disconnect in the victim's name while it holds an instance it has read ends nothing: its
// reads go on, it stays in the client list. The victim's own close and disconnect, in that
// order, take it out; so does a disconnect before it used any instance, after which it
// hand-shakes again and is served.
TEST(ForgedSessions, ADisconnectInAnothersNameEndsNoSessionWithAnInstanceItUsed) {
  ServerHarness h;
  RawClient victim(h.port());
  ForgedSender forger(victim.port(), victim.fd());
  ASSERT_TRUE(forger.can_forge());
  ASSERT_TRUE(victim.Handshake());
  const int32_t instance = victim.Open(0);
  ASSERT_NE(instance, 0);
  ASSERT_TRUE(victim.Read(instance, 0, 4096));

  // The forger's datagrams come from the victim's address: their answers go to the victim,
  // which reads them away as it would any late answer.
  int32_t id = 50000;
  for (int i = 0; i < 3; ++i) forger.Send(h.port(), Forged(RawClient::Make(rtDisconnect), ++id));
  ASSERT_TRUE(victim.Send(RawClient::Make(rtDriveCount))->ok);  // after the three, in order
  EXPECT_TRUE(Listed(h, victim));
  EXPECT_TRUE(h.LogHas(
      Sprintf("Disconnect Ignored - the peer holds an instance it has used; a client closes its "
              "instances before it disconnects [Peer IP: 127.0.0.1 Port: %d]",
              victim.port())));
  EXPECT_FALSE(
      h.LogHas(Sprintf("Connection Removed - Peer IP: 127.0.0.1 Port: %d", victim.port())));
  const auto got = victim.Read(instance, 8192, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(h.disk(0).begin() + 8192, h.disk(0).begin() + 12288));

  // Its own goodbye: the instance closed first, then the disconnect takes it out.
  ASSERT_TRUE(victim.Close(instance));
  ASSERT_TRUE(victim.Send(RawClient::Make(rtDisconnect))->ok);
  EXPECT_FALSE(Listed(h, victim));
  EXPECT_FALSE(victim.Send(RawClient::Make(rtDriveCount))->ok);

  // Before it used an instance a disconnect in its name ends the session: the client is
  // refused until it hand-shakes again, and is served then.
  ASSERT_TRUE(victim.Handshake());
  const int32_t unread = victim.Open(1);
  ASSERT_NE(unread, 0);
  forger.Send(h.port(), Forged(RawClient::Make(rtDisconnect), ++id));
  ASSERT_FALSE(victim.Send(RawClient::Make(rtDriveCount))->ok);
  EXPECT_FALSE(Listed(h, victim));
  ASSERT_TRUE(victim.Handshake());
  EXPECT_TRUE(victim.Read(unread, 0, 512));
}

// One sender's packet size is its own: a forger that hand-shakes and sets 1500 leaves the
// size of every other peer at what it set, and a holder of a key whose handshake answer is
// longer than 1500 bytes hand-shakes and gets its drive details as before. A size set in a
// client's name is its size until it sets one again: a handshake, its own or one forged in its
// name, proves nothing of its sender and leaves the size.
TEST(ForgedSessions, APacketSizeBelongsToThePeerThatSetIt) {
  ServerHarness h;
  std::ofstream(h.folder() / "public_key.pem", std::ios::binary) << testing::kLargePublicPem;
  h.TakeKeyNotices();
  const auto key = RsaPrivateKey::FromPem(testing::kLargePrivatePem);
  ASSERT_TRUE(key);

  RawClient forger(h.port(), kDefaultPacketSize, Host(0x20));
  TRequest hello;
  hello.ReqType = rtHandshake;
  ASSERT_TRUE(EncodeHandshakeRequest({"127.0.0.1", "Forged000000@{0}"}, hello));
  ASSERT_TRUE(forger.Send(hello)->ok);
  ASSERT_TRUE(forger.Send(RawClient::I32(rtSetPacketSize, 1500))->ok);
  EXPECT_EQ(h.server().MaxPacketSize(forger.address()), 1500u);

  RawClient other(h.port(), kDefaultPacketSize, Host(0x21));
  ASSERT_TRUE(other.Handshake(&*key));
  ASSERT_TRUE(other.Send(RawClient::I32(rtSetPacketSize, 6000))->ok);
  RawClient holder(h.port(), kDefaultPacketSize, Host(0x22));
  const auto hs = holder.Handshake(&*key);
  ASSERT_TRUE(hs);
  EXPECT_TRUE(holder.Encrypted());
  EXPECT_GT(EncodeHandshakeAnswer(*hs).size(), 1500u) << "an answer the forged size would refuse";
  EXPECT_EQ(h.server().MaxPacketSize(holder.address()), kDefaultPacketSize);
  EXPECT_EQ(h.server().MaxPacketSize(other.address()), 6000u);
  const auto details = holder.Send(RawClient::I32(rtDriveDetails, 0));
  ASSERT_TRUE(details && details->ok);
  EXPECT_GT(details->payload.size(), 1500u) << "encrypted details of a 6144-bit key";

  // In the holder's own name the forger sets its size, then hand-shakes: the size stays until
  // the holder sets its own again.
  ForgedSender in_its_name(holder.port(), holder.fd(), Host(0x22));
  ASSERT_TRUE(in_its_name.can_forge());
  in_its_name.Send(h.port(), Forged(RawClient::I32(rtSetPacketSize, 6000), 60000));
  ASSERT_TRUE(holder.Send(RawClient::Make(rtDriveCount))->ok);  // after it, in order
  EXPECT_EQ(h.server().MaxPacketSize(holder.address()), 6000u);
  TRequest in_its_name_hello = Forged(hello, 60001);
  in_its_name.Send(h.port(), in_its_name_hello);
  ASSERT_TRUE(holder.Handshake(&*key)) << "its own, after the forged one";
  EXPECT_EQ(h.server().MaxPacketSize(holder.address()), 6000u);
  ASSERT_TRUE(holder.Send(RawClient::I32(rtSetPacketSize, kDefaultPacketSize))->ok);
  EXPECT_EQ(h.server().MaxPacketSize(holder.address()), kDefaultPacketSize);
  EXPECT_TRUE(holder.Send(RawClient::I32(rtDriveDetails, 0))->ok);
}

// An instance its opener named in a heartbeat (the client names each instance so at once, and
// in every heartbeat after) outlives forged opens past the release time, read or not; one
// that a heartbeat named together with a number not its opener's is released as never used.
TEST(ForgedSessions, InstancesNamedByTheirOpenersHeartbeatOutliveForgedOpens) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient examiner(h.port(), kDefaultPacketSize, Host(0x10));
  ASSERT_TRUE(examiner.Handshake());
  const int32_t idle = examiner.Open(0);
  const int32_t beaten = examiner.Open(1);
  const int32_t guessed = examiner.Open(0);
  ASSERT_TRUE(idle != 0 && beaten != 0 && guessed != 0);
  const auto heartbeat = [](std::vector<int32_t> instances) {
    TRequest r;
    r.ReqType = rtHeartbeat;
    EXPECT_TRUE(EncodeHeartbeatRequest(instances, r));
    return r;
  };
  // Just opened: named once. The other two in the heartbeats that follow, one of them beside
  // a number that is nobody's.
  ASSERT_TRUE(examiner.Send(heartbeat({idle}))->ok);
  ASSERT_TRUE(examiner.Send(heartbeat({beaten}))->ok);
  ASSERT_TRUE(examiner.Send(heartbeat({guessed, 12345}))->ok);

  // Four addresses fill the table after them (the last one's share is not full: its opens
  // take the place of the oldest instance never named, whoever's).
  clock.Advance(1);
  const auto forgers = testing::FillInstanceTable(h.port(), Host(0x20));
  ASSERT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  // 31 s on, heard from all along: the forgers open again and again.
  clock.Advance(kUnusedInstanceMs + 1000);
  ASSERT_TRUE(examiner.Send(heartbeat({idle, beaten}))->ok);
  // The last one first: its release of the examiner's instance is logged before the others'
  // releases of their own take the log's budget for peers.
  for (auto f = forgers.rbegin(); f != forgers.rend(); ++f)
    for (int i = 0; i < 4; ++i) (*f)->Open(0);
  EXPECT_TRUE(h.LogHas(Sprintf(
      "Instance Released - instance %u of 127.0.0.16:%d was never used in 31 seconds; its place "
      "went to a new open",
      static_cast<uint32_t>(guessed), examiner.port())));
  EXPECT_FALSE(examiner.Read(guessed, 0, 512));
  for (const int32_t instance : {idle, beaten}) {
    const auto got = examiner.Read(instance, 4096, 4096);
    ASSERT_TRUE(got) << instance;
    EXPECT_EQ(*got, Bytes(h.disk(instance == idle ? 0 : 1).begin() + 4096,
                          h.disk(instance == idle ? 0 : 1).begin() + 8192));
  }
}

// A heartbeat of an older client carries no data: the server still serves it, and counts the
// instance its previous request left at the start of the request data as named.
TEST(ForgedSessions, AHeartbeatWithoutDataIsServed) {
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t instance = c.Open(0);
  ASSERT_NE(instance, 0);
  EXPECT_TRUE(c.Send(RawClient::Make(rtHeartbeat))->ok);
  TRequest old = RawClient::I32(rtHeartbeat, instance);
  old.ReqDataSize = 0;
  EXPECT_TRUE(c.Send(old)->ok);
  // It named the instance: the peer holds one it used, and a disconnect leaves it listed.
  EXPECT_TRUE(c.Send(RawClient::Make(rtDisconnect))->ok);
  EXPECT_TRUE(Listed(h, c));
}

}  // namespace
}  // namespace ds
