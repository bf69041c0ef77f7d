// The client transport against a scripted server on 127.0.0.1 that answers by hand: in
// order, reversed, duplicated, with datagrams dropped, broken or sent from elsewhere.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/compression/SynLZ.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/transport/UDPClient.h"
#include "tests/support/ForgedIcmp.h"
#include "tests/support/ForwardingSocket.h"
#include "tests/support/ManualClock.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TraceListener.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::StoreLE;
using testing::UdpPeer;
using Datagram = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr GuidBytes kInstance = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The secret of the client's handshake, which the server seals its notices under.
const std::string kSecret = "DSClientTag@{0A1B2C3D-0000-1111-2222-333344445555}";

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Answer datagrams built by hand from the layout, independent of the code under test.
Datagram Header(int32_t id, int32_t count, int32_t type, size_t size) {
  Datagram d(size, 0);
  StoreLE<uint32_t>(d, 0, static_cast<uint32_t>(id));
  StoreLE<uint32_t>(d, 4, static_cast<uint32_t>(count));
  StoreLE<uint32_t>(d, 8, static_cast<uint32_t>(type));
  return d;
}

Datagram DataDatagram(int32_t id, int32_t count, uint16_t k, std::span<const uint8_t> bytes,
                      uint32_t p) {
  Datagram d = Header(id, count, ptData, p);
  StoreLE<uint16_t>(d, 12, k);
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), p - 14), d.begin() + 14);
  return d;
}

Datagram FinalDatagram(int32_t id, int32_t count, uint32_t total, uint32_t compressed,
                       std::span<const uint8_t> bytes, uint32_t hash = 0) {
  Datagram d = Header(id, count, ptOk, 28 + bytes.size());
  StoreLE<uint32_t>(d, 12, total);
  StoreLE<uint32_t>(d, 16, compressed);
  StoreLE<uint32_t>(d, 20, static_cast<uint32_t>(bytes.size()));
  StoreLE<uint32_t>(d, 24, hash);
  std::copy(bytes.begin(), bytes.end(), d.begin() + 28);
  return d;
}

// The datagrams of an answer whose payload is `payload`, cut for packet size p.
std::vector<Datagram> Cut(int32_t id, uint32_t p, std::span<const uint8_t> payload, uint32_t total,
                          uint32_t compressed = 0, uint32_t hash = 0) {
  const size_t e = p - 14;
  const size_t d = payload.size();
  int32_t count = static_cast<int32_t>(d / e + 1);
  if (d % e > p - 28) ++count;
  std::vector<Datagram> out;
  for (int32_t k = 1; k < count; ++k) {
    const size_t offset = (k - 1) * e;
    out.push_back(DataDatagram(id, count, static_cast<uint16_t>(k),
                               payload.subspan(offset, std::min(e, d - offset)), p));
  }
  const size_t offset = std::min(d, (count - 1) * e);
  out.push_back(FinalDatagram(id, count, total, compressed, payload.subspan(offset), hash));
  return out;
}

std::vector<Datagram> Plain(int32_t id, uint32_t p, std::span<const uint8_t> payload) {
  return Cut(id, p, payload, static_cast<uint32_t>(payload.size()));
}

// A notice sealed under secret (none: unsealed), for sealed_address (that of the notice when
// empty).
Datagram AddressChanged(const GuidBytes& guid, const std::string& address,
                        std::optional<std::string> secret = kSecret,
                        const std::string& sealed_address = {}) {
  Datagram d =
      Header(0, static_cast<int32_t>(16 + address.size()), ptAddressChanged, 28 + address.size());
  std::copy(guid.begin(), guid.end(), d.begin() + 12);
  std::copy(address.begin(), address.end(), d.begin() + 28);
  if (secret) {
    const NoticeSeal seal = SealAddressNotice(
        std::span(reinterpret_cast<const uint8_t*>(secret->data()), secret->size()), guid,
        sealed_address.empty() ? address : sealed_address);
    d.insert(d.end(), seal.begin(), seal.end());
  }
  return d;
}

// The scripted server: one socket on 127.0.0.1.
struct FakeServer {
  explicit FakeServer(uint16_t port = 0, uint32_t ip = kLoopback) : socket(port, ip) {}
  UdpPeer socket;
  uint16_t client_port = 0;
  int32_t connect_answered = 0;  // the request id of the connect answered, 0 before

  // The next request, passing over a repeat of the answered connect: on a loaded machine the
  // client may have tried its connect again before the answer reached it.
  std::optional<TRequest> NextRequest(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto d = socket.Receive(std::max(left, std::chrono::milliseconds(0)));
      if (!d) return std::nullopt;
      client_port = d->from_port;
      std::optional<TRequest> request = DecodeRequest(d->bytes);
      if (request && request->ReqType == rtConnect && request->ReqId == connect_answered) continue;
      return request;
    }
  }
  void Send(const Datagram& d) { socket.SendTo(client_port, d); }
  void Send(const std::vector<Datagram>& all) {
    for (const auto& d : all) Send(d);
  }
};

// The system's sockets, counting the datagrams a caller takes while it waits for an answer,
// so that a test can wait until the client has taken what was sent.
class TakenCountingNetwork final : public UdpNetwork {
 public:
  UdpOpenResult Open(const UdpSocketOptions& options) override {
    UdpOpenResult result = DefaultUdpNetwork().Open(options);
    if (result.socket) result.socket = std::make_unique<Socket>(*this, std::move(result.socket));
    return result;
  }
  std::optional<uint32_t> Resolve(const std::string& host) override {
    return DefaultUdpNetwork().Resolve(host);
  }
  // Datagrams callers took so far, and a wait until they took at least count in all.
  size_t Taken() {
    std::scoped_lock lock(FLock);
    return FTaken;
  }
  bool WaitForTaken(size_t count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 10s, [&] { return FTaken >= count; });
  }
  // Datagrams received into a place the caller planned and not taken there (handed on whole).
  size_t RefusedInPlace() {
    std::scoped_lock lock(FLock);
    return FRefusedInPlace;
  }
  // Blocks until the caller's wait for an answer has been woken wakes more times and went on
  // waiting each time (true), or until it ended (false): the caller shows that it waits.
  bool WaitWhileWaiting(size_t wakes) {
    std::unique_lock lock(FLock);
    const size_t from = FWaitingWakes;
    FChanged.wait_for(lock, 10s, [&] { return FWaitEnded || FWaitingWakes >= from + wakes; });
    return !FWaitEnded && FWaitingWakes >= from + wakes;
  }

 private:
  void CountTaken() {
    std::scoped_lock lock(FLock);
    ++FTaken;
    FChanged.notify_all();
  }
  void BeginWait() {
    std::scoped_lock lock(FLock);
    FWaitEnded = false;
  }
  void CountWake(bool done) {
    std::scoped_lock lock(FLock);
    if (done) {
      FWaitEnded = true;
    } else {
      ++FWaitingWakes;
    }
    FChanged.notify_all();
  }
  void CountRefusedInPlace() {
    std::scoped_lock lock(FLock);
    ++FRefusedInPlace;
  }

  // Every datagram is counted once: taken in its place, or handed over whole.
  class Receiver final : public UdpCallerReceiver {
   public:
    Receiver(TakenCountingNetwork& network, UdpCallerReceiver& inner)
        : FNetwork(network), FInner(inner) {}
    bool Begin() override { return FInner.Begin(); }
    size_t Plan(std::span<UdpReceivePlace> places) override { return FInner.Plan(places); }
    bool Placed(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
                size_t length) override {
      const bool taken = FInner.Placed(binding, index, head, length);
      if (taken) {
        FNetwork.CountTaken();
      } else {
        FNetwork.CountRefusedInPlace();
      }
      return taken;
    }
    bool Received(const UdpBinding& binding, std::span<const uint8_t> datagram) override {
      const bool mine = FInner.Received(binding, datagram);
      FNetwork.CountTaken();
      return mine;
    }
    bool Done() override {
      const bool done = FInner.Done();
      FNetwork.CountWake(done);
      return done;
    }
    uint32_t WakeAfterUs() override { return FInner.WakeAfterUs(); }
    void Unreachable(const UdpAddress& peer, std::span<const uint8_t> quoted) override {
      FInner.Unreachable(peer, quoted);
    }

   private:
    TakenCountingNetwork& FNetwork;
    UdpCallerReceiver& FInner;
  };

  class Socket final : public testing::ForwardingSocket {
   public:
    Socket(TakenCountingNetwork& network, std::unique_ptr<UdpSocket> inner)
        : ForwardingSocket(std::move(inner)), FNetwork(network) {}
    bool ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t timeout_ms) override {
      FNetwork.BeginWait();
      Receiver counting(FNetwork, receiver);
      return ForwardingSocket::ReceiveOnCaller(counting, timeout_ms);
    }

   private:
    TakenCountingNetwork& FNetwork;
  };

  std::mutex FLock;  // guards the four fields below
  std::condition_variable FChanged;
  size_t FTaken = 0;
  size_t FRefusedInPlace = 0;
  size_t FWaitingWakes = 0;  // wakes of callers' waits after which they went on waiting
  bool FWaitEnded = false;   // the caller's wait under way has ended
};

// Records the calls of an OnIPAddressChanged handler with the name of the thread each ran
// on; the tests wait on it.
class AddressNotices {
 public:
  TNotifyEvent Handler() {
    return [this](TObject*) {
      std::string name = CurrentThreadName();
      std::scoped_lock lock(FLock);
      FThreads.push_back(std::move(name));
      FChanged.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 10s, [&] { return FThreads.size() >= count; });
  }
  std::vector<std::string> Threads() {
    std::scoped_lock lock(FLock);
    return FThreads;
  }

