// The stream client against the real server while another sender works against its session:
// a disconnect in the client's name, a server that forgot the client, opens that would take
// the client's idle instance.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/stream/UDPDataStreamClient.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/support/ForgedSender.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::ForgedSender;
using testing::HarnessKeys;
using testing::RawClient;
using testing::ServerHarness;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";

uint32_t Host(uint32_t last) { return 0x7F000000u | last; }

// The port the server knows the client by: its only entry from 127.0.0.1 (an attacker finds
// it by sending to every port of the client's address).
std::optional<uint16_t> ClientPort(ServerHarness& h) {
  for (const TIPClient& entry : h.server().Clients())
    if (entry.IPAddress == "127.0.0.1") return entry.Port;
  return std::nullopt;
}

// A handshake from the client's address and port, as one datagram of a sender that forges
// them; the server has taken it once the client's entry holds its tag.
bool ForgeHandshake(ServerHarness& h, ForgedSender& forger, uint16_t port, int32_t id) {
  TRequest hello;
  hello.ReqType = rtHandshake;
  hello.ReqId = id;
  const std::string tag =
      "DSClientTag@{F0F0F0F0-0000-0000-0000-00000000" + std::to_string(id % 10000) + "}";
  if (!EncodeHandshakeRequest({"127.0.0.1", tag}, hello)) return false;
  forger.Send(h.port(), hello);
  // Handshakes are answered off the listener: wait for the entry (CTest's time-out ends a test
  // whose handshake never lands).
  for (;;) {
    for (const TIPClient& entry : h.server().Clients()) {
      if (entry.IPAddress == "127.0.0.1" && entry.Port == port &&
          (entry.HandshakeTag == tag || entry.PendingTag == tag)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ReadsExactly(TUDPClient_StreamCollector& client, const ServerHarness& h, int64_t at,
                  uint32_t size) {
  std::vector<uint8_t> buffer(size);
  bool abort = false;
  if (client.ReadData(at, buffer.data(), size, abort) != static_cast<int32_t>(size)) return false;
  return std::equal(buffer.begin(), buffer.end(), h.disk(0).begin() + at);
}

// Disconnects in the client's name, before and after its reads, end nothing: the client opened
// its drive and named the instance at once, and it reads on.
TEST(ClientUnderForgery, DisconnectsInTheClientsNameEndNothing) {
  ServerHarness h;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), HarnessKeys(nullptr));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(kDrive0));
  const std::optional<uint16_t> port = ClientPort(h);
  ASSERT_TRUE(port);
  ForgedSender forger(*port, -1);
  if (!forger.raw()) GTEST_SKIP() << "no raw socket: a sender cannot forge the client's address";
  TRequest bye;
  bye.ReqType = rtDisconnect;
  int32_t id = 70000;
  const auto forge = [&] {
    for (int i = 0; i < 3; ++i) {
      bye.ReqId = ++id;
      forger.Send(h.port(), bye);
    }
  };
  forge();
  EXPECT_TRUE(ReadsExactly(*client, h, 0, 65536));
  forge();
  EXPECT_TRUE(ReadsExactly(*client, h, 65536, 200000));
  EXPECT_EQ(h.server().Clients().size(), 1u);
  EXPECT_TRUE(client->CloseDrive());
  // Its own goodbye, after the close, ends the session.
  client.reset();
  EXPECT_TRUE(h.server().Clients().empty());
}

// A server that no longer knows the client (its entry went to a newcomer while the client was
// quiet) refuses its next request: the client hand-shakes again, once, asks again and is
// served, then reads.
TEST(ClientUnderForgery, AForgottenClientHandShakesAgainAndAsksAgain) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock, .max_clients = 1});
  StreamClientSetup setup = HarnessKeys(nullptr);
  // One try per request however slow the machine: a late second try would reach the server
  // after the clock moved on, and the client would not be quiet.
  setup.transport.request_try_floor_us = 60'000'000;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), setup);
  ASSERT_NE(client, nullptr);
  client->SetMaxPacketSize(6000);
  clock.Advance(kRecentPeerMs + 1000);
  RawClient newcomer(h.port(), kDefaultPacketSize, Host(0x30));
  ASSERT_TRUE(newcomer.Handshake());
  ASSERT_FALSE(ClientPort(h)) << "the client's entry went to the newcomer";
  clock.Advance(kRecentPeerMs + 1000);
  ASSERT_TRUE(client->OpenDrive(kDrive0));
  const std::optional<uint16_t> port = ClientPort(h);
  ASSERT_TRUE(port);
  EXPECT_EQ(h.server().MaxPacketSize({0x7F000001, *port}), 6000u) << "set again after it";
  EXPECT_TRUE(ReadsExactly(*client, h, 4096, 100000));
}

