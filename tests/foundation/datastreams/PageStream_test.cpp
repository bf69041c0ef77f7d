/*
 * Tests a page cache that serves byte ranges from fixed-size pages filled through a source
 * callback, and a page stream that puts such a cache in front of a wrapped data stream. The cache
 * tests plug in FakeSource, which records each (position, count) call it gets, so they can assert
 * exactly which source calls a read caused and which pages stay cached. CacheFixture checks every
 * delivered byte against PatternByte, so a wrong copy fails the test whatever the counts say. The
 * stream tests use CountingDataStream the same way and check zero fill, seek clamping, peeking,
 * size propagation and the saved record.
 */
#include "foundation/datastreams/PageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "tests/support/CountingDataStream.h"

namespace ds {
namespace {

using Calls = std::vector<SourceRead>;

// A source of pattern bytes for a cache: records every call, delivers nothing at or beyond
// readable_end, and raises on the call numbered raise_on_call (counting from 0).
struct FakeSource {
  // Bytes at or past this position come back as nothing; INT64_MAX lets every requested byte
  // through.
  int64_t readable_end = INT64_MAX;
  // -1 matches no call number, since numbering starts at 0, so by default nothing raises.
  int raise_on_call = -1;
  Calls calls;

  TOnSourceRead Callback() {
    return [this](uint8_t* buffer, int32_t count, int64_t pos) -> int32_t {
      // The number is taken before the push, so the first call is 0, as raise_on_call counts.
      const int call = static_cast<int>(calls.size());
      calls.push_back({pos, count});
      // The call is recorded before raising, so a failed call still shows in calls.
      if (call == raise_on_call) throw std::runtime_error("medium gone");
      // Example: readable_end 700, pos 512, count 512 gives 188; pos 710 gives a negative
      // difference, clamped to 0.
      const int64_t n = std::clamp<int64_t>(readable_end - pos, 0, count);
      for (int64_t i = 0; i < n; ++i) buffer[i] = PatternByte(pos + i);
      return static_cast<int32_t>(n);
    };
  }
};

// A cache whose access counter a test can move.
class TestCache : public TCachedPageReader {
 public:
  using TCachedPageReader::TCachedPageReader;
  // Writes the base's access counter directly, so renumbering tests can start it close to
  // 0x7FFFFFFF.
  void SetCounter(int32_t value) { FLastAccessNo = value; }
};

struct CacheFixture {
  // Sets the size that bounds every cache read, and routes every source read to the fake, which
  // the tests inspect through source.calls.
  CacheFixture(int32_t pages, int32_t page_size, int64_t size) : cache(pages, page_size) {
    cache.SetSize(size);
    cache.SetOnSourceRead(source.Callback());
  }
  // Reads and checks the bytes against the pattern; returns the count delivered.
  int32_t Read(int64_t position, int32_t count) {
    // At least one byte, so data() points into a real buffer even when count is zero or negative.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(count, 1)), 0xEE);
    const int32_t n = cache.Read(buffer.data(), count, position);
    for (int32_t i = 0; i < n; ++i) {
      if (buffer[i] != PatternByte(position + i)) {
        ADD_FAILURE() << "byte " << position + i << " is wrong";
        // Stops at the first wrong byte, so a bad read reports one failure rather than hundreds.
        break;
      }
    }
    return n;
  }
  int32_t ValidBytes(int64_t offset) const {
    const TCachedPage* page = cache.FindPage(offset);
    // -1 stands for no cached page at that offset, apart from a cached page holding 0 valid bytes.
    return page == nullptr ? -1 : page->SizeActuallyRead();
  }

