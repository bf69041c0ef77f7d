// The end of a disk of an odd size, as each format's reader serves it through the image entry:
// a read across the end gives the disk's last bytes as the independent tool reads them and
// nothing after them, whatever the format keeps past the end (the rest of a block, a grain, a
// chunk).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "images/entries/DrvMan_Image.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

class ImageEnds : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }

  // Reads across the end of image (what the tool reads as expected), each in one call: 1 MiB
  // from 512 bytes before the tool's size, 64 KiB from 1000 before, and at the size. Each
  // gives the bytes up to the size and nothing more, and writes nothing past them.
  void CheckEnd(const std::string& image, const std::vector<uint8_t>& expected) {
    TDriveDataEntImage entry;
    entry.SetImageName(image);
    auto stream = entry.RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr) << entry.LastOpenStatus().message;
    const auto size = static_cast<int64_t>(expected.size());
    EXPECT_EQ(stream->Size(), size);
    struct Read {
      int64_t before_end;
      int32_t count;
    };
    for (const Read r : {Read{512, 1 << 20}, Read{1000, 65536}, Read{1, 4096}, Read{0, 4096}}) {
      SCOPED_TRACE(::testing::Message() << r.count << " bytes at the size less " << r.before_end);
      std::vector<uint8_t> buffer(static_cast<size_t>(r.count), 0xAA);
      stream->SetPosition(size - r.before_end);
      const int32_t got = stream->Read(buffer.data(), r.count);
      ASSERT_EQ(got, r.before_end);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, expected.end() - got));
      EXPECT_TRUE(
          std::all_of(buffer.begin() + got, buffer.end(), [](uint8_t b) { return b == 0xAA; }));
      EXPECT_EQ(stream->Position(), size);
    }
  }

  TempFolder folder;
};

// Sizes that are no whole number of blocks, grains, clusters or chunks of any format here: the
// second ends early in the first block of most formats (1 MiB and 152 KiB).
constexpr size_t kOddSize = 5 * 1048576 + 3 * 512;
constexpr size_t kShortDisk = 1'208'320;

TEST_F(ImageEnds, QemuFormatsEndWhereQemuEndsThem) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  struct Case {
    const char* format;
    const char* options;
    const char* extension;
  };
  const Case cases[] = {
      {"vpc", "subformat=fixed,force_size=on", "vhd"},
      {"vpc", "subformat=dynamic,force_size=on", "vhd"},
      {"vpc", "subformat=dynamic", "vhd"},
      {"vhdx", "", "vhdx"},
      {"vhdx", "block_size=1M", "vhdx"},
      {"vdi", "", "vdi"},
      {"vmdk", "", "vmdk"},
      {"vmdk", "subformat=streamOptimized", "vmdk"},
  };
  int n = 0;
  for (const size_t disk_size : {kShortDisk, kOddSize}) {
    WriteBytes(Path("disk.raw"), PatternBytes(disk_size, 8));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.format) + " " + c.options + ", " + std::to_string(disk_size));
      const std::string image = Path("disk" + std::to_string(n++) + "." + c.extension);
      ASSERT_TRUE(RunTool(std::string("qemu-img convert -f raw -O ") + c.format +
                          (std::string(c.options).empty() ? "" : std::string(" -o ") + c.options) +
                          " " + ShellQuote(Path("disk.raw")) + " " + ShellQuote(image)));
      ASSERT_TRUE(RunTool(std::string("qemu-img convert -f ") + c.format + " -O raw " +
                          ShellQuote(image) + " " + ShellQuote(image + ".raw")));
      CheckEnd(image, ReadBytes(image + ".raw"));
    }
  }
}

TEST_F(ImageEnds, E01EndsWhereEwfexportEndsIt) {
  if (!HaveTool("ewfacquire") || !HaveTool("ewfexport")) {
    GTEST_SKIP() << "ewfacquire and ewfexport (ewf-tools) are not installed";
  }
  WriteBytes(Path("disk.raw"), PatternBytes(kOddSize, 9));
  for (const char* compression : {"none", "deflate"}) {
    SCOPED_TRACE(compression);
    const std::string stem = Path(std::string("e-") + compression);
    ASSERT_TRUE(RunTool("ewfacquire -u -q -b 64 -c " + std::string(compression) + " -t " +
                        ShellQuote(stem) + " " + ShellQuote(Path("disk.raw"))));
    ASSERT_TRUE(RunTool("ewfexport -u -q -f raw -t " + ShellQuote(stem + ".out") + " " +
                        ShellQuote(stem + ".E01")));
    CheckEnd(stem + ".E01", ReadBytes(stem + ".out.raw"));
  }
}

}  // namespace
}  // namespace ds
