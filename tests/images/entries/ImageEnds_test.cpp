// The end of a disk of an odd size, as each format's reader serves it through the image entry:
// a read across the end gives the disk's last bytes as the independent tool reads them and,
// where the reader delivers more, only zeros after them, never bytes of another region.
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

  // Reads across the end of image (what the tool reads as expected) from 1000 bytes before
  // the tool's size, in one call of 64 KiB, and at the size.
  void CheckEnd(const std::string& image, const std::vector<uint8_t>& expected) {
    TDriveDataEntImage entry;
    entry.SetImageName(image);
    auto stream = entry.RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr) << entry.LastOpenStatus().message;
    const auto size = static_cast<int64_t>(expected.size());
    EXPECT_EQ(stream->Size(), size);
    std::vector<uint8_t> buffer(65536, 0xAA);
    stream->SetPosition(size - 1000);
    const int32_t got = stream->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_GE(got, 1000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1000, expected.end() - 1000));
    EXPECT_TRUE(
        std::all_of(buffer.begin() + 1000, buffer.begin() + got, [](uint8_t b) { return b == 0; }));
    // Past what was delivered nothing was written.
    EXPECT_TRUE(
        std::all_of(buffer.begin() + got, buffer.end(), [](uint8_t b) { return b == 0xAA; }));
    // Whatever a read at the size delivers is zeros too.
    stream->SetPosition(size);
    const int32_t past = stream->Read(buffer.data(), 4096);
    EXPECT_GE(past, 0);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + std::max(past, 0),
                            [](uint8_t b) { return b == 0; }));
  }

  TempFolder folder;
};

// A size that is no whole number of blocks, grains, clusters or chunks of any format here.
constexpr size_t kOddSize = 5 * 1048576 + 3 * 512;

TEST_F(ImageEnds, QemuFormatsEndWhereQemuEndsThem) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  WriteBytes(Path("disk.raw"), PatternBytes(kOddSize, 8));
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.options);
    const std::string image = Path("disk" + std::to_string(n++) + "." + c.extension);
    ASSERT_TRUE(RunTool(std::string("qemu-img convert -f raw -O ") + c.format +
                        (std::string(c.options).empty() ? "" : std::string(" -o ") + c.options) +
                        " " + ShellQuote(Path("disk.raw")) + " " + ShellQuote(image)));
    ASSERT_TRUE(RunTool(std::string("qemu-img convert -f ") + c.format + " -O raw " +
                        ShellQuote(image) + " " + ShellQuote(image + ".raw")));
    CheckEnd(image, ReadBytes(image + ".raw"));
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