// A handshake forged in the client's name (one datagram from its address and port) proves
// nothing of its sender: the packet size the client set stays in force for it (its speed
// test's blocks), and it reads on.
TEST(ClientUnderForgery, AForgedHandshakeLeavesTheClientsPacketSize) {
  ServerHarness h;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), HarnessKeys(nullptr));
  ASSERT_NE(client, nullptr);
  client->SetMaxPacketSize(6000);
  ASSERT_TRUE(client->OpenDrive(kDrive0));
  const std::optional<uint16_t> port = ClientPort(h);
  ASSERT_TRUE(port);
  ForgedSender forger(*port, -1);
  if (!forger.raw()) GTEST_SKIP() << "no raw socket: a sender cannot forge the client's address";
  ASSERT_TRUE(ReadsExactly(*client, h, 0, 300000));
  // A test of no time reads one block: the packet size in force for the client.
  EXPECT_EQ(client->TestDriveSpeed(0), 6000);
  ASSERT_TRUE(ForgeHandshake(h, forger, *port, 80001));
  EXPECT_TRUE(ReadsExactly(*client, h, 300000, 300000));
  EXPECT_EQ(client->TestDriveSpeed(0), 6000);
  EXPECT_EQ(h.server().MaxPacketSize({0x7F000001, *port}), 6000u);
}

// The client's socket on a port fixed before it is made (0: the one the system chooses); the
// port it got, once it has one.
class FixedPortNetwork final : public UdpNetwork {
 public:
  explicit FixedPortNetwork(uint16_t port = 0) : FPort(port) {}
  UdpOpenResult Open(const UdpSocketOptions& options) override {
    UdpSocketOptions bound = options;
    bound.port = FPort;
    UdpOpenResult result = DefaultUdpNetwork().Open(bound);
    if (result.socket) FPort = result.socket->Port();
    return result;
  }
  std::optional<uint32_t> Resolve(const std::string& host) override {
    return DefaultUdpNetwork().Resolve(host);
  }
  uint16_t port() const { return FPort; }

 private:
  uint16_t FPort;
};

// A client whose entry went to a newcomer while it was quiet ended without the server hearing
// its goodbye; a new client process on the same address and port starts a session of its own
// (its own tag, its own ask for sealed answers, the default packet size): the server answers
// and seals as that session asks, and it reads. Nothing of the session before holds it.
TEST(ClientUnderForgery, ANewClientOnTheForgottenClientsPortHasASessionOfItsOwn) {
  struct Case {
    bool old_asks_sealed;
    uint32_t old_packet_size;
    bool new_asks_sealed;
  };
  for (const Case c : {Case{true, 1500, false}, Case{false, 6000, true}, Case{true, 1500, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "old asks sealed " << c.old_asks_sealed << ", size " << c.old_packet_size
                 << "; new asks sealed " << c.new_asks_sealed);
    testing::ManualClock clock;
    ServerHarness h({.with_key = true, .clock = &clock, .max_clients = 1});
    FixedPortNetwork first;
    StreamClientSetup old_setup = HarnessKeys(&h);
    old_setup.network = &first;
    old_setup.ask_sealed = c.old_asks_sealed;
    // One try per request however slow the machine: a late second try would reach the server
    // after the clock moved on, and the old client would not be quiet.
    old_setup.transport.request_try_floor_us = 60'000'000;
    auto old_client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), old_setup);
    ASSERT_NE(old_client, nullptr);
    old_client->SetMaxPacketSize(c.old_packet_size);
    ASSERT_EQ(old_client->MaxPacketSize(), c.old_packet_size);
    clock.Advance(kRecentPeerMs + 1000);
    RawClient newcomer(h.port(), kDefaultPacketSize, Host(0x30));
    ASSERT_TRUE(newcomer.Handshake(&h.private_key())) << ::testing::PrintToString(h.Log());
    ASSERT_FALSE(ClientPort(h)) << "the old client's entry went to the newcomer";
    old_client.reset();  // its goodbye finds no entry
    clock.Advance(kRecentPeerMs + 1000);
    FixedPortNetwork same(first.port());
    StreamClientSetup new_setup = HarnessKeys(&h);
    new_setup.network = &same;
    new_setup.ask_sealed = c.new_asks_sealed;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), new_setup);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(ClientPort(h), first.port());
    EXPECT_EQ(h.server().MaxPacketSize({0x7F000001, first.port()}), kDefaultPacketSize);
    EXPECT_NE(client->DriveDetails(0), nullptr);
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    EXPECT_TRUE(ReadsExactly(*client, h, 4096, 100000));
  }
}