  FakeSource source;
  TestCache cache;
};

// Sizes round up to a power of two and are clamped to 512..65536: 3000 gives 4096, 513 gives 1024,
// -5 gives 512, INT32_MAX gives 65536.
TEST(TCachedPageReader, PageSizeIsClampedToAPowerOfTwo) {
  struct Case {
    int32_t asked, expected;
  };
  for (const Case c :
       {Case{100, 512}, Case{3000, 4096}, Case{4096, 4096}, Case{100000, 65536}, Case{-5, 512},
        Case{513, 1024}, Case{65535, 65536}, Case{INT32_MAX, 65536}}) {
    SCOPED_TRACE(c.asked);
    TCachedPageReader cache(8, c.asked);
    EXPECT_EQ(cache.MaxPageSize(), c.expected);
    // Starts from another size so the setter's rounding is checked apart from the constructor's.
    TCachedPageReader other(8, 1024);
    other.SetMaxPageSize(c.asked);
    EXPECT_EQ(other.MaxPageSize(), c.expected);
  }
}

// 300 rounds to 512, the size in use, so both pages stay; 1024 is a real change, so every page is
// dropped.
TEST(TCachedPageReader, OnlyAChangedPageSizeEmptiesTheCache) {
  CacheFixture f(8, 512, 10000);
  f.Read(0, 10);
  f.Read(600, 10);
  ASSERT_EQ(f.cache.PageCount(), 2);
  f.cache.SetMaxPageSize(300);  // rounds to the current 512
  EXPECT_EQ(f.cache.PageCount(), 2);
  f.cache.SetMaxPageSize(1024);
  EXPECT_EQ(f.cache.PageCount(), 0);
  f.source.calls.clear();
  EXPECT_EQ(f.Read(600, 10), 10);
  // The read at 600 now lies in a single 1024-byte page starting at 0, fetched whole.
  EXPECT_EQ(f.source.calls, (Calls{{0, 1024}}));
}

TEST(TCachedPageReader, PageCountSetterCapsAndKeepsTheHighestOffsets) {
  struct Case {
    int32_t asked, expected;
  };
  // The setter clamps to 1..1024: 5000 gives 1024; 0 and -3 give 1.
  for (const Case c : {Case{5000, 1024}, Case{1024, 1024}, Case{7, 7}, Case{0, 1}, Case{-3, 1}}) {
    TCachedPageReader cache(8, 512);
    cache.SetMaxPageCount(c.asked);
    EXPECT_EQ(cache.MaxPageCount(), c.expected) << c.asked;
  }
  EXPECT_EQ(TCachedPageReader(2000, 512).MaxPageCount(), 2000);  // not capped at creation

  CacheFixture f(8, 512, 100000);
  // Used in an order unrelated to the offsets: the trim goes by offset alone.
  for (const int64_t offset : {4096, 0, 2048, 1024, 512}) f.Read(offset, 1);
  ASSERT_EQ(f.cache.PageCount(), 5);
  // Of offsets 4096, 0, 2048, 1024 and 512, the two highest survive, though 512 was used last.
  f.cache.SetMaxPageCount(2);
  EXPECT_EQ(f.cache.PageCount(), 2);
  EXPECT_NE(f.cache.FindPage(4096), nullptr);
  EXPECT_NE(f.cache.FindPage(2048), nullptr);
}

// Bytes 500..999 cross the page border at 512, so they go to the source in one call; the range
// holds neither all of page 0 nor all 512 bytes of the page at 512, so nothing is cached.
TEST(TCachedPageReader, AReadPastItsPageGoesToTheSourceInOneCall) {
  CacheFixture f(8, 512, 1000);
  EXPECT_EQ(f.Read(500, 500), 500);
  EXPECT_EQ(f.source.calls, (Calls{{500, 500}}));
  EXPECT_EQ(f.cache.PageCount(), 0);  // 500 bytes hold no whole page
  // 500..511 lies wholly in page 0, so that page is fetched whole and cached.
  EXPECT_EQ(f.Read(500, 12), 12);
  EXPECT_EQ(f.source.calls, (Calls{{500, 500}, {0, 512}}));
  EXPECT_EQ(f.ValidBytes(0), 512);
}

TEST(TCachedPageReader, ADirectReadCachesTheWholePagesItHolds) {
  CacheFixture f(8, 512, 100000);
  EXPECT_EQ(f.Read(100, 1500), 1500);  // bytes 100..1599: whole pages at 512 and 1024
  EXPECT_EQ(f.source.calls, (Calls{{100, 1500}}));
  EXPECT_EQ(f.cache.PageCount(), 2);
  EXPECT_EQ(f.ValidBytes(512), 512);
  EXPECT_EQ(f.ValidBytes(1024), 512);
  // 600..1499 lies within the pages at 512 and 1024.
  EXPECT_EQ(f.Read(600, 900), 900);  // within the cached pages: no source call
  EXPECT_EQ(f.source.calls.size(), 1u);
}

TEST(TCachedPageReader, ReadsStopAtTheEndAndBeforeTheStart) {
  struct Case {
    int64_t position;
    int32_t count, expected;
  };
  // Size 1000: reads at or past the end and reads from a negative position give 0, even when the
  // range reaches into the data; 990 with 100 gives the 10 bytes left; a zero or negative count
  // gives 0.
  for (const Case c : {Case{1000, 10, 0}, Case{1200, 10, 0}, Case{990, 100, 10}, Case{-1, 10, 0},
                       Case{-600, 1000, 0}, Case{0, 0, 0}, Case{0, -5, 0}}) {
    SCOPED_TRACE(c.position);
    CacheFixture f(8, 512, 1000);
    EXPECT_EQ(f.Read(c.position, c.count), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(f.source.calls.empty());
    }
  }
  CacheFixture f(8, 512, 1000);
  f.Read(990, 100);
  // 990 lies in the page at 512, which the cache reads only up to Size: 1000 - 512 = 488 bytes.
  EXPECT_EQ(f.source.calls, (Calls{{512, 488}}));  // the last page is read up to Size only
}

TEST(TCachedPageReader, HitsNeedNoSourceCall) {
  CacheFixture f(8, 4096, 1 << 20);
  // The 41 reads start at 0..4000 and end by 4050, all inside the first 4096-byte page.
  for (int64_t position = 0; position < 4096; position += 100) f.Read(position, 50);
  EXPECT_EQ(f.source.calls, (Calls{{0, 4096}}));
}

TEST(TCachedPageReader, AFullCacheReusesTheLeastRecentlyUsedPage) {
  CacheFixture f(2, 512, 100000);
  f.Read(0, 1);     // A
  f.Read(512, 1);   // B
  // The cache has two places, so a third page must reuse one of them.
  f.Read(0, 1);     // A again: B is now the oldest
  f.Read(1024, 1);  // a miss in a full cache
  EXPECT_EQ(f.cache.PageCount(), 2);
  EXPECT_NE(f.cache.FindPage(0), nullptr);
  EXPECT_EQ(f.cache.FindPage(512), nullptr);
  EXPECT_NE(f.cache.FindPage(1024), nullptr);
  EXPECT_EQ(f.source.calls, (Calls{{0, 512}, {512, 512}, {1024, 512}}));
}

TEST(TCachedPageReader, OfTwoPagesUsedTogetherTheLowerOffsetGoesFirst) {
  CacheFixture f(2, 512, 100000);
  // 1024 bytes at 1024 cover the pages at 1024 and 1536 exactly, and a direct read stamps both the
  // same.
  f.Read(1024, 1024);  // one direct read caches 1024 and 1536 with the same access stamp
  ASSERT_EQ(f.cache.PageCount(), 2);
  EXPECT_EQ(f.cache.FindPage(1024)->LastAccess(), f.cache.FindPage(1536)->LastAccess());
  // The miss picks between equal stamps by offset, so 1024 goes and 1536 stays.
  f.Read(0, 1);
  EXPECT_EQ(f.cache.FindPage(1024), nullptr);
  EXPECT_NE(f.cache.FindPage(1536), nullptr);
}

TEST(TCachedPageReader, RenumberingKeepsTheOrderOfUse) {
  CacheFixture f(2, 512, 100000);
  // Three steps below 0x7FFFFFFF, so the third read runs out of stamps.
  f.cache.SetCounter(0x7FFFFFFC);
  f.Read(0, 1);    // A: 0x7FFFFFFD
  f.Read(512, 1);  // B: 0x7FFFFFFE
  f.Read(0, 1);    // renumbers (A 0, B 1), then A becomes the youngest
  EXPECT_EQ(f.cache.FindPage(512)->LastAccess(), 1);
  EXPECT_EQ(f.cache.FindPage(0)->LastAccess(), 2);
  EXPECT_EQ(f.cache.LastAccessNo(), 2);
  // B holds the smallest stamp, 1, so it is the page reused.
  f.Read(1024, 1);
  EXPECT_NE(f.cache.FindPage(0), nullptr);
  EXPECT_EQ(f.cache.FindPage(512), nullptr);
}

TEST(TCachedPageReader, ThePageUsedRightAfterRenumberingIsYoungerThanTheOldest) {
  CacheFixture f(2, 512, 100000);
  f.cache.SetCounter(0x7FFFFFFD);
  f.Read(512, 1);  // the only page: 0x7FFFFFFE
  // The page at 512 is renumbered to 0 before the new page at 0 gets its stamp; a tie would make
  // the lower offset, 0, the next to go.
  f.Read(0, 1);    // renumbers the page to 0; the new page must not tie with it
  EXPECT_GT(f.cache.FindPage(0)->LastAccess(), f.cache.FindPage(512)->LastAccess());
  f.Read(1024, 1);
  EXPECT_NE(f.cache.FindPage(0), nullptr);
  EXPECT_EQ(f.cache.FindPage(512), nullptr);
}

TEST(TCachedPageReader, EvictionMatchesTheSmallestStampRule) {
  // A model of the rule: on a miss in a full cache, the page with the smallest stamp goes,
  // the lowest offset on ties. Reads of one byte touch one page each.
  std::mt19937 random(7);
  // Five places and twelve possible pages, so misses in a full cache are frequent.
  CacheFixture f(5, 512, 100000);
  std::map<int64_t, int64_t> model;  // offset -> stamp
  // Each read takes a fresh, larger stamp, so the model sees no ties; only the order of stamps
  // matters.
  int64_t counter = 1;
  for (int i = 0; i < 3000; ++i) {
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, 11)(random) * 512;
    ++counter;
    // A miss in a full model evicts the smallest stamp; std::map iterates by rising offset and the
    // strict < keeps the first, the lowest offset on a tie.
    if (!model.contains(offset) && model.size() == 5) {
      auto oldest = model.begin();
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      model.erase(oldest);
    }
    model[offset] = counter;
    // i % 512 moves the byte within the page but never past it, so each read touches exactly the
    // page the model chose.
    f.Read(offset + i % 512, 1);
    ASSERT_EQ(f.cache.PageCount(), static_cast<int32_t>(model.size()));
    for (const auto& [page_offset, stamp] : model) {
      ASSERT_NE(f.cache.FindPage(page_offset), nullptr) << i << " " << page_offset;
    }
  }
}

// A save and load with an unchanged page size keeps the pages; the load must not make them younger
// than pages used afterwards.
TEST(TCachedPageReader, PagesKeptByALoadStayOlderThanThoseUsedAfterIt) {
  CacheFixture f(2, 512, 100000);
  f.Read(0, 1);
  f.Read(512, 1);
  TMemoryStream record;
  f.cache.SaveToStream(record);
  record.SetPosition(0);
  f.cache.LoadFromStream(record);  // same page size: the pages stay
  EXPECT_EQ(f.cache.PageCount(), 2);
  f.Read(512, 1);
  // The page at 512 was just used, so the page at 0 holds the smallest stamp and is the one
  // reused.
  f.Read(1024, 1);  // the page at 0 is the oldest
  EXPECT_EQ(f.cache.FindPage(0), nullptr);
  EXPECT_NE(f.cache.FindPage(512), nullptr);
}

// The first read loads the page at 512 with 188 valid bytes, 700 - 512, enough for 600..699.
TEST(TCachedPageReader, APartlyValidPageIsToppedUpWhenNeeded) {
  CacheFixture f(8, 512, 1024);
  f.source.readable_end = 700;  // the medium delivers nothing from 700 on, for now
  EXPECT_EQ(f.Read(600, 100), 100);
  EXPECT_EQ(f.ValidBytes(512), 188);
  // Bytes 710.. are past the 188 valid ones, so the cache asks for the rest of the page, 324 bytes
  // from 700, and gets none.
  EXPECT_EQ(f.Read(710, 10), 0);  // the top-up delivers nothing
  EXPECT_EQ(f.ValidBytes(512), 188);
  f.source.readable_end = INT64_MAX;
  EXPECT_EQ(f.Read(710, 10), 10);
  EXPECT_EQ(f.ValidBytes(512), 512);
  EXPECT_EQ(f.Read(520, 300), 300);  // all valid now
  // The same top-up call repeats once the source delivers; the final read needs no call.
  EXPECT_EQ(f.source.calls, (Calls{{512, 512}, {700, 324}, {700, 324}}));
}

// The direct read gets 1100 bytes, 200..1299, then asks again from 1300 for the 900 missing and
// gets nothing, which ends the read.
TEST(TCachedPageReader, AShortSourceReadEndsTheReadEarly) {
  CacheFixture f(8, 512, 100000);
  f.source.readable_end = 1300;
  EXPECT_EQ(f.Read(200, 2000), 1100);  // the direct read delivers up to 1300, then nothing
  EXPECT_EQ(f.source.calls, (Calls{{200, 2000}, {1300, 900}}));
  // The page at 1024 would need bytes up to 1535, beyond what arrived, so only the page at 512 is
  // cached.
  EXPECT_EQ(f.ValidBytes(512), 512);  // the one whole page within 200..1299
  EXPECT_EQ(f.cache.PageCount(), 1);
}

// The single place is taken over by offset 1024 before the source call, so when that call raises
// the page stays registered at 1024 with 0 valid bytes and the exception passes out of Read.
TEST(TCachedPageReader, ARaisingSourceLeavesThePageCachedWithNothingValid) {
  CacheFixture f(1, 512, 100000);
  f.Read(0, 1);
  f.source.raise_on_call = 1;
  EXPECT_THROW(f.Read(1024, 10), std::runtime_error);  // reuses the one page
  EXPECT_EQ(f.cache.PageCount(), 1);
  EXPECT_EQ(f.cache.FindPage(0), nullptr);
  EXPECT_EQ(f.ValidBytes(1024), 0);
  EXPECT_EQ(f.Read(1030, 10), 10);  // topped up on the next hit
  EXPECT_EQ(f.source.calls, (Calls{{0, 512}, {1024, 512}, {1024, 512}}));
}

// With the source ending at 512, the page at 512 is cached with 0 valid bytes.
TEST(TCachedPageReader, ADirectReadLeavesACachedEmptyPageAlone) {
  CacheFixture f(8, 512, 100000);
  f.source.readable_end = 512;
  EXPECT_EQ(f.Read(600, 10), 0);
  EXPECT_EQ(f.ValidBytes(512), 0);
  f.source.readable_end = INT64_MAX;
  // The direct read over 0..2047 caches the pages at 0, 1024 and 1536 but does not fill the one
  // already at 512, as the calls show.
  EXPECT_EQ(f.Read(0, 2048), 2048);
  EXPECT_EQ(f.ValidBytes(512), 0);
  EXPECT_EQ(f.ValidBytes(0), 512);
  EXPECT_EQ(f.ValidBytes(1024), 512);
  EXPECT_EQ(f.ValidBytes(1536), 512);
  EXPECT_EQ(f.source.calls, (Calls{{512, 512}, {0, 2048}}));
}

TEST(TCachedPageReader, ADirectReadFillsEmptyPlacesFirstThenTheLeastRecentPages) {
  CacheFixture f(4, 512, 100000);
  f.Read(0, 1);        // A
  f.Read(512, 1);      // B
  f.Read(1024, 1);     // C
  f.Read(0, 1);        // A again: B, then C, are the least recent
  // 1536 bytes at 8192 hold three whole pages; the one empty place is used first, then B and C in
  // order of age, and A survives.
  f.Read(8192, 1536);  // three pages: one empty place, then B, then C
  EXPECT_EQ(f.cache.PageCount(), 4);
  EXPECT_NE(f.cache.FindPage(0), nullptr);
  EXPECT_EQ(f.cache.FindPage(512), nullptr);
  EXPECT_EQ(f.cache.FindPage(1024), nullptr);
  for (const int64_t offset : {8192, 8704, 9216}) EXPECT_EQ(f.ValidBytes(offset), 512) << offset;
  f.source.calls.clear();
  EXPECT_EQ(f.Read(8192, 1536), 1536);
  EXPECT_TRUE(f.source.calls.empty());
}

// A direct read of eight whole pages caches only as many as the cache holds, here the two lowest
// offsets.
TEST(TCachedPageReader, ADirectReadTakesNoMorePagesThanTheCacheHolds) {
  CacheFixture f(2, 512, 100000);
  EXPECT_EQ(f.Read(0, 4096), 4096);
  EXPECT_EQ(f.cache.PageCount(), 2);
  EXPECT_EQ(f.ValidBytes(0), 512);
  EXPECT_EQ(f.ValidBytes(512), 512);
}

TEST(TCachedPageReader, RandomReadsDeliverTheSourceBytes) {
  std::mt19937 random(20240613);
  for (const int32_t page_size : {512, 4096}) {
    CacheFixture f(5, page_size, 50000);
    f.source.readable_end = 49000;
    for (int i = 0; i < 2000; ++i) {
      const int64_t position = std::uniform_int_distribution<int64_t>(-100, 50100)(random);
      const int32_t count = std::uniform_int_distribution<int32_t>(0, 3 * page_size)(random);
      // Reads stop at 49000, where the source ends, though Size is 50000: 48990 with 100 gives 10,
      // and any negative position gives 0.
      const int64_t expected = std::clamp<int64_t>(std::min<int64_t>(count, 49000 - position), 0,
                                                   position < 0 ? 0 : count);
      ASSERT_EQ(f.Read(position, count), expected) << position << " " << count;
      ASSERT_LE(f.cache.PageCount(), 5);
    }
  }
}

// The record is the page size then the page count, each as a 32-bit little-endian value: 32768 is
// 0x8000, and 128.
TEST(TCachedPageReader, RecordIsPageSizeAndCount) {
  TCachedPageReader cache(128, 32768);
  TMemoryStream saved;
  cache.SaveToStream(saved);
  EXPECT_EQ(saved.Bytes(), (std::vector<uint8_t>{0, 0x80, 0, 0, 128, 0, 0, 0}));

  struct Case {
    int32_t page_size, page_count, expected_size, expected_count;
  };
  // A loaded record is clamped like the setters: 3000 gives 4096, -1 gives 512, 5000 gives 1024, 0
  // gives 1, INT32_MAX gives 1024.
  for (const Case c : {Case{3000, 16, 4096, 16}, Case{-1, 5000, 512, 1024},
                       Case{65536, 0, 65536, 1}, Case{512, INT32_MAX, 512, 1024}}) {
    SCOPED_TRACE(c.page_size);
    CacheFixture f(8, 512, 100000);
    // Two uses of page 0 advance the access counter; after each load below it reads 1.
    f.Read(0, 1);
    f.Read(0, 1);
    TMemoryStream record;
    record.WriteValue<int32_t>(c.page_size);
    record.WriteValue<int32_t>(c.page_count);
    record.SetPosition(0);
    f.cache.LoadFromStream(record);
    EXPECT_EQ(f.cache.MaxPageSize(), c.expected_size);
    EXPECT_EQ(f.cache.MaxPageCount(), c.expected_count);
    EXPECT_EQ(f.cache.LastAccessNo(), 1);
  }

  // Seven bytes, one short of a full record: the load raises and both values stay as they were.
  TMemoryStream short_record(std::vector<uint8_t>{0, 2, 0, 0, 4, 0, 0});
  EXPECT_THROW(cache.LoadFromStream(short_record), EStreamError);
  EXPECT_EQ(cache.MaxPageSize(), 32768);
  EXPECT_EQ(cache.MaxPageCount(), 128);
}

// ---- Page streams ----

TEST(TPageStream, ReturnsTheRealCountAndZeroFillsThePage) {
  // The wrapped stream is 10 bytes long, so the cache asks it for 10 bytes only, and Read returns
  // those 10 though 512 were asked.
  CountingDataStream inner(10);
  TPageStream pages(&inner, false, 8, 512);
  std::vector<uint8_t> buffer(512, 0xEE);
  EXPECT_EQ(pages.Read(buffer.data(), 512), 10);
  EXPECT_EQ(pages.Position(), 10);
  EXPECT_EQ(pages.Cache().FindPage(0)->SizeActuallyRead(), 10);
  EXPECT_EQ(inner.calls, (std::vector<SourceRead>{{0, 10}}));

  // A wrapped stream that delivers less than its size: the page takes zeros after the real
  // bytes, and counts only the real ones.
  CountingDataStream short_inner(1000);
  // Size 1000, but bytes from 600 on are never delivered.
  short_inner.SetReadableEnd(600);
  TPageStream short_pages(&short_inner, false, 8, 512);
  short_pages.SetPosition(550);
  // Position 550 lies in the page at 512; the page reads up to Size and gets 600 - 512 = 88 real
  // bytes, of which 550..599 are returned.
  EXPECT_EQ(short_pages.Read(buffer.data(), 100), 50);
  const TCachedPage* page = short_pages.Cache().FindPage(512);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->SizeActuallyRead(), 88);
  for (int i = 88; i < 488; ++i) ASSERT_EQ(page->Data()[i], 0) << i;
}

