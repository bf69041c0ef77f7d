/*
 * Tests the entry list: appending from enumerables with and without a known count, building from
 * plain lists and single entries, lookups by name and ID, keeping entries by filter, freeing, and
 * applying time-zone biases with progress reporting. It also tests the count helper and the
 * enumerable wrapper. TUncounted is an enumerable whose count EnumerableEntryCount reports as -1.
 * Entries owns a run of named test entries and keeps raw pointers to them in the same order.
 * Except where ClearAndFreeItems is checked, the entries stay owned outside the lists, so the
 * lists only reference them and can be cleared without freeing anything.
 */
#include "entries/data/ListOfEntries.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "entries/data/NamedEntries.h"
#include "entries/time/timezonedefs.h"
#include "foundation/system/ProgramActivity.h"
#include "tests/entries/data/DataEntryTesting.h"

namespace ds {
namespace {

using testing_entries::Entry;
using testing_entries::TValueEntry;

// An enumerable that cannot tell its count.
class TUncounted : public TEnumerable<TDataEntry*> {
 public:
  // The vector is taken by value and moved in, so the enumerable holds its own vector of pointers.
  explicit TUncounted(std::vector<TDataEntry*> items) : FItems(std::move(items)) {}

 protected:
  // Each call returns a new enumerator starting before the first item, so the same source can be
  // walked more than once.
  std::unique_ptr<TEnumerator<TDataEntry*>> DoGetEnumerator() override {
    class E : public TEnumerator<TDataEntry*> {
     public:
      explicit E(const std::vector<TDataEntry*>& items) : FItems(items) {}
      // FIndex starts at size_t(-1), so the first increment wraps it to 0. For three items
      // MoveNext is true at 0, 1 and 2 and false at 3.
      bool MoveNext() override { return ++FIndex < FItems.size(); }
      TDataEntry* Current() const override { return FItems[FIndex]; }

     private:
      // This is a reference to the enumerable's vector, so an enumerator must not outlive the
      // TUncounted that made it.
      const std::vector<TDataEntry*>& FItems;
      size_t FIndex = size_t(-1);
    };
    return std::make_unique<E>(FItems);
  }

