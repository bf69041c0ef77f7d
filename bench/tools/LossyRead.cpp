// lossy_read: reads the start of a served drive, or all of it, with the remote-drive stream
// through a relay on 127.0.0.1 that drops a seeded share of the datagrams each way (the tests'
// LossProxy, written on the socket calls apart from the client), and compares every byte with
// the drive's file. For the check of the client's retries under loss
// (scripts/checks/datagram-loss.sh). The session is plain (no client key); the reads are of
// 1 MiB, as a user copying the drive makes them.
//
//   lossy_read <port> <file> <bytes, 0: the whole drive> <loss in percent> <seed>
//
// Prints "<seconds of the reads> <seconds from the connection on> <datagrams dropped> <tries>
// <asks> <answered tries> <their answers' milliseconds> <lost tries> <their time-outs'
// milliseconds>" (the client's ReadTally) and ends with 0 when every byte came and matched the
// file; otherwise says what went wrong and ends with 1 (2: bad arguments, no session, or the
// drive not open).
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/keys/ClientKeyring.h"
#include "client/startup/ClientStartUp.h"
#include "client/stream/UDPDataStreamClient.h"
#include "foundation/startup/Modules.h"
#include "foundation/trace/UDebug.h"
#include "tests/support/LossProxy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kReadBytes = 1 << 20;

bool ParseNumber(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

int ReadThroughRelay(int64_t port, const std::string& file, int64_t bytes, int64_t loss_pct,
                     int64_t seed) {
  ds::testing::LossProxy proxy(static_cast<uint16_t>(port), static_cast<double>(loss_pct) / 100,
                               static_cast<uint32_t>(seed));
  if (!proxy.Ok()) {
    std::fprintf(stderr, "lossy_read: the relay did not start\n");
    return 2;
  }
  std::ifstream expected_file(file, std::ios::binary);
  if (!expected_file) {
    std::fprintf(stderr, "lossy_read: %s cannot be read\n", file.c_str());
    return 2;
  }
  ds::StreamClientSetup setup;
  setup.keys = [] { return ds::KeyringLoad{}; };  // a plain session, whatever lies here
  setup.transport.disconnect_timeout_ms = 200;
  const Clock::time_point connecting = Clock::now();
  auto stream = ds::CreateDataStream<ds::TUDPDataStreamClient>();
  std::string error;
  if (!stream->Connect("127.0.0.1", proxy.Port(), "\\\\.\\PHYSICALDRIVE0", setup, &error)) {
    std::fprintf(stderr, "lossy_read: no session through the relay: %s\n", error.c_str());
    return 2;
  }
  const int64_t size = stream->Size();
  const int64_t want = bytes == 0 ? size : bytes;
  if (want > size) {
    std::fprintf(stderr, "lossy_read: the drive holds %lld bytes, fewer than %lld\n",
                 static_cast<long long>(size), static_cast<long long>(want));
    return 2;
  }
  std::vector<uint8_t> buffer(kReadBytes), expected(kReadBytes);
  const Clock::time_point reading = Clock::now();
  int64_t total = 0;
  while (total < want) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(kReadBytes, want - total));
    const int32_t n = stream->Read(buffer.data(), count);
    if (n != count) {
      std::fprintf(stderr, "lossy_read: the read at %lld delivered %d of %d bytes\n",
                   static_cast<long long>(total), n, count);
      return 1;
    }
    expected_file.read(reinterpret_cast<char*>(expected.data()), n);
    if (!expected_file ||
        std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0) {
      std::fprintf(stderr, "lossy_read: the read at %lld differs from the file\n",
                   static_cast<long long>(total));
      return 1;
    }
    total += n;
  }
  const double read_seconds = Seconds(reading);
  const double all_seconds = Seconds(connecting);
  const ds::ReadTally tally = stream->Client()->Tally();
  std::printf("%.4f %.4f %llu %lld %lld %lld %.3f %lld %.3f\n", read_seconds, all_seconds,
              static_cast<unsigned long long>(proxy.Dropped()), static_cast<long long>(tally.tries),
              static_cast<long long>(tally.asks), static_cast<long long>(tally.answered),
              static_cast<double>(tally.answer_us) / 1000, static_cast<long long>(tally.lost),
              static_cast<double>(tally.lost_wait_us) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t port = 0;
  int64_t bytes = 0;
  int64_t loss = 0;
  int64_t seed = 0;
  if (argc != 6 || !ParseNumber(argv[1], port) || port == 0 || port > 65535 ||
      !ParseNumber(argv[3], bytes) || !ParseNumber(argv[4], loss) || loss > 100 ||
      !ParseNumber(argv[5], seed) || seed > UINT32_MAX) {
    std::fprintf(stderr, "usage: lossy_read <port> <file> <bytes, 0: all> <loss %%> <seed>\n");
    return 2;
  }
  ds::RegisterClientModules();
  ds::InitModules();
  ds::DebuggerMuted = true;
  const int result = ReadThroughRelay(port, argv[2], bytes, loss, seed);
  ds::FinalizeModules();
  return result;
}
