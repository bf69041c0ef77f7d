// The stream server against one outsider who floods it, over loopback: the flooder sends from
// an address of its own in 127/8 and never reads what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/Format.h"
#include "protocol/transport/UDPClient.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::RawClient;
using testing::ServerHarness;
using testing::UdpPeer;

constexpr uint32_t kFlooder = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kNewcomer = 0x7F000003;

// Forged handshakes from one port at each of addresses (by default 4 ports of 127.0.0.2), as
// fast as the server's listener takes them (at most kInFlight not taken yet, well within the
// socket's buffer: a flood beyond what the listener takes fills the buffer and drops everyone's
// datagrams in the kernel, as a flood of any datagram does), until stopped or limit were sent.
class HandshakeFlood {
 public:
  static constexpr int64_t kInFlight = 512;
  HandshakeFlood(TUDPServer& server, int64_t limit,
                 std::vector<uint32_t> addresses = {kFlooder, kFlooder, kFlooder, kFlooder}) {
    const uint16_t server_port = server.Port();
    TRequest r;
    r.ReqType = rtHandshake;
    EncodeHandshakeRequest({"127.0.0.1", std::string(50, 'F')}, r);
    FThread = std::thread([this, &server, server_port, limit, r, addresses]() mutable {
      std::vector<std::unique_ptr<UdpPeer>> peers;
      for (uint32_t address : addresses) peers.push_back(std::make_unique<UdpPeer>(0, address));
      for (int64_t n = 0; n < limit && !FStop; ++n) {
        while (n - server.DeferredReceived() > kInFlight && !FStop) std::this_thread::yield();
        r.ReqId = static_cast<int32_t>(n + 1);
        peers[static_cast<size_t>(n) % peers.size()]->SendTo(server_port, EncodeRequest(r));
        FSent = n + 1;
      }
    });
  }
  ~HandshakeFlood() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  int64_t Sent() const { return FSent.load(); }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FSent{0};
  std::thread FThread;
};

// A keyed server flooded with forged handshakes faster than it can answer them still serves
// the reads of a client with an open instance, and a newcomer's handshake from another address
// is answered: the flood's requests wait in their own bounded queue, and what does not fit is
// dropped.
TEST(StreamServerFlood, AReaderAndANewcomerAreServedUnderAHandshakeFlood) {
  ServerHarness h({.with_key = true});
  const RsaPrivateKey& key = h.private_key();
  RawClient reader(h.port());
  ASSERT_TRUE(reader.Handshake(&key));
  const int32_t instance = reader.Open(0, &key);
  ASSERT_NE(instance, 0);

  constexpr int64_t kLimit = 2'000'000;
  HandshakeFlood flood(h.server(), kLimit);
  // The flood is on once the server has had to drop some of it.
  while (h.server().DeferredDropped() == 0 && flood.Sent() < kLimit) std::this_thread::yield();
  ASSERT_GT(h.server().DeferredDropped(), 0);

  // The newcomer asks as often as the client library does: a datagram can meet a full socket
  // buffer while the flood comes faster than the listener takes it.
  RawClient newcomer(h.port(), kDefaultPacketSize, kNewcomer);
  bool answered = false;
  for (int32_t i = 0; i < kRequestTries && !answered; ++i)
    answered = newcomer.Handshake(&key).has_value();
  EXPECT_TRUE(answered);
  const auto count = newcomer.Send(RawClient::Make(rtDriveCount));
  EXPECT_TRUE(count && count->ok);
  for (int64_t offset = 0; offset < (1 << 20); offset += 65536) {
    const auto bytes = reader.Read(instance, offset, 65536);
    ASSERT_TRUE(bytes) << offset;
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), h.disk(0).begin() + offset));
  }
  flood.Stop();
  EXPECT_GT(flood.Sent(), 0);
}

// Forged handshakes from 32 addresses fill the ordinary lane of the deferred queue (16 each)
// and keep it full, while a client that holds an instance it has read from still has its drive
// details and a second open answered at the first asking: its requests go to the first lane.
TEST(StreamServerFlood, AClientAtWorkIsNotQueuedBehindAFloodFromManyAddresses) {
  ServerHarness h({.with_key = true});
  const RsaPrivateKey& key = h.private_key();
  RawClient reader(h.port());
  ASSERT_TRUE(reader.Handshake(&key));
  const int32_t instance = reader.Open(0, &key);
  ASSERT_NE(instance, 0);
  ASSERT_TRUE(reader.Read(instance, 0, 4096));

  std::vector<uint32_t> addresses;
  for (uint32_t i = 0; i < 32; ++i) addresses.push_back(0x7F000064 + i);  // 127.0.0.100-131
  constexpr int64_t kLimit = 2'000'000;
  HandshakeFlood flood(h.server(), kLimit, addresses);
  // The flood is on once the server has had to drop some of it: the ordinary lane is full.
  while (h.server().DeferredDropped() == 0 && flood.Sent() < kLimit) std::this_thread::yield();
  ASSERT_GT(h.server().DeferredDropped(), 0);

  // Each asked once: a request that found its lane full would be dropped and time out.
  for (int i = 0; i < 5; ++i) {
    const auto details = reader.Send(RawClient::I32(rtDriveDetails, 0));
    ASSERT_TRUE(details) << i;
    EXPECT_TRUE(details->ok) << i;
  }
  const int32_t second = reader.Open(0, &key);
  EXPECT_NE(second, 0);
  // The flood still filled the ordinary lane after the answers.
  const int64_t dropped = h.server().DeferredDropped();
  while (h.server().DeferredDropped() == dropped && flood.Sent() < kLimit)
    std::this_thread::yield();
  EXPECT_GT(h.server().DeferredDropped(), dropped);
  flood.Stop();
  const auto bytes = reader.Read(instance, 65536, 65536);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), h.disk(0).begin() + 65536));
}

