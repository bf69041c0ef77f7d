// The remote-drive stream read sequentially in 4 KiB reads through its page cache from the
// shipped server program (bench/support/DriveServer) on 127.0.0.1, with read-ahead beside a
// request per page (the reference), at packet sizes 1500, 12000 and 48000, without and with
// compression. Reported over interleaved rounds as median, min and max: MBps (read-ahead),
// perpage_MBps, vs_perpage (per-page time / read-ahead time) and the requests each way sends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench/support/DriveServer.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr int64_t kDriveBytes = int64_t{64} << 20;
constexpr int32_t kReadBytes = 4096;

bench::BenchDrive& TheDrive() {
  static bench::BenchDrive drive(kDriveBytes);
  return drive;
}

// Reads the whole drive; the seconds the reads took (not the connection), or a negative value
// when a read failed, fell short or (with check) differs from the file. requests receives the
// requests the stream sent.
double ReadDrive(const bench::ServerProcess& server, uint32_t packet_size, bool read_ahead,
                 bool compressed, int64_t& requests, bool check = false) {
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", server.Port(), "\\\\.\\PHYSICALDRIVE0",
                       TheDrive().Setup(false))) {
    return -1;
  }
  stream->SetReadAhead(read_ahead);
  stream->SetMaxPacketSize(packet_size);
  stream->SetIsCompressed(compressed);
  if (stream->MaxPacketSize() != packet_size || stream->IsCompressed() != compressed) return -1;
  std::vector<uint8_t> buffer(kReadBytes), expected(kReadBytes);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (int32_t n; (n = stream->Read(buffer.data(), kReadBytes)) > 0;) {
    if (check) {
      file.read(reinterpret_cast<char*>(expected.data()), n);
      if (!file || std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0)
        return -1;
    }
    total += n;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  requests = stream->SourceRequests();
  return total == kDriveBytes ? elapsed.count() : -1;
}

// The remote-drive stream read sequentially in 4 KiB reads through its page cache, from the
// shipped server program in a process of its own (bench/support/DriveServer) on 127.0.0.1,
// its drive a temporary 64 MiB file of the shared mixed disk: with read-ahead (each request
// asks for as many whole pages as one answer carries) beside a request per page, the
// reference, at packet sizes 1500, 12000 and 48000, without and with compression asked (the
// server has no key, so it compresses). This process is the client. Before the rounds each
// way reads the drive once and compares it byte for byte with the file (the page cache is
// then warm); then interleaved rounds, read-ahead first, each timing the reads alone (not the
// connection). Reported, each as median, min and max: MBps (read-ahead), perpage_MBps and
// vs_perpage (per-page time / read-ahead time: above 1, read-ahead is faster); and the
// requests each way sends for the drive.
void BM_RemoteStreamSequential(benchmark::State& state) {
  const auto packet_size = static_cast<uint32_t>(state.range(0));
  const bool compressed = state.range(1) != 0;
  bench::ServerProcess server(TheDrive(), false);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  int64_t ahead_requests = 0;
  int64_t page_requests = 0;
  if (ReadDrive(server, packet_size, true, compressed, ahead_requests, true) < 0 ||
      ReadDrive(server, packet_size, false, compressed, page_requests, true) < 0) {
    state.SkipWithError("a read of the remote drive failed or differs from the file");
    return;
  }
  if (!bench::CompareTimed(
          state, static_cast<double>(kDriveBytes),
          [&] { return ReadDrive(server, packet_size, true, compressed, ahead_requests); },
          {{"perpage",
            [&] { return ReadDrive(server, packet_size, false, compressed, page_requests); }}})) {
    return;
  }
  state.counters["readahead_requests"] = static_cast<double>(ahead_requests);
  state.counters["perpage_requests"] = static_cast<double>(page_requests);
}
BENCHMARK(BM_RemoteStreamSequential)
    ->ArgsProduct({{1500, 12000, 48000}, {0, 1}})
    ->ArgNames({"packet", "compressed"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
