/*
 * Tests TPairList, a list of (x, y) int64 pairs that works in two modes. After Sort, adds are
 * inserted in x order and an existing x keeps the larger y; otherwise adds are appended. The tests
 * cover the searches, the unique adds, deletes and moves, addresses that stay fixed, the sorts and
 * Assign, and the stream format. They also check that loading merges into the pairs already
 * present and that a damaged stream adds only the pairs its bytes can back.
 */
#include "foundation/containers/PairList.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "foundation/containers/PelliumGenerics.h"
#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

Pairs Contents(const TPairList& list) {
  Pairs out;
  for (int32_t i = 0; i < list.Count(); ++i)
    out.emplace_back(list.GetPair(i)->x, list.GetPair(i)->y);
  return out;
}

// Sort is called while the list is still empty, so every AddPair that follows inserts in x order.
TPairList SortedList(const Pairs& pairs) {
  TPairList list;
  list.Sort();
  for (const auto& [x, y] : pairs) list.AddPair(x, y);
  return list;
}

TEST(TPairList, SortedAddsKeepOrderAndTheLargerY) {
  TPairList list;
  list.Sort();
  EXPECT_EQ(list.AddPair(5, 1), -1);
  EXPECT_EQ(list.AddPair(3, 9), -1);
  EXPECT_EQ(list.AddPair(5, 7), 1);
  EXPECT_EQ(Contents(list), (Pairs{{3, 9}, {5, 7}}));
  EXPECT_EQ(list.AddPair(5, 2), 1);  // a smaller y leaves the pair as it is
  EXPECT_EQ(Contents(list), (Pairs{{3, 9}, {5, 7}}));

  // Insertion at every place: front, middle, back, and with negative x.
  for (const int64_t x : {4, 1, 9, -3, 6, 2, 8, 0}) list.AddPair(x, x);
  EXPECT_EQ(
      Contents(list),
      (Pairs{{-3, -3}, {0, 0}, {1, 1}, {2, 2}, {3, 9}, {4, 4}, {5, 7}, {6, 6}, {8, 8}, {9, 9}}));
  EXPECT_TRUE(list.Sorted());
}

TEST(TPairList, UnsortedAddsAppend) {
  TPairList list;
  // Unsorted adds return the index they appended at, and FindX returns the first match.
  EXPECT_EQ(list.AddPair(7, 1), 0);
  EXPECT_EQ(list.AddPair(3, 1), 1);
  EXPECT_EQ(list.AddPair(7, 2), 2);
  EXPECT_EQ(list.FindX(7), 0);
  EXPECT_EQ(list.FindX(4), -1);
  EXPECT_EQ(list.FindPair(7, 2), 2);
  EXPECT_EQ(list.FindPair(TPair{3, 1}), 1);
  EXPECT_EQ(list.FindPair(3, 2), -1);
  EXPECT_FALSE(list.Sorted());
}

TEST(TPairList, UniqueAdds) {
  TPairList list;
  list.AddPair(4, 5);
  // x 4 already exists, so y is added to it: 5 + 10 = 15, and the index 0 is returned.
  EXPECT_EQ(list.AddUniqueXPairElseAdd(4, 10), 0);
  EXPECT_EQ(Contents(list), (Pairs{{4, 15}}));
  EXPECT_EQ(list.AddUniqueXPairElseAdd(6, 1), 1);
  EXPECT_EQ(list.AddUniquePair(4, 15), -1);
  EXPECT_EQ(list.AddUniquePair(4, 16), 2);
  EXPECT_EQ(list.AddUniqueXPair(6, 99), -1);
  EXPECT_EQ(list.AddUniqueXPair(8, 99), 3);
  EXPECT_EQ(Contents(list), (Pairs{{4, 15}, {6, 1}, {4, 16}, {8, 99}}));
  list.AddUniqueXPairElseAdd(8, INT64_MAX);  // wraps, never overflows
  // 99 + INT64_MAX wraps to INT64_MIN + 98.
  EXPECT_EQ(list.GetPair(3)->y, INT64_MIN + 98);
}

