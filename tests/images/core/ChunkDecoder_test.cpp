#include "images/core/ChunkDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "images/compression/PL_bzip2.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

using testing::PatternBytes;

struct Handler {
  std::vector<std::string> messages;
  TOnProcError Callback() {
    return
        [this](const std::string& text, const std::string&, int32_t) { messages.push_back(text); };
  }
};

// A chunk at offset 16 of a memory stream, behind 16 bytes of other data.
TMemoryStream StreamWith(const std::vector<uint8_t>& chunk) {
  std::vector<uint8_t> bytes(16, 0x77);
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  TMemoryStream stream(bytes);
  stream.SetPosition(16);
  return stream;
}

TEST(ReadChunk, FillKindsAndStoredChunks) {
  auto image = CreateDataStream<TFileImageStream>();
  image->SetReadBufferMinimumSize(32);
  std::memset(image->ReadBufferPtr(), 0xAB, 32);
  TMemoryStream empty;

  // Pattern: two whole copies of the 8 bytes, and the tail of 4 bytes the pattern's first 4,
  // never what the buffer held.
  EXPECT_EQ(image->ReadChunk(empty, 20, 0, kChunkPatternFill, 0x0807060504030201), 20u);
  const uint8_t* b = image->ReadBufferPtr();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b[i], (i % 8) + 1) << i;

  TMemoryStream stream = StreamWith(PatternBytes(100, 1));
  EXPECT_EQ(image->ReadChunk(stream, 40, 0, kChunkZeroFill, 0), 40u);
  EXPECT_EQ(stream.Position(), 16);  // nothing read
  for (int i = 0; i < 40; ++i) EXPECT_EQ(image->ReadBufferPtr()[i], 0) << i;

  EXPECT_EQ(image->ReadChunk(stream, 100, 0, kChunkStored, 0), 100u);
  EXPECT_EQ(std::memcmp(image->ReadBufferPtr(), PatternBytes(100, 1).data(), 100), 0);
}

TEST(ReadChunk, DecodesEveryCompressedKind) {
  const std::vector<uint8_t> data = PatternBytes(30000, 5);
  std::vector<uint8_t> repetitive(30000);
  for (size_t i = 0; i < repetitive.size(); ++i)
    repetitive[i] = static_cast<uint8_t>("forensic"[i % 8]);
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> chunk;
    const std::vector<uint8_t>* expected;
    int64_t pattern;
  };
  // ADC of the repetitive data: a literal run of 8 bytes, then copies of 67 at offset 7.
  std::vector<uint8_t> adc = {0x87, 'f', 'o', 'r', 'e', 'n', 's', 'i', 'c'};
  for (size_t n = 8; n < repetitive.size(); n += 67) {
    adc.insert(adc.end(), {0x7F, 0x00, 0x07});
  }
  const Case cases[] = {
      {"zlib", kChunkZLib, testing::ZLibCompress(data), &data, 0},
      {"bzip2", kChunkBZip2, testing::BZip2Compress(data), &data, 0},
      {"ADC", kChunkADC, adc, &repetitive, 30000},
      {"aPLib", kChunkAPLib, testing::APsafePack(repetitive), &repetitive, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = CreateDataStream<TFileImageStream>();
    TMemoryStream stream = StreamWith(c.chunk);
    const uint32_t n =
        image->ReadChunk(stream, static_cast<uint32_t>(c.chunk.size()), 30000, c.kind, c.pattern);
    ASSERT_EQ(n, c.expected->size());
    EXPECT_EQ(std::memcmp(image->ReadBufferPtr(), c.expected->data(), n), 0);
  }
}

