// The server transport against a raw client on 127.0.0.1: what it answers, byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "platform/WinError.h"
#include "protocol/transport/UDPNetwork.h"
#include "tests/support/ManualClock.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::LoadLE;
using testing::ReceivedDatagram;
using testing::UdpPeer;

// Test-only request: ReqData holds TotalDataSize and CompressedTotalDataSize (u32 each); the
// server answers with a payload of pattern bytes of the length they give.
constexpr uint16_t kPayloadRequest = rtDriveDetails;
constexpr uint16_t kThrowingRequest = rtDriveCount;
constexpr uint16_t kThreadedRequest = rtOpenDrive;

uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

class TestServer;

// Answers one request later from its own thread.
class TestResponseThread : public TUDPServerResponseThread {
 public:
  TestResponseThread(TUDPServer& server, const UdpBinding& binding, int32_t req_id)
      : TUDPServerResponseThread(server, binding), FReqId(req_id) {}
  ~TestResponseThread() override { Stop(); }

 protected:
  void Execute(std::stop_token) override {
    const std::vector<uint8_t> data = Pattern(5000);
    TResponseDataHdr hdr;
    hdr.TotalDataSize = 5000;
    SendResponse(FReqId, true, 3000, data, hdr);
  }

 private:
  const int32_t FReqId;
};

class TestServer : public TUDPServer {
 public:
  using TUDPServer::TUDPServer;
  ~TestServer() override { Shutdown(); }

  uint32_t MaxPacketSize(const UdpAddress& peer) const override {
    std::scoped_lock lock(FLock);
    const auto it = FPacketSizes.find({peer.ip, peer.port});
    return it == FPacketSizes.end() ? kDefaultPacketSize : it->second;
  }
  std::vector<bool> IdleCalls() {
    std::scoped_lock lock(FLock);
    return FIdleCalls;
  }
  std::unique_ptr<TestResponseThread> TakeThread() {
    std::scoped_lock lock(FLock);
    return std::move(FThread);
  }
  // Waits until count payload answers have been sent and their bytes counted: the client
  // receives an answer before the server counts it.
  bool WaitForPayloadAnswers(int count) {
    std::unique_lock lock(FLock);
    return FAnswered.wait_for(lock, std::chrono::seconds(5),
                              [&] { return FPayloadAnswers >= count; });
  }

 protected:
  bool KeepPacketSize(const UdpAddress& peer, uint32_t value) override {
    std::scoped_lock lock(FLock);
    FPacketSizes[{peer.ip, peer.port}] = value;
    return true;
  }
  void IdleChanged(bool idle) override {
    std::scoped_lock lock(FLock);
    FIdleCalls.push_back(idle);
  }
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override {
    // The transport's own three, routed as a server with a table of its own routes them.
    if (request.ReqType == rtConnect) return ServeConnect(binding);
    if (request.ReqType == rtDisconnect) return ServeDisconnect(binding);
    if (request.ReqType == rtSetPacketSize) return ServeSetPacketSize(binding, request);
    if (request.ReqType == kThrowingRequest) throw std::runtime_error("handler fault");
    if (request.ReqType == kThreadedRequest) {
      std::scoped_lock lock(FLock);
      FThread = std::make_unique<TestResponseThread>(*this, binding, request.ReqId);
      FThread->Start();
      sent = true;
      return true;
    }
    if (request.ReqType != kPayloadRequest) return false;
    TResponseDataHdr answer;
    answer.TotalDataSize = static_cast<uint32_t>(ReqDataI32(request, 0));
    answer.CompressedTotalDataSize = static_cast<uint32_t>(ReqDataI32(request, 4));
    answer.Hash = 0x12345678;
    const std::vector<uint8_t> data = Pattern(AnswerPayloadSize(answer));
    SendResponse(binding, request.ReqId, request.ResponcePacketSize, data, answer, true);
    {
      std::scoped_lock lock(FLock);
      ++FPayloadAnswers;
    }
    FAnswered.notify_all();
    sent = true;
    return true;
  }

 private:
  mutable std::mutex FLock;  // guards FIdleCalls, FThread, FPayloadAnswers and FPacketSizes
  std::condition_variable FAnswered;
  int FPayloadAnswers = 0;
  std::vector<bool> FIdleCalls;
  // The peers' own packet sizes (IP, port): this server's client list.
  std::map<std::pair<uint32_t, uint16_t>, uint32_t> FPacketSizes;
  std::unique_ptr<TestResponseThread> FThread;
};

