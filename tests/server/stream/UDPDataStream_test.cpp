// The stream server over loopback, driven by a client written on a plain socket, against
// drives that are regular files named by a device map.
#include "server/stream/UDPDataStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DS_SANITIZED_HEAP 1
#endif
#endif
#if !defined(DS_SANITIZED_HEAP) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define DS_SANITIZED_HEAP 1
#endif
#if DS_SANITIZED_HEAP
#include <sanitizer/allocator_interface.h>
#endif

#include "devices/drives/DriveManager.h"
#include "foundation/text/Format.h"
#include "platform/fake/FakeUdpNetwork.h"
#include "tests/server/ServerHarness.h"
#include "tests/server/support/ForgedSender.h"
#include "tests/server/support/ReadSessions.h"
#include "tests/support/ManualClock.h"
#include "tests/support/StreamBytes.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::ForgedSender;
using testing::RawAnswer;
using testing::RawClient;
using testing::ReadOptions;
using testing::ServerHarness;
using testing::Session;

Bytes Slice(const Bytes& disk, int64_t offset, size_t count) {
  const size_t end = std::min(disk.size(), static_cast<size_t>(offset) + count);
  return Bytes(disk.begin() + offset, disk.begin() + static_cast<ptrdiff_t>(end));
}

std::optional<int32_t> AnswerI32(const std::optional<testing::RawAnswer>& a) {
  if (!a || !a->ok) return std::nullopt;
  return DecodeI32Answer(a->payload);
}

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
    // Each packet size's client sends from an address of its own: the requests that name its
    // closed instance at the end spend that address's budget of misses, not the next one's.
    uint32_t ip = 0x7F000001;
    for (uint32_t p : {1500u, 9000u, 48000u}) {
      SCOPED_TRACE(std::string(s.name) + " P=" + std::to_string(p));
      RawClient c(h.port(), p, ip++);
      ASSERT_TRUE(AnswerI32(c.Send(RawClient::I32(rtConnect, 0))) == std::nullopt);
      ASSERT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
      const auto hs = c.Handshake(key);
      ASSERT_TRUE(hs);
      EXPECT_EQ(c.Encrypted(), s.key);
      EXPECT_EQ(hs->server_version, (TFileVersion{4, 1, 0, 0}));
      EXPECT_EQ(hs->instance, h.server().InstanceId());
      EXPECT_TRUE(c.Send(RawClient::I32(rtSetPacketSize, static_cast<int32_t>(p)))->ok);
      EXPECT_FALSE(c.Send(RawClient::I32(rtSetPacketSize, 1499))->ok);
      EXPECT_EQ(h.server().MaxPacketSize(c.address()), p);
      EXPECT_EQ(AnswerI32(c.Send(RawClient::Make(rtDriveCount))), 2);

      // Details: the record names the drive; with a key it comes encrypted.
      const auto details = c.Send(RawClient::I32(rtDriveDetails, 1));
      ASSERT_TRUE(details && details->ok);
      Bytes record = details->payload;
      if (s.key) {
        const auto keyed = DecodeKeyedDetails(details->payload);
        ASSERT_TRUE(keyed);
        const auto k = h.private_key().DecryptHex(keyed->key_text);
        ASSERT_TRUE(k);
        const auto plain = AesDecrypt(*SessionKeyFromBytes(*k), keyed->block);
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

      // Compression is used where it saves; never under encryption, where the length
      // would tell how the data compresses.
      if (s.read.compressed) {
        RawAnswer raw;
        ASSERT_TRUE(c.Read(inst, 0, 4096, s.read, &raw));  // zeros
        if (s.key) {
          EXPECT_EQ(raw.hdr.CompressedTotalDataSize, AesEncryptedLength(4096));
        } else {
          EXPECT_NE(raw.hdr.CompressedTotalDataSize, 0u);
          EXPECT_LT(raw.hdr.CompressedTotalDataSize, 4096u);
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

TEST(StreamServer, InstancesHaveRandomNumbersAndTheirOwnOptionsAndOneClientEntryPerPeer) {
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
  // Each open, also of the same drive, gives a new number; none is 0, 1 or in sequence
  // (a run of three in sequence by chance: about once in 10^18).
  const int32_t i0 = c.Open(0), i1 = c.Open(0), i2 = c.Open(1);
  for (const int32_t i : {i0, i1, i2}) EXPECT_GE(i, 2);
  EXPECT_NE(i0, i1);
  EXPECT_NE(i1, i2);
  EXPECT_FALSE(i1 == i0 + 1 && i2 == i1 + 1);
  EXPECT_FALSE(c.Send(RawClient::I32(rtOpenDrive, 2))->ok);
  ASSERT_TRUE(c.SetOption(i0, doHashed, 1));
  RawAnswer a0, a1;
  ASSERT_TRUE(c.Read(i0, 0, 100, {.hashed = true}, &a0));
  ASSERT_TRUE(c.Read(i1, 0, 100, {}, &a1));
  EXPECT_NE(a0.hdr.Hash, 0u);
  EXPECT_EQ(a1.hdr.Hash, 0u);

  // A never-opened instance: refused, logged, no worker made.
  const int32_t workers = h.server().WorkerCount();
  const int32_t never = i0 == 77 || i1 == 77 || i2 == 77 ? 78 : 77;
  EXPECT_FALSE(c.Read(never, 0, 100));
  EXPECT_TRUE(h.LogHas("Drive Instance " + std::to_string(never) + " Not Found?"));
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
  // The same id for another drive is no repeat (a new client process on the port of one that
  // vanished counts its ids from the start again): it opens that drive, not the old instance.
  c.ReuseLastId();
  const int32_t other = c.Open(1);
  ASSERT_NE(other, 0);
  EXPECT_NE(other, first);
  EXPECT_EQ(h.server().OpenInstanceCount(), before + 2);
  const auto read = c.Read(other, 0, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Slice(h.disk(1), 0, 100));
  ASSERT_TRUE(c.Close(other));
  ASSERT_TRUE(c.Close(first));
}

// A close asked again under its id (its answer was lost) finds the instance gone and succeeds
// all the same, for the peer that closed it and that instance only, while the close is among
// the last kRecentCloses. Anything else is refused and logged as a close of an instance that
// is not open.
TEST(StreamServer, ACloseAskedAgainUnderItsIdSucceedsForItsPeerAndInstanceOnly) {
  struct Case {
    const char* name;
    bool other_peer;    // asked by another socket than the one that closed it
    bool new_id;        // under another id than the close
    bool never_opened;  // naming an instance that was never opened
    bool later_closes;  // after kRecentCloses other closes
    int32_t tries;      // how often it is asked
    bool ok;
  };
  const Case cases[] = {
      {"the owner, the same id", false, false, false, false, 1, true},
      {"the owner, the same id, two answers lost", false, false, false, false, 2, true},
      {"the owner, a new id", false, true, false, false, 1, false},
      {"another peer, the same id", true, false, false, false, 1, false},
      {"the owner, the same id, an instance never opened", false, false, true, false, 1, false},
      {"the owner, the same id, after as many later closes as are kept", false, false, false, true,
       1, false},
  };
  ServerHarness h;
  constexpr int32_t kCloseId = 5000;
  // Each case from a host of its own (127.0.0.10, .11, ...): the log writes a few lines a second
  // of one kind for one host.
  uint32_t host = 0x7F00000A;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient owner(h.port(), kDefaultPacketSize, host), other(h.port(), kDefaultPacketSize, host);
    ++host;
    ASSERT_TRUE(owner.Handshake());
    ASSERT_TRUE(other.Handshake());
    const int32_t instance = owner.Open(0);
    ASSERT_NE(instance, 0);
    owner.SetNextReqId(kCloseId);
    ASSERT_TRUE(owner.Close(instance));
    if (c.later_closes) {
      for (size_t i = 0; i < kRecentCloses; ++i) ASSERT_TRUE(owner.Close(owner.Open(1))) << i;
    }
    // Instance numbers are at least 2, so this one differs and is another's only by a chance
    // of about one in 2^31.
    const int32_t target = c.never_opened ? instance ^ 1 : instance;
    RawClient& sender = c.other_peer ? other : owner;
    for (int32_t t = 0; t < c.tries; ++t) {
      sender.SetNextReqId(c.new_id ? kCloseId + 1 : kCloseId);
      EXPECT_EQ(sender.Close(target), c.ok) << "try " << t;
    }
    EXPECT_EQ(h.LogHas(Sprintf("Drive Instance %u Not Found?", static_cast<uint32_t>(target))),
              !c.ok);
    EXPECT_EQ(h.server().OpenInstanceCount(), 0);
  }
}

// One address holds at most its share of the instances, over all its ports, so other hosts
// can still open; the server as a whole holds at most kMaxOpenInstances. A refused open says
// why in the log; closing one makes room again. Each host is an address of its own in 127/8.
TEST(StreamServer, InstanceLimitsPerAddressAndInAll) {
  ServerHarness h;
  static_assert(kMaxOpenInstances % kMaxInstancesPerAddress == 0);
  static_assert(kMaxInstancesPerAddress % 2 == 0);
  const int32_t shares = kMaxOpenInstances / kMaxInstancesPerAddress;
  const auto host = [](int32_t k) { return 0x7F000002u + static_cast<uint32_t>(k); };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int32_t k = 0; k <= shares; ++k) {
    clients.push_back(std::make_unique<RawClient>(h.port(), kDefaultPacketSize, host(k)));
    ASSERT_TRUE(clients.back()->Handshake());
  }
  // The greedy host opens through two ports, half its share each.
  RawClient& greedy = *clients[0];
  RawClient greedy2(h.port(), kDefaultPacketSize, host(0));
  ASSERT_TRUE(greedy2.Handshake());
  std::vector<int32_t> held;
  for (int32_t i = 0; i < kMaxInstancesPerAddress; ++i) {
    held.push_back((i % 2 ? greedy2 : greedy).Open(i % 2));
    ASSERT_NE(held.back(), 0) << i;
  }
  EXPECT_EQ(greedy.Open(0), 0);
  EXPECT_TRUE(h.LogHas(
      Sprintf("Open Refused - this address holds %d instances, the most one address may hold "
              "[Peer IP: 127.0.0.2 Port: %d]",
              kMaxInstancesPerAddress, greedy.port())));
  // A third port of the same host does no better.
  RawClient greedy3(h.port(), kDefaultPacketSize, host(0));
  ASSERT_TRUE(greedy3.Handshake());
  EXPECT_EQ(greedy3.Open(1), 0);
  for (int32_t k = 1; k < shares; ++k)
    for (int32_t i = 0; i < kMaxInstancesPerAddress; ++i) ASSERT_NE(clients[k]->Open(1), 0);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxOpenInstances);
  RawClient& late = *clients[shares];
  EXPECT_EQ(late.Open(1), 0);
  EXPECT_TRUE(h.LogHas(Sprintf(
      "Open Refused - %d instances are open, the most the server holds [Peer IP: %s Port: %d]",
      kMaxOpenInstances, IpToText(host(shares)), late.port())));
  EXPECT_EQ(late.Open(9), 0);
  EXPECT_TRUE(h.LogHas(Sprintf("Open Refused - no drive has index 9 [Peer IP: %s Port: %d]",
                               IpToText(host(shares)), late.port())));
  ASSERT_TRUE(greedy.Close(held[0]));
  EXPECT_NE(late.Open(1), 0);
  EXPECT_EQ(greedy2.Open(1), 0) << "the place went to another host";
}

// A stop is final: the shells end on it when its event reaches them (reading the status
// then), so nothing served after it (a handshake, a read) takes its place meanwhile.
TEST(StreamServer, AStopStaysTheStatusWhateverIsServedAfterIt) {
  ServerHarness h;
  RawClient a(h.port()), c(h.port());
  ASSERT_TRUE(a.Handshake());
  const int32_t inst = a.Open(0);
  ASSERT_GE(inst, 2);
  ASSERT_TRUE(a.Read(inst, 0, 10));
  EXPECT_TRUE(a.Send(RawClient::Make(rtStopServer))->ok);
  EXPECT_EQ(h.server().Status(), ssStopped);
  EXPECT_TRUE(c.Handshake());
  EXPECT_TRUE(a.Read(inst, 10, 10));
  EXPECT_TRUE(a.Close(inst));
  EXPECT_EQ(h.server().Status(), ssStopped);
}

// The server's own rules: the handshake gate, the opener's instances, stop.
TEST(StreamServer, PeersAreServedOnlyWhatTheirHandshakeAndTheirInstancesAllow) {
  ServerHarness h;
  RawClient a(h.port()), b(h.port());
  // Before a handshake only connect, disconnect and the handshake are served.
  EXPECT_TRUE(b.Send(RawClient::Make(rtConnect))->ok);
  for (uint16_t type : {rtDriveCount, rtSetPacketSize, rtStopServer, rtOpenDrive, rtHeartbeat})
    EXPECT_FALSE(b.Send(RawClient::I32(type, 1500))->ok) << type;
  EXPECT_EQ(h.server().MaxPacketSize(b.address()), kDefaultPacketSize);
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

  // Stop: from a handshaken peer; with a key file only from this machine, as these peers are
  // (WithAKeyFileOnlyThisMachineStopsTheServer has the others).
  h.SetKeyFile(true);
  EXPECT_TRUE(b.Send(RawClient::Make(rtStopServer))->ok);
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
  // A huge test time is cut to the cap: the answer comes within the client's time-out. (From
  // another address: this one has less than the cap of its test time left.)
  RawClient other(h.port(), kDefaultPacketSize, 0x7F000002);
  ASSERT_TRUE(other.Handshake());
  EncodeSpeedTestRequest({other.Open(1), INT32_MAX}, speed);
  EXPECT_TRUE(AnswerI32(other.Send(speed, 30000)));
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

// Peers that fall silent one after the other are each released at the first request after
// their own 5 minutes, whoever sends it; the peer that keeps talking keeps its instance.
TEST(StreamServer, PeersFallingSilentInTurnAreEachReleasedAtTheNextRequest) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock});
  RawClient first(h.port()), second(h.port()), alive(h.port());
  ASSERT_TRUE(first.Handshake());
  ASSERT_TRUE(alive.Handshake());
  const int32_t f = first.Open(0);
  const int32_t a = alive.Open(1);
  ASSERT_TRUE(first.Read(f, 0, 512));
  ASSERT_TRUE(alive.Read(a, 0, 512));  // used: only the silent-peer release applies
  clock.Advance(kSilentPeerMs / 3);
  ASSERT_TRUE(second.Handshake());
  const int32_t s = second.Open(0);
  ASSERT_TRUE(second.Read(s, 0, 512));
  const auto heartbeat = [&] { ASSERT_TRUE(alive.Send(RawClient::I32(rtHeartbeat, a))->ok); };
  struct Step {
    uint64_t advance;
    int32_t open;  // instances open after the next request
  };
  const Step steps[] = {
      {kSilentPeerMs / 3, 3},      // nobody silent yet
      {kSilentPeerMs / 3 - 1, 3},  // the first peer 1 ms short of its silence
      {1, 2},                      // the first peer's time is up
      {kSilentPeerMs / 3 - 1, 2},  // the second 1 ms short
      {1, 1},                      // the second's time is up
  };
  for (const Step& step : steps) {
    clock.Advance(step.advance);
    heartbeat();
    EXPECT_EQ(h.server().OpenInstanceCount(), step.open) << clock.NowMs();
  }
  EXPECT_FALSE(first.Read(f, 0, 512));
  EXPECT_FALSE(second.Read(s, 0, 512));
  EXPECT_TRUE(alive.Read(a, 0, 512));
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
// manual clock does not move and the drive is too large to be read to its end meanwhile, so
// the test would run for ever on the listener), the same test asked again is not run twice,
// and the instance is read again once it answered.
TEST(StreamServer, ASpeedTestHoldsUpNoOtherRequest) {
  testing::TempFolder outside;
  const std::string big = (outside.path() / "big.img").string();
  { std::ofstream(big).put('\0'); }
  std::filesystem::resize_file(big, uint64_t{1} << 40);  // sparse
  testing::ManualClock clock;
  ServerHarness h(
      {.clock = &clock, .map_extra = "PHYSICALDRIVE2 = " + big + "\n", .extra_drives = 1});
  RawClient tester(h.port()), other(h.port());
  ASSERT_TRUE(tester.Handshake());
  ASSERT_TRUE(other.Handshake());
  const int32_t inst = tester.Open(2);
  TRequest speed;
  speed.ReqType = rtTestDriveSpeed;
  EncodeSpeedTestRequest({inst, 1000}, speed);
  tester.SendOnly(speed);
  tester.ReuseLastId();
  tester.SendOnly(speed);
  EXPECT_EQ(AnswerI32(other.Send(RawClient::Make(rtDriveCount))), 3);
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
  EXPECT_EQ(*back, Bytes(4096, 0));
}

