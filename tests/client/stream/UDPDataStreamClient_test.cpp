// The stream client and the remote-drive stream against a scripted server on 127.0.0.1.
#include "client/stream/UDPDataStreamClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "client/stream/ReadPacing.h"
#include "client/stream/ReadTries.h"
#include "devices/drives/DriveManager.h"
#include "foundation/text/Text.h"
#include "tests/client/support/FakeStreamServer.h"
#include "tests/support/ForgedIcmp.h"
#include "tests/support/ForwardingSocket.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::FakeCrypto;
using testing::FakeStreamServer;
using testing::MixedDrive;
using testing::ReadFault;

constexpr size_t kDriveSize = 3 * 1024 * 1024 + 777;

// Fake crypto on the client: only a keyed fake server's answers open with it.
StreamClientSetup KeyedSetup() {
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{{}, std::make_shared<FakeCrypto>()}; };
  // The fake server answers in the form of servers from before, which does not seal.
  setup.ask_sealed = false;
  return setup;
}

StreamClientSetup KeylessSetup() {
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{}; };
  return setup;
}

// Short time-outs for the cases where the server stays silent on purpose.
StreamClientSetup Quick(StreamClientSetup setup, uint32_t read_start_ms = 100) {
  setup.transport.connect_timeout_ms = 1000;
  setup.transport.disconnect_timeout_ms = 100;
  setup.timing.request_ms = 1000;
  setup.timing.drive_count_ms = 1000;
  // A read that the server answers still has four tries, 1 s in all, to arrive.
  setup.timing.read_start_ms = read_start_ms;
  return setup;
}

// Waits (at most 30 s, a bound against hanging) until the server has counted more read
// requests than `before`.
void WaitForReadCountAbove(const FakeStreamServer& server, int32_t before) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Count(rtReadData) == before && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Every first try of a read waits the whole base time-out instead of the few times the
// answer time seen lately that the pacing allows (a millisecond on loopback). For tests that
// count the server's answers or the failed tries: an answer that a busy machine delays is not
// a lost try there. The server answers these reads at once, so the tests take no longer.
StreamClientSetup Patient(StreamClientSetup setup) {
  setup.timing.read_try_floor_us = std::numeric_limits<uint64_t>::max();
  // Nor does a try ask again for a part of its answer: each read request is one try.
  setup.timing.missing_ask_floor_us = std::numeric_limits<uint64_t>::max();
  return setup;
}

// Every try of a request other than a read waits the request's whole time-out instead of a
// few round trips (20 ms before one was measured). For tests that count the requests the
// server got or what it answered them: an answer that a busy machine holds back past a short
// try has the request asked again, and a server that answers each datagram anew (a count of
// answers not under the key) spends one on the repeat. The server answers them at once, so
// the tests take no longer.
StreamClientSetup PatientRequests(StreamClientSetup setup) {
  setup.transport.request_try_floor_us = std::numeric_limits<uint64_t>::max();
  return setup;
}

// ---- ReadPacing ----

// The first try of a request waits what the round trips measured call for: before any
// answer, kFirstTryRoundTrips times the shortest round trip of the requests before the reads,
// within the floor and the base time-out; once answers were timed, their RTO. A try asks for
// a missing part after kMissingAskRoundTrips round trips, at least its floor.
TEST(ReadPacing, TimeOutsComeFromTheMeasuredRoundTrips) {
  constexpr uint32_t kCapMs = 4096;
  constexpr uint64_t kCap = 4'096'000;
  ReadPacing unmeasured;
  EXPECT_EQ(unmeasured.FirstTryUs(kCapMs), kCap) << "nothing measured: the base time-out";
  EXPECT_EQ(unmeasured.MissingAskUs(), 0u) << "nothing measured: never asked";

  struct Case {
    std::vector<uint64_t> round_trips;
    uint64_t round_trip, first_try, ask;
  };
  const Case cases[] = {
      // Loopback: the floors.
      {{100}, 100, kFirstReadTryFloorUs, kMinMissingAskUs},
      {{300}, 300, kFirstReadTryFloorUs, 900},
      // The shorter of the handshake's and the open's.
      {{900, 250, 4000}, 250, kFirstReadTryFloorUs, 750},
      // A far server: a few of its round trips.
      {{80'000, 95'000}, 80'000, 320'000, 240'000},
      // A round trip beyond a quarter of the base time-out: the base time-out.
      {{2'000'000}, 2'000'000, kCap, 6'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "round trip " << c.round_trip);
    ReadPacing pacing;
    for (const uint64_t rt : c.round_trips) pacing.RoundTrip(rt);
    EXPECT_EQ(pacing.RoundTripUs(), c.round_trip);
    EXPECT_EQ(pacing.FirstTryUs(kCapMs), c.first_try);
    EXPECT_EQ(pacing.MissingAskUs(), c.ask);
    // A higher floor and a lower cap still hold.
    EXPECT_EQ(pacing.FirstTryUs(kCapMs, std::numeric_limits<uint64_t>::max()), kCap);
    EXPECT_EQ(pacing.FirstTryUs(100), std::min<uint64_t>(c.first_try, 100'000));
    EXPECT_EQ(pacing.MissingAskUs(std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max());
  }

  // Once an answer was timed its RTO rules: smoothed time plus four times its spread, at
  // least kMinReadTryUs.
  ReadPacing pacing;
  pacing.RoundTrip(300);
  pacing.Answered(2000);  // smoothed 2000, spread 1000
  EXPECT_EQ(pacing.FirstTryUs(kCapMs), 6000u);
  pacing.Answered(2000);  // spread 750
  EXPECT_EQ(pacing.FirstTryUs(kCapMs), 5000u);
  ReadPacing quick;
  quick.Answered(100);
  EXPECT_EQ(quick.FirstTryUs(kCapMs), kMinReadTryUs);
}

// ---- ReadTimeOut ----

TEST(ReadTimeOut, HalvesAfterAQuietMinuteDownTo256) {
  testing::ManualClock clock(10'000'000);
  ReadTimeOut t(clock);
  t.Reset();  // last failure at time 0: long ago
  std::vector<uint32_t> seen;
  for (int i = 0; i < 6; ++i) {
    t.Succeeded();
    seen.push_back(t.TimeOut());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{2048, 1024, 512, 256, 256, 256}));

  ReadTimeOut u(clock);
  u.Failed();
  clock.Advance(60000);
  EXPECT_FALSE(u.Succeeded()) << "exactly a minute is not more than a minute";
  clock.Advance(1);
  EXPECT_TRUE(u.Succeeded());
  EXPECT_EQ(u.TimeOut(), 2048u);
}

TEST(ReadTimeOut, DoublesOnceAfterAHundredCloseFailures) {
  testing::ManualClock clock;
  ReadTimeOut t(clock, 1024);
  for (int i = 1; i < 100; ++i) {
    EXPECT_FALSE(t.Failed());
    clock.Advance(10000);  // gaps of exactly 10 s still count
  }
  EXPECT_TRUE(t.Failed());
  EXPECT_EQ(t.TimeOut(), 2048u);
  EXPECT_EQ(t.RetryCount(), 0);
  // A gap of more than 10 s starts the count again.
  for (int i = 1; i < 99; ++i) t.Failed();
  clock.Advance(10001);
  EXPECT_FALSE(t.Failed());
  EXPECT_EQ(t.RetryCount(), 1);
  EXPECT_EQ(t.TimeOut(), 2048u);
}

TEST(ReadTimeOut, GrowsOnlyBelow5000) {
  testing::ManualClock clock;
  ReadTimeOut t(clock, 4096);
  for (int i = 0; i < 100; ++i) t.Failed();
  EXPECT_EQ(t.TimeOut(), 8192u);
  for (int i = 0; i < 300; ++i) t.Failed();
  EXPECT_EQ(t.TimeOut(), 8192u);
}

// The adaptation as ReadData drives it: every failed try counts (answers with a bad checksum
// arrive at once, so no try waits out its time-out), every good answer may halve, and
// OpenDrive puts the last failure back at time 0.
TEST(StreamCollector, ReadDataAdaptsItsTimeOut) {
  testing::ManualClock clock(1'000'000);
  FakeStreamServer server(MixedDrive(65536));
  std::atomic<bool> bad{true};
  server.SetReadFault([&bad](int32_t) { return bad ? ReadFault::kBadHash : ReadFault::kNone; });
  StreamClientSetup setup = Patient(KeylessSetup());
  setup.clock = &clock;
  setup.timing.read_start_ms = 1024;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  client->SetIsHashed(true);
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  const auto read = [&] { return client->ReadData(0, buffer.data(), 1000, abort); };
  for (int i = 0; i < 24; ++i) ASSERT_EQ(read(), 0);
  EXPECT_EQ(client->ReadTimeOutMs(), 1024u) << "96 failed tries";
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(client->ReadTimeOutMs(), 2048u) << "the 100th failed try doubles";
  EXPECT_EQ(server.Count(rtReadData), 100);
  // Good answers now, but the last failure is recent.
  bad = false;
  EXPECT_EQ(read(), 1000);
  EXPECT_EQ(client->ReadTimeOutMs(), 2048u);
  // An open forgets it: the clock is far beyond a minute from its time 0. The new instance
  // starts with checksums off on both sides.
  ASSERT_TRUE(client->OpenDrive(0));
  EXPECT_FALSE(client->IsHashed());
  client->SetIsHashed(true);
  EXPECT_EQ(read(), 1000);
  EXPECT_EQ(client->ReadTimeOutMs(), 1024u);
  // One failed try, then a minute exactly is not quiet enough, a millisecond more is.
  bad = true;
  EXPECT_EQ(read(), 0);
  bad = false;
  clock.Advance(60000);
  EXPECT_EQ(read(), 1000);
  EXPECT_EQ(client->ReadTimeOutMs(), 1024u);
  clock.Advance(1);
  for (const uint32_t expected : {512u, 256u, 256u}) {
    EXPECT_EQ(read(), 1000);
    EXPECT_EQ(client->ReadTimeOutMs(), expected);
  }
}

// ---- New ----

TEST(StreamCollector, CreateIsRefused) {
  try {
    TUDPClient_StreamCollector::Create();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Donot Call Create - Use New");
  }
}

TEST(StreamCollector, NewRefusesServersItCannotUse) {
  struct Case {
    const char* name;
    std::function<void(FakeStreamServer&)> set_up;
    bool keyed_client;
  };
  const Case cases[] = {
      {"no drives", [](FakeStreamServer& s) { s.SetDriveCount(0); }, false},
      {"short handshake", [](FakeStreamServer& s) { s.SetShortHandshake(true); }, false},
      {"keyed server, no key", [](FakeStreamServer& s) { s.SetKeyed(true); }, false},
      {"silent server", [](FakeStreamServer& s) { s.SetSilent(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamServer server(MixedDrive(4096));
    c.set_up(server);
    std::string error;
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", server.port(), Quick(c.keyed_client ? KeyedSetup() : KeylessSetup()), &error);
    EXPECT_EQ(client, nullptr);
    EXPECT_FALSE(error.empty());
  }
}

// A connect where nothing listens says so; one that a server leaves unanswered says that.
TEST(StreamCollector, NewSaysWhyTheConnectFailed) {
  uint16_t closed = 0;
  {
    FakeStreamServer gone(MixedDrive(4096));
    closed = gone.port();
  }
  std::string error;
  EXPECT_EQ(TUDPClient_StreamCollector::New("127.0.0.1", closed, Quick(KeylessSetup()), &error),
            nullptr);
  EXPECT_EQ(error, "nothing listens at 127.0.0.1 port " + std::to_string(closed) +
                       " (the port is unreachable)");
  FakeStreamServer silent(MixedDrive(4096));
  silent.SetSilent(true);
  EXPECT_EQ(
      TUDPClient_StreamCollector::New("127.0.0.1", silent.port(), Quick(KeylessSetup()), &error),
      nullptr);
  EXPECT_EQ(error, "no answer from 127.0.0.1 port " + std::to_string(silent.port()));
}

TEST(StreamCollector, KeyFileThatCannotBeUsedIsReported) {
  FakeStreamServer server(MixedDrive(4096));
  server.SetKeyed(true);
  StreamClientSetup setup = Quick(KeylessSetup());
  setup.keys = [] { return KeyringLoad{Status(5, "private key \"k\" is readable by others"), {}}; };
  std::string error;
  EXPECT_EQ(TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup, &error), nullptr);
  EXPECT_EQ(error, "private key \"k\" is readable by others");
}

TEST(StreamCollector, AKeyedClientReadsAKeylessServerInTheClear) {
  const auto drive = MixedDrive(100000);
  FakeStreamServer server(drive);
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), KeyedSetup());
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Encrypted());
  ASSERT_TRUE(client->OpenDrive(FakeStreamServer::kDriveName));
  std::vector<uint8_t> buffer(drive.size());
  bool abort = true;
  EXPECT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
            static_cast<int32_t>(drive.size()));
  EXPECT_FALSE(abort);
  EXPECT_EQ(buffer, drive);
}

// ---- Drives ----

TEST(StreamCollector, ListsFindsAndDescribesDrives) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    FakeStreamServer server(MixedDrive(5000));
    server.SetKeyed(keyed);
    server.SetDriveCount(3);
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(),
                                                  keyed ? KeyedSetup() : KeylessSetup());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Encrypted(), keyed);
    EXPECT_EQ(client->ListDrives(), 3);
    EXPECT_EQ(client->FindDrive(FakeStreamServer::kDriveName), 0);
    EXPECT_EQ(client->FindDrive("\\\\.\\PHYSICALDRIVE9"), -1);
    auto details = client->DriveDetails(FakeStreamServer::kDriveName);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->ddeDeviceName(), FakeStreamServer::kDriveName);
    EXPECT_EQ(details->ddeDeviceSize(), 5000);
    EXPECT_EQ(details->ddeDeviceDescription(), "Fake disk");
    EXPECT_EQ(details->ddeDeviceType(), devPhysical);
  }
}