 private:
  std::mutex FLock;  // guards FThreads
  std::condition_variable FChanged;
  std::vector<std::string> FThreads;
};

UDPClientTiming ShortTiming() {
  UDPClientTiming t;
  t.connect_timeout_ms = 1000;  // generous on loopback; a refusal waits it out
  t.disconnect_timeout_ms = 20;
  t.heartbeat_interval_ms = 10;
  t.heartbeat_silence_ms = 60000;
  return t;
}

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(UDPClientTiming timing = ShortTiming()) : client(network, timing, clock) {}

  void ConnectClient(const std::string& host = "127.0.0.1") {
    auto connected =
        std::async(std::launch::async, [&] { return client.Connect(host, fake.socket.port()); });
    const auto request = fake.NextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ReqType, rtConnect);
    fake.connect_answered = request->ReqId;
    fake.Send(Plain(request->ReqId, 48000, {}));
    ASSERT_TRUE(connected.get());
  }

  // Sends one request from the client; script answers it (or not) from the fake server.
  template <typename Script>
  int32_t Exchange(uint16_t type, std::vector<uint8_t> data, int32_t timeout_ms, Script script) {
    auto result = std::async(std::launch::async, [&] {
      return client.SendMessage(type, data.data(), static_cast<int32_t>(data.size()), timeout_ms);
    });
    if (auto request = fake.NextRequest()) {
      script(*request);
    } else {
      ADD_FAILURE() << "no request arrived";
    }
    return result.get();
  }

  // Answers request r with payload (3 datagrams at 48000) and sends, after its first datagram
  // and before the rest, datagrams that would spoil it if they were taken: broken ones, ones
  // that disagree with the answer, another request's, and another answer from a stranger's
  // port. With pause the client has taken them all (taken_before: network.Taken() before the
  // request) before the rest goes out.
  void AnswerAmongBrokenDatagrams(const TRequest& r, std::span<const uint8_t> payload, bool pause,
                                  size_t taken_before) {
    UdpPeer stranger;  // same host, another port
    const std::vector<uint8_t> junk = Pattern(48000, 99);
    const int32_t id = r.ReqId;
    const std::vector<Datagram> good = Plain(id, 48000, payload);
    ASSERT_EQ(good.size(), 3u);
    const uint32_t d = static_cast<uint32_t>(payload.size());
    const std::span<const uint8_t> tail = payload.subspan(2 * 47986);
    std::vector<Datagram> bad = {
        DataDatagram(id, 3, 0, junk, 48000),      // segment 0
        DataDatagram(id, 3, 3, junk, 48000),      // segment >= PacketCount
        DataDatagram(id, 4, 2, junk, 48000),      // PacketCount differs from the first
        DataDatagram(id, 3, 34, junk, 48000),     // beyond 33 segments
        DataDatagram(id + 1, 3, 2, junk, 48000),  // another request's id
        DataDatagram(id, 34, 2, junk, 48000),     // an answer of 34 datagrams
        FinalDatagram(id, 3, d + 10, 0, tail),    // payload inconsistent with the cut
        FinalDatagram(id, 2, d, 0, tail),         // PacketCount differs from the first
        FinalDatagram(id, 33, 1535571, 0, {}),    // more than was asked for
        FinalDatagram(id, 34, d, 0, tail),        // beyond 33 segments
        Header(id + 1, 1, ptFailed, 12),          // another request's failure
        Header(id, 3, 3, 40),                     // unknown type
        Header(id, 3, ptOk, 20),                  // final cut short
        Header(id, 3, ptData, 13),                // data cut short
        Datagram{1, 2, 3},                        // shorter than a header
        Datagram{},                               // empty
    };
    Datagram short_data = DataDatagram(id, 3, 2, junk, 48000);
    short_data.resize(47999);  // a data datagram shorter than P
    bad.push_back(short_data);
    Datagram long_data = DataDatagram(id, 3, 2, junk, 48000);
    long_data.push_back(0);  // longer than P
    bad.push_back(long_data);
    Datagram past_end = FinalDatagram(id, 3, d, 0, tail);
    StoreLE<uint32_t>(past_end, 20,
                      static_cast<uint32_t>(tail.size() + 10));  // DataSize past the end
    bad.push_back(past_end);
    Datagram trailing = FinalDatagram(id, 3, d, 0, tail);
    trailing.push_back(0);  // longer than 28 + DataSize
    bad.push_back(trailing);

    fake.Send(good[0]);
    for (const auto& b : bad) fake.Send(b);
    // Valid-looking datagrams of another payload from the wrong port.
    const std::vector<Datagram> foreign = Plain(id, 48000, Pattern(payload.size(), 5));
    for (const auto& g : foreign) stranger.SendTo(fake.client_port, g);
    if (pause) {
      EXPECT_TRUE(network.WaitForTaken(taken_before + 1 + bad.size() + foreign.size()));
    }
    fake.Send(good[1]);
    fake.Send(good[2]);
  }

  FakeServer fake;
  TakenCountingNetwork network;
  testing::ManualClock clock;  // the heartbeat runs only when a test moves it
  TUDPClient client;
};

TEST_F(ClientTest, ConnectResolvesTheHostAndSendsAWholeRequest) {
  ConnectClient("localhost");
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.IPAddress(), "localhost");
  auto sent = std::async(std::launch::async, [&] {
    const uint8_t data[3] = {1, 2, 3};
    return client.SendMessage(rtFindDrive, data, 3, 5000);
  });
  auto raw = fake.socket.Receive(5s);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->bytes.size(), 272u);
  const auto request = DecodeRequest(raw->bytes);
  EXPECT_NE(request->ReqId, 0);
  EXPECT_EQ(request->ReqType, rtFindDrive);
  EXPECT_EQ(request->ReqDataSize, 3);
  EXPECT_EQ(request->ResponcePacketSize, 48000u);
  EXPECT_EQ(request->ResponceMaxBytes, 32u * 48000 - 462);
  EXPECT_EQ(request->ReqData[2], 3);
  EXPECT_EQ(request->ReqData[3], 0);
  fake.client_port = raw->from_port;
  fake.Send(Plain(request->ReqId, 48000, std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(sent.get(), 1);
  EXPECT_EQ(std::vector<uint8_t>(client.RawData().begin(), client.RawData().end()),
            (std::vector<uint8_t>{9, 9}));
}

// Every broken or foreign datagram of the table, sent after the first datagram of a valid
// answer and before the rest, would spoil the answer if it were taken. Either the client has
// taken them all before the rest is sent, or they reach it in the same receive batches as the
// valid ones, landing where those are expected.
TEST_F(ClientTest, BrokenAndForeignDatagramsAreDropped) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(120000);
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause);
    const size_t taken_before = network.Taken();
    const int32_t result = Exchange(rtDriveDetails, {}, 5000, [&](const TRequest& r) {
      AnswerAmongBrokenDatagrams(r, payload, pause, taken_before);
    });
    ASSERT_EQ(result, 1);
    ASSERT_EQ(client.RawData().size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
  }
}

// The same table while the answer goes into a caller's target. The datagram still missing
// has its place there, so the kernel writes broken and foreign datagrams into the caller's
// buffer before the client looks at them: the answer is taken all the same, its bytes are
// right, and nothing lands before or after the target.
TEST_F(ClientTest, BrokenAndForeignDatagramsLandingInTheTargetAreDropped) {
  ConnectClient();
  constexpr size_t e = 47986;                            // payload of a data datagram at 48000
  const std::vector<uint8_t> payload = Pattern(120000);  // 2 data datagrams and 24028 bytes
  struct Case {
    const char* what;
    size_t target;  // the target's size
    bool receive;
    size_t in_target;  // expected
  };
  const Case cases[] = {
      {"both data datagrams in the target", payload.size(), true, 2 * e},
      {"the whole answer in the target", 3 * e, true, payload.size()},
      {"the first data datagram in the target", 2 * e - 1, true, e},
      {"not received there", payload.size(), false, 0},
  };
  constexpr ptrdiff_t kGuard = 4096;
  for (const Case& c : cases) {
    for (const bool pause : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pause " << pause);
      // Guard bytes before and after the target show that nothing lands outside it.
      std::vector<uint8_t> buffer(kGuard + c.target + kGuard, 0xEE);
      const std::span<uint8_t> target = std::span(buffer).subspan(kGuard, c.target);
      const size_t taken_before = network.Taken();
      const size_t refused_before = network.RefusedInPlace();
      auto result = std::async(std::launch::async, [&] {
        return client.Exchange(rtDriveDetails, {}, uint64_t{5000} * 1000, 0,
                               AnswerTarget{target, c.receive});
      });
      const auto request = fake.NextRequest();
      ASSERT_TRUE(request);
      AnswerAmongBrokenDatagrams(*request, payload, pause, taken_before);
      const RequestResult r = result.get();
      const auto untouched = [](auto begin, auto end) {
        return std::all_of(begin, end, [](uint8_t b) { return b == 0xEE; });
      };
      EXPECT_TRUE(untouched(buffer.begin(), buffer.begin() + kGuard));
      EXPECT_TRUE(untouched(buffer.end() - kGuard, buffer.end()));
      // Some of them were received into a place meant for a datagram of the answer.
      EXPECT_GT(network.RefusedInPlace(), refused_before);
      // Taken as without a target (BrokenAndForeignDatagramsAreDropped).
      ASSERT_EQ(r.outcome, RequestOutcome::kAnswered);
      ASSERT_EQ(r.in_target, c.in_target);
      EXPECT_TRUE(std::equal(target.begin(), target.begin() + static_cast<ptrdiff_t>(r.in_target),
                             payload.begin()));
      const auto raw = client.RawData();
      ASSERT_EQ(raw.size(), payload.size() - r.in_target);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(),
                             payload.begin() + static_cast<ptrdiff_t>(r.in_target)));
    }
  }
}

