#include "foundation/streams/Streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "tests/support/TempFolder.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

TEST(TMemoryStream, ReadsWritesAndSeeks) {
  TMemoryStream s;
  s.WriteValue<uint32_t>(0x04030201);
  s.WriteValue<int16_t>(-2);
  EXPECT_EQ(s.Size(), 6);
  s.SetPosition(0);
  EXPECT_EQ(s.ReadValue<uint32_t>(), 0x04030201u);
  EXPECT_EQ(s.ReadValue<int16_t>(), -2);
  uint8_t byte;
  EXPECT_EQ(s.Read(&byte, 1), 0);
  EXPECT_THROW(s.ReadBuffer(&byte, 1), EStreamError);
  EXPECT_EQ(s.Seek(-2, SeekOrigin::kEnd), 4);
  EXPECT_EQ(s.Bytes()[0], 1);
}

// A stream that counts the seeks it is asked for.
class SeekCountingStream : public TMemoryStream {
 public:
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    ++seeks;
    return TMemoryStream::Seek(offset, origin);
  }
  int32_t seeks = 0;
};

TEST(TStream, ReadExactAtLoopsOverShortReadsAndFailsShortOfTheCount) {
  testing::TrickleStream s;
  for (uint8_t i = 0; i < 10; ++i) s.WriteValue<uint8_t>(i);
  uint8_t out[10] = {};
  ASSERT_TRUE(s.ReadExactAt(2, out, 8));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[7], 9);
  EXPECT_EQ(s.Position(), 10);  // past the bytes read, as a sequential reader expects
  EXPECT_TRUE(s.ReadExactAt(10, out, 0));
  EXPECT_FALSE(s.ReadExactAt(3, out, 8));   // one byte short of the end
  EXPECT_FALSE(s.ReadExactAt(-1, out, 1));  // negative positions never read
  EXPECT_FALSE(s.ReadExactAt(11, out, 1));
  // Bytes that would run past the largest position are refused before the stream is asked.
  SeekCountingStream counting;
  EXPECT_FALSE(counting.ReadExactAt(INT64_MAX - 3, out, 8));
  EXPECT_FALSE(counting.ReadExactAt(INT64_MAX, out, 1));
  EXPECT_EQ(counting.seeks, 0);
}

TEST(TStream, ReadUpToTakesWhatCameOverShortReads) {
  testing::TrickleStream s;
  for (uint8_t i = 0; i < 10; ++i) s.WriteValue<uint8_t>(i);
  uint8_t out[16] = {};
  // A whole count over reads that each deliver little, and a count that runs past the end:
  // what the stream holds, no more, and the position after it.
  struct Case {
    int64_t at, count, got;
    uint8_t first;
  };
  for (const Case c : {Case{2, 8, 8, 2}, Case{3, 16, 7, 3}, Case{0, 0, 0, 0}, Case{10, 4, 0, 0},
                       Case{12, 4, 0, 0}, Case{-1, 4, 0, 0}}) {
    out[0] = 0;
    EXPECT_EQ(s.ReadUpToAt(c.at, out, c.count), c.got) << c.at << " " << c.count;
    EXPECT_EQ(out[0], c.first) << c.at;
    if (c.got > 0) EXPECT_EQ(s.Position(), c.at + c.got);
  }
  // From the position as it stands.
  s.SetPosition(6);
  EXPECT_EQ(s.ReadUpTo(out, 16), 4);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[3], 9);
}