// A request whose tries share an id follows the measured round trip: an answer slower than
// its try still counts during a later one. The tries of drive details have ids of their own:
// an answer the server takes longer to build than a few round trips would never count, and
// every try would have the server build it again, so they wait the tenths of the time-out.
TEST(StreamCollector, DriveDetailsTriesWaitTenthsOfTheirTimeOut) {
  FakeStreamServer server(MixedDrive(5000));
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), Quick(KeylessSetup()));
  ASSERT_NE(client, nullptr);
  server.SetSilent(true);
  testing::TraceRecorder trace;
  EXPECT_EQ(client->FindDrive(FakeStreamServer::kDriveName), -1);
  // Tries that all went unheard leave the server gone, and a gone server gets one probe: an
  // answer in between shows it is there again (the next probe, when a busy machine answered
  // one only after it gave up).
  server.SetSilent(false);
  int32_t listed = -1;
  for (int i = 0; i < 20 && listed != 1; ++i) listed = client->ListDrives();
  ASSERT_EQ(listed, 1);
  ASSERT_FALSE(client->Presence().Gone());
  server.SetSilent(true);
  EXPECT_EQ(client->DriveDetails(0), nullptr);
  const std::vector<testing::TraceEvent> events = trace.Events();
  const auto timeouts_ms = [&](uint16_t type) {
    std::vector<int64_t> found;
    const std::string tag = "RecType: " + std::to_string(type) + " ";
    for (const testing::TraceEvent& e : events) {
      if (!e.detail.starts_with("Receive TimeOut") || e.detail.find(tag) == std::string::npos)
        continue;
      found.push_back(std::stoll(e.detail.substr(e.detail.find("TimeOut: ") + 9)));
    }
    return found;
  };
  // The round trip the connect's first try measured (none when a busy machine made it late).
  const uint64_t first_us =
      RequestTryUs(client->TUDPClient::RoundTripUs(), UDPClientTiming{}.request_try_floor_us, 1000);
  const std::vector<int64_t> find = timeouts_ms(rtFindDrive);
  ASSERT_GE(find.size(), 2u);
  EXPECT_EQ(find[0], static_cast<int64_t>((first_us + 999) / 1000));
  EXPECT_EQ(timeouts_ms(rtDriveDetails), (std::vector<int64_t>{100, 200, 300, 400}));
  EXPECT_EQ(server.Count(rtDriveDetails), 4);
}

TEST(StreamCollector, LongNamesAreNeverSent) {
  FakeStreamServer server(MixedDrive(5000));
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", server.port(), PatientRequests(KeylessSetup()));
  ASSERT_NE(client, nullptr);
  const int32_t before = server.Count(rtFindDrive);
  EXPECT_EQ(client->FindDrive(std::string(128, 'x')), -1);
  EXPECT_EQ(client->FindDrive(std::string(127, 'x')), -1);
  EXPECT_EQ(server.Count(rtFindDrive), before + 1) << "only the 127-character name went out";
}

// ---- Reads ----

struct OptionSet {
  const char* name;
  bool keyed, hashed, compressed;
  uint32_t packet_size;
};

class ReadOptions : public ::testing::TestWithParam<OptionSet> {};