// A failure datagram that no answer follows ends the try after a short grace, not at its
// time-out, told apart from a time-out.
TEST_F(ClientTest, ALoneFailureEndsTheTryWithoutWaitingItsTimeOut) {
  ConnectClient();
  std::atomic<int32_t> id{0};
  auto refused = std::async(std::launch::async, [&] {
    return client.Exchange(rtDriveDetails, {}, uint64_t{120} * 1000 * 1000);
  });
  auto request = fake.NextRequest();
  ASSERT_TRUE(request);
  id = request->ReqId;
  fake.Send(Header(request->ReqId, 1, ptFailed, 12));
  const RequestResult r = refused.get();  // would wait two minutes for a time-out
  EXPECT_EQ(r.outcome, RequestOutcome::kRefused);
  EXPECT_EQ(r.req_id, id.load());
}

// The first try of a paced request: a few round trips, within the floor and the request's
// whole time-out; before any round trip, kFirstRequestTryUs.
TEST(RequestTryUs, FollowsTheRoundTripWithinTheFloorAndTheTimeOut) {
  struct Case {
    uint64_t round_trip, floor;
    uint32_t timeout_ms;
    uint64_t first;
  };
  const Case cases[] = {
      {0, 20'000, 5000, kFirstRequestTryUs},  // nothing measured
      {0, 20'000, 50, 50'000},                // within the time-out
      {100, 20'000, 5000, 20'000},            // loopback: the floor
      {80'000, 20'000, 5000, 320'000},        // a far server
      {2'000'000, 20'000, 5000, 5'000'000},   // the whole time-out at most
      {100, 1'000'000'000, 5000, 5'000'000},  // a raised floor: one try of the whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.round_trip << " " << c.floor << " " << c.timeout_ms);
    EXPECT_EQ(RequestTryUs(c.round_trip, c.floor, c.timeout_ms), c.first);
  }
}

// Paced, a lost try of a request that is not a read is followed after the first try's time-out,
// which comes from the round trip measured (the connect's), and each later try waits twice as
// long; the answer to a later try is no round trip (it may answer an earlier one). Unpaced, try
// i waits i tenths of the time-out; so do tries under ids of their own, which take no answer
// slower than themselves.
TEST_F(ClientTest, PacedTriesFollowTheMeasuredRoundTrip) {
  ConnectClient();
  // The connect's, when its first try was answered (on a busy machine perhaps none).
  const uint64_t round_trip = client.RoundTripUs();
  const uint64_t first = RequestTryUs(round_trip, ShortTiming().request_try_floor_us, 4000);
  const auto ms = [](uint64_t us) { return static_cast<int64_t>((us + 999) / 1000); };
  struct Case {
    const char* what;
    bool paced, same_id;
    int64_t first_ms, second_ms;
  };
  for (const Case c :
       {Case{"paced", true, true, ms(first), ms(2 * first)}, Case{"unpaced", false, true, 400, 800},
        Case{"paced, an id a try", true, false, 400, 800}}) {
    SCOPED_TRACE(c.what);
    testing::TraceRecorder trace;
    auto result = std::async(std::launch::async, [&] {
      return client.ExchangeWithRetries(rtDriveCount, {}, 4000, c.same_id, c.paced);
    });
    // Two tries go unanswered, the third is answered.
    ASSERT_TRUE(fake.NextRequest());
    ASSERT_TRUE(fake.NextRequest());
    const auto third = fake.NextRequest();
    ASSERT_TRUE(third);
    fake.Send(Plain(third->ReqId, 48000, Pattern(8)));
    EXPECT_EQ(result.get().outcome, RequestOutcome::kAnswered);
    std::vector<int64_t> timeouts_ms;
    const std::string type = "RecType: " + std::to_string(rtDriveCount) + " ";
    for (const testing::TraceEvent& e : trace.Events()) {
      if (!e.detail.starts_with("Receive TimeOut") || e.detail.find(type) == std::string::npos)
        continue;
      timeouts_ms.push_back(std::stoll(e.detail.substr(e.detail.find("TimeOut: ") + 9)));
    }
    // A busy machine may make the third try's answer late too: it is not looked at.
    ASSERT_GE(timeouts_ms.size(), 2u);
    EXPECT_EQ(timeouts_ms[0], c.first_ms);
    EXPECT_EQ(timeouts_ms[1], c.second_ms);
  }
  EXPECT_EQ(client.RoundTripUs(), round_trip);
}

// Tries of a request that is not a read: with a shared id the answer to an earlier try still
// counts while a later one waits; without, each try has its own id.
TEST_F(ClientTest, RetriedRequestsShareTheirIdWhenAsked) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(1000);
  for (const bool same_id : {true, false}) {
    SCOPED_TRACE(same_id);
    auto result = std::async(std::launch::async, [&] {
      return client.ExchangeWithRetries(rtDriveCount, {}, 2000, same_id);
    });
    const auto first = fake.NextRequest();
    ASSERT_TRUE(first);
    const auto second = fake.NextRequest();  // the first try's 200 ms passed unanswered
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ReqId == first->ReqId, same_id);
    // The answer to the first try, late; without a shared id it is dropped, and the tries
    // still to come are answered.
    fake.Send(Plain(first->ReqId, 48000, payload));
    if (!same_id) fake.Send(Plain(second->ReqId, 48000, payload));
    while (!same_id && result.wait_for(0s) != std::future_status::ready) {
      if (const auto next = fake.NextRequest(50ms)) fake.Send(Plain(next->ReqId, 48000, payload));
    }
    const RequestResult r = result.get();
    EXPECT_EQ(r.outcome, RequestOutcome::kAnswered);
    ASSERT_EQ(client.RawData().size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
  }
}

// Tries under ids of their own whose earlier ids the caller keeps (EarlierTries): the answer
// to an earlier try counts while a later one waits, made of the datagrams of the first id
// taken alone, as an encrypted or sealed answer must be: two answers to the same request are
// two other sets of bytes. Once the caller cleared the earlier ids, only the try's own answer
// counts.
TEST_F(ClientTest, AnAnswerToAnEarlierTryCountsAndNeverMixesWithAnother) {
  ConnectClient();
  const std::vector<uint8_t> to_earlier = Pattern(120000, 11);  // 3 datagrams at 48000
  const std::vector<uint8_t> to_own = Pattern(120000, 12);
  enum class Sent { kEarlierWhole, kEarlierFirstThenOwn, kOwnFirstThenEarlier };
  struct Case {
    const char* what;
    Sent sent;
    bool cleared;  // the caller cleared the earlier ids before the try
    bool earlier_taken;
  };
  const Case cases[] = {
      {"the earlier try's answer alone", Sent::kEarlierWhole, false, true},
      {"a datagram of the earlier try's first", Sent::kEarlierFirstThenOwn, false, true},
      {"a datagram of the try's own first", Sent::kOwnFirstThenEarlier, false, false},
      {"the earlier ids cleared", Sent::kEarlierFirstThenOwn, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EarlierTries earlier;
    // The first try goes unanswered; its id joins the earlier tries.
    auto first = std::async(std::launch::async, [&] {
      return client.Exchange(rtReadData, {}, uint64_t{50} * 1000, 0, {}, {}, nullptr, &earlier);
    });
    const auto first_request = fake.NextRequest();
    ASSERT_TRUE(first_request);
    ASSERT_EQ(first.get().outcome, RequestOutcome::kLost);
    ASSERT_TRUE(earlier.Holds(first_request->ReqId));
    if (c.cleared) earlier.Clear();
    auto second = std::async(std::launch::async, [&] {
      return client.Exchange(rtReadData, {}, uint64_t{10} * 1000 * 1000, 0, {}, {}, nullptr,
                             &earlier);
    });
    const auto own_request = fake.NextRequest();
    ASSERT_TRUE(own_request);
    ASSERT_NE(own_request->ReqId, first_request->ReqId);
    const std::vector<Datagram> a = Plain(first_request->ReqId, 48000, to_earlier);
    const std::vector<Datagram> b = Plain(own_request->ReqId, 48000, to_own);
    switch (c.sent) {
      case Sent::kEarlierWhole:
        fake.Send(a);
        break;
      case Sent::kEarlierFirstThenOwn:
        // The datagrams arrive in the order sent (one socket, loopback).
        fake.Send(a[0]);
        fake.Send(b);
        fake.Send({a[1], a[2]});
        break;
      case Sent::kOwnFirstThenEarlier:
        fake.Send(b[0]);
        fake.Send(a);
        fake.Send({b[1], b[2]});
        break;
    }
    const RequestResult r = second.get();
    ASSERT_EQ(r.outcome, RequestOutcome::kAnswered);
    EXPECT_EQ(r.req_id, c.earlier_taken ? first_request->ReqId : own_request->ReqId);
    EXPECT_TRUE(std::ranges::equal(client.RawData(), c.earlier_taken ? to_earlier : to_own));
    EXPECT_TRUE(earlier.Holds(own_request->ReqId));
  }
}

// The earlier ids a caller keeps: the first and the latest, kMaxEarlierTries at most.
TEST(EarlierTries, KeepsTheFirstAndTheLatest) {
  EarlierTries earlier;
  for (int32_t id = 1; id <= static_cast<int32_t>(kMaxEarlierTries) + 5; ++id) earlier.Add(id);
  ASSERT_EQ(earlier.Ids().size(), kMaxEarlierTries);
  EXPECT_EQ(earlier.Ids().front(), 1);
  EXPECT_FALSE(earlier.Holds(2));
  EXPECT_FALSE(earlier.Holds(6));
  EXPECT_TRUE(earlier.Holds(7));
  EXPECT_EQ(earlier.Ids().back(), static_cast<int32_t>(kMaxEarlierTries) + 5);
  earlier.Clear();
  EXPECT_TRUE(earlier.Ids().empty());
}

// A sealed read answer is checked against the request whose id it came under: an answer to an
// earlier try (which asked the same) opens against that try's request, while a seal made over
// the try now and sent under the earlier id is a bad answer.
TEST_F(ClientTest, ASealHoldsOnlyForTheRequestWhoseIdTheAnswerCameUnder) {
  ConnectClient();
  SessionKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
  const InstanceKeys keys(key, SealForm::kGcm);
  ReadAnswerDecoder decoder(key, SealForm::kGcm, nullptr, {}, TFileVersion{4, 1, 0, 0});
  const std::vector<uint8_t> plain = Pattern(60000, 21);
  const ReadDataArgs args{.instance = 7, .offset = 4096, .count = 60000};
  ReadAnswerEncoder encoder;
  for (const bool sealed_over_earlier : {true, false}) {
    SCOPED_TRACE(sealed_over_earlier);
    EarlierTries earlier;
    auto first = std::async(std::launch::async, [&] {
      return client.Exchange(rtReadData, {}, uint64_t{50} * 1000, 0, {}, {}, nullptr, &earlier);
    });
    const auto first_request = fake.NextRequest();
    ASSERT_TRUE(first_request);
    ASSERT_EQ(first.get().outcome, RequestOutcome::kLost);
    auto second = std::async(std::launch::async, [&] {
      return client.Exchange(rtReadData, {}, uint64_t{10} * 1000 * 1000, 0, {}, {}, nullptr,
                             &earlier);
    });
    const auto own_request = fake.NextRequest();
    ASSERT_TRUE(own_request);
    const ReadAsked sealed_for{sealed_over_earlier ? first_request->ReqId : own_request->ReqId,
                               args};
    const EncodedRead answer = encoder.Encode(keys, {}, plain, &sealed_for);
    ASSERT_TRUE(answer.ok);
    fake.Send(Cut(first_request->ReqId, 48000, answer.payload, answer.hdr.TotalDataSize,
                  answer.hdr.CompressedTotalDataSize, answer.hdr.Hash));
    const RequestResult r = second.get();
    ASSERT_EQ(r.outcome, RequestOutcome::kAnswered);
    ASSERT_EQ(r.req_id, first_request->ReqId);
    std::vector<uint8_t> out(plain.size());
    const RestoredRead got = decoder.Restore({.hdr = client.OkHdr(),
                                              .placed = r.in_target,
                                              .raw = client.RawData(),
                                              .request = {r.req_id, args}},
                                             AnswerStages{}, out);
    if (sealed_over_earlier) {
      ASSERT_EQ(got.kind, ReadAnswerKind::kData);
      EXPECT_EQ(out, plain);
    } else {
      EXPECT_EQ(got.kind, ReadAnswerKind::kBad);
    }
  }
}

// A try whose final datagram is in while a data datagram stays away ends at its time-out; the
// start of a plain answer up to the missing datagram is kept. Compressed or checksummed
// answers keep nothing.
TEST_F(ClientTest, ATryWithALostDatagramKeepsThePlainStart) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(150000);  // 4 datagrams at 48000
  struct Case {
    const char* what;
    uint32_t hash;
    size_t kept;
  };
  for (const Case c : {Case{"plain", 0, 2 * 47986}, Case{"checksummed", 0x1234, 0}}) {
    SCOPED_TRACE(c.what);
    auto result = std::async(std::launch::async,
                             [&] { return client.Exchange(rtReadData, {}, uint64_t{300} * 1000); });
    const auto request = fake.NextRequest();
    ASSERT_TRUE(request);
    std::vector<Datagram> all =
        Cut(request->ReqId, 48000, payload, static_cast<uint32_t>(payload.size()), 0, c.hash);
    ASSERT_EQ(all.size(), 4u);
    all.erase(all.begin() + 2);  // data datagram 3 is lost
    fake.Send(all);
    const RequestResult r = result.get();
    EXPECT_EQ(r.outcome, RequestOutcome::kLost);
    EXPECT_TRUE(r.final_seen);
    EXPECT_EQ(r.plain_prefix, c.kept);
    if (c.kept > 0) {
      ASSERT_EQ(client.RawData().size(), c.kept);
      EXPECT_TRUE(std::equal(client.RawData().begin(), client.RawData().end(), payload.begin()));
    }
  }
}

// With a MissingPartAsk a try whose final datagram came while data datagrams 2 and 4 did not
// asks, after the spell, for the payload from datagram 2 through 4 under an id of its own. Of
// what comes under that id only data datagrams of the answer the ask's own cut gives are taken,
// each into the gap of the answer's datagram it carries; junk and a datagram the answer
// holds already change nothing.
TEST_F(ClientTest, AnAskFillsTheGapsItCoversAndNothingElse) {
  ConnectClient();
  constexpr size_t e = 48000 - 14;
  const std::vector<uint8_t> payload = Pattern(4 * e + 100);  // 4 data datagrams and the final
  MissingPartAsk ask;
  // Long beside the time the three datagrams take to be read, however loaded the machine.
  ask.after_us = 300 * 1000;
  ask.request = [](size_t offset, size_t length) {
    std::vector<uint8_t> data(16);
    StoreLE<uint64_t>(data, 0, offset);
    StoreLE<uint64_t>(data, 8, length);
    return data;
  };
  auto result = std::async(std::launch::async, [&] {
    return client.Exchange(rtReadData, {}, uint64_t{60} * 1000 * 1000, 0, {}, ask);
  });
  const auto request = fake.NextRequest();
  ASSERT_TRUE(request);
  const std::vector<Datagram> all = Plain(request->ReqId, 48000, payload);
  ASSERT_EQ(all.size(), 5u);
  // The final first: a spell that passed between data datagrams and the final, as it may on a
  // loaded machine, would send the request again instead of the ask.
  fake.Send({all[4], all[0], all[2]});
  const auto asked = fake.NextRequest();
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->ReqId, request->ReqId);
  EXPECT_EQ(asked->ReqType, rtReadData);
  ASSERT_EQ(asked->ReqDataSize, 16);
  uint64_t asked_offset = 0;
  uint64_t asked_length = 0;
  std::memcpy(&asked_offset, asked->ReqData.data(), 8);
  std::memcpy(&asked_length, asked->ReqData.data() + 8, 8);
  EXPECT_EQ(asked_offset, e);
  EXPECT_EQ(asked_length, 3 * e);
  const std::vector<uint8_t> part(payload.begin() + e, payload.begin() + 4 * e);
  const std::vector<uint8_t> wrong(3 * e, 0xEE);
  // Junk first: another cut of the part (an answer of 5 datagrams), an unknown id, a short
  // data datagram, the ask's data datagram 2, which the answer holds, with wrong bytes.
  fake.Send(DataDatagram(asked->ReqId, 5, 1, std::span(wrong).first(e), 48000));
  fake.Send(Plain(asked->ReqId + 1000, 48000, wrong)[0]);
  Datagram short_one = Plain(asked->ReqId, 48000, wrong)[0];
  short_one.resize(1000);
  fake.Send(short_one);
  fake.Send(Plain(asked->ReqId, 48000, wrong)[1]);
  // Then the ask's answer: data datagrams 1 and 3 carry the answer's 2 and 4.
  fake.Send(Plain(asked->ReqId, 48000, part));
  const RequestResult r = result.get();
  EXPECT_EQ(r.outcome, RequestOutcome::kAnswered);
  EXPECT_GE(r.asks, 1);
  ASSERT_EQ(client.RawData().size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
}

TEST_F(ClientTest, IncompleteOrFailedAnswersTimeOut) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(150000);
  struct Case {
    const char* what;
  };
  for (const Case c : {Case{"failure"}, Case{"missing datagram"}, Case{"34 datagrams"},
                       Case{"wrong port"}, Case{"nothing"}}) {
    SCOPED_TRACE(c.what);
    UdpPeer stranger;
    const int32_t result = Exchange(rtDriveDetails, {}, 100, [&](const TRequest& r) {
      const std::string what = c.what;
      std::vector<Datagram> all = Plain(r.ReqId, 48000, payload);
      if (what == "failure") fake.Send(Header(r.ReqId, 1, ptFailed, 12));
      if (what == "missing datagram") {
        all.erase(all.begin() + 1);
        fake.Send(all);
      }
      if (what == "34 datagrams") {
        // 33 full data datagrams at P = 1500 and a final one: the client runs at 48000 here,
        // so build it at 48000 with 34 segments.
        std::vector<uint8_t> big(33 * 47986 + 10);
        fake.Send(Cut(r.ReqId, 48000, big, static_cast<uint32_t>(big.size())));
      }
      if (what == "wrong port") {
        for (const auto& d : all) stranger.SendTo(fake.client_port, d);
      }
    });
    EXPECT_EQ(result, 0);
    // One unanswered try says too little of the server for later requests to only probe it.
    EXPECT_FALSE(client.Presence().Gone());
  }
  // Late datagrams of those requests do not disturb the next one.
  const int32_t result = Exchange(rtDriveDetails, {}, 5000, [&](const TRequest& r) {
    fake.Send(Plain(r.ReqId - 1, 48000, Pattern(100)));
    fake.Send(Plain(r.ReqId, 48000, payload));
  });
  ASSERT_EQ(result, 1);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
}

TEST_F(ClientTest, ThirtyThreeDatagramsAtTheSmallestPacketSize) {
  ConnectClient();
  // The packet size changes only once the server accepted it; that request itself still
  // announces the old size.
  auto set = std::async(std::launch::async, [&] { client.SetMaxPacketSize(1500); });
  auto request = fake.NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ReqType, rtSetPacketSize);
  EXPECT_EQ(request->ResponcePacketSize, 48000u);
  EXPECT_EQ(ReqDataI32(*request, 0), 1500);
  fake.Send(Plain(request->ReqId, 48000, {}));
  set.get();
  ASSERT_EQ(client.MaxPacketSize(), 1500u);

  // The largest encrypted read: 47538 plain bytes, 47570 with IV and padding, 33 datagrams.
  client.SetEncrypted(true);
  const std::vector<uint8_t> sealed = Pattern(47570);
  const int32_t result = Exchange(rtReadData, {}, 5000, [&](const TRequest& r) {
    EXPECT_EQ(r.ResponcePacketSize, 1500u);
    EXPECT_EQ(r.ResponceMaxBytes, 47538u);
    const auto all = Cut(r.ReqId, 1500, sealed, 47538, 0x80000000u | 47570);
    EXPECT_EQ(all.size(), 33u);
    fake.Send(all);
  });
  ASSERT_EQ(result, 1);
  EXPECT_NE(client.OkHdr().CompressedTotalDataSize & kCompressedBeforeEncryption, 0u);
  ASSERT_EQ(client.RawData().size(), sealed.size());
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), client.RawData().begin()));

  // Sizes outside 1500..48000 are never asked for; a refusal keeps the size.
  client.SetMaxPacketSize(48001);
  client.SetMaxPacketSize(1499);
  EXPECT_EQ(fake.NextRequest(30ms), std::nullopt);
  set = std::async(std::launch::async, [&] { client.SetMaxPacketSize(3000); });
  request = fake.NextRequest();
  ASSERT_TRUE(request);
  fake.Send(Header(request->ReqId, 1, ptFailed, 12));
  set.get();  // waits out the time-out
  EXPECT_EQ(client.MaxPacketSize(), 1500u);
}

