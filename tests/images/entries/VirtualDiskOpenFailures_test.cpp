// A virtual disk that does not open says why: images made by qemu-img with one field patched
// fail with the reader's status, and the image entry's open status names the field, its value
// and the limit it breaks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "images/entries/DrvMan_Image.h"
#include "tests/images/dmg/DMGFixtures.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::LoadBE;
using testing::LoadLE;
using testing::PutBE;
using testing::PutLE;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

using Bytes = std::vector<uint8_t>;

// The file offset of a VHDX metadata item, found by the first on-disk byte of its GUID
// through the region table (the metadata region's GUID starts 06h on disk).
size_t VHDXMetadataItem(const Bytes& file, uint8_t first_byte) {
  constexpr size_t kTable = 196608;
  for (uint32_t i = 0; i < LoadLE<uint32_t>(file, kTable + 8); ++i) {
    const size_t entry = kTable + 16 + 32 * size_t{i};
    if (file[entry] != 0x06) continue;
    const size_t region = LoadLE<uint64_t>(file, entry + 16);
    const uint32_t items = file[region + 10] | (file[region + 11] << 8);
    for (uint32_t k = 0; k < items; ++k) {
      const size_t item = region + 32 + 32 * size_t{k};
      if (file[item] == first_byte) return region + LoadLE<uint32_t>(file, item + 16);
    }
  }
  ADD_FAILURE() << "no metadata item starting " << int{first_byte};
  return 0;
}

struct Case {
  const char* label;
  const char* file_name;  // made in the case's folder
  // The qemu-img line that makes the image (file name appended); empty for a DMG.
  const char* qemu_create;
  std::function<void(const std::string& folder, Bytes& file)> patch;
  uint32_t status;
  const char* reason;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"vhd dynamic header block size", "disk.vhd", "-f vpc -o subformat=dynamic",
       [](const std::string&, Bytes& f) {
         PutBE(f, LoadBE<uint64_t>(f, 16) + 32, 3145728, 4);  // the header the footer copy names
       },
       11, "block size 3145728 is not a power of two of at least 512"},
      {"vhd block map entries beyond the file", "disk.vhd", "-f vpc -o subformat=dynamic",
       [](const std::string&, Bytes& f) { PutBE(f, LoadBE<uint64_t>(f, 16) + 28, 70000, 4); }, 11,
       "block map of 70000 entries at offset"},
      {"vhdx block size", "disk.vhdx", "-f vhdx",
       [](const std::string&, Bytes& f) {
         PutLE(f, VHDXMetadataItem(f, 0x37), 3145728, 4);  // file parameters
       },
       11, "block size 3145728 is not a power of two"},
      {"vhdx logical sector size", "disk.vhdx", "-f vhdx",
       [](const std::string&, Bytes& f) {
         PutLE(f, VHDXMetadataItem(f, 0x1D), 1024, 4);  // logical sector size
       },
       11, "logical sector size 1024 is not 512 or 4096"},
      {"vdi block size", "disk.vdi", "-f vdi",
       [](const std::string&, Bytes& f) { PutLE(f, 72 + 304, 3145728, 4); }, 2,
       "block size 3145728 is not a power of two"},
      {"vdi image type", "disk.vdi", "-f vdi",
       [](const std::string&, Bytes& f) { PutLE(f, 72 + 4, 7, 4); }, 2,
       "image type 7 is not 1 (dynamic) or 2 (fixed)"},
      {"vdi block map beyond the file", "disk.vdi", "-f vdi",
       [](const std::string&, Bytes& f) { PutLE(f, 72 + 312, 70000, 4); }, 2,
       "block map of 70000 entries at offset"},
      {"vmdk grain size", "disk.vmdk", "-f vmdk -o subformat=monolithicSparse",
       [](const std::string&, Bytes& f) { PutLE(f, 20, uint64_t{1} << 30, 8); }, 11,
       "grain size 1073741824 sectors exceeds"},
      {"vmdk grain directory beyond the file", "disk.vmdk", "-f vmdk -o subformat=monolithicSparse",
       [](const std::string&, Bytes& f) {
         PutLE(f, 48, 0x7FFFFFFF, 8);  // redundant directory
         PutLE(f, 56, 0x7FFFFFFF, 8);
       },
       11, "grain directory sector 2147483647 lies beyond the file's"},
      {"vmdk descriptor sector beyond the file", "disk.vmdk",
       "-f vmdk -o subformat=monolithicSparse",
       [](const std::string&, Bytes& f) { PutLE(f, 28, 0x7FFFFFFF, 8); }, 11,
       "descriptor sector 2147483647 lies beyond the file's"},
      {"vmdk flat extent missing", "disk.vmdk", "-f vmdk -o subformat=monolithicFlat",
       [](const std::string& folder, Bytes&) { std::remove((folder + "/disk-flat.vmdk").c_str()); },
       2, "descriptor extent 1: file \"disk-flat.vmdk\" is not in the descriptor's folder"},
      {"dmg property list beyond the file", "disk.dmg", "",
       [](const std::string&, Bytes& f) {
         PutBE(f, f.size() - 512 + 224, 1 << 20, 8);  // the list's length
       },
       11, "property list of 1048576 bytes at offset"},
  };
  return cases;
}

TEST(VirtualDiskOpenFailures, APatchedFieldFailsWithTheStatusAndTheEntryNamesFieldValueAndLimit) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    TempFolder folder;
    const std::string dir = folder.path().string();
    const std::string path = dir + "/" + c.file_name;
    if (std::string(c.qemu_create).empty()) {
      testing::DMGTableSpec table;
      table.runs.push_back(testing::DMGRunSpec{.type = 1, .data = Bytes(4096, 7), .sectors = 0});
      const testing::DMGImage dmg = testing::BuildDMG({table});
      WriteBytes(path, dmg.files.front());
    } else {
      ASSERT_TRUE(RunTool("qemu-img create -q " + std::string(c.qemu_create) + " " +
                          ShellQuote(path) + " 8M"));
    }
    {
      // The image opens before its patch: the failure below is the patch's.
      TDriveDataEntImage entry;
      entry.SetImageName(path);
      ASSERT_NE(entry.RequestDriveStream(nullptr), nullptr) << entry.LastOpenStatus().message;
    }
    Bytes file = ReadBytes(path);
    c.patch(dir, file);
    WriteBytes(path, file);

    TDriveDataEntImage entry;
    entry.SetImageName(path);
    EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
    EXPECT_EQ(entry.LastOpenStatus().code, c.status);
    EXPECT_NE(entry.LastOpenStatus().message.find(fmt::format("(status {}): ", c.status)),
              std::string::npos)
        << entry.LastOpenStatus().message;
    EXPECT_NE(entry.LastOpenStatus().message.find(c.reason), std::string::npos)
        << entry.LastOpenStatus().message;
  }
}

}  // namespace
}  // namespace ds