TEST_P(ReadOptions, WholeDriveArrivesIntact) {
  const OptionSet o = GetParam();
  const auto drive = MixedDrive(kDriveSize);
  FakeStreamServer server(drive);
  server.SetKeyed(o.keyed);
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(),
                                                o.keyed ? KeyedSetup() : KeylessSetup());
  ASSERT_NE(client, nullptr);
  client->SetMaxPacketSize(o.packet_size);
  ASSERT_TRUE(client->OpenDrive(0));
  client->SetIsHashed(o.hashed);
  client->SetIsCompressed(o.compressed);
  EXPECT_EQ(client->IsHashed(), o.hashed);
  EXPECT_EQ(client->IsCompressed(), o.compressed);
  std::vector<uint8_t> buffer(drive.size(), 0xEE);
  bool abort = false;
  ASSERT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
            static_cast<int32_t>(drive.size()));
  EXPECT_TRUE(buffer == drive);
  // An unaligned piece in the middle, and the last byte.
  std::vector<uint8_t> piece(70001);
  ASSERT_EQ(client->ReadData(123457, piece.data(), 70001, abort), 70001);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), drive.begin() + 123457));
  uint8_t last = 0;
  EXPECT_EQ(client->ReadData(static_cast<int64_t>(drive.size()) - 1, &last, 1, abort), 1);
  EXPECT_EQ(last, drive.back());
}

INSTANTIATE_TEST_SUITE_P(Options, ReadOptions,
                         ::testing::Values(OptionSet{"plain", false, false, false, 48000},
                                           OptionSet{"plain1500", false, false, false, 1500},
                                           OptionSet{"hashed", false, true, false, 12000},
                                           OptionSet{"compressed", false, false, true, 48000},
                                           OptionSet{"all_plain", false, true, true, 3000},
                                           OptionSet{"encrypted", true, false, false, 48000},
                                           OptionSet{"encrypted_compressed", true, false, true,
                                                     6000},
                                           OptionSet{"encrypted_all", true, true, true, 1500}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Answers that fail a check: each is a failed try, and a later good try delivers the truth.
TEST(StreamCollector, BadAnswersAreFailedTriesNeverData) {
  struct Case {
    const char* name;
    ReadFault fault;
    bool keyed, hashed, compressed;
  };
  const Case cases[] = {
      {"checksum", ReadFault::kBadHash, false, true, false},
      {"checksum compressed", ReadFault::kBadHash, false, true, true},
      {"checksum encrypted", ReadFault::kBadHash, true, true, true},
      {"compressed block", ReadFault::kBadCompressed, false, false, true},
      {"compressed encrypted block", ReadFault::kBadCompressed, true, false, true},
      {"encrypted padding", ReadFault::kBadSeal, true, false, false},
      {"lost answer", ReadFault::kDrop, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto noisy = MixedDrive(kDriveSize / 4);
    FakeStreamServer server(noisy);
    server.SetKeyed(c.keyed);
    // Three bad tries of the first request, then good answers.
    server.SetReadFault([f = c.fault](int32_t n) { return n <= 3 ? f : ReadFault::kNone; });
    // Bad answers come at once: their tries may wait the default base time-out, so that only
    // a machine stalled for seconds sees one time out. Lost answers wait out their tries.
    const StreamClientSetup base = c.keyed ? KeyedSetup() : KeylessSetup();
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", server.port(),
        c.fault == ReadFault::kDrop ? Quick(base) : Patient(Quick(base, kStartReadTimeOut)));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetIsHashed(c.hashed);
    client->SetIsCompressed(c.compressed);
    // Compressible data on the wire: the run part of the mixed drive.
    std::vector<uint8_t> buffer(8192, 0xEE);
    bool abort = false;
    ASSERT_EQ(client->ReadData(4096, buffer.data(), 8192, abort), 8192);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), noisy.begin() + 4096));
    EXPECT_EQ(server.Count(rtReadData), 4);
  }
}

// Datagrams out of order are put back in order; an answer that arrives after its request
// timed out belongs to an old request id and is dropped, even when it reaches the client
// while a retry waits. Plain answers are received into the caller's buffer: the late one's
// datagrams may land there, and the right ones replace them.
TEST(StreamCollector, ReorderedAndLateAnswers) {
  struct Case {
    bool keyed, options;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
    const bool keyed = c.keyed;
    SCOPED_TRACE(::testing::Message() << "keyed " << keyed << " options " << c.options);
    const auto drive = MixedDrive(200000);
    FakeStreamServer server(drive);
    server.SetKeyed(keyed);
    // Read 1 late (wrong bytes), then one reversed answer in every three.
    server.SetReadFault([](int32_t n) {
      if (n == 1) return ReadFault::kLate;
      return n % 3 == 0 ? ReadFault::kReversed : ReadFault::kNone;
    });
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(),
                                                  Quick(keyed ? KeyedSetup() : KeylessSetup()));
    ASSERT_NE(client, nullptr);
    client->SetMaxPacketSize(1500);  // many datagrams an answer
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetIsHashed(c.options);
    client->SetIsCompressed(c.options);
    std::vector<uint8_t> buffer(drive.size(), 0xEE);
    bool abort = false;
    ASSERT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
              static_cast<int32_t>(drive.size()));
    EXPECT_TRUE(buffer == drive);
  }
}

// A first read whose request is lost is tried again after the time-out the round trips of
// the handshake and the open call for, not after the base time-out: the try that ended says
// which time-out it had.
TEST(StreamCollector, AFirstReadLostIsTriedAgainAfterTheMeasuredRoundTrips) {
  const auto drive = MixedDrive(200000);
  FakeStreamServer server(drive);
  server.SetReadFault([](int32_t n) { return n == 1 ? ReadFault::kDrop : ReadFault::kNone; });
  // No ask for a missing part: on a busy machine the datagrams of the second try may come
  // further apart than the round trips call for, and an ask would be a third read.
  StreamClientSetup setup = KeylessSetup();
  setup.timing.missing_ask_floor_us = std::numeric_limits<uint64_t>::max();
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->FirstReadTryUs(), uint64_t{kStartReadTimeOut} * 1000) << "no drive open";
  ASSERT_TRUE(client->OpenDrive(0));
  const uint64_t round_trip = client->RoundTripUs();
  ASSERT_GT(round_trip, 0u);
  const uint64_t first_try = std::clamp<uint64_t>(
      kFirstTryRoundTrips * round_trip, kFirstReadTryFloorUs, uint64_t{kStartReadTimeOut} * 1000);
  EXPECT_EQ(client->FirstReadTryUs(), first_try);

  testing::TraceRecorder trace;
  std::vector<uint8_t> buffer(drive.size(), 0xEE);
  bool abort = false;
  ASSERT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
            static_cast<int32_t>(drive.size()));
  EXPECT_TRUE(buffer == drive);
  EXPECT_EQ(server.Count(rtReadData), 2);
  std::vector<std::string> timeouts;
  for (const testing::TraceEvent& e : trace.Events()) {
    if (e.detail.starts_with("Receive TimeOut")) timeouts.push_back(e.detail);
  }
  ASSERT_EQ(timeouts.size(), 1u);
  const std::string expected = "TimeOut: " + std::to_string((first_try + 999) / 1000) + " ";
  EXPECT_NE(timeouts[0].find(expected), std::string::npos) << timeouts[0];
}

// A plain answer whose final datagram came while a data datagram did not is completed within
// its try: after a spell the client asks for the missing bytes alone (a read of them), or,
// without the final, for the answer again under its id; with checksums the whole answer's
// CRC-32 is checked. Data datagrams of the answer that come after the ask, without an answer
// to it, still complete the try. No try ends at its time-out, which is the base one here.
TEST(StreamCollector, AMissingPartIsAskedAgainWithinTheTry) {
  constexpr size_t e = 48000 - 14;
  const auto drive = MixedDrive(400000);
  struct Case {
    const char* name;
    ReadFault fault;
    bool hashed;
    int64_t ask_offset;  // of the second read request, -1: the request again
    uint32_t ask_count;
  };
  const Case cases[] = {
      {"second datagram lost", ReadFault::kLoseSecond, false, 1000 + int64_t{e}, uint32_t{e}},
      {"second datagram lost, checksums", ReadFault::kLoseSecond, true, 1000 + int64_t{e},
       uint32_t{e}},
      {"final datagram lost", ReadFault::kLoseFinal, false, -1, 0},
      {"data after the final", ReadFault::kHoldMiddle, false, 1000 + int64_t{e}, uint32_t{2 * e}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamServer server(drive);
    server.SetReadFault([f = c.fault](int32_t n) { return n == 1 ? f : ReadFault::kNone; });
    StreamClientSetup setup = KeylessSetup();
    setup.timing.read_try_floor_us = std::numeric_limits<uint64_t>::max();
    // A spell of 100 ms before an ask, well inside the try: on a busy machine the final
    // datagram may come later than the round trips call for, and an ask made before it came
    // would rightly be the whole request again.
    setup.timing.missing_ask_floor_us = 100'000;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetIsHashed(c.hashed);
    testing::TraceRecorder trace;
    // 4 datagrams: three data datagrams and the final.
    std::vector<uint8_t> buffer(150000, 0xEE);
    bool abort = false;
    ASSERT_EQ(client->ReadData(1000, buffer.data(), 150000, abort), 150000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin() + 1000));
    for (const testing::TraceEvent& event : trace.Events()) {
      EXPECT_FALSE(event.detail.starts_with("Receive TimeOut")) << event.detail;
    }
    std::vector<TRequest> reads;
    for (const std::vector<uint8_t>& bytes : server.Requests()) {
      const std::optional<TRequest> request = DecodeRequest(bytes);
      if (request && request->ReqType == rtReadData) reads.push_back(*request);
    }
    // A busy machine may hold the answer to an ask back beyond the spell: the ask goes again.
    ASSERT_GE(reads.size(), 2u);
    ASSERT_LE(reads.size(), 1u + kMaxMissingAsks);
    const ReadDataArgs first = DecodeReadDataRequest(reads[0]);
    EXPECT_EQ(first.offset, 1000);
    EXPECT_EQ(first.count, 150000u);
    for (size_t i = 1; i < reads.size(); ++i) {
      const ReadDataArgs ask = DecodeReadDataRequest(reads[i]);
      if (c.ask_offset < 0) {
        EXPECT_EQ(reads[i].ReqId, reads[0].ReqId);
        EXPECT_EQ(ask.offset, first.offset);
        EXPECT_EQ(ask.count, first.count);
      } else {
        EXPECT_NE(reads[i].ReqId, reads[0].ReqId);
        EXPECT_EQ(ask.offset, c.ask_offset);
        EXPECT_EQ(ask.count, c.ask_count);
      }
    }
  }
}

