// A stream server stopped and a new one started on the same port while a remote-drive stream
// reads from it: the stream's client finds another server instance when it hand-shakes again,
// fails the lost instance's reads at once with a reason that says so, is freed without
// waiting, and the remote-drive entry's next stream reads from the new server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/drives/DrvMan_UDPClient.h"
#include "client/stream/UDPDataStreamClient.h"
#include "protocol/crypto/SessionCrypto.h"
#include "server/stream/ServerLimits.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedRelay.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ServerHarness;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";

bool LogMentions(const ServerHarness& h, const std::string& text) {
  const auto log = h.Log();
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Reads size bytes at at through the stream; true when they are the disk's.
bool StreamReads(TDataStream& stream, const std::vector<uint8_t>& disk, int64_t at, int32_t size) {
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  stream.SetPosition(at);
  return stream.Read(buffer.data(), size) == size &&
         std::equal(buffer.begin(), buffer.end(), disk.begin() + at);
}

TEST(ServerRestart, TheLostInstanceFailsWithItsReasonAndTheNextStreamReads) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    // The server started again serves the same image files.
    testing::TempFolder images;
    auto first = std::make_unique<ServerHarness>(
        testing::HarnessOptions{.with_key = keyed, .disk_folder = images.path()});
    const uint16_t port = first->port();
    const std::vector<uint8_t> disk = first->disk(0);
    StreamClientSetup setup = HarnessKeys(keyed ? first.get() : nullptr);
    // The clients' clock: a server found gone is probed once a second.
    testing::ManualClock clock;
    setup.clock = &clock;
    SetRemoteDriveClientSetup(setup);
    TDriveDataUDPNetworkOptions o;
    o.IPAddress = "127.0.0.1";
    o.IPPort = port;
    o.RemoteDeviceName = kDrive0;
    auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));
    std::unique_ptr<TDataStream> data = entry->RequestDriveStream(nullptr);
    ASSERT_NE(data, nullptr);
    auto* stream = dynamic_cast<TUDPDataStreamClient*>(data.get());
    ASSERT_NE(stream, nullptr);
    int fatal = 0;
    stream->SetOnDataStreamFatalDriveReadError([&](TObject*) { ++fatal; });
    ASSERT_TRUE(StreamReads(*stream, disk, 0, 200000));
    EXPECT_TRUE(stream->LostReason().empty());

    // The server goes; while nothing listens on its port a read fails, and the reason is not
    // yet a restart.
    first.reset();
    EXPECT_FALSE(StreamReads(*stream, disk, 1 << 20, 65536));
    EXPECT_TRUE(stream->LostReason().empty());

    // Another server on the same port: the next read within the second of the probe that
    // found the server gone asks nothing; the first after it meets the new server, and fails
    // with the reason; so do the reads after it, without asking the server for the instance it
    // never had.
    ServerHarness second({.with_key = keyed, .port = port, .disk_folder = images.path()});
    ASSERT_EQ(second.port(), port);
    EXPECT_FALSE(StreamReads(*stream, disk, 2 << 20, 65536));
    EXPECT_TRUE(stream->LostReason().empty());
    EXPECT_TRUE(second.server().Clients().empty()) << "no handshake";
    clock.Advance(1000);
    const int fatal_before = fatal;
    EXPECT_FALSE(StreamReads(*stream, disk, 2 << 20, 65536));
    const std::string reason = stream->LostReason();
    EXPECT_NE(reason.find("restarted"), std::string::npos) << reason;
    EXPECT_NE(reason.find("opened again"), std::string::npos) << reason;
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(StreamReads(*stream, disk, (5 << 19) + 4096 * i, 4096));
    EXPECT_GT(fatal, fatal_before);
    EXPECT_FALSE(LogMentions(second, "Not Found?"));

    // Freed at once: no close of the lost instance is asked, and the goodbye is answered.
    data.reset();
    EXPECT_TRUE(second.server().Clients().empty());
    EXPECT_FALSE(LogMentions(second, "Not Found?"));

    // The entry's next stream opens the drive on the new server and reads.
    std::unique_ptr<TDataStream> again = entry->RequestDriveStream(nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(StreamReads(*again, disk, 0, 200000));
    EXPECT_TRUE(StreamReads(*again, disk, static_cast<int64_t>(disk.size()) - 4096, 4096));
    SetRemoteDriveClientSetup({});
  }
}

