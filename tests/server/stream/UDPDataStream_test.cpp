// The stream server over loopback, driven by a client written on a plain socket, against
// drives that are regular files named by a device map.
#include "server/stream/UDPDataStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "devices/drives/DriveManager.h"
#include "foundation/text/Format.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ManualClock.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::RawAnswer;
using testing::RawClient;
using testing::ReadOptions;
using testing::ServerHarness;

Bytes Slice(const Bytes& disk, int64_t offset, size_t count) {
  const size_t end = std::min(disk.size(), static_cast<size_t>(offset) + count);
  return Bytes(disk.begin() + offset, disk.begin() + static_cast<ptrdiff_t>(end));
}

std::optional<int32_t> AnswerI32(const std::optional<testing::RawAnswer>& a) {
  if (!a || !a->ok) return std::nullopt;
  return DecodeI32Answer(a->payload);
}

struct Session {
  const char* name;
  bool key;
  ReadOptions read;
};

// Every request type, for each option set and packet size; every byte read compared with the
// file.
TEST(StreamServer, EveryRequestTypeUnderEveryOptionSetAndPacketSize) {
  const Session sessions[] = {{"plain", false, {}},
                              {"crc", false, {.hashed = true}},
                              {"compressed", false, {.compressed = true}},
                              {"encrypted", true, {}},
                              {"compressed+encrypted", true, {.hashed = true, .compressed = true}}};
  for (const Session& s : sessions) {
    ServerHarness h({.with_key = s.key});
    const RsaPrivateKey* key = s.key ? &h.private_key() : nullptr;
    for (uint32_t p : {1500u, 9000u, 48000u}) {
      SCOPED_TRACE(std::string(s.name) + " P=" + std::to_string(p));
      RawClient c(h.port(), p);
      ASSERT_TRUE(AnswerI32(c.Send(RawClient::I32(rtConnect, 0))) == std::nullopt);
      ASSERT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
      const auto hs = c.Handshake(key);
      ASSERT_TRUE(hs);
      EXPECT_EQ(c.Encrypted(), s.key);
      EXPECT_EQ(hs->server_version, (TFileVersion{4, 1, 0, 0}));
      EXPECT_EQ(hs->instance, h.server().InstanceId());
      EXPECT_TRUE(c.Send(RawClient::I32(rtSetPacketSize, static_cast<int32_t>(p)))->ok);
      EXPECT_FALSE(c.Send(RawClient::I32(rtSetPacketSize, 1499))->ok);
      EXPECT_EQ(h.server().MaxPacketSize(), p);
      EXPECT_EQ(AnswerI32(c.Send(RawClient::Make(rtDriveCount))), 2);

      // Details: the record names the drive; with a key it comes sealed.
      const auto details = c.Send(RawClient::I32(rtDriveDetails, 1));
      ASSERT_TRUE(details && details->ok);
      Bytes record = details->payload;
      if (s.key) {
        const auto sealed = DecodeSealedDetails(details->payload);
        ASSERT_TRUE(sealed);
        const auto k = h.private_key().DecryptHex(sealed->key_text);
        ASSERT_TRUE(k);
        const auto plain = AesDecrypt(*SessionKeyFromBytes(*k), sealed->sealed);
        ASSERT_TRUE(plain);
        record = *plain;
      }
      const auto rec = DecodeDriveRecord(record);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->device_name, PhysicalDriveName(1));
      EXPECT_EQ(rec->device_size, static_cast<int64_t>(h.disk(1).size()));
      EXPECT_FALSE(c.Send(RawClient::I32(rtDriveDetails, 2))->ok);
      EXPECT_FALSE(c.Send(RawClient::I32(rtDriveDetails, -1))->ok);

      TRequest find;
      find.ReqType = rtFindDrive;
      ASSERT_TRUE(EncodeFindDriveRequest(PhysicalDriveName(1), find));
      EXPECT_EQ(AnswerI32(c.Send(find)), 1);
      ASSERT_TRUE(EncodeFindDriveRequest("\\\\.\\physicaldrive1", find));
      EXPECT_FALSE(c.Send(find)->ok);

      const int32_t inst = c.Open(1, key);
      ASSERT_GE(inst, 2);
      EXPECT_TRUE(c.SetOption(inst, doHashed, s.read.hashed ? 1 : 0));
      EXPECT_TRUE(c.SetOption(inst, doCompressed, s.read.compressed ? 1 : 0));
      EXPECT_TRUE(c.SetOption(inst, doEncryption, -1));
      EXPECT_FALSE(c.SetOption(inst, 3, 1));

      const Bytes& disk = h.disk(1);
      const int64_t size = static_cast<int64_t>(disk.size());
      const uint32_t max = ResponseMaxBytesFor(p);
      struct Read {
        int64_t offset;
        uint32_t count;
      };
      for (const Read r :
           {Read{0, max}, Read{0, max + 1000}, Read{size / 3 - 100, max}, Read{2 * size / 3, 4096},
            Read{size - 1, 100}, Read{size - 700, 4096}, Read{0, 0}}) {
        SCOPED_TRACE(r.offset);
        RawAnswer raw;
        const auto got = c.Read(inst, r.offset, r.count, s.read, &raw);
        if (r.count == 0 && s.key) {
          EXPECT_FALSE(got);  // an encrypted empty answer would make a client loop
          continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Slice(disk, r.offset, std::min(r.count, max)));
      }
      EXPECT_FALSE(c.Read(inst, size, 10, s.read));
      EXPECT_FALSE(c.Read(inst, -512, 10, s.read));
      EXPECT_FALSE(c.Read(inst, INT64_MIN, 10, s.read));

      // Compression is used where it saves, and marked under encryption.
      if (s.read.compressed) {
        RawAnswer raw;
        ASSERT_TRUE(c.Read(inst, 0, 4096, s.read, &raw));  // zeros
        EXPECT_NE(raw.hdr.CompressedTotalDataSize, 0u);
        if (s.key) {
          EXPECT_NE(raw.hdr.CompressedTotalDataSize & kCompressedBeforeEncryption, 0u);
        }
        ASSERT_TRUE(c.Read(inst, size / 3 + 4096, 4096, s.read, &raw));  // random
        if (s.key) {
          EXPECT_EQ(raw.hdr.CompressedTotalDataSize, AesEncryptedLength(4096));
        } else {
          EXPECT_EQ(raw.hdr.CompressedTotalDataSize, 0u);
        }
      }

      TRequest speed;
      speed.ReqType = rtTestDriveSpeed;
      EncodeSpeedTestRequest({inst, 0}, speed);
      const auto bytes = AnswerI32(c.Send(speed));
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, static_cast<int32_t>(p));

      EXPECT_TRUE(c.Send(RawClient::I32(rtSetProgress, 42))->ok);
      EXPECT_EQ(h.server().Progress(), 42);
      EXPECT_TRUE(c.Send(RawClient::I32(rtSetProgress, 101))->ok);
      EXPECT_EQ(h.server().Progress(), 42);
      EXPECT_TRUE(c.Send(RawClient::I32(rtHeartbeat, inst))->ok);

      EXPECT_TRUE(c.Close(inst));
      EXPECT_FALSE(c.Close(inst));
      EXPECT_FALSE(c.Read(inst, 0, 10, s.read));
      EXPECT_FALSE(c.SetOption(inst, doHashed, 1));
      EXPECT_FALSE(c.Send(speed)->ok);
      EXPECT_FALSE(c.Send(RawClient::Make(2000))->ok);
      EXPECT_TRUE(c.Send(RawClient::Make(rtDisconnect))->ok);
      EXPECT_FALSE(c.Send(RawClient::Make(rtDriveCount))->ok);
    }
    EXPECT_EQ(h.server().OpenInstanceCount(), 0);
    EXPECT_EQ(h.server().WorkerCount(), 0);
  }
}