// A compressed or encrypted answer whose data datagram did not come while its final did
// cannot be completed by asking for the missing part: the whole answer is asked again, each
// try waiting twice as long as the one before, as after a try that heard nothing. The data
// may be late rather than lost (an answer slower than those timed before it), and tries that
// waited no longer would miss it the same way until they ran out.
TEST(StreamCollector, AWholeAnswerAskedAgainWaitsLongerEachTry) {
  struct Case {
    const char* name;
    bool keyed, compressed;
  };
  for (const Case& c : {Case{"encrypted", true, false}, Case{"compressed", false, true},
                        Case{"encrypted and compressed", true, true}}) {
    SCOPED_TRACE(c.name);
    const auto drive = MixedDrive(400000);
    FakeStreamServer server(drive);
    server.SetKeyed(c.keyed);
    // The first three answers come without their second datagram.
    server.SetReadFault(
        [](int32_t n) { return n <= 3 ? ReadFault::kLoseSecond : ReadFault::kNone; });
    // A first try of 200 ms, whatever the round trips: tries of 200, 400 and 800 ms lost, and
    // 600 ms of the budget (ten times the base time-out) left for the fourth.
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", server.port(), Quick(c.keyed ? KeyedSetup() : KeylessSetup(), 200));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetIsCompressed(c.compressed);
    ASSERT_EQ(client->IsCompressed(), c.compressed);
    // Answers of a few datagrams of 12000 bytes, compressed or not: small enough that the
    // scripted server's sealing costs little.
    client->SetMaxPacketSize(12000);
    ASSERT_EQ(client->MaxPacketSize(), 12000u);
    testing::TraceRecorder trace;
    std::vector<uint8_t> buffer(60000, 0xEE);
    bool abort = false;
    ASSERT_EQ(client->ReadData(0, buffer.data(), 60000, abort), 60000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin()));
    std::vector<int64_t> timeouts_ms;
    const std::string read_type = "RecType: " + std::to_string(rtReadData) + " ";
    for (const testing::TraceEvent& e : trace.Events()) {
      if (!e.detail.starts_with("Receive TimeOut") || e.detail.find(read_type) == std::string::npos)
        continue;
      const size_t at = e.detail.find("TimeOut: ");
      ASSERT_NE(at, std::string::npos) << e.detail;
      timeouts_ms.push_back(std::stoll(e.detail.substr(at + 9)));
    }
    // A busy machine may make the fourth answer late too: it is not looked at.
    ASSERT_GE(timeouts_ms.size(), 3u);
    EXPECT_EQ(timeouts_ms[0], 200);
    EXPECT_EQ(timeouts_ms[1], 400);
    EXPECT_EQ(timeouts_ms[2], 800);
    EXPECT_GE(server.Count(rtReadData), 4);
  }
}

// An answer that comes only after its try ended (a slow server) completes the next try of the
// request when the answer comes plain: the tries share an id. A compressed or encrypted
// answer is left for the next try's own: two of them must not mix.
TEST(StreamCollector, ASlowPlainAnswerCountsForTheNextTry) {
  struct Case {
    const char* name;
    bool keyed, compressed, hashed;
    int32_t reads;  // read requests the server saw
  };
  const Case cases[] = {{"plain", false, false, false, 2},
                        {"plain, checksums", false, false, true, 2},
                        {"compressed", false, true, false, 3},
                        {"encrypted", true, false, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drive = MixedDrive(400000);
    FakeStreamServer server(drive);
    server.SetKeyed(c.keyed);
    // The first answer comes when the second request does, which is not answered.
    server.SetReadFault(
        [](int32_t n) { return n == 1 ? ReadFault::kHoldWhole : ReadFault::kNone; });
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", server.port(), Quick(c.keyed ? KeyedSetup() : KeylessSetup(), 200));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetIsCompressed(c.compressed);
    client->SetIsHashed(c.hashed);
    client->SetMaxPacketSize(12000);
    ASSERT_EQ(client->MaxPacketSize(), 12000u);
    // One answer of a few datagrams: the window the pacing halves after the lost try still
    // holds it, so the second try asks the same.
    std::vector<uint8_t> buffer(30000, 0xEE);
    bool abort = false;
    ASSERT_EQ(client->ReadData(0, buffer.data(), 30000, abort), 30000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin()));
    EXPECT_EQ(server.Count(rtReadData), c.reads);
  }
}

TEST(StreamCollector, FourBadTriesDeliverNothing) {
  for (const ReadFault fault : {ReadFault::kBadHash, ReadFault::kDrop}) {
    const auto drive = MixedDrive(65536);
    FakeStreamServer server(drive);
    server.SetReadFault([fault](int32_t) { return fault; });
    // Bad answers come at once and may wait the default base time-out; lost ones wait out a
    // short one.
    const bool lost = fault == ReadFault::kDrop;
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", server.port(),
        lost ? Quick(KeylessSetup()) : Patient(Quick(KeylessSetup(), kStartReadTimeOut)));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetIsHashed(true);
    std::vector<uint8_t> buffer(1000, 0xEE);
    bool abort = false;
    EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(1000, 0xEE)) << "nothing of a bad answer is kept";
    if (lost) {
      // Tries of 100, 200 and 400 ms and the 300 ms left of the 1 s budget; a try that a busy
      // machine lets run long leaves less of the budget, never more tries.
      EXPECT_GE(server.Count(rtReadData), 1);
      EXPECT_LE(server.Count(rtReadData), 4);
    } else {
      EXPECT_EQ(server.Count(rtReadData), kReadTries);
    }
  }
}

// A server that went away is known within one read. Where nothing listens any more the
// host's "port unreachable" ends the read's tries at once; the reads after it, a close and the
// goodbye are not kept waiting. Where the server stays silent (paused, or a network that
// reports nothing) the read runs out its tries; each later read is one short probe, until a
// probe is answered again and the reads go on with right bytes.
TEST(StreamCollector, AGoneServerIsKnownWithinOneRead) {
  const auto drive = MixedDrive(65536);
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  {
    auto server = std::make_unique<FakeStreamServer>(drive);
    // The default budget of a read's tries (41 s): nothing of it is spent here.
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server->port(), KeylessSetup());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    ASSERT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 1000);
    server.reset();  // its socket is closed: the port is unreachable now
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
    EXPECT_TRUE(client->Presence().Gone());
    EXPECT_FALSE(client->CloseDrive());
    client.reset();
    // A few milliseconds where nothing waited; the limit is half of one read's budget, so a
    // loaded machine never fails it and a read that ran out its tries always does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  FakeStreamServer server(drive);
  StreamClientSetup setup = Quick(KeylessSetup());
  setup.transport.gone_probe_ms = 500;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  server.SetSilent(true);
  EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  EXPECT_TRUE(client->Presence().Gone());
  for (int i = 0; i < 3; ++i) {
    const int32_t before = server.Count(rtReadData);
    EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
    // A busy server thread may count the probe only after the probe gave up on it.
    WaitForReadCountAbove(server, before);
    EXPECT_EQ(server.Count(rtReadData), before + 1) << "one probe";
  }
  server.SetSilent(false);
  // A busy machine may answer a probe only after it gave up: the next read probes again.
  int32_t n = 0;
  for (int i = 0; i < 20 && n == 0; ++i) n = client->ReadData(1000, buffer.data(), 1000, abort);
  ASSERT_EQ(n, 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin() + 1000));
  EXPECT_FALSE(client->Presence().Gone());
  // Gone again: freeing the client asks nothing of it.
  server.SetSilent(true);
  EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  const int32_t requests = static_cast<int32_t>(server.Types().size());
  client.reset();
  EXPECT_EQ(static_cast<int32_t>(server.Types().size()), requests);
}

