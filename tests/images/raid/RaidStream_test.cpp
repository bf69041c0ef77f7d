#include "images/raid/RaidStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::PatternBytes;

// A member held in memory. limit: the most bytes one read delivers (-1: no limit).
class MemoryMember : public TDataStream {
 public:
  explicit MemoryMember(std::vector<uint8_t> bytes, int32_t limit = -1)
      : FBytes(std::move(bytes)), FLimit(limit) {
    FSize = static_cast<int64_t>(FBytes.size());
  }
  int32_t Read(void* buffer, int32_t count) override {
    int32_t n = Available(count);
    if (FLimit >= 0) n = std::min(n, FLimit);
    if (n <= 0) return 0;
    std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }

 private:
  std::vector<uint8_t> FBytes;
  int32_t FLimit;
};

using Members = std::vector<std::vector<uint8_t>>;

// ---- A generator of member images, written from the md driver's layout definitions ------

enum class Md5Layout { kLeftAsymmetric, kRightAsymmetric, kLeftSymmetric, kRightSymmetric };

// GF(2^8) with the polynomial 0x11d, generator 2: the Q syndrome of RAID 6.
uint8_t GfMul2(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1d : 0)); }

Members MakeJbod(const std::vector<uint8_t>& source, const std::vector<size_t>& sizes) {
  Members members;
  size_t at = 0;
  for (size_t size : sizes) {
    members.emplace_back(source.begin() + static_cast<ptrdiff_t>(at),
                         source.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
  }
  return members;
}

// Member 0 holds the first first + s bytes; every other member's stripes begin first bytes in
// (filled with 0xEE, never read).
Members MakeRaid0(const std::vector<uint8_t>& source, size_t n, size_t s, size_t first) {
  Members members(n, std::vector<uint8_t>(first, 0xEE));
  members[0].clear();
  size_t at = 0;
  auto put = [&](size_t member, size_t len) {
    members[member].insert(members[member].end(), source.begin() + static_cast<ptrdiff_t>(at),
                           source.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  };
  put(0, first + s);
  for (size_t k = 1; at < source.size(); ++k) put(k % n, s);
  return members;
}

// source holds whole rows of (m - 1) * s bytes.
Members MakeRaid5(const std::vector<uint8_t>& source, size_t m, size_t s, Md5Layout layout) {
  const size_t rows = source.size() / ((m - 1) * s);
  Members members(m, std::vector<uint8_t>(rows * s));
  for (size_t r = 0; r < rows; ++r) {
    const bool left = layout == Md5Layout::kLeftAsymmetric || layout == Md5Layout::kLeftSymmetric;
    const bool symmetric =
        layout == Md5Layout::kLeftSymmetric || layout == Md5Layout::kRightSymmetric;
    const size_t pd = left ? m - 1 - r % m : r % m;
    std::vector<uint8_t> parity(s, 0);
    for (size_t j = 0; j < m - 1; ++j) {
      const size_t dd = symmetric ? (pd + 1 + j) % m : (j < pd ? j : j + 1);
      const uint8_t* data = source.data() + (r * (m - 1) + j) * s;
      std::memcpy(members[dd].data() + r * s, data, s);
      for (size_t i = 0; i < s; ++i) parity[i] ^= data[i];
    }
    std::memcpy(members[pd].data() + r * s, parity.data(), s);
  }
  return members;
}

// md's RAID 6 left-symmetric (symmetric) or left-asymmetric layout with real P and Q.
Members MakeRaid6(const std::vector<uint8_t>& source, size_t m, size_t s, bool symmetric) {
  const size_t n = m - 2;
  const size_t rows = source.size() / (n * s);
  Members members(m, std::vector<uint8_t>(rows * s));
  for (size_t r = 0; r < rows; ++r) {
    const size_t pd = m - 1 - r % m;
    const size_t qd = (pd + 1) % m;
    std::vector<uint8_t> p(s, 0), q(s, 0);
    for (size_t j = n; j-- > 0;) {  // Horner: Q = sum 2^j * D_j
      size_t dd;
      if (symmetric) {
        dd = (pd + 2 + j) % m;
      } else if (pd == m - 1) {
        dd = j + 1;
      } else {
        dd = j >= pd ? j + 2 : j;
      }
      const uint8_t* data = source.data() + (r * n + j) * s;
      std::memcpy(members[dd].data() + r * s, data, s);
      for (size_t i = 0; i < s; ++i) {
        p[i] ^= data[i];
        q[i] = static_cast<uint8_t>(GfMul2(q[i]) ^ data[i]);
      }
    }
    std::memcpy(members[pd].data() + r * s, p.data(), s);
    std::memcpy(members[qd].data() + r * s, q.data(), s);
  }
  return members;
}

// ---- Building and reading sets ---------------------------------------------------------

// missing: the index of a member replaced by the RAID 5 placeholder (-1: none).
template <typename Set>
std::unique_ptr<Set> Build(const Members& members, int32_t stripe, int32_t missing = -1) {
  auto set = CreateDataStream<Set>();
  set->SetStripSize(stripe);
  for (size_t i = 0; i < members.size(); ++i) {
    if (static_cast<int32_t>(i) == missing) {
      set->AddStreamToRaid(CreateDataStream<TRaid5MissingSegStream>());
    } else {
      set->AddStreamToRaid(std::make_unique<MemoryMember>(members[i]));
    }
  }
  return set;
}

std::unique_ptr<TRaid5Stream> BuildRaid5(const Members& members, int32_t stripe, uint8_t start,
                                         int8_t helix, bool sync, int32_t missing = -1) {
  auto set = Build<TRaid5Stream>(members, stripe, missing);
  set->SetXSumStartSeg(start);
  set->SetXSumHelix(helix);
  set->SetSynchronous(sync);
  set->CompleteCreate();
  return set;
}

std::unique_ptr<TRaid6Stream> BuildRaid6(const Members& members, int32_t stripe, bool sync,
                                         int32_t missing = -1) {
  auto set = Build<TRaid6Stream>(members, stripe, missing);
  set->SetXSumStartSeg(0);
  set->SetSynchronous(sync);
  set->CompleteCreate();
  return set;
}

// The whole set in reads of chunk bytes, from the start.

// Reads at positions spread over the set, each compared with the source.
void ExpectRandomReads(TDataStream& set, const std::vector<uint8_t>& source) {
  std::vector<uint8_t> buffer(70000);
  for (uint64_t i = 1; i <= 40; ++i) {
    const auto at = static_cast<int64_t>((i * 2654435761u) % source.size());
    const auto want = static_cast<int32_t>((i * 40503u) % buffer.size());
    set.SetPosition(at);
    const int32_t got = set.Read(buffer.data(), want);
    const auto expected = static_cast<int32_t>(std::min<int64_t>(want, std::ssize(source) - at));
    ASSERT_EQ(got, expected) << "at " << at;
    ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, source.begin() + at))
        << "at " << at;
  }
}

