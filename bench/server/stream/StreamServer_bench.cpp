// The stream server on loopback reading a 1 GiB file-backed drive of the shared mixed disk
// (MixedDiskData) from the page cache, one request in flight, beside nbd-server read by
// nbdcopy (256 KiB requests, one in flight) on the same file, in interleaved rounds (median
// and range of MBps, nbd_MBps and vs_nbd = ours / nbd):
//   StreamPlainVsNbd    plain reads at P = 48000
//   StreamCrcSynLZAes   reads with CRC-32, SynLZ and AES-256 together
//   StreamMemory16      resident memory of the process with 16 instances open and read once,
//                       above the idle server; counter MiB_per_instance
// The client here is the protocol's transport client in this process: it takes every answer
// into a caller's buffer (decrypting, decompressing and checking the CRC-32 as the stream
// client does) but is not the stream client in its own process; the client benchmark
// (client_bench) measures that path end to end.
// The drive and the reference server live in a temporary folder made at the first use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/Rounds.h"
#include "foundation/system/Modules.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "protocol/compression/SynLZ.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/startup/ServerStartUp.h"
#include "server/stream/UDPDataStream.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr int64_t kDiskSize = int64_t{1} << 30;
constexpr uint32_t kP = 48000;
constexpr uint16_t kNbdPort = 10899;

namespace fs = std::filesystem;

std::string Tag() { return "BenchClient@{01234567-89AB-CDEF-0123-456789ABCDEF}"; }

// The shared mixed disk, 64 MiB at a time.
void WriteDisk(const fs::path& path) {
  std::ofstream f(path, std::ios::binary);
  constexpr size_t kPiece = size_t{64} << 20;
  for (int64_t at = 0; at < kDiskSize; at += static_cast<int64_t>(kPiece)) {
    const std::vector<uint8_t> piece = MixedDiskData(kPiece, static_cast<uint32_t>(at >> 26) + 1);
    f.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(kPiece));
  }
}

