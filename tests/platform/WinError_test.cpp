/*
 * Checks that WinErrorFromErrno maps 0 and common errno values to their error codes, and maps an
 * unknown value such as 12345 to kErrorGenFailure.
 */
#include "platform/WinError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ds {
namespace {

TEST(WinError, MapsErrnoValues) {
  struct Case {
    int errno_value;
    uint32_t code;
  };
  for (const Case c : {Case{0, kErrorSuccess}, Case{ENOENT, kErrorFileNotFound},
                       Case{EACCES, kErrorAccessDenied}, Case{EIO, kErrorIoDevice},
                       Case{EINVAL, kErrorInvalidParameter}, Case{12345, kErrorGenFailure}}) {
    EXPECT_EQ(WinErrorFromErrno(c.errno_value), c.code) << c.errno_value;
  }
}

}  // namespace
}  // namespace ds
