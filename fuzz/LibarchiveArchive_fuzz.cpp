// Fuzz target of the libarchive implementation of the archive interface: arbitrary bytes as a
// 7z, RAR, RAR 5 or ZIP archive must list and extract within bounds (ASan watches our side of
// the callbacks), whatever the headers claim. The first items are extracted into a target that
// takes at most 1 MiB, so an archive that expands without end stops there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "fuzz/FuzzFiles.h"
#include "images/archives/ArchiveInterface.h"
#include "images/archives/LibarchiveArchive.h"
#include "tests/images/support/ArchiveBuilders.h"

namespace {

constexpr int32_t kItemsExtracted = 4;
constexpr int64_t kTargetLimit = 1048576;

// A 7z archive of two stored files and a folder, with a plain (uncompressed) header.
const std::vector<uint8_t> kSeven = {
    0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c, 0x00, 0x04, 0xac, 0x5c, 0x65, 0xa7, 0x0c, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x7a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5e, 0xb4, 0xf5, 0x28,
    0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x37, 0x7a, 0x0a, 0x78, 0x79, 0x7a, 0x01, 0x04, 0x06, 0x00,
    0x02, 0x09, 0x09, 0x03, 0x00, 0x07, 0x0b, 0x02, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0c,
    0x09, 0x03, 0x00, 0x08, 0x0a, 0x01, 0xa8, 0xb4, 0xe8, 0x05, 0x67, 0xba, 0x8e, 0xeb, 0x00, 0x00,
    0x05, 0x03, 0x0e, 0x01, 0x80, 0x19, 0x02, 0x00, 0x00, 0x11, 0x19, 0x00, 0x64, 0x00, 0x00, 0x00,
    0x61, 0x00, 0x2e, 0x00, 0x74, 0x00, 0x78, 0x00, 0x74, 0x00, 0x00, 0x00, 0x64, 0x00, 0x2f, 0x00,
    0x62, 0x00, 0x00, 0x00, 0x19, 0x02, 0x00, 0x00, 0x14, 0x1a, 0x01, 0x00, 0x87, 0xe3, 0x36, 0xd9,
    0x2a, 0x8c, 0xdd, 0x01, 0x87, 0xe3, 0x36, 0xd9, 0x2a, 0x8c, 0xdd, 0x01, 0x87, 0xe3, 0x36, 0xd9,
    0x2a, 0x8c, 0xdd, 0x01, 0x15, 0x0e, 0x01, 0x00, 0x10, 0x80, 0xed, 0x41, 0x20, 0x80, 0xa4, 0x81,
    0x20, 0x80, 0xa4, 0x81, 0x00, 0x00};

class CappedTarget : public ds::TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(count, 0, kTargetLimit - FSize));
    FSize += n;
    return n;
  }
  int64_t Seek(int64_t, ds::SeekOrigin) override { return FSize; }

 private:
  int64_t FSize = 0;
};

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  using ds::testing::BuiltMember;
  const std::vector<BuiltMember> members = {
      {.Name = "docs", .Folder = true},
      {.Name = "docs/a.txt", .Data = {'a', 'b', 'c'}},
      {.Name = "s", .Data = {'x', 'y'}, .Encrypted = true},
  };
  std::vector<std::vector<uint8_t>> seeds = {
      kSeven, ds::testing::BuildRar4(members), ds::testing::BuildRar5(members),
      ds::testing::BuildZip({{.Name = "z.txt", .Data = {'q'}, .Deflate = true}})};
  // 7-Zip's archive of a small folder.
  std::vector<uint8_t> made = ds::fuzzing::ToolImage("7zz a -bd out.7z docs", "out.7z");
  if (!made.empty()) seeds.push_back(std::move(made));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ds::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
  auto archive = ds::OpenLibarchiveArchive(stream, ds::ArchiveFormat::k7z);
  archive->SetOnPassword([](std::string& password) {
    password = "pw";
    return true;
  });
  try {
    archive->ListFiles();
  } catch (const ds::ECompressionFalse&) {
    return 0;
  }
  for (int32_t i = 0; i < archive->ItemCount(); ++i) {
    archive->Item(i).Selected = i < kItemsExtracted;
  }
  std::vector<CappedTarget> targets(kItemsExtracted);
  archive->SetOnExtract([&](int32_t index, ds::TStream*& target) {
    target = &targets[static_cast<size_t>(index)];
    return true;
  });
  try {
    archive->ExtractSelected();
  } catch (const ds::ECompressionFalse&) {
  }
  return 0;
}
