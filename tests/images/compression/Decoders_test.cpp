#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "images/compression/ADC.h"
#include "images/compression/APLib.h"
#include "images/compression/PL_bzip2.h"
#include "images/compression/zlibs.h"
#include "tests/images/support/ImageFixtures.h"

namespace ds {
namespace {

using testing::APLibPack;
using testing::APsafePack;
using testing::PatternBytes;
using testing::ZLibCompress;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

std::string Text(const std::vector<uint8_t>& bytes, uint32_t n) {
  return std::string(bytes.begin(), bytes.begin() + n);
}

// Text with runs and repeats, so that every code of a compressor shows up.
std::vector<uint8_t> Compressible(size_t size) {
  std::vector<uint8_t> data;
  const std::string words[] = {"sector ", "cluster ", std::string(4, '\0'), "image ",
                               "AAAAAAAAAAAA"};
  for (size_t i = 0; data.size() < size; ++i) {
    const std::string& w = words[(i * 7 + i / 3) % 5];
    data.insert(data.end(), w.begin(), w.end());
    data.push_back(static_cast<uint8_t>(i));
  }
  data.resize(size);
  return data;
}

TEST(ADCDecompress, DecodesLiteralRunsAndCopies) {
  struct Case {
    std::vector<uint8_t> input;
    uint32_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {Bytes({0x82, 'A', 'B', 'C'}), 100, "ABC"},
      {Bytes({0x80, 'A', 0x00, 0x00}), 100, "AAAA"},
      // Offset 1 repeats two bytes back: "ABABAB".
      {Bytes({0x81, 'A', 'B', 0x04, 0x01}), 100, "ABABAB"},
      // Three-byte code: 4 bytes at offset 1.
      {Bytes({0x81, 'x', 'y', 0x40, 0x00, 0x01}), 100, "xyxyxy"},
      // The limit ends the output exactly there, not one byte short of it.
      {Bytes({0x80, 'A', 0x00, 0x00}), 3, "AAA"},
      {Bytes({0x82, 'A', 'B', 'C'}), 2, "AB"},
      // A limit far beyond what four bytes can give.
      {Bytes({0x82, 'A', 'B', 'C'}), 0xFFFFFFFFu, "ABC"},
      {Bytes({0xFF}), 0xFFFFFFFFu, std::string(128, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<uint8_t> out;
    const uint32_t n =
        ADCDecompress(c.input.data(), static_cast<uint32_t>(c.input.size()), out, c.limit);
    ASSERT_EQ(n, c.expected.size());
    EXPECT_EQ(Text(out, n), c.expected);
  }
}

TEST(ADCDecompress, HostileInputStaysInsideItsBuffers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string expected;
  };
  const Case cases[] = {
      // A run of 5 announced, 2 present: the missing bytes read as zeros.
      {"literal past the end", Bytes({0x84, 'A', 'B'}), std::string("AB\0\0\0", 5)},
      // Offset 0 before any output: nothing to repeat, zeros.
      {"repeat at the start", Bytes({0x00, 0x00}), std::string(3, '\0')},
      // An offset reaching before the first byte.
      {"offset before the start", Bytes({0x80, 'Z', 0x00, 0x05}), std::string("Z\0\0\0", 4)},
      // Codes whose offset bytes are cut off.
      {"two-byte code cut short", Bytes({0x80, 'Q', 0x00}), std::string("Q\0\0\0", 4)},
      {"three-byte code cut short", Bytes({0x80, 'Q', 0x40, 0x00}), std::string("Q\0\0\0\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    const uint32_t n =
        ADCDecompress(c.input.data(), static_cast<uint32_t>(c.input.size()), out, 64);
    ASSERT_EQ(n, c.expected.size());
    EXPECT_EQ(Text(out, n), c.expected);
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(ADCDecompress(nullptr, 0, out, 10), 0u);
  const auto one = Bytes({0x80, 'A'});
  EXPECT_EQ(ADCDecompress(one.data(), 2, out, 0), 0u);
}

TEST(ADCDecompress, DecodesIntoALargerBufferWithoutShrinkingIt) {
  std::vector<uint8_t> out(100, 0xEE);
  const auto input = Bytes({0x82, 'A', 'B', 'C'});
  EXPECT_EQ(ADCDecompress(input.data(), 4, out, 50), 3u);
  EXPECT_EQ(out.size(), 100u);
  EXPECT_EQ(Text(out, 3), "ABC");
}

TEST(APLib, PackedDataDepackToTheOriginal) {
  for (const size_t size : {size_t{1}, size_t{2}, size_t{17}, size_t{5000}, size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = Compressible(size);
    const std::vector<uint8_t> block = APsafePack(data);
    EXPECT_EQ(aPsafe_get_orig_size(block.data(), block.size()), size);
    std::vector<uint8_t> out(size + 10, 0xCC);
    ASSERT_EQ(aPsafe_depack(block.data(), block.size(), out.data(), out.size()), size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  }
}

TEST(APLib, BrokenBlocksAreRefused) {
  const std::vector<uint8_t> data = Compressible(3000);
  const std::vector<uint8_t> good = APsafePack(data);
  struct Case {
    const char* name;
    size_t at;      // byte to change, or SIZE_MAX
    size_t cut_to;  // length to cut the block to, or SIZE_MAX
    size_t out_size;
  };
  const Case cases[] = {
      {"tag", 0, SIZE_MAX, 3000},
      {"header size below 24", 4, SIZE_MAX, 3000},
      {"packed size beyond the block", 10, SIZE_MAX, 3000},
      {"packed data changed", 40, SIZE_MAX, 3000},
      {"original CRC", 21, SIZE_MAX, 3000},
      {"cut short", SIZE_MAX, 100, 3000},
      {"header only", SIZE_MAX, 20, 3000},
      {"output too small", SIZE_MAX, SIZE_MAX, 2999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block = good;
    if (c.at != SIZE_MAX) block[c.at] ^= (c.at == 4 ? 0x1C : 0x5A);
    if (c.cut_to != SIZE_MAX) block.resize(c.cut_to);
    std::vector<uint8_t> out(c.out_size);
    EXPECT_EQ(aPsafe_depack(block.data(), block.size(), out.data(), out.size()), kAPLibError);
  }
}

TEST(APLib, RawStreamsThatReachOutsideAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
  };
  const Case cases[] = {
      // 111 with offset 15 after one byte.
      {"near copy before the start", Bytes({'A', 0xFF, 0xE0})},
      // 110 with offset 9 after one byte.
      {"short match before the start", Bytes({'A', 0xC0, 0x12})},
      // 10 with gamma 2 before any match: the last offset, of which there is none.
      {"repeat without an offset", Bytes({'A', 0x80, 0x00})},
      {"stream without its end", Bytes({'A', 0x00, 'B'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(aP_depack_safe(c.stream.data(), c.stream.size(), out.data(), out.size()),
              kAPLibError);
  }
  // A stream that decodes to more than the room given.
  const std::vector<uint8_t> data = Compressible(500);
  const std::vector<uint8_t> packed = APLibPack(data);
  std::vector<uint8_t> small(499);
  EXPECT_EQ(aP_depack_safe(packed.data(), packed.size(), small.data(), small.size()), kAPLibError);
}

TEST(ZLibInflateBuffer, InflatesWholeChunksWhetherTheyFitOrNot) {
  const std::vector<uint8_t> data = Compressible(200000);
  const std::vector<uint8_t> chunk = ZLibCompress(data);
  for (const size_t capacity : {size_t{0}, size_t{100}, size_t{200000}, size_t{300000}}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> out(capacity);
    int32_t error = 99;
    const uint32_t n = ZLibInflateBuffer(chunk.data(), static_cast<int32_t>(chunk.size()), out,
                                         error, kZSyncFlush);
    ASSERT_EQ(n, data.size());
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    std::vector<uint8_t> reference(capacity);
    EXPECT_EQ(ZLibInflateBufferStreaming(chunk.data(), static_cast<int32_t>(chunk.size()),
                                         reference, error, kZSyncFlush),
              data.size());
  }
}

TEST(ZLibInflateBuffer, FailuresGiveZlibsCodes) {
  std::vector<uint8_t> out;
  int32_t error = 0;
  EXPECT_EQ(ZLibInflateBuffer(nullptr, 10, out, error, kZSyncFlush), 0u);
  EXPECT_EQ(error, kZNoInputError);
  const std::vector<uint8_t> chunk = ZLibCompress(PatternBytes(40000, 3));
  EXPECT_EQ(ZLibInflateBuffer(chunk.data(), 0, out, error, kZSyncFlush), 0u);
  EXPECT_EQ(error, kZNoInputError);

  // Cut short: fails at once with a data error, without growing the buffer to 2000 x the
  // input first.
  for (const size_t cut : {size_t{2}, size_t{10}, chunk.size() / 2, chunk.size() - 1}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> grown;
    EXPECT_EQ(ZLibInflateBuffer(chunk.data(), static_cast<int32_t>(cut), grown, error, kZSyncFlush),
              0u);
    EXPECT_EQ(error, kZDataError);
    EXPECT_LE(grown.size(), 8 * cut + 64);  // far from 2000 x cut
  }
  // Not zlib at all.
  const std::vector<uint8_t> junk = PatternBytes(1000, 9);
  EXPECT_EQ(ZLibInflateBuffer(junk.data(), 1000, out, error, kZSyncFlush), 0u);
  EXPECT_LT(error, 0);
}

TEST(ZLibInflateCapped, StopsAtItsBufferWhateverTheStreamHolds) {
  // 64 MiB of zeros in about 64 KiB of stream: only the capacity is decoded.
  const std::vector<uint8_t> bomb = ZLibCompress(std::vector<uint8_t>(64u << 20, 0));
  std::vector<uint8_t> out(65536 + 16, 0xAB);
  int32_t error = 99;
  EXPECT_EQ(
      ZLibInflateCapped(bomb.data(), static_cast<int32_t>(bomb.size()), out.data(), 65536, error),
      65536u);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 65536, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(out.begin() + 65536, out.end(), [](uint8_t b) { return b == 0xAB; }));

  // A stream shorter than the buffer gives its own length.
  const std::vector<uint8_t> data = Compressible(40000);
  const std::vector<uint8_t> chunk = ZLibCompress(data);
  EXPECT_EQ(
      ZLibInflateCapped(chunk.data(), static_cast<int32_t>(chunk.size()), out.data(), 65536, error),
      data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));

  // Cut short before the buffer is full, not zlib, or no input: failures.
  EXPECT_EQ(ZLibInflateCapped(chunk.data(), static_cast<int32_t>(chunk.size() / 2), out.data(),
                              65536, error),
            0u);
  EXPECT_EQ(error, kZDataError);
  const std::vector<uint8_t> junk = PatternBytes(1000, 9);
  EXPECT_EQ(ZLibInflateCapped(junk.data(), 1000, out.data(), 65536, error), 0u);
  EXPECT_LT(error, 0);
  EXPECT_EQ(ZLibInflateCapped(chunk.data(), 0, out.data(), 65536, error), 0u);
  EXPECT_EQ(error, kZNoInputError);
}

TEST(BZip2, DecodesAndCanLookMissing) {
  const std::vector<uint8_t> data = Compressible(50000);
  const std::vector<uint8_t> packed = testing::BZip2Compress(data);
  std::vector<uint8_t> out(60000);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_TRUE(BZip2Available());
  ASSERT_EQ(BZip2DecompressBuffer(out.data(), length, packed.data(),
                                  static_cast<uint32_t>(packed.size()), 0),
            kBZOk);
  EXPECT_EQ(length, data.size());
  SetBZip2MissingForTests(true);
  EXPECT_FALSE(BZip2Available());
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(BZip2DecompressBuffer(out.data(), length, packed.data(),
                                  static_cast<uint32_t>(packed.size()), 0),
            kBZConfigError);
  SetBZip2MissingForTests(false);
  EXPECT_TRUE(BZip2Available());
}

}  // namespace
}  // namespace ds