// A compressed read answer is handed over as it came, whatever the server's version:
// decompressing it is the answer codec's (ReadAnswerDecoder). No other answer comes compressed:
// one in the clear that says so is not taken; in an encrypted session it is handed over as it
// came, as every answer there is.
TEST_F(ClientTest, CompressedAnswersAreHandedOverAsTheyCame) {
  ConnectClient();
  std::vector<uint8_t> plain(300000, 0);
  for (size_t i = 100000; i < plain.size(); ++i)
    plain[i] = static_cast<uint8_t>("disk text "[i % 10]);
  std::vector<uint8_t> synlz(SynLZCompressDestLen(plain.size()));
  synlz.resize(SynLZCompress(plain, synlz));
  const std::vector<uint8_t> count = {7, 0, 0, 0};
  std::vector<uint8_t> small(SynLZCompressDestLen(count.size()));
  small.resize(SynLZCompress(count, small));
  struct Case {
    const char* what;
    uint16_t type;
    bool encrypted;
    const std::vector<uint8_t>& plain;
    const std::vector<uint8_t>& block;
    bool taken;
  };
  for (const Case& c : {Case{"read", rtReadData, false, plain, synlz, true},
                        Case{"count in the clear", rtDriveCount, false, count, small, false},
                        Case{"count, encrypted session", rtDriveCount, true, count, small, true}}) {
    SCOPED_TRACE(c.what);
    client.SetEncrypted(c.encrypted);
    const int32_t result = Exchange(c.type, {}, 5000, [&](const TRequest& r) {
      fake.Send(Cut(r.ReqId, 48000, c.block, static_cast<uint32_t>(c.plain.size()),
                    static_cast<uint32_t>(c.block.size())));
    });
    ASSERT_EQ(result, c.taken ? 1 : 0);
    if (!c.taken) continue;
    EXPECT_EQ(client.OkHdr().TotalDataSize, c.plain.size());
    EXPECT_EQ(client.OkHdr().CompressedTotalDataSize, c.block.size());
    EXPECT_TRUE(std::ranges::equal(client.RawData(), c.block));
  }
  client.SetEncrypted(false);
}