TEST(StreamServer, InstancesNumberFromTwoWithTheirOwnOptionsAndOneClientEntryPerPeer) {
  ServerHarness h;
  EXPECT_TRUE(h.LogHas("Loading Drives..."));
  EXPECT_TRUE(h.LogHas("  Drives Found: 2"));
  EXPECT_TRUE(h.LogHas("  Drive: \\\\.\\PHYSICALDRIVE0       3.00 MB"));
  EXPECT_EQ(h.server().Status(), ssIdle);
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(h.server().Clients().size(), 1u);
  EXPECT_EQ(h.server().Clients()[0].LocalMac, "02:00:00:00:00:01:00:00");
  EXPECT_EQ(c.Open(0), 2);
  EXPECT_EQ(c.Open(0), 3);
  EXPECT_EQ(c.Open(1), 4);
  EXPECT_FALSE(c.Send(RawClient::I32(rtOpenDrive, 2))->ok);
  ASSERT_TRUE(c.SetOption(2, doHashed, 1));
  RawAnswer a2, a3;
  ASSERT_TRUE(c.Read(2, 0, 100, {.hashed = true}, &a2));
  ASSERT_TRUE(c.Read(3, 0, 100, {}, &a3));
  EXPECT_NE(a2.hdr.Hash, 0u);
  EXPECT_EQ(a3.hdr.Hash, 0u);

  // A never-opened instance: refused, logged, no worker made.
  const int32_t workers = h.server().WorkerCount();
  EXPECT_FALSE(c.Read(77, 0, 100));
  EXPECT_TRUE(h.LogHas("Drive Instance 77 Not Found?"));
  EXPECT_EQ(h.server().WorkerCount(), workers);

  // The instance GUID is a random one of version 4.
  EXPECT_EQ(h.server().InstanceId()[7] & 0xF0, 0x40);
  EXPECT_EQ(h.server().InstanceId()[8] & 0xC0, 0x80);

  // An open asked again under the same id (its answer was lost) is the same instance.
  const int32_t before = h.server().OpenInstanceCount();
  const int32_t first = c.Open(0);
  c.ReuseLastId();
  EXPECT_EQ(c.Open(0), first);
  EXPECT_EQ(h.server().OpenInstanceCount(), before + 1);
  ASSERT_TRUE(c.Close(first));
}