// An open whose device hangs (a file system that does not answer, a dying disk) holds up only
// itself: another client's reads and requests are served meanwhile, the open asked again under
// its id does not open the device a second time, and once the device answers the open
// completes with its answer.
TEST(StreamServer, AnOpenThatHangsHoldsUpNoOtherClient) {
  testing::OpenGate gate;
  ServerHarness h({.fake_layer = true, .open_gate = &gate});
  // A server that opened on its listener would wait at the gate for ever: the gate opens
  // before the server goes, so that such a test fails instead of hanging.
  struct ReleaseAtEnd {
    testing::OpenGate& gate;
    ~ReleaseAtEnd() { gate.Release(); }
  } release_at_end{gate};
  RawClient reader(h.port()), opener(h.port());
  ASSERT_TRUE(reader.Handshake());
  ASSERT_TRUE(opener.Handshake());
  const int32_t inst = reader.Open(0);
  ASSERT_NE(inst, 0);
  gate.Hold();
  const TRequest open = RawClient::I32(rtOpenDrive, 1);
  opener.SendOnly(open);
  ASSERT_TRUE(gate.WaitForOpens(1));
  for (int32_t i = 0; i < 8; ++i) {
    const auto got = reader.Read(inst, i * 65536, 4096);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, Slice(h.disk(0), i * 65536, 4096)) << i;
  }
  EXPECT_EQ(AnswerI32(reader.Send(RawClient::Make(rtDriveCount))), 2);
  // Asked again while the device hangs: served before the read that follows it, and no second
  // open.
  opener.ReuseLastId();
  opener.SendOnly(open);
  ASSERT_TRUE(reader.Read(inst, 0, 4096));
  EXPECT_EQ(gate.Opens(), 1);
  EXPECT_EQ(h.server().OpenInstanceCount(), 1);
  gate.Release();
  // The answer of the completed open, to a third try under the same id (sent before or after
  // it completes): one instance, on the drive asked for.
  opener.ReuseLastId();
  const auto answer = opener.Send(open);
  ASSERT_TRUE(answer && answer->ok);
  const auto opened = DecodeOpenDriveAnswer(answer->payload);
  ASSERT_TRUE(opened);
  EXPECT_EQ(gate.Opens(), 1);
  EXPECT_EQ(h.server().OpenInstanceCount(), 2);
  const auto got = opener.Read(opened->instance, 512, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Slice(h.disk(1), 512, 4096));
}

