#include "platform/UdpSocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/ForgedIcmp.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::UdpPeer;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLoopback2 = 0x7F000002;  // also local: the whole of 127/8 is

// Collects what a socket's handler sees.
struct Inbox {
  struct Item {
    UdpBinding binding;
    std::vector<uint8_t> bytes;
  };
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Item> items;

  UdpReceiveHandler Handler() {
    return [this](const UdpBinding& b, std::span<const uint8_t> d) {
      std::scoped_lock l(lock);
      items.push_back({b, {d.begin(), d.end()}});
      arrived.notify_all();
    };
  }
  std::vector<Item> WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(lock);
    arrived.wait_for(l, timeout, [&] { return items.size() >= count; });
    return items;
  }
  size_t Count() {
    std::scoped_lock l(lock);
    return items.size();
  }
};

std::unique_ptr<UdpSocket> OpenOrFail(UdpSocketOptions options = {}) {
  UdpOpenResult r = DefaultUdpNetwork().Open(options);
  EXPECT_EQ(r.error, UdpBindError::kNone) << r.status.message();
  return std::move(r.socket);
}

TEST(UdpAddressText, DottedQuadsOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> ip;
  };
  for (const Case c :
       {Case{"127.0.0.1", kLoopback}, Case{"0.0.0.0", 0u}, Case{"255.255.255.255", 0xFFFFFFFFu},
        Case{"10.0.0.5", 0x0A000005u}, Case{"256.0.0.1", std::nullopt}, Case{"1.2.3", std::nullopt},
        Case{"1.2.3.4.", std::nullopt}, Case{"1..3.4", std::nullopt},
        Case{"localhost", std::nullopt}, Case{"", std::nullopt}, Case{"0001.2.3.4", std::nullopt},
        Case{" 1.2.3.4", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IpFromText(c.text), c.ip);
    if (c.ip) {
      EXPECT_EQ(IpToText(*c.ip), c.text);
    }
  }
}

TEST(UdpNetwork, ResolvesNamesAndQuads) {
  EXPECT_EQ(DefaultUdpNetwork().Resolve("127.0.0.9"), 0x7F000009u);
  EXPECT_EQ(DefaultUdpNetwork().Resolve("localhost"), kLoopback);
  EXPECT_EQ(DefaultUdpNetwork().Resolve(""), std::nullopt);
}

TEST(UdpSocket, DeliversSenderLocalAddressAndWholeDatagrams) {
  UdpSocketOptions options;
  options.thread_name = "udp test rx";
  auto socket = OpenOrFail(options);
  ASSERT_TRUE(socket);
  Inbox inbox;
  socket->Start(inbox.Handler());
  EXPECT_TRUE(socket->Running());
  UdpPeer peer;
  const std::vector<uint8_t> small = {1, 2, 3};
  const std::vector<uint8_t> large(60000, 0xA5);
  peer.SendTo(socket->Port(), small, kLoopback);
  peer.SendTo(socket->Port(), {}, kLoopback2);
  peer.SendTo(socket->Port(), large, kLoopback);

  const auto items = inbox.WaitFor(3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].bytes, small);
  EXPECT_EQ(items[0].binding.peer, (UdpAddress{kLoopback, peer.port()}));
  EXPECT_EQ(items[0].binding.local_ip, kLoopback);
  EXPECT_EQ(items[0].binding.socket, socket.get());
  EXPECT_TRUE(items[1].bytes.empty());
  EXPECT_EQ(items[1].binding.local_ip, kLoopback2);
  EXPECT_EQ(items[2].bytes, large);

  // The receive thread carries its name.
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "udp test rx";
  }
  EXPECT_TRUE(named);
}

TEST(UdpSocket, AnswersLeaveFromTheAddressTheRequestReached) {
  auto socket = OpenOrFail();
  socket->Start([](const UdpBinding& b, std::span<const uint8_t> d) {
    const std::vector<uint8_t> answer(d.begin(), d.end());
    b.Send(answer);
  });
  UdpPeer peer;
  for (const uint32_t target : {kLoopback, kLoopback2, 0x7F000003u}) {
    SCOPED_TRACE(IpToText(target));
    const std::vector<uint8_t> ping = {static_cast<uint8_t>(target)};
    peer.SendTo(socket->Port(), ping, target);
    const auto answer = peer.Receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, ping);
    EXPECT_EQ(answer->from_ip, target);
    EXPECT_EQ(answer->from_port, socket->Port());
  }
}

