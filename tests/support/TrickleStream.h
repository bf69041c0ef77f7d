#pragma once
// TrickleStream: a memory stream that hands out at most a few bytes per read, as pipes and
// some readers do, for the tests of code that must loop over short reads.
//
//   testing::TrickleStream stream(bytes);      // 3 bytes a read
//   EXPECT_TRUE(stream.ReadExactAt(0, out, 8));
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds::testing {

class TrickleStream : public TMemoryStream {
 public:
  explicit TrickleStream(std::vector<uint8_t> bytes = {}, int32_t most = 3)
      : TMemoryStream(std::move(bytes)), FMost(most) {}

  int32_t Read(void* buffer, int32_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, FMost));
  }

 private:
  int32_t FMost;  // the most bytes one read hands out
};

}  // namespace ds::testing
