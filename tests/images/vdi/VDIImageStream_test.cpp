#include "images/vdi/VDIImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::PatchFileLE;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::ReadRange;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1048576;
constexpr int64_t kV1 = 72;  // the version 1 header

std::unique_ptr<TVDIImageStream> OpenVdi(const fs::path& path) {
  auto vdi = CreateDataStream<TVDIImageStream>();
  vdi->Open2(path.string(), nullptr, true, true, false, nullptr);
  return vdi;
}

std::string Q(const fs::path& p) { return ShellQuote(p.string()); }

class VdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
    // Data, a block of zeros (left unallocated in a dynamic image) and a last block that the
    // disk only partly covers.
    disk = PatternBytes(5 * kMiB + 1536, 9);
    std::memset(disk.data() + 2 * kMiB, 0, kMiB);
    WriteBytes(At("src.raw").string(), disk);
  }
  fs::path At(const std::string& name) const { return folder.path() / name; }
  fs::path Make(const std::string& name, bool fixed) {
    const fs::path image = At(name);
    EXPECT_TRUE(RunTool("qemu-img convert -f raw -O vdi " +
                        std::string(fixed ? "-o static=on " : "") + Q(At("src.raw")) + " " +
                        Q(image)));
    return image;
  }
  TempFolder folder;
  std::vector<uint8_t> disk;
};

TEST_F(VdiTest, FixedAndDynamicReadAsQemuReadsThem) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "dynamic");
    const fs::path image = Make(fixed ? "f.vdi" : "d.vdi", fixed);
    ASSERT_TRUE(RunTool("qemu-img convert -O raw " + Q(image) + " " + Q(At("out.raw"))));
    const std::vector<uint8_t> expected = ReadBytes(At("out.raw").string());
    ASSERT_EQ(expected, disk);
    auto vdi = OpenVdi(image);
    ASSERT_EQ(vdi->GetInitStatus(), 0u);
    EXPECT_EQ(vdi->Size(), static_cast<int64_t>(disk.size()));
    EXPECT_EQ(vdi->ChunkSize(), static_cast<int32_t>(kMiB));
    EXPECT_EQ(vdi->ChunkCount(), 6);
    // Pieces that cross block boundaries in the middle of a read.
    EXPECT_TRUE(ReadRange(*vdi, 0, disk.size(), 333333) == expected);
    EXPECT_TRUE(ReadRange(*vdi, static_cast<int64_t>(kMiB) - 5, 2 * kMiB, 1 << 22) ==
                std::vector<uint8_t>(expected.begin() + kMiB - 5, expected.begin() + 3 * kMiB - 5));
  }
}

// The map's last block reaches past the disk, also when the disk-size field leaves all of
// that block but its first sector beyond it: reads end at the disk size all the same.
TEST_F(VdiTest, ReadsEndAtTheDiskSizeWhateverTheMapHolds) {
  for (const uint64_t disk_bytes : {uint64_t{disk.size()}, uint64_t{5 * kMiB + 512}}) {
    SCOPED_TRACE(disk_bytes);
    const fs::path image = Make("d.vdi", false);
    PatchFileLE(image, kV1 + 296, disk_bytes, 8);
    auto vdi = OpenVdi(image);
    ASSERT_EQ(vdi->GetInitStatus(), 0u);
    const auto size = static_cast<int64_t>(disk_bytes);
    ASSERT_EQ(vdi->Size(), size);
    std::vector<uint8_t> buffer(2 * kMiB);
    const auto read = [&](int64_t at) {
      vdi->SetPosition(at);
      return vdi->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    };
    ASSERT_EQ(read(0), std::min<int64_t>(size, 2 * kMiB));
    ASSERT_EQ(read(size - 100), 100);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, disk.begin() + size - 100));
    EXPECT_EQ(vdi->Position(), size);
    EXPECT_EQ(read(size), 0);
    EXPECT_EQ(read(6 * static_cast<int64_t>(kMiB) - 100), 0);
    fs::remove(image);
  }
}

