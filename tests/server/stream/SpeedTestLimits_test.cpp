// The speed test over loopback: it reads only inside its drive, and few run at once (one per
// client address, two on the server); a test beyond that fails and the log says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "foundation/text/Format.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::RawAnswer;
using testing::RawClient;
using testing::ServerHarness;
using testing::TempFolder;

TRequest SpeedRequest(int32_t instance, int32_t milliseconds) {
  TRequest speed;
  speed.ReqType = rtTestDriveSpeed;
  EncodeSpeedTestRequest({instance, milliseconds}, speed);
  return speed;
}

std::optional<int32_t> AnswerI32(const std::optional<RawAnswer>& a) {
  if (!a || !a->ok || a->payload.size() < 4) return std::nullopt;
  int32_t v = 0;
  std::memcpy(&v, a->payload.data(), 4);
  return v;
}

// Waits until the server runs count speed tests (CTest's time-out ends a test whose tests
// never start).
void WaitForSpeedTests(ServerHarness& h, int32_t count) {
  while (h.server().SpeedTestCount() != count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Moves the clock to end_ms, where a running test's time is up (a test's time runs from when
// it took its place: the clock stood since), then waits for its answer with the clock standing,
// so the test ends at its time however slowly the machine runs; true when it is a success.
// (CTest's time-out ends a test whose answer never comes.)
bool AwaitSpeedAnswer(testing::ManualClock& clock, RawClient& client, uint64_t end_ms) {
  if (clock.NowMs() < end_ms) clock.Advance(end_ms - clock.NowMs());
  for (;;) {
    if (const auto datagram = client.ReceiveUnsolicited(1000)) {
      const auto answer = DecodeAnswerDatagram(*datagram);
      return answer && answer->hdr.PacketType == ptOk;
    }
  }
}

// The clock never moves, so a test that went on past the drive's end would never answer: it
// reads the drive once, to its last byte, and stops there, whatever its size.
TEST(SpeedTest, ReadsOnlyInsideTheDriveAndStopsAtItsEnd) {
  testing::ManualClock clock;
  constexpr size_t kTiny = 4096;
  constexpr size_t kOdd = (1 << 20) + 512;  // not a whole number of blocks
  ServerHarness h({.clock = &clock, .disk_sizes = {kTiny, kOdd}});
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  for (const auto& [index, size] : {std::pair{0, kTiny}, std::pair{1, kOdd}}) {
    SCOPED_TRACE(index);
    const int32_t instance = c.Open(index);
    ASSERT_NE(instance, 0);
    const auto bytes = AnswerI32(c.Send(SpeedRequest(instance, 2000)));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, static_cast<int32_t>(size));
    // The instance is read as before once the test answered.
    const auto head = c.Read(instance, 0, 512);
    ASSERT_TRUE(head);
    EXPECT_TRUE(std::equal(head->begin(), head->end(), h.disk(index).begin()));
  }
  EXPECT_EQ(h.server().SpeedTestCount(), 0);
}

// Four clients test a drive so large that, the clock standing still, each test goes on until
// the clock moves: a second test from the same address and a third on the server are refused
// with their reasons; once the running ones answered, a test runs again.
TEST(SpeedTest, OneTestRunsPerClientAddressAndTwoOnTheServer) {
  TempFolder outside;
  const std::string big = (outside.path() / "big.img").string();
  { std::ofstream(big).put('\0'); }
  std::filesystem::resize_file(big, uint64_t{1} << 40);  // sparse: reads are holes
  testing::ManualClock clock;
  ServerHarness h(
      {.clock = &clock, .map_extra = "PHYSICALDRIVE2 = " + big + "\n", .extra_drives = 1});
  RawClient first(h.port());                                   // 127.0.0.1
  RawClient same_address(h.port());                            // 127.0.0.1, another port
  RawClient second(h.port(), kDefaultPacketSize, 0x7F000002);  // 127.0.0.2
  RawClient third(h.port(), kDefaultPacketSize, 0x7F000003);   // 127.0.0.3
  int32_t inst[4] = {};
  RawClient* clients[4] = {&first, &same_address, &second, &third};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clients[i]->Handshake()) << i;
    inst[i] = clients[i]->Open(2);
    ASSERT_NE(inst[i], 0) << i;
  }

  first.SendOnly(SpeedRequest(inst[0], 1000));
  WaitForSpeedTests(h, 1);
  const auto refused_here = same_address.Send(SpeedRequest(inst[1], 1000));
  ASSERT_TRUE(refused_here);
  EXPECT_FALSE(refused_here->ok);
  EXPECT_TRUE(
      h.LogHas(Sprintf("Speed Test Refused - instance %u: a speed test for 127.0.0.1 is "
                       "running already",
                       static_cast<uint32_t>(inst[1]))));

  second.SendOnly(SpeedRequest(inst[2], 1000));
  WaitForSpeedTests(h, 2);
  const auto refused_there = third.Send(SpeedRequest(inst[3], 1000));
  ASSERT_TRUE(refused_there);
  EXPECT_FALSE(refused_there->ok);
  EXPECT_TRUE(
      h.LogHas(Sprintf("Speed Test Refused - instance %u: 2 speed tests are running "
                       "already",
                       static_cast<uint32_t>(inst[3]))));
  EXPECT_EQ(h.server().SpeedTestCount(), 2);

  // The running tests answer once their time is up, and give their places back.
  const uint64_t end = clock.NowMs() + 1000;
  EXPECT_TRUE(AwaitSpeedAnswer(clock, first, end));
  EXPECT_TRUE(AwaitSpeedAnswer(clock, second, end));
  EXPECT_EQ(h.server().SpeedTestCount(), 0);
  const auto bytes = AnswerI32(same_address.Send(SpeedRequest(inst[1], 0)));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, static_cast<int32_t>(h.server().MaxPacketSize(same_address.address())));
}