// A close whose instance's worker is inside a read that hangs is answered at once, and so is
// everything else: the worker answers that read and ends off the listener.
TEST(StreamServer, ACloseWhileItsReadHangsHoldsUpNoOtherRequest) {
  testing::OpenGate gate;
  ServerHarness h({.fake_layer = true, .open_gate = &gate});
  struct ReleaseAtEnd {
    testing::OpenGate& gate;
    ~ReleaseAtEnd() { gate.Release(); }
  } release_at_end{gate};
  RawClient reader(h.port()), other(h.port());
  ASSERT_TRUE(reader.Handshake());
  ASSERT_TRUE(other.Handshake());
  const int32_t inst = reader.Open(0);
  ASSERT_NE(inst, 0);
  gate.HoldReads();
  TRequest read;
  read.ReqType = rtReadData;
  EncodeReadDataRequest({inst, 0, 4096}, read);
  reader.SendOnly(read);
  ASSERT_TRUE(gate.WaitForReads(1));
  EXPECT_TRUE(reader.Close(inst));
  EXPECT_EQ(AnswerI32(other.Send(RawClient::Make(rtDriveCount))), 2);
  EXPECT_EQ(h.server().OpenInstanceCount(), 0);
  EXPECT_EQ(h.server().WorkerCount(), 0);
}