TEST_F(VdiTest, HeadersFromTheFileAreChecked) {
  struct Case {
    const char* name;
    int64_t at;
    uint64_t value;
    uint32_t status;
    const char* reason = "";  // a part of the open's failure reason
    int width = 4;
  };
  // qemu-img's dynamic image: the map at 512 (6 entries, the third not allocated), the data
  // at 1024, blocks of 1 MiB.
  const Case cases[] = {
      {"no signature", 64, 0x12345678, 6},
      {"undo image", kV1 + 4, 3, 2},
      {"differencing image", kV1 + 4, 4, 2},
      {"block size 0", kV1 + 304, 0, 2},
      {"block size not a power of two", kV1 + 304, 3 * 65536, 2},
      {"map longer than the file", kV1 + 312, 0x40000000, 2},
      {"map past the end", kV1 + 268, 0x7FFFFFF0, 2},
      {"unknown version", 68, 7, 2},
      // The geometry as a whole: each of these would read shifted or other bytes.
      {"data offset not on a sector", kV1 + 272, 1023, 2, "data offset 1023 is not a multiple"},
      {"map offset not on a sector", kV1 + 268, 513, 2, "block map offset 513 is not a multiple"},
      {"map inside the header", kV1 + 268, 0, 2, "block map offset 0 lies inside the"},
      {"map over the data", kV1 + 268, 1024, 2, "ends at 1048, past the data offset 1024"},
      {"blocks of 2 MiB", kV1 + 304, 2 * kMiB, 2,
       "block map entry 3, past the 3 blocks of 2097152 bytes the disk size 5244416 takes, "
       "names data block 2"},
      {"blocks of 512 KiB", kV1 + 304, kMiB / 2, 2, "which takes 11 blocks of 524288"},
      {"disk beyond the map", kV1 + 296, 6 * kMiB + 1, 2, "does not cover the disk size", 8},
      {"a map entry more, naming data", kV1 + 312, 7, 2, "block map entry 6, past the 6"},
      {"disk smaller than the blocks in use", kV1 + 296, 4 * kMiB, 2, "names data block 3", 8},
      {"extra data off a sector", kV1 + 308, 256, 2, "block extra data 256 is not a multiple"},
      {"extra data beyond the file", kV1 + 308, 512, 2,
       "data block 4 of 1048576 bytes with its 512 bytes of extra data ends past"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = Make("p.vdi", false);
    PatchFileLE(image, c.at, c.value, c.width);
    auto vdi = OpenVdi(image);
    EXPECT_EQ(vdi->GetInitStatus(), c.status);
    EXPECT_NE(vdi->OpenFailureReason().find(c.reason), std::string::npos)
        << vdi->OpenFailureReason();
    fs::remove(image);
  }
  // A file too short for a header.
  WriteBytes(At("short.vdi").string(), PatternBytes(100, 1));
  EXPECT_EQ(OpenVdi(At("short.vdi"))->GetInitStatus(), 6u);
  // A file that does not open: the reason names it and the system's code.
  EXPECT_EQ(OpenVdi(At("none.vdi"))->OpenFailureReason(),
            "file \"" + At("none.vdi").string() + "\" cannot be opened (system error 2)");
}

// A map longer than the blocks the disk takes is read as qemu-img reads it when the entries
// past the disk name no data.
TEST_F(VdiTest, AMapLongerThanTheDiskIsTakenWhenItsEntriesPastTheDiskAreFree) {
  const fs::path image = Make("long.vdi", false);
  PatchFileLE(image, kV1 + 312, 8, 4);
  PatchFileLE(image, 512 + 4 * 6, 0xFFFFFFFF, 4);
  PatchFileLE(image, 512 + 4 * 7, 0xFFFFFFFE, 4);
  ASSERT_TRUE(RunTool("qemu-img convert -f vdi -O raw " + Q(image) + " " + Q(At("long.raw"))));
  const std::vector<uint8_t> expected = ReadBytes(At("long.raw").string());
  ASSERT_EQ(expected, disk);
  auto vdi = OpenVdi(image);
  ASSERT_EQ(vdi->GetInitStatus(), 0u) << vdi->OpenFailureReason();
  EXPECT_EQ(vdi->Size(), static_cast<int64_t>(disk.size()));
  EXPECT_TRUE(ReadRange(*vdi, 0, disk.size(), 1 << 20) == expected);
}

// A map entry naming a data block that does not lie whole in the file (past its end, or a
// file cut short inside its last block): that block's reads fail with the reason, the others
// read as written.
TEST_F(VdiTest, ABlockNotWholeInTheFileIsNotRead) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "file cut short" : "entry past the end");
    const fs::path image = Make("e.vdi", false);
    if (cut) {
      fs::resize_file(image, fs::file_size(image) - 1000);
    } else {
      PatchFileLE(image, 512 + 4 * 1, 5, 4);  // the 5 data blocks are 0 to 4
    }
    auto vdi = OpenVdi(image);
    ASSERT_EQ(vdi->GetInitStatus(), 0u);
    std::vector<std::string> errors;
    vdi->SetTestMode(true);
    vdi->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
    const int64_t bad = cut ? 5 : 1;  // the disk block whose data is not whole
    const std::vector<uint8_t> before = ReadRange(*vdi, 0, bad * kMiB, 65536);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), disk.begin()));
    EXPECT_EQ(before.size(), bad * kMiB);
    std::vector<uint8_t> buffer(4096);
    vdi->SetPosition(bad * static_cast<int64_t>(kMiB) + 100);
    EXPECT_EQ(vdi->Read(buffer.data(), 4096), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(fmt::format("block {} of the disk is data block {} of 1048576 bytes "
                                         "from offset 1024, which ends past the file's",
                                         bad, cut ? 4 : 5)),
              std::string::npos)
        << errors[0];
    if (!cut) {
      EXPECT_TRUE(ReadRange(*vdi, 3 * kMiB, 2 * kMiB, 65536) ==
                  std::vector<uint8_t>(disk.begin() + 3 * kMiB, disk.begin() + 5 * kMiB));
    }
    fs::remove(image);
  }
}

