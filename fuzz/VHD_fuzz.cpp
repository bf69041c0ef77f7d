// Fuzz target of VHD disks: arbitrary bytes as a VHD file (beside a small dynamic parent of its
// own, so differencing chains and chains naming themselves come up) must open or fail cleanly,
// and an opened disk must read within the buffer and the size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/vhd/VHDImageStream.h"

namespace {

void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A small differencing disk: footer copy, header, a 4-entry map, one block of 4 KiB with its
// bitmap, a "W2ku" locator naming "parent.vhd", and the footer.
std::vector<uint8_t> Seed(uint32_t disk_type) {
  std::vector<uint8_t> b(512 + 1024 + 512 + 512 + 4096 + 512 + 512, 0);
  std::vector<uint8_t> footer(512, 0);
  std::copy_n("conectix", 8, footer.begin());
  PutBE32(footer, 20, 512);
  // The disk's size: the four blocks of the map, or the data before the footer of a fixed disk.
  PutBE32(footer, 52, disk_type == 2 ? static_cast<uint32_t>(b.size() - 512) : 4 * 4096);
  PutBE32(footer, 60, disk_type);
  footer[68] = 1;
  std::copy(footer.begin(), footer.end(), b.begin());
  std::copy(footer.begin(), footer.end(), b.end() - 512);
  std::copy_n("cxsparse", 8, b.begin() + 512);
  PutBE32(b, 512 + 20, 1536);
  PutBE32(b, 512 + 28, 4);
  PutBE32(b, 512 + 32, 4096);
  PutBE32(b, 512 + 576, 0x57326B75);
  PutBE32(b, 512 + 576 + 8, 20);
  PutBE32(b, 512 + 576 + 20, 512 + 1024 + 512 + 512 + 4096);
  for (uint32_t i = 0; i < 4; ++i) PutBE32(b, 1536 + 4 * i, i == 1 ? 4 : 0xFFFFFFFF);
  b[2048] = 0x5A;
  const std::string name = "parent.vhd";
  for (size_t i = 0; i < name.size(); ++i) b[512 + 1024 + 512 + 512 + 4096 + 2 * i] = name[i];
  return b;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds = {Seed(3), Seed(4), Seed(2)};
  // Offsets near 2^63 (the header's, the map's and the locator's, in their high words) and a
  // map of four billion entries: nothing may be summed past 64 bits or allocated for them.
  for (const auto& [at, value] : {std::pair<size_t, uint32_t>{16, 0x80000000},
                                  {512 + 16, 0x80000000},
                                  {512 + 28, 0xFFFFFFFF},
                                  {512 + 576 + 16, 0x7FFFFFFF}}) {
    std::vector<uint8_t> crafted = Seed(4);
    PutBE32(crafted, at, value);
    seeds.push_back(std::move(crafted));
  }
  // qemu-img's fixed and dynamic disks.
  for (const char* options : {"-o subformat=fixed", "-o subformat=dynamic"}) {
    std::vector<uint8_t> made = ds::fuzzing::ToolImage(
        std::string("qemu-img convert -q -f raw -O vpc ") + options + " disk.raw out.vhd",
        "out.vhd");
    if (!made.empty()) seeds.push_back(std::move(made));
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
  static const bool kParent = [] {
    folder.Write("parent.vhd", Seed(3));
    return true;
  }();
  (void)kParent;

  const std::string path = folder.Write("disk.vhd", data, size);
  auto vhd = ds::CreateDataStream<ds::TVHDImageStream>();
  const bool opened = vhd->Open2(path, nullptr, true, true, false, nullptr);
  if (opened != (vhd->GetInitStatus() == 0)) std::abort();
  if (opened && vhd->Size() > 0) {
    std::vector<uint8_t> buffer(8192);
    for (int64_t at :
         {int64_t{0}, static_cast<int64_t>(size) * 509 % vhd->Size(), vhd->Size() - 1}) {
      ds::fuzzing::CheckReadWithin(*vhd, at, buffer);
    }
  }
  return 0;
}