// A source that hands out a few bytes a read still gives whole chunks, and its position ends
// past the chunk as after one read.
TEST(ReadChunk, ShortReadsOfTheSourceGiveWholeChunks) {
  const std::vector<uint8_t> data = PatternBytes(5000, 3);
  const std::vector<uint8_t> zlib = testing::ZLibCompress(data);
  const std::vector<uint8_t> bz2 = testing::BZip2Compress(data);
  const std::vector<uint8_t> stripped(bz2.begin() + 4, bz2.end());
  struct Case {
    const char* name;
    uint8_t kind;
    const std::vector<uint8_t>* chunk;
  };
  for (const Case& c : {Case{"stored", kChunkStored, &data}, Case{"zlib", kChunkZLib, &zlib},
                        Case{"bzip2 without its header", kChunkBZip2Stripped, &stripped}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(16, 0x77);
    bytes.insert(bytes.end(), c.chunk->begin(), c.chunk->end());
    testing::TrickleStream stream(bytes, 7);
    stream.SetPosition(16);
    auto image = CreateDataStream<TFileImageStream>();
    const auto size = static_cast<uint32_t>(c.chunk->size());
    ASSERT_EQ(image->ReadChunk(stream, size, 5000, c.kind, 0), 5000u);
    EXPECT_EQ(std::memcmp(image->ReadBufferPtr(), data.data(), data.size()), 0);
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(bytes.size()));
  }
}

TEST(ReadChunk, APLibGivesTheBlocksLengthNotTheBuffers) {
  auto image = CreateDataStream<TFileImageStream>();
  const std::vector<uint8_t> block = testing::APsafePack(PatternBytes(1000, 2));
  TMemoryStream stream = StreamWith(block);
  // The buffer holds 4096 bytes; the block 1000: the 3096 behind it are no data.
  EXPECT_EQ(image->ReadChunk(stream, static_cast<uint32_t>(block.size()), 4096, kChunkAPLib, 0),
            1000u);
}

TEST(ReadChunk, StrippedBZip2ReadsTheFourBytesBefore) {
  const std::vector<uint8_t> data = PatternBytes(20000, 8);
  std::vector<uint8_t> packed = testing::BZip2Compress(data);
  // Written without "BZh9": the chunk starts at byte 4 of the stream.
  const std::vector<uint8_t> body(packed.begin() + 4, packed.end());
  auto image = CreateDataStream<TFileImageStream>();
  TMemoryStream stream = StreamWith(body);
  EXPECT_EQ(
      image->ReadChunk(stream, static_cast<uint32_t>(body.size()), 20000, kChunkBZip2Stripped, 0),
      20000u);
  EXPECT_EQ(std::memcmp(image->ReadBufferPtr(), data.data(), data.size()), 0);

  // The segment form gives every byte as well.
  testing::TempFolder folder;
  const std::string path = (folder.path() / "chunk.bin").string();
  std::vector<uint8_t> file(16, 0x77);
  file.insert(file.end(), body.begin(), body.end());
  testing::WriteBytes(path, file);
  auto owner = CreateDataStream<TFileImageStream>();
  TFileImageSegment segment(owner.get(), 1, path);
  ASSERT_EQ(segment.Open(), 0u);
  segment.Stream()->SetPosition(16);
  EXPECT_EQ(segment.ReadStream(static_cast<uint32_t>(body.size()), 20000, kChunkBZip2Stripped, 0),
            20000u);
  EXPECT_EQ(std::memcmp(owner->ReadBufferPtr(), data.data(), data.size()), 0);
}

