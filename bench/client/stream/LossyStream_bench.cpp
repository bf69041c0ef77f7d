// The remote-drive stream reading a 256 MiB drive of the shipped server program end to end
// (1 MiB reads) at packet sizes 48000 and 1500 through a relay that drops 1% or 5% of the
// datagrams both ways (seeded), beside the same read through the same relay losing nothing.
// Reported over interleaved rounds as median, min and max: MBps (lossy), clean_MBps and
// vs_clean (loss-free time / lossy time: the share of the loss-free rate kept under loss).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/DriveServer.h"
#include "client/stream/UDPDataStreamClient.h"
#include "tests/support/LossProxy.h"

namespace ds {
namespace {

constexpr int64_t kDriveBytes = int64_t{256} << 20;
constexpr int32_t kReadBytes = 1 << 20;

bench::BenchDrive& TheDrive() {
  static bench::BenchDrive drive(kDriveBytes);
  return drive;
}

// Reads the whole drive through a relay losing `loss`; the seconds the reads took, or a
// negative value with failure saying which step failed. With check, every byte is compared
// with the file.
double ReadThroughRelay(const bench::ServerProcess& server, uint32_t packet_size, double loss,
                        uint32_t seed, std::string& failure, bool check = false) {
  testing::LossProxy proxy(server.Port(), loss, seed);
  if (!proxy.Ok()) {
    failure = "the relay did not start";
    return -1;
  }
  StreamClientSetup setup = TheDrive().Setup(false);
  setup.transport.disconnect_timeout_ms = 200;
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", proxy.Port(), "\\\\.\\PHYSICALDRIVE0", setup)) {
    failure = "no connection through the relay";
    return -1;
  }
  stream->SetMaxPacketSize(packet_size);
  if (stream->MaxPacketSize() != packet_size) {
    failure = "the packet size was not taken";
    return -1;
  }
  std::vector<uint8_t> buffer(kReadBytes), expected(kReadBytes);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (int32_t n; (n = stream->Read(buffer.data(), kReadBytes)) > 0;) {
    if (check) {
      file.read(reinterpret_cast<char*>(expected.data()), n);
      if (!file || std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0) {
        failure = "a read of the remote drive differs from the file";
        return -1;
      }
    }
    total += n;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (total != kDriveBytes) {
    failure = "a read of the remote drive fell short";
    return -1;
  }
  return elapsed.count();
}

// The remote-drive stream reading a 256 MiB drive end to end (1 MiB reads, no options) at
// packet sizes 48000 and 1500, losing datagrams both ways (1% and 5%, seeded). The server is
// the shipped server program in a process of its own (bench/support/DriveServer), its drive a
// temporary file of the shared mixed disk; this process is the client. The loss comes from a
// UDP relay in this process between the two (the tests' LossProxy: its own thread, the socket
// calls only, apart from the code under test) that drops each datagram by chance; the server
// and the client see only a lossy network. The reference is the same read through the same
// relay losing nothing. Before the rounds one lossy read is compared byte for byte with the
// file; then interleaved rounds, the lossy read first, each timing the reads alone (not the
// connection). Reported, each as median, min and max: MBps (lossy), clean_MBps and vs_clean
// (loss-free time / lossy time: the share of the loss-free rate kept under loss).
void BM_LossyStream(benchmark::State& state) {
  const auto packet_size = static_cast<uint32_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100.0;
  bench::ServerProcess server(TheDrive(), false);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  std::string failure;
  if (ReadThroughRelay(server, packet_size, loss, 1, failure, true) < 0) {
    state.SkipWithError(failure.c_str());
    return;
  }
  // A seed of its own for every run, the same in every execution.
  uint32_t lossy_seed = 200;
  uint32_t clean_seed = 100;
  bench::CompareTimed(
      state, static_cast<double>(kDriveBytes),
      [&] { return ReadThroughRelay(server, packet_size, loss, lossy_seed++, failure); },
      {{"clean",
        [&] { return ReadThroughRelay(server, packet_size, 0.0, clean_seed++, failure); }}});
}
BENCHMARK(BM_LossyStream)
    ->ArgsProduct({{48000, 1500}, {1, 5}})
    ->ArgNames({"packet", "loss_pct"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ds