// A keyed server restarted on the same port with another key, or with none: its handshake
// answers cannot prove it to the client's key. The lost instance's read fails with a reason
// that says so, and so do the reads after it, at once and asking the new server nothing while
// the client backs off (a second at first); the stream's fatal-read event carries the reason.
// The session is not lost for good before such answers lasted a read's budget: a relay that
// altered a few answers cannot end it.
TEST(ServerRestart, AServerThatAnswersUnderAnotherKeyEndsTheReadsWithItsReason) {
  for (const bool another_key : {true, false}) {
    SCOPED_TRACE(another_key ? "another key" : "no key");
    testing::TempFolder keys;
    const auto other_key = keys.path() / "public_key.pem";
    if (another_key) std::ofstream(other_key) << GenerateRsaKeyPair(2048).public_pem;
    auto first = std::make_unique<ServerHarness>(testing::HarnessOptions{.with_key = true});
    const uint16_t port = first->port();
    const std::vector<uint8_t> disk = first->disk(0);
    TUDPDataStreamClient stream;
    std::string error;
    ASSERT_TRUE(stream.Connect("127.0.0.1", port, kDrive0, HarnessKeys(first.get()), &error))
        << error;
    std::vector<std::string> fatal;
    stream.SetOnDataStreamFatalDriveReadError([&](TObject* sender) {
      fatal.push_back(static_cast<TUDPDataStreamClient*>(sender)->FatalReadReason());
    });
    ASSERT_TRUE(StreamReads(stream, disk, 0, 200000));
    first.reset();
    // The harness writes its own key only where no key file is named.
    testing::HarnessOptions second_options{.port = port};
    if (another_key) second_options.key_file = other_key;
    ServerHarness second(second_options);
    ASSERT_EQ(second.port(), port);

    const auto failed_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(StreamReads(stream, disk, 2 << 20, 65536));
    ASSERT_FALSE(fatal.empty());
    const std::string reason = fatal.back();
    EXPECT_EQ(stream.LostReason(), "");
    EXPECT_NE(reason.find("127.0.0.1 port " + std::to_string(port) +
                          " answers, but not under the key this client holds"),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("opened again"), std::string::npos) << reason;
    const size_t log_lines = second.Log().size();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(StreamReads(stream, disk, (5 << 19) + 4096 * i, 4096));
    EXPECT_EQ(fatal.back(), reason);
    // Within the back-off nothing was asked (a machine too busy to read within it lets a read
    // ask again, which fails the same way).
    if (std::chrono::steady_clock::now() - failed_at < std::chrono::milliseconds(900)) {
      EXPECT_EQ(second.Log().size(), log_lines);
    }
    EXPECT_FALSE(LogMentions(second, "Not Found?"));
  }
}

