// Fuzz target of the AD1 reader: arbitrary bytes as segment 1 of a set (and, from byte 0 of the
// input, as segment 2 too), read whole and at positions taken from the input; then the item
// tree is walked and every file's contents read. Reads stay within the logical stream and the
// buffer; nothing allocates beyond the files, and no loop or depth in the tree keeps the walk
// going.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/ad1/AD1ImageStream.h"

namespace {

void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t width) {
  if (out.size() < at + width) out.resize(at + width, 0);
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One segment holding logical at data offset 512.
std::vector<uint8_t> Segment(const std::vector<uint8_t>& logical) {
  std::vector<uint8_t> seed(512, 0);
  std::memcpy(seed.data(), "ADSEGMENTEDFILE", 15);
  Put(seed, 24, 1, 4);
  Put(seed, 28, 1, 4);
  Put(seed, 32, logical.size(), 8);
  Put(seed, 40, 512, 8);
  seed.insert(seed.end(), logical.begin(), logical.end());
  return seed;
}

// A folder "d" holding a file "f" with two attributes and one zlib chunk of contents.
std::vector<uint8_t> TreeSeed() {
  std::vector<uint8_t> l(48, 0);
  Put(l, 28, 0, 8);
  Put(l, 44, 2, 4);
  l.push_back('C');
  l.push_back(':');
  const size_t folder = l.size();
  Put(l, 36, folder, 8);
  Put(l, folder + 40, 4, 4);
  Put(l, folder + 44, 1, 4);
  l.push_back('d');
  const size_t file = l.size();
  Put(l, folder + 8, file, 8);
  Put(l, file + 32, 5, 8);
  Put(l, file + 44, 1, 4);
  l.push_back('f');
  const size_t attribute = l.size();
  Put(l, file + 16, attribute, 8);
  const std::string created = "20200102T030405";
  Put(l, attribute + 8, 5, 4);
  Put(l, attribute + 12, 8, 4);
  Put(l, attribute + 16, created.size(), 4);
  l.insert(l.end(), created.begin(), created.end());
  const size_t second = l.size();
  Put(l, attribute, second, 8);
  Put(l, second + 8, 3, 4);
  Put(l, second + 12, 3, 4);
  Put(l, second + 16, 1, 4);
  l.push_back('5');
  const size_t table = l.size();
  Put(l, file + 24, table, 8);
  Put(l, table, 1, 8);
  const size_t chunk = table + 24;
  Put(l, table + 8, chunk, 8);
  uint8_t packed[64];
  uLongf length = sizeof packed;
  compress2(packed, &length, reinterpret_cast<const Bytef*>("hello"), 5, 6);
  l.resize(chunk);
  l.insert(l.end(), packed, packed + length);
  Put(l, table + 16, l.size(), 8);
  return Segment(l);
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // One segment of 64 data bytes: the image header with a 4-byte file-system name.
  std::vector<uint8_t> header(64, 0);
  header[36] = 0x40;
  header[44] = 4;
  std::memcpy(header.data() + 48, "C:\\x", 4);
  return {Segment(header), TreeSeed()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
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

  // The tree under an image entry with a data info, then each file's contents.
  ds::TDataInfo image_info;
  auto image = ds::NewEntry<ds::TActualEntry>();
  image->SetDataInfo(&image_info);
  image->SetStatus(ds::TDataStatuses{ds::dstUsesOtherData});
  ds::TListOfEntries entries;
  ad1->ReadLogicalFileSystem(image.get(), &entries, nullptr);
  for (int32_t i = 0; i < entries.Count(); ++i) {
    ds::TDataEntry* entry = entries[i];
    // Parents come first and nothing leaves the image's tree.
    const ds::TBaseEntry* up = entry->Parent();
    for (int32_t steps = 0; up != image.get(); up = up->Parent(), ++steps) {
      if (up == nullptr || steps > ds::kAD1MaxTreeDepth) std::abort();
    }
    if (entry->DataInfo() == nullptr) continue;
    std::unique_ptr<ds::TDataReader> reader = entry->DataInfo()->CreateDataReader(ad1.get());
    if (!reader) continue;
    for (int k = 0; k < 4; ++k) {
      const int32_t n = reader->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
      if (n < 0 || n > static_cast<int32_t>(buffer.size())) std::abort();
      if (n == 0) break;
    }
  }
  entries.ClearAndFreeItems();
  return 0;
}