std::vector<uint8_t> Request(int32_t id, uint16_t type, uint32_t p = 48000,
                             std::vector<uint32_t> data = {}) {
  TRequest r;
  r.ReqId = id;
  r.ReqType = type;
  r.ResponcePacketSize = p;
  r.ResponceMaxBytes = 32 * p - 462;
  r.ReqDataSize = static_cast<uint16_t>(4 * data.size());
  for (size_t i = 0; i < data.size(); ++i) PutReqDataI32(r, 4 * i, static_cast<int32_t>(data[i]));
  const auto bytes = EncodeRequest(r);
  return {bytes.begin(), bytes.end()};
}

struct ServerTest : ::testing::Test {
  ServerTest() { server.Init(); }
  TestServer server{0};
  UdpPeer client;

  std::vector<ReceivedDatagram> Ask(const std::vector<uint8_t>& request, size_t expected = 1) {
    client.SendTo(server.Port(), request);
    auto all = client.ReceiveAll(5s, expected);
    // Nothing more may follow.
    if (auto extra = client.Receive(20ms)) all.push_back(std::move(*extra));
    return all;
  }
};

void ExpectEmptyOk(const ReceivedDatagram& d, int32_t id) {
  ASSERT_EQ(d.bytes.size(), 28u);
  EXPECT_EQ(LoadLE<uint32_t>(d.bytes, 0), static_cast<uint32_t>(id));
  EXPECT_EQ(LoadLE<uint32_t>(d.bytes, 4), 1u);
  EXPECT_EQ(LoadLE<uint32_t>(d.bytes, 8), static_cast<uint32_t>(ptOk));
  for (size_t offset = 12; offset < 28; offset += 4)
    EXPECT_EQ(LoadLE<uint32_t>(d.bytes, offset), 0u);
}

void ExpectFailed(const ReceivedDatagram& d, int32_t id) {
  ASSERT_EQ(d.bytes.size(), 12u);
  EXPECT_EQ(LoadLE<uint32_t>(d.bytes, 0), static_cast<uint32_t>(id));
  EXPECT_EQ(LoadLE<uint32_t>(d.bytes, 4), 1u);
  EXPECT_EQ(LoadLE<uint32_t>(d.bytes, 8), static_cast<uint32_t>(ptFailed));
}

TEST_F(ServerTest, OnlyExactRequestsAreAnswered) {
  ASSERT_NE(server.Port(), 0);
  // Datagrams of any other length than 272 get nothing at all; the answer that follows is
  // the one to the valid request sent after them.
  for (const size_t size : {0, 1, 12, 271, 273, 1000}) {
    std::vector<uint8_t> wrong = Request(7, rtConnect);
    wrong.resize(size);
    client.SendTo(server.Port(), wrong);
  }
  const auto answers = Ask(Request(8, rtConnect));
  ASSERT_EQ(answers.size(), 1u);
  ExpectEmptyOk(answers[0], 8);
  EXPECT_EQ(answers[0].from_port, server.Port());
}

TEST_F(ServerTest, UnknownTypesAndBadPacketSizesGetOneFailure) {
  struct Case {
    uint16_t type;
    uint32_t p;
  };
  int32_t id = 100;
  for (const Case c : {Case{0, 48000}, Case{6, 48000}, Case{1001, 48000}, Case{1012, 48000},
                       Case{65535, 1500}, Case{rtConnect, 1499}, Case{rtConnect, 48001},
                       Case{rtConnect, 0}, Case{rtSetPacketSize, 14}}) {
    SCOPED_TRACE(::testing::Message() << c.type << " at P " << c.p);
    const auto answers = Ask(Request(++id, c.type, c.p, {1500}));
    ASSERT_EQ(answers.size(), 1u);
    ExpectFailed(answers[0], id);
  }
  EXPECT_EQ(server.MaxPacketSize({0x7F000001, client.port()}), 48000u);
}

TEST_F(ServerTest, HandlerFaultsAnswerFailureAndServingGoesOn) {
  auto answers = Ask(Request(5, kThrowingRequest));
  ASSERT_EQ(answers.size(), 1u);
  ExpectFailed(answers[0], 5);
  answers = Ask(Request(6, rtConnect));
  ASSERT_EQ(answers.size(), 1u);
  ExpectEmptyOk(answers[0], 6);
}