TEST(ReadChunk, BrokenAndShortChunksFailWithTheirMessages) {
  const std::vector<uint8_t> zlib = testing::ZLibCompress(PatternBytes(20000, 4));
  const std::vector<uint8_t> bz2 = testing::BZip2Compress(PatternBytes(20000, 4));
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> stored;  // what the stream holds
    uint32_t size;                // what the table says
    const char* segment_message;
  };
  const Case cases[] = {
      {"stored, cut short", kChunkStored, PatternBytes(10, 1), 100,
       "TFileImageStream.ReadStream: Chunk cannot be read. 38"},
      {"zlib, cut short", kChunkZLib, std::vector<uint8_t>(zlib.begin(), zlib.begin() + 500), 500,
       "TFileImageStream.ReadStream: The chunk cannot be decompressed [ZLib]."},
      {"zlib, file shorter than the chunk", kChunkZLib, zlib,
       static_cast<uint32_t>(zlib.size() + 9),
       "TFileImageStream.ReadStream: Chunk cannot be read. 38"},
      {"bzip2, changed", kChunkBZip2, PatternBytes(600, 7), 600,
       "TFileImageStream.ReadStream: The chunk cannot be decompressed [BZ2]."},
      {"ADC, empty",
       kChunkADC,
       {},
       0,
       "TFileImageStream.ReadStream: The chunk cannot be decompressed [ADC]."},
      {"aPLib, not a block", kChunkAPLib, PatternBytes(100, 2), 100,
       "TFileImageStream.ReadStream: The chunk cannot be decompressed [AP]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = CreateDataStream<TFileImageStream>();
    TMemoryStream stream = StreamWith(c.stored);
    EXPECT_EQ(image->ReadChunk(stream, c.size, 20000, c.kind, 100), 0u);

    testing::TempFolder folder;
    const std::string path = (folder.path() / "chunk.bin").string();
    std::vector<uint8_t> file(16, 0x77);
    file.insert(file.end(), c.stored.begin(), c.stored.end());
    testing::WriteBytes(path, file);
    auto owner = CreateDataStream<TFileImageStream>();
    TFileImageSegment segment(owner.get(), 1, path);
    ASSERT_EQ(segment.Open(), 0u);
    Handler handler;
    segment.SetTestModeSeg(true);
    segment.SetOnErrorSeg(handler.Callback());
    segment.Stream()->SetPosition(16);
    EXPECT_EQ(segment.ReadStream(c.size, 20000, c.kind, 100), 0u);
    ASSERT_EQ(handler.messages.size(), 1u);
    EXPECT_EQ(handler.messages[0], c.segment_message);
    EXPECT_NE(segment.ErrorCodeSeg(), 0);
  }
  (void)bz2;
}