// One client holds at most its share of the instances, so others can still open; the server
// as a whole holds at most kMaxOpenInstances. A refused open says why in the log; closing
// one makes room again.
TEST(StreamServer, InstanceLimitsPerClientAndInAll) {
  ServerHarness h;
  static_assert(kMaxOpenInstances % kMaxInstancesPerClient == 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  const int32_t shares = kMaxOpenInstances / kMaxInstancesPerClient;
  for (int32_t i = 0; i <= shares; ++i) {
    clients.push_back(std::make_unique<RawClient>(h.port()));
    ASSERT_TRUE(clients.back()->Handshake());
  }
  RawClient& greedy = *clients[0];
  std::vector<int32_t> held;
  for (int32_t i = 0; i < kMaxInstancesPerClient; ++i) {
    held.push_back(greedy.Open(i % 2));
    ASSERT_NE(held.back(), 0) << i;
  }
  EXPECT_EQ(greedy.Open(0), 0);
  EXPECT_TRUE(h.LogHas(
      Sprintf("Open Refused - this client holds %d instances, the most one client may hold "
              "[Peer IP: 127.0.0.1 Port: %d]",
              kMaxInstancesPerClient, greedy.port())));
  for (int32_t k = 1; k < shares; ++k)
    for (int32_t i = 0; i < kMaxInstancesPerClient; ++i) ASSERT_NE(clients[k]->Open(1), 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  RawClient& late = *clients[shares];
  EXPECT_EQ(late.Open(1), 0);
  EXPECT_TRUE(h.LogHas(
      Sprintf("Open Refused - %d instances are open, the most the server holds [Peer IP: 127.0.0.1 "
              "Port: %d]",
              kMaxOpenInstances, late.port())));
  EXPECT_EQ(late.Open(9), 0);
  EXPECT_TRUE(h.LogHas(
      Sprintf("Open Refused - no drive has index 9 [Peer IP: 127.0.0.1 Port: %d]", late.port())));
  ASSERT_TRUE(greedy.Close(held[0]));
  EXPECT_NE(late.Open(1), 0);
  EXPECT_EQ(greedy.Open(1), 0) << "the place went to another client";
}

// The server's own rules: the handshake gate, the opener's instances, stop.
TEST(StreamServer, PeersAreServedOnlyWhatTheirHandshakeAndTheirInstancesAllow) {
  ServerHarness h;
  RawClient a(h.port()), b(h.port());
  // Before a handshake only connect, disconnect and the handshake are served.
  EXPECT_TRUE(b.Send(RawClient::Make(rtConnect))->ok);
  for (uint16_t type : {rtDriveCount, rtSetPacketSize, rtStopServer, rtOpenDrive, rtHeartbeat})
    EXPECT_FALSE(b.Send(RawClient::I32(type, 1500))->ok) << type;
  EXPECT_EQ(h.server().MaxPacketSize(), kDefaultPacketSize);
  EXPECT_NE(h.server().Status(), ssStopped);

  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(b.Handshake());
  const int32_t inst = a.Open(0);
  // Another peer's first read makes no worker: the opener's reads stay its own.
  EXPECT_FALSE(b.Read(inst, 0, 10));
  EXPECT_TRUE(h.LogHas("Invalid Read Request?"));
  EXPECT_EQ(h.server().WorkerCount(), 0);
  ASSERT_TRUE(a.Read(inst, 0, 10));
  // Another peer: no read, close, options or speed test of a's instance.
  EXPECT_FALSE(b.Read(inst, 0, 10));
  EXPECT_TRUE(h.LogHas("Invalid Read Request?"));
  EXPECT_FALSE(b.SetOption(inst, doHashed, 1));
  EXPECT_FALSE(b.Close(inst));
  TRequest speed;
  speed.ReqType = rtTestDriveSpeed;
  EncodeSpeedTestRequest({inst, 0}, speed);
  EXPECT_FALSE(b.Send(speed)->ok);
  const auto back = a.Read(inst, 0, 10);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Slice(h.disk(0), 0, 10));

  // Stop: from a plain session while no key file exists; with one only from an encrypted one.
  h.SetKeyFile(true);
  EXPECT_FALSE(b.Send(RawClient::Make(rtStopServer))->ok);
  EXPECT_NE(h.server().Status(), ssStopped);
  RawClient e(h.port());
  ASSERT_TRUE(e.Handshake(&h.private_key()));
  EXPECT_TRUE(e.Encrypted());
  EXPECT_TRUE(e.Send(RawClient::Make(rtStopServer))->ok);
  EXPECT_EQ(h.server().Status(), ssStopped);
  h.SetKeyFile(false);
  EXPECT_TRUE(b.Send(RawClient::Make(rtStopServer))->ok);
  // A key file that is no key: nothing is sent in clear.
  std::ofstream(h.folder() / "public_key.pem") << "not a key";
  EXPECT_FALSE(b.Handshake());
  EXPECT_FALSE(b.Send(RawClient::I32(rtDriveDetails, 0))->ok);
  EXPECT_FALSE(b.Send(RawClient::I32(rtOpenDrive, 0))->ok);
}

TEST(StreamServer, ASpeedTestIsCappedAndItsAnswerSaturates) {
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t inst = c.Open(1);
  TRequest speed;
  speed.ReqType = rtTestDriveSpeed;
  EncodeSpeedTestRequest({inst, 30}, speed);
  const auto bytes = AnswerI32(c.Send(speed));
  ASSERT_TRUE(bytes);
  EXPECT_GE(*bytes, static_cast<int32_t>(kDefaultPacketSize));
  // Past the end the reads give 0 bytes: never more than the drive.
  EXPECT_LE(*bytes, static_cast<int32_t>(h.disk(1).size()));
  // A huge test time is cut to the cap: the answer comes within the client's time-out.
  EncodeSpeedTestRequest({inst, INT32_MAX}, speed);
  EXPECT_TRUE(AnswerI32(c.Send(speed, 30000)));
}

// A silent peer's instance and worker are released once 5 minutes passed, at the next request
// of anyone; a peer that keeps talking keeps its own.
TEST(StreamServer, InstancesOfSilentPeersAreReleased) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient gone(h.port()), alive(h.port());
  ASSERT_TRUE(gone.Handshake());
  ASSERT_TRUE(alive.Handshake());
  const int32_t g = gone.Open(0);
  const int32_t a = alive.Open(1);
  ASSERT_TRUE(gone.Read(g, 0, 1000));
  ASSERT_TRUE(alive.Read(a, 0, 1000));
  // The vanished client's last read goes out to nobody.
  TRequest r;
  r.ReqType = rtReadData;
  EncodeReadDataRequest({g, 4096, 100000}, r);
  gone.SendOnly(r);
  // Its last word: the listener has handled the read once this is answered.
  ASSERT_TRUE(gone.Send(RawClient::I32(rtHeartbeat, g))->ok);
  EXPECT_EQ(h.server().OpenInstanceCount(), 2);
  EXPECT_EQ(h.server().WorkerCount(), 2);
  clock.Advance(kSilentPeerMs - 1000);
  ASSERT_TRUE(alive.Send(RawClient::I32(rtHeartbeat, a))->ok);
  EXPECT_EQ(h.server().OpenInstanceCount(), 2);
  clock.Advance(1000);
  ASSERT_TRUE(alive.Read(a, 0, 10));
  EXPECT_EQ(h.server().OpenInstanceCount(), 1);
  EXPECT_EQ(h.server().WorkerCount(), 1);
  EXPECT_TRUE(alive.Send(RawClient::Make(rtDriveCount))->ok);
}

