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

// A stream built code by code, and the bytes it stands for.
struct ADCStream {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;

  // 1xxxxxxx: the bytes themselves (1 to 128 of them).
  ADCStream& Literal(const std::vector<uint8_t>& bytes) {
    input.push_back(static_cast<uint8_t>(0x80 | (bytes.size() - 1)));
    input.insert(input.end(), bytes.begin(), bytes.end());
    output.insert(output.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // 00ccccoo oooooooo: 3 to 18 bytes from distance (1 to 1024) back.
  ADCStream& ShortCopy(int count, int distance) {
    input.push_back(static_cast<uint8_t>(((count - 3) << 2) | ((distance - 1) >> 8)));
    input.push_back(static_cast<uint8_t>(distance - 1));
    return Repeat(count, distance);
  }
  // 01cccccc oooooooo oooooooo: 4 to 67 bytes from distance (1 to 65536) back.
  ADCStream& LongCopy(int count, int distance) {
    input.push_back(static_cast<uint8_t>(0x40 | (count - 4)));
    input.push_back(static_cast<uint8_t>((distance - 1) >> 8));
    input.push_back(static_cast<uint8_t>(distance - 1));
    return Repeat(count, distance);
  }

 private:
  // Byte by byte, so that a copy overlapping its own output repeats it.
  ADCStream& Repeat(int count, int distance) {
    for (int i = 0; i < count; ++i)
      output.push_back(output[output.size() - static_cast<size_t>(distance)]);
    return *this;
  }
};

std::vector<uint8_t> Counting(size_t size, int start, int step) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
  return bytes;
}

TEST(ADCDecompressInto, DecodesIntoTheBufferAndNeverPastItsCapacity) {
  // Every code at its largest and smallest, offsets that need the high bits of both copies,
  // and copies that overlap their own output.
  ADCStream mixed;
  mixed.Literal(Counting(128, 1, 3))
      .LongCopy(67, 128)
      .Literal(Counting(128, 200, -1))
      .ShortCopy(18, 301)
      .ShortCopy(3, 1)
      .ShortCopy(5, 1)
      .LongCopy(4, 3)
      .Literal({'e', 'n', 'd'})
      .LongCopy(40, 350)
      .Literal({'x'});
  ASSERT_EQ(mixed.output.size(), 128u + 67 + 128 + 18 + 3 + 5 + 4 + 3 + 40 + 1);
  // Text, then zeros.
  const auto padded = [](std::string_view text, size_t zeros) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(bytes.size() + zeros);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    uint32_t capacity;
    std::vector<uint8_t> expected;
  };
  const auto out_of = [&](size_t n) {
    return std::vector<uint8_t>(mixed.output.begin(), mixed.output.begin() + n);
  };
  const uint32_t whole = static_cast<uint32_t>(mixed.output.size());
  const Case cases[] = {
      {"whole, exact capacity", mixed.input, whole, mixed.output},
      {"whole, room to spare", mixed.input, whole + 100, mixed.output},
      {"cut inside a literal run", mixed.input, 100, out_of(100)},
      {"cut inside a three-byte copy", mixed.input, 150, out_of(150)},
      {"cut inside a two-byte copy", mixed.input, 330, out_of(330)},
      {"cut inside an overlapping copy", mixed.input, 345, out_of(345)},
      {"one byte", mixed.input, 1, out_of(1)},
      {"no room", mixed.input, 0, {}},
      // Hostile streams decode what they can; what they lack reads as zeros.
      {"copy before the first byte", {0x40, 0x01, 0x00}, 64, padded("", 4)},
      {"copy reaching partly before the first byte",
       {0x81, 'A', 'B', 0x00, 0x02},
       64,
       Bytes({'A', 'B', 0, 'A', 'B'})},
      {"literal run past the input", {0x85, 'Q', 'R'}, 64, padded("QR", 4)},
      {"two-byte code cut short", {0x80, 'Q', 0x3C}, 64, padded("Q", 18)},
      {"three-byte code cut short", {0x80, 'Q', 0x41, 0x00}, 64, padded("Q", 5)},
      // Runs and copies that overflow the output stop at its end.
      {"literal run past the capacity", {0xFF}, 10, std::vector<uint8_t>(10, 0)},
      {"copies past the capacity",
       {0x80, 'z', 0x7F, 0x00, 0x00, 0x7F, 0x00, 0x00},
       100,
       std::vector<uint8_t>(100, 'z')},
  };
  constexpr size_t kGuard = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(c.capacity + 2 * kGuard, 0xA5);
    const uint32_t n = ADCDecompressInto(c.input.data(), static_cast<uint32_t>(c.input.size()),
                                         buffer.data() + kGuard, c.capacity);
    ASSERT_EQ(n, c.expected.size());
    EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), buffer.begin() + kGuard));
    // Nothing before the buffer, and nothing past the decoded bytes, is touched.
    for (size_t i = 0; i < kGuard; ++i) ASSERT_EQ(buffer[i], 0xA5) << i;
    for (size_t i = kGuard + n; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << i;
    // The same as the decoder into a vector with the capacity as its limit.
    std::vector<uint8_t> grown;
    ASSERT_EQ(
        ADCDecompress(c.input.data(), static_cast<uint32_t>(c.input.size()), grown, c.capacity), n);
    EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), grown.begin()));
  }
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(ADCDecompressInto(nullptr, 4, out, 4), 0u);
  EXPECT_EQ(ADCDecompressInto(mixed.input.data(), 0, out, 4), 0u);
  EXPECT_EQ(ADCDecompressInto(mixed.input.data(), 4, nullptr, 4), 0u);
  EXPECT_EQ(out[0], 1);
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