// Datagrams in any order make the whole answer.
TEST_F(ClientTest, ReassemblesInAnyOrder) {
  ConnectClient();
  struct Case {
    const char* order;
    size_t size;
  };
  for (const Case c :
       {Case{"in order", 100000}, Case{"reversed", 1535538}, Case{"final first", 200000},
        Case{"shuffled twice", 1000000}, Case{"empty", 0}}) {
    SCOPED_TRACE(c.order);
    const std::vector<uint8_t> payload = Pattern(c.size, static_cast<uint32_t>(c.size));
    const int32_t result = Exchange(rtDriveDetails, {}, 5000, [&](const TRequest& r) {
      std::vector<Datagram> all = Plain(r.ReqId, 48000, payload);
      const std::string order = c.order;
      if (order == "reversed") std::reverse(all.begin(), all.end());
      if (order == "final first") std::rotate(all.begin(), all.end() - 1, all.end());
      if (order == "shuffled twice") {
        const std::vector<Datagram> once = all;
        all.insert(all.end(), once.begin(), once.end());  // every datagram duplicated
        std::shuffle(all.begin(), all.end(), std::mt19937(7));
      }
      fake.Send(all);
    });
    ASSERT_EQ(result, 1);
    EXPECT_EQ(client.OkHdr().TotalDataSize, c.size);
    ASSERT_EQ(client.RawData().size(), c.size);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
  }
}

// With a target, a plain answer's data datagrams are received straight into it wherever
// their payload fits whole and the final datagram's bytes are copied there when they fit; the
// rest stays in RawData. A compressed answer and a sealed one are handed on whole, in RawData
// (the answer codec decodes them). In any order, with a lost datagram, and never past the
// target's end.
TEST_F(ClientTest, AnswersGoIntoTheTargetWhereTheyFit) {
  ConnectClient();
  client.SetServerIdentity(kInstance);
  constexpr size_t e = 47986;  // payload of a data datagram at 48000
  // Random bytes, then text: the compressed block spans datagrams.
  std::vector<uint8_t> text = Pattern(300000, 5);
  for (size_t i = 100000; i < text.size(); ++i)
    text[i] = static_cast<uint8_t>("disk text "[i % 10]);
  std::vector<uint8_t> synlz(SynLZCompressDestLen(text.size()));
  synlz.resize(SynLZCompress(text, synlz));
  ASSERT_GT(synlz.size(), e);  // spans datagrams, so some of it lands in the target
  enum Kind { kPlain, kCompressed, kSealed };
  struct Case {
    const char* what;
    Kind kind;
    size_t size;    // the plain bytes (kPlain, kSealed: the payload)
    size_t target;  // the target's size
    bool receive;
    const char* order;  // in order, reversed, final first, shuffled twice, third lost
    size_t in_target;   // expected
  };
  const Case cases[] = {
      // 3 datagrams' payloads fit the target whole; the final's 6042 bytes lie beyond them.
      {"not a multiple of the payload", kPlain, 150000, 150000, true, "in order", 3 * e},
      {"room beyond the answer", kPlain, 150000, 200000, true, "reversed", 150000},
      {"short final datagram", kPlain, 3 * e + 10, 3 * e + 10, true, "final first", 3 * e},
      {"shuffled with duplicates", kPlain, 1000000, 1000001, true, "shuffled twice", 20 * e},
      // The second data datagram carries 47981 bytes and filler, the final none.
      {"partial data datagram", kPlain, 2 * e - 5, 2 * e - 5, true, "in order", e},
      {"partial data datagram, room for it", kPlain, 2 * e - 5, 2 * e, true, "reversed", 2 * e - 5},
      {"one datagram", kPlain, 100, 100, true, "in order", 0},
      {"not received there", kPlain, 150000, 150000, false, "in order", 0},
      {"empty", kPlain, 0, 1000, true, "in order", 0},
      {"lost datagram", kPlain, 150000, 150000, true, "third lost", 2 * e},
      {"lost datagram, small target", kPlain, 150000, 60000, true, "third lost", e},
      {"compressed", kCompressed, text.size(), text.size(), true, "reversed", 0},
      {"compressed, not received", kCompressed, text.size(), text.size(), false, "in order", 0},
      {"compressed, target too small", kCompressed, text.size(), text.size() - 1, true, "in order",
       0},
      {"sealed", kSealed, 150000, 200000, true, "final first", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string order = c.order;
    // What the answer hands over: the plain bytes, or the compressed or sealed payload.
    const std::vector<uint8_t> plain =
        c.kind == kCompressed ? synlz : Pattern(c.size, static_cast<uint32_t>(c.size));
    client.SetEncrypted(c.kind == kSealed);
    // Guard bytes after the target show that nothing lands past it.
    std::vector<uint8_t> buffer(c.target + 4096, 0xEE);
    // A try with a datagram lost ends at its time-out; the others as soon as they are whole.
    const uint64_t timeout_us = order == "third lost" ? 300 * 1000 : uint64_t{120} * 1000 * 1000;
    auto result = std::async(std::launch::async, [&] {
      return client.Exchange(rtReadData, {}, timeout_us, 0,
                             AnswerTarget{std::span(buffer).first(c.target), c.receive});
    });
    const auto request = fake.NextRequest();
    ASSERT_TRUE(request);
    std::vector<Datagram> all;
    if (c.kind == kPlain) all = Plain(request->ReqId, 48000, plain);
    if (c.kind == kCompressed) {
      all = Cut(request->ReqId, 48000, synlz, static_cast<uint32_t>(text.size()),
                static_cast<uint32_t>(synlz.size()));
    }
    if (c.kind == kSealed) {
      all = Cut(request->ReqId, 48000, plain, static_cast<uint32_t>(plain.size() - 32),
                0x80000000u | static_cast<uint32_t>(plain.size()));
    }
    if (order == "reversed") std::reverse(all.begin(), all.end());
    if (order == "final first") std::rotate(all.begin(), all.end() - 1, all.end());
    if (order == "shuffled twice") {
      const std::vector<Datagram> once = all;
      all.insert(all.end(), once.begin(), once.end());
      std::shuffle(all.begin(), all.end(), std::mt19937(11));
    }
    if (order == "third lost") all.erase(all.begin() + 2);
    fake.Send(all);
    const RequestResult r = result.get();
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(c.target), buffer.end(),
                            [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(r.in_target, c.in_target);
    // What the answer delivered: its first in_target bytes in the target, the rest in RawData.
    size_t delivered = plain.size();
    if (order == "third lost") {
      ASSERT_EQ(r.outcome, RequestOutcome::kLost);
      delivered = r.plain_prefix;
      EXPECT_EQ(delivered, 2 * e);
    } else {
      ASSERT_EQ(r.outcome, RequestOutcome::kAnswered);
    }
    ASSERT_LE(r.in_target, delivered);
    EXPECT_TRUE(std::equal(
        buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.in_target), plain.begin()));
    const auto raw = client.RawData();
    ASSERT_EQ(raw.size(), delivered - r.in_target);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(),
                           plain.begin() + static_cast<std::ptrdiff_t>(r.in_target)));
    EXPECT_EQ((client.OkHdr().CompressedTotalDataSize & kCompressedBeforeEncryption) != 0,
              c.kind == kSealed);
  }
  client.SetEncrypted(false);
}