// A relay on the path refuses the client's reads and heartbeats in the server's name, so that
// the client hand-shakes again, and flips one bit of the server instance that the answer to that
// handshake carries in the clear. The server never restarted: the session goes on, and once the
// path is clean the client reads the whole disk. A keyed session has the instance under the key,
// and the altered answer is a failed try; where the instance travels only in the clear (in the
// clear, or a keyed server from before), a second handshake is asked before another instance is
// believed.
TEST(ServerRestart, OneFlippedBitOfTheServerInstanceEndsNoSession) {
  struct Case {
    const char* name;
    bool keyed;
    bool seals;
  };
  for (const Case c : {Case{"keyed", true, true}, Case{"in the clear", false, true},
                       Case{"keyed server from before", true, false}}) {
    SCOPED_TRACE(c.name);
    ServerHarness harness(testing::HarnessOptions{.with_key = c.keyed, .seal_answers = c.seals});
    std::atomic<bool> armed{false};
    std::atomic<int> refused{0};
    std::atomic<int> flipped{0};
    testing::ScriptedRelay relay(
        harness.port(),
        [&](const testing::ScriptedRelay::Request& r) {
          if (armed.load() && (r.type == rtReadData || r.type == rtHeartbeat)) {
            ++refused;
            return testing::ScriptedRelay::Answer({testing::ScriptedRelay::FailedDatagram(r.id)});
          }
          return testing::ScriptedRelay::Forward();
        },
        [&](uint16_t type, testing::ScriptedRelay::Datagram& d) {
          // The final datagram: header, answer header, version, then the instance.
          constexpr size_t kInstanceAt = 28 + 16;
          if (type != rtHandshake || !armed.load() || d.size() < kInstanceAt + 16) return;
          d[kInstanceAt + 5] ^= 0x10;
          ++flipped;
          armed = false;  // the path is clean from now on
        });
    ASSERT_TRUE(relay.Ok());
    StreamClientSetup setup = HarnessKeys(c.keyed ? &harness : nullptr);
    setup.allow_unsealed = !c.seals;
    std::string error;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), setup, &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->OpenDrive(kDrive0, &error)) << error;
    const std::vector<uint8_t>& disk = harness.disk(0);
    std::vector<uint8_t> got(disk.size());
    bool abort = false;
    ASSERT_EQ(client->ReadData(0, got.data(), 65536, abort), 65536);
    testing::TraceRecorder trace;
    armed = true;
    size_t at = 65536;
    // Refused reads deliver nothing until the rejoin's handshake went through; then every byte.
    for (int reads = 0; at < disk.size() && reads < 1000; ++reads) {
      const int32_t n = client->ReadData(static_cast<int64_t>(at), got.data() + at,
                                         static_cast<uint32_t>(disk.size() - at), abort);
      at += static_cast<size_t>(std::max(n, 0));
      if (!client->LostReason().empty()) break;
    }
    EXPECT_EQ(client->LostReason(), "");
    EXPECT_EQ(at, disk.size());
    EXPECT_TRUE(got == disk);
    EXPECT_EQ(flipped.load(), 1);
    EXPECT_GT(refused.load(), 0);
    bool said = false;
    for (const testing::TraceEvent& e : trace.Events()) {
      said |= e.detail.starts_with(c.keyed && c.seals
                                       ? "Bad Answer - the handshake answer's server instance"
                                       : "Another Instance - asking once more");
    }
    EXPECT_TRUE(said);
  }
}

// A relay cuts the ask for the server instance off the handshake that begins a keyed session,
// so that the server answers it without the instance under the key, as a server from before
// would. The server gives it to the handshakes after: once it forgot the client (another took
// the only place in its client list for a while), the client hand-shakes again, takes the answer,
// opens the drive and reads it.
TEST(ServerRestart, ASessionBegunWithoutTheInstanceUnderTheKeyTakesItLater) {
  testing::ManualClock clock;
  ServerHarness harness(
      testing::HarnessOptions{.with_key = true, .clock = &clock, .max_clients = 1});
  std::atomic<int> cut{0};
  std::atomic<int> handshakes{0};
  testing::ScriptedRelay relay(harness.port(), [&](const testing::ScriptedRelay::Request& r) {
    if (r.type != rtHandshake) return testing::ScriptedRelay::Forward();
    ++handshakes;
    const size_t address = static_cast<size_t>(r.First());
    if (cut.load() > 0 || r.data.size() < 8 + address) return testing::ScriptedRelay::Forward();
    // The address and the tag, each after its length: the ask that follows goes.
    const size_t tag = r.data[4 + address] | size_t{r.data[5 + address]} << 8;
    ++cut;
    return testing::ScriptedRelay::ForwardCut(static_cast<int>(8 + address + tag));
  });
  ASSERT_TRUE(relay.Ok());
  std::string error;
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), HarnessKeys(&harness), &error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(cut.load(), 1);
  clock.Advance(kRecentPeerMs + 1000);
  testing::RawClient newcomer(harness.port(), kDefaultPacketSize, 0x7F000030u);
  ASSERT_TRUE(newcomer.Handshake(&harness.private_key()));
  clock.Advance(kRecentPeerMs + 1000);  // the newcomer's place is free to take again
  ASSERT_TRUE(client->OpenDrive(kDrive0, &error)) << error;
  EXPECT_GT(handshakes.load(), 1);
  const std::vector<uint8_t>& disk = harness.disk(0);
  std::vector<uint8_t> got(disk.size());
  bool abort = false;
  size_t at = 0;
  for (int reads = 0; at < disk.size() && reads < 1000; ++reads) {
    const int32_t n = client->ReadData(static_cast<int64_t>(at), got.data() + at,
                                       static_cast<uint32_t>(disk.size() - at), abort);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(client->LostReason(), "");
  EXPECT_EQ(at, disk.size());
  EXPECT_TRUE(got == disk);
}

}  // namespace
}  // namespace ds