TEST_F(ServerTest, PacketSizeLimitsAndLogLines) {
  std::vector<std::string> shown;
  std::mutex lock;
  server.SetOnLogMessage([&](TObject*, const std::string& line) {
    std::scoped_lock l(lock);
    shown.push_back(line);
  });
  struct Case {
    uint32_t value;
    bool accepted;
    uint32_t size_after;
  };
  const std::string peer = "Peer IP: 127.0.0.1 Port: " + std::to_string(client.port());
  int32_t id = 0;
  for (const Case c :
       {Case{1500, true, 1500}, Case{1499, false, 1500}, Case{48001, false, 1500},
        Case{48000, true, 48000}, Case{0xFFFFFFFF, false, 48000}, Case{2345, true, 2345}}) {
    SCOPED_TRACE(c.value);
    const auto answers = Ask(Request(++id, rtSetPacketSize, 48000, {c.value}));
    ASSERT_EQ(answers.size(), 1u);
    if (c.accepted) {
      ExpectEmptyOk(answers[0], id);
      EXPECT_EQ(server.LastLogMessage(), "PacketSize Set: " + std::to_string(c.value));
    } else {
      ExpectFailed(answers[0], id);
      EXPECT_EQ(server.LastLogMessage(),
                "PacketSize Refused - PacketSize: " + std::to_string(c.value) +
                    ", allowed 1500..48000 [" + peer + "]");
    }
    EXPECT_EQ(server.MaxPacketSize({0x7F000001, client.port()}), c.size_after);
  }
  // The size is the sender's: another peer's stays its own.
  UdpPeer other;
  other.SendTo(server.Port(), Request(++id, rtSetPacketSize, 48000, {3000}));
  const auto set = other.Receive(std::chrono::seconds(10));
  ASSERT_TRUE(set);
  ExpectEmptyOk(*set, id);
  EXPECT_EQ(server.MaxPacketSize({0x7F000001, other.port()}), 3000u);
  EXPECT_EQ(server.MaxPacketSize({0x7F000001, client.port()}), 2345u);
  EXPECT_EQ(server.MaxPacketSize({0x7F000002, other.port()}), 48000u);
  // A request whose own packet size is out of range is refused whatever its type.
  for (const uint32_t p : {0u, 1499u, 48001u}) {
    SCOPED_TRACE(p);
    ++id;
    ExpectFailed(Ask(Request(id, rtConnect, p))[0], id);
    EXPECT_EQ(server.LastLogMessage(),
              "Request Refused - ResponcePacketSize: " + std::to_string(p) +
                  ", allowed 1500..48000 [ReqId: " + std::to_string(id) + " " + peer + "]");
  }
  ++id;
  ExpectEmptyOk(Ask(Request(id, rtConnect))[0], id);
  EXPECT_EQ(server.LastLogMessage(), "New Connection - " + peer);
  ++id;
  ExpectEmptyOk(Ask(Request(id, rtDisconnect))[0], id);
  EXPECT_EQ(server.LastLogMessage(), "Connection Removed - " + peer);
  std::scoped_lock l(lock);
  EXPECT_EQ(shown.size(), 11u);
}

