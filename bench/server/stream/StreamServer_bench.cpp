// The stream server as a user runs it, read by the real client over 127.0.0.1, beside
// nbd-server read by nbdcopy (one connection, one request in flight of our client's request
// size) from the same file, in interleaved rounds: MBps, nbd_MBps and vs_nbd (nbd time / our
// time), plain, with checksum and compression, with every option (ReadData or the stream),
// and the server's memory with 16 instances open (ServerMemory16). Needs nbd-server and
// nbdcopy (libnbd-bin); without them the reference is left out with a message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/DriveServer.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr int64_t kDiskSize = int64_t{1} << 30;
constexpr uint32_t kP = 48000;
constexpr uint32_t kNbdRequest = 256 * 1024;
constexpr int32_t kStreamRead = 1 << 20;

using bench::BenchDrive;
using bench::ServerProcess;

BenchDrive& TheDrive() {
  static BenchDrive drive(kDiskSize);
  return drive;
}

// A keyed server answers its instances with AES-256 alone: it takes the checksum and
// compression options (peers keep working) but sends hash 0 and never compresses, so that is
// what a user gets and what is measured. The counters hashed_asked and compressed_asked say
// what the client asked for, and the label says what was measured.
//
// What the client asks for: a keyed server (its key in force, so the instance is encrypted)
// or not, and the checksum and compression options.
struct Asked {
  bool keyed = false;
  bool options = false;  // CRC-32 and SynLZ
};

// What the client settled on with the server, for the counters.
struct Settled {
  bool encrypted = false, hashed = false, compressed = false;
  uint32_t request_bytes = 0;  // the bytes each request asked for
};

// Reads the whole drive with ReadData, `chunk` bytes at a time (0: the client's largest
// request); false on any failure. With check, every byte is compared with the file.
bool ReadAllData(const ServerProcess& server, Asked asked, uint32_t chunk, Settled* settled,
                 bool check = false) {
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), TheDrive().Setup(asked.keyed));
  if (!client || client->Encrypted() != asked.keyed || !client->OpenDrive(0)) return false;
  client->SetMaxPacketSize(kP);
  client->SetIsHashed(asked.options);
  client->SetIsCompressed(asked.options);
  const uint32_t size = chunk != 0 ? chunk : client->ReadWindowBytes();
  if (settled) {
    *settled = {client->Encrypted(), client->IsHashed(), client->IsCompressed(), size};
  }
  std::vector<uint8_t> buffer(size), expected(check ? size : 0);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  for (int64_t at = 0; at < kDiskSize;) {
    bool abort = false;
    const int32_t n = client->ReadData(at, buffer.data(), size, abort);
    if (n <= 0) return false;
    if (check) {
      file.read(reinterpret_cast<char*>(expected.data()), n);
      if (!file || std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0)
        return false;
    }
    at += n;
  }
  bool abort = false;
  // At the end: nothing more.
  if (client->ReadData(kDiskSize, buffer.data(), size, abort) != 0) return false;
  return client->CloseDrive();
}

// Reads the whole drive through the remote-drive stream in 1 MiB reads.
bool ReadAllStream(const ServerProcess& server, Asked asked, Settled* settled = nullptr,
                   bool check = false) {
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", server.Port(), "\\\\.\\PHYSICALDRIVE0",
                       TheDrive().Setup(asked.keyed)) ||
      stream->Client()->Encrypted() != asked.keyed) {
    return false;
  }
  stream->SetMaxPacketSize(kP);
  stream->SetIsHashed(asked.options);
  stream->SetIsCompressed(asked.options);
  if (settled) {
    *settled = {stream->Client()->Encrypted(), stream->IsHashed(), stream->IsCompressed(),
                static_cast<uint32_t>(kStreamRead)};
  }
  std::vector<uint8_t> buffer(kStreamRead), expected(check ? kStreamRead : 0);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  int64_t total = 0;
  for (int32_t n; (n = stream->Read(buffer.data(), kStreamRead)) > 0;) {
    if (check) {
      file.read(reinterpret_cast<char*>(expected.data()), n);
      if (!file || std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0)
        return false;
    }
    total += n;
  }
  return total == kDiskSize;
}

// The server is the shipped console program (driveserver, beside this program's build tree,
// or DS_DRIVESERVER) in a process of its own (bench/support/DriveServer), started in a
// temporary folder of its own with "/C /P:<port>", its one drive PHYSICALDRIVE0 a temporary
// 1 GiB file of the shared mixed disk (MixedDiskData) named by a device map in DS_DEVICE_MAP;
// keyed, the folder holds its "public_key.pem" from the start. This process is the client:
// TUDPClient_StreamCollector::ReadData into the caller's buffer, or the remote-drive stream
// (TUDPDataStreamClient::Read), with every check the client makes. Each run connects, opens
// the drive and reads it whole; before the rounds one run is compared byte for byte with the
// file. The page cache is warm. Beside the rates, the CPU seconds per GiB of each side:
// server_cpu, client_cpu, nbd_server_cpu (nbd-server's connection processes) and nbdcopy_cpu.
//
// One measure: the server started, the reads checked once, then the rounds beside nbdcopy
// asking for blocks of the size our client's requests had in the check (settled is filled
// by check).
void Measure(benchmark::State& state, Asked asked,
             const std::function<bool(const ServerProcess&)>& read,
             const std::function<bool(const ServerProcess&)>& check, const Settled& settled) {
  ServerProcess server(TheDrive(), asked.keyed);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  // Into the page cache, and every byte as in the file.
  if (!check(server)) {
    state.SkipWithError("the client's read of the drive failed or differs from the file");
    return;
  }
  if (settled.request_bytes == 0) {
    state.SkipWithError("the check did not say what the client's requests asked for");
    return;
  }
  state.counters["request_bytes"] = settled.request_bytes;
  if (!bench::CompareWithNbd(state, TheDrive(), server, settled.request_bytes,
                             [&] { return read(server); })) {
    return;
  }
  if (!asked.options) return;
  state.counters["encrypted"] = settled.encrypted;
  state.counters["hashed_asked"] = settled.hashed;
  state.counters["compressed_asked"] = settled.compressed;
  std::string names;
  for (const auto& [on, name] :
       {std::pair{settled.hashed, "CRC-32"}, {settled.compressed, "SynLZ"}}) {
    if (on) names += std::string(names.empty() ? "" : " + ") + name;
  }
  if (asked.keyed) {
    // The server takes the checksum and compression options for a keyed instance (peers keep
    // working) but answers it with hash 0 and never compressed: its clear header then holds
    // only sizes. What is measured is AES-256 alone, whatever was asked.
    state.SetLabel(
        "key in force; measured: AES-256 alone" +
        (names.empty() ? std::string() : " (asked " + names + ": keyed instances send neither)"));
  } else {
    state.SetLabel("no key; measured: " + (names.empty() ? std::string("nothing asked") : names));
  }
}

