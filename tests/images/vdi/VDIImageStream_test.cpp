#include "images/vdi/VDIImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The map's last block reaches past the disk, and a disk-size field of 512 leaves all of the
// map but its first sector beyond it: reads end at the disk size all the same.
TEST_F(VdiTest, ReadsEndAtTheDiskSizeWhateverTheMapHolds) {
  for (const uint64_t disk_bytes : {uint64_t{disk.size()}, uint64_t{512}}) {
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
    uint32_t value;
    uint32_t status;
  };
  const Case cases[] = {
      {"no signature", 64, 0x12345678, 6},
      {"undo image", kV1 + 4, 3, 2},
      {"differencing image", kV1 + 4, 4, 2},
      {"block size 0", kV1 + 304, 0, 2},
      {"block size not a power of two", kV1 + 304, 3 * 65536, 2},
      {"map longer than the file", kV1 + 312, 0x40000000, 2},
      {"map past the end", kV1 + 268, 0x7FFFFFF0, 2},
      {"unknown version", 68, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = Make("p.vdi", false);
    PatchFileLE(image, c.at, c.value, 4);
    EXPECT_EQ(OpenVdi(image)->GetInitStatus(), c.status);
    fs::remove(image);
  }
  // A file too short for a header.
  WriteBytes(At("short.vdi").string(), PatternBytes(100, 1));
  EXPECT_EQ(OpenVdi(At("short.vdi"))->GetInitStatus(), 6u);
  // A file that does not open: the reason names it and the system's code.
  EXPECT_EQ(OpenVdi(At("none.vdi"))->OpenFailureReason(),
            "file \"" + At("none.vdi").string() + "\" cannot be opened (system error 2)");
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
