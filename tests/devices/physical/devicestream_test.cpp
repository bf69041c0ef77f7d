/*
 * Checks the paged read path of TDeviceStream through VectorDevice, a subclass whose
 * ReadRawSectors copies sectors out of a byte vector, logs every call and refuses any call
 * touching a sector in its bad set. Each test positions the stream and calls Read, ReadSectors or
 * ReadSectorsInRange. It then compares the delivered bytes with Expected, which is the data with
 * bad sectors zeroed, and compares the call log with the windows the page should have asked for.
 * Load must run before any read, since it sets the sector size, size and sector count that the
 * stream clips against, and it drops the cached page.
 */
#include "devices/physical/devicestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace ds {
namespace {

// Pins the numeric values of the drive-type enumerators, so a reordering fails the build instead
// of changing what DriveType comparisons mean.
static_assert(dtUnknown == 0 && dtNoDrive == 1 && dtRemovable == 2 && dtFixed == 3 &&
              dtNetwork == 4 && dtDVDorCD == 5 && dtRAM == 6 && dtDVD == 7 && dtCD == 8);

// One logged ReadRawSectors call; the defaulted equality lets whole logs be compared with
// EXPECT_EQ.
struct RawCall {
  int64_t sector;
  int32_t count;
  bool operator==(const RawCall&) const = default;
};
using Calls = std::vector<RawCall>;

// Byte i is i*31 + i/509 + seed, truncated to 8 bits. Because 512*31 is a multiple of 256, the
// i/509 term is what makes each byte differ from the byte one sector later: byte 0 is seed and
// byte 512 is seed+1. Data served from the wrong sector therefore shows.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed = 0) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 509 + seed);
  return data;
}

// A device over a byte vector that logs every raw read and refuses the sectors in `bad`.
// A refused read scribbles over its buffer first, so stale bytes would show.
class VectorDevice final : public TDeviceStream {
 public:
  // Shares Load, so construction and a later reload set the state the same way.
  VectorDevice(std::vector<uint8_t> data, uint32_t sector_size) {
    Load(std::move(data), sector_size);
  }

  // What a subclass does on open: new contents and geometry, and the page forgotten.
  void Load(std::vector<uint8_t> data, uint32_t sector_size) {
    FData = std::move(data);
    // SetSectorSize comes first, and the division below needs a nonzero size; the sector-size-0
    // test sets 0 only after construction.
    SetSectorSize(sector_size);
    // Counts whole sectors only: 1000 bytes at 512 per sector give 1 sector and a Size of 512, so
    // a trailing partial sector is never readable.
    FTotalSectors = static_cast<int64_t>(FData.size() / sector_size);
    SetSize(FTotalSectors * sector_size);
    // Without this, a reload with the same geometry would serve the previous contents from the
    // cached window, which the reopening test checks.
    InvalidatePage();
  }

  // Logs before checking, so refused calls appear in calls too. A call fails as a whole if any of
  // its sectors is bad, after filling the entire buffer with 0xEE, so the stream must zero failed
  // sectors itself for Expected to match.
  bool ReadRawSectors(int64_t sector, int32_t number, void* buf) override {
    calls.push_back({sector, number});
    const size_t bytes = size_t(number) * FSectorSize;
    // Checks each sector in [sector, sector + number).
    for (int64_t s = sector; s < sector + number; ++s) {
      if (bad.contains(s)) {
        std::memset(buf, 0xEE, bytes);
        return false;
      }
    }
    // No bounds check here: the stream is relied on to clip every window to FTotalSectors.
    std::memcpy(buf, FData.data() + sector * FSectorSize, bytes);
    return true;
  }
  bool OpenDevice(const std::string&, int32_t) override { return true; }
  bool CloseDevice() override { return true; }

  // Every raw call, in order; tests clear it between phases.
  Calls calls;
  // Sectors whose raw reads fail; tests may change the set between reads.
  std::set<int64_t> bad;

 private:
  std::vector<uint8_t> FData;
};

