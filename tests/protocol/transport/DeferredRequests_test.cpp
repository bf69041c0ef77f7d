// Requests a server defers: they wait for a thread of their own in a bounded queue that the
// addresses take in turns, and never hold up the requests handled on the listener; those the
// server trusts more wait in a first lane of their own, served before the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "protocol/transport/UDPNetwork.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::LoadLE;
using testing::UdpPeer;

constexpr uint16_t kSlow = rtHandshake;

// Defers kSlow, in the first lane from the addresses given; its handler waits until the gate
// opens and records whose request it was.
class GateServer : public TUDPServer {
 public:
  explicit GateServer(std::set<uint32_t> first = {}, const TransportLimits& limits = {})
      : TUDPServer(0, DefaultUdpNetwork(), {}, SystemTickClock(), limits),
        FFirst(std::move(first)) {}
  ~GateServer() override {
    Open();
    Shutdown();
  }
  void Open() {
    {
      std::scoped_lock lock(FLock);
      FOpen = true;
    }
    FWake.notify_all();
  }
  // Waits until count slow requests were handled; their senders' addresses in order.
  std::vector<uint32_t> WaitForHandled(size_t count) {
    std::unique_lock lock(FLock);
    FWake.wait_for(lock, 60s, [&] { return FHandled.size() >= count; });
    return FHandled;
  }
  // The ids of the slow requests handled so far, in order.
  std::vector<int32_t> HandledIds() {
    std::scoped_lock lock(FLock);
    return FHandledIds;
  }
  // Waits until the deferred-request thread has entered the handler count times.
  bool WaitForEntered(size_t count) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, 60s, [&] { return FEntered >= count; });
  }
  // Waits until the listener has taken count deferred requests (queued or dropped).
  bool WaitForDeferred(int64_t count) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (DeferredReceived() < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    return DeferredReceived() >= count;
  }

 protected:
  Deferral IsDeferred(const UdpBinding& binding, const TRequest& request) override {
    if (request.ReqType != kSlow) return Deferral::kNo;
    return FFirst.count(binding.peer.ip) != 0 ? Deferral::kDeferredFirst : Deferral::kDeferred;
  }
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override {
    if (request.ReqType == rtConnect) return ServeConnect(binding);
    if (request.ReqType != kSlow) return false;
    std::unique_lock lock(FLock);
    ++FEntered;
    FWake.notify_all();
    FWake.wait(lock, [&] { return FOpen; });
    FHandled.push_back(binding.peer.ip);
    FHandledIds.push_back(request.ReqId);
    FWake.notify_all();
    return true;
  }

 private:
  const std::set<uint32_t> FFirst;
  std::mutex FLock;  // guards FOpen, FEntered, FHandled and FHandledIds
  std::condition_variable FWake;
  bool FOpen = false;
  size_t FEntered = 0;
  std::vector<uint32_t> FHandled;
  std::vector<int32_t> FHandledIds;
};

std::vector<uint8_t> Request(int32_t id, uint16_t type) {
  TRequest r;
  r.ReqId = id;
  r.ReqType = type;
  const auto bytes = EncodeRequest(r);
  return {bytes.begin(), bytes.end()};
}

constexpr uint32_t kFlooder = 0x7F000002;
constexpr uint32_t kNewcomer = 0x7F000003;

