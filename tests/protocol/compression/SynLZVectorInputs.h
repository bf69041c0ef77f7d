#pragma once
// The inputs of the SynLZ block vectors: made here from fixed seeds, apart from the shared
// sample data, so that the committed blocks stay tied to exactly these bytes.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ds::synlz_vectors {

using Bytes = std::vector<uint8_t>;

inline void AppendRandom(Bytes& out, size_t n, std::mt19937& rng) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng() >> 24));
}

// Words of uneven frequency: the first of the list far more often than the last.
inline void AppendText(Bytes& out, size_t n, std::mt19937& rng) {
  static constexpr std::string_view kWords[] = {
      "the ",     "of ",      "and ",     "to ",           "in ",         "a ",        "is ",
      "that ",    "for ",     "it ",      "was ",          "on ",         "with ",     "as ",
      "drive ",   "sector ",  "volume ",  "partition ",    "record ",     "examiner ", "evidence ",
      "image ",   "header ",  "table ",   "offset ",       "cluster ",    "journal ",  "deleted ",
      "written ", "between ", "because ", "although ",     "reading ",    "Monday ",   ".\n",
      ", ",       "1998 ",    "0x7FFF ",  "C:\\Windows\\", "acquisition "};
  const size_t end = out.size() + n;
  while (out.size() < end) {
    // Roughly Zipf-like: a product of two uniform picks leans towards small indices.
    const size_t a = rng() % std::size(kWords), b = rng() % std::size(kWords);
    const std::string_view w = kWords[a * b / std::size(kWords)];
    for (size_t i = 0; i < w.size() && out.size() < end; ++i)
      out.push_back(static_cast<uint8_t>(w[i]));
  }
}

struct Input {
  std::string name;
  Bytes bytes;
};

// Small inputs, whose whole blocks are committed, and large ones, committed as length and
// CRC-32 of the block: together they pass through every path of the compressor (literals
// only, short and long matches, runs, the sparse probing of data without matches and the
// forgetting of the table after long stretches of it).
inline std::vector<Input> SmallInputs() {
  std::vector<Input> inputs;
  std::mt19937 rng(20240601);
  auto add = [&](std::string name, auto&&... parts) {
    Bytes b;
    (parts(b), ...);
    inputs.push_back({std::move(name), std::move(b)});
  };
  auto text = [&](size_t n) { return [&rng, n](Bytes& b) { AppendText(b, n, rng); }; };
  auto random = [&](size_t n) { return [&rng, n](Bytes& b) { AppendRandom(b, n, rng); }; };
  auto zeros = [](size_t n) { return [n](Bytes& b) { b.insert(b.end(), n, 0); }; };
  add("text 11", text(11));
  add("text 64", text(64));
  add("text 500", text(500));
  add("text 3000", text(3000));
  add("random 40", random(40));
  add("random 700", random(700));
  add("random 3000", random(3000));
  add("zeros 300 then text", zeros(300), text(700));
  add("random then text", random(2500), text(1500));
  add("text random text", text(1000), random(1500), text(1000));
  add("zeros random zeros", zeros(1000), random(1200), zeros(900));
  return inputs;
}

inline std::vector<Input> LargeInputs() {
  std::vector<Input> inputs;
  std::mt19937 rng(7070);
  Bytes mixed;
  for (size_t i = 0; mixed.size() < 32 * 48000 - 462; ++i) {
    const size_t len = std::min<size_t>(4096, 32 * 48000 - 462 - mixed.size());
    if (i % 3 == 0) mixed.insert(mixed.end(), len, 0);
    if (i % 3 == 1) AppendRandom(mixed, len, rng);
    if (i % 3 == 2) AppendText(mixed, len, rng);
  }
  inputs.push_back({"mixed 4 KiB pieces", std::move(mixed)});
  Bytes r;
  AppendRandom(r, 200000, rng);
  inputs.push_back({"random 200000", std::move(r)});
  Bytes t;
  AppendText(t, 300000, rng);
  inputs.push_back({"text 300000", std::move(t)});
  Bytes rt;
  AppendRandom(rt, 40000, rng);
  AppendText(rt, 40000, rng);
  AppendRandom(rt, 20000, rng);
  rt.insert(rt.end(), 5000, 0xAA);
  AppendText(rt, 30000, rng);
  inputs.push_back({"random text random run text", std::move(rt)});
  return inputs;
}

}  // namespace ds::synlz_vectors
