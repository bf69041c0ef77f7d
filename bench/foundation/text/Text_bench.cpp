// Throughput of the UTF-8 <-> UTF-16 converters on three kinds of text: plain ASCII (file
// names, protocol texts), mixed European (Latin letters with accents) and CJK (three-byte
// UTF-8). Bytes per second count the UTF-8 side.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/text/Text.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;

std::string Fill(std::string_view sample) {
  std::string out;
  while (out.size() + sample.size() <= kTextBytes) out += sample;
  return out;
}

const std::string& Sample(int64_t kind) {
  static const std::string ascii = Fill("C:\\Evidence\\Case 2024\\disk image 01.E01; ");
  static const std::string european = Fill(
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, caf\xC3\xA9 cr\xC3\xA8me, \xC3\xA5r 2024. ");
  static const std::string cjk =
      Fill("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80\x82");
  return kind == 0 ? ascii : kind == 1 ? european : cjk;
}

const char* const kNames[] = {"ascii", "european", "cjk"};

void Report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string& text = Sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ds::Utf8ToUtf16(text));
  Report(state, text);
}
BENCHMARK(BM_Utf8ToUtf16)->DenseRange(0, 2);

void BM_Utf16ToUtf8(benchmark::State& state) {
  const std::string& text = Sample(state.range(0));
  const std::u16string units = ds::Utf8ToUtf16(text);
  for (auto _ : state) benchmark::DoNotOptimize(ds::Utf16ToUtf8(units));
  Report(state, text);
}
BENCHMARK(BM_Utf16ToUtf8)->DenseRange(0, 2);

void BM_Utf16Length(benchmark::State& state) {
  const std::string& text = Sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ds::Utf16Length(text));
  Report(state, text);
}
BENCHMARK(BM_Utf16Length)->DenseRange(0, 2);

}  // namespace