// A failure datagram beside a real answer is not the server's word: the answer counts,
// wherever the failure lies among its datagrams. The client here gives a failure a long
// grace, so that a busy machine holding the fake server back between its sends cannot end
// the try.
class GraciousClientTest : public ClientTest {
 protected:
  static UDPClientTiming GraciousTiming() {
    UDPClientTiming t = ShortTiming();
    t.failure_grace_us = 60 * 1000 * 1000;
    return t;
  }
  GraciousClientTest() : ClientTest(GraciousTiming()) {}
};

TEST_F(GraciousClientTest, AFailureBesideTheAnswerIsDropped) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(120000);  // 3 datagrams at 48000
  for (const size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(at);
    const int32_t result = Exchange(rtDriveDetails, {}, 5000, [&](const TRequest& r) {
      std::vector<Datagram> all = Plain(r.ReqId, 48000, payload);
      all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), Header(r.ReqId, 1, ptFailed, 12));
      fake.Send(all);
    });
    ASSERT_EQ(result, 1);
    ASSERT_EQ(client.RawData().size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
  }
}

// A client whose requests' first tries wait long: a datagram the test sends while it looks
// at the request reaches the first try even on a busy machine.
class PatientClientTest : public ClientTest {
 protected:
  static UDPClientTiming PatientTiming() {
    UDPClientTiming t = ShortTiming();
    t.connect_timeout_ms = 5000;
    t.request_try_floor_us = 4'000'000;
    return t;
  }
  PatientClientTest() : ClientTest(PatientTiming()) {}
};

// "Port unreachable" ends a try, and the request asks again at once: a forged report is
// answered by the server and ends nothing; where nothing listens the probe meets the report
// too, and the request fails with the server gone after those two tries.
TEST_F(PatientClientTest, PortUnreachableIsProbedBeforeTheRequestFails) {
  ConnectClient();
  testing::ForgedIcmp forger;
  if (forger.SkipReason().empty()) {
    testing::TraceRecorder trace;
    auto result = std::async(std::launch::async, [&] {
      return client.ExchangeWithRetries(rtFindDrive, {}, 10000, true);
    });
    const auto request = fake.NextRequest();
    ASSERT_TRUE(request);
    ASSERT_TRUE(forger.PortUnreachable(kLoopback, fake.client_port, kLoopback, fake.socket.port()));
    const auto again = fake.NextRequest();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ReqId, request->ReqId) << "the same request, under its id";
    fake.Send(Plain(again->ReqId, 48000, {}));
    EXPECT_EQ(result.get().outcome, RequestOutcome::kAnswered);
    const std::vector<testing::TraceEvent> events = trace.Events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const testing::TraceEvent& e) {
      return e.detail.starts_with("Server Unreachable");
    })) << "the report ended the first try";
    EXPECT_FALSE(client.Presence().Gone());
  }
  uint16_t closed = 0;
  {
    UdpPeer gone;
    closed = gone.port();
  }
  TUDPClient other(network, ShortTiming(), clock);
  RequestOutcome outcome = RequestOutcome::kAnswered;
  EXPECT_FALSE(other.Connect("127.0.0.1", closed, &outcome));
  EXPECT_EQ(outcome, RequestOutcome::kUnreachable);
  EXPECT_TRUE(other.Presence().Gone());
  if (!forger.SkipReason().empty()) GTEST_SKIP() << forger.SkipReason();
}

// A client whose requests' first tries wait half a minute: a test may look for a while at
// what the client does within the first try.
class LongTryClientTest : public ClientTest {
 protected:
  static UDPClientTiming LongTryTiming() {
    UDPClientTiming t = ShortTiming();
    t.connect_timeout_ms = 5000;
    t.request_try_floor_us = 30'000'000;
    return t;
  }
  LongTryClientTest() : ClientTest(LongTryTiming()) {}
};

// "Port unreachable" from another host than the server's (a gateway that takes the client's
// datagrams while its link is down) says nothing of the server: the try goes on, nothing is
// asked again (a report taken for the server's word would be probed at once), the answer
// that comes later is taken, and the server is not gone.
TEST_F(LongTryClientTest, PortUnreachableFromAnotherHostEndsNoTry) {
  testing::ForgedIcmp forger;
  if (!forger.SkipReason().empty()) GTEST_SKIP() << forger.SkipReason();
  ConnectClient();
  testing::TraceRecorder trace;
  auto result = std::async(
      std::launch::async, [&] { return client.ExchangeWithRetries(rtFindDrive, {}, 60000, true); });
  const auto request = fake.NextRequest();
  ASSERT_TRUE(request);
  const auto datagram = EncodeRequest(*request);  // quoted whole, as a host may
  ASSERT_TRUE(forger.PortUnreachable(kLoopback, fake.client_port, kLoopback, fake.socket.port(),
                                     datagram, kLoopback + 1));
  EXPECT_EQ(fake.NextRequest(300ms), std::nullopt) << "the report was taken for the server's";
  fake.Send(Plain(request->ReqId, 48000, {}));
  const RequestResult r = result.get();
  EXPECT_EQ(r.outcome, RequestOutcome::kAnswered);
  const std::vector<testing::TraceEvent> events = trace.Events();
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const testing::TraceEvent& e) {
    return e.detail.starts_with("Server Unreachable");
  }));
  EXPECT_FALSE(client.Presence().Gone());
}

// A failure datagram that stays alone ends the try; the tries go on as for a lost answer
// and the request fails once they are used up, refused on each.
TEST_F(ClientTest, ARefusalIsTriedAgainUntilTheTriesRunOut) {
  ConnectClient();
  auto refused = std::async(
      std::launch::async, [&] { return client.ExchangeWithRetries(rtFindDrive, {}, 2000, true); });
  int32_t id = 0;
  for (int32_t i = 0; i < kRequestTries; ++i) {
    const auto request = fake.NextRequest();
    ASSERT_TRUE(request);
    if (i == 0) id = request->ReqId;
    EXPECT_EQ(request->ReqId, id);  // the tries share the id
    fake.Send(Header(request->ReqId, 1, ptFailed, 12));
  }
  const RequestResult r = refused.get();
  EXPECT_EQ(r.outcome, RequestOutcome::kRefused);
  EXPECT_EQ(fake.NextRequest(50ms), std::nullopt);
}

// A final datagram that overtook the rest says nothing of it: the rest is awaited, in bursts
// however far apart within the time-out.
TEST_F(ClientTest, AnAnswerWhoseFinalDatagramCameFirstIsAwaited) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(150000);  // 4 datagrams at 48000
  const int32_t result = Exchange(rtDriveDetails, {}, 10000, [&](const TRequest& r) {
    const std::vector<Datagram> all = Plain(r.ReqId, 48000, payload);
    fake.Send(all[3]);
    std::this_thread::sleep_for(30ms);
    fake.Send(all[1]);
    std::this_thread::sleep_for(30ms);
    fake.Send(all[0]);
    fake.Send(all[2]);
  });
  ASSERT_EQ(result, 1);
  ASSERT_EQ(client.RawData().size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
}

// An answer sent as its first data datagram, the final one, a pause and then the rest, nothing
// lost, is taken whole by one try: a final datagram that came while data datagrams had not
// does not end the try. The rest goes out once the client has taken the first two and shown,
// wake after wake, that it goes on waiting.
TEST_F(ClientTest, OneTryTakesTheRestSentAfterTheFinalDatagram) {
  ConnectClient();
  const std::vector<uint8_t> payload = Pattern(150000);  // 4 datagrams at 48000
  const size_t taken_before = network.Taken();
  auto result = std::async(std::launch::async, [&] {
    return client.Exchange(rtReadData, {}, uint64_t{60} * 1000 * 1000);
  });
  const auto request = fake.NextRequest();
  ASSERT_TRUE(request);
  const std::vector<Datagram> all = Plain(request->ReqId, 48000, payload);
  ASSERT_EQ(all.size(), 4u);
  fake.Send(all[0]);
  fake.Send(all[3]);
  ASSERT_TRUE(network.WaitForTaken(taken_before + 2));
  EXPECT_TRUE(network.WaitWhileWaiting(20)) << "the try ended with data datagrams on their way";
  fake.Send(all[1]);
  fake.Send(all[2]);
  const RequestResult r = result.get();
  EXPECT_EQ(r.outcome, RequestOutcome::kAnswered);
  ASSERT_EQ(client.RawData().size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), client.RawData().begin()));
}

