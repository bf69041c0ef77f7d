// An instance's one read of its device: what it delivers near and past the drive's end.
#include "server/stream/ServerPhysicalDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ds {
namespace {

constexpr int64_t kDriveSize = 1'208'320;

// A drive whose device delivers every byte it is asked for, past its size as well: a disk
// that holds more than it reports, an image whose reader keeps its last block whole. Each
// byte is the low byte of its offset.
class OverlongDrive : public TServerPhysicalDevice {
 public:
  OverlongDrive() {
    FSize = kDriveSize;
    SetOpened(true);
  }
  int32_t Read(void* buffer, int32_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(FPosition + i);
    FPosition += count;
    return count;
  }
};

TEST(ServerPhysicalDevice, AReadIsCutAtTheDrivesSizeAndNoByteBeyondIsTouched) {
  struct Case {
    int64_t offset;
    int32_t count;
    std::optional<int32_t> delivered;  // nullopt: the read fails
  };
  const Case cases[] = {
      {kDriveSize - 512, 1 << 20, 512},  // runs past the end: cut there
      {kDriveSize - 1, 64, 1},
      {0, static_cast<int32_t>(kDriveSize) + 4096, static_cast<int32_t>(kDriveSize)},
      {4096, 65536, 65536},  // inside: whole
      {kDriveSize - 65536, 65536, 65536},
      {kDriveSize, 1, std::nullopt},  // at the end and past it: fails
      {kDriveSize + 512, 512, std::nullopt},
      {-1, 512, std::nullopt},
      {100, 0, 0},
  };
  OverlongDrive drive;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", count " << c.count);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(c.count, 0)) + 16, 0xEE);
    const std::optional<int32_t> got = drive.ReadAt(c.offset, buffer.data(), c.count);
    ASSERT_EQ(got, c.delivered);
    const size_t n = got ? static_cast<size_t>(*got) : 0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(buffer[i], static_cast<uint8_t>(c.offset + static_cast<int64_t>(i))) << i;
    }
    // Nothing after what was delivered was written.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<ptrdiff_t>(n), buffer.end(),
                            [](uint8_t b) { return b == 0xEE; }));
  }
}

}  // namespace
}  // namespace ds
