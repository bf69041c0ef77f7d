// The driver of each fuzz target's seed test (<Name>_fuzz_seeds, no libFuzzer): feeds the target a
// bounded, deterministic series of inputs, random bytes, sample data and mutations of
// compressed sample blocks, for at most a couple of seconds. A target that defines FuzzSeeds
// also gets mutations of its seeds (valid inputs of its format) in every other input. Files
// named on the command line are run instead, to replay what a fuzzer found; with
// --write-seeds <folder> the seeds are written there as files, the corpus libFuzzer starts from.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "protocol/compression/SynLZ.h"
#include "tests/support/SampleData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets that have seeds; null otherwise.
std::vector<std::vector<uint8_t>> FuzzSeeds() __attribute__((weak));

namespace {

constexpr int kMaxInputs = 20000;
constexpr auto kMaxTime = std::chrono::seconds(2);

std::vector<uint8_t> Sample(std::mt19937& rng) {
  const size_t n = rng() % 3000;
  switch (rng() % 5) {
    case 0:
      return ds::RandomBytes(n, rng());
    case 1:
      return ds::TextBytes(n, rng());
    case 2:
      return ds::RunBytes(n, rng());
    case 3:
      return ds::MixedDiskData(n, rng());
    default:
      return std::vector<uint8_t>(n, static_cast<uint8_t>(rng()));
  }
}

// A sample, often compressed.
std::vector<uint8_t> CompressedSample(std::mt19937& rng) {
  std::vector<uint8_t> input = Sample(rng);
  if (rng() % 4 != 0) {
    std::vector<uint8_t> block(ds::SynLZCompressDestLen(input.size()));
    block.resize(ds::SynLZCompress(input, block));
    input = std::move(block);
  }
  return input;
}

// The input changed in a few places: flipped and replaced bytes, cut short, or lengthened.
std::vector<uint8_t> Mutated(std::vector<uint8_t> input, std::mt19937& rng) {
  for (int edits = static_cast<int>(rng() % 4); edits > 0 && !input.empty(); --edits) {
    const size_t at = rng() % input.size();
    switch (rng() % 4) {
      case 0:
        input[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        input[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        input.resize(at);
        break;
      default:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
    const std::vector<std::vector<uint8_t>> seeds =
        FuzzSeeds != nullptr ? FuzzSeeds() : std::vector<std::vector<uint8_t>>{};
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()),
                static_cast<std::streamsize>(seeds[i].size()));
      if (!out) return 1;
    }
    return 0;
  }
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream file(argv[i], std::ios::binary);
      const std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)), {});
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
  }
  const std::vector<std::vector<uint8_t>> seeds =
      FuzzSeeds != nullptr ? FuzzSeeds() : std::vector<std::vector<uint8_t>>{};
  for (const std::vector<uint8_t>& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  std::mt19937 rng(20240601);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  for (; runs < kMaxInputs && std::chrono::steady_clock::now() - start < kMaxTime; ++runs) {
    const std::vector<uint8_t> input = !seeds.empty() && runs % 2 == 0
                                           ? Mutated(seeds[rng() % seeds.size()], rng)
                                           : Mutated(CompressedSample(rng), rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d inputs\n", runs);
  return 0;
}
