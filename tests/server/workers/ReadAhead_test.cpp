// Reading ahead: an instance read in sequence is answered from ranges its worker prepared while
// the answer before travelled. The tests through the server settle the worker before the read
// that matters, so that the path a read takes is known; the answers of both paths are compared
// with the drive and with each other. The last test drives a worker on its own and holds its
// device reads, to hand over requests while it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/text/Format.h"
#include "platform/fake/FakeDevices.h"
#include "server/stream/UDPDataStream.h"
#include "server/workers/UDPServerThread.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/support/ReadSessions.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::HookedNamespace;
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
// failures. One test per option set and packet size, so that each stays short on a busy
// machine.
class ReadAheadAcross : public ::testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

TEST_P(ReadAheadAcross, PreparedAndDirectAnswersAreTheSame) {
  const Session& s = kSessions[std::get<0>(GetParam())];
  const uint32_t p = std::get<1>(GetParam());
  ServerHarness h({.with_key = s.key, .disk_sizes = {size_t{3} << 20, (size_t{2} << 20) + 512}});
  const RsaPrivateKey* key = s.key ? &h.private_key() : nullptr;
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

INSTANTIATE_TEST_SUITE_P(ReadAhead, ReadAheadAcross,
                         ::testing::Combine(::testing::Range(size_t{0}, std::size(kSessions)),
                                            ::testing::Values(1500u, 9000u, 48000u)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, uint32_t>>& info) {
                           std::string name = kSessions[std::get<0>(info.param)].name;
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name + "_P" + std::to_string(std::get<1>(info.param));
                         });

// A client reading large blocks asks for full windows and then the remainder of each block:
// full, full, remainder, full... The worker prepares the longer of the last two counts, so the
// remainder is served from the start of a prepared full window and the window after it is
// prepared full again: after the first two reads every read is served, none dropped, and each
// answer is the one a direct read gives, for every option set, keyed or not (one test each).
class ReadAheadBlocks : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadAheadBlocks, BlocksReadInWindowsAreServedFromWhatWasPrepared) {
  const int64_t block = int64_t{4} << 20;
  const Session& s = kSessions[GetParam()];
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

INSTANTIATE_TEST_SUITE_P(ReadAhead, ReadAheadBlocks,
                         ::testing::Range(size_t{0}, std::size(kSessions)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = kSessions[info.param].name;
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name;
                         });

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

// A range prepared for reads in 48000-byte datagrams and then asked for in 9000-byte ones:
// served from what was prepared, with the drive's bytes, in as many datagrams as the smaller
// packets take. A count the smaller packets cannot carry (above 287538 bytes) is cut to what
// they carry, from the bytes read.
TEST(ReadAhead, APreparedRangeIsCutForThePacketSizeItIsAskedWith) {
  constexpr uint32_t kSmall = 9000;
  for (const Session& s : kSessions) {
    ServerHarness h({.with_key = s.key});
    const RsaPrivateKey* key = s.key ? &h.private_key() : nullptr;
    const Bytes& disk = h.disk(0);
    const int64_t base = int64_t{1} << 20;  // random bytes, then text
    RawClient c(h.port(), 48000);
    ASSERT_TRUE(c.Handshake(key));
    for (const uint32_t count : {65536u, 512u << 10}) {
      SCOPED_TRACE(Sprintf("%s count %u", s.name, count));
      const int32_t inst = c.Open(0, key);
      ASSERT_GE(inst, 2);
      ASSERT_TRUE(c.SetOption(inst, doHashed, s.read.hashed ? 1 : 0));
      ASSERT_TRUE(c.SetOption(inst, doCompressed, s.read.compressed ? 1 : 0));
      c.SetPacketSize(48000);
      for (const int64_t at : {base, base + count}) {
        ASSERT_TRUE(c.Read(inst, at, count, s.read));
        ASSERT_TRUE(h.server().SettleWorker(inst));
      }
      // [base + 2 count, base + 3 count) is prepared.
      const int64_t at = base + 2 * int64_t{count};
      c.SetPacketSize(kSmall);
      RawAnswer raw;
      const auto got = c.Read(inst, at, count, s.read, &raw);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Slice(disk, at, std::min(count, ResponseMaxBytesFor(kSmall))));
      const auto counts = h.server().SettleWorker(inst);
      EXPECT_EQ(counts->served, 1);
      EXPECT_EQ(counts->dropped, 0);
      // Every data datagram carries 8986 bytes of the payload (RawClient checks that each is
      // 9000 bytes long); the final one carries the rest, up to 8972 bytes.
      const size_t d = raw.payload.size();
      const size_t full = d / (kSmall - 14);
      const size_t expected = full + 1 + (d - full * (kSmall - 14) > kSmall - 28 ? 1 : 0);
      EXPECT_EQ(raw.packet_count, static_cast<int32_t>(expected));
      EXPECT_TRUE(c.Close(inst));
    }
  }
}

// ---------------------------------------------------------------------------------------
// The worker on its own, handed requests directly, over a drive whose reads the test holds.

