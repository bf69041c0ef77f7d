// The remote-drive stream reading a 256 MiB drive end to end (1 MiB reads, no options) from
// the real stream server on 127.0.0.1 through a relay that loses datagrams both ways (1% and
// 5%, seeded), at packet sizes 48000 and 1500. The reference is the same read through the
// same relay losing nothing, interleaved run by run with the lossy one. Reported: both rates
// in MB/s (median, lowest, highest) and the ratio lossy / loss-free (median and range).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/client/support/BenchServer.h"
#include "client/stream/UDPDataStreamClient.h"
#include "tests/support/LossProxy.h"

namespace ds {
namespace {

constexpr size_t kDriveBytes = size_t{256} << 20;
constexpr int32_t kReadBytes = 1 << 20;
constexpr int kRuns = 5;

BenchServer& Server() {
  static BenchServer server(kDriveBytes);
  return server;
}

// Reads the whole drive through a relay losing `loss`; MB/s, or a negative value when a step
// failed (-1 the relay, -2 the connection, -3 the packet size, -4 the read fell short).
double ReadThroughRelay(uint32_t packet_size, double loss, uint32_t seed) {
  testing::LossProxy proxy(Server().Port(), loss, seed);
  if (!proxy.Ok()) return -1;
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{}; };
  setup.transport.disconnect_timeout_ms = 200;
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", proxy.Port(), "\\\\.\\PHYSICALDRIVE0", setup)) return -2;
  stream->SetMaxPacketSize(packet_size);
  if (stream->MaxPacketSize() != packet_size) return -3;
  std::vector<uint8_t> buffer(kReadBytes);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  int32_t n;
  while ((n = stream->Read(buffer.data(), kReadBytes)) > 0) total += n;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (total != static_cast<int64_t>(kDriveBytes)) return -4;
  return static_cast<double>(kDriveBytes) / 1e6 / elapsed.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LossyStream(benchmark::State& state) {
  const auto packet_size = static_cast<uint32_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100.0;
  std::vector<double> lossy, clean, ratio;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const double c = ReadThroughRelay(packet_size, 0.0, 100 + run);
      const double l = ReadThroughRelay(packet_size, loss, 200 + run);
      if (c <= 0 || l <= 0) {
        static const char* const kWhat[] = {"", "the relay did not start", "no connection",
                                            "the packet size was not taken",
                                            "a read of the remote drive fell short"};
        state.SkipWithError(kWhat[static_cast<int>(-std::min(c, l))]);
        return;
      }
      clean.push_back(c);
      lossy.push_back(l);
      ratio.push_back(l / c);
    }
  }
  state.counters["lossy_MBps"] = Median(lossy);
  state.counters["lossy_min"] = *std::min_element(lossy.begin(), lossy.end());
  state.counters["lossy_max"] = *std::max_element(lossy.begin(), lossy.end());
  state.counters["clean_MBps"] = Median(clean);
  state.counters["ratio"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}
BENCHMARK(BM_LossyStream)
    ->ArgsProduct({{48000, 1500}, {1, 5}})
    ->ArgNames({"packet", "loss_pct"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ds
