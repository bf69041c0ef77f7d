/*
 * Starts a stream server for tests over generated disk images and drives it from RawClient, a
 * client that speaks the wire protocol over its own UDP peer. The drives are either kept in
 * memory, optionally routed through HookedNamespace so an OpenGate can stall opens and reads, or
 * written as files named in a device map. RawClient sends one request at a time, reassembles the
 * answer from its datagrams, and undoes encryption and compression itself. One RSA key pair, made
 * once per process, serves both the key file the server reads and the private key clients decrypt
 * with. The constructor blocks until the server has loaded its drives, and the destructor stops
 * the server before any member it calls back into is gone.
 */
#include "tests/server/ServerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "protocol/compression/SynLZ.h"

namespace ds {

// The server's key watch, reached from the tests alone (a friend of the server).
class StreamServerKeyNotices {
 public:
  // ServerHarness::TakeKeyNotices uses this so a key file change counts before the server's own
  // thread notices it.
  static void Take(TUDPServer_StreamCollector& server) { server.FKey.TakeNotices(); }
};

}  // namespace ds

namespace ds::testing {

namespace {

// The tag of every RawClient's handshake.
constexpr const char* kRawClientTag = "RawClient00@{01234567-89AB-CDEF-0123-456789ABCDEF}";

// The function-local static is built once, on first use. Every harness shares the same 2048-bit
// pair, and its cost is paid once per test process.
const RsaPemPair& TestKeys() {
  static const RsaPemPair keys = GenerateRsaKeyPair(2048);
  return keys;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The vector starts zeroed, so the first third stays zero. The middle third comes from mt19937
// with the given seed, and the rest is text indexed by absolute offset. For size 10: third = 3,
// bytes 0–2 are zero, 3–5 random, 6–9 text. The same size and seed always give the same bytes.
Bytes MixedDisk(size_t size, uint32_t seed) {
  Bytes b(size);
  std::mt19937 rng(seed);
  const size_t third = size / 3;
  // Only the low byte of each 32-bit draw is kept.
  for (size_t i = third; i < 2 * third; ++i) b[i] = static_cast<uint8_t>(rng());
  static const char kText[] = "The quick brown fox jumps over the lazy dog. 0123456789\n";
  for (size_t i = 2 * third; i < size; ++i)
    b[i] = static_cast<uint8_t>(kText[i % (sizeof(kText) - 1)]);
  return b;
}

// Every adapter with that name is changed, since the loop does not stop at the first. Its IPv6
// addresses are dropped too.
void SetAdapterAddress(FakeMachine& machine, const std::string& name, const std::string& ip,
                       const std::string& netmask) {
  for (NetworkInterface& adapter : machine.interfaces) {
    if (adapter.name != name) continue;
    adapter.addresses.clear();
    if (!ip.empty()) adapter.addresses.push_back({kAddressFamilyIPv4, ip, netmask});
  }
}

// Resets the count so WaitForOpens counts only from this Hold. Nothing is woken, since nothing
// waits on a rising flag.
void OpenGate::Hold() {
  std::scoped_lock lock(FLock);
  FHeld = true;
  FOpens = 0;
}

void OpenGate::HoldReads() {
  std::scoped_lock lock(FLock);
  FReadsHeld = true;
  FReads = 0;
}

// With a predicate, wait_for returns the predicate's value at the deadline. It is false when fewer
// than count opens arrived within the minute.
bool OpenGate::WaitForOpens(int32_t count) {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, std::chrono::minutes(1), [&] { return FOpens >= count; });
}

bool OpenGate::WaitForReads(int32_t count) {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, std::chrono::minutes(1), [&] { return FReads >= count; });
}

// Flags are cleared under the lock and the notify comes after unlocking. Threads blocked in Pass
// and PassRead recheck their predicate and leave.
void OpenGate::Release() {
  {
    std::scoped_lock lock(FLock);
    FHeld = false;
    FReadsHeld = false;
  }
  FChanged.notify_all();
}

int32_t OpenGate::Opens() const {
  std::scoped_lock lock(FLock);
  return FOpens;
}

// When not held, it returns at once, so ungated opens cost only a lock. Otherwise it counts, wakes
// WaitForOpens, and blocks the calling server thread until Release. One condition variable serves
// all waiters, and each predicate picks out its own case.
void OpenGate::Pass() {
  std::unique_lock lock(FLock);
  if (!FHeld) return;
  ++FOpens;
  FChanged.notify_all();
  FChanged.wait(lock, [&] { return !FHeld; });
}

void OpenGate::PassRead() {
  std::unique_lock lock(FLock);
  if (!FReadsHeld) return;
  ++FReads;
  FChanged.notify_all();
  FChanged.wait(lock, [&] { return !FReadsHeld; });
}

HookedNamespace::HookedNamespace(FakeDeviceNamespace& names, std::function<void()> on_open,
                                 std::function<void(int64_t offset)> on_read)
    : FNames(names), FOnOpen(std::move(on_open)), FOnRead(std::move(on_read)) {}

// on_open runs before the real open, so a held gate stalls the server before the device is
// touched. A failed open comes back unwrapped, and so does any handle when there is no read hook.
OpenResult HookedNamespace::Open(std::string_view name) {
  if (FOnOpen) FOnOpen();
  OpenResult result = FNames.Open(name);
  if (result.handle && FOnRead) {
    result.handle = std::make_unique<Handle>(std::move(result.handle), FOnRead);
  }
  return result;
}

// The hook sees the offset and runs before the inner read, so a held read never reaches the
// device.
ReadResult HookedNamespace::Handle::ReadAt(int64_t offset, std::span<uint8_t> buffer) {
  FOnRead(offset);
  return FInner->ReadAt(offset, buffer);
}

// Only the first two disk_sizes entries are used. Defaults are 3 << 20 = 3145728 and (1 << 20) +
// 512 = 1049088 bytes, with seeds 1 and 2.
ServerHarness::ServerHarness(HarnessOptions options) {
  FDisks.push_back(MixedDisk(options.disk_sizes.empty() ? 3 << 20 : options.disk_sizes[0], 1));
  FDisks.push_back(
      MixedDisk(options.disk_sizes.size() < 2 ? (1 << 20) + 512 : options.disk_sizes[1], 2));
  // One NetworkInterface is reused for all three adapters. Fields not reassigned, such as
  // hardware_type = 1, carry over to eth1 and dummy0.
  NetworkInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.hardware_type = 1;
  eth.hardware_address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  eth.addresses.push_back({kAddressFamilyIPv4, "127.0.0.1", "255.0.0.0"});
  FMachine.interfaces.push_back(eth);
  eth.name = "eth1";
  eth.index = 3;
  eth.hardware_address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  eth.addresses = {{kAddressFamilyIPv4, "10.0.0.5", "255.255.255.0"},
                   {kAddressFamilyIPv6, "fd00::5", ""}};
  FMachine.interfaces.push_back(eth);
  eth.name = "dummy0";  // no hardware address: keyed by its name
  eth.index = 4;
  eth.hardware_address = {0, 0, 0, 0, 0, 0};
  eth.addresses = {{kAddressFamilyIPv4, "10.1.1.1", "255.255.255.0"}};
  FMachine.interfaces.push_back(eth);

  // Each disk becomes PhysicalDriveName(i), and the probe reports its byte size with 512-byte
  // sectors. Bad sectors apply to drive 0 only.
  if (options.fake_layer) {
    for (size_t i = 0; i < FDisks.size(); ++i) {
      const std::string name = PhysicalDriveName(static_cast<uint32_t>(i));
      auto drive = FFakeNames.AddDrive(name, FDisks[i]);
      if (i == 0) drive->bad_sectors = options.bad_sectors;
      FFakeProbe.For(name) = FakeProbeAnswers::Disk(static_cast<int64_t>(FDisks[i].size()), 512);
    }
    // The hooks capture the gate by reference, so the gate must outlive the harness's server.
    if (options.open_gate != nullptr) {
      OpenGate& gate = *options.open_gate;
      FGatedNames = std::make_unique<HookedNamespace>(
          FFakeNames, [&gate] { gate.Pass(); }, [&gate](int64_t) { gate.PassRead(); });
      FLayer = std::make_unique<DeviceLayer>(DeviceLayer{*FGatedNames, FFakeProbe});
    } else {
      FLayer = std::make_unique<DeviceLayer>(DeviceLayer{FFakeNames, FFakeProbe});
    }
  } else {
    // The map is "mode = exclusive" plus one line per drive. For example, "PHYSICALDRIVE0 =
    // disk0.img serial=X" when disk_options[0] is "serial=X". With disk_folder set, the absolute
    // path is written instead of the bare file name.
    std::string map = "mode = exclusive\n";
    for (size_t i = 0; i < FDisks.size(); ++i) {
      const std::string file = "disk" + std::to_string(i) + ".img";
      const std::filesystem::path path =
          (options.disk_folder.empty() ? FFolder.path() : options.disk_folder) / file;
      // An existing file in disk_folder is served as it is. FDisks still holds freshly generated
      // bytes, which equal the file only if it was written with the same size, because the content
      // depends only on size and seed.
      if (options.disk_folder.empty() || !std::filesystem::exists(path)) WriteFile(path, FDisks[i]);
      map += "PHYSICALDRIVE" + std::to_string(i) + " = " +
             (options.disk_folder.empty() ? file : path.string());
      if (i < options.disk_options.size()) map += " " + options.disk_options[i];
      map += "\n";
    }
    // The temporary ofstream closes at the end of the statement, so the map is complete before
    // LinuxDeviceNamespace is built from it. map_extra follows the drive lines.
    std::ofstream(FFolder.path() / "devices.map") << map << options.map_extra;
    DeviceLayerConfig config;
    config.map_file = (FFolder.path() / "devices.map").string();
    FNames = std::make_unique<LinuxDeviceNamespace>(config);
    FProbe = std::make_unique<LinuxBlockDeviceProbe>(config);
    FLayer = std::make_unique<DeviceLayer>(DeviceLayer{*FNames, *FProbe});
  }
  // SetKeyFile here runs before FServer exists, so its TakeKeyNotices does nothing. The server
  // reads the file at start.
  FKeyFile = options.key_file.empty() ? FFolder.path() / "public_key.pem" : options.key_file;
  if (options.with_key) SetKeyFile(true);

  StreamServerConfig config;
  config.layer = FLayer.get();
  config.network = options.network;
  config.port = options.port;
  config.machine = &FMachine;
  config.clock = options.clock;
  config.limits = options.limits;
  config.limits.max_clients = options.max_clients;
  config.public_key_file = FKeyFile.string();
  config.seal_answers = options.seal_answers;
  // The server calls the factory and owns the watch. FWatch keeps a raw pointer, and watch() is
  // valid only after that call.
  config.watch_factory = [this] {
    auto watch = std::make_unique<FakeAddressChangeWatch>();
    FWatch = watch.get();
    return watch;
  };
  FServer = std::make_unique<TUDPServer_StreamCollector>(std::move(config));
  // The line the event carries, not FServer: a late line may come while the destructor
  // resets FServer.
  FServer->SetOnLogMessage([this](TObject*, const std::string& line) {
    std::scoped_lock lock(FLogLock);
    FLog.push_back(line);
  });
  // These are EXPECTs, not ASSERTs, so a slow load or a wrong drive count fails the test without
  // stopping construction. The expected count is the two disks plus options.extra_drives.
  FServer->Init();
  FServer->Load();
  EXPECT_TRUE(FServer->WaitForLoad(60000));
  EXPECT_EQ(FServer->DrvMgr().DriveCount(),
            static_cast<int32_t>(FDisks.size() + options.extra_drives));
}

// Resetting in the body stops the server while FLog, FLogLock and the device layer are still alive
// for its late callbacks.
ServerHarness::~ServerHarness() { FServer.reset(); }

// Writes the shared public key, or deletes the file, then makes the server take the change at
// once.
void ServerHarness::SetKeyFile(bool present) {
  const auto& path = FKeyFile;
  if (present) {
    std::ofstream(path, std::ios::binary) << TestKeys().public_pem;
  } else {
    std::filesystem::remove(path);
  }
  TakeKeyNotices();
}

void ServerHarness::TakeKeyNotices() {
  if (FServer) StreamServerKeyNotices::Take(*FServer);
}

const std::string& ServerHarness::public_pem() { return TestKeys().public_pem; }

// Parsed once per process from the shared pair, so every harness returns the same key object.
const RsaPrivateKey& ServerHarness::private_key() const {
  static const RsaPrivateKey key = *RsaPrivateKey::FromPem(TestKeys().private_pem);
  return key;
}

// Returns a copy taken under the lock. Callers can scan it while the server keeps appending.
std::vector<std::string> ServerHarness::Log() const {
  std::scoped_lock lock(FLogLock);
  return FLog;
}

bool ServerHarness::LogHas(const std::string& line) const {
  const auto log = Log();
  return std::find(log.begin(), log.end(), line) != log.end();
}

// ---------------------------------------------------------------------------------------

RawClient::RawClient(uint16_t server_port, uint32_t packet_size, uint32_t local_ip)
    : FPeer(0, local_ip), FLocalIp(local_ip), FServerPort(server_port), FPacketSize(packet_size) {}

// A false from SetReqData fails the test, but the request is still returned.
TRequest RawClient::Make(uint16_t type, const Bytes& data) {
  TRequest r;
  r.ReqType = type;
  EXPECT_TRUE(SetReqData(r, data));
  return r;
}

TRequest RawClient::I32(uint16_t type, int32_t value) {
  TRequest r;
  r.ReqType = type;
  EncodeI32Request(value, r);
  return r;
}

// Unlike Send, this always sets the max bytes from FPacketSize, and it waits for nothing. The id
// is still used up.
void RawClient::SendOnly(TRequest request) {
  request.ReqId = FNextReqId++;
  request.ResponcePacketSize = FPacketSize;
  request.ResponceMaxBytes = ResponseMaxBytesFor(FPacketSize);
  FPeer.SendTo(FServerPort, EncodeRequest(request));
}

// The max bytes are replaced only while they hold the default-packet value, so a test can send its
// own limit. Data segments, numbered from 1, land at (segment_no − 1) × e, and the closing ptOk
// lands at (PacketCount − 1) × e. Example: PacketCount 3 puts segments 1 and 2 at 0 and e and the
// ok at 2e. It finishes once the ok and both data segments are in, then trims to
// AnswerPayloadSize.
std::optional<RawAnswer> RawClient::Send(TRequest request, int timeout_ms) {
  request.ReqId = FNextReqId++;
  request.ResponcePacketSize = FPacketSize;
  if (request.ResponceMaxBytes == ResponseMaxBytesFor(kDefaultPacketSize))
    request.ResponceMaxBytes = ResponseMaxBytesFor(FPacketSize);
  FPeer.SendTo(FServerPort, EncodeRequest(request));

  const uint32_t e = FPacketSize - static_cast<uint32_t>(kSegmentHdrSize);
  // Grown as datagrams arrive: most answers are a few bytes, and a buffer for the largest
  // answer per request made the many-cycle tests spend their time clearing memory.
  Bytes payload;
  const auto place = [&payload](size_t at, std::span<const uint8_t> bytes) {
    if (payload.size() < at + bytes.size()) payload.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), payload.begin() + static_cast<ptrdiff_t>(at));
  };
  int32_t packet_count = -1;
  int32_t data_seen = 0;
  // Segment numbers of 34 or more are dropped, and so are repeats.
  std::vector<bool> seen(34);
  std::optional<RawAnswer> answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 200 ms poll makes the deadline checked at least that often.
    const auto d = FPeer.Receive(std::chrono::milliseconds(200));
    if (!d) continue;
    const auto a = DecodeAnswerDatagram(d->bytes);
    if (!a || a->hdr.ReqId != request.ReqId) continue;  // late answers of earlier requests
    // A failure answer comes back with ok false, unlike a time-out, which returns nullopt.
    if (a->hdr.PacketType == ptFailed) return RawAnswer{};
    EXPECT_LE(a->hdr.PacketCount, kMaxAnswerPackets);
    if (a->hdr.PacketCount > kMaxAnswerPackets) return std::nullopt;
    packet_count = a->hdr.PacketCount;
    if (a->hdr.PacketType == ptData) {
      EXPECT_EQ(d->bytes.size(), FPacketSize);
      if (a->segment_no >= seen.size() || seen[a->segment_no]) continue;
      seen[a->segment_no] = true;
      place((a->segment_no - 1) * size_t{e}, a->payload);
      ++data_seen;
    } else if (a->hdr.PacketType == ptOk) {
      answer = RawAnswer{true, a->data_hdr, {}, 0};
      place((packet_count - 1) * size_t{e}, a->payload);
    }
    if (answer && data_seen == packet_count - 1) {
      payload.resize(AnswerPayloadSize(answer->hdr));
      answer->payload = std::move(payload);
      answer->packet_count = packet_count;
      return answer;
    }
  }
  return std::nullopt;
}