// The system's sockets, whose sends the host refuses while the link is down (as it does with
// no route, a link without carrier or a full queue): nothing leaves, and the send says so.
class LinkNetwork final : public UdpNetwork {
 public:
  UdpOpenResult Open(const UdpSocketOptions& options) override {
    UdpOpenResult result = DefaultUdpNetwork().Open(options);
    if (result.socket) result.socket = std::make_unique<Socket>(*this, std::move(result.socket));
    return result;
  }
  std::optional<uint32_t> Resolve(const std::string& host) override {
    return DefaultUdpNetwork().Resolve(host);
  }
  void SetDown(bool value) {
    std::scoped_lock lock(FLock);
    FDown = value;
  }
  // Blocks until count sends were refused since the link went down (10 s at most).
  bool WaitForRefusedSends(int32_t count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FRefused >= count; });
  }

 private:
  bool Refuse() {
    std::scoped_lock lock(FLock);
    if (!FDown) return false;
    ++FRefused;
    FChanged.notify_all();
    return true;
  }

  class Socket final : public testing::ForwardingSocket {
   public:
    Socket(LinkNetwork& network, std::unique_ptr<UdpSocket> inner)
        : ForwardingSocket(std::move(inner)), FNetwork(network) {}
    bool SendTo(const UdpAddress& to, uint32_t from_ip,
                std::span<const uint8_t> datagram) override {
      return !FNetwork.Refuse() && ForwardingSocket::SendTo(to, from_ip, datagram);
    }
    size_t SendManyTo(const UdpAddress& to, uint32_t from_ip,
                      std::span<const UdpGather> datagrams) override {
      return FNetwork.Refuse() ? 0 : ForwardingSocket::SendManyTo(to, from_ip, datagrams);
    }

   private:
    LinkNetwork& FNetwork;
  };

  std::mutex FLock;  // guards the two fields below
  std::condition_variable FChanged;
  bool FDown = false;
  int32_t FRefused = 0;
};

// A link that goes down for less than a read's budget fails no read: a send the host refuses
// is a datagram lost on the way, not the server's word. The read waits through the outage,
// sending again while the host refuses, and delivers the drive's bytes as soon as the link is
// back; the server is never taken for gone.
TEST(StreamCollector, ALinkDownForLessThanTheBudgetFailsNoRead) {
  const auto drive = MixedDrive(65536);
  FakeStreamServer server(drive);
  LinkNetwork network;
  StreamClientSetup setup = KeylessSetup();
  setup.network = &network;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  ASSERT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 1000);
  network.SetDown(true);
  int32_t n = -1;
  std::thread reader([&] { n = client->ReadData(5000, buffer.data(), 1000, abort); });
  // Sent again and again while the host refuses (each try, and every 20 ms within one).
  EXPECT_TRUE(network.WaitForRefusedSends(20));
  network.SetDown(false);
  reader.join();
  EXPECT_EQ(n, 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin() + 5000));
  EXPECT_EQ(client->LastReadFailure(), "");
  EXPECT_FALSE(client->Presence().Gone());
}

// One forged "port unreachable" ends no read. A report quoting the client's request (its UDP
// header only), sent as anyone on the path could while the server works on the request, ends
// the client's try; the client asks again at once, the server answers, and the read delivers
// the drive's bytes. A report that quotes the start of a datagram that is not the request in
// flight (as one about a datagram sent long before) ends no try at all. The server is never
// taken for gone. Needs a raw socket to forge with; skipped without one.
TEST(StreamCollector, AForgedPortUnreachableEndsNoRead) {
  testing::ForgedIcmp forger;
  if (!forger.SkipReason().empty()) GTEST_SKIP() << forger.SkipReason();
  constexpr uint32_t kLoopback = 0x7F000001;
  constexpr uint32_t kReadBytes = 4096;
  constexpr int kReads = 200;
  const auto drive = MixedDrive(kReads * kReadBytes);
  // Request id 0 is never a request's: the start of another datagram.
  const std::vector<uint8_t> another = {0, 0, 0, 0, 1, 0};
  for (const bool quotes_another : {false, true}) {
    SCOPED_TRACE(quotes_another);
    FakeStreamServer server(drive);
    // The default budget of a read's tries (41 s): a read that failed here failed for good.
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), KeylessSetup());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    const uint16_t client_port = server.ClientPort();
    ASSERT_NE(client_port, 0);
    testing::TraceRecorder trace;
    // The first request of every read gets a report before its answer; a probe that met one
    // too would rightly end the read.
    std::atomic<int32_t> forge_at{0};
    int32_t forged = 0;  // under the server's lock
    server.SetReadFault([&](int32_t n) {
      if (n == forge_at.load() &&
          forger.PortUnreachable(
              kLoopback, client_port, kLoopback, server.port(),
              quotes_another ? std::span(another) : std::span<const uint8_t>())) {
        ++forged;
      }
      return ReadFault::kNone;
    });
    int failed = 0;
    std::vector<uint8_t> buffer(kReadBytes);
    bool abort = false;
    for (int i = 0; i < kReads; ++i) {
      const int64_t at = int64_t{i} * kReadBytes;
      forge_at = server.Count(rtReadData) + 1;
      const int32_t n = client->ReadData(at, buffer.data(), kReadBytes, abort);
      if (n != static_cast<int32_t>(kReadBytes) ||
          !std::equal(buffer.begin(), buffer.end(), drive.begin() + at)) {
        ++failed;
      }
    }
    server.SetReadFault({});
    forge_at = 0;
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(client->Presence().Gone());
    EXPECT_GE(forged, kReads / 2) << "the forger's reports went out";
    // The reports did reach the client: tries ended on those that quoted no request of another.
    int32_t met = 0;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.detail.starts_with("Server Unreachable")) ++met;
    }
    if (quotes_another) {
      EXPECT_EQ(met, 0);
    } else {
      EXPECT_GT(met, 0);
    }
  }
}

// A server that falls silent halfway through an answer is as gone as one never heard: the read
// pays its tries' budget once, and the next read is one probe. (The server's datagrams were
// heard at the start of the read's tries: that no longer keeps it "there".)
TEST(StreamCollector, AServerThatFallsSilentMidAnswerCostsOneBudget) {
  const auto drive = MixedDrive(1 << 20);
  FakeStreamServer server(drive);
  // Tries of 1 s in all; the default probe.
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), Quick(KeylessSetup()));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  // The first read request is answered without its final datagram; nothing after it is.
  server.SetReadFault([](int32_t n) { return n == 1 ? ReadFault::kLoseFinal : ReadFault::kDrop; });
  std::vector<uint8_t> buffer(200000);
  bool abort = false;
  EXPECT_EQ(client->ReadData(0, buffer.data(), 200000, abort), 0);
  EXPECT_TRUE(client->Presence().Gone());
  for (int i = 0; i < 3; ++i) {
    const int32_t before = server.Count(rtReadData);
    EXPECT_EQ(client->ReadData(0, buffer.data(), 200000, abort), 0);
    // A busy server thread may count the probe only after the probe gave up on it.
    WaitForReadCountAbove(server, before);
    EXPECT_EQ(server.Count(rtReadData), before + 1) << "one probe";
  }
}

// A close or an abort from another thread ends a read in progress within one try, however
// long the read's tries would still wait; that read reports the abort, and later reads are
// not affected.
TEST(StreamCollector, ACloseOrAnAbortEndsAReadInProgress) {
  const auto drive = MixedDrive(65536);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "abort");
    FakeStreamServer server(drive);
    // A read's tries would wait 41 s in all.
    auto client =
        TUDPClient_StreamCollector::New("127.0.0.1", server.port(), Patient(KeylessSetup()));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    server.SetSilent(true);
    std::vector<uint8_t> buffer(1000);
    bool abort = false;
    int32_t n = -1;
    const uint32_t window = client->ReadWindowBytes();
    std::thread reader([&] { n = client->ReadData(0, buffer.data(), 1000, abort); });
    while (server.Count(rtReadData) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (close) {
      server.SetSilent(false);  // the close itself is answered
      EXPECT_TRUE(client->CloseDrive());
    } else {
      client->AbortRead();
    }
    reader.join();
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(abort);
    EXPECT_EQ(server.Count(rtReadData), 1) << "no try after the one in progress";
    EXPECT_EQ(client->ReadWindowBytes(), window) << "a try cut short is no loss";
    EXPECT_FALSE(client->Presence().Gone()) << "a stop says nothing of the server";
    if (!close) {
      server.SetSilent(false);
      EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 1000);
      EXPECT_FALSE(abort);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin()));
    }
  }
}