// A chunk hands out exactly the bytes its stream decoded: a stream cut short or garbled is a
// failed chunk with its reason, whether the buffer is new or holds the chunk decoded before.
TEST(ReadChunk, CutOrGarbledStreamsFailFreshAndAfterAnotherChunk) {
  constexpr uint32_t kSize = 8192;
  const std::vector<uint8_t> data = PatternBytes(kSize, 21);
  const std::vector<uint8_t> other = PatternBytes(kSize, 22);
  const auto cut = [](const std::vector<uint8_t>& bytes, size_t size) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  };
  const auto flipped = [](std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 0x5A;
    return bytes;
  };
  // ADC: literal runs of 128 bytes (129 stored bytes each).
  const auto adc_of = [](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < bytes.size(); at += 128) {
      const size_t n = std::min<size_t>(128, bytes.size() - at);
      out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
  };
  const std::vector<uint8_t> zlib = testing::ZLibCompress(data);
  const std::vector<uint8_t> bz2 = testing::BZip2Compress(data);
  const std::vector<uint8_t> stripped(bz2.begin() + 4, bz2.end());
  const std::vector<uint8_t> adc = adc_of(data);
  const std::vector<uint8_t> aplib = testing::APsafePack(data);
  std::vector<uint8_t> adc_before_start = adc;
  adc_before_start[0] = 0x03;  // a copy 3 x 256 + the next byte back, before the first byte
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> stored;
    ChunkFailure failure;
  };
  const Case cases[] = {
      {"zlib, cut to half", kChunkZLib, cut(zlib, zlib.size() / 2), ChunkFailure::kZLib},
      {"zlib, checksum cut off", kChunkZLib, cut(zlib, zlib.size() - 4), ChunkFailure::kZLib},
      {"zlib, garbled", kChunkZLib, flipped(zlib, zlib.size() / 2), ChunkFailure::kZLib},
      {"bzip2, cut to half", kChunkBZip2, cut(bz2, bz2.size() / 2), ChunkFailure::kBZip2},
      {"bzip2, end cut off", kChunkBZip2, cut(bz2, bz2.size() - 6), ChunkFailure::kBZip2},
      {"bzip2, garbled", kChunkBZip2, flipped(bz2, bz2.size() / 2), ChunkFailure::kBZip2},
      {"stripped bzip2, cut to 89 %", kChunkBZip2Stripped,
       cut(stripped, stripped.size() * 89 / 100), ChunkFailure::kBZip2Stripped},
      {"stripped bzip2, cut to half", kChunkBZip2Stripped, cut(stripped, stripped.size() / 2),
       ChunkFailure::kBZip2Stripped},
      {"stripped bzip2, garbled", kChunkBZip2Stripped, flipped(stripped, stripped.size() / 2),
       ChunkFailure::kBZip2Stripped},
      {"ADC, cut inside a run", kChunkADC, cut(adc, 1000), ChunkFailure::kADC},
      {"ADC, cut between runs", kChunkADC, cut(adc, 129 * 10), ChunkFailure::kADC},
      {"ADC, a copy before the first byte", kChunkADC, adc_before_start, ChunkFailure::kADC},
      {"aPLib, cut to half", kChunkAPLib, cut(aplib, aplib.size() / 2), ChunkFailure::kAPLib},
      {"aPLib, garbled", kChunkAPLib, flipped(aplib, aplib.size() / 2), ChunkFailure::kAPLib},
      {"stored, cut short", kChunkStored, cut(data, 5000), ChunkFailure::kRead},
  };
  // The chunk decoded before: the same kind whole, of other bytes.
  const auto whole_other = [&](uint8_t kind) {
    switch (kind) {
      case kChunkZLib:
        return testing::ZLibCompress(other);
      case kChunkBZip2:
        return testing::BZip2Compress(other);
      case kChunkBZip2Stripped: {
        const std::vector<uint8_t> packed = testing::BZip2Compress(other);
        return std::vector<uint8_t>(packed.begin() + 4, packed.end());
      }
      case kChunkADC:
        return adc_of(other);
      case kChunkAPLib:
        return testing::APsafePack(other);
      default:
        return other;
    }
  };
  // The size the table gives is the stream's length; a stored chunk's is the chunk size.
  const auto table_size = [&](const Case& c) {
    return c.kind == kChunkStored ? kSize : static_cast<uint32_t>(c.stored.size());
  };
  for (const Case& c : cases) {
    for (const bool after_another : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after_another ? ", after another chunk" : ", fresh"));
      auto image = CreateDataStream<TFileImageStream>();
      if (after_another) {
        const std::vector<uint8_t> before = whole_other(c.kind);
        TMemoryStream stream = StreamWith(before);
        ASSERT_EQ(image->ReadChunk(stream, static_cast<uint32_t>(before.size()), kSize, c.kind,
                                   c.kind == kChunkADC ? kSize : 0),
                  kSize);
        ASSERT_EQ(std::memcmp(image->ReadBufferPtr(), other.data(), kSize), 0);
      }
      TMemoryStream stream = StreamWith(c.stored);
      const ChunkResult r = DecodeChunk(*image, stream, table_size(c), kSize, c.kind,
                                        c.kind == kChunkADC ? kSize : 0);
      EXPECT_EQ(r.decoded, 0u);
      EXPECT_EQ(r.failure, c.failure);
      stream.SetPosition(16);
      EXPECT_EQ(
          image->ReadChunk(stream, table_size(c), kSize, c.kind, c.kind == kChunkADC ? kSize : 0),
          0u);
    }
    // The parallel path's decoder never gives them as a whole chunk either (a count short of
    // the chunk leaves it to the path above).
    if (c.kind == kChunkZLib || c.kind == kChunkBZip2 || c.kind == kChunkADC) {
      std::vector<uint8_t> out(kSize, 0xEE);
      EXPECT_NE(DecodeChunkInto(c.kind, c.stored, out.data(), kSize), kSize) << c.name;
    }
  }

  // A fill's tail of size mod 8 bytes is the pattern's, after another chunk as well.
  for (const bool after_another : {false, true}) {
    SCOPED_TRACE(after_another ? "pattern fill after another chunk" : "pattern fill, fresh");
    auto image = CreateDataStream<TFileImageStream>();
    if (after_another) {
      TMemoryStream stream = StreamWith(other);
      ASSERT_EQ(image->ReadChunk(stream, kSize, kSize, kChunkStored, 0), kSize);
    }
    TMemoryStream empty;
    ASSERT_EQ(image->ReadChunk(empty, kSize - 3, 0, kChunkPatternFill, 0x1122334455667788),
              kSize - 3);
    for (uint32_t i = 0; i < kSize - 3; ++i) {
      ASSERT_EQ(image->ReadBufferPtr()[i],
                static_cast<uint8_t>(0x1122334455667788 >> (8 * (i % 8))))
          << i;
    }
  }
}

