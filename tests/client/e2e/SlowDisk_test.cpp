// Sealed reads from the real server while its disk hangs for longer than the client's longest
// try: the server's read worker answers the read it is at under the id it heard first, sealed
// over that request, and the client, whose tries each go under an id of their own, takes that
// answer in a later try and checks its seal against the request it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/stream/UDPDataStreamClient.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ServerHarness;

// The read tries the trace shows lost so far, and the longest wait among them.
struct LostTries {
  int32_t count = 0;
  int64_t longest_ms = 0;
};
LostTries LostReadTries(const std::vector<testing::TraceEvent>& events) {
  LostTries lost;
  const std::string read_type = "RecType: " + std::to_string(rtReadData) + " ";
  for (const testing::TraceEvent& e : events) {
    if (!e.detail.starts_with("Receive TimeOut") || e.detail.find(read_type) == std::string::npos)
      continue;
    ++lost.count;
    lost.longest_ms = std::max<int64_t>(
        lost.longest_ms, std::stoll(e.detail.substr(e.detail.find("TimeOut: ") + 9)));
  }
  return lost;
}

// The disk hangs until the client's fourth try is lost (3 s: tries of 200, 400, 800 and 1600
// ms), then answers. The read completes with the disk's bytes; no try waited longer than
// kLongestTryUs; and every try was lost or answered: none met an answer that failed its seal.
// Read 30000 bytes (one datagram's worth) the tries all ask the same, and the answer to the
// first counts, its seal over that try's request. Read more than half the window, the first
// lost try shrinks what the next ones ask: the answer the hung read gives (to more bytes) no
// longer counts and is dropped, not checked against a request it does not answer.
TEST(SlowDisk, ASealedReadThroughAHungDiskTakesTheAnswerToAnEarlierTry) {
  struct Case {
    const char* what;
    uint32_t packet_size;
    uint32_t bytes;
    bool shrinks;  // more than half the window: a lost try makes the next ask for less
  };
  for (const Case& c :
       {Case{"the same ask", 48000, 30000, false}, Case{"a shrinking ask", 12000, 300000, true}}) {
    SCOPED_TRACE(c.what);
    testing::OpenGate gate;
    ServerHarness harness({.with_key = true, .fake_layer = true, .open_gate = &gate});
    struct ReleaseAtEnd {
      testing::OpenGate& gate;
      ~ReleaseAtEnd() { gate.Release(); }
    } release_at_end{gate};
    StreamClientSetup setup = HarnessKeys(&harness);
    // A budget of 10 s; the first try 200 ms (no answer timed yet).
    setup.timing.read_start_ms = 1000;
    std::string error;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", harness.port(), setup, &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->Encrypted());
    ASSERT_TRUE(client->OpenDrive(0));
    client->SetMaxPacketSize(c.packet_size);
    ASSERT_EQ(client->MaxPacketSize(), c.packet_size);
    if (c.shrinks) {
      ASSERT_GT(c.bytes, client->ReadWindowBytes() / 2);
      ASSERT_LE(c.bytes, client->ReadWindowBytes());
    } else {
      ASSERT_LE(c.bytes, c.packet_size - 28);  // within the window of one datagram
    }
    const ReadTally before = client->Tally();
    gate.HoldReads();
    testing::TraceRecorder trace;
    std::vector<uint8_t> buffer(c.bytes, 0xEE);
    int32_t got = -1;
    std::thread reader([&] {
      bool abort = false;
      got = client->ReadData(4096, buffer.data(), c.bytes, abort);
    });
    ASSERT_TRUE(gate.WaitForReads(1));
    std::vector<testing::TraceEvent> events;
    for (int i = 0; i < 600 && LostReadTries(events).count < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::vector<testing::TraceEvent> more = trace.Events();
      events.insert(events.end(), more.begin(), more.end());
    }
    gate.Release();
    reader.join();
    const std::vector<testing::TraceEvent> more = trace.Events();
    events.insert(events.end(), more.begin(), more.end());
    ASSERT_EQ(got, static_cast<int32_t>(c.bytes)) << client->LastReadFailure();
    const auto& disk = harness.disk(0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), disk.begin() + 4096));
    const LostTries lost = LostReadTries(events);
    EXPECT_GE(lost.count, 4);
    EXPECT_LE(lost.longest_ms, static_cast<int64_t>(kLongestTryUs / 1000));
    const ReadTally after = client->Tally();
    EXPECT_EQ(after.tries - before.tries,
              (after.lost - before.lost) + (after.answered - before.answered))
        << "a try met an answer that failed its checks";
  }
}

}  // namespace
}  // namespace ds
