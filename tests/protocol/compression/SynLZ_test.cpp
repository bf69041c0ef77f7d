#include "protocol/compression/SynLZ.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/wire/UDPStruct.h"
#include "tests/protocol/compression/SynLZVectorInputs.h"
#include "tests/protocol/compression/SynLZVectors.h"
#include "tests/support/SampleData.h"
#include "tests/support/SynLZReference.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& in) {
  Bytes out(SynLZCompressDestLen(in.size()));
  const size_t n = SynLZCompress(in, out);
  out.resize(n);
  return out;
}

// Decompresses into a buffer of exactly the announced size (or capacity bytes when given).
std::optional<Bytes> Decompress(const Bytes& block, std::optional<size_t> capacity = {}) {
  const auto announced = SynLZDecompressedLength(block);
  Bytes out(capacity.value_or(announced.value_or(0)));
  const auto n = SynLZDecompress(block, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

// Builds blocks item by item, independently of the compressor: a control word is reserved
// before every group of 32 items.
class BlockBuilder {
 public:
  explicit BlockBuilder(size_t n) {
    if (n < 32768) {
      Put16(static_cast<uint16_t>(n));
    } else {
      Put16(static_cast<uint16_t>(0x8000 | (n & 0x7FFF)));
      Put16(static_cast<uint16_t>(n >> 15));
    }
  }
  BlockBuilder& Literal(uint8_t b) {
    Item(false);
    FBytes.push_back(b);
    return *this;
  }
  BlockBuilder& Literals(std::string_view text) {
    for (const char c : text) Literal(static_cast<uint8_t>(c));
    return *this;
  }
  // A match of len bytes (3..273) from table slot.
  BlockBuilder& Match(uint16_t slot, size_t len) {
    Item(true);
    if (len <= 17) {
      Put16(static_cast<uint16_t>(slot << 4 | (len - 2)));
    } else {
      Put16(static_cast<uint16_t>(slot << 4));
      FBytes.push_back(static_cast<uint8_t>(len - 18));
    }
    return *this;
  }
  Bytes Done() const { return FBytes; }

 private:
  void Put16(uint16_t v) {
    FBytes.push_back(static_cast<uint8_t>(v));
    FBytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Item(bool match) {
    if (FItems % 32 == 0) {
      FControlAt = FBytes.size();
      FBytes.insert(FBytes.end(), 4, 0);
    }
    if (match) FBytes[FControlAt + (FItems % 32) / 8] |= static_cast<uint8_t>(1 << (FItems % 8));
    ++FItems;
  }
  Bytes FBytes;
  size_t FControlAt = 0;
  size_t FItems = 0;
};

// Table slots of three-byte strings, worked out by hand: h = ((v >> 12) ^ v) & 4095 with
// v the bytes read little-endian.
constexpr uint16_t kSlotAbc = 0x457;  // "abc"
constexpr uint16_t kSlotBca = 0x574;  // "bca"
constexpr uint16_t kSlotCab = 0x745;  // "cab"
constexpr uint16_t kSlotZeros = 0;    // "\0\0\0"

TEST(SynLZ, LengthPrefixHasTwoOrFourBytes) {
  EXPECT_EQ(Compress({}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(Decompress({0x00, 0x00}), Bytes{});

  const Bytes short_block = Compress(Bytes(32767, 'x'));
  EXPECT_EQ(Bytes(short_block.begin(), short_block.begin() + 2), (Bytes{0xFF, 0x7F}));
  const Bytes long_block = Compress(Bytes(32768, 'x'));
  EXPECT_EQ(Bytes(long_block.begin(), long_block.begin() + 4), (Bytes{0x00, 0x80, 0x01, 0x00}));

  EXPECT_EQ(SynLZDecompressedLength(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), kSynLZMaxLength);
  EXPECT_EQ(SynLZDecompressedLength(Bytes{0x00, 0x80, 0x01}), std::nullopt);
  EXPECT_EQ(SynLZDecompressedLength(Bytes{0x05}), std::nullopt);
}

// Known blocks: what the compressor writes for an input, and what the decompressor makes
// of it.
TEST(SynLZ, CompressorWritesKnownBlocks) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes block;
  };
  Bytes thirty_two(32);
  for (size_t i = 0; i < 32; ++i) thirty_two[i] = static_cast<uint8_t>(i);
  Bytes thirty_two_block = {0x20, 0x00, 0, 0, 0, 0};
  thirty_two_block.insert(thirty_two_block.end(), thirty_two.begin(), thirty_two.end());
  thirty_two_block.insert(thirty_two_block.end(), 4, 0);  // the control word after item 32

  const Case cases[] = {
      // Shorter than 11 bytes: literals only.
      {"ten bytes",
       {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a'},
       {0x0A, 0x00, 0, 0, 0, 0, 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a'}},
      // A run of one byte: three literals, then one match from 3 bytes back (length byte
      // 96 - 18 = 78), and the last byte as a literal.
      {"100 zeros", Bytes(100, 0), {0x64, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x4E, 0}},
      // The longest match: 273 bytes, length byte 255.
      {"277 zeros", Bytes(277, 0), {0x15, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0}},
      {"32 literals", thirty_two, thirty_two_block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compress(c.input), c.block);
    EXPECT_EQ(Decompress(c.block), c.input);
  }
}

Bytes Concat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (const std::string_view p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Blocks written down from the format alone, whatever compressor made them. Ours writes the
// same blocks for these inputs.
TEST(SynLZ, DecodingVectors) {
  struct Case {
    const char* name;
    Bytes block;
    Bytes output;
  };
  std::string abc;
  for (int i = 0; i < 8; ++i) abc += "abc";
  const Case cases[] = {
      {"empty", {0x00, 0x00}, {}},
      // Three literals, a match of 20 bytes from slot 0x457 (length byte 2), literal "c".
      {"abc eight times",
       {0x18, 0x00, 0x08, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x70, 0x45, 0x02, 'c'},
       Concat({abc})},
      // 21 literals, a match of 40 bytes from slot 0xE02 (length byte 0x16), literal "!".
      {"the quick brown fox",
       Concat({std::string_view("\x3e\x00\x00\x00\x20\x00", 6), "The quick brown fox. ",
               "\x20\xe0\x16!"}),
       Concat({"The quick brown fox. The quick brown fox. The quick brown fox!"})},
      // Three literals, a match of 36 bytes from 3 bytes back, one literal.
      {"40 zeros",
       {0x28, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00},
       Bytes(40, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(c.block), c.output);
    EXPECT_EQ(Compress(c.output), c.block);
  }
}

TEST(SynLZ, DecodesHandBuiltBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    std::string output;
  };
  const Case cases[] = {
      {"match from the first entered position",
       BlockBuilder(7).Literals("abcX").Match(kSlotAbc, 3).Done(), "abcXabc"},
      // The first match overlaps its source and re-enters "abc" at 3; the bytes inside it
      // (4..7) are never entered, so "bca" still names position 1, whose five bytes differ
      // from those at 4.
      {"positions inside a match are not entered",
       BlockBuilder(14).Literals("abc").Match(kSlotAbc, 5).Literal('Z').Match(kSlotBca, 5).Done(),
       "abcabcabZbcabc"},
      // The first match ends at 5 and the second starts at 8: entering 6 .. 8 leaves "cab"
      // naming position 2. Entering 5 as well would name 5, and the last match would copy
      // "cababc" instead of "cabcab".
      {"the last byte of a match is not entered later",
       BlockBuilder(18)
           .Literals("abc")
           .Match(kSlotAbc, 3)
           .Literals("ab")
           .Match(kSlotAbc, 3)
           .Literal('X')
           .Match(kSlotCab, 6)
           .Done(),
       "abcabcababcXcabcab"},
      {"long match from 3 bytes back",
       BlockBuilder(276).Literals(std::string(3, '\0')).Match(kSlotZeros, 273).Done(),
       std::string(276, '\0')},
      {"trailing control word after 32 items",
       [] {
         Bytes b = BlockBuilder(32).Literals(std::string(32, 'q')).Done();
         b.insert(b.end(), 4, 0);
         return b;
       }(),
       std::string(32, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = Decompress(c.block);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::string(out->begin(), out->end()), c.output);
  }
}

TEST(SynLZ, DecodesFourBytePrefixBlocks) {
  // 32768 zeros: three literals, 120 matches of 273 and one of 5.
  BlockBuilder b(32768);
  b.Literals(std::string(3, '\0'));
  for (int i = 0; i < 120; ++i) b.Match(kSlotZeros, 273);
  b.Match(kSlotZeros, 5);
  EXPECT_EQ(Decompress(b.Done()), Bytes(32768, 0));
}

// Malformed blocks are refused without reading or writing outside the buffers (the tests
// run under AddressSanitizer, and every block and output buffer is allocated at its size).
TEST(SynLZ, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    size_t capacity;
  };
  const Bytes valid =
      BlockBuilder(14).Literals("abc").Match(kSlotAbc, 5).Literal('Z').Match(kSlotBca, 5).Done();
  const Case cases[] = {
      {"empty", {}, 16},
      {"cut prefix", {0x05}, 16},
      {"cut long prefix", {0x00, 0x80, 0x01}, 65536},
      {"length beyond the destination", valid, 13},
      {"no control word", {0x03, 0x00}, 16},
      {"cut control word", {0x03, 0x00, 0, 0}, 16},
      {"control word only", {0x03, 0x00, 0, 0, 0, 0}, 16},
      {"too few literals", BlockBuilder(4).Literals("abc").Done(), 16},
      {"too many literals", BlockBuilder(2).Literals("abc").Done(), 16},
      {"too many literals, room to spare", BlockBuilder(2).Literals("abc").Done(), 64},
      {"match from an empty slot", BlockBuilder(3).Match(kSlotAbc, 3).Done(), 16},
      {"match from an unentered slot",
       BlockBuilder(7).Literals("abcX").Match(kSlotBca + 1, 3).Done(), 16},
      {"match beyond the length", BlockBuilder(6).Literals("abc").Match(kSlotAbc, 4).Done(), 16},
      {"match word cut", Bytes(valid.begin(), valid.end() - 1), 16},
      {"long match without its length byte",
       [] {
         Bytes b = BlockBuilder(276).Literals(std::string(3, '\0')).Match(kSlotZeros, 273).Done();
         b.pop_back();
         return b;
       }(),
       300},
      {"one byte after the end",
       [&] {
         Bytes b = valid;
         b.push_back('!');
         return b;
       }(),
       64},
      {"a match after the end", BlockBuilder(3).Literals("abc").Match(kSlotAbc, 3).Done(), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.capacity);
    EXPECT_EQ(SynLZDecompress(c.block, out), std::nullopt);
  }
}

TEST(SynLZ, RefusesEveryCutOfAValidBlock) {
  const Bytes input = MixedDiskData(5000, 7);
  const Bytes block = Compress(input);
  ASSERT_EQ(Decompress(block), input);
  for (size_t cut = 0; cut < block.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes in(block.begin(), block.begin() + static_cast<ptrdiff_t>(cut));
    Bytes out(input.size());
    EXPECT_EQ(SynLZDecompress(in, out), std::nullopt);
  }
}

TEST(SynLZ, CorruptedBlocksStayInsideTheirBuffers) {
  const Bytes input = MixedDiskData(3000, 11);
  const Bytes block = Compress(input);
  std::mt19937 rng(1234);
  for (int i = 0; i < 2000; ++i) {
    Bytes bad = block;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    Bytes out(input.size());
    const auto n = SynLZDecompress(bad, out);
    if (n) {
      EXPECT_LE(*n, input.size());
    }
  }
}

// Both table-update paths: AVX-512 scatters where the CPU has them, and the portable one.
class SynLZPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !SynLZWideTableUpdates()) GTEST_SKIP() << "no AVX-512 on this CPU";
    SetSynLZWideTableUpdates(GetParam());
  }
  void TearDown() override { SetSynLZWideTableUpdates(true); }
};
INSTANTIATE_TEST_SUITE_P(TableUpdates, SynLZPaths, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Wide" : "Portable"; });

TEST(SynLZ, BothTableUpdatePathsWriteTheSameBlocks) {
  if (!SynLZWideTableUpdates()) GTEST_SKIP() << "no AVX-512 on this CPU";
  for (const Bytes& input : {MixedDiskData(32 * 48000, 8), RandomBytes(100000, 9)}) {
    const Bytes wide = Compress(input);
    SetSynLZWideTableUpdates(false);
    const Bytes portable = Compress(input);
    SetSynLZWideTableUpdates(true);
    EXPECT_EQ(wide, portable);
  }
}

// The compressor writes exactly the committed blocks: whole for small inputs, by length and
// CRC-32 for large ones, on either table-update path.
TEST_P(SynLZPaths, WritesTheCommittedBlocks) {
  const auto small = synlz_vectors::SmallInputs();
  ASSERT_EQ(small.size(), std::size(synlz_vectors::kSmallBlocks));
  for (size_t i = 0; i < small.size(); ++i) {
    const auto& want = synlz_vectors::kSmallBlocks[i];
    SCOPED_TRACE(want.name);
    ASSERT_EQ(small[i].name, want.name);
    const Bytes block = Compress(small[i].bytes);
    std::string hex;
    for (const uint8_t b : block) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    EXPECT_EQ(hex, want.hex);
    EXPECT_EQ(Decompress(block), small[i].bytes);
  }
  const auto large = synlz_vectors::LargeInputs();
  ASSERT_EQ(large.size(), std::size(synlz_vectors::kLargeBlocks));
  for (size_t i = 0; i < large.size(); ++i) {
    const auto& want = synlz_vectors::kLargeBlocks[i];
    SCOPED_TRACE(want.name);
    ASSERT_EQ(large[i].name, want.name);
    const Bytes block = Compress(large[i].bytes);
    uint32_t crc = 0;
    CRC32Update(crc, block.data(), block.size());
    EXPECT_EQ(block.size(), want.length);
    EXPECT_EQ(crc, want.crc);
    EXPECT_EQ(Decompress(block), large[i].bytes);
  }
}

// With a limit the compressor writes the same block when it is shorter than the limit, and
// nothing otherwise: data that compresses keeps its block, whatever the limit around it.
TEST_P(SynLZPaths, CompressBelowALimitWritesTheSameBlockOrNone) {
  std::mt19937 rng(31);
  Bytes random_then_zeros = RandomBytes(60000, 4);
  random_then_zeros.resize(400000, 0);  // compresses well in the end, after a bad start
  Bytes zeros_then_random(100000, 0);
  const Bytes tail = RandomBytes(300000, 5);
  zeros_then_random.insert(zeros_then_random.end(), tail.begin(), tail.end());
  const std::pair<const char*, Bytes> inputs[] = {
      {"random", RandomBytes(200000, 1)},
      {"text", TextBytes(100000, 2)},
      {"mixed", MixedDiskData(32 * 48000, 3)},
      {"runs", RunBytes(50000, 6)},
      {"random then zeros", random_then_zeros},
      {"zeros then random", zeros_then_random},
      {"empty", Bytes{}},
      {"short", Bytes{1, 2, 3, 4, 5}},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const Bytes whole = Compress(input);
    const size_t n = input.size();
    for (const size_t limit :
         {size_t{0}, size_t{1}, whole.size() - 1, whole.size(), whole.size() + 1, n * 4 / 5 + 2,
          n / 2, n, SynLZCompressDestLen(n)}) {
      SCOPED_TRACE(limit);
      Bytes out(SynLZCompressDestLen(n));
      const size_t c = SynLZCompressBelow(input, out, limit);
      if (whole.size() < limit) {
        ASSERT_EQ(c, whole.size());
        out.resize(c);
        EXPECT_EQ(out, whole);
      } else {
        EXPECT_EQ(c, 0u);
      }
    }
  }
}

TEST_P(SynLZPaths, RoundTripsManyKindsOfData) {
  std::mt19937 rng(42);
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const size_t n :
       {0, 1, 2, 3, 10, 11, 12, 31, 32, 33, 64, 275, 276, 277, 1000, 32767, 32768, 100000}) {
    inputs.emplace_back("zeros " + std::to_string(n), Bytes(n, 0));
    inputs.emplace_back("random " + std::to_string(n), RandomBytes(n, rng()));
    inputs.emplace_back("text " + std::to_string(n), TextBytes(n, rng()));
    inputs.emplace_back("runs " + std::to_string(n), RunBytes(n, rng()));
  }
  for (size_t period = 1; period <= 9; ++period) {
    Bytes b(5000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>("pattern!?"[i % period]);
    inputs.emplace_back("period " + std::to_string(period), b);
  }
  inputs.emplace_back("mixed 1.5 MB", MixedDiskData(32 * 48000, 3));
  // Long incompressible stretches, after which the compressor forgets its table, between
  // repeats of what came before them.
  for (const size_t stretch : {16000, 17000, 70000}) {
    const Bytes text = TextBytes(9000, rng());
    Bytes b = text;
    const Bytes noise = RandomBytes(stretch, rng());
    b.insert(b.end(), noise.begin(), noise.end());
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), noise.begin(), noise.begin() + 5000);
    b.insert(b.end(), text.begin(), text.end());
    inputs.emplace_back("text, noise " + std::to_string(stretch) + ", repeats", b);
  }
  for (int i = 0; i < 200; ++i) {
    const size_t n = rng() % 4000;
    inputs.emplace_back("mixed small " + std::to_string(i), MixedDiskData(n, rng()));
  }
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const Bytes block = Compress(input);
    ASSERT_GE(block.size(), 2u);
    EXPECT_LE(block.size(), SynLZCompressDestLen(input.size()));
    EXPECT_EQ(Decompress(block), input);
    // The plain decoder reads the same bytes from the block.
    EXPECT_EQ(SynLZReferenceDecompress(block, input.size()), input);
    // A larger destination changes nothing.
    EXPECT_EQ(Decompress(block, input.size() + 100), input);
  }
}

// The fast decoder against the plain one on damaged blocks: both refuse a block, or both
// make the same bytes of it. 1,500 damaged blocks of each input, one test per input (and table
// update path); the damage of every input comes from one random sequence, as when the inputs
// were one test, so each test first draws what the inputs before it drew.
class SynLZDamage : public ::testing::TestWithParam<std::tuple<bool, size_t>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) && !SynLZWideTableUpdates()) {
      GTEST_SKIP() << "no AVX-512 on this CPU";
    }
    SetSynLZWideTableUpdates(std::get<0>(GetParam()));
  }
  void TearDown() override { SetSynLZWideTableUpdates(true); }
};

