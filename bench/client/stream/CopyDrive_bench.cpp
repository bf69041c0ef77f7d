// The client classes copying a 1 GiB remote drive (the shipped server program in a process of
// its own over loopback, bench/support/DriveServer) to /dev/null, beside nbdcopy reading the
// same file from nbd-server with requests of the same size. Reported as median, min and max
// over interleaved rounds: MBps, nbd_MBps, vs_nbd (nbdcopy time / our time) and CPU seconds
// per GiB of each side. Without nbd-server and nbdcopy (libnbd-bin) ours runs alone and the
// label says so. What each mode copies: BM_CopyDriveToDevNull.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/DriveServer.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr int64_t kDriveBytes = int64_t{1} << 30;
constexpr uint32_t kP = 48000;
constexpr uint32_t kChunk = 4 << 20;
constexpr int32_t kStreamChunk = 1 << 20;
// Interleaved rounds of ours and nbdcopy: the machine is shared, so more than the least.
constexpr int kRounds = 7;

// What is copied: the stream client's reads, plain or with every option, or the remote-drive
// stream's.
enum CopyMode : int64_t { kClientPlain = 0, kClientAllOptions = 1, kStreamPlain = 2 };

bench::BenchDrive& TheDrive() {
  static bench::BenchDrive drive(kDriveBytes);
  return drive;
}

// Compares what was copied with the file, piece by piece; the file is opened by the caller.
bool SameAsFile(std::ifstream& file, const std::vector<uint8_t>& buffer, int32_t n,
                std::vector<uint8_t>& expected) {
  expected.resize(static_cast<size_t>(n));
  file.read(reinterpret_cast<char*>(expected.data()), n);
  return file && std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) == 0;
}

// Copies the drive with the stream client; false on failure. With check, every byte is
// compared with the file.
bool CopyClient(const bench::ServerProcess& server, bool all_options, bool check = false) {
  auto client =
      TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), TheDrive().Setup(all_options));
  if (!client || client->Encrypted() != all_options || !client->OpenDrive(0)) return false;
  client->SetMaxPacketSize(kP);
  client->SetIsHashed(all_options);
  client->SetIsCompressed(all_options);
  std::ofstream sink("/dev/null", std::ios::binary);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  std::vector<uint8_t> buffer(kChunk), expected;
  for (int64_t offset = 0; offset < kDriveBytes;) {
    bool abort = false;
    const int32_t n = client->ReadData(offset, buffer.data(), kChunk, abort);
    if (n <= 0) return false;
    if (check && !SameAsFile(file, buffer, n, expected)) return false;
    sink.write(reinterpret_cast<const char*>(buffer.data()), n);
    offset += n;
  }
  return client->CloseDrive();
}

// Copies the drive through the remote-drive stream (its page cache and read-ahead), plain;
// false on failure.
bool CopyStream(const bench::ServerProcess& server, bool check = false) {
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", server.Port(), "\\\\.\\PHYSICALDRIVE0",
                       TheDrive().Setup(false))) {
    return false;
  }
  stream->SetMaxPacketSize(kP);
  std::ofstream sink("/dev/null", std::ios::binary);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  std::vector<uint8_t> buffer(kStreamChunk), expected;
  int64_t total = 0;
  for (int32_t n; (n = stream->Read(buffer.data(), kStreamChunk)) > 0;) {
    if (check && !SameAsFile(file, buffer, n, expected)) return false;
    sink.write(reinterpret_cast<const char*>(buffer.data()), n);
    total += n;
  }
  return total == kDriveBytes;
}

// nbdcopy uses one connection and one request in flight, of the size our copy asks for at a
// time. The drive is a temporary file of the shared mixed disk; this process is the client.
// Ours: the stream client reading 4 MiB at a time, plain (48000-byte packets, no options) and
// with every option asked (checksums, compression, and encryption with the server's key in
// force), and the remote-drive stream read 1 MiB at a time, plain. A keyed server answers its
// instances with AES-256 alone (it takes the checksum and compression options but sends
// neither), so that is what the all-options copy measures; the label says so. Each run
// connects, opens the drive and copies it whole; before the rounds one copy is compared byte
// for byte with the file (the page cache is then warm). The CPU counters: server_cpu,
// client_cpu, nbd_server_cpu, nbdcopy_cpu.
void BM_CopyDriveToDevNull(benchmark::State& state) {
  const auto mode = static_cast<CopyMode>(state.range(0));
  const bool keyed = mode == kClientAllOptions;
  bench::ServerProcess server(TheDrive(), keyed);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  const auto copy = [&server, mode, keyed](bool check) {
    return mode == kStreamPlain ? CopyStream(server, check) : CopyClient(server, keyed, check);
  };
  if (!copy(true)) {
    state.SkipWithError("the client's copy failed or differs from the file");
    return;
  }
  const uint32_t nbd_request = mode == kStreamPlain ? uint32_t{kStreamChunk} : kChunk;
  if (!bench::CompareWithNbd(
          state, TheDrive(), server, nbd_request, [&] { return copy(false); }, kRounds)) {
    return;
  }
  if (keyed) {
    state.SetLabel(
        "key in force; measured: AES-256 alone (asked CRC-32 + SynLZ: keyed instances send "
        "neither)");
  }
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