// ---- Byte-exact reads against the source disk -----------------------------------------

TEST(RaidStream, JbodReadsTheMembersOneAfterAnother) {
  const std::vector<uint8_t> source = PatternBytes(300000, 1);
  const std::vector<size_t> sizes = {100000, 1, 0, 150000, 49999};
  auto set = Build<TJBOD_SpanStream>(MakeJbod(source, sizes), 0);
  set->CompleteCreate();
  ASSERT_EQ(set->Size(), 300000);
  for (int32_t chunk : {1, 511, 65536, 1 << 20}) EXPECT_EQ(ReadAll(*set, chunk), source) << chunk;
  ExpectRandomReads(*set, source);
}

TEST(RaidStream, Raid0ReadsByteExactForStripeSizesAndFirstStripes) {
  struct Case {
    size_t members, stripe, first;
  };
  for (const Case c : {Case{2, 512, 0}, Case{3, 4096, 0}, Case{4, 65536, 0}, Case{2, 4096, 512},
                       Case{3, 16384, 4096}, Case{1, 4096, 0}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.members << " members, stripe " << c.stripe << ", first +" << c.first);
    const size_t rows = 7;
    const std::vector<uint8_t> source =
        PatternBytes(c.first + c.stripe * c.members * rows, static_cast<uint32_t>(c.stripe));
    const Members members = MakeRaid0(source, c.members, c.stripe, c.first);
    auto set = Build<TRaid0Stream>(members, static_cast<int32_t>(c.stripe));
    set->SetFirstStripSize(static_cast<int32_t>(c.first));
    set->CompleteCreate();
    ASSERT_TRUE(set->Valid());
    ASSERT_GE(set->Size(), static_cast<int64_t>(source.size()));
    std::vector<uint8_t> read = ReadAll(*set, 12345);
    read.resize(source.size());
    EXPECT_EQ(read, source);
  }
}