long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long total = 0, resident = 0;
  f >> total >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Fixture {
  Fixture() {
    RegisterServerModules();
    InitModules();
    folder = fs::temp_directory_path() / "ds_stream_server_bench";
    fs::create_directories(folder);
    WriteDisk(folder / "disk.img");
    std::ofstream(folder / "devices.map") << "mode = exclusive\nPHYSICALDRIVE0 = disk.img\n";
    const RsaPemPair keys = GenerateRsaKeyPair(2048);
    std::ofstream(folder / "public_key.pem.off") << keys.public_pem;
    private_key = std::make_unique<RsaPrivateKey>(*RsaPrivateKey::FromPem(keys.private_pem));
    DeviceLayerConfig config;
    config.map_file = (folder / "devices.map").string();
    names = std::make_unique<LinuxDeviceNamespace>(config);
    probe = std::make_unique<LinuxBlockDeviceProbe>(config);
    layer = std::make_unique<DeviceLayer>(DeviceLayer{*names, *probe});
    StreamServerConfig server_config;
    server_config.layer = layer.get();
    server_config.public_key_file = (folder / "public_key.pem").string();
    server = std::make_unique<TUDPServer_StreamCollector>(std::move(server_config));
    server->Init();
    server->Load();
    server->WaitForLoad(60000);
    // Into the page cache.
    std::ifstream warm(folder / "disk.img", std::ios::binary);
    std::vector<char> sink(1 << 20);
    while (warm.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {
    }
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove(folder / "public_key.pem", ec);
  }
  void SetKey(bool on) {
    std::error_code ec;
    if (on) {
      fs::copy_file(folder / "public_key.pem.off", folder / "public_key.pem",
                    fs::copy_options::overwrite_existing, ec);
    } else {
      fs::remove(folder / "public_key.pem", ec);
    }
  }

  fs::path folder;
  std::unique_ptr<RsaPrivateKey> private_key;
  std::unique_ptr<LinuxDeviceNamespace> names;
  std::unique_ptr<LinuxBlockDeviceProbe> probe;
  std::unique_ptr<DeviceLayer> layer;
  std::unique_ptr<TUDPServer_StreamCollector> server;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// A client session: connect, handshake, open drive 0 with the options.
struct Session {
  explicit Session(bool with_hash = false, bool compressed = false) {
    Fixture& f = TheFixture();
    client.Connect("127.0.0.1", f.server->Port());
    TRequest r;
    EncodeHandshakeRequest({"127.0.0.1", Tag()}, r);
    const auto d = r.Data();
    if (client.SendMessage(rtHandshake, d.data(), static_cast<int32_t>(d.size()), 5000) != 1)
      throw std::runtime_error("handshake failed");
    const auto hs = DecodeHandshakeAnswer(client.RawData());
    client.SetServerIdentity(hs->server_version, hs->instance);
    encrypted = hs->tag_text != Tag();
    client.SetEncrypted(encrypted);
    const int32_t index = 0;
    if (client.SendMessage(rtOpenDrive, &index, 4, 5000) != 1)
      throw std::runtime_error("open failed");
    const auto open = DecodeOpenDriveAnswer(client.RawData());
    instance = open->instance;
    if (encrypted) key = *SessionKeyFromBytes(*f.private_key->DecryptHex(open->key_text));
    hashed = with_hash;
    Option(doHashed, with_hash);
    Option(doCompressed, compressed);
    plain.resize(ResponseMaxBytesFor(kP) + 64);
    caller.resize(ResponseMaxBytesFor(kP));
  }
  void Option(int32_t option, int32_t value) {
    const int32_t args[3] = {instance, option, value};
    client.SendMessage(rtSetDriveOption, args, 12, 5000);
  }
  // Reads the whole drive; the bytes delivered.
  int64_t ReadAll() {
    const uint32_t step = ResponseMaxBytesFor(kP);
    int64_t total = 0;
    for (int64_t at = 0; at < kDiskSize; at += step) {
      uint8_t args[16];
      std::memcpy(args, &instance, 4);
      std::memcpy(args + 4, &at, 8);
      std::memcpy(args + 12, &step, 4);
      if (client.SendMessage(rtReadData, args, 16, 10000) != 1)
        throw std::runtime_error("read failed");
      const TResponseDataHdr& h = client.OkHdr();
      // Every answer ends in the caller's buffer, as the client's ReadData delivers it.
      if (h.TotalDataSize > caller.size()) throw std::runtime_error("answer too long");
      std::span<const uint8_t> payload = client.RawData();
      if (encrypted) {
        const auto n = AesDecrypt(key, payload, plain);
        if (!n) throw std::runtime_error("decrypt failed");
        payload = std::span<const uint8_t>(plain).first(*n);
      }
      if (h.CompressedTotalDataSize & kCompressedBeforeEncryption) {
        if (SynLZDecompress(payload, caller) != h.TotalDataSize)
          throw std::runtime_error("decompress failed");
      } else {
        if (payload.size() < h.TotalDataSize) throw std::runtime_error("short answer");
        std::memcpy(caller.data(), payload.data(), h.TotalDataSize);
      }
      if (hashed) {
        uint32_t crc = 0;
        CRC32Update(crc, caller.data(), h.TotalDataSize);
        if (crc != h.Hash) throw std::runtime_error("checksum differs");
      }
      total += h.TotalDataSize;
    }
    return total;
  }
  ~Session() { client.SendMessage(rtCloseDrive, &instance, 4, 5000); }

  TUDPClient client;
  bool encrypted = false;
  bool hashed = false;
  int32_t instance = 0;
  SessionKey key{};
  std::vector<uint8_t> plain, caller;
};

double NbdSeconds() {
  Fixture& f = TheFixture();
  const fs::path cfg = f.folder / "nbd.conf";
  std::ofstream(cfg) << "[generic]\n    listenaddr = 127.0.0.1\n    port = " << kNbdPort
                     << "\n[disk]\n    exportname = " << (f.folder / "disk.img").string()
                     << "\n    readonly = true\n";
  const fs::path pid = f.folder / "nbd.pid";
  if (std::system(
          ("nbd-server -C " + cfg.string() + " -p " + pid.string() + " 2>/dev/null").c_str()) != 0)
    return 0;
  ::usleep(300 * 1000);
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(("nbdcopy --connections=1 --requests=1 --request-size=262144 "
                              "nbd://127.0.0.1:" +
                              std::to_string(kNbdPort) + "/disk null:")
                                 .c_str());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::system(("kill $(cat " + pid.string() + ")").c_str());
  return rc == 0 ? seconds : 0;
}

void StreamPlainVsNbd(benchmark::State& state) {
  TheFixture().SetKey(false);
  Session s;
  bool nbd_ok = true;
  bench::Interleaved(
      state, static_cast<double>(kDiskSize), [&] { benchmark::DoNotOptimize(s.ReadAll()); },
      [&] { nbd_ok = NbdSeconds() > 0 && nbd_ok; }, "nbd");
  if (!nbd_ok) state.SkipWithError("nbd-server or nbdcopy failed (libnbd-bin, nbd-server)");
}
BENCHMARK(StreamPlainVsNbd)->Iterations(1)->Unit(benchmark::kMillisecond);

void StreamCrcSynLZAes(benchmark::State& state) {
  TheFixture().SetKey(true);
  Session s(true, true);
  bench::Interleaved(
      state, static_cast<double>(kDiskSize), [&] { benchmark::DoNotOptimize(s.ReadAll()); },
      [] { NbdSeconds(); }, "nbd");
  TheFixture().SetKey(false);
}
BENCHMARK(StreamCrcSynLZAes)->Iterations(1)->Unit(benchmark::kMillisecond);

void StreamMemory16(benchmark::State& state) {
  TheFixture().SetKey(false);
  for (auto _ : state) {
    // The clients live in this process too: they are made first, and read little, so that
    // what grows is the server's.
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(std::make_unique<Session>(true, true));
    const long idle = RssKiB();
    for (int i = 0; i < 16; ++i) {
      Session& s = *sessions[static_cast<size_t>(i)];
      const uint32_t count = 64 * 1024;
      uint8_t args[16];
      const int64_t at = int64_t{i} * 64 << 20;
      std::memcpy(args, &s.instance, 4);
      std::memcpy(args + 4, &at, 8);
      std::memcpy(args + 12, &count, 4);
      s.client.SendMessage(rtReadData, args, 16, 10000);
    }
    state.counters["MiB_per_instance"] = static_cast<double>(RssKiB() - idle) / 1024.0 / 16.0;
    // The same after every worker served one whole read of the largest size.
    for (int i = 0; i < 16; ++i) {
      Session& s = *sessions[static_cast<size_t>(i)];
      const uint32_t count = ResponseMaxBytesFor(kP);
      uint8_t args[16];
      const int64_t at = kDiskSize / 3 + int64_t{i} * (16 << 20);  // random: compressed fails
      std::memcpy(args, &s.instance, 4);
      std::memcpy(args + 4, &at, 8);
      std::memcpy(args + 12, &count, 4);
      s.client.SendMessage(rtReadData, args, 16, 10000);
    }
    state.counters["MiB_per_instance_after_largest"] =
        static_cast<double>(RssKiB() - idle) / 1024.0 / 16.0;
  }
}
BENCHMARK(StreamMemory16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