// Forged handshakes from 32 addresses keep the ordinary lane full, each refilling its share as
// soon as a place frees, while a newcomer from another address completes its handshake within
// the client's tries: its request takes the place of a busiest flooder's newest.
TEST(StreamServerFlood, ANewcomerGetsInWhileAFloodFromManyAddressesKeepsTheLaneFull) {
  ServerHarness h({.with_key = true});
  const RsaPrivateKey& key = h.private_key();

  std::vector<uint32_t> addresses;
  for (uint32_t i = 0; i < 32; ++i) addresses.push_back(0x7F000064 + i);  // 127.0.0.100-131
  constexpr int64_t kLimit = 2'000'000;
  HandshakeFlood flood(h.server(), kLimit, addresses);
  // The flood is on once the server has had to drop some of it: the ordinary lane is full.
  while (h.server().DeferredDropped() == 0 && flood.Sent() < kLimit) std::this_thread::yield();
  ASSERT_GT(h.server().DeferredDropped(), 0);

  RawClient newcomer(h.port(), kDefaultPacketSize, kNewcomer);
  bool answered = false;
  for (int32_t i = 0; i < kRequestTries && !answered; ++i)
    answered = newcomer.Handshake(&key).has_value();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(newcomer.Encrypted());
  const auto count = newcomer.Send(RawClient::Make(rtDriveCount));
  EXPECT_TRUE(count && count->ok);
  // The flood still filled the lane after the newcomer's answer.
  const int64_t dropped = h.server().DeferredDropped();
  while (h.server().DeferredDropped() == dropped && flood.Sent() < kLimit)
    std::this_thread::yield();
  EXPECT_GT(h.server().DeferredDropped(), dropped);
  flood.Stop();
}

size_t CountStarting(const std::vector<std::string>& log, const std::string& start) {
  return static_cast<size_t>(std::count_if(
      log.begin(), log.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

// Sends request count times from c, in runs that the socket's buffer holds, each followed by
// a heartbeat naming no instance; the requests' answers that came before their run's heartbeat
// (the listener serves in order).
int AnswersTo(RawClient& c, const TRequest& request, int count, uint32_t packet_size) {
  int answers = 0;
  for (int sent = 0; sent < count; sent += 50) {
    const int n = std::min(50, count - sent);
    const int32_t first = 1'000'000 + sent;
    c.SetNextReqId(first);
    c.SetPacketSize(packet_size);
    for (int i = 0; i < n; ++i) c.SendOnly(request);
    c.SetPacketSize(kDefaultPacketSize);
    const int32_t barrier = 2'000'000 + sent;
    c.SetNextReqId(barrier);
    c.SendOnly(RawClient::I32(rtHeartbeat, 0));
    while (const auto d = c.ReceiveUnsolicited(10000)) {
      const auto a = DecodeAnswerDatagram(*d);
      if (!a) continue;
      if (a->hdr.ReqId == barrier) break;
      if (a->hdr.ReqId >= first && a->hdr.ReqId < first + n) ++answers;
    }
  }
  return answers;
}

// One peer's flood of connects, requests of a bad packet size and reads of an instance that
// does not exist leaves three lines of each kind and, once the second is over, one count of
// the rest per kind.
TEST(StreamServerFlood, RepeatedLinesOfOnePeerAreSummed) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const size_t before = h.Log().size();
  constexpr int kEach = 300;
  // Connects are answered, each; requests of a packet size out of range only up to the
  // address's budget of refusals, and reads of no instance up to its budget of misses: the
  // rest go unanswered and unlogged (the clock stands still: no budget refills).
  EXPECT_EQ(AnswersTo(c, RawClient::Make(rtConnect), kEach, kDefaultPacketSize), kEach);
  EXPECT_EQ(AnswersTo(c, RawClient::Make(rtDriveCount), kEach, 100), kRefusalBurst);
  TRequest read;
  read.ReqType = rtReadData;
  EncodeReadDataRequest({1000, 0, 4096}, read);
  EXPECT_EQ(AnswersTo(c, read, kEach, kDefaultPacketSize), kMissBurst);
  std::vector<std::string> log = h.Log();
  EXPECT_EQ(log.size() - before, 9u);
  EXPECT_EQ(CountStarting(log, "New Connection - Peer IP: 127.0.0.1"), 3u);
  EXPECT_EQ(CountStarting(log, "Request Refused - ResponcePacketSize: 100"), 3u);
  EXPECT_EQ(CountStarting(log, "Drive Instance "), 3u);

  // The second is over: the statistics timer writes the counts of the lines left out.
  ASSERT_TRUE(clock.WaitForTimedWaits(2));
  clock.Advance(1000);
  ASSERT_TRUE(clock.WaitForTimedWaits(2));
  log = h.Log();
  for (const int suppressed : {kEach - 3, kRefusalBurst - 3, kMissBurst - 3}) {
    const std::string summary =
        Sprintf("... %d similar lines from 127.0.0.1 suppressed", suppressed);
    EXPECT_EQ(std::count(log.begin(), log.end(), summary), 1) << summary;
  }
  EXPECT_EQ(log.size() - before, 12u);
  // A new second: the peer's lines are written again.
  ASSERT_TRUE(c.Send(RawClient::Make(rtConnect)));
  EXPECT_EQ(CountStarting(h.Log(), "New Connection - Peer IP: 127.0.0.1"), 4u);
}

}  // namespace
}  // namespace ds