TEST(RaidStream, Raid5ReadsTheFourMdLayoutsByteExactWithAndWithoutAMissingMember) {
  struct Layout {
    Md5Layout md;
    uint8_t start_from_end;
    int8_t helix;
    bool sync;
    const char* name;
  };
  // start_from_end 1: the parity of row 0 on the last member (M - 1); 0: on member 0.
  const Layout layouts[] = {
      {Md5Layout::kLeftSymmetric, 1, -1, true, "left-symmetric"},
      {Md5Layout::kLeftAsymmetric, 1, -1, false, "left-asymmetric"},
      {Md5Layout::kRightSymmetric, 0, 1, true, "right-symmetric"},
      {Md5Layout::kRightAsymmetric, 0, 1, false, "right-asymmetric"},
  };
  struct Shape {
    size_t members, stripe;
  };
  for (const Layout& layout : layouts) {
    for (const Shape shape : {Shape{3, 512}, Shape{4, 4096}, Shape{5, 65536}, Shape{2, 1024}}) {
      SCOPED_TRACE(::testing::Message()
                   << layout.name << ", " << shape.members << " members, stripe " << shape.stripe);
      const std::vector<uint8_t> source = PatternBytes((shape.members - 1) * shape.stripe * 11,
                                                       static_cast<uint32_t>(shape.members));
      const Members members = MakeRaid5(source, shape.members, shape.stripe, layout.md);
      const auto start = static_cast<uint8_t>(layout.start_from_end ? shape.members - 1 : 0);
      for (int32_t missing = -1; missing < static_cast<int32_t>(shape.members); ++missing) {
        SCOPED_TRACE(missing);
        auto set = BuildRaid5(members, static_cast<int32_t>(shape.stripe), start, layout.helix,
                              layout.sync, missing);
        ASSERT_TRUE(set->Valid());
        ASSERT_EQ(set->Size(), static_cast<int64_t>(source.size()));
        EXPECT_EQ(ReadAll(*set, 3000), source);
      }
      auto set = BuildRaid5(members, static_cast<int32_t>(shape.stripe), start, layout.helix,
                            layout.sync, 1);
      ExpectRandomReads(*set, source);
    }
  }
}

TEST(RaidStream, Raid6ReadsMdLayoutsByteExactWithAMissingMemberRebuiltFromP) {
  struct Shape {
    size_t members, stripe;
  };
  for (const bool sync : {true, false}) {
    for (const Shape shape : {Shape{4, 512}, Shape{5, 4096}, Shape{6, 65536}}) {
      SCOPED_TRACE(::testing::Message() << (sync ? "symmetric, " : "asymmetric, ") << shape.members
                                        << " members, stripe " << shape.stripe);
      const std::vector<uint8_t> source = PatternBytes((shape.members - 2) * shape.stripe * 13,
                                                       static_cast<uint32_t>(shape.stripe + 6));
      const Members members = MakeRaid6(source, shape.members, shape.stripe, sync);
      for (int32_t missing = -1; missing < static_cast<int32_t>(shape.members); ++missing) {
        SCOPED_TRACE(missing);
        auto set = BuildRaid6(members, static_cast<int32_t>(shape.stripe), sync, missing);
        ASSERT_TRUE(set->Valid());
        ASSERT_EQ(set->Size(), static_cast<int64_t>(source.size()));
        EXPECT_EQ(ReadAll(*set, 5000), source);
      }
    }
  }
}

// ---- The mappings of the layouts ------------------------------------------------------