void ServerPlainReadData(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  Settled settled;
  Measure(
      state, {}, [chunk](const ServerProcess& s) { return ReadAllData(s, {}, chunk, nullptr); },
      [chunk, &settled](const ServerProcess& s) {
        return ReadAllData(s, {}, chunk, &settled, true);
      },
      settled);
}
BENCHMARK(ServerPlainReadData)
    ->Arg(kNbdRequest)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void ServerPlainStream(benchmark::State& state) {
  Settled settled;
  Measure(
      state, {}, [](const ServerProcess& s) { return ReadAllStream(s, {}); },
      [&settled](const ServerProcess& s) { return ReadAllStream(s, {}, &settled, true); }, settled);
}
BENCHMARK(ServerPlainStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// The checksum and compression of an unkeyed instance: what the server sends without a key.
constexpr Asked kChecksummed{.keyed = false, .options = true};

void ServerChecksumCompressReadData(benchmark::State& state) {
  Settled settled;
  Measure(
      state, kChecksummed,
      [](const ServerProcess& s) { return ReadAllData(s, kChecksummed, 0, nullptr); },
      [&settled](const ServerProcess& s) {
        return ReadAllData(s, kChecksummed, 0, &settled, true);
      },
      settled);
}
BENCHMARK(ServerChecksumCompressReadData)->Iterations(1)->Unit(benchmark::kMillisecond);

void ServerChecksumCompressStream(benchmark::State& state) {
  Settled settled;
  Measure(
      state, kChecksummed, [](const ServerProcess& s) { return ReadAllStream(s, kChecksummed); },
      [&settled](const ServerProcess& s) { return ReadAllStream(s, kChecksummed, &settled, true); },
      settled);
}
BENCHMARK(ServerChecksumCompressStream)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr Asked kAllOptions{.keyed = true, .options = true};

void ServerAllOptionsReadData(benchmark::State& state) {
  Settled settled;
  Measure(
      state, kAllOptions,
      [](const ServerProcess& s) { return ReadAllData(s, kAllOptions, 0, nullptr); },
      [&settled](const ServerProcess& s) { return ReadAllData(s, kAllOptions, 0, &settled, true); },
      settled);
}
BENCHMARK(ServerAllOptionsReadData)->Iterations(1)->Unit(benchmark::kMillisecond);

void ServerAllOptionsStream(benchmark::State& state) {
  Settled settled;
  Measure(
      state, kAllOptions, [](const ServerProcess& s) { return ReadAllStream(s, kAllOptions); },
      [&settled](const ServerProcess& s) { return ReadAllStream(s, kAllOptions, &settled, true); },
      settled);
}
BENCHMARK(ServerAllOptionsStream)->Iterations(1)->Unit(benchmark::kMillisecond);

void ServerMemory16(benchmark::State& state) {
  ServerProcess server(TheDrive(), false);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<TUDPClient_StreamCollector>> clients;
    for (int i = 0; i < 16; ++i) {
      auto c = TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), TheDrive().Setup(false));
      if (!c || !c->OpenDrive(0)) {
        state.SkipWithError("a client did not open the drive");
        return;
      }
      c->SetMaxPacketSize(kP);
      c->SetIsHashed(true);
      c->SetIsCompressed(true);
      clients.push_back(std::move(c));
    }
    const long idle = server.RssKiB();
    // Every instance reads one largest answer of the mixed disk, checksummed and compressed,
    // so its read and compression buffers are touched (an unkeyed instance never touches
    // the encryption buffer).
    std::vector<uint8_t> buffer(ResponseMaxBytesFor(kP));
    for (int i = 0; i < 16; ++i) {
      bool abort = false;
      const int64_t at = kDiskSize / 3 + int64_t{i} * (16 << 20);
      clients[static_cast<size_t>(i)]->ReadData(at, buffer.data(),
                                                static_cast<uint32_t>(buffer.size()), abort);
    }
    state.counters["MiB_per_instance"] =
        static_cast<double>(server.RssKiB() - idle) / 1024.0 / 16.0;
    state.counters["server_MiB"] = static_cast<double>(server.RssKiB()) / 1024.0;
  }
}
BENCHMARK(ServerMemory16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
