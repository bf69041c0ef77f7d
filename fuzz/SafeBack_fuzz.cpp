// Fuzz target of the SafeBack reader: arbitrary bytes as a ".SFB" image, read whole and at a
// few positions taken from the input. Reads must stay within the image and the buffer, never
// crash, hang or allocate without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/safeback/SFBImageStream.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // Header, volume section (16-byte sectors, 121 sectors), a first chunk of 119 sectors at 133
  // (one stored, one filled, the rest zeros) and a second of 2 filled sectors.
  std::vector<uint8_t> seed(133, 0);
  seed[0] = 'S';
  seed[1] = 'B';
  seed[18] = 16;
  seed[26] = 121;
  const auto chunk = [&](uint16_t sectors, const std::vector<uint8_t>& map,
                         const std::vector<uint8_t>& data) {
    seed.resize(seed.size() + 13, 0);
    seed.push_back(static_cast<uint8_t>(sectors));
    seed.push_back(static_cast<uint8_t>(sectors >> 8));
    seed.push_back(static_cast<uint8_t>(data.size()));
    seed.push_back(static_cast<uint8_t>(data.size() >> 8));
    seed.insert(seed.end(), map.begin(), map.end());
    seed.insert(seed.end(), data.begin(), data.end());
  };
  std::vector<uint8_t> map(119, 0x01);
  map[0] = 0x00;
  map[1] = 0xFF;
  std::vector<uint8_t> data(16, 0x41);
  data.push_back(0xE5);
  chunk(119, map, data);
  chunk(2, {0xFF, 0xFF}, {0x10, 0x20});
  seed.resize(std::max<size_t>(seed.size(), 600), 0);
  return {seed};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  const std::string path = folder.Write("image.sfb", data, size);
  auto sfb = ds::CreateDataStream<ds::TSFBImageStream>();
  if (!sfb->Open2(path, nullptr, true, false, false, nullptr)) return 0;
  std::vector<uint8_t> buffer(65536);
  int64_t total = 0;
  sfb->SetPosition(0);
  for (int i = 0; i < 64; ++i) {
    const int32_t n = sfb->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n < 0 || n > static_cast<int32_t>(buffer.size())) std::abort();
    if (n == 0) break;
    total += n;
  }
  if (total > sfb->Size()) std::abort();
  for (size_t i = 0; i + 4 <= std::min<size_t>(size, 64); i += 4) {
    const int64_t position = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) % (sfb->Size() + 1);
    sfb->SetPosition(position);
    const int32_t n = sfb->Read(buffer.data(), data[i + 3] * 64 + 1);
    if (n < 0 || position + n > sfb->Size()) std::abort();
  }
  return 0;
}