// Handshakes from ever new peers (forged ones, say) keep the client list at its size: the
// peer heard from least recently goes first, never one that owns an instance or was heard
// from in the last minute; when none may go, the newcomer is refused and the log says why.
TEST(StreamServer, TheClientListIsCappedAndKeepsThePeersThatOwnInstances) {
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock, .max_clients = 4});
  RawClient owner(h.port()), a(h.port()), b(h.port()), c(h.port());
  ASSERT_TRUE(owner.Handshake());
  const int32_t inst = owner.Open(0);
  ASSERT_NE(inst, 0);
  ASSERT_TRUE(owner.SetOption(inst, doHashed, 0));  // used: it stays open while silent
  for (RawClient* k : {&a, &b, &c}) {
    clock.Advance(1000);
    ASSERT_TRUE(k->Handshake());
  }
  // Everyone is quiet for more than a minute; then a is heard from again.
  clock.Advance(kRecentPeerMs);
  ASSERT_TRUE(a.Send(RawClient::Make(rtDriveCount))->ok);
  EXPECT_EQ(h.server().Clients().size(), 4u);

  // A fifth peer: b, the least recently heard without an instance, makes room.
  clock.Advance(1000);
  RawClient d(h.port());
  ASSERT_TRUE(d.Handshake());
  EXPECT_EQ(h.server().Clients().size(), 4u);
  EXPECT_FALSE(b.Send(RawClient::Make(rtDriveCount))->ok);
  for (RawClient* k : {&a, &c, &d, &owner})
    EXPECT_TRUE(k->Send(RawClient::Make(rtDriveCount))->ok) << k->port();

  // A flood of new peers: c, heard from just now, stays too. The list stays at its size,
  // every newcomer is refused with the reason, and the owner, silent all along, still reads
  // and closes its instance.
  // The flood's sockets stay open, so that no port comes twice.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 40; ++i) {
    clock.Advance(10);
    RawClient& forged = *flood.emplace_back(std::make_unique<RawClient>(h.port()));
    ASSERT_FALSE(forged.Handshake()) << i;
    EXPECT_EQ(h.server().Clients().size(), 4u);
    if (i == 0) {
      EXPECT_TRUE(h.LogHas(Sprintf(
          "Handshake Refused - the client list is full: its 4 clients each hold an instance or "
          "were heard from in the last 60 seconds [Peer IP: 127.0.0.1 Port: %d]",
          forged.port())));
    }
  }
  for (RawClient* k : {&a, &c, &d})
    EXPECT_TRUE(k->Send(RawClient::Make(rtDriveCount))->ok) << k->port();
  const auto got = owner.Read(inst, 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Slice(h.disk(0), 0, 4096));
  EXPECT_TRUE(owner.Close(inst));
  // A minute later b handshakes again and is served again: the owner, quiet since its close
  // and holding nothing, makes room.
  clock.Advance(kRecentPeerMs);
  for (RawClient* k : {&a, &c, &d}) ASSERT_TRUE(k->Send(RawClient::Make(rtDriveCount))->ok);
  ASSERT_TRUE(b.Handshake());
  EXPECT_TRUE(b.Send(RawClient::Make(rtDriveCount))->ok);
  EXPECT_FALSE(owner.Send(RawClient::Make(rtDriveCount))->ok);
}

// An attacker probe: one host opening through many ports gets no more than one address's
// share of the instances, and a handshake flood from fresh ports, which needs no answer and
// so may come from forged addresses, pushes out neither a peer holding an instance nor one
// at work: the newcomers are refused, and both peers are served on.
TEST(StreamServer, OneHostOrAHandshakeFloodCannotCrowdOutOtherClients) {
  constexpr size_t kListSize = 16;
  // The clock stands still: every peer counts as heard from just now, however slow the run.
  testing::ManualClock clock;
  ServerHarness h({.clock = &clock, .max_clients = kListSize});
  RawClient holder(h.port(), kDefaultPacketSize, 0x7F000002);
  RawClient worker(h.port(), kDefaultPacketSize, 0x7F000003);
  ASSERT_TRUE(holder.Handshake());
  ASSERT_TRUE(worker.Handshake());
  const int32_t held = holder.Open(0);
  ASSERT_NE(held, 0);

  // Eight ports of one host, each opening as many instances as one address may hold.
  constexpr uint32_t kAttacker = 0x7F000009;
  std::vector<std::unique_ptr<RawClient>> ports;
  int32_t opened = 0;
  for (int p = 0; p < 8; ++p) {
    ports.push_back(std::make_unique<RawClient>(h.port(), kDefaultPacketSize, kAttacker));
    ASSERT_TRUE(ports.back()->Handshake()) << p;
    for (int32_t i = 0; i < kMaxInstancesPerAddress / 4; ++i)
      opened += ports.back()->Open(i % 2) != 0 ? 1 : 0;
  }
  EXPECT_EQ(opened, kMaxInstancesPerAddress);
  EXPECT_EQ(h.server().OpenInstanceCount(), kMaxInstancesPerAddress + 1);

  // The flood: handshakes from fresh ports until well past the list's size (the sockets stay
  // open, so that no port comes twice).
  std::vector<std::unique_ptr<RawClient>> flood;
  int32_t accepted = 0;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<RawClient>(h.port(), kDefaultPacketSize, 0x7F00000A));
    accepted += flood.back()->Handshake() ? 1 : 0;
  }
  EXPECT_EQ(accepted, static_cast<int32_t>(kListSize - 2 - ports.size()));
  EXPECT_EQ(h.server().Clients().size(), kListSize);
  const auto log = h.Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("Handshake Refused - the client list is full:");
  }));
  const auto got = holder.Read(held, 4096, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Slice(h.disk(0), 4096, 4096));
  EXPECT_EQ(AnswerI32(worker.Send(RawClient::Make(rtDriveCount))), 2);
  const int32_t second = worker.Open(1);
  EXPECT_NE(second, 0) << "the other hosts still have room";
  EXPECT_TRUE(worker.Close(second));
  EXPECT_TRUE(holder.Close(held));
}