// Answers that end the read: what came before stays, the buffer's end is never passed.
TEST(StreamCollector, OversizedAndEmptyAnswersEndTheRead) {
  struct Case {
    const char* name;
    ReadFault fault;
    bool keyed;
  };
  const Case cases[] = {
      {"more than asked", ReadFault::kOversize, false},
      {"encrypted, more than asked", ReadFault::kHugeTotal, true},
      {"encrypted, empty", ReadFault::kEmptyEncrypted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drive = MixedDrive(400000);
    FakeStreamServer server(drive);
    server.SetKeyed(c.keyed);
    server.SetReadFault([f = c.fault](int32_t n) { return n == 2 ? f : ReadFault::kNone; });
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(),
                                                  Patient(c.keyed ? KeyedSetup() : KeylessSetup()));
    ASSERT_NE(client, nullptr);
    client->SetMaxPacketSize(1500);  // 47538 bytes an answer: a 60000-byte read takes two
    ASSERT_TRUE(client->OpenDrive(0));
    // The guard bytes after the buffer must survive.
    std::vector<uint8_t> buffer(60000 + 4096, 0xEE);
    bool abort = false;
    const int32_t n = client->ReadData(0, buffer.data(), 60000, abort);
    EXPECT_EQ(n, 47538);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, drive.begin()));
    // The read's own part of the buffer beyond n may hold what an answer that was not taken
    // left there (a plain answer is received in place); nothing lands past it.
    EXPECT_TRUE(
        std::all_of(buffer.begin() + 60000, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(server.Count(rtReadData), 2) << "the read ended instead of asking again";
  }
}

// The open brings the drive's size: nothing is asked at or past the end, and a read across
// it is cut there. A read the server refuses is asked again as a lost one is, and gives up
// once its tries are used up.
TEST(StreamCollector, ReadsAtTheEndAskNothingAndRefusedReadsEndAfterTheirTries) {
  const auto drive = MixedDrive(10000);
  FakeStreamServer server(drive);
  // The server answers or refuses every read at once.
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(),
                                                Patient(Quick(KeylessSetup(), kStartReadTimeOut)));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  EXPECT_EQ(client->DriveSize(), 10000);
  uint8_t byte = 0;
  bool abort = false;
  EXPECT_EQ(client->ReadData(9999, &byte, 1, abort), 1);
  EXPECT_EQ(byte, drive[9999]);
  for (const int64_t at : {int64_t{10000}, int64_t{10001}, int64_t{1} << 40, int64_t{-1}})
    EXPECT_EQ(client->ReadData(at, &byte, 1, abort), 0) << at;
  EXPECT_EQ(server.Count(rtReadData), 1);
  std::vector<uint8_t> buffer(100, 0xEE);
  EXPECT_EQ(client->ReadData(9950, buffer.data(), 100, abort), 50);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 50, drive.begin() + 9950));
  EXPECT_EQ(server.Count(rtReadData), 2);

  server.SetReadFault([](int32_t) { return ReadFault::kRefuse; });
  EXPECT_EQ(client->ReadData(0, buffer.data(), 100, abort), 0);
  // Four refusals end it; a try that a busy machine let time out first adds one.
  EXPECT_GE(server.Count(rtReadData), 2 + kReadTries);
  EXPECT_LE(server.Count(rtReadData), 2 + kMaxReadTries);
}

TEST(StreamCollector, EncryptedOpenWithAnUnreadableKeyClosesTheInstance) {
  FakeStreamServer server(MixedDrive(10000));
  server.SetKeyed(true);
  // A client whose crypto reads the handshake but no instance key.
  class HalfCrypto final : public ClientCrypto {
   public:
    std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex) const override {
      auto plain = FakeCrypto().RsaDecryptHex(hex);
      if (plain && plain->size() == kSessionKeyBytes) return std::vector<uint8_t>(31, 1);
      return plain;
    }
    std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> block) const override {
      return FakeCrypto().AesDecrypt(key, block);
    }
  };
  StreamClientSetup setup = PatientRequests({});
  setup.keys = [] { return KeyringLoad{{}, std::make_shared<HalfCrypto>()}; };
  setup.ask_sealed = false;  // the fake server does not seal
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->OpenDrive(0));
  EXPECT_EQ(server.Count(rtCloseDrive), 1);
}

TEST(StreamCollector, OldServersAnswerInSnappy) {
  const auto drive = MixedDrive(200000);
  FakeStreamServer server(drive);
  server.SetOldServer(true);
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), KeylessSetup());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  client->SetIsCompressed(true);
  client->SetIsHashed(true);
  std::vector<uint8_t> buffer(drive.size());
  bool abort = false;
  ASSERT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
            static_cast<int32_t>(drive.size()));
  EXPECT_TRUE(buffer == drive);
}

TEST(StreamCollector, SpeedTestAndOptions) {
  FakeStreamServer server(MixedDrive(10000));
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", server.port(), PatientRequests(KeylessSetup()));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  EXPECT_EQ(client->TestDriveSpeed(100), 1 << 20);
  client->SetEncryption(3);
  EXPECT_EQ(client->Encryption(), 3);
  client->SetProgressBar(50);
  EXPECT_EQ(server.Count(rtSetProgress), 1);
  EXPECT_TRUE(client->CloseDrive());
}

// ---- Request datagrams ----

// One request the client is expected to send: its type, the packet size it announces, and
// what its encoder puts into ReqData (none: the request carries no data, and ReqData holds
// what the request before it left there). The encoder sees the datagram that came, for the
// fields the client chooses itself (the fresh client tag, a read's window).
struct SentRequest {
  uint16_t type;
  uint32_t packet_size;
  std::function<void(const TRequest& got, TRequest& expected)> encode;
};

// Every datagram must be, byte for byte, the request that the protocol's encoders make for
// the next expected request; a try sent again matches the same one.
void ExpectRequestDatagrams(const std::vector<std::vector<uint8_t>>& got,
                            const std::vector<SentRequest>& want) {
  ASSERT_FALSE(want.empty());
  TRequest left;  // the client's request record: ReqData all zero before the first request
  size_t at = 0;
  const auto expected = [&](size_t j, const TRequest& request) {
    TRequest e = left;
    e.ReqId = request.ReqId;
    e.ReqType = want[j].type;
    e.ReqDataSize = 0;
    e.ResponcePacketSize = want[j].packet_size;
    e.ResponceMaxBytes = ResponseMaxBytesFor(want[j].packet_size);
    if (want[j].encode) want[j].encode(request, e);
    return e;
  };
  for (size_t n = 0; n < got.size(); ++n) {
    SCOPED_TRACE("datagram " + std::to_string(n));
    const std::optional<TRequest> request = DecodeRequest(got[n]);
    ASSERT_TRUE(request);
    const auto same = [&](const TRequest& e) {
      const auto bytes = EncodeRequest(e);
      return std::equal(bytes.begin(), bytes.end(), got[n].begin(), got[n].end());
    };
    // Another type ends the expected request; a request of the same type may be a second
    // try of it, or the next request.
    if (request->ReqType != want[at].type && at + 1 < want.size()) ++at;
    ASSERT_EQ(request->ReqType, want[at].type);
    TRequest e = expected(at, *request);
    if (!same(e) && at + 1 < want.size() && want[at + 1].type == request->ReqType) {
      e = expected(++at, *request);
    }
    ASSERT_TRUE(same(e)) << "request " << at << " of type " << want[at].type;
    left = e;
  }
  EXPECT_EQ(at, want.size() - 1) << "requests that were never sent";
}