TEST(TPairList, SortedSearches) {
  const TPairList list = SortedList({{10, 1}, {20, 2}, {30, 3}, {40, 4}});
  struct Case {
    int64_t x;
    int32_t index;
  };
  for (const Case c :
       {Case{10, 0}, Case{30, 2}, Case{40, 3}, Case{5, -1}, Case{25, -1}, Case{45, -1}}) {
    SCOPED_TRACE(c.x);
    // Starting from 99 shows that FindSortedX writes the index even on a miss, where it sets -1.
    int32_t index = 99;
    EXPECT_EQ(list.FindSortedX(c.x, index), c.index >= 0);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(list.FindX(c.x), c.index);
    PPair pair = nullptr;
    EXPECT_EQ(list.FindSortedXPair(c.x, pair), c.index >= 0);
    EXPECT_EQ(pair, c.index >= 0 ? list.GetPair(c.index) : nullptr);
  }
  int32_t index = 0;
  EXPECT_FALSE(TPairList().FindSortedX(1, index));
  EXPECT_EQ(index, -1);
}

TEST(TPairList, DeletesAndMoves) {
  TPairList list;
  for (const auto& [x, y] : Pairs{{1, 1}, {2, 2}, {1, 1}}) list.AddPair(x, y);
  // Every pair equal to (1, 1) is removed, not only the first.
  list.DeletePair(1, 1);
  EXPECT_EQ(Contents(list), (Pairs{{2, 2}}));
  // Delete ignores an out-of-range index, while Move, GetPair and SetPair throw EListError.
  list.Delete(-1);
  list.Delete(1);
  EXPECT_EQ(list.Count(), 1);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0);

  for (const int64_t x : {0, 1, 2, 3}) list.AddPair(x, 0);
  // Move takes the item at the first index out and inserts it at the second.
  list.Move(0, 3);
  EXPECT_EQ(Contents(list), (Pairs{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  list.Move(2, 0);
  EXPECT_EQ(Contents(list), (Pairs{{3, 0}, {1, 0}, {2, 0}, {0, 0}}));
  EXPECT_THROW(list.Move(4, 0), EListError);
  EXPECT_THROW(list.Move(0, -1), EListError);
  EXPECT_THROW(list.GetPair(4), EListError);
}

TEST(TPairList, PairsKeepTheirAddresses) {
  TPairList list;
  list.AddPair(1, 1);
  const PPair first = list.GetPair(0);
  for (int64_t x = 2; x < 100; ++x) list.AddPair(x, x);
  // Each pair is allocated on its own, so growing the list leaves earlier PPair pointers valid.
  EXPECT_EQ(list.GetPair(0), first);

  // SetPair hands the replaced pair back, so nothing leaks and nothing is freed twice.
  std::unique_ptr<TPair> old = list.SetPair(0, std::make_unique<TPair>(TPair{-1, -1}));
  EXPECT_EQ(old.get(), first);
  EXPECT_EQ(list.GetPair(0)->x, -1);
  EXPECT_THROW(list.SetPair(100, std::make_unique<TPair>()), EListError);
}

TEST(TPairList, SortsAndAssign) {
  TPairList list;
  for (const auto& [x, y] : Pairs{{2, 5}, {-1, 7}, {3, 1}}) list.AddPair(x, y);
  // SortUP orders by x, highest first, and SortY by y, highest first. Neither sets Sorted; only
  // Sort, ordering by x ascending, does.
  list.SortUP();
  EXPECT_EQ(Contents(list), (Pairs{{3, 1}, {2, 5}, {-1, 7}}));
  EXPECT_FALSE(list.Sorted());
  list.SortY();
  EXPECT_EQ(Contents(list), (Pairs{{-1, 7}, {2, 5}, {3, 1}}));
  list.Sort();
  EXPECT_EQ(Contents(list), (Pairs{{-1, 7}, {2, 5}, {3, 1}}));
  EXPECT_TRUE(list.Sorted());

  TPairList copy;
  copy.AddPair(42, 42);
  // Assign replaces the contents with freshly allocated pairs but does not copy the sorted flag.
  copy.Assign(list);
  EXPECT_EQ(Contents(copy), Contents(list));
  EXPECT_FALSE(copy.Sorted());
  EXPECT_NE(copy.GetPair(0), list.GetPair(0));
  copy.Assign(copy);
  EXPECT_EQ(copy.Count(), 3);

  list.Clear();
  EXPECT_FALSE(list.Sorted());
  list.SortY();  // nothing on an empty list
  EXPECT_FALSE(list.Sorted());
}

std::vector<uint8_t> Saved(const TPairList& list) {
  TMemoryStream s;
  list.SaveToStream(s);
  return s.Bytes();
}

TEST(TPairList, StreamLayout) {
  TPairList list;
  list.AddPair(1, -2);
  list.AddPair(0x0102030405060708, 3);
  const std::vector<uint8_t> bytes = Saved(list);
  // The layout is 1 byte for the sorted flag, an 8-byte little-endian count, then x and y as 8
  // bytes each per pair: 1 + 8 + 2 × 16 = 41.
  ASSERT_EQ(bytes.size(), 41u);
  ByteReader r(bytes);
  EXPECT_EQ(r.U8(0), 0);
  EXPECT_EQ(r.LEI64(1), 2);
  EXPECT_EQ(r.LEI64(9), 1);
  EXPECT_EQ(r.LEI64(17), -2);
  EXPECT_EQ(r.LEI64(25), 0x0102030405060708);
  EXPECT_EQ(r.LEI64(33), 3);

  list.Sort();
  EXPECT_EQ(Saved(list)[0], 1);
  EXPECT_EQ(Saved(TPairList()).size(), 9u);
}

TEST(TPairList, RoundTripsAndMergesIntoWhatIsThere) {
  TPairList source;
  for (int64_t i = 0; i < 10000; ++i) source.AddPair((i * 7919) % 10007, i);  // more than a chunk
  TMemoryStream s;
  source.SaveToStream(s);
  s.SetPosition(0);
  TPairList copy;
  copy.LoadFromStream(s);
  EXPECT_EQ(Contents(copy), Contents(source));
  EXPECT_FALSE(copy.Sorted());
  // The load consumes exactly the saved bytes.
  EXPECT_EQ(s.Position(), s.Size());

  // A stored sorted flag sorts after the load; the load does not clear first.
  TPairList sorted = SortedList({{5, 5}, {1, 1}});
  TPairList target;
  target.AddPair(3, 3);
  TMemoryStream t;
  sorted.SaveToStream(t);
  t.SetPosition(0);
  target.LoadFromStream(t);
  // The loaded pairs are appended after (3, 3), and the stored flag then sorts the whole list.
  EXPECT_EQ(Contents(target), (Pairs{{1, 1}, {3, 3}, {5, 5}}));
  EXPECT_TRUE(target.Sorted());

  // Into a sorted list the stored pairs go in order, and equal x keeps the larger y.
  TPairList merged = SortedList({{1, 10}, {4, 4}});
  TPairList unsorted;
  for (const auto& [x, y] : Pairs{{4, 9}, {2, 2}, {1, 0}}) unsorted.AddPair(x, y);
  TMemoryStream u;
  unsorted.SaveToStream(u);
  u.SetPosition(0);
  merged.LoadFromStream(u);
  // (4, 9) raises the y of the existing 4, (1, 0) leaves the larger 10 in place, and (2, 2) is
  // inserted in order.
  EXPECT_EQ(Contents(merged), (Pairs{{1, 10}, {2, 2}, {4, 9}}));
}

// Stored counts are outside input: what the stream cannot back is never reserved or added.
TEST(TPairList, CorruptedStreams) {
  TPairList two;
  two.AddPair(1, 2);
  two.AddPair(3, 4);
  const std::vector<uint8_t> good = Saved(two);
  const auto with_count = [&](int64_t count) {
    std::vector<uint8_t> b = good;
    // Overwrites the 8-byte count that follows the flag byte.
    if (b.size() >= 9) PutLE64(b.data() + 1, static_cast<uint64_t>(count));
    return b;
  };
  const auto cut = [&](size_t size) {
    return std::vector<uint8_t>(good.begin(), good.begin() + size);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Pairs expected;
  };
  // A count that is negative or at least 2^31 loads nothing. Any other count loads only the whole
  // pairs the bytes hold, so a stream cut inside its second pair yields one pair.
  const Case cases[] = {
      {"good", good, {{1, 2}, {3, 4}}},
      {"negative count", with_count(-1), {}},
      {"count above 2^31 - 1", with_count(int64_t{1} << 31), {}},
      {"largest count", with_count(0x7FFFFFFF), {{1, 2}, {3, 4}}},
      {"count one too many", with_count(3), {{1, 2}, {3, 4}}},
      {"count zero", with_count(0), {}},
      {"cut in the last pair", cut(good.size() - 1), {{1, 2}}},
      {"cut in the header", cut(5), {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s(c.bytes);
    TPairList list;
    list.LoadFromStream(s);
    EXPECT_EQ(Contents(list), c.expected);
  }
}

}  // namespace
}  // namespace ds