// A peer that vanishes is released by the server's own timer, without any request coming.
TEST(StreamServer, InstancesOfSilentPeersAreReleasedWithoutARequest) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient gone(h.port());
  ASSERT_TRUE(gone.Handshake());
  const int32_t g = gone.Open(0);
  ASSERT_TRUE(gone.Read(g, 0, 1000));
  EXPECT_EQ(h.server().WorkerCount(), 1);
  clock.Advance(kSilentPeerMs + kReleaseCheckMs);
  // The timer runs on its own thread: wait for it (CTest's time-out ends a test whose release
  // never comes).
  while (h.server().OpenInstanceCount() != 0 || h.server().WorkerCount() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(gone.Read(g, 0, 10));
}

// The speed test runs beside the listener: other clients are served while it runs (the
// manual clock does not move, so the test would run for ever on the listener), the same test
// asked again is not run twice, and the instance is read again once it answered.
TEST(StreamServer, ASpeedTestHoldsUpNoOtherRequest) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient tester(h.port()), other(h.port());
  ASSERT_TRUE(tester.Handshake());
  ASSERT_TRUE(other.Handshake());
  const int32_t inst = tester.Open(1);
  TRequest speed;
  speed.ReqType = rtTestDriveSpeed;
  EncodeSpeedTestRequest({inst, 1000}, speed);
  tester.SendOnly(speed);
  tester.ReuseLastId();
  tester.SendOnly(speed);
  EXPECT_EQ(AnswerI32(other.Send(RawClient::Make(rtDriveCount))), 2);
  const int32_t o = other.Open(0);
  const auto got = other.Read(o, 4096, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Slice(h.disk(0), 4096, 4096));
  // The clock may move before the worker took the test's start: move it until the answer
  // comes, then no more.
  std::optional<Bytes> answer;
  while (!answer) {
    clock.Advance(1000);
    answer = tester.ReceiveUnsolicited(100);
  }
  const auto datagram = DecodeAnswerDatagram(*answer);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->hdr.PacketType, ptOk);
  const auto back = tester.Read(inst, 0, 4096);
  ASSERT_TRUE(back) << "a second speed test would still hold the worker";
  EXPECT_EQ(*back, Slice(h.disk(1), 0, 4096));
}

