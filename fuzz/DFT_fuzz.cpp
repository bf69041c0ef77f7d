// Fuzz target of the DFT reader: arbitrary bytes as a DFT image file, read whole and at a few
// positions taken from the input. Reads stay within the image and the buffer; the block table
// never allocates beyond the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/dft/DFTImageStream.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // A compressed image of one block: an aPsafe header around a 3-byte stream (literal 'A',
  // then the end marker), and its table entry.
  std::vector<uint8_t> seed(2125, 0);
  std::memcpy(seed.data(), "DFT Image", 9);
  seed[16 + 40] = 1;
  const std::vector<uint8_t> block = {'A', 'P', '3', '2', 24, 0, 0, 0, 3, 0, 0,   0,    0,   0,
                                      0,   0,   1,   0,   0,  0, 0, 0, 0, 0, 'A', 0xC0, 0x00};
  seed.insert(seed.end(), block.begin(), block.end());
  seed[16 + 997] = static_cast<uint8_t>(block.size());
  seed[16 + 1130] = 1;
  seed.insert(seed.end(), {static_cast<uint8_t>(block.size()), 0, 0, 0});
  std::vector<uint8_t> plain(2125 + 64, 0x5A);
  std::memcpy(plain.data(), "DFT Image\0\0\0", 12);
  std::fill(plain.begin() + 12, plain.begin() + 2125, 0);
  plain[16 + 997] = 64;
  return {seed, plain};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  const std::string path = folder.Write("image.rve", data, size);
  auto dft = ds::CreateDataStream<ds::TDFTImageStream>();
  if (!dft->Open2(path, nullptr, true, false, false, nullptr)) return 0;
  std::vector<uint8_t> buffer(1 << 20);
  dft->SetPosition(0);
  for (int i = 0; i < 8; ++i) {
    const int32_t n = dft->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n < 0 || n > static_cast<int32_t>(buffer.size())) std::abort();
    if (n == 0) break;
  }
  for (size_t i = 0; i + 4 <= std::min<size_t>(size, 32); i += 4) {
    const int64_t position = (int64_t{data[i]} << 16 | data[i + 1] << 8 | data[i + 2]) * 64;
    dft->SetPosition(position);
    const int32_t n = dft->Read(buffer.data(), data[i + 3] * 4096 + 1);
    if (n < 0 || (n > 0 && position + n > dft->Size())) std::abort();
  }
  return 0;
}
