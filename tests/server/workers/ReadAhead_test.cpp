// Reading ahead: an instance read in sequence is answered from ranges its worker prepared while
// the answer before travelled. Each test settles the worker before the read that matters, so
// that the path a read takes is known; the answers of both paths are compared with the drive
// and with each other.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/text/Format.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/support/ReadSessions.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::RawAnswer;
using testing::RawClient;
using testing::ReadOptions;
using testing::ServerHarness;
using testing::Session;

Bytes Slice(const Bytes& disk, int64_t offset, size_t count) {
  const size_t end = std::min(disk.size(), static_cast<size_t>(offset) + count);
  return Bytes(disk.begin() + offset, disk.begin() + static_cast<ptrdiff_t>(end));
}

// One read as the client saw it: failed, or the bytes and the clear header.
struct Seen {
  bool ok = false;
  Bytes bytes;
  uint32_t total = 0, compressed = 0, hash = 0;
  bool operator==(const Seen&) const = default;
};

Seen ReadOnce(RawClient& c, int32_t inst, int64_t offset, uint32_t count,
              const ReadOptions& options) {
  RawAnswer raw;
  const auto got = c.Read(inst, offset, count, options, &raw);
  if (!got) return {};
  return {true, *got, raw.hdr.TotalDataSize, raw.hdr.CompressedTotalDataSize, raw.hdr.Hash};
}

// Every option set, in the clear and with a key.
const Session kSessions[] = {{"plain", false, {}},
                             {"crc", false, {.hashed = true}},
                             {"compressed", false, {.compressed = true}},
                             {"crc+compressed", false, {.hashed = true, .compressed = true}},
                             {"encrypted", true, {}},
                             {"encrypted+options", true, {.hashed = true, .compressed = true}}};

// The whole drive read in sequence (answers prepared ahead from the third read on) and in
// reverse (never prepared), for every option set and packet size and for a count that divides
// the drive (the read past its end is prepared too, as a failure) and one that the packet size
// cuts: the same bytes, the same headers (bar encryption's random start) and the same
// failures.
TEST(ReadAhead, PreparedAndDirectAnswersAreTheSameAcrossOptionsAndPacketSizes) {
  for (const Session& s : kSessions) {
    ServerHarness h({.with_key = s.key, .disk_sizes = {size_t{3} << 20, (size_t{2} << 20) + 512}});
    const RsaPrivateKey* key = s.key ? &h.private_key() : nullptr;
    for (uint32_t p : {1500u, 9000u, 48000u}) {
      RawClient c(h.port(), p);
      ASSERT_TRUE(c.Handshake(key));
      ASSERT_TRUE(c.Send(RawClient::I32(rtSetPacketSize, static_cast<int32_t>(p)))->ok);
      const uint32_t max = ResponseMaxBytesFor(p);
      for (const size_t drive : {size_t{0}, size_t{1}}) {
        const Bytes& disk = h.disk(drive);
        const auto size = static_cast<int64_t>(disk.size());
        for (const uint32_t count : {32768u, max + 1000}) {
          SCOPED_TRACE(Sprintf("%s P=%u drive %d count %u", s.name, p, drive, count));
          const uint32_t step = std::min(count, max);
          const int32_t ahead = c.Open(static_cast<int32_t>(drive), key);
          const int32_t direct = c.Open(static_cast<int32_t>(drive), key);
          ASSERT_GE(ahead, 2);
          ASSERT_GE(direct, 2);
          for (const int32_t inst : {ahead, direct}) {
            ASSERT_TRUE(c.SetOption(inst, doHashed, s.read.hashed ? 1 : 0));
            ASSERT_TRUE(c.SetOption(inst, doCompressed, s.read.compressed ? 1 : 0));
          }
          std::map<int64_t, Seen> in_sequence;
          int64_t reads = 0;
          for (int64_t at = 0; at < size + step; at += step, ++reads) {
            in_sequence[at] = ReadOnce(c, ahead, at, count, s.read);
            ASSERT_TRUE(h.server().SettleWorker(ahead));
          }
          // Past the end nothing is read; the read there failed like any read past the end.
          EXPECT_FALSE(in_sequence.rbegin()->second.ok);
          const auto counts = h.server().SettleWorker(ahead);
          // The first read is not followed; the second is, and every read after it is
          // answered from what was prepared, but the one past the end after a short read.
          const bool divides = size % step == 0;
          EXPECT_EQ(counts->served, divides ? reads - 2 : reads - 3);
          EXPECT_EQ(counts->dropped, 0);
          for (auto it = in_sequence.rbegin(); it != in_sequence.rend(); ++it) {
            SCOPED_TRACE(it->first);
            const Seen seen = ReadOnce(c, direct, it->first, count, s.read);
            ASSERT_TRUE(h.server().SettleWorker(direct));
            EXPECT_EQ(seen.ok, it->first < size);
            if (!seen.ok) {
              EXPECT_FALSE(it->second.ok);
              continue;
            }
            EXPECT_EQ(seen.bytes, Slice(disk, it->first, step));
            EXPECT_EQ(it->second, seen);
          }
          EXPECT_EQ(h.server().SettleWorker(direct)->served, 0);
          EXPECT_TRUE(c.Close(ahead));
          EXPECT_TRUE(c.Close(direct));
        }
      }
    }
  }
}