// A TickClock over a ManualClock that, once armed, runs a step on the arming thread's next
// reading, between taking the time and returning it: that reading is then older than any
// time other threads record while the step runs.
class SteppedClock final : public TickClock {
 public:
  uint64_t NowMs() override {
    const uint64_t now = FClock.NowMs();
    std::function<void()> step;
    {
      std::scoped_lock lock(FLock);
      if (FStep && std::this_thread::get_id() == FThread) step = std::exchange(FStep, nullptr);
    }
    if (step) step();
    return now;
  }
  int WaitForEither(Event& first, Event& second, uint32_t timeout_ms) override {
    return FClock.WaitForEither(first, second, timeout_ms);
  }
  void Arm(std::function<void()> step) {
    std::scoped_lock lock(FLock);
    FThread = std::this_thread::get_id();
    FStep = std::move(step);
  }
  testing::ManualClock& manual() { return FClock; }

 private:
  testing::ManualClock FClock;
  std::mutex FLock;  // guards FThread and FStep
  std::thread::id FThread;
  std::function<void()> FStep;
};

// The release timer reads the time, and before it looks at the table the listener hears the
// peer a moment later (here this thread does the timer's work, and the step in its clock
// reading makes the peer's read, served by the listener and the worker). The peer spoke
// within the last 5 minutes, so it keeps its instance and worker, as it does when the timer
// comes after the read; meanwhile a peer silent for 5 minutes is released.
TEST(StreamServer, APeerHeardAfterTheReleaseReadTheClockKeepsItsInstance) {
  SteppedClock clock;
  ServerHarness h({.clock = &clock});
  RawClient c(h.port()), quiet(h.port());
  ASSERT_TRUE(quiet.Handshake());
  const int32_t q = quiet.Open(1);
  ASSERT_TRUE(quiet.Read(q, 0, 512));
  clock.manual().Advance(kSilentPeerMs - 1000);
  ASSERT_TRUE(c.Handshake());
  const int32_t inst = c.Open(0);
  ASSERT_TRUE(c.Read(inst, 0, 4096));
  clock.manual().Advance(1000);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the read after the timer read the clock" : "the timer after");
    bool stepped = false;
    const auto read_again = [&] {
      clock.manual().Advance(1);
      const auto got = c.Read(inst, 4096, 4096);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Slice(h.disk(0), 4096, 4096));
      stepped = true;
    };
    if (round == 0) {
      clock.Arm(read_again);
    } else {
      read_again();
    }
    h.server().ReleaseSilentInstances();
    ASSERT_TRUE(stepped);
    EXPECT_EQ(h.server().OpenInstanceCount(), 1);
    EXPECT_EQ(h.server().WorkerCount(), 1);
  }
  EXPECT_FALSE(quiet.Read(q, 0, 512)) << "the silent peer's instance is released";
  const auto got = c.Read(inst, 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Slice(h.disk(0), 0, 4096));
  EXPECT_TRUE(c.Close(inst));
}

// What the process holds, counted exactly: the heap's bytes in use (the sanitizers' count
// when they run: their quarantine of freed blocks is not in use) and its threads.
struct Holdings {
  int64_t heap_bytes = 0;
  int64_t threads = 0;
  int64_t rss_kib = 0;
};