const std::string kDrive = R"(\\.\PHYSICALDRIVE0)";
constexpr uint32_t kLoopback = 0x7F000001;

// Holds the device read that starts at one offset until the test lets it go, so that the test
// knows the worker is inside that read while it hands over requests. Safe from any thread.
class ReadGate {
 public:
  // The next read that starts at offset waits at the gate until Release.
  void HoldAt(int64_t offset) {
    std::scoped_lock lock(FLock);
    FHoldAt = offset;
    FHeld = false;
  }
  // Waits until that read waits at the gate; false when none came within 10 s.
  bool WaitUntilHeld() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 10s, [&] { return FHeld; });
  }
  // Lets the held read, and every read after it, go.
  void Release() {
    {
      std::scoped_lock lock(FLock);
      FHoldAt.reset();
    }
    FChanged.notify_all();
  }
  // Called before every read of the drive.
  void Pass(int64_t offset) {
    std::unique_lock lock(FLock);
    if (FHoldAt != offset) return;
    FHeld = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FHoldAt != offset; });
  }

 private:
  std::mutex FLock;  // guards FHoldAt and FHeld
  std::condition_variable FChanged;
  std::optional<int64_t> FHoldAt;  // the offset of the read to hold; empty: none
  bool FHeld = false;              // that read waits at the gate
};

// The answers a peer receives, reassembled by request id: plain answers (their payload is the
// data) in 48000-byte datagrams.
class AnswerLog {
 public:
  explicit AnswerLog(testing::UdpPeer& peer) : FPeer(peer) {}

  // Takes datagrams until the answer to id is whole; false when none came for 10 s.
  bool WaitFor(int32_t id) {
    while (!FWhole.contains(id)) {
      const auto d = FPeer.Receive(10s);
      if (!d) return false;
      Take(d->bytes);
    }
    return true;
  }
  // The answers whole so far: their bytes, or nothing for a failure.
  const std::map<int32_t, std::optional<Bytes>>& Whole() const { return FWhole; }

 private:
  struct Partial {
    Bytes bytes;
    int32_t data_seen = 0;
    std::optional<uint32_t> total;  // from the final datagram
  };

  void Take(std::span<const uint8_t> datagram) {
    const auto a = DecodeAnswerDatagram(datagram);
    ASSERT_TRUE(a);
    const int32_t id = a->hdr.ReqId;
    if (a->hdr.PacketType == ptFailed) {
      FWhole[id] = std::nullopt;
      return;
    }
    ASSERT_TRUE(a->hdr.PacketType == ptData || a->hdr.PacketType == ptOk);
    Partial& p = FPartial[id];
    const int32_t k = a->hdr.PacketType == ptData ? a->segment_no : a->hdr.PacketCount;
    const size_t at = static_cast<size_t>(k - 1) * (48000 - 14);
    if (p.bytes.size() < at + a->payload.size()) p.bytes.resize(at + a->payload.size());
    std::copy(a->payload.begin(), a->payload.end(), p.bytes.begin() + static_cast<ptrdiff_t>(at));
    if (a->hdr.PacketType == ptData) {
      ++p.data_seen;
    } else {
      p.total = a->data_hdr.TotalDataSize;
    }
    if (p.total && p.data_seen == a->hdr.PacketCount - 1) {
      p.bytes.resize(*p.total);
      FWhole[id] = std::move(p.bytes);
      FPartial.erase(id);
    }
  }

  testing::UdpPeer& FPeer;
  std::map<int32_t, Partial> FPartial;
  std::map<int32_t, std::optional<Bytes>> FWhole;
};

// A read worker over a 4 MiB drive in memory whose reads pass a gate, answering a peer on
// 127.0.0.1 in 48000-byte datagrams; the drive's options are off.
class GatedWorker {
 public:
  GatedWorker() {
    fake_names.AddDrive(kDrive, disk);
    probe.For(kDrive) = FakeProbeAnswers::Disk(static_cast<int64_t>(disk.size()), 512);
    drive->SetOpened(drive->OpenDevice(kDrive, 0));
    EXPECT_TRUE(drive->Opened());
    socket = DefaultUdpNetwork().Open({.bind_ip = kLoopback}).socket;
    EXPECT_TRUE(socket);
    worker = std::make_unique<TUDPServerThread>(
        server, UdpBinding{socket.get(), {kLoopback, peer.port()}, 0}, drive, SystemTickClock());
    worker->Start();
  }
  // The gate opens before the worker stops: Stop waits for the read in progress.
  ~GatedWorker() {
    gate.Release();
    worker.reset();
  }

  // Hands over a read of count bytes at offset under a new id: the id. *taken: whether the
  // worker took it (false once retired).
  int32_t HandOver(int64_t offset, uint32_t count, bool* taken = nullptr) {
    TRequest r;
    r.ReqId = ++FLastId;
    r.ReqType = rtReadData;
    r.ResponcePacketSize = 48000;
    r.ResponceMaxBytes = ResponseMaxBytesFor(48000);
    EncodeReadDataRequest({1, offset, count}, r);
    const bool took = worker->HandOver(WorkerRequest::Read(r, DecodeReadDataRequest(r)));
    if (taken) *taken = took;
    return r.ReqId;
  }