// An attacker probe: two addresses loop tests of the longest time and so would hold both of
// the server's places for ever; each takes its 10 s of test time and is then refused for the
// rest of the minute, so a third address, refused while both run, gets its test at the second
// try 15 s later. A minute after its first test an address tests again.
TEST(SpeedTest, EachAddressHasItsTestTimeAMinuteSoOthersGetTheirTurn) {
  TempFolder outside;
  const std::string big = (outside.path() / "big.img").string();
  { std::ofstream(big).put('\0'); }
  std::filesystem::resize_file(big, uint64_t{1} << 40);  // sparse: reads are holes
  testing::ManualClock clock;
  ServerHarness h(
      {.clock = &clock, .map_extra = "PHYSICALDRIVE2 = " + big + "\n", .extra_drives = 1});
  RawClient a(h.port(), kDefaultPacketSize, 0x7F000002);
  RawClient b(h.port(), kDefaultPacketSize, 0x7F000003);
  RawClient third(h.port(), kDefaultPacketSize, 0x7F000004);
  int32_t inst[3] = {};
  RawClient* clients[3] = {&a, &b, &third};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->Handshake()) << i;
    inst[i] = clients[i]->Open(2);
    ASSERT_NE(inst[i], 0) << i;
  }
  const uint64_t start = clock.NowMs();
  a.SendOnly(SpeedRequest(inst[0], kMaxSpeedTestMs));
  b.SendOnly(SpeedRequest(inst[1], kMaxSpeedTestMs));
  WaitForSpeedTests(h, 2);
  const auto first_try = third.Send(SpeedRequest(inst[2], 2000));
  ASSERT_TRUE(first_try);
  EXPECT_FALSE(first_try->ok);
  EXPECT_TRUE(AwaitSpeedAnswer(clock, a, start + kMaxSpeedTestMs));
  EXPECT_TRUE(AwaitSpeedAnswer(clock, b, start + kMaxSpeedTestMs));

  // The two loop at once: refused, their time of this minute taken. (A test that ran would
  // not answer while the clock stands.)
  for (int i = 0; i < 2; ++i) {
    const auto again = clients[i]->Send(SpeedRequest(inst[i], kMaxSpeedTestMs), 5000);
    ASSERT_TRUE(again) << "the test ran again";
    EXPECT_FALSE(again->ok);
  }
  const std::string why = Sprintf(
      "Speed Test Refused - instance %u: the tests of 127.0.0.2 took their %d seconds of every "
      "%d: ",
      static_cast<uint32_t>(inst[0]), kSpeedTestBudgetMs / 1000, kSpeedTestBudgetWindowMs / 1000);
  const auto log = h.Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return line.starts_with(why);
  })) << why;
  ASSERT_LT(clock.NowMs() - start, 15000u);
  clock.Advance(start + 15000 - clock.NowMs());
  for (int i = 0; i < 2; ++i) {
    const auto again = clients[i]->Send(SpeedRequest(inst[i], kMaxSpeedTestMs), 5000);
    ASSERT_TRUE(again) << "the test ran again";
    EXPECT_FALSE(again->ok);
  }
  third.SendOnly(SpeedRequest(inst[2], 2000));
  WaitForSpeedTests(h, 1);
  EXPECT_TRUE(AwaitSpeedAnswer(clock, third, start + 15000 + 2000));

  // A minute after its first test began, the address has its whole time again.
  clock.Advance(start + kSpeedTestBudgetWindowMs -
                std::min(clock.NowMs(), start + kSpeedTestBudgetWindowMs));
  a.SendOnly(SpeedRequest(inst[0], kMaxSpeedTestMs));
  WaitForSpeedTests(h, 1);
  EXPECT_TRUE(AwaitSpeedAnswer(clock, a, start + kSpeedTestBudgetWindowMs + kMaxSpeedTestMs));
  EXPECT_EQ(h.server().SpeedTestCount(), 0);
}

