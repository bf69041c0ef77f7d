// The stream client on its own host (127.0.0.9) follows the real server's moves on 127.0.0.1
// (its adapter's address changed on the fake machine) after a handshake forged in its name,
// after a notice of the server recorded and sent again, and after a notice whose address it
// could not reach: none of them takes from it the secret the server seals the next notice
// under, and none sends it back where the server was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/stream/UDPDataStreamClient.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/support/ForgedSender.h"
#include "tests/support/ForwardingSocket.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::ForgedSender;
using testing::HarnessKeys;
using testing::ServerHarness;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";
constexpr uint32_t kClientIp = 0x7F000009;  // 127.0.0.9, the client's host

std::string NoticeAddress(std::span<const uint8_t> datagram) {
  const auto notice = DecodeAnswerDatagram(datagram);
  if (!notice || notice->hdr.PacketType != ptAddressChanged) return {};
  return std::string(notice->payload.begin(), notice->payload.end());
}

// The client's sockets, bound to 127.0.0.9: they keep every address-change notice once the
// client's listener has handled it, and send nothing to an address the server left (Cut).
class ClientNetwork final : public UdpNetwork {
 public:
  UdpOpenResult Open(const UdpSocketOptions& options) override {
    UdpSocketOptions bound = options;
    bound.bind_ip = kClientIp;
    UdpOpenResult result = DefaultUdpNetwork().Open(bound);
    if (result.socket) result.socket = std::make_unique<Socket>(*this, std::move(result.socket));
    return result;
  }
  std::optional<uint32_t> Resolve(const std::string& host) override {
    return DefaultUdpNetwork().Resolve(host);
  }

  // Nothing the client sends to ip arrives from now on.
  void Cut(const std::string& ip) {
    std::scoped_lock lock(FLock);
    FCut.insert(*IpFromText(ip));
  }
  // Waits until the client's listener has handled count notices naming address; false after a
  // minute (the test fails rather than hangs).
  bool WaitHandled(const std::string& address, size_t count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::minutes(1),
                             [&] { return CountLocked(address) >= count; });
  }
  // The notices naming address the listener handled, as they came.
  std::vector<Bytes> Notices(const std::string& address) {
    std::scoped_lock lock(FLock);
    std::vector<Bytes> out;
    for (const Bytes& d : FHandled)
      if (NoticeAddress(d) == address) out.push_back(d);
    return out;
  }

 private:
  class Socket final : public testing::ForwardingSocket {
   public:
    Socket(ClientNetwork& network, std::unique_ptr<UdpSocket> inner)
        : ForwardingSocket(std::move(inner)), FNetwork(network) {}
    void Start(UdpReceiveHandler handler) override {
      ForwardingSocket::Start(
          [this, handler = std::move(handler)](const UdpBinding& b, std::span<const uint8_t> d) {
            handler(b, d);
            if (!NoticeAddress(d).empty()) FNetwork.Handled(d);
          });
    }
    bool SendTo(const UdpAddress& to, uint32_t from_ip,
                std::span<const uint8_t> datagram) override {
      return FNetwork.IsCut(to.ip) || ForwardingSocket::SendTo(to, from_ip, datagram);
    }
    size_t SendManyTo(const UdpAddress& to, uint32_t from_ip,
                      std::span<const UdpGather> datagrams) override {
      return FNetwork.IsCut(to.ip) ? datagrams.size()
                                   : ForwardingSocket::SendManyTo(to, from_ip, datagrams);
    }

   private:
    ClientNetwork& FNetwork;
  };

  bool IsCut(uint32_t ip) {
    std::scoped_lock lock(FLock);
    return FCut.contains(ip);
  }
  void Handled(std::span<const uint8_t> d) {
    {
      std::scoped_lock lock(FLock);
      FHandled.emplace_back(d.begin(), d.end());
    }
    FChanged.notify_all();
  }
  size_t CountLocked(const std::string& address) {
    return static_cast<size_t>(std::count_if(FHandled.begin(), FHandled.end(), [&](const Bytes& d) {
      return NoticeAddress(d) == address;
    }));
  }

  std::mutex FLock;  // guards the fields below
  std::condition_variable FChanged;
  std::set<uint32_t> FCut;
  std::vector<Bytes> FHandled;
};

// The server and its stream client on 127.0.0.9, a drive open and read.
class Session {
 public:
  explicit Session(bool keyed) : FServer({.with_key = keyed, .clock = &FClock}) {
    StreamClientSetup setup = HarnessKeys(keyed ? &FServer : nullptr);
    setup.network = &FNetwork;
    // A handshake at an address nobody answers costs two of these.
    setup.timing.request_ms = 2000;
    FClient = TUDPClient_StreamCollector::New("127.0.0.1", FServer.port(), setup);
    if (FClient) FClient->OpenDrive(kDrive0);
  }

  bool Ready() const { return FClient && FClient->InstanceId() != 0; }
  ServerHarness& server() { return FServer; }
  ClientNetwork& network() { return FNetwork; }
  TUDPClient_StreamCollector& client() { return *FClient; }
  // The port the server knows the client by.
  std::optional<uint16_t> ClientPort() {
    for (const TIPClient& entry : FServer.server().Clients())
      if (entry.IPAddress == "127.0.0.9") return entry.Port;
    return std::nullopt;
  }