TEST(RaidStream, Raid0MapsPositionsWithAndWithoutALargerFirstStripe) {
  struct Case {
    int32_t first, stripe;
    int64_t position;
    int32_t drive;
    int64_t drive_pos;
  };
  const Members members(2, std::vector<uint8_t>(1 << 20));
  for (const Case c : {Case{0, 65536, 65536, 1, 0}, Case{0, 65536, 131072, 0, 65536},
                       Case{512, 4096, 0, 0, 0}, Case{512, 4096, 4607, 0, 4607},
                       Case{512, 4096, 4608, 1, 512}, Case{512, 4096, 8704, 0, 4608}}) {
    SCOPED_TRACE(c.position);
    auto set = Build<TRaid0Stream>(members, c.stripe);
    set->SetFirstStripSize(c.first);
    set->CompleteCreate();
    set->SetRaidPosition(c.position);
    EXPECT_EQ(set->CurPosDrive(), c.drive);
    EXPECT_EQ(set->CurPosDrvPos(), c.drive_pos);
  }
}

TEST(RaidStream, Raid5AndRaid6PlaceParityAndDataByRow) {
  const Members three(3, std::vector<uint8_t>(1 << 16));
  struct Row {
    int64_t r;
    int32_t parity;
    std::vector<int32_t> data;
  };
  auto check = [](TRaid5Stream& set, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.r);
      EXPECT_EQ(set.ParityMember(row.r), row.parity);
      for (size_t j = 0; j < row.data.size(); ++j) {
        EXPECT_EQ(set.DataMember(row.r, static_cast<int64_t>(j)), row.data[j]);
      }
    }
  };
  auto sync_on = BuildRaid5(three, 65536, 2, -1, true);
  check(*sync_on, {{0, 2, {0, 1}}, {1, 1, {2, 0}}, {2, 0, {1, 2}}, {3, 2, {0, 1}}});
  auto sync_off = BuildRaid5(three, 65536, 2, -1, false);
  check(*sync_off, {{1, 1, {0, 2}}, {2, 0, {1, 2}}});
  auto helix0 = BuildRaid5(three, 65536, 4, 0, true);  // start 4 mod 3: member 1
  check(*helix0, {{0, 1, {2, 0}}, {1, 1, {2, 0}}, {5, 1, {2, 0}}});

  const Members four(4, std::vector<uint8_t>(1 << 16));
  auto raid6 = BuildRaid6(four, 65536, false);
  EXPECT_EQ(raid6->QMember(0), 0);
  EXPECT_EQ(raid6->DataMember(0, 0), 1);
  EXPECT_EQ(raid6->DataMember(0, 1), 2);
  EXPECT_EQ(raid6->QMember(1), 3);
  EXPECT_EQ(raid6->DataMember(1, 0), 0);
  EXPECT_EQ(raid6->DataMember(1, 1), 1);
}

// ---- Ends, short members, broken sets -------------------------------------------------

TEST(RaidStream, JbodReadsCrossMembersAndEndAtTheEndOfTheSet) {
  const std::vector<uint8_t> source = PatternBytes(300, 9);
  auto set = Build<TJBOD_SpanStream>(MakeJbod(source, {100, 100, 100, 0}), 0);
  set->CompleteCreate();
  std::vector<uint8_t> buffer(64, 0);
  set->SetPosition(190);  // 10 bytes before the end of member 1
  ASSERT_EQ(set->Read(buffer.data(), 20), 20);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20, source.begin() + 190));
  set->SetPosition(290);
  EXPECT_EQ(set->Read(buffer.data(), 64), 10);
  EXPECT_EQ(set->Read(buffer.data(), 64), 0);  // at the end, with a trailing empty member
  EXPECT_EQ(set->Seek(1000, SeekOrigin::kBeginning), 300);  // clamped to the size
  EXPECT_EQ(set->Read(buffer.data(), 64), 0);
}

TEST(RaidStream, AShortMemberReadEndsTheReadAndTheRebuildDeliversTheLeast) {
  const std::vector<uint8_t> source = PatternBytes(2 * 4096 * 4, 3);
  Members members = MakeRaid5(source, 3, 4096, Md5Layout::kLeftSymmetric);
  auto set = CreateDataStream<TRaid5Stream>();
  set->SetStripSize(4096);
  set->SetXSumStartSeg(2);
  set->SetXSumHelix(-1);
  set->SetSynchronous(true);
  set->AddStreamToRaid(std::make_unique<MemoryMember>(members[0]));
  set->AddStreamToRaid(CreateDataStream<TRaid5MissingSegStream>());
  set->AddStreamToRaid(std::make_unique<MemoryMember>(members[2], 1000));  // delivers 1000
  set->CompleteCreate();
  std::vector<uint8_t> buffer(8192);
  set->SetPosition(0);  // member 0 then member 1 (rebuilt from members 0 and 2)
  const int32_t got = set->Read(buffer.data(), 8192);
  EXPECT_EQ(got, 4096 + 1000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, source.begin()));
}

