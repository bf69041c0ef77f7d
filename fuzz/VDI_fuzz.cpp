// Fuzz target of VDI images: arbitrary bytes as an image file must open or fail cleanly, and
// reads through the block map stay within the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/vdi/VDIImageStream.h"

namespace {

void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A version 1 image of four 512-byte blocks: map at 512, data at 1024, blocks 0 and 2 stored
// (as data blocks 1 and 0), block 1 not allocated, block 3 marked zero.
std::vector<uint8_t> Image(uint32_t type, uint16_t version) {
  std::vector<uint8_t> d(1024 + 2 * 512, 0);
  const std::string info = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  std::copy(info.begin(), info.end(), d.begin());
  Put(d, 64, 0xBEDA107F, 4);
  Put(d, 68, version, 2);
  Put(d, 70, 1, 2);
  Put(d, 72, 400, 4);
  Put(d, 76, type, 4);
  Put(d, 72 + 268, 512, 4);
  Put(d, 72 + 272, 1024, 4);
  Put(d, 72 + 296, 4 * 512, 8);
  Put(d, 72 + 304, 512, 4);
  Put(d, 72 + 312, 4, 4);
  Put(d, 72 + 316, 2, 4);
  Put(d, 512, 1, 4);
  Put(d, 516, 0xFFFFFFFF, 4);
  Put(d, 520, 0, 4);
  Put(d, 524, 0xFFFFFFFE, 4);
  for (size_t i = 1024; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 13);
  return d;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds = {Image(1, 1), Image(2, 1), Image(4, 1), Image(1, 0)};
  // The largest map and data offsets, block count and disk size: no sum may pass 64 bits and
  // nothing be allocated for them.
  for (const auto& [at, value, width] : {std::tuple<size_t, uint64_t, int>{72 + 268, 0xFFFFFFFF, 4},
                                         {72 + 272, 0xFFFFFFFF, 4},
                                         {72 + 296, UINT64_MAX, 8},
                                         {72 + 312, 0xFFFFFFFF, 4}}) {
    std::vector<uint8_t> crafted = Image(1, 1);
    Put(crafted, at, value, width);
    seeds.push_back(std::move(crafted));
  }
  // qemu-img's dynamic and fixed disks, and the dynamic one whose disk size says 512 bytes
  // while its map holds a whole block.
  for (const char* options : {"", "-o static=on"}) {
    std::vector<uint8_t> made = ds::fuzzing::ToolImage(
        std::string("qemu-img convert -q -f raw -O vdi ") + options + " disk.raw out.vdi",
        "out.vdi");
    if (made.empty()) continue;
    if (*options == 0 && made.size() >= 72 + 304) {
      std::vector<uint8_t> small = made;
      Put(small, 72 + 296, 512, 8);
      seeds.push_back(std::move(small));
    }
    seeds.push_back(std::move(made));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;

  const std::string name = folder.Write("disk.vdi", data, size);
  auto vdi = ds::CreateDataStream<ds::TVDIImageStream>();
  const bool opened = vdi->Open2(name, nullptr, true, true, false, nullptr);
  if (opened != (vdi->GetInitStatus() == 0)) std::abort();
  if (opened) {
    std::vector<uint8_t> buffer(8192);
    // Anywhere the map reaches, also past the disk's size, and across its end.
    const int64_t span = std::max<int64_t>(vdi->ChunkCount() * vdi->ChunkSize(), 1);
    for (const int64_t at :
         {int64_t{0}, static_cast<int64_t>(size) * 509 % span, vdi->Size() - 1}) {
      ds::fuzzing::CheckReadWithin(*vdi, at, buffer);
    }
  }
  return 0;
}