// A client reading large blocks asks for full windows and then the remainder of each block:
// full, full, remainder, full... The worker prepares the longer of the last two counts, so the
// remainder is served from the start of a prepared full window and the window after it is
// prepared full again: after the first two reads every read is served, none dropped, and each
// answer is the one a direct read gives, for every option set, keyed or not.
TEST(ReadAhead, BlocksReadInWindowsAreServedFromWhatWasPrepared) {
  const int64_t block = int64_t{4} << 20;
  for (const Session& s : kSessions) {
    ServerHarness h({.with_key = s.key, .disk_sizes = {size_t{8} << 20}});
    const RsaPrivateKey* key = s.key ? &h.private_key() : nullptr;
    const Bytes& disk = h.disk(0);
    const auto size = static_cast<int64_t>(disk.size());
    for (uint32_t p : {9000u, 48000u}) {
      SCOPED_TRACE(Sprintf("%s P=%u", s.name, p));
      RawClient c(h.port(), p);
      ASSERT_TRUE(c.Handshake(key));
      ASSERT_TRUE(c.Send(RawClient::I32(rtSetPacketSize, static_cast<int32_t>(p)))->ok);
      const uint32_t max = ResponseMaxBytesFor(p);
      ASSERT_NE(block % max, 0);  // each block ends with a remainder
      const int32_t ahead = c.Open(0, key);
      const int32_t direct = c.Open(0, key);
      ASSERT_GE(ahead, 2);
      ASSERT_GE(direct, 2);
      for (const int32_t inst : {ahead, direct}) {
        ASSERT_TRUE(c.SetOption(inst, doHashed, s.read.hashed ? 1 : 0));
        ASSERT_TRUE(c.SetOption(inst, doCompressed, s.read.compressed ? 1 : 0));
      }
      std::map<int64_t, std::pair<uint32_t, Seen>> in_sequence;
      int64_t reads = 0;
      for (int64_t start = 0; start < size; start += block) {
        for (int64_t at = start; at < start + block; ++reads) {
          const auto count = static_cast<uint32_t>(std::min<int64_t>(max, start + block - at));
          in_sequence[at] = {count, ReadOnce(c, ahead, at, count, s.read)};
          ASSERT_TRUE(h.server().SettleWorker(ahead));
          at += count;
        }
      }
      const auto counts = h.server().SettleWorker(ahead);
      EXPECT_EQ(counts->served, reads - 2);
      EXPECT_EQ(counts->dropped, 0);
      // The same reads on an instance read backwards, never prepared.
      for (auto it = in_sequence.rbegin(); it != in_sequence.rend(); ++it) {
        SCOPED_TRACE(it->first);
        const auto& [count, seen] = it->second;
        ASSERT_TRUE(seen.ok);
        EXPECT_EQ(seen.bytes, Slice(disk, it->first, count));
        EXPECT_EQ(ReadOnce(c, direct, it->first, count, s.read), seen);
        ASSERT_TRUE(h.server().SettleWorker(direct));
      }
      EXPECT_EQ(h.server().SettleWorker(direct)->served, 0);
      EXPECT_TRUE(c.Close(ahead));
      EXPECT_TRUE(c.Close(direct));
    }
  }
}

