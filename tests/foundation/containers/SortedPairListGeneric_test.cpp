/*
 * Tests for TSortedPairList, a list of pairs kept in order of x and then y. They cover rejecting
 * and freeing duplicates, searching by x, narrow pair classes, refusing an unsuitable pair class,
 * re-sorting, and the tree operations it shares. AsXY and Pairs turn pairs into plain values so
 * results can be compared. CountedPair uses static counters to show when the list makes and frees
 * pairs, so each test that uses it resets them first.
 */
#include "foundation/containers/SortedPairListGeneric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/core/Exceptions.h"

namespace ds {
namespace {

using XY = std::pair<int64_t, int64_t>;

// A null result becomes nullopt, so a failed search compares equal to an expected nullopt.
std::optional<XY> AsXY(const TBasePair* pair) {
  if (pair == nullptr) return std::nullopt;
  return XY{pair->X(), pair->Y()};
}

// Collects the pairs in the list's own iteration order, which is its sort order.
std::vector<XY> Pairs(TSortedPairList& list) {
  std::vector<XY> result;
  for (TBasePair* pair : list) result.emplace_back(pair->X(), pair->Y());
  return result;
}

// A pair class of our own that counts live instances and numbers itself: the list makes it
// through its descriptor and leaves its fields as the constructor set them.
class CountedPair : public TBasePair {
 public:
  // Each new instance takes next_x as its x and increments it, so setting next_x before AddPair
  // fixes the x of the pair the list makes.
  CountedPair() : Fx(next_x++) { ++live; }
  ~CountedPair() override { --live; }
  void SetX(int64_t value) override { Fx = value; }
  void SetY(int64_t value) override { Fy = value; }
  int64_t X() const override { return Fx; }
  int64_t Y() const override { return Fy; }
  static const ClassInfo& StaticClass() {
    static const ClassInfo info{
        "SortedPairListGeneric_test.CountedPair", "CountedPair", &TBasePair::StaticClass(),
        [] { return std::unique_ptr<TObject>(std::make_unique<CountedPair>()); }};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }

  static inline int live = 0;
  static inline int64_t next_x = 0;

