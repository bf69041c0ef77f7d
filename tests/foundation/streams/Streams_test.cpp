#include "foundation/streams/Streams.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace ds