// Handshakes from ever new peers (forged ones, say) keep the client list at its size: the
// peer heard from least recently goes first, never one that owns an instance.
TEST(StreamServer, TheClientListIsCappedAndKeepsThePeersThatOwnInstances) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock, .max_clients = 4});
  RawClient owner(h.port()), a(h.port()), b(h.port()), c(h.port());
  ASSERT_TRUE(owner.Handshake());
  const int32_t inst = owner.Open(0);
  ASSERT_NE(inst, 0);
  for (RawClient* k : {&a, &b, &c}) {
    clock.Advance(1000);
    ASSERT_TRUE(k->Handshake());
  }
  clock.Advance(1000);
  ASSERT_TRUE(a.Send(RawClient::Make(rtDriveCount))->ok);  // a is heard from again
  EXPECT_EQ(h.server().Clients().size(), 4u);

  // A fifth peer: b, the least recently heard without an instance, makes room.
  clock.Advance(1000);
  RawClient d(h.port());
  ASSERT_TRUE(d.Handshake());
  EXPECT_EQ(h.server().Clients().size(), 4u);
  EXPECT_FALSE(b.Send(RawClient::Make(rtDriveCount))->ok);
  for (RawClient* k : {&a, &c, &d, &owner})
    EXPECT_TRUE(k->Send(RawClient::Make(rtDriveCount))->ok) << k->port();

  // A flood of new peers: the list stays at its size, and the owner, silent all along, still
  // reads and closes its instance.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(10);
    RawClient forged(h.port());
    ASSERT_TRUE(forged.Handshake()) << i;
    EXPECT_LE(h.server().Clients().size(), 4u);
  }
  const auto got = owner.Read(inst, 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Slice(h.disk(0), 0, 4096));
  EXPECT_TRUE(owner.Close(inst));
  // b handshakes again and is served again.
  ASSERT_TRUE(b.Handshake());
  EXPECT_TRUE(b.Send(RawClient::Make(rtDriveCount))->ok);
}

