// One stream client shared by two threads against the real stream server on 127.0.0.1: one
// reads random blocks of a file-backed drive while the other changes the client's packet size
// again and again. Every request goes through the client's operation lock, so a packet-size
// request never comes between a read's answer and its reading: every block arrives whole and
// equal to the disk. Built into the threaded tests, so it also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/stream/UDPDataStreamClient.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ServerHarness;

constexpr size_t kDiskSize = size_t{16} << 20;
constexpr uint32_t kBlock = 4096;
constexpr int32_t kReads = 3000;

TEST(SharedClient, PacketSizeChangesOnAnotherThreadCutNoRead) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed server" : "server without a key");
    ServerHarness harness(
        testing::HarnessOptions{.with_key = keyed, .disk_sizes = {kDiskSize, 4096}});
    const auto& disk = harness.disk(0);
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", harness.port(),
                                                  HarnessKeys(keyed ? &harness : nullptr));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive("\\\\.\\PHYSICALDRIVE0"));
    ASSERT_EQ(client->DriveSize(), static_cast<int64_t>(kDiskSize));

    // The other thread asks for a new packet size once for every read, while the next read is
    // in progress.
    std::atomic<bool> reading{true};
    std::atomic<int32_t> reads_done{0};
    std::atomic<int32_t> changes{0};
    std::thread changer([&] {
      const uint32_t sizes[] = {1500, 48000, 3000, 12000};
      int32_t seen = 0;
      for (size_t i = 0; reading.load(); ++i) {
        reads_done.wait(seen);
        seen = reads_done.load();
        client->SetMaxPacketSize(sizes[i % std::size(sizes)]);
        ++changes;
      }
    });

    std::mt19937_64 random(20261216);
    std::uniform_int_distribution<int64_t> pick(0, static_cast<int64_t>(kDiskSize / kBlock) - 1);
    std::vector<uint8_t> block(kBlock);
    int32_t short_reads = 0;
    int32_t wrong_blocks = 0;
    std::string first_failure;
    for (int32_t i = 0; i < kReads; ++i) {
      const int64_t offset = pick(random) * kBlock;
      std::fill(block.begin(), block.end(), 0xEE);
      bool abort = false;
      const int32_t got = client->ReadData(offset, block.data(), kBlock, abort);
      if (got != static_cast<int32_t>(kBlock)) {
        if (short_reads++ == 0) first_failure = client->LastReadFailure();
      } else if (!std::equal(block.begin(), block.end(), disk.begin() + offset)) {
        ++wrong_blocks;
      }
      ++reads_done;
      reads_done.notify_one();
    }
    reading = false;
    ++reads_done;
    reads_done.notify_one();
    changer.join();
    EXPECT_GT(changes.load(), 0);

    EXPECT_EQ(short_reads, 0) << "the first: " << first_failure;
    EXPECT_EQ(wrong_blocks, 0);
  }
}

}  // namespace
}  // namespace ds
