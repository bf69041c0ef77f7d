// Requests a server defers: they wait for a thread of their own in a bounded queue that the
// addresses take in turns, and never hold up the requests handled on the listener.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Defers kSlow; its handler waits until the gate opens and records whose request it was.
class GateServer : public TUDPServer {
 public:
  using TUDPServer::TUDPServer;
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
  // Waits until the listener has taken count deferred requests (queued or dropped).
  bool WaitForDeferred(int64_t count) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (DeferredReceived() < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    return DeferredReceived() >= count;
  }

 protected:
  bool IsDeferred(const UdpBinding&, const TRequest& request) override {
    return request.ReqType == kSlow;
  }
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override {
    if (request.ReqType != kSlow) return TUDPServer::ProcessRequest(binding, request, sent, hdr);
    std::unique_lock lock(FLock);
    FWake.wait(lock, [&] { return FOpen; });
    FHandled.push_back(binding.peer.ip);
    FWake.notify_all();
    return true;
  }

 private:
  std::mutex FLock;  // guards FOpen and FHandled
  std::condition_variable FWake;
  bool FOpen = false;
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
  GateServer server(0);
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

}  // namespace
}  // namespace ds
