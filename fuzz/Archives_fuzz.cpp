// Fuzz target of the ZIP and TAR walkers, member readers and drivers: arbitrary bytes as an
// archive must list and read within bounds (ASan watches), whatever the records claim. Every
// listed member is read (at most 256 KiB of it); a wrong password must read nothing. The
// drivers' member lists, metadata lines, property trees and TAR entries are built too, and the
// archive extractor lists the ZIP reader's items as entries and extracts them (the bytes
// dropped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/ZipArchive.h"
#include "images/archives/tar/TARDriver.h"
#include "images/archives/tar/TarLister.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDataReader.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipFileList.h"

namespace {

constexpr int64_t kMaxRead = 262144;

void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// One stored member "a.txt" holding "x", with its central directory and end record.
std::vector<uint8_t> SmallZip(uint16_t flags) {
  std::vector<uint8_t> z;
  Put32(z, 0x04034B50);
  for (uint32_t v : {10u, uint32_t{flags}, 0u, 0u, 0x21u}) Put16(z, v);
  for (uint32_t v : {0x8587D865u, 1u, 1u}) Put32(z, v);
  Put16(z, 5);
  Put16(z, 0);
  for (char c : std::string("a.txtx")) z.push_back(static_cast<uint8_t>(c));
  const auto dir = static_cast<uint32_t>(z.size());
  Put32(z, 0x02014B50);
  for (uint32_t v : {20u, 10u, uint32_t{flags}, 0u, 0u, 0x21u}) Put16(z, v);
  for (uint32_t v : {0x8587D865u, 1u, 1u}) Put32(z, v);
  for (uint32_t v : {5u, 0u, 0u, 0u, 0u}) Put16(z, v);
  Put32(z, 0);
  Put32(z, 0);
  for (char c : std::string("a.txt")) z.push_back(static_cast<uint8_t>(c));
  const auto dir_size = static_cast<uint32_t>(z.size()) - dir;
  Put32(z, 0x06054B50);
  for (uint32_t v : {0u, 0u, 1u, 1u}) Put16(z, v);
  Put32(z, dir_size);
  Put32(z, dir);
  Put16(z, 0);
  return z;
}

// One ustar member "a.txt" holding "hello", then the end marker.
std::vector<uint8_t> SmallTar() {
  std::vector<uint8_t> t(512 * 4, 0);
  const std::string name = "a.txt";
  std::copy(name.begin(), name.end(), t.begin());
  const std::string fields = "0000644";
  for (size_t at : {100, 108, 116}) std::copy(fields.begin(), fields.end(), t.begin() + at);
  const std::string size = "00000000005";
  std::copy(size.begin(), size.end(), t.begin() + 124);
  std::copy(size.begin(), size.end(), t.begin() + 136);
  t[156] = '0';
  const std::string magic = "ustar";
  std::copy(magic.begin(), magic.end(), t.begin() + 257);
  t[263] = t[264] = '0';
  std::fill_n(t.begin() + 148, 8, ' ');
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += t[i];
  for (int i = 5; i >= 0; --i, sum >>= 3) t[148 + static_cast<size_t>(i)] = '0' + (sum & 7);
  t[154] = 0;
  const std::string data = "hello";
  std::copy(data.begin(), data.end(), t.begin() + 512);
  return t;
}

void ReadSome(ds::TStream& archive, ds::TDataInfo* info, const char* password) {
  if (info == nullptr) return;
  auto reader = info->CreateDataReader(&archive);
  if (!reader) return;
  reader->SetPassword(password);
  std::vector<uint8_t> piece(65536);
  int64_t total = 0;
  while (total < kMaxRead) {
    const int32_t n = reader->Read(piece.data(), static_cast<int32_t>(piece.size()));
    if (n <= 0) break;
    total += n;
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds = {SmallZip(0), SmallZip(1), SmallTar()};
  // Damaged ZIPs: cut before its central directory and inside its central header, followed by
  // zeros and by other bytes after its end record, its comment claimed past the end.
  const std::vector<uint8_t> zip = SmallZip(0);
  const size_t directory = 30 + 5 + 1;
  seeds.emplace_back(zip.begin(), zip.begin() + directory);
  seeds.emplace_back(zip.begin(), zip.begin() + directory + 30);
  std::vector<uint8_t> zeros = zip;
  zeros.resize(zip.size() + 1024, 0);
  seeds.push_back(std::move(zeros));
  std::vector<uint8_t> noise = zip;
  for (uint32_t i = 0; i < 1024; ++i) noise.push_back(static_cast<uint8_t>(i * 167 + 13));
  seeds.push_back(std::move(noise));
  std::vector<uint8_t> comment = zip;
  comment[comment.size() - 2] = 0x40;  // a 64-byte comment the archive does not hold
  seeds.push_back(std::move(comment));
  // zip's and tar's archives of a small folder: deflated and stored, ustar and pax; zip writing
  // to a pipe (the directory's offset FFFFFFFFh), whole and cut inside its second member; 7-Zip's
  // Deflate64 and LZMA members, whole and cut; compressed TARs, whole and cut.
  const std::pair<const char*, const char*> made[] = {
      {"zip -q -r out docs", "out.zip"},
      {"zip -q -0 -r out docs", "out.zip"},
      {"tar -cf out.tar docs", "out.tar"},
      {"tar --format=pax -cf out.tar docs", "out.tar"},
      {"cd docs && zip -q -fz - a.txt b.bin | cat > ../out.zip", "out.zip"},
      {"cd docs && zip -q -fz - a.txt b.bin | head -c 200 > ../out.zip", "out.zip"},
      {"7zz a -bd -tzip -mm=Deflate64 out.zip disk.raw", "out.zip"},
      {"7zz a -bd -tzip -mm=LZMA out.zip disk.raw docs && head -c 3000 out.zip > cut.zip",
       "cut.zip"},
      {"tar -czf out.tgz docs", "out.tgz"},
      {"tar -cJf - docs | head -c 100 > out.txz", "out.txz"}};
  for (const auto& [command, output] : made) {
    std::vector<uint8_t> archive = ds::fuzzing::ToolImage(command, output);
    if (!archive.empty()) seeds.push_back(std::move(archive));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The drivers trace the faults they mark, and the trace is a started module.
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  using namespace ds;
  TMemoryStream stream(std::vector<uint8_t>(data, data + size));
  TDataInfo root;
  for (const ZipDirectory& dir : {ReadZipDirectory(stream), WalkZipLocalHeaders(stream)}) {
    for (const ZipMember& m : dir.Members) {
      auto info = MakeZipMemberInfo(stream, m, &root);
      ReadSome(stream, info.get(), "pw");
    }
  }
  const TarListing listing = ListTar(stream);
  for (const TarMember& m : listing.Members) {
    auto info = MakeTarMemberInfo(m, &root);
    ReadSome(stream, info.get(), "");
    // The member read alone from where its headers start, as its property tree reads it.
    const auto alone = TarMemberAt(stream, m.HeaderOffset);
    if (!alone || alone->Name != m.Name) std::abort();
  }

  // The drivers over the same bytes.
  TZipFileList list;
  int64_t intact = 0;
  int64_t calculated = 0;
  bool corrupted = false;
  PopulateZipList(stream, list, intact, calculated, corrupted, nullptr, 0);
  PopulateFromCentralDir(stream, list, stream.Size(), true, nullptr, 0);
  for (const auto& [driver_class, entry_class] :
       {std::pair<const FileDriverClassInfo*, const ClassInfo*>{&TZIPDriver::StaticClass(),
                                                                &TZipDataEntry::StaticClass()},
        {&TZIPItemDriver::StaticClass(), &TZipDataEntry::StaticClass()},
        {&TTARDriver::StaticClass(), &TTARFileEntry::StaticClass()},
        {&TTARDriver::StaticClass(), &TZipDataEntry::StaticClass()}}) {
    std::unique_ptr<TPropertyNode> tree;
    driver_class->ProcessProperties(nullptr, entry_class, &stream, 0, tree);
  }
  for (const FileDriverClassInfo* driver_class :
       {&TZIPDriver::StaticClass(), &TTARDriver::StaticClass()}) {
    auto driver = TFileDriverBase::Create(*driver_class);
    auto* file_driver = dynamic_cast<TFileDriver*>(driver.get());
    file_driver->ValidType(&stream, nullptr);
    TProcessMetaDataList meta;
    file_driver->SetDriverStream(&stream);
    file_driver->ProcessFile(&meta);
    file_driver->PreviewFile(&meta);
  }
  auto tar = TFileDriverBase::Create(TTARDriver::StaticClass());
  TListOfEntries entries;
  dynamic_cast<TTARDriver&>(*tar).ProcessEntry(nullptr, &stream, &entries, nullptr);
  entries.ClearAndFreeItems();
  auto zip = TFileDriverBase::Create(TZIPDriver::StaticClass());
  auto archive = NewEntry<TActualEntry>();
  dynamic_cast<TZIPDriver&>(*zip).ProcessEntry(archive.get(), &stream, &entries, nullptr);
  entries.ClearAndFreeItems();

  // The extractor's entries and its extraction, every member read and dropped.
  auto extracted = NewEntry<TActualEntry>();
  extracted->SetDataInfo(new TDataInfo());
  TZipArchiveExtractor extractor(extracted.get(), &stream, OpenZipArchive(stream));
  extractor.SetPasswordSource([] { return std::optional<std::string>("pw"); });
  extractor.SetOnExtractEntry([](TArchiveExtractor&, TDataEntry*, TStream*& target) {
    target = nullptr;
    return true;
  });
  int64_t count = 0;
  int64_t total = 0;
  if (extractor.Intialize(count, total)) extractor.ExtractAll();
  extractor.ExportEntries().ClearAndFreeItems();
  return 0;
}