// A copy of block with one to three bits flipped, mostly inside the items, sometimes in the
// length prefix, and cut short one time in four.
Bytes Damaged(const Bytes& block, std::mt19937& rng) {
  Bytes bad = block;
  const int flips = 1 + static_cast<int>(rng() % 3);
  for (int f = 0; f < flips; ++f) {
    const size_t at = rng() % 8 == 0 ? rng() % 4 : rng() % bad.size();
    bad[at] ^= static_cast<uint8_t>(1 << (rng() % 8));
  }
  if (rng() % 4 == 0) bad.resize(rng() % bad.size());
  return bad;
}

TEST_P(SynLZDamage, DamagedBlocksDecodeAsThePlainDecoderDecodesThem) {
  // Parts of 750 blocks: the first and second half of each input's.
  constexpr int kCases = 1500, kPart = 750;
  const size_t part = std::get<1>(GetParam());
  const size_t which = part / 2;
  const int from = static_cast<int>(part % 2) * kPart;
  std::mt19937 rng(2024);
  // Long enough for the decoder's fast groups, which need about 9 KB of room ahead.
  const Bytes inputs[] = {MixedDiskData(40000, 5), TextBytes(30000, 6), RunBytes(20000, 7),
                          TextBytes(3000, 8)};
  // Enough damage leaves a block sound to compare the bytes: more than 100 of the 6,000
  // blocks, at least these many of each part's 750.
  const int enough[] = {30, 30, 3, 5, 12, 12, 4, 5};
  for (size_t earlier = 0; earlier <= which; ++earlier) {
    const Bytes block = Compress(inputs[earlier]);
    for (int i = 0; i < (earlier < which ? kCases : from); ++i) Damaged(block, rng);
  }
  const Bytes& input = inputs[which];
  const Bytes block = Compress(input);
  int accepted = 0;
  for (int i = from; i < from + kPart; ++i) {
    const Bytes bad = Damaged(block, rng);
    const auto announced = SynLZDecompressedLength(bad);
    const size_t capacity = announced && *announced <= 65536 ? *announced : input.size();
    const auto want = SynLZReferenceDecompress(bad, capacity);
    EXPECT_EQ(Decompress(bad, capacity), want) << "case " << i;
    if (want) ++accepted;
  }
  EXPECT_GE(accepted, enough[part]);
}

INSTANTIATE_TEST_SUITE_P(TableUpdates, SynLZDamage,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Range<size_t>(0, 8)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "Wide" : "Portable") + "Part" +
                                  std::to_string(std::get<1>(p.param));
                         });

TEST(SynLZ, CompressesRunsOfOneByte) {
  const Bytes block = Compress(Bytes(100000, 0));
  EXPECT_LT(block.size(), 2000u);
  const Bytes sectors = Compress(Bytes(32 * 48000, 0xFF));
  EXPECT_LT(sectors.size(), 20000u);
}

TEST(SynLZ, CompressRefusesASmallDestination) {
  const Bytes input = RandomBytes(100, 9);
  Bytes out(SynLZCompressDestLen(input.size()) - 1);
  EXPECT_EQ(SynLZCompress(input, out), 0u);
}

}  // namespace
}  // namespace ds
