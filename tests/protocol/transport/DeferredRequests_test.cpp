// Requests a server defers: they wait for a thread of their own in a bounded queue that the
// addresses take in turns, and never hold up the requests handled on the listener; those the
// server trusts more wait in a first lane of their own, served before the rest.
#include <gtest/gtest.h>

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
  explicit GateServer(std::set<uint32_t> first = {}) : TUDPServer(0), FFirst(std::move(first)) {}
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
    if (request.ReqType != kSlow) return TUDPServer::ProcessRequest(binding, request, sent, hdr);
    std::unique_lock lock(FLock);
    ++FEntered;
    FWake.notify_all();
    FWake.wait(lock, [&] { return FOpen; });
    FHandled.push_back(binding.peer.ip);
    FWake.notify_all();
    return true;
  }

 private:
  const std::set<uint32_t> FFirst;
  std::mutex FLock;  // guards FOpen, FEntered and FHandled
  std::condition_variable FWake;
  bool FOpen = false;
  size_t FEntered = 0;
  std::vector<uint32_t> FHandled;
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

  // The ordinary lane is full: a newcomer's request is dropped, the trusted peer's is queued.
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

}  // namespace
}  // namespace ds
