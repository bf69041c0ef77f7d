// Throughput of the UTF-8 <-> UTF-16 converters on three kinds of 4 MiB text made from the
// shared English-like text: plain (ASCII), European (two-byte UTF-8) and CJK (three-byte), beside
// glibc's iconv of the same text (the reference), in 5 interleaved rounds. Reported as median,
// min and max: MBps (of the UTF-8 side), iconv_MBps and vs_iconv (iconv's time / ours).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "bench/support/Rounds.h"
#include "foundation/text/Text.h"
#include "tests/support/SampleData.h"

namespace {

constexpr size_t kTextBytes = size_t{4} << 20;

// Appends the code point as UTF-8.
void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Make(int kind) {
  const std::vector<uint8_t> english = ds::EnglishText(kTextBytes, 1);
  std::string out;
  out.reserve(kTextBytes * 2);
  uint32_t word_hash = 0;
  size_t vowels = 0;
  for (const uint8_t b : english) {
    const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
    if (kind == 0 || (kind == 1 && !letter)) {
      out += static_cast<char>(b);
    } else if (kind == 1) {
      // a e i o u -> à é î ö ú, every other vowel.
      static constexpr char32_t kAccented[] = {0xE0, 0xE9, 0xEE, 0xF6, 0xFA};
      const char* at = std::char_traits<char>::find("aeiou", 5, static_cast<char>(b));
      if (at != nullptr && (vowels++ & 1) == 0) {
        PutUtf8(out, kAccented[at - "aeiou"]);
      } else {
        out += static_cast<char>(b);
      }
    } else if (letter) {
      word_hash = word_hash * 31 + b;
      // One ideograph for every two letters.
      if ((word_hash & 1) == 0) PutUtf8(out, 0x4E00 + word_hash % 0x5000);
    } else {
      // Spaces and stops become the ideographic full stop or comma.
      PutUtf8(out, b == '.' ? 0x3002 : b == ',' ? 0x3001 : static_cast<char32_t>(b));
      word_hash = 0;
    }
  }
  return out;
}

const std::string& Sample(int64_t kind) {
  static const std::string texts[] = {Make(0), Make(1), Make(2)};
  return texts[kind];
}

const char* const kNames[] = {"ascii", "european", "cjk"};

// iconv of the whole input into out; false when it did not convert all.
bool Iconv(iconv_t cd, const char* in, size_t in_bytes, std::vector<char>& out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in);
  char* dst = out.data();
  size_t left = in_bytes, room = out.size();
  return iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && left == 0;
}

enum class Way { kToUtf16, kToUtf8, kLength };

// European text gives every word's vowels accents in turn; CJK makes each word a run of
// ideographs chosen by its letters. Utf16Length runs beside iconv to UTF-16 too, as that is
// what a caller would otherwise do.
void Run(benchmark::State& state, Way way) {
  const std::string& text = Sample(state.range(0));
  const std::u16string units = ds::Utf8ToUtf16(text);
  const iconv_t cd =
      way == Way::kToUtf8 ? iconv_open("UTF-8", "UTF-16LE") : iconv_open("UTF-16LE", "UTF-8");
  std::vector<char> out(text.size() * 4 + 16);
  ds::bench::Compare(state, static_cast<double>(text.size()),
                     [&] {
                       switch (way) {
                         case Way::kToUtf16:
                           return ds::Utf8ToUtf16(text).size() == units.size();
                         case Way::kToUtf8:
                           return ds::Utf16ToUtf8(units).size() == text.size();
                         case Way::kLength:
                           return static_cast<size_t>(ds::Utf16Length(text)) == units.size();
                       }
                       return false;
                     },
                     {{"iconv", [&] {
                         return way == Way::kToUtf8
                                    ? Iconv(cd, reinterpret_cast<const char*>(units.data()),
                                            units.size() * 2, out)
                                    : Iconv(cd, text.data(), text.size(), out);
                       }}});
  iconv_close(cd);
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Utf8ToUtf16(benchmark::State& state) { Run(state, Way::kToUtf16); }
void BM_Utf16ToUtf8(benchmark::State& state) { Run(state, Way::kToUtf8); }
void BM_Utf16Length(benchmark::State& state) { Run(state, Way::kLength); }
BENCHMARK(BM_Utf8ToUtf16)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16Length)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
