// The client classes copying a 1 GiB remote drive to /dev/null over loopback, beside nbdcopy
// reading the same file from nbd-server with one connection and one request in flight (the
// reference; its time includes starting nbdcopy, a few milliseconds). Ours: the stream client
// reading 4 MiB at a time, plain (48000-byte packets, no options) and with every option
// (checksums, compression and encryption with the server's key), and the remote-drive stream
// read 1 MiB at a time, plain. Reported: median and range of interleaved rounds (ours, then
// nbdcopy) of both rates in MB/s, of the ratio ours / nbdcopy and of the CPU seconds the
// client's thread spent on a copy. Needs nbd-server and nbdcopy (libnbd-bin); without them
// the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "bench/client/support/BenchServer.h"
#include "bench/support/Rounds.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr size_t kDriveBytes = size_t{1} << 30;
constexpr uint32_t kChunk = 4 << 20;
constexpr int32_t kStreamChunk = 1 << 20;
// Interleaved rounds of ours and nbdcopy: the machine is shared, so more than the least.
constexpr int kRounds = 7;

// What is copied: the stream client's reads, plain or with every option, or the remote-drive
// stream's.
enum CopyMode : int64_t { kClientPlain = 0, kClientAllOptions = 1, kStreamPlain = 2 };

BenchServer& Server() {
  static BenchServer server(kDriveBytes);
  return server;
}

// CPU seconds the calling thread used so far: the client's reads run on it, the server's
// work on its own threads, so this is the client's share whatever else the machine does.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies the drive with the stream client; seconds, or a negative value on failure.
double CopyOurs(bool all_options) {
  BenchServer& server = Server();
  server.SetKeyed(all_options);
  StreamClientSetup setup;
  const std::string key_file = server.PrivateKeyFile();
  setup.keys = [all_options, key_file] {
    return all_options ? LoadClientKeyring(key_file) : KeyringLoad{};
  };
  const auto start = std::chrono::steady_clock::now();
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), setup);
  if (!client || client->Encrypted() != all_options || !client->OpenDrive(0)) return -1;
  client->SetIsHashed(all_options);
  client->SetIsCompressed(all_options);
  std::ofstream sink("/dev/null", std::ios::binary);
  std::vector<uint8_t> buffer(kChunk);
  int64_t offset = 0;
  while (offset < static_cast<int64_t>(kDriveBytes)) {
    bool abort = false;
    const int32_t n = client->ReadData(offset, buffer.data(), kChunk, abort);
    if (n <= 0) return -1;
    sink.write(reinterpret_cast<const char*>(buffer.data()), n);
    offset += n;
  }
  client->CloseDrive();
  return Seconds(start);
}

// Copies the drive through the remote-drive stream (its page cache and read-ahead), plain,
// 48000-byte packets; seconds, or a negative value on failure.
double CopyStream() {
  BenchServer& server = Server();
  server.SetKeyed(false);
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{}; };
  const auto start = std::chrono::steady_clock::now();
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", server.Port(), "\\\\.\\PHYSICALDRIVE0", setup)) return -1;
  stream->SetMaxPacketSize(kMaxPacketSize);
  std::ofstream sink("/dev/null", std::ios::binary);
  std::vector<uint8_t> buffer(kStreamChunk);
  int64_t total = 0;
  int32_t n;
  while ((n = stream->Read(buffer.data(), kStreamChunk)) > 0) {
    sink.write(reinterpret_cast<const char*>(buffer.data()), n);
    total += n;
  }
  if (total != static_cast<int64_t>(kDriveBytes)) return -1;
  return Seconds(start);
}

// nbdcopy from a fresh nbd-server that serves one connection; seconds, or negative.
double CopyNbd() {
  const int port = 20000 + static_cast<int>(std::random_device()() % 20000);
  const std::string serve = "nbd-server -C /dev/null -d 127.0.0.1@" + std::to_string(port) + " " +
                            Server().DriveFile() + " >/dev/null 2>&1 &";
  if (std::system(serve.c_str()) != 0) return -1;
  const std::string copy =
      "nbdcopy --connections=1 --requests=1 nbd://127.0.0.1:" + std::to_string(port) +
      " null: 2>/dev/null";
  // The server needs a moment to listen; a refused connection is retried.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(copy.c_str()) == 0) return Seconds(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

void BM_CopyDriveToDevNull(benchmark::State& state) {
  const auto mode = static_cast<CopyMode>(state.range(0));
  if (std::system("command -v nbd-server >/dev/null && command -v nbdcopy >/dev/null") != 0) {
    state.SkipWithError("nbd-server or nbdcopy is not installed");
    return;
  }
  // The drive is made and read once before the rounds, so that every round finds it in the
  // page cache.
  bool ours_failed = CopyStream() < 0;
  bool nbd_failed = false;
  std::vector<double> client_cpu;
  const auto ours = [&] {
    const double cpu = ThreadCpuSeconds();
    const double s = mode == kStreamPlain ? CopyStream() : CopyOurs(mode == kClientAllOptions);
    client_cpu.push_back(ThreadCpuSeconds() - cpu);
    ours_failed = ours_failed || s < 0;
  };
  const auto reference = [&] { nbd_failed = nbd_failed || CopyNbd() < 0; };
  bench::Interleaved(state, static_cast<double>(kDriveBytes), ours, reference, "nbdcopy", kRounds);
  // The client's CPU seconds per copy of the drive (1 GiB).
  bench::Report(state, "client_cpu_s", bench::SpreadOf(client_cpu));
  if (ours_failed) state.SkipWithError("the stream client's copy failed");
  if (nbd_failed) state.SkipWithError("nbdcopy failed");
  state.SetBytesProcessed(static_cast<int64_t>(kDriveBytes) * state.iterations() * kRounds);
}
BENCHMARK(BM_CopyDriveToDevNull)
    ->Arg(kClientPlain)
    ->Arg(kClientAllOptions)
    ->Arg(kStreamPlain)
    ->ArgName("mode")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
