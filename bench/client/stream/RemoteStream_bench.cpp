// The remote-drive stream read sequentially in 4 KiB reads through its page cache, against
// the real stream server on 127.0.0.1 over a 64 MiB file-backed drive: with read-ahead (each
// request asks for as many whole pages as one answer carries) beside a request per page, the
// reference. Reported: both rates in MB/s and their ratio (read-ahead / per page).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/client/support/BenchServer.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr size_t kDriveBytes = 64 << 20;
constexpr int32_t kReadBytes = 4096;

BenchServer& Server() {
  static BenchServer server(kDriveBytes);
  return server;
}

// Reads the whole drive; the seconds it took, or a negative value when a read fell short.
double ReadDrive(uint32_t packet_size, bool read_ahead, bool compressed, int64_t& requests) {
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{}; };
  if (!stream->Connect("127.0.0.1", Server().Port(), "\\\\.\\PHYSICALDRIVE0", setup)) return -1;
  stream->SetReadAhead(read_ahead);
  stream->SetMaxPacketSize(packet_size);
  stream->SetIsCompressed(compressed);
  std::vector<uint8_t> buffer(kReadBytes);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  int32_t n;
  while ((n = stream->Read(buffer.data(), kReadBytes)) > 0) total += n;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  requests = stream->SourceRequests();
  return total == static_cast<int64_t>(kDriveBytes) ? elapsed.count() : -1;
}

void BM_RemoteStreamSequential(benchmark::State& state) {
  const auto packet_size = static_cast<uint32_t>(state.range(0));
  const bool compressed = state.range(1) != 0;
  double ahead_total = 0;
  double page_total = 0;
  int64_t ahead_requests = 0;
  int64_t page_requests = 0;
  for (auto _ : state) {
    const double ahead = ReadDrive(packet_size, true, compressed, ahead_requests);
    const double page = ReadDrive(packet_size, false, compressed, page_requests);
    if (ahead < 0 || page < 0) {
      state.SkipWithError("a read of the remote drive fell short");
      return;
    }
    state.SetIterationTime(ahead);
    ahead_total += ahead;
    page_total += page;
  }
  const double mb =
      static_cast<double>(kDriveBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["readahead_MBps"] = mb / ahead_total;
  state.counters["perpage_MBps"] = mb / page_total;
  state.counters["ratio"] = page_total / ahead_total;
  state.counters["readahead_requests"] = static_cast<double>(ahead_requests);
  state.counters["perpage_requests"] = static_cast<double>(page_requests);
  state.SetBytesProcessed(static_cast<int64_t>(kDriveBytes) * state.iterations());
}
BENCHMARK(BM_RemoteStreamSequential)
    ->ArgsProduct({{1500, 12000, 48000}, {0, 1}})
    ->ArgNames({"packet", "compressed"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