// A prepared range serves the request at its offset for as many bytes or fewer, under any
// options (a shorter or differently optioned answer is built from the bytes read); a jump
// back or a longer count drops it and is read afresh; a request of a peer that did not open
// the instance is refused and leaves it for the opener.
TEST(ReadAhead, APreparedAnswerServesOnlyItsOwnRequest) {
  ServerHarness h;
  RawClient c(h.port());
  RawClient stranger(h.port());
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(stranger.Handshake());
  const int32_t inst = c.Open(0);
  ASSERT_GE(inst, 2);
  const Bytes& disk = h.disk(0);
  const uint32_t n = 8192;
  ReadOptions plain;
  auto read = [&](int64_t at, uint32_t count, const ReadOptions& options) {
    const auto got = c.Read(inst, at, count, options);
    EXPECT_TRUE(got);
    if (got) EXPECT_EQ(*got, Slice(disk, at, count));
    return h.server().SettleWorker(inst).value_or(TUDPServer_StreamCollector::ReadAheadCounts{});
  };
  read(0, n, plain);
  auto counts = read(n, n, plain);  // in sequence: [2n, 3n) is prepared
  EXPECT_EQ(counts.served, 0);

  // Back to the start: dropped. The read after it follows it, so [2n, 3n) is prepared again.
  counts = read(0, n, plain);
  EXPECT_EQ(counts.dropped, 1);
  counts = read(n, n, plain);
  EXPECT_EQ(counts.served, 0);
  counts = read(2 * n, n, plain);
  EXPECT_EQ(counts.served, 1);

  // Fewer bytes at the prepared offset: served from the bytes read, the same as a direct read
  // (read checks them against the drive). The range after it is as long as the longer of the
  // two last reads: [3n + n/2, 4n + n/2).
  counts = read(3 * n, n / 2, plain);
  EXPECT_EQ(counts.served, 2);
  EXPECT_EQ(counts.dropped, 1);

  // More bytes at the prepared offset: dropped and read afresh. The range after it is as long
  // as this read: [5n + n/2, 7n + n/2).
  counts = read(3 * n + n / 2, 2 * n, plain);
  EXPECT_EQ(counts.served, 2);
  EXPECT_EQ(counts.dropped, 2);

  // Other options and fewer bytes at the prepared offset: served from the bytes read, and the
  // answer carries its CRC-32 (RawClient checks the hash).
  ASSERT_TRUE(c.SetOption(inst, doHashed, 1));
  counts = read(5 * n + n / 2, n, {.hashed = true});
  EXPECT_EQ(counts.served, 3);
  EXPECT_EQ(counts.dropped, 2);
  // Prepared under the new options, two windows long: served as it is.
  counts = read(6 * n + n / 2, 2 * n, {.hashed = true});
  EXPECT_EQ(counts.served, 4);

  // A stranger asking for the prepared range is refused; the opener then gets it.
  EXPECT_FALSE(stranger.Read(inst, 8 * n + n / 2, 2 * n, {.hashed = true}));
  EXPECT_TRUE(h.LogHas("Invalid Read Request?"));
  counts = read(8 * n + n / 2, 2 * n, {.hashed = true});
  EXPECT_EQ(counts.served, 5);
  EXPECT_EQ(counts.dropped, 2);

  // Closing an instance with a range prepared leaves nothing behind.
  EXPECT_TRUE(c.Close(inst));
  EXPECT_EQ(h.server().WorkerCount(), 0);
  EXPECT_FALSE(h.server().SettleWorker(inst));
}

// Reads at and past the end: a range prepared past the end fails as the direct read does,
// and a read that runs over the end is cut there on both paths.
TEST(ReadAhead, ReadsAtTheEndFailOrAreCutAsWithoutReadingAhead) {
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t inst = c.Open(1);  // 1 MiB + 512 bytes
  ASSERT_GE(inst, 2);
  const Bytes& disk = h.disk(1);
  const auto size = static_cast<int64_t>(disk.size());
  const uint32_t n = 512;
  for (const int64_t at : {size - 3 * n, size - 2 * n, size - n}) {
    const auto got = c.Read(inst, at, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Slice(disk, at, n));
    ASSERT_TRUE(h.server().SettleWorker(inst));
  }
  // [size, size + n) was prepared: a failure.
  EXPECT_FALSE(c.Read(inst, size, n));
  EXPECT_EQ(h.server().SettleWorker(inst)->served, 2);
  EXPECT_FALSE(c.Read(inst, size + n, n));
  EXPECT_FALSE(c.Read(inst, -static_cast<int64_t>(n), n));

  // Over the end: a prepared range that runs over it is cut there as a direct read is, and
  // nothing is prepared after a cut read.
  const uint32_t m = 4 * n;
  for (const int64_t at : {size - 10 * int64_t{n}, size - 6 * int64_t{n}}) {
    const auto got = c.Read(inst, at, m);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Slice(disk, at, m));
    ASSERT_TRUE(h.server().SettleWorker(inst));
  }
  const auto cut = c.Read(inst, size - 2 * int64_t{n}, m);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, Slice(disk, size - 2 * int64_t{n}, m));
  EXPECT_EQ(cut->size(), 2 * n);
  EXPECT_EQ(h.server().SettleWorker(inst)->served, 3);
  EXPECT_FALSE(c.Read(inst, size, m));
  const auto counts = h.server().SettleWorker(inst);
  EXPECT_EQ(counts->served, 3);
  EXPECT_EQ(counts->dropped, 0);
}

// Unreadable sectors in a prepared range reach the client as zeros, as they do on a direct
// read.
TEST(ReadAhead, UnreadableSectorsInAPreparedRangeAreZeros) {
  const int64_t base = (1 << 20) + 8192;  // random bytes
  const int64_t n = 8192;
  ServerHarness h({.fake_layer = true, .bad_sectors = {base / 512 + 3}});
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t inst = c.Open(0);
  for (const int64_t at : {base - 2 * n, base - n}) {
    const auto got = c.Read(inst, at, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Slice(h.disk(0), at, n));
    ASSERT_TRUE(h.server().SettleWorker(inst));
  }
  Bytes expected = Slice(h.disk(0), base, n);
  std::fill_n(expected.begin() + 3 * 512, 512, 0);
  const auto prepared = c.Read(inst, base, n);
  EXPECT_EQ(h.server().SettleWorker(inst)->served, 1);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, expected);
  const auto direct = c.Read(inst, base, n);  // a jump back: read afresh
  EXPECT_EQ(h.server().SettleWorker(inst)->dropped, 1);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, expected);
}

}  // namespace
}  // namespace ds