// The seal covers the handshake tag's bytes, the instance and the address.
Bytes RawClient::SealedNotice(const GuidBytes& instance, const std::string& address) {
  const std::string tag = kRawClientTag;
  const NoticeSeal seal = SealAddressNotice(
      std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()), instance, address);
  return EncodeAddressChanged(instance, address, seal);
}

// The notice must begin with exactly the bytes SealedNotice builds. Then it must carry an order,
// and at least one ordered tag seal must check under that order.
bool RawClient::IsSealedNotice(std::span<const uint8_t> notice, const GuidBytes& instance,
                               const std::string& address) {
  const Bytes plain = SealedNotice(instance, address);
  if (notice.size() < plain.size() || !std::equal(plain.begin(), plain.end(), notice.begin()))
    return false;
  const auto datagram = DecodeAnswerDatagram(notice);
  const auto seals = datagram ? DecodeNoticeSeals(datagram->seal) : std::nullopt;
  if (!seals || !seals->order) return false;
  const std::string tag = kRawClientTag;
  return std::any_of(seals->ordered_tag_seals.begin(), seals->ordered_tag_seals.end(),
                     [&](const auto& seal) {
                       return AddressNoticeSealed(
                           std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()),
                           instance, address, seal, seals->order);
                     });
}

// The tag goes out in clear. An echoed tag means a plain session. Anything else must be hex the
// key decrypts back to the tag. FEncrypted is cleared first, so a failed check leaves the client
// unencrypted.
std::optional<HandshakeAnswer> RawClient::Handshake(const RsaPrivateKey* key,
                                                    const std::string& server_address) {
  const std::string tag = kRawClientTag;
  TRequest r;
  r.ReqType = rtHandshake;
  EncodeHandshakeRequest({server_address, tag}, r);
  const auto a = Send(r);
  if (!a || !a->ok) return std::nullopt;
  auto h = DecodeHandshakeAnswer(a->payload);
  if (!h) return std::nullopt;
  FEncrypted = false;
  if (h->tag_text != tag) {
    if (!key) return std::nullopt;
    const auto plain = key->DecryptHex(h->tag_text);
    if (!plain || std::string(plain->begin(), plain->end()) != tag) return std::nullopt;
    FEncrypted = true;
  }
  return h;
}