TEST(UdpSocket, SendManyKeepsOrderAndSizes) {
  auto socket = OpenOrFail();
  UdpPeer peer;
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < 70; ++i) {  // more than one batch
    datagrams.emplace_back(i % 2 == 0 ? 48000 : 28 + i, static_cast<uint8_t>(i));
  }
  // Each datagram gathered from up to three pieces.
  std::vector<UdpGather> gathers;
  for (const auto& d : datagrams) {
    const std::span<const uint8_t> all(d);
    const size_t cut = d.size() / 3;
    gathers.push_back(d.size() % 2 == 0
                          ? UdpGather(all.first(cut), all.subspan(cut, 1), all.subspan(cut + 1))
                          : UdpGather(all));
  }
  EXPECT_EQ(socket->SendManyTo({kLoopback, peer.port()}, 0, gathers), datagrams.size());
  const auto got = peer.ReceiveAll(2s, datagrams.size());
  ASSERT_EQ(got.size(), datagrams.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, datagrams[i]) << i;
    EXPECT_EQ(got[i].from_port, socket->Port());
  }
  // A datagram larger than UDP allows fails alone and ends the batch.
  const std::vector<uint8_t> too_large(70000);
  const UdpGather bad[2] = {UdpGather(too_large), UdpGather(datagrams[0])};
  EXPECT_EQ(socket->SendManyTo({kLoopback, peer.port()}, 0, bad), 0u);
}

TEST(UdpSocket, TakenPortCannotBeBound) {
  UdpPeer holder;  // 127.0.0.1:port; a socket on every address cannot share it
  UdpSocketOptions options;
  options.port = holder.port();
  UdpOpenResult r = DefaultUdpNetwork().Open(options);
  EXPECT_EQ(r.error, UdpBindError::kCannotBind);
  EXPECT_FALSE(r.socket);
  EXPECT_NE(r.status.message().find("bind"), std::string::npos) << r.status.message();
  // An address this host does not have cannot be bound either.
  options.port = 0;
  options.bind_ip = 0xC0000201;  // 192.0.2.1
  r = DefaultUdpNetwork().Open(options);
  EXPECT_EQ(r.error, UdpBindError::kCannotBind);
}

TEST(UdpSocket, BuffersAreRaised) {
  UdpSocketOptions options;
  options.receive_buffer_bytes = options.send_buffer_bytes = 3 << 20;
  auto socket = OpenOrFail(options);
  if (::geteuid() != 0) GTEST_SKIP() << "only root may pass the system limit";
  EXPECT_GE(socket->ReceiveBufferBytes(), 3 << 20);
  EXPECT_GE(socket->SendBufferBytes(), 3 << 20);
}

TEST(UdpSocket, StopEndsTheLoopAndStartResumes) {
  auto socket = OpenOrFail();
  Inbox inbox;
  socket->Stop();  // not running: nothing to do
  socket->Start(inbox.Handler());
  socket->Stop();
  EXPECT_FALSE(socket->Running());
  UdpPeer peer;
  const std::vector<uint8_t> one = {1};
  peer.SendTo(socket->Port(), one);
  socket->Start(inbox.Handler());  // the queued datagram is taken now
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
  socket->Stop();
  peer.SendTo(socket->Port(), one);
  EXPECT_EQ(peer.Receive(50ms), std::nullopt);  // let it arrive: nobody reads it
  EXPECT_EQ(inbox.Count(), 1u);
}