TEST(TFileStream, CreatesExclusivelyAndReadsBack) {
  const auto path =
      (std::filesystem::temp_directory_path() / ("ds_stream_" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove(path);
  {
    TFileStream out(path, TFileStream::kCreateExclusive);
    out.WriteValue<uint64_t>(42);
  }
  EXPECT_THROW(TFileStream(path, TFileStream::kCreateExclusive), EStreamError);
  TFileStream in(path, TFileStream::kOpenRead);
  EXPECT_EQ(in.Size(), 8);
  EXPECT_EQ(in.ReadValue<uint64_t>(), 42u);
  std::filesystem::remove(path);
  EXPECT_THROW(TFileStream(path, TFileStream::kOpenRead), EStreamError);
}

// Both stream classes hold positions at 0 and at the largest 64-bit value, so seeks and
// transfers near the ends of the range neither overflow nor fail; the stream starts on ten bytes.
void ExpectPositionsHeldAtTheLimits(TStream& s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t start, offset;
    SeekOrigin origin;
    int64_t expected;
  };
  for (const Case c :
       {Case{5, kMax, SeekOrigin::kCurrent, kMax}, Case{kMax, 1, SeekOrigin::kCurrent, kMax},
        Case{kMax - 1, 5, SeekOrigin::kCurrent, kMax},
        Case{kMax, -1, SeekOrigin::kCurrent, kMax - 1}, Case{5, kMin, SeekOrigin::kCurrent, 0},
        Case{3, -2, SeekOrigin::kCurrent, 1}, Case{0, kMax, SeekOrigin::kEnd, kMax},
        Case{0, kMax - 9, SeekOrigin::kEnd, kMax}, Case{0, kMax - 11, SeekOrigin::kEnd, kMax - 1},
        Case{0, kMin, SeekOrigin::kEnd, 0}, Case{0, -4, SeekOrigin::kEnd, 6},
        Case{0, kMax, SeekOrigin::kBeginning, kMax}, Case{0, kMin, SeekOrigin::kBeginning, 0}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.start << " " << c.offset << " " << static_cast<int>(c.origin));
    ASSERT_EQ(s.Seek(c.start, SeekOrigin::kBeginning), c.start);
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected);
    EXPECT_EQ(s.Position(), c.expected);
  }
  // A transfer whose last byte would lie past the largest position moves nothing.
  for (const int64_t position : {kMax, kMax - 1, kMax - 7}) {
    SCOPED_TRACE(position);
    uint8_t buffer[8] = {};
    s.SetPosition(position);
    EXPECT_EQ(s.Write(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(s.Read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(s.Position(), position);
    EXPECT_EQ(s.Size(), 10);
  }
  s.SetPosition(8);
  uint8_t tail[4] = {};
  EXPECT_EQ(s.Read(tail, sizeof(tail)), 2);
  EXPECT_EQ(tail[1], 9);
}

const std::vector<uint8_t> kTenBytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST(TMemoryStream, HoldsPositionsAtTheLimits) {
  TMemoryStream s(kTenBytes);
  ExpectPositionsHeldAtTheLimits(s);
}

TEST(TFileStream, HoldsPositionsAtTheLimits) {
  testing::TempFolder folder;
  TFileStream s((folder.path() / "ten").string(), TFileStream::kCreate);
  s.WriteBuffer(kTenBytes.data(), 10);
  ExpectPositionsHeldAtTheLimits(s);
}

// The stream reads and writes at its own position, also past the end of the file.
TEST(TFileStream, WritesPastTheEndLeaveAHoleOfZeros) {
  testing::TempFolder folder;
  TFileStream s((folder.path() / "hole").string(), TFileStream::kCreate);
  EXPECT_EQ(s.Seek(6, SeekOrigin::kBeginning), 6);
  s.WriteValue<uint16_t>(0x0201);
  EXPECT_EQ(s.Position(), 8);
  EXPECT_EQ(s.Size(), 8);
  uint8_t byte = 0xFF;
  EXPECT_EQ(s.Read(&byte, 1), 0);
  EXPECT_EQ(s.Seek(-8, SeekOrigin::kCurrent), 0);
  EXPECT_EQ(s.ReadValue<uint32_t>(), 0u);
  EXPECT_EQ(s.Seek(2, SeekOrigin::kCurrent), 6);
  EXPECT_EQ(s.ReadValue<uint16_t>(), 0x0201);
}

}  // namespace
}  // namespace ds
