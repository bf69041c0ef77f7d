#include "images/core/ChunkCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "images/core/ParallelWork.h"

namespace ds {
namespace {

// The stored form of a chunk on the split path is its bytes XOR this mask: a chunk delivered
// without being decoded shows.
constexpr uint8_t kStoredMask = 0x5A;
// Bytes each side of the caller's buffer that no read may touch.
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

enum class Fault {
  kNone,
  kBroken,       // every path fails (the split decode scribbles over its output first)
  kDecode,       // only the split decode fails; LoadChunk reads it
  kFetch,        // only FetchChunk fails; LoadChunk reads it
  kShort,        // holds the first half of its bytes only, on every path
  kOutOfMemory,  // LoadChunk raises std::bad_alloc
  kRaises,       // LoadChunk raises something else
  kDirect,       // ReadDirect fails (variable layout)
};

// An image cut into chunks over reference bytes: fixed chunks of chunk_size, or the extents
// given (a variable layout). One chunk may carry a fault.
class FakeChunks : public ChunkSource {
 public:
  FakeChunks(std::vector<uint8_t> image, int64_t chunk_size)
      : FImage(std::move(image)), FChunkSize(chunk_size) {}
  FakeChunks(std::vector<uint8_t> image, std::vector<ChunkExtent> extents)
      : FImage(std::move(image)), FExtents(std::move(extents)) {}

  bool split = false;  // FetchChunk and DecodeFetched take part
  bool place = false;  // FetchChunk puts chunks straight into the caller's buffer
  int64_t faulty = -1;
  Fault fault = Fault::kNone;
  int loads = 0;
  int fetches = 0;
  int reused = 0;
  int raised_oom = 0;
  int raised_other = 0;

  // The image bytes a read cannot deliver: [first, end) of the faulty chunk.
  std::pair<int64_t, int64_t> Unreadable() const {
    if (faulty < 0) return {0, 0};
    const auto [start, length] = Extent(faulty);
    switch (fault) {
      case Fault::kBroken:
      case Fault::kOutOfMemory:
      case Fault::kRaises:
      case Fault::kDirect:
        return {start, start + length};
      case Fault::kShort:
        return {start + length / 2, start + length};
      default:
        return {0, 0};
    }
  }

  std::span<const uint8_t> LoadChunk(int64_t index) override {
    ++loads;
    EXPECT_FALSE(IsDirect(index)) << "a direct chunk is never loaded";
    if (index == faulty) {
      if (fault == Fault::kBroken) return {};
      if (fault == Fault::kOutOfMemory) throw std::bad_alloc();
      if (fault == Fault::kRaises) throw std::runtime_error("chunk table changed");
    }
    return Held(index);
  }

  bool FetchChunk(int64_t index, FetchedChunk& chunk) override {
    if (!split) return false;
    ++fetches;
    EXPECT_FALSE(IsDirect(index)) << "a direct chunk is never fetched";
    const bool fails_later =
        index == faulty && (fault == Fault::kBroken || fault == Fault::kDecode);
    if (index == faulty && fault != Fault::kNone && !fails_later && fault != Fault::kShort) {
      return false;
    }
    const std::span<const uint8_t> bytes = Held(index);
    if (place && chunk.target != nullptr && !fails_later) {
      std::memcpy(chunk.target, bytes.data(), bytes.size());
      chunk.placed = static_cast<uint32_t>(bytes.size());
      return true;
    }
    chunk.stored.assign(bytes.begin(), bytes.end());
    for (uint8_t& b : chunk.stored) b ^= kStoredMask;
    chunk.kind = 1;
    chunk.pattern = index;
    return true;
  }

  uint32_t DecodeFetched(const FetchedChunk& chunk, uint8_t* out,
                         uint32_t capacity) const override {
    if (chunk.pattern == faulty && (fault == Fault::kBroken || fault == Fault::kDecode)) {
      std::memset(out, 0xEE, capacity);  // a decoder that wrote before it failed
      return 0;
    }
    if (chunk.stored.size() > capacity) return 0;
    for (size_t i = 0; i < chunk.stored.size(); ++i) out[i] = chunk.stored[i] ^ kStoredMask;
    return static_cast<uint32_t>(chunk.stored.size());
  }

  void ChunkReused(int64_t) override { ++reused; }
  void ChunkReadRaised(bool out_of_memory) override {
    ++(out_of_memory ? raised_oom : raised_other);
  }

  ChunkExtent LocateChunk(int64_t position) override {
    for (const ChunkExtent& e : FExtents) {
      if (e.start <= position && position < e.start + e.length) return e;
    }
    return {};
  }

  bool ReadDirect(const ChunkExtent& chunk, int64_t offset, uint8_t* out, int64_t count) override {
    EXPECT_TRUE(chunk.direct);
    if (chunk.index == faulty && fault == Fault::kDirect) return false;
    EXPECT_LE(offset + count, chunk.length);
    std::memcpy(out, FImage.data() + chunk.start + offset, static_cast<size_t>(count));
    return true;
  }