// Open, read and close in a loop: each closed instance releases its worker and device, so the
// memory stays flat. The count is smaller under ThreadSanitizer, which runs it far slower.
TEST(StreamServer, OpenReadCloseCyclesLeaveNothingBehind) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kCycles = 2500;
#else
  constexpr int kCycles = 10000;
#endif
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  auto rss_kib = [] {
    std::ifstream f("/proc/self/statm");
    long pages_total = 0, pages_resident = 0;
    f >> pages_total >> pages_resident;
    return pages_resident * 4;
  };
  long warm = 0;
  for (int i = 0; i < kCycles; ++i) {
    const int32_t inst = c.Open(i % 2);
    ASSERT_NE(inst, 0) << i;
    const auto got = c.Read(inst, (i * 4096) % (1 << 20), 4096);
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(c.Close(inst)) << i;
    if (i == 300) warm = rss_kib();
  }
  EXPECT_EQ(h.server().OpenInstanceCount(), 0);
  EXPECT_EQ(h.server().WorkerCount(), 0);
  // Each leaked worker would hold 4.6 MiB: the growth after warming up stays far below one
  // cycle's share of the run.
  EXPECT_LT(rss_kib() - warm, 64 * 1024) << "KiB grew after " << kCycles << " cycles";
}

TEST(StreamServer, SixteenClientsReadTheirInstancesAtOnce) {
  ServerHarness h;
  constexpr int kClients = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      RawClient c(h.port(), t % 2 ? 9000 : 48000);
      const size_t d = static_cast<size_t>(t % 2);
      const ReadOptions o{.hashed = t % 3 == 0, .compressed = t % 4 == 0};
      if (!c.Handshake()) return void(++failures);
      const int32_t inst = c.Open(static_cast<int32_t>(d));
      if (inst == 0 || !c.SetOption(inst, doHashed, o.hashed) ||
          !c.SetOption(inst, doCompressed, o.compressed))
        return void(++failures);
      const Bytes& disk = h.disk(d);
      const uint32_t step = ResponseMaxBytesFor(t % 2 ? 9000 : 48000);
      for (size_t off = 0; off < disk.size(); off += step) {
        const auto got = c.Read(inst, static_cast<int64_t>(off), step, o);
        if (!got || *got != Slice(disk, static_cast<int64_t>(off), step)) return void(++failures);
      }
      if (!c.Close(inst)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), 0);
}

// Sectors the device refuses come as zeros; the rest of the read is the drive's, and the
// server goes on serving.
TEST(StreamServer, UnreadableSectorsAreAnsweredAsZeros) {
  const int64_t base = (1 << 20) + 8192;  // random bytes
  ServerHarness h({.fake_layer = true, .bad_sectors = {base / 512 + 3, base / 512 + 40}});
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t inst = c.Open(0);
  const auto got = c.Read(inst, base, 64 * 1024);
  ASSERT_TRUE(got);
  Bytes expected = Slice(h.disk(0), base, 64 * 1024);
  std::fill_n(expected.begin() + 3 * 512, 512, 0);
  std::fill_n(expected.begin() + 40 * 512, 512, 0);
  EXPECT_EQ(*got, expected);
  // The server goes on serving, the same instance included.
  const auto again = c.Read(inst, 0, 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Slice(h.disk(0), 0, 4096));
  RawClient other(h.port());
  ASSERT_TRUE(other.Handshake());
  EXPECT_EQ(AnswerI32(other.Send(RawClient::Make(rtDriveCount))), 2);
}

// AddDevice lets the registered class of a kind scan again: its entries are appended to the
// list the clients see.
TEST(StreamServer, AddDeviceAppendsTheEntriesOfTheRegisteredKind) {
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  ASSERT_EQ(AnswerI32(c.Send(RawClient::Make(rtDriveCount))), 2);
  h.server().AddDevice(TDriveDataEntPhysicalStub::StaticClass());
  EXPECT_EQ(AnswerI32(c.Send(RawClient::Make(rtDriveCount))), 4);
  const auto drives = h.server().DrvMgr().Drives();
  ASSERT_EQ(drives.size(), 4U);
  EXPECT_EQ(drives[2]->ddeDeviceName(), drives[0]->ddeDeviceName());
  EXPECT_EQ(drives[3]->ddeDeviceName(), drives[1]->ddeDeviceName());
}

}  // namespace
}  // namespace ds
