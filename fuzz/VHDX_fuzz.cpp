// Fuzz target of VHDX disks. A valid small disk is the template (4 blocks of 1 MiB, block 0
// present); the input's first byte picks the structure its other bytes overwrite: the region
// table, the metadata region or the BAT, or with bit 3 set a header (the first, or with bit 4
// the second); or (3) the other bytes are the whole file, as of the disks qemu-img makes. The
// checksums are made again over what was written, unless bit 2 of the first byte is set. The result
// must open or fail cleanly, and an opened disk must read within the buffer. The metadata decoder
// also gets the raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/vhdx/VHDXImageStream.h"

namespace {

constexpr size_t kMiB = 1048576;

void PutLE(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutGuid(std::vector<uint8_t>& b, size_t at, std::initializer_list<uint8_t> g) {
  std::copy(g.begin(), g.end(), b.begin() + static_cast<long>(at));
}

// The checksums of both headers and of the region table, over their bytes as they are.
void Seal(std::vector<uint8_t>& b) {
  for (const size_t at : {size_t{65536}, size_t{131072}}) {
    PutLE(b, at + 4, ds::VHDXChecksum(std::span<const uint8_t>(b).subspan(at, 4096), 4), 4);
  }
  PutLE(b, 196608 + 4, ds::VHDXChecksum(std::span<const uint8_t>(b).subspan(196608, 65536), 4), 4);
}

std::vector<uint8_t> Template() {
  std::vector<uint8_t> b(4 * kMiB, 0);
  std::copy_n("vhdxfile", 8, b.begin());
  std::copy_n("head", 4, b.begin() + 65536);
  std::copy_n("head", 4, b.begin() + 131072);
  const size_t table = 196608;
  std::copy_n("regi", 4, b.begin() + table);
  PutLE(b, table + 8, 2, 4);
  PutGuid(b, table + 16,
          {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A,
           0x08});
  PutLE(b, table + 32, kMiB, 8);
  PutLE(b, table + 40, kMiB, 4);
  PutGuid(b, table + 48,
          {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B, 0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88,
           0x6E});
  PutLE(b, table + 64, 2 * kMiB, 8);
  PutLE(b, table + 72, 65536, 4);
  const size_t meta = 2 * kMiB;
  std::copy_n("metadata", 8, b.begin() + static_cast<long>(meta));
  PutLE(b, meta + 10, 3, 2);
  PutGuid(b, meta + 32,
          {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D, 0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7,
           0x6B});
  PutGuid(b, meta + 64,
          {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48, 0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4,
           0xB8});
  PutGuid(b, meta + 96,
          {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47, 0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB,
           0x5F});
  for (size_t i = 0; i < 3; ++i) {
    PutLE(b, meta + 32 + 32 * i + 16, 4096 + 64 * i, 4);
    PutLE(b, meta + 32 + 32 * i + 20, 8, 4);
  }
  PutLE(b, meta + 4096, kMiB, 4);
  PutLE(b, meta + 4096 + 64, 4 * kMiB, 8);
  PutLE(b, meta + 4096 + 128, 512, 4);
  PutLE(b, kMiB, (uint64_t{3} << 20) | 6, 8);  // block 0 at 3 MiB
  b[3 * kMiB] = 0x5A;
  Seal(b);
  return b;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // Block 0 present at 3 MiB; in the reserved state 4; partially present without a parent;
  // over the metadata region; over the headers.
  std::vector<std::vector<uint8_t>> seeds = {
      {0, 'r', 'e', 'g', 'i'}, {1, 'm', 'e', 't', 'a'}, {2, 6, 0, 0x30, 0}, {2, 4, 0, 0x30, 0},
      {2, 7, 0, 0x30, 0},      {2, 6, 0, 0x20, 0},      {2, 6, 0, 0, 0}};
  // The region table with the BAT moved over the metadata region.
  const std::vector<uint8_t> file = Template();
  std::vector<uint8_t> regions(file.begin() + 196608, file.begin() + 196608 + 80);
  PutLE(regions, 32, 2 * kMiB, 8);
  regions.insert(regions.begin(), 0);
  seeds.push_back(std::move(regions));
  // The first header made current (sequence number 5) with a pending log of 1 MiB over block 0,
  // and the same header in the second place.
  std::vector<uint8_t> header(81, 0);
  header[0] = 8;
  std::copy_n("head", 4, header.begin() + 1);
  PutLE(header, 1 + 8, 5, 8);
  header[1 + 48] = 1;
  PutLE(header, 1 + 66, 1, 2);
  PutLE(header, 1 + 68, kMiB, 4);
  PutLE(header, 1 + 72, 3 * kMiB, 8);
  seeds.push_back(header);
  header[0] = 8 | 16;
  seeds.push_back(std::move(header));
  std::vector<uint8_t> made = ds::fuzzing::ToolImage(
      "qemu-img convert -q -f raw -O vhdx -o log_size=1M,block_size=1M disk.raw out.vhdx",
      "out.vhdx");
  if (!made.empty()) {
    made.insert(made.begin(), 3);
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
  static const std::vector<uint8_t> kTemplate = Template();

  (void)ds::DecodeVHDXMetadata(ds::VHDXGeometry{}, std::span<const uint8_t>(data, size));
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if (data[0] % 4 == 3) {
    file.assign(data + 1, data + size);
  } else {
    file = kTemplate;
    const size_t targets[] = {196608, 2 * kMiB, kMiB};
    const size_t at =
        (data[0] & 8) != 0 ? size_t{65536} * (1 + (data[0] >> 4) % 2) : targets[data[0] % 4];
    for (size_t i = 1; i < size && at + i - 1 < file.size(); ++i) file[at + i - 1] = data[i];
    if ((data[0] & 4) == 0) Seal(file);
  }

  const std::string path = folder.Write("disk.vhdx", file);
  auto vhdx = ds::CreateDataStream<ds::TVHDXImageStream>();
  const bool opened = vhdx->Open2(path, nullptr, true, true, false, nullptr);
  if (opened != (vhdx->GetInitStatus() == 0)) std::abort();
  if (opened && vhdx->Size() > 0) {
    std::vector<uint8_t> buffer(8192);
    // The last read runs past the end, inside the last block.
    for (int64_t pos :
         {int64_t{0}, static_cast<int64_t>(size) * 509 % vhdx->Size(), vhdx->Size() - 1}) {
      ds::fuzzing::CheckReadWithin(*vhdx, pos, buffer);
    }
  }
  return 0;
}
