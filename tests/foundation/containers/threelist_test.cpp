/*
 * Exercises TThreeList, a list of integer triples, through its public methods only, and compares
 * the results with plain vectors of tuples built by two helpers. Each test builds fresh lists, so
 * no state is shared between tests. New entries report their index, while refused or absent ones
 * report -1. Out-of-range indices are ignored or answered with zero or null instead of failing,
 * except in InsertThree, which throws EListError.
 */
#include "foundation/containers/threelist.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "foundation/containers/PelliumGenerics.h"

namespace ds {
namespace {

using Triples = std::vector<std::tuple<int64_t, int64_t, int64_t>>;

// Reads the list back through the indexed accessors, so that the whole contents can be compared in
// one expectation.
Triples Contents(const TThreeList& list) {
  Triples out;
  for (int32_t i = 0; i < list.Count(); ++i) {
    out.emplace_back(list.ValueX(i), list.ValueY(i), list.ValueZ(i));
  }
  return out;
}

// Builds a list by appending in order, so triple i ends up at index i.
TThreeList ListOf(const Triples& triples) {
  TThreeList list;
  for (const auto& [x, y, z] : triples) list.AddThree(x, y, z);
  return list;
}

TEST(TThreeList, AddsAndInserts) {
  TThreeList list;
  EXPECT_EQ(list.AddThree(1, 2, 3), 0);
  EXPECT_EQ(list.AddThree(4, 5, 6), 1);
  list.InsertThree(0, 0, 0, 0);
  // Insert accepts indices up to Count; with three entries, index 3 appends at the end.
  list.InsertThree(3, 9, 9, 9);
  EXPECT_EQ(Contents(list), (Triples{{0, 0, 0}, {1, 2, 3}, {4, 5, 6}, {9, 9, 9}}));
  // With four entries, index 4 would still append, so 5 is the first index rejected.
  EXPECT_THROW(list.InsertThree(5, 0, 0, 0), EListError);
  EXPECT_THROW(list.InsertThree(-1, 0, 0, 0), EListError);

  EXPECT_EQ(list.AddUniqueThree(1, 2, 3), -1);
  EXPECT_EQ(list.AddUniqueXThree(4, 0, 0), -1);
  EXPECT_EQ(list.AddUniqueXYThree(4, 5, 0), -1);
  // Only the x,y pair must be new: x = 4 exists, but (4, 6) does not, so the triple is appended at
  // index 4.
  EXPECT_EQ(list.AddUniqueXYThree(4, 6, 0), 4);
  EXPECT_EQ(list.AddUniqueXThree(7, 0, 0), 5);
  EXPECT_EQ(list.AddUniqueThree(1, 2, 4), 6);
}

TEST(TThreeList, AddSortedXKeepsOrderAndIgnoresEqualX) {
  TThreeList list;
  // Each new x is inserted in order and answered with -1. A repeated x reports the index of the
  // existing entry, as 7 at index 4 below, and adds nothing.
  for (const int64_t x : {5, 1, 9, -1, 7, 3}) EXPECT_EQ(list.AddSortedX(x, x * 10, x * 100), -1);
  EXPECT_EQ(list.AddSortedX(7, 0, 0), 4);
  EXPECT_EQ(
      Contents(list),
      (Triples{
          {-1, -10, -100}, {1, 10, 100}, {3, 30, 300}, {5, 50, 500}, {7, 70, 700}, {9, 90, 900}}));
  // After the sorted inserts, every stored x is found at its own index.
  for (int32_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list.FindSortedX(list.ValueX(i)), i);
  EXPECT_EQ(list.FindSortedX(4), -1);
  EXPECT_EQ(list.FindSortedX(10), -1);
  EXPECT_EQ(list.FindSortedXY(5, 12345), 3);  // y is not compared
}

TEST(TThreeList, OutOfRangeIsAnsweredNeutrally) {
  TThreeList list = ListOf({{1, 2, 3}});
  for (const int32_t index : {-1, 1, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(list.Inbounds(index));
    EXPECT_EQ(list.ValueX(index), 0);
    EXPECT_EQ(list.ValueY(index), 0);
    EXPECT_EQ(list.ValueZ(index), 0);
    EXPECT_EQ(list.Three(index), nullptr);
    list.SetThree(index, 7, 7, 7);
    list.SetX(index, 7);
    // None of these calls change the list, which the check after the loop confirms.
    list.Delete(index);
  }
  EXPECT_EQ(Contents(list), (Triples{{1, 2, 3}}));
  list.SetThree(0, 4, 5, 6);
  list.SetY(0, 50);
  EXPECT_EQ(Contents(list), (Triples{{4, 50, 6}}));
  EXPECT_EQ(list.Three(0)->ToString(), "");
}

TEST(TThreeList, Finds) {
  const TThreeList list = ListOf({{1, 2, 3}, {1, 5, 6}, {2, 2, 3}, {1, 5, 9}});
  EXPECT_EQ(list.FindX(1), 0);
  EXPECT_EQ(list.FindX(2), 2);
  EXPECT_EQ(list.FindZ(6), 1);
  EXPECT_EQ(list.FindXY(1, 5), 1);
  EXPECT_EQ(list.FindThree(1, 5, 9), 3);
  // Takes a TThree value rather than three separate numbers.
  EXPECT_EQ(list.FindThree(TThree(2, 2, 3)), 2);
  EXPECT_EQ(list.FindThree(2, 2, 4), -1);
  EXPECT_EQ(list.CountX(1), 3);
  EXPECT_EQ(list.CountX(3), 0);
}

TEST(TThreeList, DeleteThreeRemovesOnlyTheFirst) {
  TThreeList list = ListOf({{1, 1, 1}, {2, 2, 2}, {1, 1, 1}});
  const TThree* second_equal = list.Three(2);
  list.DeleteThree(1, 1, 1);
  EXPECT_EQ(Contents(list), (Triples{{2, 2, 2}, {1, 1, 1}}));
  // The surviving equal triple keeps its address, so deletion shifts entries without relocating
  // the triples themselves.
  EXPECT_EQ(list.Three(1), second_equal);
  list.DeleteThree(3, 3, 3);
  EXPECT_EQ(list.Count(), 2);
}

TEST(TThreeList, SortsKeepTheirNames) {
  const Triples triples = {{2, 10, 300}, {3, 30, 100}, {1, 20, 200}};
  struct Case {
    const char* name;
    void (TThreeList::*sort)();
    Triples expected;
  };
  // With y values 10, 30, 20, SortY orders them 30, 20, 10 and SortYDown orders them 10, 20, 30.
  // SortZ orders z as 300, 200, 100.
  const Case cases[] = {
      {"Sort", &TThreeList::Sort, {{1, 20, 200}, {2, 10, 300}, {3, 30, 100}}},
      {"SortUP", &TThreeList::SortUP, {{3, 30, 100}, {2, 10, 300}, {1, 20, 200}}},
      {"SortY", &TThreeList::SortY, {{3, 30, 100}, {1, 20, 200}, {2, 10, 300}}},
      {"SortYDown", &TThreeList::SortYDown, {{2, 10, 300}, {1, 20, 200}, {3, 30, 100}}},
      {"SortZ", &TThreeList::SortZ, {{2, 10, 300}, {1, 20, 200}, {3, 30, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TThreeList list = ListOf(triples);
    (list.*c.sort)();
    EXPECT_EQ(Contents(list), c.expected);
    TThreeList empty;
    (empty.*c.sort)();
    EXPECT_EQ(empty.Count(), 0);
  }
}

TEST(TThreeList, CopyOfAnEmptySourceKeepsTheList) {
  TThreeList list = ListOf({{1, 1, 1}});
  // Copying an empty source leaves the target untouched rather than clearing it.
  list.Copy(TThreeList());
  EXPECT_EQ(Contents(list), (Triples{{1, 1, 1}}));
  const TThreeList source = ListOf({{2, 2, 2}, {3, 3, 3}});
  list.Copy(source);
  EXPECT_EQ(Contents(list), Contents(source));
  // Copy produces separate triples, not pointers shared with the source.
  EXPECT_NE(list.Three(0), source.Three(0));
  // Copying a list onto itself keeps both entries.
  list.Copy(list);
  EXPECT_EQ(list.Count(), 2);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace ds