TEST(TPageStream, SourceReadZeroFillsWithoutAWrappedStream) {
  // With no wrapped stream the size is 0, and SourceRead fills the buffer with zeros and returns
  // 0.
  TPageStream pages(nullptr, false, 8, 512);
  EXPECT_EQ(pages.Size(), 0);
  std::vector<uint8_t> buffer(16, 0xEE);
  EXPECT_EQ(pages.SourceRead(buffer.data(), 16, 0), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0));
}

// The page stream clamps a seek to its size of 1000; the plain wrapper does not, and neither
// clamps a negative position.
TEST(TPageStream, SeekClampsAtTheEndWhereADataStreamDoesNot) {
  CountingDataStream inner(1000);
  TPageStream pages(&inner, false, 8, 512);
  TWrappedDataStream wrapped(&inner, false);
  struct Case {
    int64_t offset;
    SeekOrigin origin;
    int64_t page_stream, data_stream;
  };
  for (const Case c :
       {Case{1100, SeekOrigin::kBeginning, 1000, 1100}, Case{100, SeekOrigin::kEnd, 1000, 1100},
        Case{-10, SeekOrigin::kBeginning, -10, -10}, Case{-30, SeekOrigin::kEnd, 970, 970},
        Case{600, SeekOrigin::kCurrent, 1000, 1100}}) {
    SCOPED_TRACE(c.offset);
    pages.SetPosition(500);
    wrapped.SetPosition(500);
    // kCurrent cases seek from 500; the others start from 0, which those origins ignore anyway.
    if (c.origin != SeekOrigin::kCurrent) {
      pages.SetPosition(0);
      wrapped.SetPosition(0);
    }
    EXPECT_EQ(pages.Seek(c.offset, c.origin), c.page_stream);
    EXPECT_EQ(wrapped.Seek(c.offset, c.origin), c.data_stream);
  }
}

