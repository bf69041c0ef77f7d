// The client classes against the real stream server through a relay that shuffles and
// duplicates every answer's datagrams and mixes in, one class at a time, datagrams that a
// careful client drops, with and without loss: every request the client makes, and the
// remote-drive stream, deliver the drives' bytes exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>

#include "client/stream/UDPDataStreamClient.h"
#include "protocol/crypto/SessionCrypto.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/HostileRelay.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::Junk;
using testing::ServerHarness;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";
const std::string kDrive1 = "\\\\.\\PHYSICALDRIVE1";

// Requests made and requests that gave exactly what the server holds, per class of junk.
struct Tally {
  int made = 0;
  int exact = 0;
  void Count(bool ok) {
    ++made;
    if (ok) ++exact;
  }
};

StreamClientSetup Setup(const ServerHarness* keyed) {
  StreamClientSetup setup = HarnessKeys(keyed);
  // The system's own waits, so that a machine that stalls under load still gets its answers
  // in time and a request that is not exact is a fault, not the clock: a read's tries follow
  // the answer times it measures, within ten times the base read time-out, and a lost request
  // is asked again after a few round trips, each try twice as long as the one before, within
  // its time-out (an open after a tenth of it). Only the drive list, which the system gives
  // long for a server that counts slow drives, waits as the other requests do, and a
  // disconnect, whose answer nothing here looks at, waits briefly.
  setup.transport.disconnect_timeout_ms = 50;
  setup.timing.drive_count_ms = setup.timing.request_ms;
  return setup;
}

bool Same(const std::vector<uint8_t>& got, const testing::Bytes& disk, int64_t at) {
  return static_cast<size_t>(at) + got.size() <= disk.size() &&
         std::equal(got.begin(), got.end(), disk.begin() + at);
}

// One client's whole life through the relay: connect, list, find, details, open, options,
// reads at three packet sizes (one plain, one hashed, one compressed), the last byte, a read
// past the end, close; then the remote-drive stream.
void RunClient(const ServerHarness& harness, bool keyed, uint16_t port, Tally& tally) {
  const StreamClientSetup setup = Setup(keyed ? &harness : nullptr);
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", port, setup);
  tally.Count(client != nullptr && client->Encrypted() == keyed);
  ASSERT_NE(client, nullptr);
  const auto& disk0 = harness.disk(0);
  const auto& disk1 = harness.disk(1);
  tally.Count(client->ListDrives() == 2);
  tally.Count(client->FindDrive(kDrive1) == 1);
  const auto details = client->DriveDetails(kDrive1);
  tally.Count(details != nullptr && details->ddeDeviceSize() == static_cast<int64_t>(disk1.size()));
  const bool opened = client->OpenDrive(kDrive0);
  tally.Count(opened && client->DriveSize() == static_cast<int64_t>(disk0.size()));
  ASSERT_TRUE(opened);
  struct Step {
    uint32_t packet_size;
    bool hashed, compressed;
  };
  for (const Step s :
       {Step{1500, true, false}, Step{12000, false, true}, Step{48000, false, false}}) {
    client->SetMaxPacketSize(s.packet_size);
    tally.Count(client->MaxPacketSize() == s.packet_size);
    client->SetIsHashed(s.hashed);
    client->SetIsCompressed(s.compressed);
    tally.Count(client->IsHashed() == s.hashed && client->IsCompressed() == s.compressed);
    const size_t e = s.packet_size - 14;
    for (const auto& [at, size] :
         {std::pair<int64_t, size_t>{7, e - 1}, std::pair<int64_t, size_t>{100003, 3 * e + 11}}) {
      std::vector<uint8_t> buffer(size, 0xEE);
      bool abort = false;
      const int32_t n =
          client->ReadData(at, buffer.data(), static_cast<uint32_t>(buffer.size()), abort);
      const bool exact = n == static_cast<int32_t>(size) && Same(buffer, disk0, at);
      EXPECT_TRUE(exact) << "P " << s.packet_size << " at " << at << " asked " << size << " gave "
                         << n << (n == static_cast<int32_t>(size) ? " (other bytes)" : "");
      tally.Count(exact);
    }
  }
  bool abort = false;
  uint8_t last = 0;
  const auto end = static_cast<int64_t>(disk0.size());
  tally.Count(client->ReadData(end - 1, &last, 1, abort) == 1 && last == disk0.back());
  // Past the end: answered at once from the known size.
  tally.Count(client->ReadData(end, &last, 1, abort) == 0);
  tally.Count(client->CloseDrive());
  client.reset();

  auto stream = CreateDataStream<TUDPDataStreamClient>();
  const bool connected = stream->Connect("127.0.0.1", port, kDrive1, setup);
  tally.Count(connected && stream->Size() == static_cast<int64_t>(disk1.size()));
  ASSERT_TRUE(connected);
  stream->SetMaxPacketSize(3000);
  int fatal = 0;
  stream->SetOnDataStreamFatalDriveReadError([&](TObject*) { ++fatal; });
  std::vector<uint8_t> all(150001);
  const int32_t n = stream->Read(all.data(), static_cast<int32_t>(all.size()));
  const bool exact = n == static_cast<int32_t>(all.size()) && fatal == 0 && Same(all, disk1, 0);
  EXPECT_TRUE(exact) << "stream gave " << n;
  tally.Count(exact);
}

TEST(HostileNetwork, EveryRequestGivesExactBytesThroughEachClassOfJunk) {
  ServerHarness plain;
  ServerHarness keyed(testing::HarnessOptions{.with_key = true});
  std::map<Junk, std::array<Tally, 3>> tallies;
  for (const Junk junk : testing::kAllJunk) tallies[junk] = {};
  uint32_t seed = 11;
  struct Run {
    bool keyed;
    double loss;
  };
  const Run runs[] = {{false, 0.0}, {false, 0.05}, {true, 0.05}};
  // The three runs of a class go side by side, each client through its own relay.
  for (const Junk junk : testing::kAllJunk) {
    std::vector<std::future<void>> side_by_side;
    for (size_t r = 0; r < std::size(runs); ++r) {
      side_by_side.push_back(std::async(std::launch::async, [&, r, junk, seed = seed++] {
        const Run run = runs[r];
        SCOPED_TRACE(::testing::Message()
                     << testing::JunkName(junk) << " keyed " << run.keyed << " loss " << run.loss);
        const ServerHarness& harness = run.keyed ? keyed : plain;
        testing::HostileRelay relay(harness.port(), junk, run.loss, seed);
        ASSERT_TRUE(relay.Ok());
        RunClient(harness, run.keyed, relay.Port(), tallies[junk][r]);
        if (junk != Junk::kNone) EXPECT_GT(relay.Injected(), 0u);
      }));
    }
    for (auto& f : side_by_side) f.get();
  }
  std::printf("%-32s %14s %14s %14s\n", "junk class (requests exact/made)", "plain", "plain 5%",
              "keyed 5%");
  for (const auto& [junk, t] : tallies) {
    std::printf("%-32s", std::string(testing::JunkName(junk)).c_str());
    for (const Tally& one : t) std::printf(" %8d/%-5d", one.exact, one.made);
    std::printf("\n");
    for (const Tally& one : t) EXPECT_EQ(one.exact, one.made) << testing::JunkName(junk);
  }
}

}  // namespace
}  // namespace ds
