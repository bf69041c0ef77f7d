// The formatter against snprintf (and fmt::format) on the system's typical texts: log lines
// of the transport, version texts, elapsed times and byte sizes, in 5 interleaved rounds of a
// million texts on each side. Reported, each as median, min and max: Mops (million texts per
// second), snprintf_Mops and vs_snprintf (snprintf's time / ours), and the same for fmt.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/support/Rounds.h"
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

constexpr int kTexts = 1'000'000;

// kTexts texts of make(i); the total length keeps the texts from being optimised away.
template <typename Make>
std::function<bool()> Texts(Make make) {
  return [make] {
    size_t total = 0;
    for (int i = 0; i < kTexts; ++i) total += make(i).size();
    benchmark::DoNotOptimize(total);
    return total > 0;
  };
}

void BM_LogLine(benchmark::State& state) {
  ds::bench::Compare(
      state, kTexts, Texts([](int i) {
        return ds::Sprintf(
            "Receive TimeOut [RecType: %d ReqId: %d TimeOut: %d Bytes: %d/%d Segments: %d/%d]", 7,
            12345 + i, 2000, 14400, 48000, 3, 10);
      }),
      {{"snprintf", Texts([](int i) {
          return Snprintf(
              "Receive TimeOut [RecType: %d ReqId: %d TimeOut: %d Bytes: %d/%d Segments: %d/%d]", 7,
              12345 + i, 2000, 14400, 48000, 3, 10);
        })},
       {"fmt", Texts([](int i) {
          return fmt::format(
              "Receive TimeOut [RecType: {} ReqId: {} TimeOut: {} Bytes: {}/{} Segments: {}/{}]", 7,
              12345 + i, 2000, 14400, 48000, 3, 10);
        })}},
      "Mops");
}
BENCHMARK(BM_LogLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeerLine(benchmark::State& state) {
  const std::string peer = "192.168.100.201";
  ds::bench::Compare(state, kTexts, Texts([&](int i) {
                       return ds::Sprintf("New Connection - Peer IP: %s Port: %d", peer,
                                          50123 + (i & 1023));
                     }),
                     {{"snprintf", Texts([&](int i) {
                         return Snprintf("New Connection - Peer IP: %s Port: %d", peer.c_str(),
                                         50123 + (i & 1023));
                       })}},
                     "Mops");
}
BENCHMARK(BM_PeerLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Version(benchmark::State& state) {
  ds::bench::Compare(
      state, kTexts,
      Texts([](int i) { return ds::TFileVersion::New(4, 0, 0, i & 1023).AsString(); }),
      {{"snprintf", Texts([](int i) { return Snprintf("v%d.%d.%d(%d)", 4, 0, 0, i & 1023); })}},
      "Mops");
}
BENCHMARK(BM_Version)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ElapsedTime(benchmark::State& state) {
  ds::bench::Compare(state, kTexts, Texts([](int i) {
                       return ds::Sprintf("%2.2d days %2.2d:%2.2d:%2.2d", 1, i % 24, 3, i % 60);
                     }),
                     {{"snprintf", Texts([](int i) {
                         return Snprintf("%2.2d days %2.2d:%2.2d:%2.2d", 1, i % 24, 3, i % 60);
                       })}},
                     "Mops");
}
BENCHMARK(BM_ElapsedTime)->Iterations(1)->Unit(benchmark::kMillisecond);

// The byte size as the program shows it, beside snprintf of the same value in GB.
void BM_FormatByteSize(benchmark::State& state) {
  constexpr int64_t kBase = int64_t{17} << 30;
  ds::bench::Compare(state, kTexts,
                     Texts([](int i) { return ds::FormatByteSize(kBase + i, int64_t{1} << 40); }),
                     {{"snprintf", Texts([](int i) {
                         return Snprintf("%.2f GB", static_cast<double>(kBase + i) / (1 << 30));
                       })}},
                     "Mops");
}
BENCHMARK(BM_FormatByteSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
