// The client classes copying a 1 GiB remote drive to /dev/null over loopback, beside nbdcopy
// reading the same file from nbd-server with one connection and one request in flight (the
// reference; its time includes starting nbdcopy, a few milliseconds). Ours: the stream client
// reading 4 MiB at a time, plain (48000-byte packets, no options) and with every option
// (checksums, compression and encryption with the server's key). Reported: both rates in
// MB/s and the ratio ours / nbdcopy. Needs nbd-server and nbdcopy (libnbd-bin); without them
// the reference is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/client/support/BenchServer.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr size_t kDriveBytes = size_t{1} << 30;
constexpr uint32_t kChunk = 4 << 20;

BenchServer& Server() {
  static BenchServer server(kDriveBytes);
  return server;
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
  const bool all_options = state.range(0) != 0;
  if (std::system("command -v nbd-server >/dev/null && command -v nbdcopy >/dev/null") != 0) {
    state.SkipWithError("nbd-server or nbdcopy is not installed");
    return;
  }
  double ours_total = 0;
  double nbd_total = 0;
  for (auto _ : state) {
    const double ours = CopyOurs(all_options);
    const double nbd = CopyNbd();
    if (ours < 0 || nbd < 0) {
      state.SkipWithError(ours < 0 ? "the stream client's copy failed" : "nbdcopy failed");
      return;
    }
    state.SetIterationTime(ours);
    ours_total += ours;
    nbd_total += nbd;
  }
  const double mb =
      static_cast<double>(kDriveBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = mb / ours_total;
  state.counters["nbdcopy_MBps"] = mb / nbd_total;
  state.counters["ratio"] = nbd_total / ours_total;
  state.SetBytesProcessed(static_cast<int64_t>(kDriveBytes) * state.iterations());
}
BENCHMARK(BM_CopyDriveToDevNull)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("all_options")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
