// Page buffers: the whole size is there to write and read, and giving free memory back leaves
// what is in use as it was.
#include "platform/PageMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ds {
namespace {

TEST(PageMemory, ABufferHoldsItsWholeSizeAndFreeMemoryGoesBackWithoutTouchingIt) {
  for (const size_t size : {size_t{2}, size_t{4096}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    PageBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), size);
    buffer.data()[0] = 0x5A;
    buffer.data()[size - 1] = 0xA5;
    auto kept = std::make_unique<std::vector<uint8_t>>(1 << 20, uint8_t{7});
    { std::vector<uint8_t> freed(4 << 20, uint8_t{1}); }
    ReturnFreeMemory();
    EXPECT_EQ(buffer.data()[0], 0x5A);
    EXPECT_EQ(buffer.data()[size - 1], 0xA5);
    EXPECT_EQ((*kept)[(1 << 20) - 1], 7);
  }
  PageBuffer none(0);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace ds
