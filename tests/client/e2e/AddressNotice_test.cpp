// Address-change notices between the real server and the stream client on 127.0.0.1: an
// outsider that hand-shook with the server (so knows its instance GUID) and sends from the
// server's port cannot move the client, plain or keyed, even when it relays the client's
// handshakes to the real server; a real move of the server (its adapter's address changed on
// the fake machine) is still followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "client/stream/UDPDataStreamClient.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ServerHarness;
using testing::UdpPeer;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOutsiderIp = 0x7F000003;  // 127.0.0.3, "another host"
constexpr uint8_t kOutsiderByte = 0x5A;

// The system's sockets, the server's bound to 127.0.0.1 alone, so that the outsider can bind
// the server's port on another loopback address, as a sender on another host can.
class LoopbackServerNetwork : public UdpNetwork {
 public:
  UdpOpenResult Open(const UdpSocketOptions& options) override {
    UdpSocketOptions bound = options;
    bound.bind_ip = kLoopback;
    return DefaultUdpNetwork().Open(bound);
  }
  std::optional<uint32_t> Resolve(const std::string& host) override {
    return DefaultUdpNetwork().Resolve(host);
  }
};

std::optional<uint16_t> ClientPort(ServerHarness& h) {
  for (const TIPClient& entry : h.server().Clients())
    if (entry.IPAddress == "127.0.0.1") return entry.Port;
  return std::nullopt;
}

// An outsider at 127.0.0.3 on the server's port: it hand-shakes with the server once, learns
// its instance GUID, tells the client "the server is now at 127.0.0.3", relays the client's
// handshakes to the server and answers every read with its own bytes.
class Outsider {
 public:
  Outsider(uint16_t server_port, uint16_t client_port)
      : FSocket(server_port, kOutsiderIp), FServerPort(server_port), FClientPort(client_port) {}
  ~Outsider() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

  // The server's instance GUID from a handshake of the outsider's own.
  std::optional<GuidBytes> LearnInstance() {
    TRequest request;
    request.ReqId = 77;
    request.ReqType = rtHandshake;
    request.ResponcePacketSize = kDefaultPacketSize;
    request.ResponceMaxBytes = ResponseMaxBytesFor(kDefaultPacketSize);
    if (!EncodeHandshakeRequest({"127.0.0.1", "OutsiderTag@{00000000-0000-0000-0000-000000000000}"},
                                request)) {
      return std::nullopt;
    }
    FSocket.SendTo(FServerPort, EncodeRequest(request));
    for (int i = 0; i < 20; ++i) {
      const auto d = FSocket.Receive(std::chrono::milliseconds(500));
      if (!d) continue;
      const auto a = DecodeAnswerDatagram(d->bytes);
      if (!a || a->hdr.PacketType != ptOk) continue;
      const auto answer = DecodeHandshakeAnswer(a->payload);
      if (answer) return answer->instance;
    }
    return std::nullopt;
  }

  // Sprays notices at the client and serves it from now on.
  void Start(const GuidBytes& instance) {
    FNotice = EncodeAddressChanged(instance, "127.0.0.3");
    for (int i = 0; i < 50; ++i) FSocket.SendTo(FClientPort, FNotice);
    FThread = std::thread([this] { Run(); });
  }
  int32_t ReadsServed() const { return FReads.load(); }

 private:
  void Run() {
    while (!FStop) {
      const auto d = FSocket.Receive(std::chrono::milliseconds(20));
      // Notices keep coming between the client's requests.
      FSocket.SendTo(FClientPort, FNotice);
      if (!d) continue;
      if (d->from_port == FServerPort) {
        // The server's answer to a relayed handshake goes on to the client as it came.
        FSocket.SendTo(FClientPort, d->bytes);
        continue;
      }
      auto request = DecodeRequest(d->bytes);
      if (!request || !BoundRequest(*request)) continue;
      if (request->ReqType == rtHandshake) {
        FSocket.SendTo(FServerPort, d->bytes);
        continue;
      }
      std::vector<uint8_t> payload;
      if (request->ReqType == rtReadData) {
        payload.assign(std::min(DecodeReadDataRequest(*request).count, request->ResponceMaxBytes),
                       kOutsiderByte);
        ++FReads;
      }
      Answer(*request, payload);
    }
  }
  void Answer(const TRequest& request, const std::vector<uint8_t>& payload) {
    const auto cut =
        AnswerCut::Make(request.ResponcePacketSize, static_cast<uint32_t>(payload.size()));
    if (!cut) return;
    TResponseDataHdr hdr;
    hdr.TotalDataSize = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> datagram(request.ResponcePacketSize);
    for (int32_t k = 1; k <= cut->PacketCount(); ++k) {
      const size_t n = cut->Write(k, request.ReqId, hdr, payload, datagram);
      FSocket.SendTo(FClientPort, std::span<const uint8_t>(datagram.data(), n));
    }
  }

