// The address-change notification: a notice from the (fake) watch, the adapters of a fake
// machine changed by the test, the wait measured on a manual clock, and clients on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::RawClient;
using testing::ServerHarness;

void SetAddress(FakeMachine& m, const std::string& name, const std::string& ip) {
  testing::SetAdapterAddress(m, name, ip, "255.255.255.0");
}

TEST(AddressChange, ClientsBehindTheChangedAdapterAreToldTheNewAddress) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  EXPECT_TRUE(h.LogHas("IP Addresses:"));
  EXPECT_TRUE(h.LogHas("  10.0.0.5"));
  RawClient a(h.port()), b(h.port()), other(h.port());
  ASSERT_TRUE(a.Handshake(nullptr, "10.0.0.5"));
  ASSERT_TRUE(b.Handshake(nullptr, "10.0.0.5"));
  ASSERT_TRUE(other.Handshake(nullptr, "10.1.1.1"));
  for (const TIPClient& c : h.server().Clients())
    EXPECT_EQ(c.LocalMac, c.Port == other.port() ? "dummy0" : "02:00:00:00:00:02:00:00");
  h.watch().AwaitWaits(1);

  SetAddress(h.machine(), "eth1", "10.0.0.6");
  h.watch().Notify();
  // The statistics and release timers' waits and the notification's 5 s wait.
  ASSERT_TRUE(clock.WaitForTimedWaits(3));
  clock.Advance(5000);
  for (RawClient* c : {&a, &b}) {
    const auto d = c->ReceiveUnsolicited(10000);
    ASSERT_TRUE(d);
    EXPECT_TRUE(RawClient::IsSealedNotice(*d, h.server().InstanceId(), "10.0.0.6"));
  }
  h.watch().AwaitWaits(2);  // the notification is over
  EXPECT_TRUE(h.LogHas("IP Address Changed"));
  EXPECT_TRUE(h.LogHas("  Waitng 5 Seconds to notify clients..."));
  EXPECT_TRUE(h.LogHas("  10.0.0.5 > 10.0.0.6"));
  EXPECT_TRUE(
      h.LogHas("Notifying 127.0.0.1:" + std::to_string(a.port()) + " of Address Change..."));
  EXPECT_FALSE(other.ReceiveUnsolicited(200));

  // An adapter that lost its address: logged, nothing sent. One without clients: logged.
  SetAddress(h.machine(), "eth1", "");
  SetAddress(h.machine(), "dummy0", "10.1.1.2");
  h.watch().Notify();
  ASSERT_TRUE(clock.WaitForTimedWaits(3));
  clock.Advance(5000);
  ASSERT_TRUE(other.ReceiveUnsolicited(10000));
  h.watch().AwaitWaits(3);
  EXPECT_TRUE(h.LogHas("  10.0.0.6 > "));
  EXPECT_TRUE(h.LogHas("  10.1.1.1 > 10.1.1.2"));
  EXPECT_FALSE(a.ReceiveUnsolicited(200));
  EXPECT_EQ(h.server().IPAddresses()[1].second, "");
}

// A client that opened keyed instances is told with the seal of each under its key besides the
// seal under its handshake's tag.
TEST(AddressChange, AKeyedClientsNoticeCarriesTheSealOfEachOfItsInstances) {
  testing::ManualClock clock;
  ServerHarness h({.with_key = true, .clock = &clock});
  RawClient a(h.port());
  ASSERT_TRUE(a.Handshake(&h.private_key(), "10.0.0.5"));
  const int32_t first = a.Open(0, &h.private_key());
  const int32_t second = a.Open(1, &h.private_key());
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  h.watch().AwaitWaits(1);
  SetAddress(h.machine(), "eth1", "10.0.0.6");
  h.watch().Notify();
  ASSERT_TRUE(clock.WaitForTimedWaits(3));
  clock.Advance(5000);
  const auto d = a.ReceiveUnsolicited(10000);
  ASSERT_TRUE(d);
  const GuidBytes id = h.server().InstanceId();
  const auto notice = DecodeAnswerDatagram(*d);
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::string(notice->payload.begin(), notice->payload.end()), "10.0.0.6");
  const auto seals = DecodeNoticeSeals(notice->seal);
  ASSERT_TRUE(seals);
  const testing::Bytes tag_only = RawClient::SealedNotice(id, "10.0.0.6");
  EXPECT_TRUE(std::equal(seals->tag_seal.begin(), seals->tag_seal.end(), tag_only.end() - 16));
  ASSERT_EQ(seals->instances.size(), 2u);
  for (const auto& i : seals->instances) {
    SCOPED_TRACE(i.instance);
    const std::optional<SessionKey> key = a.KeyOf(i.instance);
    ASSERT_TRUE(key);
    EXPECT_TRUE(AddressNoticeSealed(*key, id, "10.0.0.6", i.seal));
  }
  // The same seals covering the notice's order.
  ASSERT_TRUE(seals->order);
  ASSERT_EQ(seals->ordered_instances.size(), 2u);
  for (const auto& i : seals->ordered_instances) {
    SCOPED_TRACE(i.instance);
    const std::optional<SessionKey> key = a.KeyOf(i.instance);
    ASSERT_TRUE(key);
    EXPECT_TRUE(AddressNoticeSealed(*key, id, "10.0.0.6", i.seal, seals->order));
    EXPECT_FALSE(AddressNoticeSealed(*key, id, "10.0.0.6", i.seal, *seals->order + 1));
  }
  EXPECT_TRUE(RawClient::IsSealedNotice(*d, id, "10.0.0.6"));
  h.watch().AwaitWaits(2);
}

// The notification's log lines leave after the client list is let go: a shell that reads the
// list when a line comes does not lock up the watcher.
TEST(AddressChange, ALogLineMayReadTheClientList) {
  std::atomic<size_t> clients_seen{0};
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient a(h.port());
  ASSERT_TRUE(a.Handshake(nullptr, "10.0.0.5"));
  h.server().SetOnLogMessage([&clients_seen](TObject* sender, const std::string&) {
    clients_seen = static_cast<TUDPServer_StreamCollector*>(sender)->Clients().size();
  });
  h.watch().AwaitWaits(1);
  SetAddress(h.machine(), "eth1", "10.0.0.6");
  h.watch().Notify();
  ASSERT_TRUE(clock.WaitForTimedWaits(3));
  clock.Advance(5000);
  ASSERT_TRUE(a.ReceiveUnsolicited(10000));
  h.watch().AwaitWaits(2);
  EXPECT_EQ(clients_seen.load(), 1u);
}

TEST(AddressChange, StoppingTheServerWhileItWaitsEndsTheWatcherAtOnce) {
  testing::ManualClock clock;
  auto h = std::make_unique<ServerHarness>(testing::HarnessOptions{.clock = &clock});
  h->watch().AwaitWaits(1);
  h->watch().Notify();
  ASSERT_TRUE(clock.WaitForTimedWaits(3));
  h.reset();  // would hang here if the 5 s wait were not cancelled
}

}  // namespace
}  // namespace ds