// A line is stored as the last one before its event reaches the main thread, so another
// thread's line can be stored in between: each event still shows its own line, once.
TEST(UDPServerLog, EachEventShowsItsOwnLineThoughAnotherThreadLoggedMeanwhile) {
  TestServer server(0);
  MainThreadLoopScope loop;  // the events wait for this thread
  std::vector<std::string> shown;
  std::thread second;
  server.SetOnLogMessage([&](TObject*, const std::string& line) {
    if (!second.joinable()) {
      // The first event runs only once the second thread has stored its line.
      second = std::thread([&] { server.AddServerLogMessage("second"); });
      while (server.LastLogMessage() != "second") std::this_thread::yield();
    }
    shown.push_back(line);
  });
  std::thread first([&] { server.AddServerLogMessage("first"); });
  while (shown.size() < 2) ProcessPendingMainThreadWork(100);
  first.join();
  second.join();
  EXPECT_EQ(shown, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(server.LastLogMessage(), "second");
}

// The cutting examples, checked datagram by datagram.
TEST_F(ServerTest, AnswersAreCutIntoDatagrams) {
  struct Case {
    uint32_t p, d, compressed, count, final_size;
  };
  int32_t id = 0;
  for (const Case c : {Case{1500, 0, 0, 1, 0}, Case{1500, 1486, 0, 2, 0}, Case{1500, 2966, 0, 3, 0},
                       Case{1500, 47538, 0, 32, 1472}, Case{1500, 47538, 47570, 33, 18},
                       Case{3000, 100, 0, 1, 100}, Case{48000, 1535538, 0, 32, 47972}}) {
    SCOPED_TRACE(::testing::Message() << "P " << c.p << " d " << c.d << " c " << c.compressed);
    const uint32_t payload_size = c.compressed != 0 ? c.compressed : c.d;
    const auto answers = Ask(Request(++id, kPayloadRequest, c.p, {c.d, c.compressed}), c.count);
    ASSERT_EQ(answers.size(), c.count);
    const uint32_t e = c.p - 14;
    for (uint32_t k = 1; k < c.count; ++k) {
      const auto& bytes = answers[k - 1].bytes;
      ASSERT_EQ(bytes.size(), c.p) << k;
      EXPECT_EQ(LoadLE<uint32_t>(bytes, 0), static_cast<uint32_t>(id));
      EXPECT_EQ(LoadLE<uint32_t>(bytes, 4), c.count);
      EXPECT_EQ(LoadLE<uint32_t>(bytes, 8), static_cast<uint32_t>(ptData));
      EXPECT_EQ(LoadLE<uint16_t>(bytes, 12), k);
      for (uint32_t i = 0; i < e; ++i) {
        const size_t at = size_t{k - 1} * e + i;
        const uint8_t expected = at < payload_size ? PatternByte(at) : 0;  // filler is zero
        if (bytes[14 + i] != expected) {
          ADD_FAILURE() << "datagram " << k << " byte " << i;
          break;
        }
      }
    }
    const auto& final_bytes = answers.back().bytes;
    ASSERT_EQ(final_bytes.size(), 28 + c.final_size);
    EXPECT_EQ(LoadLE<uint32_t>(final_bytes, 4), c.count);
    EXPECT_EQ(LoadLE<uint32_t>(final_bytes, 8), static_cast<uint32_t>(ptOk));
    EXPECT_EQ(LoadLE<uint32_t>(final_bytes, 12), c.d);
    EXPECT_EQ(LoadLE<uint32_t>(final_bytes, 16), c.compressed);
    EXPECT_EQ(LoadLE<uint32_t>(final_bytes, 20), c.final_size);
    EXPECT_EQ(LoadLE<uint32_t>(final_bytes, 24), 0x12345678u);
    for (uint32_t i = 0; i < c.final_size; ++i) {
      ASSERT_EQ(final_bytes[28 + i], PatternByte(size_t{c.count - 1} * e + i)) << i;
    }
  }
}

TEST_F(ServerTest, AnswersThatNeedMoreThan33DatagramsFail) {
  // 32 x 1486 + 1473 bytes at P = 1500 would take 34 datagrams.
  const auto answers = Ask(Request(1, kPayloadRequest, 1500, {49025, 0}));
  ASSERT_EQ(answers.size(), 1u);
  ExpectFailed(answers[0], 1);
}

TEST_F(ServerTest, AnswersLeaveFromTheAddressTheRequestReached) {
  client.SendTo(server.Port(), Request(3, rtConnect), 0x7F000002);
  const auto answer = client.Receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->from_ip, 0x7F000002u);
  EXPECT_EQ(answer->from_port, server.Port());
}

TEST_F(ServerTest, ResponseThreadsAnswerTheRecordedPeer) {
  const auto answers = Ask(Request(77, kThreadedRequest), 2);
  auto thread = server.TakeThread();
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->PeerIp(), "127.0.0.1");
  EXPECT_EQ(thread->PeerPort(), client.port());
  EXPECT_EQ(thread->PeerLocalIp(), "127.0.0.1");
  ASSERT_EQ(answers.size(), 2u);  // 5000 bytes at P = 3000
  EXPECT_EQ(answers[0].bytes.size(), 3000u);
  EXPECT_EQ(answers[1].bytes.size(), 28u + 5000 - 2986);
  EXPECT_EQ(LoadLE<uint32_t>(answers[1].bytes, 0), 77u);
  EXPECT_EQ(answers[1].from_port, server.Port());
}

