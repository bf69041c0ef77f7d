// The stream server on loopback reading a 1 GiB file-backed drive (a third zeros, a third
// random bytes, a third text) from the page cache, one request in flight, beside nbd-server
// read by nbdcopy (256 KiB requests, one in flight) on the same file in the same run:
//   StreamPlainVsNbd    plain reads at P = 48000; counters ours_MBps, nbd_MBps and ratio
//                       (ours / nbd)
//   StreamCrcSynLZAes   reads with CRC-32, SynLZ and AES-256 together, the client decrypting
//                       and decompressing; counter MBps
//   StreamMemory16      resident memory of the process with 16 instances open and read once,
//                       above the idle server; counter MiB_per_instance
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

#include "foundation/system/Modules.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "protocol/compression/SynLZ.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/startup/ServerStartUp.h"
#include "server/stream/UDPDataStream.h"

namespace ds {
namespace {

constexpr int64_t kDiskSize = int64_t{1} << 30;
constexpr uint32_t kP = 48000;
constexpr uint16_t kNbdPort = 10899;

namespace fs = std::filesystem;

std::string Tag() { return "BenchClient@{01234567-89AB-CDEF-0123-456789ABCDEF}"; }

void WriteDisk(const fs::path& path) {
  std::ofstream f(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(7);
  static const char kText[] = "The quick brown fox jumps over the lazy dog. 0123456789\n";
  for (int64_t at = 0; at < kDiskSize; at += static_cast<int64_t>(block.size())) {
    if (at < kDiskSize / 3) {
      std::fill(block.begin(), block.end(), 0);
    } else if (at < 2 * kDiskSize / 3) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
    } else {
      for (size_t i = 0; i < block.size(); ++i) block[i] = kText[(at + i) % (sizeof(kText) - 1)];
    }
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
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
    if (!fs::exists(folder / "disk.img") || fs::file_size(folder / "disk.img") != kDiskSize)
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
  explicit Session(bool hashed = false, bool compressed = false) {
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
    Option(doHashed, hashed);
    Option(doCompressed, compressed);
    plain.resize(ResponseMaxBytesFor(kP) + 64);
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
      if (encrypted) {
        const auto n = AesDecrypt(key, client.RawData(), plain);
        if (!n) throw std::runtime_error("decrypt failed");
        if (h.CompressedTotalDataSize & kCompressedBeforeEncryption) {
          std::vector<uint8_t>& out = decompressed;
          out.resize(h.TotalDataSize);
          if (SynLZDecompress(std::span(plain).first(*n), out) != h.TotalDataSize)
            throw std::runtime_error("decompress failed");
        }
      }
      total += h.TotalDataSize;
    }
    return total;
  }
  ~Session() { client.SendMessage(rtCloseDrive, &instance, 4, 5000); }

  TUDPClient client;
  bool encrypted = false;
  int32_t instance = 0;
  SessionKey key{};
  std::vector<uint8_t> plain, decompressed;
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
  double ours = 0, nbd = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.ReadAll());
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    nbd += NbdSeconds();
  }
  const double mb = static_cast<double>(kDiskSize) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["nbd_MBps"] = nbd > 0 ? mb / nbd : 0;
  state.counters["ratio"] = nbd > 0 ? nbd / ours : 0;
}
BENCHMARK(StreamPlainVsNbd)->Iterations(3)->Unit(benchmark::kMillisecond);

void StreamCrcSynLZAes(benchmark::State& state) {
  TheFixture().SetKey(true);
  Session s(true, true);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.ReadAll());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  TheFixture().SetKey(false);
  state.counters["MBps"] =
      static_cast<double>(kDiskSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
}
BENCHMARK(StreamCrcSynLZAes)->Iterations(3)->Unit(benchmark::kMillisecond);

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