TEST(StreamCollector, RequestsGoOutAsTheProtocolEncodesThem) {
  constexpr int32_t kId = FakeStreamServer::kInstanceId;
  const auto i32 = [](int32_t v) {
    return [v](const TRequest&, TRequest& e) { EncodeI32Request(v, e); };
  };
  const auto option = [](int32_t option, int32_t value) {
    return [=](const TRequest&, TRequest& e) {
      EncodeDriveOptionRequest({.instance = kId, .option = option, .value = value}, e);
    };
  };
  FakeStreamServer server(MixedDrive(10000));
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), KeylessSetup());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->FindDrive(FakeStreamServer::kDriveName), 0);
  EXPECT_NE(client->DriveDetails(0), nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  client->SetMaxPacketSize(3000);
  ASSERT_EQ(client->MaxPacketSize(), 3000u);
  client->SetIsHashed(true);
  client->SetIsCompressed(true);
  client->SetEncryption(3);
  EXPECT_EQ(client->TestDriveSpeed(250), 1 << 20);
  client->SetProgressBar(50);
  // One request's window: a single read.
  const uint32_t size = std::min(1000u, client->ReadWindowBytes());
  std::vector<uint8_t> buffer(size);
  bool abort = false;
  EXPECT_EQ(client->ReadData(100, buffer.data(), size, abort), static_cast<int32_t>(size));
  EXPECT_TRUE(client->CloseDrive());
  client.reset();  // says goodbye

  const std::vector<SentRequest> want = {
      {rtConnect, 48000, nullptr},
      {rtHandshake, 48000,
       [](const TRequest& got, TRequest& e) {
         const auto args = DecodeHandshakeRequest(got);
         ASSERT_TRUE(args);
         EXPECT_EQ(args->client_tag.size(), 50u);
         // A client that asks for sealed answers asks for the server instance under the key.
         EXPECT_TRUE(args && args->asks_instance);
         EXPECT_TRUE(EncodeHandshakeRequest({"127.0.0.1", args ? args->client_tag : "", true}, e));
       }},
      {rtDriveCount, 48000, nullptr},
      {rtFindDrive, 48000,
       [](const TRequest&, TRequest& e) {
         EXPECT_TRUE(EncodeFindDriveRequest(FakeStreamServer::kDriveName, e));
       }},
      {rtDriveDetails, 48000, i32(0)},
      {rtOpenDrive, 48000, i32(0)},
      // The new instance named at once: the server keeps it while it is not read.
      {rtHeartbeat, 48000,
       [](const TRequest&, TRequest& e) {
         EXPECT_TRUE(EncodeHeartbeatRequest(std::array{kId}, e));
       }},
      {rtDriveDetails, 48000, i32(0)},
      // The request still announces the packet size it replaces.
      {rtSetPacketSize, 48000,
       [](const TRequest&, TRequest& e) { EncodeSetPacketSizeRequest(3000, e); }},
      {rtSetDriveOption, 3000, option(doHashed, 1)},
      {rtSetDriveOption, 3000, option(doCompressed, 1)},
      {rtSetDriveOption, 3000, option(doEncryption, 3)},
      {rtTestDriveSpeed, 3000,
       [](const TRequest&, TRequest& e) {
         EncodeSpeedTestRequest({.instance = kId, .milliseconds = 250}, e);
       }},
      {rtSetProgress, 3000, i32(50)},
      // The window and the start of a try are the client's own choice under loss: the
      // fields are taken from the datagram, their place and the rest of the record are not.
      {rtReadData, 3000,
       [size](const TRequest& got, TRequest& e) {
         const ReadDataArgs args = DecodeReadDataRequest(got);
         EXPECT_EQ(args.instance, FakeStreamServer::kInstanceId);
         EXPECT_GE(args.offset, 100);
         EXPECT_LE(args.offset + int64_t{args.count}, 100 + int64_t{size});
         EncodeReadDataRequest(args, e);
       }},
      {rtCloseDrive, 3000, i32(kId)},
      {rtDisconnect, 3000, nullptr},
  };
  ExpectRequestDatagrams(server.Requests(), want);
}

// A server that forgot the client refuses its read and its heartbeat: the client hand-shakes
// once more, sets its packet size there again and reads on. A refusal of a server that still
// knows it (a read at the end) makes no handshake.
TEST(StreamCollector, AClientTheServerForgotHandShakesOnceAndAsksAgain) {
  const auto drive = MixedDrive(20000);
  FakeStreamServer server(drive);
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", server.port(), PatientRequests(KeylessSetup()));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  client->SetMaxPacketSize(3000);
  server.Forget();
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin() + 100));
  EXPECT_EQ(server.Count(rtHandshake), 2);
  EXPECT_EQ(server.Count(rtSetPacketSize), 2);
  EXPECT_EQ(server.PacketSize(), 3000u);
  server.Forget();
  EXPECT_TRUE(client->CloseDrive());
  EXPECT_EQ(server.Count(rtHandshake), 3);
  // Known, and refused all the same: no handshake.
  server.SetReadFault([](int32_t) { return ReadFault::kRefuse; });
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(server.Count(rtHandshake), 3);
}

// A server that no longer knows the client answers its new handshake as another instance: the
// instance the client opened is gone with the server that had it, and this read and every
// later one fail at once with the reason, asking the server nothing. An answer that does not
// carry the handshake's tag (sent by one who did not see the handshake) ends nothing, whichever
// instance it names.
TEST(StreamCollector, AnotherInstanceAtTheRejoinEndsTheSessionOnlyWhenItCarriesTheTag) {
  const auto drive = MixedDrive(20000);
  FakeStreamServer server(drive);
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", server.port(), PatientRequests(KeylessSetup()));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  server.SetInstance({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  server.SetForeignTag(true);
  server.Forget();
  // This server takes the client back at any handshake: the read goes on.
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 1000);
  EXPECT_EQ(client->LostReason(), "");
  server.SetForeignTag(false);
  server.Forget();
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
  EXPECT_NE(client->LostReason().find("restarted"), std::string::npos) << client->LostReason();
  const int32_t handshakes = server.Count(rtHandshake);
  const int32_t reads = server.Count(rtReadData);
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(server.Count(rtHandshake), handshakes);
  EXPECT_EQ(server.Count(rtReadData), reads);
}

// A keyed server whose handshake answer does not decrypt under the client's key. One such
// answer (anyone who sends from the server's address and port may send one) ends nothing: the
// handshake is asked once more, and the read goes on. Two in a row fail the read with the
// reason, and the reads after it fail at once, asking the server nothing, until a back-off
// passed; then a read asks again, and a server that knows the client under its key (a relay
// altered those answers; the path is clean now) takes the session up. Answers that stay not
// under the key end the session for good once they lasted a read's budget. Such answers under
// ids the handshake did not go under count for nothing: a forger who does not see the
// handshake must guess its id.
TEST(StreamCollector, AnswersNotUnderTheKeyEndTheSessionOnlyWhenTheyLast) {
  const auto drive = MixedDrive(20000);
  FakeStreamServer server(drive);
  server.SetKeyed(true);
  testing::ManualClock clock;
  StreamClientSetup setup = PatientRequests(KeyedSetup());
  setup.clock = &clock;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.port(), setup);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Encrypted());
  ASSERT_TRUE(client->OpenDrive(0));
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  server.SetBlindForgeries(2);
  server.Forget();
  int32_t handshakes = server.Count(rtHandshake);
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 1000);
  EXPECT_EQ(server.Count(rtHandshake), handshakes + 1);
  EXPECT_EQ(client->LostReason(), "");

  server.SetBlindForgeries(0);
  server.SetTagsNotUnderKey(1);
  server.Forget();
  handshakes = server.Count(rtHandshake);
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin() + 100));
  EXPECT_EQ(server.Count(rtHandshake), handshakes + 2);
  EXPECT_EQ(client->LostReason(), "");
  EXPECT_EQ(client->LastReadFailure(), "");

  server.SetTagsNotUnderKey(2);
  server.Forget();
  handshakes = server.Count(rtHandshake);
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(server.Count(rtHandshake), handshakes + 2);
  const std::string reason = client->LastReadFailure();
  EXPECT_NE(reason.find("127.0.0.1 port " + std::to_string(server.port()) +
                        " answers, but not under the key this client holds"),
            std::string::npos)
      << reason;
  EXPECT_NE(reason.find("opened again"), std::string::npos) << reason;
  EXPECT_EQ(client->LostReason(), "");
  std::vector<uint16_t> before = server.Types();
  clock.Advance(999);
  EXPECT_EQ(client->ReadData(4000, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(client->LastReadFailure(), reason);
  EXPECT_EQ(server.Types(), before);
  // The back-off passed: the read asks, and the server knows the client under its key.
  clock.Advance(1);
  EXPECT_EQ(client->ReadData(4000, buffer.data(), 1000, abort), 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin() + 4000));
  EXPECT_EQ(client->LastReadFailure(), "");

  // Every handshake answered not under the key from now on: each back-off (1, 2, 4, 8 s, then
  // a quarter of the budget) ends in a read that asks and fails, until the answers have lasted a
  // read's budget (10 x 4096 ms): the session is lost for good at the rejoin that sees it.
  server.SetTagsNotUnderKey(1000);
  server.Forget();
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
  for (const uint64_t back_off : {1000, 2000, 4000, 8000, 10240, 10240}) {
    EXPECT_EQ(client->LostReason(), "");
    server.Forget();
    handshakes = server.Count(rtHandshake);
    clock.Advance(back_off);
    EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
    EXPECT_EQ(server.Count(rtHandshake), handshakes + 2);
    EXPECT_EQ(client->LastReadFailure(), reason);
  }
  // 35.5 s of such answers so far, then 10.2 s more: the budget is spent.
  server.Forget();
  clock.Advance(10240);
  EXPECT_EQ(client->ReadData(100, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(client->LostReason(), reason);
  before = server.Types();
  clock.Advance(10240);
  EXPECT_EQ(client->ReadData(4000, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(client->LastReadFailure(), reason);
  EXPECT_EQ(server.Types(), before);
}

// A keyed server that went away and came back on its port under another key: the reads that
// found it gone fail as such, asking nothing between the probes (one a second, however fast
// the host reports "port unreachable" and the caller reads on), and the first probe after it is
// back meets its refusal (it does not know the client), hand-shakes and fails the read with the
// reason, not as "gone".
TEST(StreamCollector, AServerBackUnderAnotherKeyIsToldByTheNextProbe) {
  const auto drive = MixedDrive(20000);
  auto server = std::make_unique<FakeStreamServer>(drive);
  server->SetKeyed(true);
  testing::ManualClock clock;
  StreamClientSetup setup = KeyedSetup();
  setup.clock = &clock;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server->port(), setup);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->OpenDrive(0));
  std::vector<uint8_t> buffer(1000);
  bool abort = false;
  ASSERT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 1000);
  const uint16_t port = server->port();
  server.reset();  // nothing listens on the port now
  EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  EXPECT_TRUE(client->Presence().Gone());
  const int64_t tries = client->Tally().tries;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(client->Tally().tries, tries) << "no probe within the second";
  EXPECT_NE(client->LastReadFailure().find("server gone"), std::string::npos)
      << client->LastReadFailure();
  EXPECT_NE(client->LastReadFailure().find("port " + std::to_string(port) + " is gone"),
            std::string::npos)
      << client->LastReadFailure();
  clock.Advance(1000);
  EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(client->Tally().tries, tries + 1) << "the probe of the next second";
  EXPECT_NE(client->LastReadFailure().find("server gone"), std::string::npos)
      << client->LastReadFailure();
  FakeStreamServer back(drive, port);
  back.SetKeyed(true);
  back.SetTagsNotUnderKey(1000);
  back.Forget();
  EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  EXPECT_EQ(back.Count(rtReadData), 0) << "within the second of the last probe";
  clock.Advance(1000);
  EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 0);
  EXPECT_NE(client->LastReadFailure().find("not under the key this client holds"),
            std::string::npos)
      << client->LastReadFailure();
  EXPECT_FALSE(client->Presence().Gone());
}

