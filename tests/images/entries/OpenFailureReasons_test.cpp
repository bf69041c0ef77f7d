// A failed open says why: each reader's committed sample with one field patched fails with the
// reader's status, and the image entry's status message ends with the reason, which names the
// field, its value and the limit it breaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "images/concat/ConcatDescription.h"
#include "images/entries/DrvMan_Image.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::PatternBytes;
using testing::ReadBytes;
using testing::StoreLE;
using testing::TempFolder;
using testing::WriteBytes;

std::filesystem::path Sample(const std::string& name) {
  return std::filesystem::path(DS_TEST_DATA) / name;
}

struct Case {
  const char* name;
  const char* file;  // the image opened, in the test's folder
  // Writes the image (and what it needs) into folder.
  std::function<void(const std::filesystem::path& folder)> make;
  uint32_t status;
  const char* reason;  // what the entry's message ends with
};

// Copies a committed sample with one patch applied.
std::function<void(const std::filesystem::path&)> Patched(
    const char* sample, const char* file, std::function<void(std::vector<uint8_t>&)> patch) {
  return [=](const std::filesystem::path& folder) {
    std::vector<uint8_t> bytes = ReadBytes(Sample(sample).string());
    ASSERT_FALSE(bytes.empty()) << sample;
    patch(bytes);
    WriteBytes((folder / file).string(), bytes);
  };
}

TEST(OpenFailureReasons, APatchedFieldFailsTheOpenWithItsStatusAndNamesTheFieldInTheEntry) {
  const Case cases[] = {
      // The block count at header offset 1130 (after the 16-byte signature): a table of 4-byte
      // entries far larger than the file.
      {"DFT block count", "packed.dft",
       Patched("dft/packed.dft", "packed.dft",
               [](std::vector<uint8_t>& b) { StoreLE<uint32_t>(b, 16 + 1130, 0x10000000); }),
       11, "block table of 268435456 entries at "},
      // The chunk marker (0x77 after a zero) is what the reader looks for in the head.
      {"SafeBack chunk marker", "sample.001",
       Patched("safeback/sample.001", "sample.001",
               [](std::vector<uint8_t>& b) {
                 for (size_t i = 48; i < 512 && i < b.size(); ++i) {
                   if (b[i] == 0x77) b[i] = 0x78;
                 }
               }),
       11, "segment 1 has no chunk marker between offsets 48 and 507"},
      // The segment number at offset 24 of the first segment.
      {"AD1 segment number", "sample.AD1",
       Patched("ad1/sample.AD1", "sample.AD1",
               [](std::vector<uint8_t>& b) { StoreLE<uint32_t>(b, 24, 5); }),
       11, "segment 1 gives segment number 5"},
      // An item that uses 10 sectors of a member of 3.
      {"concatenated set range", "set.PLC",
       [](const std::filesystem::path& folder) {
         WriteBytes((folder / "short.dd").string(), PatternBytes(3 * 512, 2));
         WriteBytes((folder / "set.PLC").string(),
                    EncodeConcatDescription({{"short.dd"}, {{0, 0, 10}}}));
       },
       13, "uses 10 sectors from sector 0 of the image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    c.make(folder.path());
    TDriveDataEntImage entry;
    entry.SetImageName((folder.path() / c.file).string());
    EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr);
    const ImageOpenStatus status = entry.LastOpenStatus();
    EXPECT_EQ(status.code, c.status);
    EXPECT_NE(status.message.find(fmt::format("(status {}): ", c.status)), std::string::npos)
        << status.message;
    EXPECT_NE(status.message.find(c.reason), std::string::npos) << status.message;
  }
}

}  // namespace
}  // namespace ds