Holdings HoldingsNow() {
  Holdings h;
#if DS_SANITIZED_HEAP
  h.heap_bytes = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  h.heap_bytes = static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++h.threads;
  std::ifstream f("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  f >> pages_total >> pages_resident;
  h.rss_kib = pages_resident * 4;
  return h;
}

// Open, read and close in a loop: each closed instance releases its worker and device, so
// what the process holds stays flat. Counted once the jobs that end the closed instances'
// workers and devices are done: the heap in use grows by less than 1 KiB a cycle (a worker
// kept would hold 4.6 MiB, a device or table entry kept shows too), no thread is left
// behind, and the resident memory grows by less than 64 MiB.
// LeakSanitizer finds what is lost outright.
TEST(StreamServer, OpenReadCloseCyclesLeaveNothingBehind) {
  constexpr int kWarmCycles = 100;  // past the fixed tables' first fill (64 recent closes)
  constexpr int kCycles = 300;
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const auto settled = [&] {
    while (h.server().RunningJobs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return HoldingsNow();
  };
  Holdings warm;
  for (int i = 0; i < kWarmCycles + kCycles; ++i) {
    if (i == kWarmCycles) warm = settled();
    const int32_t inst = c.Open(i % 2);
    ASSERT_NE(inst, 0) << i;
    const auto got = c.Read(inst, (i * 4096) % (1 << 20), 4096);
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(c.Close(inst)) << i;
  }
  EXPECT_EQ(h.server().OpenInstanceCount(), 0);
  EXPECT_EQ(h.server().WorkerCount(), 0);
  // The last worker's buffers are freed on its thread's way out and by whoever joins it, which
  // a loaded machine may hold up after its job ended (and after the thread is gone from the
  // process's list): the count waits until the heap is within the bound, for as long as a
  // minute (what the heap holds then is kept for good).
  const int64_t bound = int64_t{kCycles} * 1024;
  Holdings end = settled();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (end.heap_bytes - warm.heap_bytes >= bound && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    end = HoldingsNow();
  }
  EXPECT_LT(end.heap_bytes - warm.heap_bytes, bound)
      << "heap bytes grew after " << kCycles << " cycles";
  // A job's thread may still be on its way out after the job ended.
  EXPECT_LE(end.threads, warm.threads + 2);
  EXPECT_LT(end.rss_kib - warm.rss_kib, 64 * 1024) << "KiB grew after " << kCycles << " cycles";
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

// ---------------------------------------------------------------------------------------
// Attacker probes

// A client without the private key hand-shakes with a keyed server (it cannot read the
// answer's tag, but the server cannot tell), opens a drive (it cannot read the instance key),
// turns checksums and compression on and reads small and large windows. Everything it sees
// in clear is a function of the offset, the count and the drive's size: no CRC-32, no
// compressed length, nothing of the data.
TEST(StreamServer, AClientWithoutTheKeyLearnsNothingOfAKeyedDrive) {
  ServerHarness h({.with_key = true});
  for (const uint32_t p : {1500u, 48000u}) {
    SCOPED_TRACE(p);
    RawClient probe(h.port(), p);
    TRequest hello;
    hello.ReqType = rtHandshake;
    ASSERT_TRUE(EncodeHandshakeRequest({"127.0.0.1", "Probe0000000@{0}"}, hello));
    const auto hs = probe.Send(hello);
    ASSERT_TRUE(hs && hs->ok);
    const auto opened = probe.Send(RawClient::I32(rtOpenDrive, 0));
    ASSERT_TRUE(opened && opened->ok);
    const auto open = DecodeOpenDriveAnswer(opened->payload);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->key_text.empty());
    const int32_t inst = open->instance;
    // The options are taken (peers set them and expect them taken); they change nothing.
    ASSERT_TRUE(probe.SetOption(inst, doHashed, 1));
    ASSERT_TRUE(probe.SetOption(inst, doCompressed, 1));

    const Bytes& disk = h.disk(0);
    const int64_t size = static_cast<int64_t>(disk.size());
    const uint32_t max = ResponseMaxBytesFor(p);
    struct Window {
      int64_t offset;
      uint32_t count;
    };
    std::vector<Window> windows;
    // Every byte of the first 64, alone and in fours (a 4-byte CRC-32 is the bytes), in the
    // zeros, the random part and the text part of the drive.
    for (const int64_t base : {int64_t{0}, size / 3, 2 * size / 3}) {
      for (int64_t o = 0; o < 64; ++o) windows.push_back({base + o, 1});
      for (int64_t o = 0; o < 64; o += 4) windows.push_back({base + o, 4});
      windows.push_back({base, 4096});  // compresses well, badly, fairly
      windows.push_back({base, max});
    }
    windows.push_back({size - 3, 100});  // a short read at the end
    for (const Window w : windows) {
      SCOPED_TRACE(::testing::Message() << w.offset << "+" << w.count);
      TRequest r;
      r.ReqType = rtReadData;
      EncodeReadDataRequest({inst, w.offset, w.count}, r);
      const auto a = probe.Send(r);
      ASSERT_TRUE(a && a->ok);
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>({w.count, max, size - w.offset}));
      EXPECT_EQ(a->hdr.TotalDataSize, n);
      EXPECT_EQ(a->hdr.Hash, 0u);
      EXPECT_EQ(a->hdr.CompressedTotalDataSize, AesEncryptedLength(n));
      EXPECT_EQ(a->payload.size(), AesEncryptedLength(n));
    }
    EXPECT_TRUE(probe.Close(inst));
  }
}

// An instance opened before the key file appeared has no key: while the file is there its
// reads fail instead of going out in clear, with checksums and compression on (a CRC-32 of 4
// bytes is the bytes); once the file is gone they are served again.
TEST(StreamServer, AnInstanceOpenedWithoutAKeyIsNotReadWhileAKeyFileExists) {
  ServerHarness h;
  RawClient early(h.port());
  ASSERT_TRUE(early.Handshake());
  const int32_t inst = early.Open(0);
  ASSERT_NE(inst, 0);
  ASSERT_TRUE(early.SetOption(inst, doHashed, 1));
  ASSERT_TRUE(early.SetOption(inst, doCompressed, 1));
  const ReadOptions all{.hashed = true, .compressed = true};
  ASSERT_TRUE(early.Read(inst, 0, 4, all));  // the worker exists before the key appears
  h.SetKeyFile(true);
  for (const uint32_t count : {4u, 4096u}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(early.Read(inst, 1000, count, all));
  }
  EXPECT_TRUE(h.LogHas("Read Refused - instance " + std::to_string(static_cast<uint32_t>(inst)) +
                       " was opened without a key and a key file is in force"));
  // A key that was in force and went away does not make the server send in clear either.
  h.SetKeyFile(false);
  EXPECT_FALSE(early.Read(inst, 1000, 4096, all));
}

namespace {

std::vector<uint8_t> HandshakeDatagram(int32_t req_id, const std::string& tag) {
  TRequest r;
  r.ReqId = req_id;
  r.ReqType = rtHandshake;
  EXPECT_TRUE(EncodeHandshakeRequest({"10.0.0.5", tag}, r));
  const auto bytes = EncodeRequest(r);
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> StopDatagram(int32_t req_id) {
  TRequest r;
  r.ReqId = req_id;
  r.ReqType = rtStopServer;
  const auto bytes = EncodeRequest(r);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// A stop request: with a key file in force only a peer on this machine stops the server (no
// request shows that its sender holds the private key, so a remote client that holds it is
// refused like one that does not); without a key file any handshaken peer does. The remote
// peers are senders handed to the server's socket in memory, no datagram leaves the process.
TEST(StreamServer, WithAKeyFileOnlyThisMachineStopsTheServer) {
  struct Case {
    const char* name;
    bool key;
    const char* peer;
    bool stops;
  };
  const Case cases[] = {
      {"no key, remote", false, "192.0.2.7", true},
      {"key, remote", true, "192.0.2.7", false},
      {"key, another network", true, "10.0.0.9", false},
      {"key, loopback", true, "127.0.0.1", true},
      {"key, other loopback address", true, "127.1.2.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpNetwork network;
    ServerHarness h({.with_key = c.key, .fake_layer = true, .network = &network});
    FakeUdpSocket* socket = network.LastSocket();
    ASSERT_NE(socket, nullptr);
    const UdpAddress peer{*IpFromText(c.peer), 40001};
    ASSERT_TRUE(socket->Deliver(peer, 0, HandshakeDatagram(1, "Probe0000000@{0}")));
    // The handshake is answered on the server's thread for slow requests.
    const auto sent_within_a_minute = [&] {
      std::vector<FakeUdpDatagram> got;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while ((got = socket->TakeSent()).empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
      return got;
    };
    auto sent = sent_within_a_minute();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(testing::LoadLE<uint32_t>(sent.back().bytes, 8), static_cast<uint32_t>(ptOk));
    ASSERT_TRUE(socket->Deliver(peer, 0, StopDatagram(2)));
    sent = socket->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, peer);
    EXPECT_EQ(testing::LoadLE<uint32_t>(sent[0].bytes, 0), 2u);
    EXPECT_EQ(testing::LoadLE<uint32_t>(sent[0].bytes, 8),
              static_cast<uint32_t>(c.stops ? ptOk : ptFailed));
    EXPECT_EQ(h.server().Status() == ssStopped, c.stops);
    EXPECT_EQ(h.LogHas("Stop Refused - a key file is in force and the request is not from "
                       "this machine [Peer IP: " +
                       std::string(c.peer) + " Port: 40001]"),
              !c.stops);
  }
}

namespace {

// The datagrams of the answer to req_id that reach the victim: until its final or failed
// datagram, or an empty list when none came within 10 s.
std::vector<std::vector<uint8_t>> AnswerAtVictim(testing::UdpPeer& victim, int32_t req_id) {
  std::vector<std::vector<uint8_t>> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto d = victim.Receive(std::chrono::milliseconds(200));
    if (!d || d->bytes.size() < 12) continue;
    if (static_cast<int32_t>(testing::LoadLE<uint32_t>(d->bytes, 0)) != req_id) continue;
    got.push_back(d->bytes);
    const uint32_t type = testing::LoadLE<uint32_t>(d->bytes, 8);
    if (type == ptOk || type == ptFailed) return got;
  }
  return {};
}

}  // namespace

// A sender that forges its victim's address hand-shakes, opens a drive and reads with the
// largest packet size, guessing the instance number it never saw. The victim gets the small
// answers of the handshake and the open, and for the first kMissBurst reads one 12-byte
// failure each, then nothing: no read answer (up to 1.5 MB for a 272-byte request) goes to an
// address that did not get the open answer.
TEST(StreamServer, ForgedSourceReadsSendNothingLargeToTheVictim) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    ServerHarness h({.with_key = keyed});
    testing::UdpPeer victim;
    ForgedSender attacker(victim.port(), victim.fd());
    if (!attacker.raw()) std::cerr << "no raw socket: forging through the victim's socket\n";
    int32_t req_id = 1000;
    auto forge = [&](TRequest r) {
      r.ReqId = ++req_id;
      r.ResponcePacketSize = kMaxPacketSize;
      r.ResponceMaxBytes = ResponseMaxBytesFor(kMaxPacketSize);
      attacker.Send(h.port(), r);
      return AnswerAtVictim(victim, req_id);
    };
    TRequest hello;
    hello.ReqType = rtHandshake;
    ASSERT_TRUE(EncodeHandshakeRequest({"127.0.0.1", "Forged000000@{0}"}, hello));
    const auto hs = forge(hello);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(testing::LoadLE<uint32_t>(hs[0], 8), static_cast<uint32_t>(ptOk));
    const auto opened = forge(RawClient::I32(rtOpenDrive, 0));
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(testing::LoadLE<uint32_t>(opened[0], 8), static_cast<uint32_t>(ptOk));
    // What the victim got, and the attacker did not see.
    const auto open = DecodeOpenDriveAnswer(std::span(opened[0]).subspan(kFinalHdrSize));
    ASSERT_TRUE(open);
    if (!keyed) {
      // Without a key the two answers are smaller than the requests that caused them.
      EXPECT_LT(hs[0].size(), kRequestSize);
      EXPECT_LT(opened[0].size(), kRequestSize);
    }
    // The attacker guesses the numbers a counter would have handed out, and a few more.
    std::vector<int32_t> guesses;
    for (int32_t i = 2; i < 34; ++i) guesses.push_back(i);
    for (const int32_t i : {0, 1, -1, 0x7FFFFFFF, 0x40000000}) guesses.push_back(i);
    // The first kMissBurst are refused with a 12-byte failure each, the rest go unanswered:
    // all are sent, then a heartbeat that the listener answers after them.
    const int32_t first_guess = req_id + 1;
    for (const int32_t guess : guesses) {
      EXPECT_NE(guess, open->instance);
      TRequest r;
      r.ReqType = rtReadData;
      r.ReqId = ++req_id;
      r.ResponcePacketSize = kMaxPacketSize;
      r.ResponceMaxBytes = ResponseMaxBytesFor(kMaxPacketSize);
      EncodeReadDataRequest({guess, 0, ResponseMaxBytesFor(kMaxPacketSize)}, r);
      attacker.Send(h.port(), r);
    }
    TRequest fence = RawClient::I32(rtHeartbeat, 0);
    fence.ReqId = ++req_id;
    fence.ResponcePacketSize = kMaxPacketSize;
    fence.ResponceMaxBytes = ResponseMaxBytesFor(kMaxPacketSize);
    attacker.Send(h.port(), fence);
    int failures = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool fenced = false;
    while (!fenced && std::chrono::steady_clock::now() < deadline) {
      const auto d = victim.Receive(std::chrono::milliseconds(200));
      if (!d || d->bytes.size() < 12) continue;
      const auto id = static_cast<int32_t>(testing::LoadLE<uint32_t>(d->bytes, 0));
      fenced = id == fence.ReqId;
      if (id < first_guess || id >= fence.ReqId) continue;
      EXPECT_EQ(d->bytes.size(), 12u);
      EXPECT_EQ(testing::LoadLE<uint32_t>(d->bytes, 8), static_cast<uint32_t>(ptFailed));
      ++failures;
    }
    ASSERT_TRUE(fenced);
    EXPECT_EQ(failures, kMissBurst);
    EXPECT_EQ(h.server().WorkerCount(), 0);
  }
}

// An attacker probe of reflection: a sender forging its victim's address asks for drive details
// (4644 bytes sealed with a 2048-bit key, for a 272-byte request) as fast as it likes. The
// address never named an instance it opened, so the answers larger than their request that
// reach it take at most its budget a second; the log says so once. A client that read an
// instance it opened has shown it receives, and gets every answer. The bytes are counted at
// the victim, with a drive count forged behind each request as a fence: its small answer comes
// after the details answer, or there is none.
TEST(StreamServer, ForgedRequestsReflectAtMostTheBudgetASecondToTheVictim) {
  constexpr int kRequestsPerSecond = 100;
  testing::ManualClock clock;
  ServerHarness h({.with_key = true, .clock = &clock});
  testing::UdpPeer victim;
  ForgedSender attacker(victim.port(), victim.fd());
  if (!attacker.raw()) std::cerr << "no raw socket: forging through the victim's socket\n";
  int32_t req_id = 5000;
  // The bytes of every datagram of the answer to the request forged now.
  const auto forge = [&](TRequest r) -> size_t {
    r.ReqId = ++req_id;
    r.ResponcePacketSize = kDefaultPacketSize;
    r.ResponceMaxBytes = ResponseMaxBytesFor(kDefaultPacketSize);
    attacker.Send(h.port(), r);
    const int32_t asked = req_id;
    // Details of no drive: a failure smaller than its request, queued behind the one asked
    // (both wait for the thread of the requests with public-key work), so it comes after.
    TRequest fence = RawClient::I32(rtDriveDetails, -1);
    fence.ReqId = ++req_id;
    fence.ResponcePacketSize = kDefaultPacketSize;
    fence.ResponceMaxBytes = ResponseMaxBytesFor(kDefaultPacketSize);
    attacker.Send(h.port(), fence);
    size_t bytes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto d = victim.Receive(std::chrono::milliseconds(200));
      if (!d || d->bytes.size() < 12) continue;
      const auto id = static_cast<int32_t>(testing::LoadLE<uint32_t>(d->bytes, 0));
      if (id == asked) bytes += d->bytes.size();
      if (id == fence.ReqId) return bytes;
    }
    ADD_FAILURE() << "the fence's answer never came";
    return bytes;
  };
  TRequest hello;
  hello.ReqType = rtHandshake;
  ASSERT_TRUE(EncodeHandshakeRequest({"127.0.0.1", "Forged000000@{0}"}, hello));
  const size_t handshake = forge(hello);
  ASSERT_GT(handshake, kRequestSize) << "a keyed handshake answer is larger than its request";
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(second);
    size_t reflected = second == 0 ? handshake : 0;
    int answered = 0;
    for (int i = 0; i < kRequestsPerSecond; ++i) {
      const size_t bytes = forge(RawClient::I32(rtDriveDetails, i % 2));
      reflected += bytes;
      answered += bytes > 0 ? 1 : 0;
    }
    std::cerr << "forged details requests in one second: " << kRequestsPerSecond << " ("
              << kRequestsPerSecond * kRequestSize << " bytes), answered " << answered
              << ", bytes to the victim " << reflected << "\n";
    // The budget, the first second's handshake answer included.
    EXPECT_LE(reflected, static_cast<size_t>(kUnprovenAnswerBytesPerSecond));
    // And no less than a second's refill, short of the answer it does not hold whole.
    EXPECT_GE(reflected, static_cast<size_t>(kUnprovenAnswerRefill) - 5156);
    clock.Advance(1000);
  }
  const auto log = h.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.starts_with("Answer Held Back - ") &&
                                   line.find("Peer IP: 127.0.0.1 ") != std::string::npos;
                          }),
            3);

  // A client that read an instance it opened gets every answer, however many.
  RawClient proven(h.port(), kDefaultPacketSize, 0x7F000005);
  ASSERT_TRUE(proven.Handshake(&h.private_key()));
  const int32_t inst = proven.Open(0, &h.private_key());
  ASSERT_TRUE(proven.Read(inst, 0, 512));
  for (int i = 0; i < kRequestsPerSecond / 4; ++i) {
    const auto details = proven.Send(RawClient::I32(rtDriveDetails, i % 2), 5000);
    ASSERT_TRUE(details) << i;
    EXPECT_TRUE(details->ok);
  }
}