TEST(TPageStream, ReadsAdvanceAndPeekRestores) {
  CountingDataStream inner(5000);
  TPageStream pages(&inner, false, 4, 1024);
  pages.SetPosition(100);
  uint8_t peeked[4], read[4];
  EXPECT_EQ(pages.Peek(peeked, 4), 4);
  EXPECT_EQ(pages.Position(), 100);
  EXPECT_EQ(pages.Read(read, 4), 4);
  EXPECT_EQ(std::memcmp(peeked, read, 4), 0);
  EXPECT_EQ(read[0], PatternByte(100));
  EXPECT_EQ(pages.Position(), 104);
  // A read from a negative position returns 0 and leaves the position where it was.
  pages.SetPosition(-8);
  EXPECT_EQ(pages.Read(read, 4), 0);
  EXPECT_EQ(pages.Position(), -8);
  // The peek and the read of 100..103 both fall within the one 1024-byte page loaded first.
  EXPECT_EQ(inner.calls.size(), 1u);  // both reads came from one page
}

TEST(TPageStream, SizeAndCountReachTheCache) {
  auto inner = std::make_unique<CountingDataStream>(3000);
  // The page stream is given ownership of the wrapped stream, so the unique_ptr releases it.
  auto pages = CreateDataStream<TPageStream>(inner.release(), true, 128, 32768);
  EXPECT_TRUE(pages->OwnsBaseStream());
  EXPECT_EQ(pages->Cache().Size(), 3000);
  // A new size reaches the cache too, so the read at 990 stops after 10 bytes.
  pages->SetSize(1000);
  EXPECT_EQ(pages->Cache().Size(), 1000);
  uint8_t buffer[100];
  pages->SetPosition(990);
  EXPECT_EQ(pages->Read(buffer, 100), 10);
  pages->SetMaxPageCount(5000);
  EXPECT_EQ(pages->MaxPageCount(), 1024);
  EXPECT_EQ(pages->BaseClassType(), &TDataStream::StaticClass());  // CountingDataStream's own

  TDataStream source;
  source.SetSize(2000);
  source.SetPosition(1500);
  // Assign copies size and position from the source stream, and the cache's size follows.
  pages->Assign(&source);
  EXPECT_EQ(pages->Size(), 2000);
  EXPECT_EQ(pages->Position(), 1500);
  EXPECT_EQ(pages->Cache().Size(), 2000);
}