// What a read must deliver: the data with the bad sectors zeroed.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& data, const std::set<int64_t>& bad,
                              int64_t offset, size_t count, uint32_t sector_size = 512) {
  // Takes count bytes from offset and zeroes each byte whose absolute sector, (offset + i) /
  // sector_size, is in bad; for example, offset 3584 with 512-byte sectors starts in sector 7.
  std::vector<uint8_t> out(data.begin() + offset, data.begin() + offset + count);
  for (size_t i = 0; i < count; ++i) {
    if (bad.contains((offset + int64_t(i)) / sector_size)) out[i] = 0;
  }
  return out;
}

// Before any open there is no handle, no page and no bad block, and windows default to 32 sectors.
TEST(TDeviceStream, StartsClosedWithoutAPage) {
  VectorDevice plain({}, 512);
  EXPECT_EQ(plain.DeviceHandle(), nullptr);
  EXPECT_EQ(plain.DeviceName(), "");
  EXPECT_EQ(plain.MaxReadSectors(), 32u);
  EXPECT_EQ(plain.BufferSize(), 0u);
  EXPECT_EQ(plain.BadBlockCount(), 0);

  // A stream given only a name: the geometry fields read -1, and the sector sizes and Size read 0,
  // until an open fills them.
  struct Named final : TDeviceStream {
    Named() : TDeviceStream("\\\\.\\PHYSICALDRIVE3") {}
    bool ReadRawSectors(int64_t, int32_t, void*) override { return false; }
    bool OpenDevice(const std::string&, int32_t) override { return false; }
    bool CloseDevice() override { return true; }
  } named;
  EXPECT_EQ(named.DeviceName(), "\\\\.\\PHYSICALDRIVE3");
  EXPECT_EQ(named.Cylinders(), -1);
  EXPECT_EQ(named.TracksPerCylinder(), -1);
  EXPECT_EQ(named.SectorsPerTrack(), -1);
  EXPECT_EQ(named.PhysicalSectorSize(), 0u);
  EXPECT_EQ(named.LogicalSectorSize(), 0u);
  EXPECT_EQ(named.Size(), 0);
}