// The limits alone, on a clock of the test's: places, the budget's charge, refill and give-back.
TEST(SpeedTestLimitsTable, PlacesAndTestTimeAreTakenAndGivenBack) {
  testing::ManualClock clock;
  SpeedTestLimits limits(clock);
  const uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003;
  std::string why;
  {
    auto first = limits.Take(a, kMaxSpeedTestMs, why);
    ASSERT_TRUE(first);
    // One test per address, two on the server.
    EXPECT_FALSE(limits.Take(a, 1, why));
    EXPECT_EQ(why, "a speed test for 10.0.0.1 is running already");
    auto second = limits.Take(b, 1000, why);
    ASSERT_TRUE(second);
    EXPECT_FALSE(limits.Take(c, 1000, why));
    EXPECT_EQ(why, Sprintf("%d speed tests are running already", kMaxSpeedTests));
    EXPECT_EQ(limits.Running(), 2);
    // A ticket moved keeps one place.
    auto moved = std::move(*second);
    second.reset();
    EXPECT_EQ(limits.Running(), 2);
    clock.Advance(kMaxSpeedTestMs);
  }
  EXPECT_EQ(limits.Running(), 0);
  // a was charged its whole budget at the start; the 10 s the test ran refilled a sixth of it.
  const int64_t refill = int64_t{kMaxSpeedTestMs} * kSpeedTestBudgetMs / kSpeedTestBudgetWindowMs;
  EXPECT_FALSE(limits.Take(a, static_cast<int32_t>(refill + 1), why));
  EXPECT_EQ(
      why, Sprintf("the tests of 10.0.0.1 took their %d seconds of every %d: %d ms are "
                   "left, the test asks %d",
                   kSpeedTestBudgetMs / 1000, kSpeedTestBudgetWindowMs / 1000, refill, refill + 1));
  {
    auto refilled = limits.Take(a, static_cast<int32_t>(refill), why);
    ASSERT_TRUE(refilled);
    // Ended at once: the time it did not take is given back.
  }
  EXPECT_TRUE(limits.Take(a, static_cast<int32_t>(refill), why));
  // A test asking more than kMaxSpeedTestMs is charged kMaxSpeedTestMs.
  clock.Advance(kSpeedTestBudgetWindowMs);
  EXPECT_TRUE(limits.Take(c, 10 * kMaxSpeedTestMs, why));
}

// A test that ends after its time (its last read ended late) is charged the time over: an
// address reads no longer than its budget, even in tests that ask for no time at all.
TEST(SpeedTestLimitsTable, TimeOverATestsAskIsCharged) {
  testing::ManualClock clock;
  SpeedTestLimits limits(clock);
  const uint32_t a = 0x0A000001;
  std::string why;
  for (int i = 0; i < 4; ++i) {
    auto ticket = limits.Take(a, 0, why);
    ASSERT_TRUE(ticket) << i;
    clock.Advance(kSpeedTestBudgetMs / 4);
  }
  // The budget went on the four reads; the refill of the time they took is left.
  const int64_t refill =
      int64_t{kSpeedTestBudgetMs} * kSpeedTestBudgetMs / kSpeedTestBudgetWindowMs;
  EXPECT_FALSE(limits.Take(a, static_cast<int32_t>(refill + 1), why));
  EXPECT_EQ(
      why, Sprintf("the tests of 10.0.0.1 took their %d seconds of every %d: %d ms are "
                   "left, the test asks %d",
                   kSpeedTestBudgetMs / 1000, kSpeedTestBudgetWindowMs / 1000, refill, refill + 1));
  {
    auto late = limits.Take(a, static_cast<int32_t>(refill), why);
    ASSERT_TRUE(late);
    clock.Advance(static_cast<uint64_t>(refill) + 5000);  // 5 s over its time
  }
  // Nothing left, not even for a test that asks none, until the time over has come back.
  EXPECT_FALSE(limits.Take(a, 0, why));
  EXPECT_EQ(why, Sprintf("the tests of 10.0.0.1 took their %d seconds of every %d: 0 ms are "
                         "left, the test asks 0",
                         kSpeedTestBudgetMs / 1000, kSpeedTestBudgetWindowMs / 1000));
  // A window later the time over is paid back, and it is still missing from the budget.
  clock.Advance(kSpeedTestBudgetWindowMs);
  EXPECT_FALSE(limits.Take(a, kSpeedTestBudgetMs, why));
  EXPECT_TRUE(limits.Take(a, kSpeedTestBudgetMs - 5000, why));
}

}  // namespace
}  // namespace ds
