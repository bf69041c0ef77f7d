// Fuzz target of the AD1 reader: arbitrary bytes as segment 1 of a set (and, from byte 0 of the
// input, as segment 2 too), read whole and at positions taken from the input. Reads stay within
// the logical stream and the buffer; nothing allocates beyond the files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/system/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "images/ad1/AD1ImageStream.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // One segment of 64 data bytes: the image header with a 4-byte file-system name.
  std::vector<uint8_t> seed(512 + 64, 0);
  std::memcpy(seed.data(), "ADSEGMENTEDFILE", 15);
  seed[24] = 1;
  seed[28] = 1;
  seed[32] = 64;
  seed[41] = 2;  // data offset 512
  seed[512 + 36] = 0x40;
  seed[512 + 44] = 4;
  std::memcpy(seed.data() + 512 + 48, "C:\\x", 4);
  return {seed};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::InitModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  const std::string path = folder.Write("image.AD1", data, size);
  // The same bytes as segment 2: a set of two finds it, one with a wrong number is refused.
  folder.Write("image.AD2", data, size);
  auto ad1 = ds::CreateDataStream<ds::TAD1ImageStream>();
  if (!ad1->Open2(path, nullptr, true, false, false, nullptr)) return 0;
  std::vector<uint8_t> buffer(65536);
  ad1->SetPosition(0);
  for (int i = 0; i < 16; ++i) {
    const int32_t n = ad1->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n < 0 || n > static_cast<int32_t>(buffer.size())) std::abort();
    if (n == 0) break;
  }
  for (size_t i = 0; i + 3 <= std::min<size_t>(size, 30); i += 3) {
    const int64_t position = (data[i] << 8 | data[i + 1]) % (ad1->Size() + 1);
    ad1->SetPosition(position);
    const int32_t n = ad1->Read(buffer.data(), data[i + 2] * 16 + 1);
    if (n < 0 || position + n > ad1->Size()) std::abort();
  }
  return 0;
}