TEST(RaidStream, SetsThatCannotBeMappedAreInvalidReadNothingAndNeverDivideByZero) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TRaidStream>()> make;
  };
  const std::vector<uint8_t> member(8192, 1);
  auto members = [&](size_t n) { return Members(n, member); };
  const Case cases[] = {
      {"no members", [&] { return Build<TJBOD_SpanStream>({}, 0); }},
      {"RAID 0 stripe 0", [&] { return Build<TRaid0Stream>(members(2), 0); }},
      {"RAID 0 stripe -4096", [&] { return Build<TRaid0Stream>(members(2), -4096); }},
      {"RAID 0 first stripe -512",
       [&] {
         auto s = Build<TRaid0Stream>(members(2), 4096);
         s->SetFirstStripSize(-512);
         return s;
       }},
      {"RAID 5 one member", [&] { return Build<TRaid5Stream>(members(1), 4096); }},
      {"RAID 6 three members", [&] { return Build<TRaid6Stream>(members(3), 4096); }},
      {"RAID 0 256 members", [&] { return Build<TRaid0Stream>(members(256), 4096); }},
      {"RAID 6 two missing", [&] { return Build<TRaid6Stream>(members(3), 4096, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TRaidStream> set = c.make();
    if (std::string(c.name) == "RAID 6 two missing") {
      set->AddStreamToRaid(CreateDataStream<TRaid5MissingSegStream>());
    }
    set->CompleteCreate();
    EXPECT_FALSE(set->Valid());
    EXPECT_EQ(set->Size(), 0);
    std::vector<uint8_t> buffer(4096);
    set->SetPosition(0);
    EXPECT_EQ(set->Read(buffer.data(), 4096), 0);
  }
}

TEST(RaidStream, HelixValuesBeyondOneStillGiveAMemberOfTheSet) {
  const Members members(5, std::vector<uint8_t>(1 << 16, 7));
  for (const int8_t helix : {int8_t{-128}, int8_t{-3}, int8_t{2}, int8_t{127}}) {
    auto set = BuildRaid5(members, 512, 255, helix, true);
    for (int64_t r = 0; r < 20; ++r) {
      EXPECT_GE(set->ParityMember(r), 0);
      EXPECT_LT(set->ParityMember(r), 5);
    }
    EXPECT_EQ(ReadAll(*set, 4096).size(), static_cast<size_t>(set->Size()));
  }
}

TEST(RaidStream, TheSetsFieldsRoundTripThroughAStreamWithoutTheMembers) {
  const Members members(3, std::vector<uint8_t>(8192, 1));
  auto set = BuildRaid5(members, 4096, 2, -1, true);
  set->SetPosition(5000);
  TMemoryStream stream;
  set->SaveToStream(stream);
  EXPECT_EQ(stream.Size(), 16 + 17 + 3);
  stream.SetPosition(0);
  auto loaded = CreateDataStream<TRaid5Stream>();
  loaded->LoadFromStream(stream);
  EXPECT_EQ(loaded->StripSize(), 4096);
  EXPECT_EQ(loaded->XSumStartSeg(), 2);
  EXPECT_EQ(loaded->XSumHelix(), -1);
  EXPECT_TRUE(loaded->Synchronous());
  EXPECT_EQ(loaded->CurPosDrvEnd(), set->CurPosDrvEnd());
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(loaded->Read(buffer.data(), 16), 0);  // no members
  TMemoryStream cut(std::vector<uint8_t>(stream.Bytes().begin(), stream.Bytes().end() - 1));
  EXPECT_THROW(CreateDataStream<TRaid5Stream>()->LoadFromStream(cut), EStreamError);
}

TEST(RaidStream, WritingRaises) {
  auto set = Build<TJBOD_SpanStream>({std::vector<uint8_t>(512)}, 0);
  set->CompleteCreate();
  const uint8_t byte = 0;
  EXPECT_THROW(set->Write(&byte, 1), ERaidError);
  EXPECT_EQ(set->BlockSize(), 512u);
}

}  // namespace
}  // namespace ds