TEST(UdpSocket, HandlerMayStopTheLoopAndFaultsAreContained) {
  auto socket = OpenOrFail();
  Inbox inbox;
  int calls = 0;
  socket->Start([&](const UdpBinding& b, std::span<const uint8_t> d) {
    ++calls;
    if (d.size() == 1 && d[0] == 0) throw std::runtime_error("bad datagram");
    if (d.size() == 1 && d[0] == 9) b.socket->Stop();
    inbox.Handler()(b, d);
  });
  UdpPeer peer;
  for (const uint8_t b : {0, 1, 9, 2}) {
    const std::vector<uint8_t> d = {b};
    peer.SendTo(socket->Port(), d);
  }
  const auto items = inbox.WaitFor(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].bytes, std::vector<uint8_t>{1});
  EXPECT_EQ(items[1].bytes, std::vector<uint8_t>{9});
  socket->Stop();  // joins the loop that asked itself to end
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(socket->Running());
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A caller receiving on its own thread: it sends `sends` from peer once it holds the turn,
// plans every datagram with a 4-byte head and an 8-byte body, takes those that are "P" plus
// 11 bytes as they lie, leaves those starting with "D" to the receive thread and keeps the
// rest whole, until `expected` datagrams were taken.
struct TestReceiver : UdpCallerReceiver {
  TestReceiver(UdpSocket& s, UdpPeer& p, std::vector<std::vector<uint8_t>> to_send, size_t n)
      : socket(s), peer(p), sends(std::move(to_send)), expected(n) {}
  UdpSocket& socket;
  UdpPeer& peer;
  std::vector<std::vector<uint8_t>> sends;
  size_t expected;
  bool begin = true;
  std::vector<std::array<uint8_t, 8>> bodies = std::vector<std::array<uint8_t, 8>>(64);
  std::vector<std::vector<uint8_t>> placed, whole;
  std::thread::id thread;

  bool Begin() override {
    thread = std::this_thread::get_id();
    for (const auto& d : sends) peer.SendTo(socket.Port(), d);
    return begin;
  }
  size_t Plan(std::span<UdpReceivePlace> places) override {
    const size_t n = std::min(places.size(), bodies.size());
    for (size_t i = 0; i < n; ++i) {
      bodies[i].fill(0xEE);
      places[i] = {4, bodies[i]};
    }
    return n;
  }
  bool Placed(const UdpBinding& b, size_t index, std::span<const uint8_t> head,
              size_t length) override {
    EXPECT_EQ(b.peer, (UdpAddress{kLoopback, peer.port()}));
    if (length != 12 || head.size() != 4 || head[0] != 'P') return false;
    std::vector<uint8_t> d(head.begin(), head.end());
    d.insert(d.end(), bodies[index].begin(), bodies[index].end());
    placed.push_back(d);
    return true;
  }
  bool Received(const UdpBinding&, std::span<const uint8_t> d) override {
    if (!d.empty() && d[0] == 'D') return false;
    whole.emplace_back(d.begin(), d.end());
    return true;
  }
  bool Done() override { return placed.size() + whole.size() >= expected; }
};

TEST(UdpSocket, CallerTakesDatagramsInPlaceOrWhole) {
  auto socket = OpenOrFail();
  Inbox inbox;
  std::thread::id loop_thread;
  socket->Start([&](const UdpBinding& b, std::span<const uint8_t> d) {
    loop_thread = std::this_thread::get_id();
    inbox.Handler()(b, d);
  });
  UdpPeer peer;
  const std::vector<std::vector<uint8_t>> refused = {
      Bytes("Xabc12345678 and beyond"),  // head, body and bytes past the body
      Bytes("Pabc123456789"),            // one byte too long to be taken
      Bytes("Pab"),                      // shorter than the head
      Bytes("Pabc1234"),                 // ends inside the body
      {},                                // empty
      std::vector<uint8_t>(60000, 0x5A),
  };
  std::vector<std::vector<uint8_t>> sends = {Bytes("Pabc12345678"), Bytes("Dnot mine")};
  sends.insert(sends.end(), refused.begin(), refused.end());
  sends.push_back(Bytes("Pxyz87654321"));
  TestReceiver receiver(*socket, peer, sends, 8);
  ASSERT_TRUE(socket->ReceiveOnCaller(receiver, 5000));
  EXPECT_EQ(receiver.thread, std::this_thread::get_id());
  EXPECT_EQ(receiver.placed,
            (std::vector<std::vector<uint8_t>>{Bytes("Pabc12345678"), Bytes("Pxyz87654321")}));
  EXPECT_EQ(receiver.whole, refused);  // gathered whole, in order
  // The datagram left to the receive thread reaches its handler there, and so does what
  // comes once the caller is done.
  peer.SendTo(socket->Port(), Bytes("later"));
  const auto items = inbox.WaitFor(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].bytes, Bytes("Dnot mine"));
  EXPECT_EQ(items[1].bytes, Bytes("later"));
  EXPECT_NE(loop_thread, std::this_thread::get_id());
}

