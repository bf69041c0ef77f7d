// Fuzz target of the Expert Witness readers: arbitrary bytes written as a one-segment E01 and
// S01 image, opened and read to the end, and searched for case information. Every open must
// end, every read deliver at most what was asked, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "foundation/startup/Modules.h"
#include "foundation/streams/Streams.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWLImageStream.h"
#include "images/ewf/EWXImageStream.h"

namespace {

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Section(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data,
             bool last = false) {
  const int64_t at = static_cast<int64_t>(out.size());
  const int64_t size = ds::kEWSectionHeaderSize + static_cast<int64_t>(data.size());
  const auto d = ds::EncodeSectionDescriptor(type, last ? at : at + size, size);
  out.insert(out.end(), d.begin(), d.end());
  out.insert(out.end(), data.begin(), data.end());
}

// A small valid image: two stored chunks of 512 bytes (E01 layout, or S01 with the data
// inside the table).
std::vector<uint8_t> SmallImage(bool smart) {
  std::vector<uint8_t> out(ds::kEWSignatureE01.begin(), ds::kEWSignatureE01.end());
  Put(out, 1, 1);
  Put(out, 1, 2);
  Put(out, 0, 2);
  std::vector<uint8_t> volume;
  Put(volume, 1, 4);
  Put(volume, 2, 4);
  Put(volume, 1, 4);
  Put(volume, 512, 4);
  Put(volume, 2, 8);
  volume.resize(ds::kEWVolumeHeaderSize - 4, 0);
  Put(volume, ds::EWAdler32(volume), 4);
  Section(out, "volume", volume);
  std::vector<uint8_t> chunks;
  for (int k = 0; k < 2; ++k) {
    std::vector<uint8_t> chunk(512, static_cast<uint8_t>('a' + k));
    chunks.insert(chunks.end(), chunk.begin(), chunk.end());
    Put(chunks, ds::EWAdler32(chunk), 4);
  }
  std::vector<uint8_t> table;
  Put(table, 2, 4);
  Put(table, 0, 4);
  Put(table, 0, 8);
  Put(table, 0, 4);
  Put(table, ds::EWAdler32(table), 4);
  if (smart) {
    const uint64_t data_at = out.size() + ds::kEWSectionHeaderSize + table.size() + 8;
    Put(table, data_at, 4);
    Put(table, data_at + 516, 4);
    table.insert(table.end(), chunks.begin(), chunks.end());
    Section(out, "table", table);
  } else {
    const uint64_t data_at = out.size() + ds::kEWSectionHeaderSize;
    Section(out, "sectors", chunks);
    Put(table, data_at, 4);
    Put(table, data_at + 516, 4);
    Section(out, "table", table);
  }
  Section(out, "done", {}, true);
  return out;
}

// The offset of the first descriptor of type in a one-segment image; 0 when there is none.
size_t FindSection(const std::vector<uint8_t>& image, const char* type) {
  size_t at = ds::kEWFileHeaderSize;
  while (at + ds::kEWSectionHeaderSize <= image.size()) {
    const auto h = ds::DecodeSectionDescriptor(std::span(image).subspan(at));
    if (h->type == type) return at;
    if (h->next <= static_cast<int64_t>(at)) return 0;
    at = static_cast<size_t>(h->next);
  }
  return 0;
}

void PutAt(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The image with a descriptor's size (at 24) or a table head's field (at 76 + field) set to
// value, checksums made right so that the value is what the reader acts on.
std::vector<uint8_t> WithField(std::vector<uint8_t> image, const char* type, size_t field,
                               uint64_t value, int bytes) {
  const size_t at = FindSection(image, type);
  PutAt(image, at + field, value, bytes);
  if (field < ds::kEWSectionHeaderSize) {
    PutAt(image, at + 72, ds::EWAdler32(std::span(image).subspan(at, 72)), 4);
  } else {
    const size_t head = at + ds::kEWSectionHeaderSize;
    PutAt(image, head + 20, ds::EWAdler32(std::span(image).subspan(head, 20)), 4);
  }
  return image;
}

// ewfacquire's images of the seed disk, by layout: the original one keeps the chunk data inside
// its tables.
std::vector<std::vector<uint8_t>> ToolImages() {
  std::vector<std::vector<uint8_t>> images;
  const struct {
    uint8_t kind;
    const char* options;
    const char* output;
  } made[] = {{0, "-f encase6 -c best -b 16", "img.E01"}, {0, "-f ewf -c none", "img.e01"},
              {0, "-f ewf -c best", "img.e01"},           {0, "-f linen6 -c fast", "img.E01"},
              {0, "-f ewfx -c fast", "img.e01"},          {1, "-f smart -c best", "img.s01"}};
  for (const auto& m : made) {
    std::vector<uint8_t> image = ds::fuzzing::ToolImage(
        std::string("ewfacquire -u -q ") + m.options + " -t img disk.raw", m.output);
    if (image.empty()) continue;
    image.insert(image.begin(), m.kind);
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<uint8_t> e01 = SmallImage(false);
  std::vector<uint8_t> s01 = SmallImage(true);
  // Sizes, counts and offsets near 2^63 and 2^64: no sum may overflow, nothing be allocated
  // for them.
  std::vector<std::vector<uint8_t>> seeds;
  for (const bool smart : {false, true}) {
    const std::vector<uint8_t> image = SmallImage(smart);
    const uint8_t kind = smart ? 1 : 0;
    for (std::vector<uint8_t> crafted :
         {WithField(image, "table", 24, uint64_t{1} << 63, 8),
          WithField(WithField(image, "table", 24, uint64_t{1} << 63, 8), "table", 76, 0xFFFFFFFF,
                    4),
          WithField(image, "table", 76, 0xFFFFFFFF, 4),
          WithField(image, "table", 84, UINT64_MAX - 8, 8),
          WithField(image, "volume", 24, UINT64_MAX, 8),
          WithField(image, smart ? "table" : "sectors", 16, uint64_t{1} << 63, 8)}) {
      crafted.insert(crafted.begin(), kind);
      seeds.push_back(std::move(crafted));
    }
  }
  for (std::vector<uint8_t>& image : ToolImages()) {
    // The image cut where its "hash" section began: the set's end is lost after its tables.
    const size_t hash =
        image.size() > 1 ? FindSection({image.begin() + 1, image.end()}, "hash") : 0;
    if (hash > 0)
      seeds.emplace_back(image.begin(), image.begin() + 1 + static_cast<std::ptrdiff_t>(hash));
    seeds.push_back(std::move(image));
  }
  std::vector<uint8_t> l01 = e01;
  l01[0] = 'L';
  e01.insert(e01.begin(), 0);
  s01.insert(s01.begin(), 1);
  l01.insert(l01.begin(), 2);
  // A small tree text (UTF-16LE): a head, one folder and one file.
  const std::string tree =
      "5\nrec\ntb\tcl\tn\n1024\t\t\n\nentry\n1\t1\np\tn\tls\tbe\n0\t1\n1\tdir\t\t\n"
      "0\t0\n\tf\t5\t1 0 5\n";
  std::vector<uint8_t> text{3};
  for (const char c : tree) {
    text.push_back(static_cast<uint8_t>(c));
    text.push_back(0);
  }
  // A file whose size claims more than its extents hold.
  std::vector<uint8_t> claims{3};
  for (const char c :
       std::string("5\nrec\ntb\tcl\tn\n4096\t\t\n\nentry\n1\t1\np\tn\tls\tbe\n0\t0\n\tf\t2098688\t"
                   "2 0 80000 S 80600\n")) {
    claims.push_back(static_cast<uint8_t>(c));
    claims.push_back(0);
  }
  seeds.push_back(std::move(claims));
  // Ex01: the file header, a table of one pattern chunk (with the checksums of its head and
  // entry) and a done record, chained backwards.
  std::vector<uint8_t> ex01{4};
  ex01.insert(ex01.end(), ds::kEWXSignatureEx01.begin(), ds::kEWXSignatureEx01.end());
  Put(ex01, 0x0102, 2);
  Put(ex01, 1, 2);
  ex01.resize(1 + ds::kEWXFileHeaderSize, 0);
  std::vector<uint8_t> table;
  Put(table, 0, 8);
  Put(table, 1, 4);
  Put(table, 0, 4);
  Put(table, ds::EWAdler32(table), 4);
  table.resize(ds::kEWXTableHeaderSize, 0);
  Put(table, 0x0807060504030201, 8);
  Put(table, 8, 4);
  Put(table, 5, 4);
  Put(table, ds::EWAdler32(std::span(table).subspan(ds::kEWXTableHeaderSize)), 4);
  table.resize(table.size() + 12, 0);
  ex01.insert(ex01.end(), table.begin(), table.end());
  const uint64_t table_link = ex01.size() - 1;
  for (const auto& [tag, previous, size] :
       {std::tuple<uint32_t, uint64_t, uint64_t>{4, 0, table.size()}, {15, table_link, 0}}) {
    Put(ex01, tag, 4);
    Put(ex01, 0, 4);
    Put(ex01, previous, 8);
    Put(ex01, size, 8);
    ex01.resize(ex01.size() + 40, 0);
  }
  std::vector<uint8_t> lx01 = ex01;
  lx01[0] = 5;
  std::copy(ds::kEWXSignatureLx01.begin(), ds::kEWXSignatureLx01.end(), lx01.begin() + 1);
  // Both cut before their "Done" record: the chain ends in the table's.
  for (const std::vector<uint8_t>* whole : {&ex01, &lx01})
    seeds.emplace_back(whole->begin(), whole->end() - 64);
  for (std::vector<uint8_t>* seed : {&e01, &s01, &l01, &text, &ex01, &lx01})
    seeds.push_back(std::move(*seed));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  if (size < 1) return 0;
  const int kind = data[0] % 6;  // 0 E01, 1 S01, 2 L01, 3 a tree text alone, 4 Ex01, 5 Lx01
  const bool smart = kind == 1;
  if (kind == 3) {
    auto logical = ds::CreateDataStream<ds::TEWLImageStream>();
    ds::TListOfEntries entries;
    logical->LTree().InitForRead(nullptr, &entries, nullptr);
    logical->LTree().ParseText(std::span(data + 1, size - 1));
    if (entries.Count() > static_cast<int32_t>(size)) std::abort();
    entries.ClearAndFreeItems();
    return 0;
  }
  // A folder of this run, removed when the process ends.
  struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("ewimage_fuzz_" + std::to_string(std::random_device{}()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder kFolder;
  const char* const kNames[] = {"image.E01", "image.S01",  "image.L01",
                                "",          "image.Ex01", "image.Lx01"};
  const std::string path = (kFolder.path / kNames[kind]).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  if (kind >= 4) {
    std::unique_ptr<ds::TEWXImageStream> x;
    if (kind == 4) {
      x = ds::CreateDataStream<ds::TEWXImageStream>();
    } else {
      x = ds::CreateDataStream<ds::TEWLXImageStream>();
    }
    if (x->Open2(path, nullptr, true, true, false, nullptr)) {
      std::vector<uint8_t> buffer(65536);
      for (int i = 0; i < 64; ++i) {
        const int32_t n = x->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (n < 0 || n > static_cast<int32_t>(buffer.size())) std::abort();
        if (n == 0) break;
      }
      ds::TListOfEntries entries;
      x->ReadLogicalFileSystem(nullptr, &entries, nullptr);
      entries.ClearAndFreeItems();
    }
    std::filesystem::remove(path);
    return 0;
  }
  std::unique_ptr<ds::TEWImageStream> image;
  if (smart) {
    image = ds::CreateDataStream<ds::TEWSImageStream>();
  } else if (kind == 2) {
    image = ds::CreateDataStream<ds::TEWLImageStream>();
  } else {
    image = ds::CreateDataStream<ds::TEWImageStream>();
  }
  if (image->Open2(path, nullptr, true, true, false, nullptr)) {
    std::vector<uint8_t> buffer(65536);
    image->SetPosition(0);
    // The image claims a size; reading stops at the first chunk that cannot be read.
    for (int i = 0; i < 64; ++i) {
      const int32_t n = image->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
      if (n < 0 || n > static_cast<int32_t>(buffer.size())) std::abort();
      if (n == 0) break;
    }
    int64_t start = 0, end = 0;
    image->GetInfoContent(0, start, end);
    if (kind == 2) {
      ds::TListOfEntries entries;
      image->ReadLogicalFileSystem(nullptr, &entries, nullptr);
      entries.ClearAndFreeItems();
    }
  }
  ds::TEWImageStream::GetEncaseInfofromFile(path);
  std::filesystem::remove(path);
  return 0;
}