TEST_F(ServerTest, NothingIsAnsweredAfterShutdown) {
  server.Shutdown();
  client.SendTo(server.Port(), Request(1, rtConnect));
  EXPECT_EQ(client.Receive(50ms), std::nullopt);
}

// Moves the clock on by ms and lets the statistics timer run what came due: when this returns
// the timer waits again. Nothing else of the server waits on the clock.
bool Pass(testing::ManualClock& clock, uint64_t ms) {
  if (!clock.WaitForTimedWaits(1)) return false;
  clock.Advance(ms);
  return clock.WaitForTimedWaits(1);
}

// The defaults: a tick every 500 ms, the rate over windows of at least 1 s, idle after 5 s
// without a rate computed.
TEST(UDPServerStatistics, IdleStateAndRate) {
  testing::ManualClock clock;
  TestServer server(0, DefaultUdpNetwork(), {}, clock);
  std::atomic<int> rate_calls{0};
  server.SetOnBytesPerSecondChanged([&](TObject*) { ++rate_calls; });
  server.Init();
  EXPECT_TRUE(server.IsIdle());
  ASSERT_TRUE(Pass(clock, 500));
  EXPECT_EQ(rate_calls.load(), 0);  // an idle server reports nothing
  UdpPeer client;

  // The answer's bytes are counted after its send: the clock moves on only once they are.
  client.SendTo(server.Port(), Request(1, kPayloadRequest, 48000, {100000, 0}));
  EXPECT_EQ(client.ReceiveAll(5s, 3).size(), 3u);
  ASSERT_TRUE(server.WaitForPayloadAnswers(1));
  EXPECT_EQ(server.IdleCalls(), std::vector<bool>{false});
  EXPECT_FALSE(server.IsIdle());

  ASSERT_TRUE(Pass(clock, 500));
  ASSERT_TRUE(Pass(clock, 750));
  EXPECT_EQ(rate_calls.load(), 2);        // one report a tick while awake
  EXPECT_EQ(server.BytesPerSecond(), 0);  // no rate computed yet
  server.AddBytesSent(0);                 // 1250 ms since the server woke: the rate is computed
  EXPECT_EQ(server.BytesPerSecond(), 100000 * 1000 / 1250);

  ASSERT_TRUE(Pass(clock, 4500));  // 4500 ms since the rate: still awake
  EXPECT_FALSE(server.IsIdle());
  EXPECT_EQ(rate_calls.load(), 3);
  ASSERT_TRUE(Pass(clock, 1000));  // 5500 ms: idle
  EXPECT_TRUE(server.IsIdle());
  EXPECT_EQ(server.BytesPerSecond(), 0);
  EXPECT_EQ(server.IdleCalls(), (std::vector<bool>{false, true}));
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(Pass(clock, 500));
  EXPECT_EQ(server.IdleCalls(), (std::vector<bool>{false, true}));  // still one idle call
  EXPECT_EQ(rate_calls.load(), 3);

  client.SendTo(server.Port(), Request(3, rtConnect));
  EXPECT_TRUE(client.Receive(5s));
  EXPECT_FALSE(server.IsIdle());
  EXPECT_EQ(server.IdleCalls(), (std::vector<bool>{false, true, false}));
}

// A slow answer's bytes, counted after the server turned idle, compute a rate; the next tick
// takes it back, and it stays 0 for as long as the server is idle.
TEST(UDPServerStatistics, BytesCountedWhileIdleLeaveNoRate) {
  testing::ManualClock clock;
  TestServer server(0, DefaultUdpNetwork(), {}, clock);
  server.Init();
  ASSERT_TRUE(server.IsIdle());
  ASSERT_TRUE(Pass(clock, 1500));
  server.AddBytesSent(60000);
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(Pass(clock, 500));
    EXPECT_EQ(server.BytesPerSecond(), 0);
    EXPECT_TRUE(server.IsIdle());
  }
  EXPECT_TRUE(server.IdleCalls().empty());
}

// Ports below the system's ephemeral range, so that nothing else takes them meanwhile; each
// test process looks for a base whose ports it can hold.
std::vector<std::unique_ptr<UdpPeer>> HoldPorts(uint32_t base, std::vector<uint32_t> offsets) {
  std::vector<std::unique_ptr<UdpPeer>> held;
  for (const uint32_t offset : offsets) {
    held.push_back(std::make_unique<UdpPeer>(static_cast<uint16_t>(base + offset)));
  }
  return held;
}