 private:
  std::pair<int64_t, int64_t> Extent(int64_t index) const {
    if (FExtents.empty()) {
      const int64_t start = index * FChunkSize;
      const auto size = static_cast<int64_t>(FImage.size());
      return {start, std::clamp<int64_t>(size - start, 0, FChunkSize)};
    }
    return {FExtents.at(static_cast<size_t>(index)).start,
            FExtents.at(static_cast<size_t>(index)).length};
  }
  bool IsDirect(int64_t index) const {
    return !FExtents.empty() && FExtents.at(static_cast<size_t>(index)).direct;
  }
  // The chunk's bytes as the source has them (a short chunk: its first half).
  std::span<const uint8_t> Held(int64_t index) const {
    auto [start, length] = Extent(index);
    if (index == faulty && fault == Fault::kShort) length /= 2;
    return std::span<const uint8_t>(FImage).subspan(static_cast<size_t>(start),
                                                    static_cast<size_t>(length));
  }

  std::vector<uint8_t> FImage;
  int64_t FChunkSize = 0;
  std::vector<ChunkExtent> FExtents;
};

std::vector<uint8_t> Reference(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 251 + 7);
  return bytes;
}

struct Span {
  int64_t position;
  int64_t count;
};

struct Mode {
  const char* name;
  bool split;
  bool place;
};
constexpr Mode kModes[] = {
    {"full path only", false, false},
    {"split path", true, false},
    {"split path placing chunks", true, true},
};

struct FaultCase {
  const char* name;
  Fault fault;
  int64_t chunk;
};

// Runs the reads in order, twice (the second pass meets the slots the first left), and
// compares each with the reference: the count delivered is every byte up to the first one
// past the image or in the unreadable range; the buffer holds the reference there and nothing
// outside the buffer changes.
void CheckReads(ChunkCache& cache, FakeChunks& source, const std::vector<uint8_t>& image,
                std::span<const Span> reads) {
  const auto [bad_first, bad_end] = source.Unreadable();
  const auto size = static_cast<int64_t>(image.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (const Span& r : reads) {
      SCOPED_TRACE(::testing::Message()
                   << "pass " << pass << ", read " << r.count << " at " << r.position);
      int64_t expected = 0;
      while (expected < r.count) {
        const int64_t at = r.position + expected;
        if (at >= size || (at >= bad_first && at < bad_end)) break;
        ++expected;
      }
      const bool stops_at_fault = expected < r.count && r.position + expected < bad_end &&
                                  r.position + expected >= bad_first;
      std::vector<uint8_t> buffer(static_cast<size_t>(r.count) + 2 * kGuard, kGuardByte);
      const int oom_before = source.raised_oom;
      const int other_before = source.raised_other;
      const int64_t got = cache.Read(source, r.position, buffer.data() + kGuard, r.count);
      ASSERT_EQ(got, expected);
      EXPECT_TRUE(std::equal(image.begin() + r.position, image.begin() + r.position + got,
                             buffer.begin() + kGuard));
      for (size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(buffer[i], kGuardByte) << "before the buffer, " << kGuard - i;
        ASSERT_EQ(buffer[kGuard + static_cast<size_t>(r.count) + i], kGuardByte)
            << "past the buffer, " << i;
      }
      EXPECT_EQ(source.raised_oom - oom_before,
                stops_at_fault && source.fault == Fault::kOutOfMemory ? 1 : 0);
      EXPECT_EQ(source.raised_other - other_before,
                stops_at_fault && source.fault == Fault::kRaises ? 1 : 0);
    }
  }
}

TEST(ChunkCache, FixedChunksReadAsTheReferenceWhateverPathAndFault) {
  // Ten chunks of 64 bytes, the last one 44 bytes long.
  constexpr int64_t kChunk = 64;
  const std::vector<uint8_t> image = Reference(9 * kChunk + 44);
  const Span reads[] = {
      {0, 0},     {0, 1},   {5, 10},    {5, 10},   {60, 8},  {0, 64},   {10, 64},  {197, 10},
      {138, 100},                        // chunk 3 kept by the read before: a batch of one
      {130, 300}, {190, 2}, {256, 192},  // whole chunks
      {321, 127},                        // ends at a chunk's end
      {0, 620},   {1, 618}, {0, 720},   {615, 10}, {619, 1}, {620, 10}, {700, 10}, {2000, 10},
  };
  const FaultCase faults[] = {
      {"none", Fault::kNone, -1},
      {"chunk 3 unreadable", Fault::kBroken, 3},
      {"the first chunk unreadable", Fault::kBroken, 0},
      {"the last chunk unreadable", Fault::kBroken, 9},
      {"chunk 3 fails only to decode", Fault::kDecode, 3},
      {"chunk 3 fails only to fetch", Fault::kFetch, 3},
      {"chunk 3 short", Fault::kShort, 3},
      {"chunk 3 runs out of memory", Fault::kOutOfMemory, 3},
      {"chunk 3 raises", Fault::kRaises, 3},
  };
  for (const Mode& mode : kModes) {
    for (const FaultCase& f : faults) {
      SCOPED_TRACE(::testing::Message() << mode.name << ", " << f.name);
      FakeChunks source(image, kChunk);
      source.split = mode.split;
      source.place = mode.place;
      source.fault = f.fault;
      source.faulty = f.chunk;
      ChunkCache cache;
      cache.SetGeometry(kChunk, 10);
      CheckReads(cache, source, image, reads);
      // On more than one core a read across chunks takes the split path.
      if (mode.split && ParallelWidth() > 1) EXPECT_GT(source.fetches, 0);
    }
  }
}

TEST(ChunkCache, VariableChunksAndDirectChunksReadAsTheReference) {
  const std::vector<uint8_t> image = Reference(464);
  const std::vector<ChunkExtent> extents = {
      {0, 0, 100, false}, {1, 100, 30, true}, {2, 130, 200, false},
      {3, 330, 5, false}, {4, 335, 65, true}, {5, 400, 64, false},
  };
  const Span reads[] = {
      {0, 0},   {10, 10}, {10, 10}, {50, 100},  {95, 40},  {120, 20},
      {329, 7}, {331, 2}, {330, 5}, {300, 120}, {400, 64}, {0, 464},
      {0, 500}, {3, 460}, {463, 1}, {464, 1},   {1000, 4},
  };
  const FaultCase faults[] = {
      {"none", Fault::kNone, -1},
      {"direct chunk 1 unreadable", Fault::kDirect, 1},
      {"chunk 2 unreadable", Fault::kBroken, 2},
      {"chunk 2 fails only to decode", Fault::kDecode, 2},
      {"chunk 3 fails only to fetch", Fault::kFetch, 3},
      {"chunk 2 short", Fault::kShort, 2},
      {"the last chunk unreadable", Fault::kBroken, 5},
  };
  for (const Mode& mode : kModes) {
    for (const FaultCase& f : faults) {
      SCOPED_TRACE(::testing::Message() << mode.name << ", " << f.name);
      FakeChunks source(image, extents);
      source.split = mode.split;
      source.place = mode.place;
      source.fault = f.fault;
      source.faulty = f.chunk;
      ChunkCache cache;
      cache.SetVariableLayout(200);
      EXPECT_EQ(cache.ChunkSize(), 0);
      CheckReads(cache, source, image, reads);
    }
  }
}

TEST(ChunkCache, ReadsInsideAKeptChunkAskTheSourceOnce) {
  const std::vector<uint8_t> image = Reference(256);
  FakeChunks source(image, 64);
  ChunkCache cache;
  cache.SetGeometry(64, 4);
  uint8_t out[16] = {};
  for (const int64_t at : {70, 80, 100, 70}) ASSERT_EQ(cache.Read(source, at, out, 16), 16);
  EXPECT_EQ(source.loads, 1);
  EXPECT_EQ(source.reused, 3);
  // Forgotten chunks are read again.
  cache.Invalidate();
  ASSERT_EQ(cache.Read(source, 70, out, 16), 16);
  EXPECT_EQ(source.loads, 2);
  EXPECT_TRUE(std::equal(out, out + 16, image.begin() + 70));
}

TEST(ChunkCache, WholeChunkReadsGoStraightToTheCallerAndKeepNoSlot) {
  const std::vector<uint8_t> image = Reference(256);
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split path" : "full path only");
    FakeChunks source(image, 64);
    source.split = split;
    ChunkCache cache;
    cache.SetGeometry(64, 4);
    uint8_t out[64] = {};
    // On any number of cores, decoded by the split path when the reader has one; read again,
    // decoded again.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(cache.Read(source, 64, out, 64), 64);
      EXPECT_TRUE(std::equal(out, out + 64, image.begin() + 64));
    }
    EXPECT_EQ(source.fetches, split ? 2 : 0);
    EXPECT_EQ(source.loads, split ? 0 : 2);
    EXPECT_EQ(source.reused, 0);
    // A chunk kept by a read of a part serves a whole read from its slot.
    ASSERT_EQ(cache.Read(source, 70, out, 16), 16);
    ASSERT_EQ(cache.Read(source, 64, out, 64), 64);
    EXPECT_TRUE(std::equal(out, out + 64, image.begin() + 64));
    EXPECT_EQ(source.loads, split ? 1 : 3);
    EXPECT_EQ(source.reused, 1);
  }
}

TEST(ChunkCache, ReadsThatCannotStartDeliverNothing) {
  const std::vector<uint8_t> image = Reference(256);
  FakeChunks source(image, 64);
  uint8_t out[8];
  std::memset(out, kGuardByte, sizeof out);
  ChunkCache unset;  // no geometry yet
  EXPECT_EQ(unset.Read(source, 0, out, 8), 0);
  ChunkCache cache;
  cache.SetGeometry(0, 4);
  EXPECT_EQ(cache.Read(source, 0, out, 8), 0);
  cache.SetGeometry(64, 4);
  EXPECT_EQ(cache.Read(source, -1, out, 8), 0);
  EXPECT_EQ(cache.Read(source, 0, out, -8), 0);
  EXPECT_EQ(cache.Read(source, 0, nullptr, 8), 0);
  EXPECT_EQ(source.loads, 0);
  for (const uint8_t b : out) EXPECT_EQ(b, kGuardByte);
}

}  // namespace
}  // namespace ds