TEST(ReadChunk, BZip2WithoutTheLibraryFails) {
  const std::vector<uint8_t> packed = testing::BZip2Compress(PatternBytes(5000, 1));
  auto image = CreateDataStream<TFileImageStream>();
  SetBZip2MissingForTests(true);
  TMemoryStream stream = StreamWith(packed);
  EXPECT_EQ(image->ReadChunk(stream, static_cast<uint32_t>(packed.size()), 5000, kChunkBZip2, 0),
            0u);
  SetBZip2MissingForTests(false);
  stream.SetPosition(16);
  EXPECT_EQ(image->ReadChunk(stream, static_cast<uint32_t>(packed.size()), 5000, kChunkBZip2, 0),
            5000u);
}

TEST(ReadChunk, UnknownKindsAndHugeChunksGiveNothing) {
  auto image = CreateDataStream<TFileImageStream>();
  TMemoryStream stream = StreamWith(PatternBytes(64, 1));
  EXPECT_EQ(image->ReadChunk(stream, 64, 0, 9, 0), 0u);
  stream.SetPosition(16);
  // A table entry announcing 3 GiB is refused before anything is allocated.
  EXPECT_EQ(image->ReadChunk(stream, 64, 0xC0000000u, kChunkZLib, 0), 0u);
  EXPECT_EQ(image->ReadChunk(stream, 0xC0000000u, 0, kChunkZeroFill, 0), 0u);
  // A stripped bzip2 chunk whose size would wrap around when its header is added.
  stream.SetPosition(20);
  EXPECT_EQ(image->ReadChunk(stream, 0xFFFFFFFEu, 0, kChunkBZip2Stripped, 0), 0u);
  EXPECT_EQ(image->ReadChunk(stream, 8, 0xFFFFFFFDu, kChunkBZip2Stripped, 0), 0u);
}

// The one rule every chunked reader judges a decoded chunk by: whole, or where the data ends
// inside the chunk at least up to that end and no more than the chunk.
TEST(ChunkLength, AChunkDecodesWholeOrToTheEndOfTheData) {
  constexpr int64_t kChunk = 32768;
  struct Case {
    const char* name;
    int64_t decoded, start, data_end;
    const char* fault;  // empty: sound
  };
  const Case cases[] = {
      {"a whole chunk", kChunk, 0, 10 * kChunk, ""},
      {"a chunk ending with the data", kChunk, 9 * kChunk, 10 * kChunk, ""},
      {"a short chunk", 694, 8 * kChunk, 10 * kChunk, "decodes to 694 bytes, not its 32768"},
      {"a stream that holds more", kChunk + 1, 0, 10 * kChunk,
       "decodes to more than its 32768 bytes"},
      {"the last chunk, to the data's end", 1000, 9 * kChunk, 9 * kChunk + 1000, ""},
      {"the last chunk, written whole", kChunk, 9 * kChunk, 9 * kChunk + 1000, ""},
      {"the last chunk, short of the data's end", 999, 9 * kChunk, 9 * kChunk + 1000,
       "decodes to 999 bytes, not its 1000"},
      {"the last chunk, more than a chunk", kChunk + 7, 9 * kChunk, 9 * kChunk + 1000,
       "decodes to more than its 32768 bytes"},
      {"a chunk past the data's end", kChunk - 1, 11 * kChunk, 10 * kChunk,
       "decodes to 32767 bytes, not its 32768"},
      {"data without an end", kChunk, int64_t{1} << 62, INT64_MAX, ""},
      {"nothing decoded", 0, 0, INT64_MAX, "decodes to 0 bytes, not its 32768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkLengthFault(c.decoded, c.start, kChunk, c.data_end), c.fault);
  }
}

}  // namespace
}  // namespace ds