TEST_F(ClientTest, AddressChangesOnlyFromTheServerInstance) {
  ConnectClient();
  FakeServer moved(fake.socket.port(), 0x7F000002);  // the server at its new address
  UdpPeer stranger;
  AddressNotices notices;
  client.SetOnIPAddressChanged(notices.Handler());
  auto other = kInstance;
  other[15] = 0;
  // Before any handshake no GUID is known, an all-zero one included.
  fake.Send(AddressChanged(GuidBytes{}, "127.0.0.2"));
  client.SetServerIdentity(kInstance);
  client.SetNoticeSecret("an older handshake's tag");
  client.SetNoticeSecret(kSecret);
  // The GUID is known to anyone who hand-shook with the server: without the seal of this
  // client's handshake, with another secret's or with the seal of another address, a notice
  // is not the server's.
  fake.Send(AddressChanged(kInstance, "127.0.0.2", std::nullopt));
  fake.Send(AddressChanged(kInstance, "127.0.0.2", "OutsiderTag@{00000000-0000-0000-0000-0}"));
  fake.Send(AddressChanged(kInstance, "127.0.0.3", kSecret, "127.0.0.2"));
  Datagram short_seal = AddressChanged(kInstance, "127.0.0.2");
  short_seal.pop_back();
  fake.Send(short_seal);
  fake.Send(AddressChanged(other, "127.0.0.2"));                              // another server
  fake.Send(AddressChanged(kInstance, ""));                                   // no address
  fake.Send(AddressChanged(kInstance, "not an address"));                     // not one
  stranger.SendTo(fake.client_port, AddressChanged(kInstance, "127.0.0.3"));  // not the server
  Datagram bad_length = AddressChanged(kInstance, "127.0.0.3");
  StoreLE<uint32_t>(bad_length, 4, 100);
  fake.Send(bad_length);
  // A request still goes to the first address.
  ASSERT_EQ(Exchange(rtDriveCount, {}, 5000,
                     [&](const TRequest& r) { fake.Send(Plain(r.ReqId, 48000, Pattern(4))); }),
            1);
  EXPECT_EQ(client.IPAddress(), "127.0.0.1");

  // The listener takes the notices in order: once the valid one has been handled, so have
  // all those before it.
  fake.Send(AddressChanged(kInstance, "127.0.0.2"));
  ASSERT_TRUE(notices.WaitFor(1));
  EXPECT_EQ(notices.Threads().size(), 1u);
  EXPECT_EQ(client.IPAddress(), "127.0.0.2");
  auto sent = std::async(std::launch::async,
                         [&] { return client.SendMessage(rtDriveCount, nullptr, 0, 5000); });
  const auto request = moved.NextRequest();
  ASSERT_TRUE(request);
  // An answer from the old address is no longer the server's.
  fake.Send(Plain(request->ReqId, 48000, Pattern(4, 5)));
  moved.Send(Plain(request->ReqId, 48000, Pattern(4)));
  EXPECT_EQ(sent.get(), 1);
  EXPECT_EQ(std::vector<uint8_t>(client.RawData().begin(), client.RawData().end()), Pattern(4));
}

// A client reading a keyed instance takes a notice only when it also carries the seal of that
// instance under its key, which travelled RSA-encrypted: the tag's seal alone, another
// instance's record or a seal under another key move nothing.
TEST_F(ClientTest, AKeyedInstanceAsksForTheSealUnderItsKey) {
  ConnectClient();
  client.SetServerIdentity(kInstance);
  client.SetNoticeSecret(kSecret);
  const std::vector<uint8_t> key(32, 0x42);
  const std::vector<uint8_t> other_key(32, 0x43);
  client.SetNoticeInstanceKey(7, key);
  AddressNotices notices;
  client.SetOnIPAddressChanged(notices.Handler());
  const auto notice = [&](std::vector<NoticeSeals::Instance> instances) {
    NoticeSeals seals;
    seals.tag_seal = SealAddressNotice(
        std::span(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size()), kInstance,
        "127.0.0.2");
    seals.instances = std::move(instances);
    Datagram d = AddressChanged(kInstance, "127.0.0.2", std::nullopt);
    const std::vector<uint8_t> bytes = EncodeNoticeSeals(seals);
    d.insert(d.end(), bytes.begin(), bytes.end());
    return d;
  };
  fake.Send(notice({}));
  fake.Send(notice({{8, SealAddressNotice(key, kInstance, "127.0.0.2")}}));
  fake.Send(notice({{7, SealAddressNotice(other_key, kInstance, "127.0.0.2")}}));
  ASSERT_EQ(Exchange(rtDriveCount, {}, 5000,
                     [&](const TRequest& r) { fake.Send(Plain(r.ReqId, 48000, Pattern(4))); }),
            1);
  EXPECT_EQ(client.IPAddress(), "127.0.0.1");
  fake.Send(notice({{8, SealAddressNotice(other_key, kInstance, "127.0.0.2")},
                    {7, SealAddressNotice(key, kInstance, "127.0.0.2")}}));
  ASSERT_TRUE(notices.WaitFor(1));
  EXPECT_EQ(client.IPAddress(), "127.0.0.2");
}

// A server that orders its notices seals the order as well: a notice whose order is not above
// the last one taken (one recorded and sent again), one whose seal covers another order, and,
// once an ordered notice was taken, one without an order (the same notice with its ordered
// records cut off) move nothing. Another server instance orders its notices afresh.
TEST_F(ClientTest, OrderedNoticesAreTakenOnlyWhenNewer) {
  ConnectClient();
  client.SetServerIdentity(kInstance);
  client.SetNoticeSecret(kSecret, true);
  AddressNotices notices;
  client.SetOnIPAddressChanged(notices.Handler());
  const auto tag = std::span(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size());
  // The notice of guid's server naming address with order, its ordered seal covering sealed
  // (order when 0).
  const auto ordered = [&](const GuidBytes& guid, const std::string& address, uint64_t order,
                           uint64_t sealed = 0) {
    NoticeSeals seals;
    seals.tag_seal = SealAddressNotice(tag, guid, address);
    seals.order = order;
    seals.ordered_tag_seals.push_back(
        SealAddressNotice(tag, guid, address, sealed == 0 ? order : sealed));
    Datagram d = AddressChanged(guid, address, std::nullopt);
    const std::vector<uint8_t> bytes = EncodeNoticeSeals(seals);
    d.insert(d.end(), bytes.begin(), bytes.end());
    return d;
  };
  size_t taken = 0;
  // The listener takes the notices in order: once the one sent last has been handled, so have
  // all those before it, and only it moved the client.
  const auto taken_last = [&](const std::string& address) {
    ASSERT_TRUE(notices.WaitFor(++taken));
    EXPECT_EQ(notices.Threads().size(), taken);
    EXPECT_EQ(client.IPAddress(), address);
  };
  // Before any ordered notice, one without an order is taken (a server that orders none).
  fake.Send(AddressChanged(kInstance, "127.0.0.2"));
  taken_last("127.0.0.2");
  fake.Send(ordered(kInstance, "127.0.0.3", 5));
  taken_last("127.0.0.3");
  fake.Send(ordered(kInstance, "127.0.0.4", 5));      // the same order again
  fake.Send(ordered(kInstance, "127.0.0.4", 4));      // an older one
  fake.Send(ordered(kInstance, "127.0.0.4", 7, 6));   // sealed for another order
  fake.Send(AddressChanged(kInstance, "127.0.0.4"));  // no order
  fake.Send(ordered(kInstance, "127.0.0.5", 6));
  taken_last("127.0.0.5");
  // Another instance of the server (a new session with it) starts its order again.
  auto other = kInstance;
  other[15] ^= 0xFF;
  client.SetServerIdentity(other);
  fake.Send(ordered(kInstance, "127.0.0.6", 9));  // the instance gone
  fake.Send(ordered(other, "127.0.0.7", 1));
  taken_last("127.0.0.7");
}

// While a request waits, its caller takes the datagrams; an address-change notice among them
// is still handled on the listener thread, where its handler runs.
TEST_F(ClientTest, AddressChangeDuringARequestReachesTheListenerThread) {
  ConnectClient();
  client.SetServerIdentity(kInstance);
  client.SetNoticeSecret(kSecret);
  AddressNotices notices;
  client.SetOnIPAddressChanged(notices.Handler());
  EXPECT_EQ(Exchange(rtDriveDetails, {}, 100,
                     [&](const TRequest&) { fake.Send(AddressChanged(kInstance, "127.0.0.2")); }),
            0);
  ASSERT_TRUE(notices.WaitFor(1));
  EXPECT_EQ(client.IPAddress(), "127.0.0.2");
  EXPECT_EQ(notices.Threads(), std::vector<std::string>{"UDP Client"});  // the listener
}

TEST_F(ClientTest, RequestDataMustFitTheRequest) {
  ConnectClient();
  // The reference client sent longer data as stale bytes; this one refuses it.
  const std::vector<uint8_t> too_long(256, 1);
  EXPECT_EQ(client.SendMessage(rtFindDrive, too_long.data(), 256, 5000), 0);
  EXPECT_EQ(client.SendMessage(rtFindDrive, nullptr, 4, 5000), 0);
  EXPECT_EQ(client.SendMessage(rtFindDrive, too_long.data(), -1, 5000), 0);
  EXPECT_EQ(fake.NextRequest(30ms), std::nullopt);
  const std::vector<uint8_t> full(255, 7);
  EXPECT_EQ(Exchange(rtFindDrive, full, 5000,
                     [&](const TRequest& r) {
                       EXPECT_EQ(r.ReqDataSize, 255);
                       EXPECT_EQ(r.ReqData[254], 7);
                       EXPECT_EQ(r.ReqData[255], 0);
                       fake.Send(Plain(r.ReqId, 48000, {}));
                     }),
            1);
}

