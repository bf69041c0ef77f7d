// The formatter against snprintf on the system's typical texts: log lines of the transport,
// version texts and elapsed times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"

namespace {

// snprintf into a stack buffer and then into a string, as a caller of it would.
template <typename... Args>
std::string Snprintf(const char* format, Args... args) {
  char buffer[192];
  const int n = std::snprintf(buffer, sizeof(buffer), format, args...);
  return std::string(buffer,
                     n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1) : 0);
}

void BM_Sprintf_LogLine(benchmark::State& state) {
  int32_t req_id = 12345;
  for (auto _ : state) {
    std::string text = ds::Sprintf(
        "Receive TimeOut [RecType: %d ReqId: %d TimeOut: %d Bytes: %d/%d Segments: %d/%d]", 7,
        req_id++, 2000, 14400, 48000, 3, 10);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Sprintf_LogLine);

void BM_FmtFormat_LogLine(benchmark::State& state) {
  int32_t req_id = 12345;
  for (auto _ : state) {
    std::string text = fmt::format(
        "Receive TimeOut [RecType: {} ReqId: {} TimeOut: {} Bytes: {}/{} Segments: {}/{}]", 7,
        req_id++, 2000, 14400, 48000, 3, 10);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FmtFormat_LogLine);

void BM_Snprintf_LogLine(benchmark::State& state) {
  int32_t req_id = 12345;
  for (auto _ : state) {
    std::string text =
        Snprintf("Receive TimeOut [RecType: %d ReqId: %d TimeOut: %d Bytes: %d/%d Segments: %d/%d]",
                 7, req_id++, 2000, 14400, 48000, 3, 10);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Snprintf_LogLine);

void BM_Sprintf_PeerLine(benchmark::State& state) {
  const std::string peer = "192.168.100.201";
  for (auto _ : state) {
    std::string text = ds::Sprintf("New Connection - Peer IP: %s Port: %d", peer, 50123);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Sprintf_PeerLine);

void BM_Snprintf_PeerLine(benchmark::State& state) {
  const std::string peer = "192.168.100.201";
  for (auto _ : state) {
    std::string text = Snprintf("New Connection - Peer IP: %s Port: %d", peer.c_str(), 50123);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Snprintf_PeerLine);

void BM_VersionAsString(benchmark::State& state) {
  const ds::TFileVersion version = ds::TFileVersion::New(4, 0, 0, 137);
  for (auto _ : state) {
    std::string text = version.AsString();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_VersionAsString);

void BM_Snprintf_Version(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = Snprintf("v%d.%d.%d(%d)", 4, 0, 0, 137);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Snprintf_Version);

void BM_Sprintf_ElapsedTime(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = ds::Sprintf("%2.2d days %2.2d:%2.2d:%2.2d", 1, 1, 3, 4);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Sprintf_ElapsedTime);

void BM_Snprintf_ElapsedTime(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = Snprintf("%2.2d days %2.2d:%2.2d:%2.2d", 1, 1, 3, 4);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Snprintf_ElapsedTime);

void BM_FormatByteSize(benchmark::State& state) {
  int64_t size = int64_t{17} << 30;
  for (auto _ : state) {
    std::string text = ds::FormatByteSize(size++, int64_t{1} << 40);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatByteSize);

}  // namespace