// A client that set a small packet size ended without a goodbye while its entry stays; a new
// client process on the same address and port hand-shakes (the server cannot tell it from a
// handshake forged in the old one's name) and starts at the default size: it gets its drive
// details all the same.
TEST(ClientUnderForgery, ANewClientOnAStillListedPortGetsItsDriveDetails) {
  ServerHarness h({.with_key = true});
  uint16_t port = 0;
  {
    RawClient old_client(h.port());
    ASSERT_TRUE(old_client.Handshake(&h.private_key()));
    ASSERT_TRUE(old_client.Send(RawClient::I32(rtSetPacketSize, 1500))->ok);
    port = old_client.port();
  }
  ASSERT_EQ(ClientPort(h), port);
  ASSERT_EQ(h.server().MaxPacketSize({0x7F000001, port}), 1500u);
  FixedPortNetwork same(port);
  StreamClientSetup setup = HarnessKeys(&h);
  setup.network = &same;
  setup.ask_sealed = false;  // as the old one's tag
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), setup);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client->DriveDetails(0), nullptr);
  ASSERT_TRUE(client->OpenDrive(kDrive0));
  EXPECT_TRUE(ReadsExactly(*client, h, 4096, 100000));
}

// Another sender on the client's address (any port; a forger needs only the address) sends
// requests without a handshake as fast as the server's budget of such refusals refills: the
// client the server forgot is still told so, hand-shakes again and is served.
TEST(ClientUnderForgery, RefusalsSpentInTheClientsAddressStillTellItThatItWasForgotten) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock, .max_clients = 1});
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), HarnessKeys(nullptr));
  ASSERT_NE(client, nullptr);
  clock.Advance(kRecentPeerMs + 1000);
  RawClient newcomer(h.port(), kDefaultPacketSize, Host(0x30));
  ASSERT_TRUE(newcomer.Handshake());
  ASSERT_FALSE(ClientPort(h)) << "the client's entry went to the newcomer";
  clock.Advance(kRecentPeerMs + 1000);
  // The clock stands still from here: what the sender spends does not come back.
  RawClient spender(h.port(), kDefaultPacketSize, Host(1));
  for (int i = 0; i < 4 * kRefusalBurst; ++i) spender.SendOnly(RawClient::Make(rtDriveCount));
  ASSERT_TRUE(spender.Send(RawClient::Make(rtConnect))) << "after them, in order";
  ASSERT_TRUE(client->OpenDrive(kDrive0));
  EXPECT_TRUE(ClientPort(h));
  EXPECT_TRUE(ReadsExactly(*client, h, 4096, 100000));
}

// The client opens a drive and reads nothing for 31 s while four addresses open as many
// instances as the server holds and go on opening: its instance stays, and it reads.
TEST(ClientUnderForgery, AnIdleInstanceOutlivesForgedOpens) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", h.port(), HarnessKeys(nullptr));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(kDrive0));
  clock.Advance(1);
  const auto forgers = testing::FillInstanceTable(h.port(), Host(0x20));
  ASSERT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  clock.Advance(kUnusedInstanceMs + 1000);
  for (auto& f : forgers)
    for (int i = 0; i < 4; ++i) f->Open(0);
  EXPECT_TRUE(ReadsExactly(*client, h, 0, 100000));
}

}  // namespace
}  // namespace ds