TEST(TDeviceStream, PageWindowsStartAtTheMissedSectorAndAreClippedAtTheEnd) {
  struct Read {
    int64_t offset;
    int32_t count;
  };
  struct Case {
    const char* what;
    size_t sectors;
    std::set<int64_t> bad;
    std::vector<Read> reads;
    Calls calls;
  };
  // After a failed 32-sector chunk the stream rereads its sectors one at a time; singles is that
  // sequence for sectors 0-31.
  std::vector<Calls::value_type> singles;
  for (int32_t s = 0; s < 32; ++s) singles.push_back({s, 1});
  Calls bad_chunk = {{0, 32}};
  bad_chunk.insert(bad_chunk.end(), singles.begin(), singles.end());
  // With 200 sectors and sector 40 bad, the reads ask for windows 0 and 32, then reread the failed
  // window 32 singly, then ask for 64 and 96. The later reads at sectors 99 and 127 fall inside
  // the last window, 96-127, and ask for nothing.
  Calls long_read = {{0, 32}, {32, 32}};
  for (int32_t s = 32; s < 64; ++s) long_read.push_back({s, 1});
  long_read.insert(long_read.end(), {{64, 32}, {96, 32}});

  // Tracing the last case: the one-byte read at sector 40 fills window 40-71. The read of sectors
  // 32-95 starts before that window, so it asks for 32-63 and then 64-95. The final read at sector
  // 70 is then served from that page.
  const Case cases[] = {
      {"one byte at 0 reads sectors 0-31; later reads there are served from memory",
       64,
       {},
       {{0, 1}, {31 * 512 + 5, 100}, {512, 4096}},
       {{0, 32}}},
      {"a read across the page's end is served in two steps",
       100,
       {},
       {{0, 1}, {31 * 512, 1024}},
       {{0, 32}, {32, 32}}},
      {"a read near the end asks only for the sectors that exist",
       40,
       {},
       {{35 * 512, 512}},
       {{35, 5}}},
      {"windows are not aligned to multiples of 32",
       100,
       {},
       {{5 * 512 + 3, 10}, {37 * 512, 1}},
       {{5, 32}, {37, 32}}},
      {"a failed chunk is read again sector by sector", 64, {7}, {{0, 32 * 512}}, bad_chunk},
      {"a read past the end delivers up to the end", 40, {}, {{39 * 512, 4096}}, {{39, 1}}},
      {"a long read asks for the same windows, and the page keeps its last one",
       200,
       {40},
       {{0, 100 * 512}, {99 * 512, 10}, {127 * 512, 512}},
       long_read},
      {"a long read that starts before the page's window asks for windows from its own start",
       200,
       {},
       {{40 * 512, 1}, {32 * 512, 64 * 512}, {70 * 512, 512}},
       {{40, 32}, {32, 32}, {64, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = Pattern(c.sectors * 512);
    VectorDevice d(data, 512);
    d.bad = c.bad;
    for (const Read& r : c.reads) {
      // 0xAA marks the bytes the read did not write.
      std::vector<uint8_t> out(r.count, 0xAA);
      d.SetPosition(r.offset);
      const int64_t left = int64_t(data.size()) - r.offset;
      // The stream delivers at most the bytes left before the end: 4096 bytes asked at sector 39
      // of 40 give 512.
      const auto want = static_cast<int32_t>(std::min<int64_t>(r.count, left));
      // ASSERT, because with a wrong count the byte comparison below would mean nothing.
      ASSERT_EQ(d.Read(out.data(), r.count), want);
      EXPECT_EQ(d.Position(), r.offset + want);
      out.resize(want);
      EXPECT_EQ(out, Expected(data, c.bad, r.offset, want));
    }
    // The log is checked after all reads of a case, since later reads may be served from a page
    // that an earlier read filled.
    EXPECT_EQ(d.calls, c.calls);
  }
}

TEST(TDeviceStream, AnUnreadableSectorIsZeroedRecordedAndReportedOnce) {
  const std::vector<uint8_t> data = Pattern(64 * 512);
  VectorDevice d(data, 512);
  d.bad = {7};
  std::vector<int64_t> reported;
  d.SetOnProgressCallBack([&](TObject* sender, int64_t progress, bool& go_on) {
    EXPECT_EQ(sender, &d);
    EXPECT_TRUE(go_on);
    reported.push_back(progress);
  });
  std::vector<uint8_t> out(32 * 512);
  // A bad sector does not shorten the read: all 32 sectors are delivered, with sector 7 as zeros.
  ASSERT_EQ(d.Read(out.data(), int32_t(out.size())), int32_t(out.size()));
  EXPECT_EQ(out, Expected(data, d.bad, 0, out.size()));
  // One failed 32-sector chunk plus 32 single-sector rereads.
  EXPECT_EQ(d.calls.size(), 33u);
  EXPECT_EQ(d.BadBlockCount(), 1);
  // The callback gets the sector number of the newly bad block, once.
  EXPECT_EQ(reported, std::vector<int64_t>{7});

  // Reading it again from the device (after moving the page away) records nothing new.
  d.SetPosition(40 * 512);
  // Moves the page to window 40-71, so sector 7 must come from the device again.
  d.Read(out.data(), 1);
  d.calls.clear();
  d.SetPosition(7 * 512);
  ASSERT_EQ(d.Read(out.data(), 512), 512);
  // The reread starts its window at sector 7 and fails again, but the sector is already listed, so
  // nothing is reported or counted.
  EXPECT_EQ(d.calls.front(), (RawCall{7, 32}));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(reported, std::vector<int64_t>{7});
  EXPECT_EQ(d.BadBlockCount(), 1);
  EXPECT_TRUE(d.BadBlockList().Contains(7));
}

TEST(TDeviceStream, ReadSectorsRereadsEverySectorAfterTheFailedChunk) {
  const std::vector<uint8_t> data = Pattern(100 * 512);
  VectorDevice d(data, 512);
  d.bad = {7, 70};
  std::vector<uint8_t> out(96 * 512);
  // With sectors 7 and 70 bad, ReadSectors answers false but still fills the buffer, with the bad
  // sectors zeroed.
  EXPECT_FALSE(d.ReadSectors(0, 96, out.data()));
  // 97 calls: one failed chunk 0-31, then every sector 0-95 singly; chunks 32-63 and 64-95 are
  // never tried whole after the first failure.
  ASSERT_EQ(d.calls.size(), 97u);
  EXPECT_EQ(d.calls[0], (RawCall{0, 32}));
  for (int32_t s = 0; s < 96; ++s) EXPECT_EQ(d.calls[s + 1], (RawCall{s, 1}));
  EXPECT_EQ(out, Expected(data, d.bad, 0, out.size()));
  EXPECT_EQ(d.BadBlockCount(), 2);

  d.calls.clear();
  d.bad.clear();
  EXPECT_TRUE(d.ReadSectors(0, 96, out.data()));
  // With no bad sectors, the same range takes three 32-sector chunks and succeeds.
  EXPECT_EQ(d.calls, (Calls{{0, 32}, {32, 32}, {64, 32}}));
  // A zero count succeeds without any call.
  EXPECT_TRUE(d.ReadSectors(0, 0, out.data()));
}

TEST(TDeviceStream, ReadSectorsInRangeFailsOnlyOutsideTheDevice) {
  VectorDevice d(Pattern(40 * 512), 512);
  d.bad = {3};
  std::vector<uint8_t> out(32 * 512);
  // A start before 0, or at or past the 40 sectors, is refused before any raw call.
  EXPECT_FALSE(d.ReadSectorsInRange(-1, 1, out.data()));
  EXPECT_FALSE(d.ReadSectorsInRange(40, 1, out.data()));
  EXPECT_TRUE(d.calls.empty());
  EXPECT_TRUE(d.ReadSectorsInRange(0, 8, out.data()));  // sector 3 zero-filled, still true
  d.calls.clear();
  // A range running past the end is clipped: 30 + 32 exceeds 40, so only sectors 30-39 are asked
  // for, and the answer is still true.
  EXPECT_TRUE(d.ReadSectorsInRange(30, 32, out.data()));
  EXPECT_EQ(d.calls, (Calls{{30, 10}}));
}

TEST(TDeviceStream, AddBadBlockAnswersTheCallbacksContinueFlag) {
  VectorDevice d(Pattern(512), 512);
  EXPECT_TRUE(d.AddBadBlock(5));  // no callback
  int32_t calls = 0;
  d.SetOnProgressCallBack([&](TObject*, int64_t, bool& go_on) {
    ++calls;
    go_on = false;
  });
  // With a callback set, adding a new sector returns the callback's go_on, here set to false.
  EXPECT_FALSE(d.AddBadBlock(9));
  EXPECT_TRUE(d.AddBadBlock(9));  // known: no callback
  EXPECT_TRUE(d.AddBadBlock(5));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.BadBlockCount(), 2);
  std::vector<int64_t> in_order;
  TRBTree<int64_t>::PRBNode node = nullptr;
  // First and Next walk the tree in ascending order, reporting through node, which is null after
  // the last entry.
  for (int64_t s = d.BadBlockList().First(node); node != nullptr; s = d.BadBlockList().Next(node))
    in_order.push_back(s);
  EXPECT_EQ(in_order, (std::vector<int64_t>{5, 9}));
}

TEST(TDeviceStream, ReadsOutsideTheDataOrWithoutSectorsDeliverNothing) {
  VectorDevice d(Pattern(8 * 512), 512);
  std::vector<uint8_t> out(1024);
  struct Case {
    const char* what;
    int64_t position;
    int32_t count;
  };
  for (const Case c :
       {Case{"negative count", 0, -5}, Case{"zero count", 0, 0}, Case{"at the end", 8 * 512, 10},
        Case{"beyond the end", 9 * 512, 10}, Case{"before the start", -512, 10}}) {
    SCOPED_TRACE(c.what);
    d.SetPosition(c.position);
    // Each case returns 0 and leaves Position where it was, without a raw call.
    EXPECT_EQ(d.Read(out.data(), c.count), 0);
    EXPECT_EQ(d.Position(), c.position);
  }
  EXPECT_TRUE(d.calls.empty());

  // A sector size of 0: no page, nothing read, nothing divided.
  VectorDevice empty(Pattern(512), 512);
  empty.SetSectorSize(0);
  // With sector size 0, AllocatePage fails, and Read and ReadSectors fail without dividing by it
  // or touching the device.
  EXPECT_FALSE(empty.AllocatePage(4096));
  EXPECT_EQ(empty.Read(out.data(), 10), 0);
  EXPECT_FALSE(empty.ReadSectors(0, 1, out.data()));
  EXPECT_TRUE(empty.calls.empty());
}

TEST(TDeviceStream, SetSectorSizeAlsoSetsAnUnknownPhysicalSize) {
  VectorDevice d(Pattern(4096), 4096);
  EXPECT_EQ(d.PhysicalSectorSize(), 4096u);
  // The physical size set by the first Load stays at 4096 after this call, while BlockSize follows
  // the new logical size.
  d.SetSectorSize(512);
  EXPECT_EQ(d.PhysicalSectorSize(), 4096u);
  EXPECT_EQ(d.BlockSize(), 512u);
}

TEST(TDeviceStream, AllocatePageRoundsToWholeSectorsAndAligns) {
  VectorDevice d(Pattern(64 * 512), 512);
  // 1000 bytes round up to whole sectors: two 512-byte sectors, 1024 bytes.
  ASSERT_TRUE(d.AllocatePage(1000));
  EXPECT_EQ(d.BufferSize(), 1024u);
  // A size of 0 fails and leaves no page.
  EXPECT_FALSE(d.AllocatePage(0));
  EXPECT_EQ(d.BufferSize(), 0u);
}

TEST(TDeviceStream, ReopeningForgetsThePageAndALargerSectorSizeGetsANewOne) {
  const std::vector<uint8_t> first = Pattern(64 * 512, 1);
  const std::vector<uint8_t> second = Pattern(64 * 512, 2);
  const std::vector<uint8_t> large = Pattern(64 * 4096, 3);
  VectorDevice d(first, 512);
  std::vector<uint8_t> out(512);
  d.SetPosition(512);
  ASSERT_EQ(d.Read(out.data(), 512), 512);
  EXPECT_EQ(out, Expected(first, {}, 512, 512));

  d.Load(second, 512);  // the same window would still be in the page
  d.SetPosition(512);
  ASSERT_EQ(d.Read(out.data(), 512), 512);
  EXPECT_EQ(out, Expected(second, {}, 512, 512));

  // 32 sectors of 4096 bytes do not fit the page cut for 512-byte sectors.
  d.Load(large, 4096);
  out.resize(40 * 4096);
  d.SetPosition(100);
  // The read covers sectors 0-40 (100 + 40*4096 bytes), taking two 32-sector windows; the page
  // size of 32*4096 shows it was reallocated for the larger sectors.
  ASSERT_EQ(d.Read(out.data(), int32_t(out.size())), int32_t(out.size()));
  EXPECT_EQ(out, Expected(large, {}, 100, out.size(), 4096));
  EXPECT_EQ(d.BufferSize(), 32u * 4096);
}

TEST(TDeviceStream, APageSmallerThanAChunkIsRefilledWithWhatItHolds) {
  const std::vector<uint8_t> data = Pattern(64 * 512);
  VectorDevice d(data, 512);
  // A 4-sector page makes each window 4 sectors.
  d.SetBufferSize(4 * 512);
  std::vector<uint8_t> out(10 * 512);
  d.SetPosition(100);
  ASSERT_EQ(d.Read(out.data(), int32_t(out.size())), int32_t(out.size()));
  EXPECT_EQ(out, Expected(data, {}, 100, out.size()));
  // Bytes 100 to 5219 cover sectors 0-10, so three 4-sector windows are read: 0-3, 4-7 and 8-11.
  EXPECT_EQ(d.calls, (Calls{{0, 4}, {4, 4}, {8, 4}}));
}

}  // namespace
}  // namespace ds