// A port of 127.0.0.1 that nothing listens on (it was bound a moment ago).
uint16_t DeadPort() {
  UdpPeer gone;
  return gone.port();
}

// A caller that sends one datagram to `to` (then has `behind` send it one) and waits for the
// host's "port unreachable" of it, and for the datagram of `behind`.
struct ReportReceiver : UdpCallerReceiver {
  ReportReceiver(UdpSocket& s, UdpAddress t, UdpPeer& b) : socket(s), to(t), behind(b) {}
  UdpSocket& socket;
  UdpAddress to;
  UdpPeer& behind;
  std::vector<UdpAddress> unreachable;
  std::vector<std::vector<uint8_t>> quotes;  // what each report quoted of its datagram
  size_t received = 0;

  bool Begin() override {
    const bool sent = socket.SendTo(to, 0, Bytes("anyone?"));
    behind.SendTo(socket.Port(), Bytes("behind the report"));
    return sent;
  }
  size_t Plan(std::span<UdpReceivePlace>) override { return 0; }
  bool Placed(const UdpBinding&, size_t, std::span<const uint8_t>, size_t) override {
    return false;
  }
  bool Received(const UdpBinding&, std::span<const uint8_t>) override {
    ++received;
    return true;
  }
  void Unreachable(const UdpAddress& peer, std::span<const uint8_t> quoted) override {
    unreachable.push_back(peer);
    quotes.emplace_back(quoted.begin(), quoted.end());
  }
  bool Done() override { return !unreachable.empty() && received >= 1; }
};

// The host's "port unreachable" for a datagram the socket sent reaches the receiving caller
// with the address it was sent to and the start of that datagram, and the datagrams that wait
// behind the report still come; a socket opened without report_unreachable hears of none. Between
// rounds the receive thread goes back to the socket, so that it wakes for the report too: it must
// leave it to the caller.
TEST(UdpSocket, PortUnreachableReachesTheCaller) {
  UdpSocketOptions options;
  options.report_unreachable = true;
  auto socket = OpenOrFail(options);
  ASSERT_TRUE(socket);
  Inbox inbox;
  socket->Start(inbox.Handler());
  const UdpAddress dead{kLoopback, DeadPort()};
  UdpPeer peer;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the thread's park is 20 ms
    ReportReceiver receiver(*socket, dead, peer);
    ASSERT_TRUE(socket->ReceiveOnCaller(receiver, 60000));
    EXPECT_EQ(receiver.unreachable, std::vector<UdpAddress>{dead});
    EXPECT_EQ(receiver.quotes, std::vector<std::vector<uint8_t>>{Bytes("anyone?")});
    EXPECT_EQ(receiver.received, 1u);
  }

  auto plain = OpenOrFail();
  ASSERT_TRUE(plain);
  plain->Start(inbox.Handler());
  ReportReceiver unheard(*plain, dead, peer);
  EXPECT_FALSE(plain->ReceiveOnCaller(unheard, 50));
  EXPECT_TRUE(unheard.unreachable.empty());
}

// A caller that has reports forged when it begins (as a gateway, a router or the peer's own
// host sends them) and waits for `expected` of them to reach it.
struct ForgedReportReceiver : UdpCallerReceiver {
  ForgedReportReceiver(std::function<bool()> forge, size_t expected)
      : forge(std::move(forge)), expected(expected) {}
  std::function<bool()> forge;
  size_t expected;
  std::vector<UdpAddress> unreachable;

  bool Begin() override { return forge(); }
  size_t Plan(std::span<UdpReceivePlace>) override { return 0; }
  bool Placed(const UdpBinding&, size_t, std::span<const uint8_t>, size_t) override {
    return false;
  }
  bool Received(const UdpBinding&, std::span<const uint8_t>) override { return true; }
  void Unreachable(const UdpAddress& peer, std::span<const uint8_t>) override {
    unreachable.push_back(peer);
  }
  bool Done() override { return unreachable.size() >= expected; }
};