// count times request from c, then fence, which its thread serves after them; the requests
// answered before the fence was.
int AnswersBefore(RawClient& c, const TRequest& request, int count, const TRequest& fence) {
  const int32_t first = 3'000'000;
  c.SetNextReqId(first);
  for (int i = 0; i < count; ++i) c.SendOnly(request);
  const int32_t last = first + count;
  c.SendOnly(fence);
  std::set<int32_t> answered;
  while (const auto d = c.ReceiveUnsolicited(10000)) {
    const auto a = DecodeAnswerDatagram(*d);
    if (!a) continue;
    if (a->hdr.ReqId == last) break;
    if (a->hdr.ReqId >= first && a->hdr.ReqId < last) answered.insert(a->hdr.ReqId);
  }
  return static_cast<int>(answered.size());
}

// An outsider forging a victim's address opens an instance there and guesses its number: the
// reads that name no instance of the address are answered kMissBurst times and then dropped
// unanswered, and the instance named while none of that budget is left is served (it may be
// its client's) but proves nothing: the answers larger than their request still take the
// address's budget. Once the budget refilled, naming the instance proves the address.
TEST(StreamServer, AnInstanceNamedAfterItsAddressSpentItsMissesProvesNothing) {
  constexpr int kDetails = 12;  // more than the budget holds, fewer than the queue takes
  testing::ManualClock clock;
  ServerHarness h({.with_key = true, .clock = &clock});
  RawClient c(h.port(), kDefaultPacketSize, 0x7F000006);
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  const int32_t inst = c.Open(0, &h.private_key());
  ASSERT_GE(inst, 2);
  TRequest miss;
  miss.ReqType = rtReadData;
  EncodeReadDataRequest({inst == INT32_MAX ? inst - 1 : inst + 1, 0, 512}, miss);
  const TRequest heartbeat = RawClient::I32(rtHeartbeat, 0);
  EXPECT_EQ(AnswersBefore(c, miss, 20, heartbeat), kMissBurst);
  const auto log = h.Log();
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& line) { return line.starts_with("Drive Instance "); }),
      3)
      << "the misses past the budget are not logged either";
  ASSERT_TRUE(c.Read(inst, 0, 512)) << "the instance's reads are served";
  const TRequest details = RawClient::I32(rtDriveDetails, 0);
  const TRequest fence = RawClient::I32(rtDriveDetails, -1);
  EXPECT_LT(AnswersBefore(c, details, kDetails, fence), kDetails) << "not proven";
  clock.Advance(kMissRefillMs * kMissBurst);
  ASSERT_TRUE(c.Read(inst, 0, 512));
  EXPECT_EQ(AnswersBefore(c, details, kDetails, fence), kDetails) << "proven";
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