 private:
  int64_t Fx;
  int64_t Fy = 0;
};

TEST(TSortedPairList, AddPairRejectsAndFreesADuplicate) {
  // Reset so the live count reflects only instances made in this test.
  CountedPair::live = 0;
  {
    TSortedPairList list(&CountedPair::StaticClass());
    EXPECT_TRUE(list.OwnsValues());
    EXPECT_EQ(list.PairClass(), &CountedPair::StaticClass());
    // Setting next_x to 7 before both adds makes both pairs (7, 0), so the second compares equal
    // to the first. AddPair returns false, and a live count of 1 shows the rejected pair was
    // freed.
    CountedPair::next_x = 7;
    EXPECT_TRUE(list.AddPair(5, 1));  // fields untouched: the pair is (7, 0)
    CountedPair::next_x = 7;
    EXPECT_FALSE(list.AddPair(5, 1));  // (7, 0) again: freed
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(CountedPair::live, 1);
    EXPECT_EQ(AsXY(list.First()), (XY{7, 0}));
  }
  EXPECT_EQ(CountedPair::live, 0);

  // The default class keeps the values given, so (5, 1) and (5, 2) differ only in y. Both are
  // kept, ordered by y.
  TSortedPairList list;
  EXPECT_EQ(list.PairClass(), &TLargePair2::StaticClass());
  EXPECT_TRUE(list.AddPair(5, 1));
  EXPECT_FALSE(list.AddPair(5, 1));
  EXPECT_TRUE(list.AddPair(5, 2));
  EXPECT_EQ(Pairs(list), (std::vector<XY>{{5, 1}, {5, 2}}));
}

TEST(TSortedPairList, Searches) {
  TSortedPairList list;
  // Added out of order, with two pairs sharing x = 20, so the searches must pick between equal x
  // values.
  for (const XY& p : {XY{20, 2}, XY{10, 1}, XY{20, 1}}) list.AddPair(p.first, p.second);
  struct Case {
    const char* search;
    int64_t x;
    std::optional<XY> expected;
  };
  const Case cases[] = {
      {"FindX", 20, XY{20, 1}},       {"FindX", 10, XY{10, 1}},     {"FindX", 15, std::nullopt},
      {"FindX", 25, std::nullopt},    {"FindX", 5, std::nullopt},   {"FindXGtEq", 15, XY{20, 1}},
      {"FindXGtEq", 20, XY{20, 1}},   {"FindXGtEq", 5, XY{10, 1}},  {"FindXGtEq", 25, std::nullopt},
      {"FindXLtEq", 15, XY{10, 1}},   {"FindXLtEq", 25, XY{20, 2}}, {"FindXLtEq", 20, XY{20, 1}},
      {"FindXLtEq", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " " + std::to_string(c.x));
    const std::string search = c.search;
    // The cases show FindX and FindXGtEq on x = 20 give (20, 1), the smaller y. FindXLtEq(25)
    // gives (20, 2), the last pair. FindXLtEq(20) still gives (20, 1).
    TBasePair* found = search == "FindX"       ? list.FindX(c.x)
                       : search == "FindXGtEq" ? list.FindXGtEq(c.x)
                                               : list.FindXLtEq(c.x);
    EXPECT_EQ(AsXY(found), c.expected);
  }
  // The probe sorts before every y, the smallest value included.
  list.AddPair(30, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(AsXY(list.FindX(30)), (XY{30, std::numeric_limits<int64_t>::min()}));

  TSortedPairList empty;
  EXPECT_EQ(empty.FindX(1), nullptr);
  EXPECT_EQ(empty.FindXGtEq(1), nullptr);
  EXPECT_EQ(empty.FindXLtEq(1), nullptr);
}

TEST(TSortedPairList, NarrowPairsKeepLowBitsAndSignExtend) {
  struct Case {
    TClassPair pair_class;
    int64_t written, read;
  };
  // Worked numbers: 70000 − 65536 = 4464 keeps the low 16 bits. 40000 − 65536 = −25536 is sign
  // extension. 0x1'0000'0005 keeps its low 32 bits, which read as 5.
  const Case cases[] = {
      {&TSmallPair2::StaticClass(), 70000, 4464},
      {&TSmallPair2::StaticClass(), 40000, -25536},
      {&TSmallPair2::StaticClass(), -5, -5},
      {&TMedPair2::StaticClass(), 0x1'0000'0005, 5},
      {&TMedPair2::StaticClass(), 0xFFFF'FFFF, -1},
      {&TLargePair2::StaticClass(), std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pair_class->name) + " " + std::to_string(c.written));
    TSortedPairList list(c.pair_class);
    ASSERT_TRUE(list.AddPair(c.written, c.written));
    EXPECT_EQ(AsXY(list.First()), (XY{c.read, c.read}));
    EXPECT_EQ(list.First()->ClassType().name, c.pair_class->name);
    // The narrowed value, not the written one, is what FindX matches.
    EXPECT_EQ(AsXY(list.FindX(c.read)), (XY{c.read, c.read}));
  }
}

TEST(TSortedPairList, RefusesAPairClassOutsideTheHierarchy) {
  // Both classes fail construction with Exception: TObject is outside the pair hierarchy.
  EXPECT_THROW(TSortedPairList{&TObject::StaticClass()}, Exception);
  EXPECT_THROW(TSortedPairList{&TBasePair::StaticClass()}, Exception);  // abstract
}

TEST(TSortedPairList, ReSortUsesTheGivenOrderOrYByDefault) {
  TSortedPairList list;
  for (const XY& p : {XY{1, 30}, XY{2, 10}, XY{3, 20}}) list.AddPair(p.first, p.second);
  // A null order sorts by y. All y values differ, so nothing is dropped and the result is 0.
  EXPECT_EQ(list.ReSort(nullptr), 0);
  EXPECT_EQ(Pairs(list), (std::vector<XY>{{2, 10}, {3, 20}, {1, 30}}));
  list.AddPair(0, 15);  // later additions follow the new order
  EXPECT_EQ(Pairs(list), (std::vector<XY>{{2, 10}, {0, 15}, {3, 20}, {1, 30}}));

  // Swapping the arguments reverses ComparePairsByX, so x descends.
  auto descending_x = [](TBasePair* const& a, TBasePair* const& b) {
    return ComparePairsByX(b, a);
  };
  EXPECT_EQ(list.ReSort(descending_x), 0);
  EXPECT_EQ(Pairs(list), (std::vector<XY>{{3, 20}, {2, 10}, {1, 30}, {0, 15}}));
  EXPECT_TRUE(list.OwnsValues());
}

TEST(TSortedPairList, ReSortFreesPairsThatCompareEqualInTheNewOrder) {
  CountedPair::live = 0;
  CountedPair::next_x = 0;
  {
    TSortedPairList list(&CountedPair::StaticClass());
    // CountedPair numbers the pairs x = 0..4, so all five are distinct in the default order.
    for (int i = 0; i < 5; ++i) list.AddPair(0, 0);  // x = 0..4, y = 0
    ASSERT_EQ(list.Count(), 5);
    auto by_y_only = [](TBasePair* const& a, TBasePair* const& b) {
      return a->Y() < b->Y() ? -1 : (a->Y() > b->Y() ? 1 : 0);
    };
    // Ordered by y alone, all five compare equal. Four are dropped and freed, leaving one live
    // pair.
    EXPECT_EQ(list.ReSort(by_y_only), 4);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(CountedPair::live, 1);
  }
  EXPECT_EQ(CountedPair::live, 0);
}

TEST(TSortedPairList, TreeOperationsApply) {
  TSortedPairList list(&TMedPair2::StaticClass());
  for (int64_t x = 10; x >= 1; --x) list.AddPair(x, -x);
  // The probe is a different pair class from the stored TMedPair2 pairs, yet Delete still removes
  // (4, −4).
  TLargePair2 probe(4, -4);
  list.Delete(&probe);
  EXPECT_EQ(list.FindX(4), nullptr);
  EXPECT_EQ(AsXY(list.FindXLtEq(4)), (XY{3, -3}));
  // Starts as a null handle. Last fills it in, and Previous steps back from it.
  TSortedPairList::PRBNode node = nullptr;
  EXPECT_EQ(AsXY(list.Last(node)), (XY{10, -10}));
  EXPECT_EQ(AsXY(list.Previous(node)), (XY{9, -9}));
  TSortedPairList taken;
  // Assign moves every node into taken and leaves list empty, as the counts show.
  taken.Assign(list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(taken.Count(), 9);
  EXPECT_EQ(AsXY(taken.FindXGtEq(4)), (XY{5, -5}));
}

}  // namespace
}  // namespace ds
