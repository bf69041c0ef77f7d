#include "platform/ThreadLocale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace ds {
namespace {

TEST(ScopedUtf8Locale, ThisThreadSeesUtf8ForTheScopeOnly) {
  const size_t before = MB_CUR_MAX;  // the "C" locale of a test program: 1
  {
    const ScopedUtf8Locale utf8;
    ASSERT_TRUE(utf8.active());
    EXPECT_GT(MB_CUR_MAX, 1u);
    // Another thread keeps the process's locale.
    size_t other = 0;
    std::thread([&] { other = MB_CUR_MAX; }).join();
    EXPECT_EQ(other, before);
  }
  EXPECT_EQ(MB_CUR_MAX, before);
}

}  // namespace
}  // namespace ds