TEST(TPageStream, RecordIsTheWrappedRecordAndTheCaches) {
  CountingDataStream inner(3000);
  TPageStream pages(&inner, false, 32, 4096);
  pages.SetPosition(7);
  TPLSaveStream saved(kCurrentFrameworkVersion);
  pages.SaveToStream(saved);
  // Position 7 and size 3000 (0x0BB8) come first as 8-byte little-endian values; the cache's page
  // size 4096 and count 32 follow as 32-bit values.
  EXPECT_EQ(saved.Bytes(),
            (std::vector<uint8_t>{7, 0, 0,    0, 0, 0,  0, 0, 0xB8, 0x0B, 0, 0, 0, 0, 0, 0,  //
                                  0, 0, 0x10, 0, 0, 32, 0, 0, 0}));

  // Loaded into a stream over a longer source: the cache reads within the loaded size.
  CountingDataStream longer(100000);
  // The wrapped stream is 100000 bytes long, but the loaded size of 3000 wins, so the read at 2950
  // gets 50.
  TPageStream loaded(&longer, false, 8, 512);
  saved.SetPosition(0);
  loaded.LoadFromStream(saved);
  EXPECT_EQ(loaded.Size(), 3000);
  EXPECT_EQ(loaded.Position(), 7);
  EXPECT_EQ(loaded.Cache().MaxPageSize(), 4096);
  EXPECT_EQ(loaded.MaxPageCount(), 32);
  EXPECT_EQ(loaded.Cache().Size(), 3000);
  uint8_t buffer[100];
  loaded.SetPosition(2950);
  EXPECT_EQ(loaded.Read(buffer, 100), 50);

  // Cut short anywhere: refused, nothing changed.
  for (const size_t kept : {size_t{0}, size_t{16}, size_t{17}, size_t{24}}) {
    // Cuts at 0, 16, 17 and 24 bytes each end the record before its last field.
    SCOPED_TRACE(kept);
    // Copies the first kept bytes of the saved record into a stream of its own.
    TMemoryStream cut(std::vector<uint8_t>(saved.Bytes().begin(), saved.Bytes().begin() + kept));
    TPageStream target(&longer, false, 8, 512);
    EXPECT_THROW(target.LoadFromStream(cut), EStreamError);
    EXPECT_EQ(target.Size(), 100000);
    EXPECT_EQ(target.Cache().MaxPageSize(), 512);
  }
}

}  // namespace
}  // namespace ds