// ---- Address changes ----

TEST(StreamCollector, FollowsAMovedServerOnlyWhenItIsTheSameInstance) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    const auto drive = MixedDrive(20000);
    FakeStreamServer first(drive);
    FakeStreamServer second(drive, first.port(), 0x7F000002);
    if (!same) second.SetInstance({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    auto client =
        TUDPClient_StreamCollector::New("127.0.0.1", first.port(), Patient(KeylessSetup()));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(0));
    std::atomic<int> changes{0};
    client->SetOnIPAddressChanged([&](TObject*) { ++changes; });
    first.AnnounceAddress("127.0.0.2");
    // The transport takes the notice on its listener thread: wait for it (CTest's time-out ends
    // a test whose notice never comes).
    while (client->IPAddress() != "127.0.0.2") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(client->IPAddress(), "127.0.0.2");
    std::vector<uint8_t> buffer(1000);
    bool abort = false;
    EXPECT_EQ(client->ReadData(0, buffer.data(), 1000, abort), 1000);
    // The address check's handshakes: one for the same instance, one for each of its tries for
    // another; a handshake lost on a loaded machine is sent again, so these are the least.
    EXPECT_GE(second.Count(rtHandshake), same ? 1 : 2);
    EXPECT_EQ(client->IPAddress(), same ? "127.0.0.2" : "127.0.0.1");
    EXPECT_EQ(changes.load(), same ? 1 : 0);
    EXPECT_EQ(second.Count(rtReadData), same ? 1 : 0);
    EXPECT_EQ(first.Count(rtReadData), same ? 0 : 1);
  }
}

// ---- The remote-drive stream ----

TEST(UDPDataStreamClient, ConnectWithoutADriveNameOpensNothing) {
  FakeStreamServer server(MixedDrive(10000));
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  ASSERT_TRUE(stream->Connect("127.0.0.1", server.port(), "", KeylessSetup()));
  EXPECT_EQ(stream->Size(), 0);
  EXPECT_EQ(server.Count(rtOpenDrive), 0);
  auto unknown = CreateDataStream<TUDPDataStreamClient>();
  EXPECT_FALSE(unknown->Connect("127.0.0.1", server.port(), "nothing", KeylessSetup()));
}

TEST(UDPDataStreamClient, PacketSizeSetsThePageSize) {
  FakeStreamServer server(MixedDrive(10000));
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  ASSERT_TRUE(
      stream->Connect("127.0.0.1", server.port(), FakeStreamServer::kDriveName, KeylessSetup()));
  struct Case {
    uint32_t asked, packet, page;
  };
  for (const Case c : {Case{1500, 1500, 2048}, Case{100000, 48000, 65536}, Case{3000, 3000, 4096},
                       Case{48000, 48000, 65536}}) {
    SCOPED_TRACE(c.asked);
    stream->SetMaxPacketSize(c.asked);
    EXPECT_EQ(stream->MaxPacketSize(), c.packet);
    EXPECT_EQ(stream->Cache().MaxPageSize(), static_cast<int32_t>(c.page));
  }
}

TEST(UDPDataStreamClient, ReadsAheadWhileTheCallerReadsSequentially) {
  const auto drive = MixedDrive(1 << 20);
  FakeStreamServer server(drive);
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead);
    auto stream = CreateDataStream<TUDPDataStreamClient>();
    ASSERT_TRUE(
        stream->Connect("127.0.0.1", server.port(), FakeStreamServer::kDriveName, KeylessSetup()));
    stream->SetReadAhead(ahead);
    stream->SetMaxPacketSize(1500);
    EXPECT_EQ(stream->Size(), 1 << 20);
    std::vector<uint8_t> all;
    std::vector<uint8_t> chunk(512);
    int32_t n;
    while ((n = stream->Read(chunk.data(), 512)) > 0)
      all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    EXPECT_TRUE(all == drive);
    // 2048-byte pages; an answer carries 23 of them at 1500 bytes a packet.
    const int64_t pages = (1 << 20) / 2048;
    if (ahead) {
      EXPECT_EQ(stream->SourceRequests(), (pages + 22) / 23);
    } else {
      EXPECT_EQ(stream->SourceRequests(), pages);
    }
  }
}

TEST(UDPDataStreamClient, ReadsEndAtTheSizeAndShortReadsAreFatal) {
  const auto drive = MixedDrive(10000);
  FakeStreamServer server(drive);
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  ASSERT_TRUE(stream->Connect("127.0.0.1", server.port(), FakeStreamServer::kDriveName,
                              Quick(KeylessSetup())));
  stream->SetReadAhead(false);  // every source read below goes to the server
  int fatal = 0;
  std::string reason;
  stream->SetOnDataStreamFatalDriveReadError([&](TObject* sender) {
    ++fatal;
    reason = static_cast<TWrapErrorDataStream*>(sender)->FatalReadReason();
  });
  std::vector<uint8_t> buffer(500);
  stream->SetPosition(9800);
  EXPECT_EQ(stream->Read(buffer.data(), 500), 200);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 200, drive.begin() + 9800));
  EXPECT_EQ(stream->SourceRead(buffer.data(), 10, 10000), 0);
  EXPECT_EQ(fatal, 0);
  const int32_t reads = server.Count(rtReadData);
  server.SetReadFault([](int32_t) { return ReadFault::kDrop; });
  EXPECT_EQ(stream->SourceRead(buffer.data(), 100, 0), 0);
  EXPECT_EQ(fatal, 1);
  // The event's sender says why: the request, and what became of its tries.
  EXPECT_NE(reason.find("the read at offset 0 found no good answer"), std::string::npos) << reason;
  EXPECT_EQ(reason, stream->Client()->LastReadFailure());
  server.SetReadFault([](int32_t) { return ReadFault::kRefuse; });
  EXPECT_EQ(stream->SourceRead(buffer.data(), 100, 4000), 0);
  EXPECT_EQ(fatal, 2);
  EXPECT_NE(reason.find("offset 4000"), std::string::npos) << reason;
  EXPECT_NE(reason.find("refused"), std::string::npos) << reason;
  // Asked again within the time the tries of one request may take, never without end.
  EXPECT_GT(server.Count(rtReadData), reads + 1);
  EXPECT_LE(server.Count(rtReadData), reads + kMaxReadTries);
}

TEST(UDPDataStreamClient, FailedDetailsCloseTheOpenedDrive) {
  FakeStreamServer server(MixedDrive(10000));
  server.SetReadFault([](int32_t) { return ReadFault::kNone; });
  // Details that never come: a keyed server and a client whose crypto opens the handshake and
  // the instance key but no details.
  class NoDetails final : public ClientCrypto {
   public:
    std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex) const override {
      return FakeCrypto().RsaDecryptHex(hex);
    }
    std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t>,
                                                   std::span<const uint8_t>) const override {
      return std::nullopt;
    }
  };
  server.SetKeyed(true);
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{{}, std::make_shared<NoDetails>()}; };
  setup.ask_sealed = false;  // the fake server does not seal
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  EXPECT_FALSE(stream->Connect("127.0.0.1", server.port(), FakeStreamServer::kDriveName, setup));
  EXPECT_EQ(server.Count(rtOpenDrive), 1);
  EXPECT_EQ(server.Count(rtCloseDrive), 1);
}

}  // namespace
}  // namespace ds