  // The server's adapter takes address to; true once the client's listener handled the
  // notices of the move (one for each entry the server keeps for the client).
  bool Move(const std::string& to) {
    const size_t handled = FNetwork.Notices(to).size();
    FServer.watch().AwaitWaits(++FMoves);
    testing::SetAdapterAddress(FServer.machine(), "eth0", to, "255.0.0.0");
    FServer.watch().Notify();
    if (!FClock.WaitForTimedWaits(3)) return false;
    FClock.Advance(5000);
    FServer.watch().AwaitWaits(FMoves + 1);  // the notification is over
    return FNetwork.WaitHandled(to, handled + 1);
  }

  // Reads 64 KiB at at: true when they are the drive's.
  bool Reads(int64_t at) {
    std::vector<uint8_t> buffer(65536);
    bool abort = false;
    return FClient->ReadData(at, buffer.data(), 65536, abort) == 65536 &&
           std::equal(buffer.begin(), buffer.end(), FServer.disk(0).begin() + at);
  }

 private:
  testing::ManualClock FClock;
  ServerHarness FServer;
  ClientNetwork FNetwork;
  std::unique_ptr<TUDPClient_StreamCollector> FClient;
  int FMoves = 0;
};

// A handshake forged from the client's own address and port, with a tag of the forger's: the
// server keeps sealing its notices to the client under the client's own tag, and the client
// follows the next move.
TEST(NoticeContinuity, AForgedHandshakeTakesNoTagAway) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    Session s(keyed);
    ASSERT_TRUE(s.Ready());
    ASSERT_TRUE(s.Reads(0));
    const std::optional<uint16_t> port = s.ClientPort();
    ASSERT_TRUE(port);
    ForgedSender forger(*port, -1, kClientIp);
    if (!forger.raw()) GTEST_SKIP() << "no raw socket: a sender cannot forge the client's address";
    TRequest handshake;
    handshake.ReqId = 0x5EED;
    handshake.ReqType = rtHandshake;
    handshake.ResponcePacketSize = kDefaultPacketSize;
    handshake.ResponceMaxBytes = ResponseMaxBytesFor(kDefaultPacketSize);
    ASSERT_TRUE(EncodeHandshakeRequest(
        {"127.0.0.1", "DSClientTag@{0BAD0BAD-0000-0000-0000-000000000000}"}, handshake));
    forger.Send(s.server().port(), handshake);
    // A request after it, answered: the server has taken the forged one (one listener, in order).
    testing::RawClient probe(s.server().port());
    ASSERT_TRUE(probe.Send(testing::RawClient::Make(rtConnect)));

    ASSERT_TRUE(s.Move("127.0.0.2"));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.2");
    s.network().Cut("127.0.0.1");  // the server left it
    EXPECT_TRUE(s.Reads(65536));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.2");
  }
}

// A notice of the server recorded on the path and sent again later names where the server was:
// refused, it costs no read a wait. A fresh notice whose address the client cannot reach fails
// its check and sends the client back; sent again, it is refused too. Neither moves a tag: the
// next real move is followed.
TEST(NoticeContinuity, NoticesSentAgainStrandNobody) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    Session s(keyed);
    ASSERT_TRUE(s.Ready());
    ASSERT_TRUE(s.Reads(0));
    const std::optional<uint16_t> port = s.ClientPort();
    ASSERT_TRUE(port);
    // The notices come from the server's port on 127.0.0.1; so do the ones sent again.
    ForgedSender replayer(s.server().port(), -1, 0x7F000001);
    if (!replayer.raw())
      GTEST_SKIP() << "no raw socket: a sender cannot forge the server's address";

    ASSERT_TRUE(s.Move("127.0.0.2"));
    ASSERT_TRUE(s.Reads(65536));
    ASSERT_EQ(s.client().IPAddress(), "127.0.0.2");
    ASSERT_TRUE(s.Move("127.0.0.3"));
    ASSERT_TRUE(s.Reads(131072));
    ASSERT_EQ(s.client().IPAddress(), "127.0.0.3");
    s.network().Cut("127.0.0.2");

    // The first notice again: refused.
    const std::vector<Bytes> first = s.network().Notices("127.0.0.2");
    ASSERT_FALSE(first.empty());
    replayer.SendBytes(*port, first.front(), kClientIp);
    ASSERT_TRUE(s.network().WaitHandled("127.0.0.2", first.size() + 1));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.3");
    EXPECT_TRUE(s.Reads(196608));

    // A real move to an address the client cannot reach: its check fails, the client goes back.
    s.network().Cut("127.0.0.4");
    ASSERT_TRUE(s.Move("127.0.0.4"));
    EXPECT_TRUE(s.Reads(262144));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.3");
    // That notice again, the last one taken: refused, the read pays no second check.
    const std::vector<Bytes> unreachable = s.network().Notices("127.0.0.4");
    replayer.SendBytes(*port, unreachable.back(), kClientIp);
    ASSERT_TRUE(s.network().WaitHandled("127.0.0.4", unreachable.size() + 1));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.3");

    // The next real move is followed.
    ASSERT_TRUE(s.Move("127.0.0.5"));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.5");
    s.network().Cut("127.0.0.3");
    EXPECT_TRUE(s.Reads(327680));
    EXPECT_EQ(s.client().IPAddress(), "127.0.0.5");
  }
}

}  // namespace
}  // namespace ds