TEST_F(VdiTest, BlocksMarkedZeroReadAsZeros) {
  const fs::path image = Make("z.vdi", true);
  std::vector<uint8_t> header(512);
  {
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(header.data()), 512);
  }
  const uint32_t map = header[kV1 + 268] | uint32_t{header[kV1 + 269]} << 8;
  PatchFileLE(image, map + 4 * 1, 0xFFFFFFFE, 4);
  PatchFileLE(image, map + 4 * 3, 0xFFFFFFFF, 4);
  std::vector<uint8_t> expected = disk;
  std::memset(expected.data() + kMiB, 0, kMiB);
  std::memset(expected.data() + 3 * kMiB, 0, kMiB);
  auto vdi = OpenVdi(image);
  ASSERT_EQ(vdi->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadRange(*vdi, 0, disk.size(), 65536) == expected);
}

TEST_F(VdiTest, TheImageEntryOpensVdiAndVmdkImages) {
  // Found by content (VDI) and by extension (VMDK), opened through the registry.
  const fs::path vdi = Make("disk.vdi", false);
  ASSERT_TRUE(
      RunTool("qemu-img convert -f raw -O vmdk " + Q(At("src.raw")) + " " + Q(At("disk.vmdk"))));
  for (const fs::path& image : {vdi, At("disk.vmdk")}) {
    SCOPED_TRACE(image.string());
    auto entry = TDriveDataEntImage::CreatewData(image.string(), nullptr);
    EXPECT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(disk.size()));
    auto stream = entry->RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(ReadRange(*stream, 0, disk.size(), 65536) == disk);
  }
}

TEST(VdiRegistry, TheImageEntryMakesTheReader) {
  auto reader = CreateImageReader(itVDI);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->ClassType().InheritsFrom(TVDIImageStream::StaticClass()));
}

}  // namespace
}  // namespace ds