TEST(DeferredRequests, OthersAreAnsweredWhileOneWaitsAndAddressesTakeTurns) {
  GateServer server;
  server.Init();
  ASSERT_NE(server.Port(), 0);
  UdpPeer flooder(0, kFlooder), newcomer(0, kNewcomer), client;

  // More slow requests from one address than its share: the rest are dropped.
  const int32_t sent = static_cast<int32_t>(kMaxDeferredPerAddress) + 5;
  for (int32_t id = 1; id <= sent; ++id) flooder.SendTo(server.Port(), Request(id, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(sent));
  // The thread may have taken the first before the others came: 16 wait, 4 or 5 are dropped.
  EXPECT_GE(server.DeferredDropped(), 4);
  EXPECT_LE(server.DeferredDropped(), 5);
  newcomer.SendTo(server.Port(), Request(100, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(sent + 1));
  EXPECT_LE(server.DeferredDropped(), 5);

  // The listener answers at once while the slow requests wait.
  client.SendTo(server.Port(), Request(7, rtConnect));
  const auto answer = client.Receive(60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(LoadLE<uint32_t>(answer->bytes, 0), 7u);
  EXPECT_EQ(LoadLE<uint32_t>(answer->bytes, 8), static_cast<uint32_t>(ptOk));

  // The newcomer's turn comes after at most two of the flooder's.
  server.Open();
  const std::vector<uint32_t> handled = server.WaitForHandled(3);
  ASSERT_GE(handled.size(), 3u);
  EXPECT_EQ(handled[0], kFlooder);
  EXPECT_TRUE(handled[1] == kNewcomer || handled[2] == kNewcomer);
  const auto welcome = newcomer.Receive(60s);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(LoadLE<uint32_t>(welcome->bytes, 0), 100u);
}

// A request of the first lane is taken before every ordinary one that waited longer, and is
// queued while the ordinary lane is full.
TEST(DeferredRequests, TheFirstLaneIsServedFirstAndStaysOpenWhenTheOtherIsFull) {
  constexpr uint32_t kTrusted = 0x7F000003;
  GateServer server({kTrusted});
  server.Init();
  ASSERT_NE(server.Port(), 0);

  // The thread holds one ordinary request at the gate; 16 addresses then fill the ordinary lane,
  // and one request more of each is dropped. Each address's share goes once the listener took
  // the previous one's, well within the socket's buffer.
  constexpr uint32_t kFirstFlooder = 0x7F000064;  // 127.0.0.100
  constexpr size_t kAddresses = kMaxDeferredRequests / kMaxDeferredPerAddress;
  std::vector<std::unique_ptr<UdpPeer>> flooders;
  for (size_t i = 0; i < kAddresses; ++i)
    flooders.push_back(std::make_unique<UdpPeer>(0, kFirstFlooder + static_cast<uint32_t>(i)));
  int32_t id = 1;
  flooders[0]->SendTo(server.Port(), Request(id++, kSlow));
  ASSERT_TRUE(server.WaitForEntered(1));
  int64_t sent = 1;
  for (auto& flooder : flooders) {
    for (size_t n = 0; n <= kMaxDeferredPerAddress; ++n) {
      flooder->SendTo(server.Port(), Request(id++, kSlow));
      ++sent;
    }
    ASSERT_TRUE(server.WaitForDeferred(sent));
  }
  EXPECT_EQ(server.DeferredDropped(), static_cast<int64_t>(kAddresses));

  // The ordinary lane is full: a newcomer's request takes a flooder's place (that one is
  // dropped), the trusted peer's is queued in the first lane without any drop.
  UdpPeer newcomer(0, 0x7F000004), trusted(0, kTrusted);
  newcomer.SendTo(server.Port(), Request(id++, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(++sent));
  EXPECT_EQ(server.DeferredDropped(), static_cast<int64_t>(kAddresses) + 1);
  trusted.SendTo(server.Port(), Request(1000, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(++sent));
  EXPECT_EQ(server.DeferredDropped(), static_cast<int64_t>(kAddresses) + 1);

  // Once the gate opens the trusted request is the next one handled, before the 256 waiting.
  server.Open();
  const std::vector<uint32_t> handled = server.WaitForHandled(3);
  ASSERT_GE(handled.size(), 3u);
  EXPECT_EQ(handled[0], kFirstFlooder);
  EXPECT_EQ(handled[1], kTrusted);
  EXPECT_NE(handled[2], kTrusted);
  const auto answer = trusted.Receive(60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(LoadLE<uint32_t>(answer->bytes, 0), 1000u);
  EXPECT_EQ(LoadLE<uint32_t>(answer->bytes, 8), static_cast<uint32_t>(ptOk));
}

// With the ordinary lane full, a request from an address with fewer waiting than the busiest
// address takes the place of that address's newest request, which is dropped; one from an
// address with as many waiting as any other is dropped itself.
TEST(DeferredRequests, ANewcomerPushesOutTheBusiestAddressesNewestWhenTheLaneIsFull) {
  GateServer server;
  server.Init();
  ASSERT_NE(server.Port(), 0);

  // The thread holds the first flooder's first request at the gate; then 32 addresses fill the
  // ordinary lane: the first with 9 waiting, the second with 7, the others with 8.
  constexpr uint32_t kFirstFlooder = 0x7F000064;  // 127.0.0.100
  constexpr size_t kAddresses = 32;
  std::vector<std::unique_ptr<UdpPeer>> flooders;
  for (size_t i = 0; i < kAddresses; ++i)
    flooders.push_back(std::make_unique<UdpPeer>(0, kFirstFlooder + static_cast<uint32_t>(i)));
  int32_t id = 1;
  flooders[0]->SendTo(server.Port(), Request(id++, kSlow));
  ASSERT_TRUE(server.WaitForEntered(1));
  int64_t sent = 1;
  int32_t busiest_newest = 0;
  for (size_t i = 0; i < kAddresses; ++i) {
    const size_t share = i == 0 ? 9 : i == 1 ? 7 : 8;
    for (size_t n = 0; n < share; ++n) {
      if (i == 0) busiest_newest = id;
      flooders[i]->SendTo(server.Port(), Request(id++, kSlow));
      ++sent;
    }
    ASSERT_TRUE(server.WaitForDeferred(sent));
  }
  ASSERT_EQ(sent - 1, static_cast<int64_t>(kMaxDeferredRequests));
  EXPECT_EQ(server.DeferredDropped(), 0);

  // The newcomer's request is queued in place of the first flooder's newest.
  UdpPeer newcomer(0, kNewcomer);
  newcomer.SendTo(server.Port(), Request(5000, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(++sent));
  EXPECT_EQ(server.DeferredDropped(), 1);
  // Every address now has 8 waiting or fewer: one more from the third, with 8, is dropped.
  flooders[2]->SendTo(server.Port(), Request(6000, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(++sent));
  EXPECT_EQ(server.DeferredDropped(), 2);
  // The second, with 7, takes the place of one of an address with 8.
  flooders[1]->SendTo(server.Port(), Request(7000, kSlow));
  ASSERT_TRUE(server.WaitForDeferred(++sent));
  EXPECT_EQ(server.DeferredDropped(), 3);

  // Once the gate opens the held request and the 256 waiting are handled: the newcomer's and
  // the second flooder's last among them, neither the first flooder's newest nor the third's
  // last.
  server.Open();
  const std::vector<uint32_t> handled = server.WaitForHandled(1 + kMaxDeferredRequests);
  ASSERT_EQ(handled.size(), 1 + kMaxDeferredRequests);
  const auto welcome = newcomer.Receive(60s);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(LoadLE<uint32_t>(welcome->bytes, 0), 5000u);
  EXPECT_EQ(LoadLE<uint32_t>(welcome->bytes, 8), static_cast<uint32_t>(ptOk));
  const std::vector<int32_t> ids = server.HandledIds();
  const auto handled_id = [&](int32_t wanted) {
    return std::find(ids.begin(), ids.end(), wanted) != ids.end();
  };
  EXPECT_TRUE(handled_id(5000));
  EXPECT_TRUE(handled_id(7000));
  EXPECT_FALSE(handled_id(busiest_newest));
  EXPECT_FALSE(handled_id(6000));
  EXPECT_EQ(std::count(handled.begin(), handled.end(), kNewcomer), 1);
}

// Each lane's caps set narrower in the limits than their defaults: with the thread held at
// the gate by one request, an address's requests beyond the cap are dropped.
TEST(DeferredRequests, NarrowerLaneCapsInTheLimitsTakeEffect) {
  struct Case {
    const char* what;
    size_t TransportLimits::*cap;
    bool first_lane;
  };
  const Case cases[] = {
      {"ordinary lane", &TransportLimits::max_deferred, false},
      {"ordinary lane, one address", &TransportLimits::max_address_deferred, false},
      {"first lane", &TransportLimits::max_first_deferred, true},
      {"first lane, one address", &TransportLimits::max_address_first_deferred, true},
  };
  constexpr size_t kCap = 3;
  constexpr int32_t kBeyond = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransportLimits limits;
    limits.*c.cap = kCap;
    GateServer server(c.first_lane ? std::set<uint32_t>{kFlooder} : std::set<uint32_t>{}, limits);
    server.Init();
    ASSERT_NE(server.Port(), 0);
    UdpPeer flooder(0, kFlooder);
    flooder.SendTo(server.Port(), Request(1, kSlow));
    ASSERT_TRUE(server.WaitForEntered(1));
    const int32_t sent = 1 + static_cast<int32_t>(kCap) + kBeyond;
    for (int32_t id = 2; id <= sent; ++id) flooder.SendTo(server.Port(), Request(id, kSlow));
    ASSERT_TRUE(server.WaitForDeferred(sent));
    EXPECT_EQ(server.DeferredDropped(), kBeyond);
    server.Open();
    EXPECT_EQ(server.WaitForHandled(1 + kCap).size(), 1 + kCap);
  }
}

}  // namespace
}  // namespace ds