// A base port in [first, first + 5000) whose eleven fallback ports are all free now.
uint16_t FreeBase(uint32_t first) {
  for (uint32_t attempt = 0; attempt < 200; ++attempt) {
    const uint32_t base = first + ((::getpid() + attempt * 37) % 450) * 11;
    bool all_free = true;
    for (uint32_t i = 0; i <= 100 && all_free; i += 10) {
      UdpSocketOptions options;
      options.port = static_cast<uint16_t>(base + i);
      all_free = DefaultUdpNetwork().Open(options).socket != nullptr;
    }
    if (all_free) return static_cast<uint16_t>(base);
  }
  ADD_FAILURE() << "no free ports";
  return 0;
}

TEST(UDPServerBind, TakenPortMovesOnByTenAndTheLogSaysSo) {
  const uint16_t base = FreeBase(20000);
  const auto held = HoldPorts(base, {0, 10, 30});
  // The log outlives the server, whose thread may still log the connect below as it ends.
  std::vector<std::string> log;
  TestServer server(base);
  server.SetOnLogMessage([&](TObject*, const std::string& line) { log.push_back(line); });
  server.Init();
  EXPECT_EQ(server.Port(), base + 20);
  ASSERT_EQ(server.PortRefusals().size(), 2u);
  EXPECT_EQ(server.PortRefusals()[1].port, base + 10);
  EXPECT_EQ(log, std::vector<std::string>{
                     Sprintf("Port Moved - UDP port %d was asked for, but it is in use by another "
                             "program (so is %d); serving on port %d",
                             base, base + 10, base + 20)});
  UdpPeer client;
  client.SendTo(server.Port(), Request(1, rtConnect));
  EXPECT_TRUE(client.Receive(5s));
}

TEST(UDPServerBind, TheMovedPortsLineSaysWhyEachPortWasPassedOver) {
  const Status in_use(kErrorBusy, "taken");
  const Status denied(kErrorAccessDenied, "denied");
  struct Case {
    std::vector<PortRefusal> refused;
    uint16_t bound;
    const char* line;
  };
  const Case cases[] = {
      {{{8443, in_use}},
       8453,
       "Port Moved - UDP port 8443 was asked for, but it is in use by another program; serving "
       "on port 8453"},
      {{{1000, denied}, {1010, denied}, {1020, denied}},
       1030,
       "Port Moved - UDP port 1000 was asked for, but it is not permitted (ports below 1024 need "
       "root or CAP_NET_BIND_SERVICE) (so are 1010, 1020); serving on port 1030"},
      {{{1003, in_use}, {1013, denied}},
       1023,
       "Port Moved - UDP port 1003 was asked for, but it is in use or not permitted (so is "
       "1013); serving on port 1023"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortMovedLine(c.refused.front().port, c.bound, c.refused), c.line);
  }
}

TEST(UDPServerBind, ElevenTakenPortsLeavePortZero) {
  const uint16_t base = FreeBase(25000);
  const auto held = HoldPorts(base, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
  TestServer server(base);
  server.Init();
  EXPECT_EQ(server.Port(), 0);
  ASSERT_EQ(server.PortRefusals().size(), 11u);
  EXPECT_EQ(server.PortRefusals().back().port, base + 100);
  EXPECT_FALSE(PortNotPermitted(server.PortRefusals().back()));
  server.Shutdown();  // nothing to stop
}

TEST(UDPServerBind, PortsBeyond65535AreNotTried) {
  // 65500 .. 65530 taken; 65540 and up do not exist, and no low port is tried instead.
  std::vector<std::unique_ptr<UdpPeer>> held;
  for (uint32_t port = 65500; port <= 65530; port += 10) {
    UdpSocketOptions options;
    options.port = static_cast<uint16_t>(port);
    if (!DefaultUdpNetwork().Open(options).socket) GTEST_SKIP() << "port " << port << " in use";
    held.push_back(std::make_unique<UdpPeer>(static_cast<uint16_t>(port)));
  }
  TestServer server(65500);
  server.Init();
  EXPECT_EQ(server.Port(), 0);
}

}  // namespace
}  // namespace ds