  UdpPeer FSocket;
  const uint16_t FServerPort;
  const uint16_t FClientPort;
  std::vector<uint8_t> FNotice;
  std::atomic<bool> FStop{false};
  std::atomic<int32_t> FReads{0};
  std::thread FThread;
};

// The outsider's notices and its relayed handshakes move neither a plain nor a keyed client:
// every read gives the drive's bytes from the real server, and the outsider answers none.
TEST(AddressNotice, AnOutsiderWhoKnowsTheInstanceCannotMoveTheClient) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    LoopbackServerNetwork network;
    ServerHarness h({.with_key = keyed, .network = &network});
    auto client =
        TUDPClient_StreamCollector::New("127.0.0.1", h.port(), HarnessKeys(keyed ? &h : nullptr));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    const std::optional<uint16_t> client_port = ClientPort(h);
    ASSERT_TRUE(client_port);
    Outsider outsider(h.port(), *client_port);
    const std::optional<GuidBytes> instance = outsider.LearnInstance();
    ASSERT_TRUE(instance);
    ASSERT_EQ(*instance, h.server().InstanceId());
    outsider.Start(*instance);

    const auto& disk = h.disk(0);
    int32_t exact = 0;
    int32_t outsiders = 0;
    constexpr int32_t kReads = 40;
    for (int32_t i = 0; i < kReads; ++i) {
      const int64_t at =
          (static_cast<int64_t>(i) * 70001) % (static_cast<int64_t>(disk.size()) - 65536);
      std::vector<uint8_t> buffer(65536, 0);
      bool abort = false;
      const int32_t n = client->ReadData(at, buffer.data(), 65536, abort);
      if (n == 65536 && std::equal(buffer.begin(), buffer.end(), disk.begin() + at)) ++exact;
      if (n > 0 && std::all_of(buffer.begin(), buffer.begin() + n,
                               [](uint8_t b) { return b == kOutsiderByte; })) {
        ++outsiders;
      }
    }
    EXPECT_EQ(exact, kReads);
    EXPECT_EQ(outsiders, 0);
    EXPECT_EQ(outsider.ReadsServed(), 0);
    EXPECT_EQ(client->IPAddress(), "127.0.0.1");
  }
}

// The server's adapter that the client reached it through takes another address: the client,
// plain or keyed, follows the server's notice there and reads on.
TEST(AddressNotice, ARealMoveOfTheServerIsFollowed) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    testing::ManualClock clock;
    ServerHarness h({.with_key = keyed, .clock = &clock});
    auto client =
        TUDPClient_StreamCollector::New("127.0.0.1", h.port(), HarnessKeys(keyed ? &h : nullptr));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    std::atomic<int> changes{0};
    client->SetOnIPAddressChanged([&](TObject*) { ++changes; });
    const auto& disk = h.disk(0);
    std::vector<uint8_t> buffer(4096);
    bool abort = false;
    ASSERT_EQ(client->ReadData(0, buffer.data(), 4096, abort), 4096);

    h.watch().AwaitWaits(1);
    testing::SetAdapterAddress(h.machine(), "eth0", "127.0.0.2", "255.0.0.0");
    h.watch().Notify();
    ASSERT_TRUE(clock.WaitForTimedWaits(3));
    clock.Advance(5000);
    h.watch().AwaitWaits(2);  // the notification is over
    // The transport takes the notice on its listener thread (CTest's time-out ends a test
    // whose notice never comes).
    while (client->IPAddress() != "127.0.0.2")
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const int64_t at :
         {int64_t{0}, int64_t{12345}, static_cast<int64_t>(disk.size()) - 4096}) {
      ASSERT_EQ(client->ReadData(at, buffer.data(), 4096, abort), 4096);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), disk.begin() + at));
    }
    // The client confirmed the move with a handshake there before its first read.
    EXPECT_EQ(client->IPAddress(), "127.0.0.2");
    EXPECT_EQ(changes.load(), 1);
  }
}

}  // namespace
}  // namespace ds