 private:
  std::vector<TDataEntry*> FItems;
};

// owned keeps every entry alive for the whole test, and refs holds the same pointers in creation
// order, named e0, e1 and so on. Tests can then compare a list's contents with refs directly.
struct Entries {
  std::vector<std::unique_ptr<TValueEntry>> owned;
  std::vector<TDataEntry*> refs;
  explicit Entries(int n) {
    for (int i = 0; i < n; ++i) {
      owned.push_back(Entry("e" + std::to_string(i)));
      refs.push_back(owned.back().get());
    }
  }
};

// The source holds 152 items, two of them null, and has no count, so the list cannot reserve
// ahead. The null already in the list is dropped too, so the count is 150 rather than 151.
TEST(TListOfEntries, AssignWithoutACountDropsNullItems) {
  Entries e(150);
  std::vector<TDataEntry*> with_nulls = e.refs;
  // One null sits in the middle, at index 40, and one at the end, so nulls are dropped wherever
  // they stand and the other entries keep their order.
  with_nulls.insert(with_nulls.begin() + 40, nullptr);
  with_nulls.push_back(nullptr);
  TUncounted source(with_nulls);
  EXPECT_EQ(EnumerableEntryCount(&source), -1);

  TListOfEntries list;
  *list.AddEntry() = nullptr;  // a placeholder left empty goes too
  list.Assign(&source);
  EXPECT_EQ(list.Count(), 150);
  EXPECT_EQ(list.ToArray(), e.refs);

  // A long source without a count: all of it, in order.
  Entries many(12000);
  TUncounted long_source(many.refs);
  TListOfEntries long_list;
  long_list.Assign(&long_source);
  EXPECT_EQ(long_list.ToArray(), many.refs);
  // Without a count, 12000 items force the list to grow repeatedly, and the capacity only has to
  // be at least the final count.
  EXPECT_GE(long_list.Capacity(), 12000);
}

// Assign appends: one entry already present plus 30 from the source gives 31. Because the source
// knows its count, the capacity lands at exactly 31 instead of rounding up through growth.
TEST(TListOfEntries, AssignWithACountReservesAtOnce) {
  Entries e(30);
  TListOfEntries source;
  for (TDataEntry* x : e.refs) source.Add(x);
  TListOfEntries list;
  list.Add(e.refs[0]);
  list.Assign(&source);
  EXPECT_EQ(list.Count(), 31);
  EXPECT_EQ(list.Capacity(), 31);
  // Assigning from a null enumerable leaves the list as it was.
  list.Assign(static_cast<TEnumerable<TDataEntry*>*>(nullptr));
  EXPECT_EQ(list.Count(), 31);
}

// A plain TList of TObject* mixes entries with a stream. CreateAndAssign keeps only the data
// entries, so the stream in the middle is skipped and the order of the rest holds.
TEST(TListOfEntries, PlainListsGiveOnlyTheirEntries) {
  Entries e(3);
  TMemoryStream other;
  TList<TObject*> plain;
  plain.Add(e.refs[0]);
  plain.Add(&other);
  plain.Add(e.refs[2]);
  auto list = TListOfEntries::CreateAndAssign(&plain);
  EXPECT_EQ(list->ToArray(), (std::vector<TDataEntry*>{e.refs[0], e.refs[2]}));

  auto exported = list->CreateList();
  EXPECT_EQ(exported->ToArray(), (std::vector<TObject*>{e.refs[0], e.refs[2]}));
  // Passing a null target returns without effect.
  list->ExportToList(nullptr);

  // A single entry gives a list of one and a null entry gives an empty list. First on an empty
  // list gives null rather than failing.
  EXPECT_EQ(TListOfEntries::CreateAndAssign(e.refs[1])->Count(), 1);
  EXPECT_EQ(TListOfEntries::CreateAndAssign(static_cast<TDataEntry*>(nullptr))->Count(), 0);
  EXPECT_EQ(TListOfEntries().First(), nullptr);
  EXPECT_EQ(list->First(), e.refs[0]);
}

// a and c differ only in ASCII case. With folding on, the first match in list order, a, wins.
// Without folding only the exact spelling matches.
TEST(TListOfEntries, Finds) {
  auto a = Entry("ReadMe.TXT");
  auto b = Entry("Ärger");
  auto c = Entry("readme.txt");
  TListOfEntries list;
  for (TDataEntry* x : {static_cast<TDataEntry*>(a.get()), static_cast<TDataEntry*>(b.get()),
                        static_cast<TDataEntry*>(c.get())}) {
    list.Add(x);
  }
  EXPECT_EQ(list.FindEntryByName("readme.txt", false), c.get());
  EXPECT_EQ(list.FindEntryByName("README.txt", true), a.get());
  EXPECT_EQ(list.FindEntryByName("README.txt", false), nullptr);
  EXPECT_EQ(list.FindEntryByName("ärger", true), nullptr);  // only ASCII letters fold
  EXPECT_EQ(list.FindEntryById(b->ID()), b.get());
  EXPECT_EQ(list.FindEntryById(-5), nullptr);

  // FindEntryBySortedID relies on the list being ordered by ID, so the Sort has to come first.
  list.Sort(CompareEntriesByID);
  for (TDataEntry* x : list) EXPECT_EQ(list.FindEntryBySortedID(x->ID()), x);
  // Adding 2^32 gives an ID whose low 32 bits equal a's, so this shows the lookup compares the
  // full 64-bit value.
  EXPECT_EQ(list.FindEntryBySortedID(int64_t{a->ID()} + (int64_t{1} << 32)), nullptr);
}

TEST(TListOfEntries, FiltersRemoveWithoutFreeing) {
  Entries e(10);
  TListOfEntries list;
  for (TDataEntry* x : e.refs) list.Add(x);
  // The last character of e0..e9 is a digit, and since '0' has an even code, each digit's parity
  // is its code's parity, so e0, e2, e4, e6 and e8 pass.
  const TEntryFilter even = [](TDataEntry* x) { return x->EntryName().back() % 2 == 0; };
  EXPECT_EQ(list.CountEntries(even), 5);
  // RemoveEntries keeps the entries the filter accepts and removes the rest. That is why five
  // remain and e0, which passes, is still first.
  list.RemoveEntries(even);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.First(), e.refs[0]);
  // A filter that accepts nothing empties the list.
  list.RemoveEntries([](TDataEntry*) { return false; });
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(e.owned[3]->EntryName(), "e3");  // still alive
}

// The entries are released from their unique_ptrs, so the list is their only holder. The null
// placeholder must be passed over when the items are freed.
TEST(TListOfEntries, ClearAndFreeItemsFreesTheEntries) {
  TListOfEntries list;
  for (int i = 0; i < 3; ++i) list.Add(Entry("x").release());
  *list.AddEntry() = nullptr;
  list.ClearAndFreeItems();  // the sanitizer reports a leak otherwise
  EXPECT_EQ(list.Count(), 0);
}

// Each entry's SetTZBiases records the progress position at the moment it runs, so the test sees
// when the list advances the progress.
TEST(TListOfEntries, ApplyTZBiasesReportsEvery10000Entries) {
  class TBiasEntry : public TValueEntry {
   public:
    TPAC* FProgress = nullptr;
    std::set<int64_t>* FSeen = nullptr;
    int FCalls = 0;
    // The override counts its calls and records the current progress position, so each entry's
    // treatment and the timing of progress updates can be checked.
    void SetTZBiases(bool a_use_dst) override {
      ++FCalls;
      FSeen->insert(FProgress->CurrentPosition());
    }
  };
  TPAC progress;
  std::set<int64_t> seen;
  std::vector<std::unique_ptr<TBiasEntry>> owned;
  TListOfEntries list;
  for (int i = 0; i < 25000; ++i) {
    owned.push_back(NewEntry<TBiasEntry>());
    owned.back()->FProgress = &progress;
    owned.back()->FSeen = &seen;
    list.Add(owned.back().get());
  }
  list.ApplyTZBiases(&progress);
  EXPECT_EQ(progress.Max(), 25000);
  // The set keeps only distinct positions. Seeing exactly 0, 10000 and 20000 means the position
  // changes once per 10000 entries and is already updated when entries 0, 10000 and 20000 are
  // reached. For 25000 entries that gives three values.
  EXPECT_EQ(seen, (std::set<int64_t>{0, 10000, 20000}));
  for (const auto& x : owned) ASSERT_EQ(x->FCalls, 1);
  // Without a progress object the biases are still applied, so entry 5 is called a second time.
  list.ApplyTZBiases(nullptr);
  EXPECT_EQ(owned[5]->FCalls, 2);
  // An empty list with a progress object returns without calling anything.
  TListOfEntries().ApplyTZBiases(&progress);
}

TEST(EnumerableEntryCount, BySource) {
  Entries e(4);
  TListOfEntries list;
  for (TDataEntry* x : e.refs) list.Add(x);
  TUncounted uncounted(e.refs);
  TDataEntryEnumerableWrapper single(e.refs[0]);
  TDataEntryEnumerableWrapper over_list(&list);
  TDataEntryEnumerableWrapper given(&uncounted, 17);
  EXPECT_EQ(EnumerableEntryCount(nullptr), 0);
  EXPECT_EQ(EnumerableEntryCount(&list), 4);
  EXPECT_EQ(EnumerableEntryCount(&uncounted), -1);
  EXPECT_EQ(EnumerableEntryCount(&single), 1);
  EXPECT_EQ(EnumerableEntryCount(&over_list), 4);
  EXPECT_EQ(EnumerableEntryCount(&given), 17);
  EXPECT_EQ(single.ToArray(), std::vector<TDataEntry*>{e.refs[0]});
  EXPECT_EQ(over_list.ToArray(), e.refs);
  EXPECT_EQ(given.ToArray(), e.refs);
}

TEST(TDataEntryEnumerableWrapper, AnEnumeratorSourceIsOwnedOnceAndWalkedOnce) {
  Entries e(3);
  TListOfEntries list;
  for (TDataEntry* x : e.refs) list.Add(x);
  TDataEntryEnumerableWrapper wrapper(list.TQuickSortList::GetEnumerator(), 3);
  EXPECT_EQ(wrapper.Count(), 3);
  {
    auto first = wrapper.GetEnumerator();
    ASSERT_TRUE(first->MoveNext());
    EXPECT_EQ(first->Current(), e.refs[0]);
  }  // the caller frees what it got; the source lives on
  auto second = wrapper.GetEnumerator();
  ASSERT_TRUE(second->MoveNext());
  EXPECT_EQ(second->Current(), e.refs[1]);

  TDataEntryEnumerableWrapper from_record(TEnumerableRecord<TDataEntry*>::New(&list, false), 3);
  EXPECT_EQ(from_record.ToArray(), e.refs);
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

// The list finds each folder's zones once; every entry gets the biases its own SetTZBiases
// gives it, whatever zones (named, reserved, unnamed) stand where above it.
TEST(TListOfEntries, ApplyTZBiasesGivesEachEntryItsOwnBiases) {
  // Builds a zone value with only a name and a bias in minutes. These two fields are what the
  // chain below varies.
  const auto zone = [](const char* name, int32_t bias) {
    TPLTimeZone z;
    z.TimeZoneName = name;
    z.FullTimeZone.Bias = bias;
    return z;
  };
  const uint64_t summer = 132695712000000000;  // 2021-07-01 UTC
  std::vector<std::unique_ptr<TDataEntry>> owned;
  TListOfEntries list;
  // The list only references each entry, while owned keeps it alive. The returned pointer serves
  // as the parent of later entries.
  const auto add = [&](std::unique_ptr<TDataEntry> e) {
    list.Add(e.get());
    owned.push_back(std::move(e));
    return owned.back().get();
  };
  const auto zoned = [&](TDataEntry* parent, const TPLTimeZone& z) {
    auto e = NewActualEntry<TExtendedDataEntry>(parent, "zone");
    e->SetTimeZoneInfo(z);
    return add(std::move(e));
  };
  // Each file gets one stamp marked UTC or local and a modified stamp preset to a 900-second bias.
  // Both are overwritten when biases are applied.
  const auto file = [&](TDataEntry* parent, bool utc) {
    auto e = NewActualEntry<TActualEntry>(parent, "f");
    e->CreatedStamp().SetFileTime(summer);
    e->CreatedStamp().SetUTC(utc);
    e->ModifiedStamp().SetFileTime(summer);
    e->ModifiedStamp().SetBiasSeconds(900);
    return add(std::move(e));
  };
  // The chain runs from a named zone, through a reserved name and an empty name, down to a second
  // named zone. Files sit under each of the four levels.
  TDataEntry* top = zoned(nullptr, zone("UTC+1", -60));
  TDataEntry* reserved = zoned(top, zone(std::string(kZoneNameUnknown).c_str(), 120));
  TDataEntry* unnamed = zoned(reserved, zone("", 240));
  TDataEntry* behind = zoned(unnamed, zone("UTC-5", 300));
  for (TDataEntry* parent : {top, reserved, unnamed, behind}) {
    file(parent, true);
    file(parent, false);
  }
  // A reserved-name zone with nothing above it, and a file with no parent at all, cover entries
  // that have no usable zone above them.
  TDataEntry* lone_reserved = zoned(nullptr, zone(std::string(kZoneNameNotSet).c_str(), 60));
  file(lone_reserved, true);
  file(nullptr, false);
  // Deep: a chain of plain folders under a zone.
  TDataEntry* at = behind;
  // Fifty plain folders under the last zone: the zone must still be found from an entry far below
  // it.
  for (int i = 0; i < 50; ++i) at = add(NewActualEntry<TActualEntry>(at, "d"));
  file(at, true);

  // The expected stamps come from calling each entry's own SetTZBiases directly, in creation
  // order, so parents are handled before their children.
  std::vector<uint64_t> expected;
  for (const auto& e : owned) {
    e->SetTZBiases(true);
    for (const TPLDateTime* stamp : {e->CreatedPL(), e->ModifiedPL()}) {
      expected.push_back(stamp->FDTData);
    }
  }
  // Every bias is reset to 0, so the list's pass must compute them again and cannot merely leave
  // the expected values standing.
  for (const auto& e : owned) {
    if (auto* actual = dynamic_cast<TActualEntry*>(e.get())) {
      actual->CreatedStamp().SetBiasSeconds(0);
      actual->ModifiedStamp().SetBiasSeconds(0);
    }
  }
  // A null progress object: biases are applied with no reporting.
  list.ApplyTZBiases(nullptr);
  std::vector<uint64_t> got;
  for (const auto& e : owned) {
    for (const TPLDateTime* stamp : {e->CreatedPL(), e->ModifiedPL()})
      got.push_back(stamp->FDTData);
  }
  EXPECT_EQ(got, expected);
  // Not all the same: the zones above made a difference.
  EXPECT_NE(std::set<uint64_t>(expected.begin(), expected.end()).size(), 1u);
  // The list is cleared first so it holds no pointers to freed entries. owned is then emptied from
  // the back, because children were added after their parents.
  list.Clear();
  // Children first: an entry's parent must outlive it.
  while (!owned.empty()) owned.pop_back();
}

}  // namespace
}  // namespace ds