class HeartbeatTest : public ClientTest {
 protected:
  static UDPClientTiming Timing() {
    UDPClientTiming t = ShortTiming();
    t.heartbeat_interval_ms = 1;
    t.heartbeat_silence_ms = 60;
    return t;
  }
  HeartbeatTest() : ClientTest(Timing()) {}
};

TEST_F(HeartbeatTest, SilenceBringsAHeartbeatCarryingTheLastInstance) {
  ConnectClient();
  // A heartbeat while datagrams keep coming sends nothing.
  EXPECT_EQ(client.SendMessage(rtHeartbeat, nullptr, 0, 1000), 0);
  EXPECT_EQ(fake.NextRequest(20ms), std::nullopt);
  // A read leaves its instance at the start of ReqData; the heartbeat after the silence
  // carries it without counting it.
  ASSERT_EQ(Exchange(rtReadData, {5, 0, 0, 0, 1, 0, 0, 0}, 5000,
                     [&](const TRequest& r) { fake.Send(Plain(r.ReqId, 48000, Pattern(1))); }),
            1);
  // 59 ms of silence: the timer runs and sends nothing; at 60 ms it sends the heartbeat.
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  clock.Advance(59);
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  EXPECT_EQ(fake.NextRequest(20ms), std::nullopt);
  clock.Advance(1);
  const auto heartbeat = fake.NextRequest(5s);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->ReqType, rtHeartbeat);
  EXPECT_EQ(heartbeat->ReqDataSize, 0);
  EXPECT_EQ(ReqDataI32(*heartbeat, 0), 5);
  fake.Send(Plain(heartbeat->ReqId, 48000, {}));
}

// Only the server's datagrams end the silence: a stranger's byte in the middle of it keeps
// no heartbeat back (the server would forget a client that stays quiet for it).
TEST_F(HeartbeatTest, AStrangersDatagramKeepsNoHeartbeatBack) {
  ConnectClient();
  ASSERT_EQ(Exchange(rtReadData, {5, 0, 0, 0, 1, 0, 0, 0}, 5000,
                     [&](const TRequest& r) { fake.Send(Plain(r.ReqId, 48000, Pattern(1))); }),
            1);
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  clock.Advance(30);
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  // 30 ms into the silence a stranger's byte comes while the client waits for an answer
  // that does not come: the client takes it, and the wait is stopped then.
  UdpPeer stranger;
  const size_t taken = network.Taken();
  std::atomic<int32_t> stop{0};
  auto request = std::async(std::launch::async, [&] {
    return client.Exchange(rtFindDrive, {}, uint64_t{60} * 1000 * 1000, 0, {}, {}, &stop);
  });
  ASSERT_TRUE(fake.NextRequest(5s));
  const uint8_t one[1] = {7};
  stranger.SendTo(fake.client_port, one);
  const bool took = network.WaitForTaken(taken + 1);
  stop = 1;
  ASSERT_TRUE(took);
  EXPECT_EQ(request.get().outcome, RequestOutcome::kLost);
  // At 60 ms from the server's last datagram the heartbeat goes out all the same.
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  clock.Advance(30);
  const auto heartbeat = fake.NextRequest(5s);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->ReqType, rtHeartbeat);
  fake.Send(Plain(heartbeat->ReqId, 48000, {}));
}

TEST(UDPClient, DestroyingAConnectedClientSaysGoodbye) {
  FakeServer fake;
  auto client = std::make_unique<TUDPClient>(DefaultUdpNetwork(), ShortTiming());
  auto connected = std::async(std::launch::async,
                              [&] { return client->Connect("127.0.0.1", fake.socket.port()); });
  auto request = fake.NextRequest();
  ASSERT_TRUE(request);
  fake.Send(Plain(request->ReqId, 48000, {}));
  ASSERT_TRUE(connected.get());
  auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
  request = fake.NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ReqType, rtDisconnect);
  destroyed.get();
  // A client that never connected sends nothing.
  TUDPClient idle;
  EXPECT_FALSE(idle.IsConnected());
}

// The trace texts of dropped datagrams and time-outs.
TEST_F(ClientTest, DropsAreTraced) {
  testing::ScopedRuntimeDir runtime;
  testing::TraceListener listener(runtime.path());
  const bool was_muted = DebuggerMuted.exchange(false);
  // A viewer known from an earlier test has gone: this record may be dropped while the
  // trace finds this test's viewer.
  Debugger().SendEvent("start");
  ConnectClient();
  UdpPeer stranger;
  int32_t id = 0;
  Exchange(rtDriveCount, {}, 5000, [&](const TRequest& r) {
    id = r.ReqId;
    const auto all = Plain(r.ReqId, 48000, Pattern(50000));
    fake.Send(all[0]);
    fake.Send(all[0]);
    stranger.SendTo(fake.client_port, all[1]);
    fake.Send(all);
  });
  Exchange(rtDriveCount, {}, 30, [&](const TRequest& r) {});
  const std::vector<std::string> expected = {
      "Duplicate Packet [ReqId: " + std::to_string(id) + " 1/2]",
      "Unexpected Peer Port [ReqId: " + std::to_string(id) +
          " Host: 127.0.0.1 Port: " + std::to_string(stranger.port()) + "]",
      "Receive TimeOut [RecType: 1003 ReqId: " + std::to_string(id + 1) +
          " TimeOut: 30 Bytes: 0/1535538 Segments: 0/32]"};
  std::vector<std::string> missing;
  for (size_t count = 3; count < 10; ++count) {
    missing = expected;
    for (const auto& e : testing::TraceEvents(listener.WaitForMessages(count, 2s))) {
      std::erase(missing, e.detail);
    }
    if (missing.empty()) break;
  }
  DebuggerMuted = was_muted;
  EXPECT_TRUE(missing.empty()) << missing.front();
}

// Request ids start at random for each client, so that a sender that does not see the
// client's requests cannot answer one before the server: answers from the server's address and
// port under the ids a guesser tries first are dropped, the real answer is taken, and the flood
// costs the trace a few lines (the client's clock stands still here: one second's worth).
TEST_F(ClientTest, AnswersUnderGuessedIdsAreDroppedAndTracedAFewTimes) {
  testing::TraceRecorder trace;
  ConnectClient();
  int32_t id = 0;
  ASSERT_EQ(Exchange(rtDriveCount, {}, 5000,
                     [&](const TRequest& r) {
                       id = r.ReqId;
                       for (int32_t guess = 1; guess <= 300; ++guess) {
                         if (guess != r.ReqId) fake.Send(Plain(guess, 48000, Pattern(4, 9)));
                       }
                       fake.Send(Plain(r.ReqId, 48000, Pattern(4)));
                     }),
            1);
  EXPECT_EQ(std::vector<uint8_t>(client.RawData().begin(), client.RawData().end()), Pattern(4));
  // Ids run on from there, through the wrap and past 0.
  const auto next = static_cast<int32_t>(static_cast<uint32_t>(id) + 1);
  EXPECT_EQ(Exchange(rtDriveCount, {}, 5000,
                     [&](const TRequest& r) {
                       EXPECT_EQ(r.ReqId, next != 0 ? next : 1);
                       fake.Send(Plain(r.ReqId, 48000, Pattern(4)));
                     }),
            1);
  // Every line the flood traced has arrived once the recorder's own mark has.
  size_t bad = 0;
  for (const auto& e : trace.Events()) {
    if (e.detail.starts_with("Bad Packet")) ++bad;
  }
  EXPECT_GE(bad, 1u);
  EXPECT_LE(bad, static_cast<size_t>(kDropLinesPerSecond));

  // Another client starts elsewhere: its first id is no neighbour of this one's.
  FakeServer other;
  TUDPClient second(network, ShortTiming(), clock);
  auto connected = std::async(std::launch::async,
                              [&] { return second.Connect("127.0.0.1", other.socket.port()); });
  const auto request = other.NextRequest();
  ASSERT_TRUE(request);
  EXPECT_GT(std::abs(static_cast<int64_t>(request->ReqId) - id), 1000);
  other.Send(Plain(request->ReqId, 48000, {}));
  EXPECT_TRUE(connected.get());
}

// A client whose answer buffer the test fills by hand.
class FilledClient : public TUDPClient {
 public:
  void Fill(std::string_view bytes) {
    std::copy(bytes.begin(), bytes.end(), Answer().RawBuffer().begin());
  }
};

// The hash thread continues one CRC-32 over the answer as it is filled, holds a count beyond
// the buffer at its size and starts anew when reset.
TEST(TUDPClientThread, HashesTheAnswerAsItIsFilled) {
  FilledClient client;
  client.Fill("123456789");
  TUDPClientThread& thread = client.HashThread();
  const auto hashed = [&thread](int32_t count) {
    while (thread.BufferHashed() != count) std::this_thread::yield();
  };
  thread.BufferFilled(4);
  hashed(4);
  thread.BufferFilled(9);
  hashed(9);
  EXPECT_EQ(thread.HashValue(), 0xCBF43926u);  // the check value of CRC-32
  thread.BufferFilled(INT32_MAX);
  hashed(static_cast<int32_t>(kClientBufferSize));
  thread.Reset();
  EXPECT_EQ(thread.BufferHashed(), 0);
  EXPECT_EQ(thread.HashValue(), 0u);
}

}  // namespace
}  // namespace ds