  const Bytes disk = testing::MixedDisk(size_t{4} << 20, 3);
  ReadGate gate;
  FakeDeviceNamespace fake_names;
  HookedNamespace names{fake_names, {}, [this](int64_t offset) { gate.Pass(offset); }};
  FakeBlockDeviceProbe probe;
  DeviceLayer layer{names, probe};
  std::shared_ptr<TServerPhysicalDevice> drive = std::make_shared<TServerPhysicalDevice>(layer);
  TUDPServer server{0};  // not started: the worker sends through socket
  std::unique_ptr<UdpSocket> socket;
  testing::UdpPeer peer;
  AnswerLog answers{peer};
  std::unique_ptr<TUDPServerThread> worker;

 private:
  int32_t FLastId = 0;
};

// Requests handed over while the worker is inside a device read, of a request or of a range it
// prepares, wait for that read; the hand-over keeps the newest, and one replaced before the
// worker took it goes unanswered. A prepared range answers the request for it that came while
// it was read; another request drops it. Every answer holds the drive's bytes.
TEST(ReadAhead, RequestsHandedOverDuringAReadWaitAndTheNewestReplacesTheOneNotTaken) {
  const int64_t base = int64_t{2} << 20;  // random bytes
  const uint32_t n = 65536;
  // Offsets are counted in reads of n bytes from base.
  const auto at = [&](int64_t i) { return base + i * n; };
  struct Case {
    const char* what;             // the device read held
    std::vector<int64_t> before;  // read in turn, each answered before the next
    int64_t held;                 // the offset of the device read held
    bool held_request;            // a request for held is handed over first and held
    std::vector<int64_t> handed;  // handed over in turn while the read is held
    std::set<int64_t> answered;   // of the held request and those handed over
    int64_t served, dropped;      // prepared answers served and dropped after them
  };
  const Case cases[] = {
      {"a request's read", {}, 0, true, {5, 1}, {0, 1}, 0, 0},
      {"a prepared range's read, that range asked for", {0, 1}, 2, false, {7, 2}, {2}, 1, 0},
      {"a prepared range's read, another range asked for", {0, 1}, 2, false, {2, 7}, {7}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatedWorker w;
    w.gate.HoldAt(at(c.held));
    for (const int64_t i : c.before) ASSERT_TRUE(w.answers.WaitFor(w.HandOver(at(i), n)));
    std::map<int32_t, int64_t> reads;  // of the requests that matter, by id
    if (c.held_request) reads[w.HandOver(at(c.held), n)] = c.held;
    ASSERT_TRUE(w.gate.WaitUntilHeld());
    for (const int64_t i : c.handed) reads[w.HandOver(at(i), n)] = i;
    w.gate.Release();
    for (const auto& [id, i] : reads) {
      if (c.answered.contains(i)) ASSERT_TRUE(w.answers.WaitFor(id));
    }
    w.worker->WaitUntilSettled();
    EXPECT_EQ(w.worker->PreparedAnswersServed(), c.served);
    EXPECT_EQ(w.worker->PreparedAnswersDropped(), c.dropped);
    // A request after them all: an answer to one replaced would have come before its answer.
    const int32_t last = w.HandOver(0, n);
    ASSERT_TRUE(w.answers.WaitFor(last));
    std::set<int64_t> answered;
    for (const auto& [id, bytes] : w.answers.Whole()) {
      if (!reads.contains(id)) continue;
      const int64_t i = reads.at(id);
      answered.insert(i);
      SCOPED_TRACE(i);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, Slice(w.disk, at(i), n));
    }
    EXPECT_EQ(answered, c.answered);
  }
}

// A worker retired while it reads (its instance closed or released meanwhile) still answers
// that read, and takes no request after it: the hand-over says so, and nothing is answered.
TEST(ReadAhead, ARetiredWorkerAnswersTheReadInProgressAndTakesNoOther) {
  const uint32_t n = 65536;
  GatedWorker w;
  w.gate.HoldAt(0);
  bool taken = false;
  const int32_t in_progress = w.HandOver(0, n, &taken);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(w.gate.WaitUntilHeld());
  w.worker->Retire();
  const int32_t refused = w.HandOver(n, n, &taken);
  EXPECT_FALSE(taken);
  w.gate.Release();
  ASSERT_TRUE(w.answers.WaitFor(in_progress));
  ASSERT_TRUE(w.answers.Whole().at(in_progress));
  EXPECT_EQ(*w.answers.Whole().at(in_progress), Slice(w.disk, 0, n));
  // Once the worker has ended, every datagram it sent is at the peer: none of the refused read.
  w.worker.reset();
  while (const auto d = w.peer.Receive(0ms)) {
    const auto a = DecodeAnswerDatagram(d->bytes);
    ASSERT_TRUE(a);
    EXPECT_NE(a->hdr.ReqId, refused);
  }
}

}  // namespace
}  // namespace ds
