// random_reads: reads blocks at random block-aligned offsets of a served drive with the stream
// client, as a user's client would, for the checks that watch the server while it answers
// (scripts/checks/syscalls.sh). The session is plain (no client key); the reads are made one
// after another, each of one block.
//
//   random_reads <port> <reads> [block bytes, 4096] [drive, \\.\PHYSICALDRIVE0]
//
// It reads from 127.0.0.1 and ends with 0 when every read delivered its whole block, else says
// which read fell short and ends with 1 (2: bad arguments, no session, or the drive not open).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/keys/ClientKeyring.h"
#include "client/startup/ClientStartUp.h"
#include "client/stream/UDPDataStreamClient.h"
#include "foundation/startup/Modules.h"
#include "foundation/trace/UDebug.h"

namespace {

bool ParseNumber(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

int ReadRandomBlocks(int64_t port, int64_t reads, int64_t block, const std::string& drive) {
  ds::StreamClientSetup setup;
  setup.keys = [] { return ds::KeyringLoad{}; };  // a plain session, whatever lies here
  auto client = ds::TUDPClient_StreamCollector::New("127.0.0.1", static_cast<int32_t>(port), setup);
  if (client == nullptr) {
    std::fprintf(stderr, "random_reads: no session with 127.0.0.1:%lld\n",
                 static_cast<long long>(port));
    return 2;
  }
  if (!client->OpenDrive(drive) || client->DriveSize() < block) {
    std::fprintf(stderr, "random_reads: %s cannot be opened, or is smaller than a block\n",
                 drive.c_str());
    return 2;
  }
  const int64_t blocks = client->DriveSize() / block;
  std::mt19937_64 random(20261216);  // the same offsets every run
  std::uniform_int_distribution<int64_t> pick(0, blocks - 1);
  std::vector<uint8_t> buffer(static_cast<size_t>(block));
  for (int64_t i = 0; i < reads; ++i) {
    const int64_t offset = pick(random) * block;
    bool abort = false;
    const int32_t got =
        client->ReadData(offset, buffer.data(), static_cast<uint32_t>(block), abort);
    if (got != block) {
      std::fprintf(stderr, "random_reads: read %lld at %lld delivered %d of %lld bytes\n",
                   static_cast<long long>(i + 1), static_cast<long long>(offset), got,
                   static_cast<long long>(block));
      return 1;
    }
  }
  std::printf("random_reads: %lld reads of %lld bytes\n", static_cast<long long>(reads),
              static_cast<long long>(block));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t port = 0;
  int64_t reads = 0;
  int64_t block = 4096;
  if (argc < 3 || argc > 5 || !ParseNumber(argv[1], port) || port > 65535 ||
      !ParseNumber(argv[2], reads) || (argc > 3 && !ParseNumber(argv[3], block)) ||
      block > (int64_t{1} << 24)) {
    std::fprintf(stderr, "usage: random_reads <port> <reads> [block bytes] [drive]\n");
    return 2;
  }
  const std::string drive = argc > 4 ? argv[4] : "\\\\.\\PHYSICALDRIVE0";
  ds::RegisterClientModules();
  ds::InitModules();
  ds::DebuggerMuted = true;
  const int result = ReadRandomBlocks(port, reads, block, drive);
  ds::FinalizeModules();
  return result;
}