// Only the host a datagram went to says nothing listens there: "port unreachable" from any
// other host (a gateway that takes the datagrams while a link is down) is a soft error of the
// path and never reaches the caller. The reports come in order, those that must be let go
// first, so that the ones from the peers' own addresses end the wait.
TEST(UdpSocket, OnlyThePeersOwnHostReportsItUnreachable) {
  testing::ForgedIcmp forger;
  if (!forger.SkipReason().empty()) GTEST_SKIP() << forger.SkipReason();
  UdpSocketOptions options;
  options.report_unreachable = true;
  auto socket = OpenOrFail(options);
  ASSERT_TRUE(socket);
  Inbox inbox;
  socket->Start(inbox.Handler());
  struct Report {
    UdpAddress to;         // where the datagram went
    uint32_t reporter_ip;  // who reports it
  };
  const std::vector<Report> reports = {
      {{kLoopback, 9}, kLoopback2},   // a gateway for a peer beyond it
      {{kLoopback2, 10}, kLoopback},  // another host for a peer beyond it
      {{kLoopback2, 11}, kLoopback2},
      {{kLoopback, 12}, kLoopback},
  };
  ForgedReportReceiver receiver(
      [&] {
        for (const Report& r : reports) {
          if (!forger.PortUnreachable(kLoopback, socket->Port(), r.to.ip, r.to.port, {},
                                      r.reporter_ip)) {
            return false;
          }
        }
        return true;
      },
      2);
  ASSERT_TRUE(socket->ReceiveOnCaller(receiver, 60000));
  EXPECT_EQ(receiver.unreachable, (std::vector<UdpAddress>{{kLoopback2, 11}, {kLoopback, 12}}));
}

// A report that no caller waits for is let go, and a report still pending when the socket
// sends again does not cost that datagram: every one reaches its live peer.
TEST(UdpSocket, PendingReportsCostNoSend) {
  UdpSocketOptions options;
  options.report_unreachable = true;
  auto socket = OpenOrFail(options);
  ASSERT_TRUE(socket);
  Inbox inbox;
  socket->Start(inbox.Handler());
  const UdpAddress dead{kLoopback, DeadPort()};
  UdpPeer live;
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(socket->SendTo(dead, 0, Bytes("nobody")));
    EXPECT_TRUE(socket->SendTo({kLoopback, live.port()}, 0, Bytes("somebody")));
  }
  int got = 0;
  while (got < kRounds && live.Receive(10s)) ++got;
  EXPECT_EQ(got, kRounds);
}

TEST(UdpSocket, CallerReceivingEndsOnTimeOutOrRefusal) {
  auto socket = OpenOrFail();
  Inbox inbox;
  socket->Start(inbox.Handler());
  UdpPeer peer;
  TestReceiver waiting(*socket, peer, {Bytes("one")}, 2);  // waits for two, gets one
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(socket->ReceiveOnCaller(waiting, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  TestReceiver refusing(*socket, peer, {Bytes("two")}, 1);
  refusing.begin = false;
  EXPECT_FALSE(socket->ReceiveOnCaller(refusing, 5000));
  EXPECT_TRUE(refusing.whole.empty());
  // "one" reached the caller before its time-out, or the receive thread after it (a slow
  // machine decides which), never both and never neither. The caller took nothing after
  // refusing: the receive thread gets "two".
  ASSERT_LE(waiting.whole.size(), 1u);
  std::vector<std::vector<uint8_t>> expected = {Bytes("one"), Bytes("two")};
  if (!waiting.whole.empty()) {
    EXPECT_EQ(waiting.whole[0], Bytes("one"));
    expected.erase(expected.begin());
  }
  const auto items = inbox.WaitFor(expected.size());
  std::vector<std::vector<uint8_t>> arrived;
  for (const auto& item : items) arrived.push_back(item.bytes);
  EXPECT_EQ(arrived, expected);
}

}  // namespace
}  // namespace ds