// A key text must be present exactly when the session is encrypted. The decrypted session key
// replaces any earlier one stored for the same instance. 0 means failure.
int32_t RawClient::Open(int32_t index, const RsaPrivateKey* key) {
  const auto a = Send(I32(rtOpenDrive, index));
  if (!a || !a->ok) return 0;
  const auto open = DecodeOpenDriveAnswer(a->payload);
  if (!open) return 0;
  EXPECT_EQ(!open->key_text.empty(), FEncrypted);
  if (FEncrypted) {
    const auto k = key ? key->DecryptHex(open->key_text) : std::nullopt;
    EXPECT_TRUE(k);
    if (!k) return 0;
    FKeys[open->instance] = *SessionKeyFromBytes(*k);
  }
  return open->instance;
}

bool RawClient::SetOption(int32_t instance, int32_t option, int32_t value) {
  TRequest r;
  r.ReqType = rtSetDriveOption;
  EncodeDriveOptionRequest({instance, option, value}, r);
  const auto a = Send(r);
  return a && a->ok;
}

// The answer may not exceed the request or what the packet size allows. FKeys.at throws for an
// instance this client never opened while encrypted.
std::optional<Bytes> RawClient::Read(int32_t instance, int64_t offset, uint32_t count,
                                     const ReadOptions& options, RawAnswer* raw) {
  TRequest r;
  r.ReqType = rtReadData;
  EncodeReadDataRequest({instance, offset, count}, r);
  const auto a = Send(r);
  EXPECT_TRUE(a) << "read timed out";
  if (!a || !a->ok) return std::nullopt;
  if (raw) *raw = *a;
  const TResponseDataHdr& h = a->hdr;
  EXPECT_LE(h.TotalDataSize, std::min(count, ResponseMaxBytesFor(FPacketSize)));
  Bytes data;
  if (FEncrypted) {
    EXPECT_NE(h.CompressedTotalDataSize, 0u);
    const auto plain = AesDecrypt(FKeys.at(instance), a->payload);
    EXPECT_TRUE(plain);
    if (!plain) return std::nullopt;
    data = *plain;
  } else {
    data = a->payload;
  }
  // Encrypted answers mark compression with a flag bit in CompressedTotalDataSize. Plain ones mark
  // it with any nonzero value.
  const bool compressed = FEncrypted
                              ? (h.CompressedTotalDataSize & kCompressedBeforeEncryption) != 0
                              : h.CompressedTotalDataSize != 0;
  if (compressed) {
    EXPECT_TRUE(options.compressed);
    Bytes out(h.TotalDataSize);
    const auto n = SynLZDecompress(data, out);
    EXPECT_EQ(n, std::optional<size_t>(h.TotalDataSize));
    data = std::move(out);
  }
  EXPECT_EQ(data.size(), h.TotalDataSize);
  // An encrypted answer's clear header holds nothing but sizes: no CRC-32, no compressed
  // length.
  uint32_t crc = 0;
  if (options.hashed && !FEncrypted) CRC32Update(crc, data.data(), data.size());
  EXPECT_EQ(h.Hash, crc);
  if (FEncrypted) EXPECT_EQ(h.CompressedTotalDataSize, AesEncryptedLength(h.TotalDataSize));
  return data;
}

// Takes the first datagram of any kind. Callers must not have an answer pending.
std::optional<Bytes> RawClient::ReceiveUnsolicited(int timeout_ms) {
  const auto d = FPeer.Receive(std::chrono::milliseconds(timeout_ms));
  if (!d) return std::nullopt;
  return d->bytes;
}

bool RawClient::Close(int32_t instance) {
  const auto a = Send(I32(rtCloseDrive, instance));
  return a && a->ok;
}

// Clients use first_host to first_host + 3. Each opens kMaxInstancesPerAddress instances,
// alternating drives 0 and 1, and discards the results. The clients are returned so their sockets
// stay bound while the table stays full.
std::vector<std::unique_ptr<RawClient>> FillInstanceTable(uint16_t server_port,
                                                          uint32_t first_host) {
  std::vector<std::unique_ptr<RawClient>> forgers;
  for (uint32_t k = 0; k < 4; ++k) {
    RawClient& f = *forgers.emplace_back(
        std::make_unique<RawClient>(server_port, kDefaultPacketSize, first_host + k));
    EXPECT_TRUE(f.Handshake());
    for (int32_t i = 0; i < kMaxInstancesPerAddress; ++i) f.Open(i % 2);
  }
  return forgers;
}

}  // namespace ds::testing
