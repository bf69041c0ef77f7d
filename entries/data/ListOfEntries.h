#pragma once
// ListOfEntries: the sortable list in which entries travel (children lists, search results,
// reader outputs), and a wrapper that gives any source of entries a count. A list holds
// references (freeing it frees no entry) and takes no lock: a data entry changes its children
// list under the list's monitor; other lists belong to the thread that builds them.
//   list.Assign(&source);  list.Sort(CompareEntriesFoldersFirst);
//   TDataEntry* readme = list.FindEntryByName("README", /*case_insensitive=*/true);
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "entries/data/DataEntry.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/system/Sync.h"

namespace ds {

class TPAC;

// Answers whether an entry is wanted.
using TEntryFilter = std::function<bool(TDataEntry*)>;

class TListOfEntries : public TQuickSortList<TDataEntry*>, public TObject {
 public:
  TListOfEntries() = default;

  // A new list holding the entries of value (an enumerable of entries, one entry when not
  // null, or the data entries of a plain list).
  static std::unique_ptr<TListOfEntries> CreateAndAssign(TEnumerable<TDataEntry*>* value);
  static std::unique_ptr<TListOfEntries> CreateAndAssign(TDataEntry* value);
  static std::unique_ptr<TListOfEntries> CreateAndAssign(const TList<TObject*>* value);

  // Appends every entry of value; nothing for null. The capacity is reserved at once when
  // value tells its count; otherwise room for 100 more is made first, a full list grows by
  // 100 entries from the item with index 101 on, by 1000 from 1001 and by 10000 from 10001,
  // and afterwards every null item of the whole list is removed.
  void Assign(TEnumerable<TDataEntry*>* value);
  // Appends the items of value that are data entries, in order; others are skipped.
  void Assign(const TList<TObject*>* value);

  // Appends a null item and returns its place, for the caller to fill. The place is valid
  // until the list next grows.
  TDataEntry** AddEntry();
  // Frees every entry of the list, then empties it.
  void ClearAndFreeItems();

  // The first entry with that id in list order; null when none.
  TDataEntry* FindEntryById(int32_t id) const;
  // Binary search by ascending id in a list sorted so; an unsorted list may miss, never fails.
  TDataEntry* FindEntryBySortedID(int64_t an_id) const;
  // The first entry whose EntryName equals a_name, exactly or ignoring the case of the ASCII
  // letters; null when none.
  TDataEntry* FindEntryByName(std::string_view a_name, bool case_insensitive) const;

  // A new plain list of the entries, owned by the caller.
  std::unique_ptr<TList<TObject*>> CreateList() const;
  // Appends the entries to a_list in list order; nothing for null.
  void ExportToList(TList<TObject*>* a_list) const;
  // The first entry; null for an empty list.
  TDataEntry* First() const { return Count() > 0 ? FItems.front() : nullptr; }
  // Keeps the entries filter accepts, in order; the others are removed, not freed.
  void RemoveEntries(const TEntryFilter& filter);
  int32_t CountEntries(const TEntryFilter& filter) const;
  // SetTZBiases(true) on every entry; with a progress object, Initialize(count, text) first
  // and the position every 10000 entries. Nothing for an empty list. The zones above the
  // entries are looked up once per folder, so a deep tree costs its entries.
  void ApplyTZBiases(TPAC* progress);

  // The list's monitor; a data entry holds it while it changes its children.
  Monitor& ObjectMonitor() const { return FLock; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  mutable Monitor FLock;
};

// The progress text of ApplyTZBiases.
inline constexpr const char* kApplyTZBiasesMessage = "Applying time zone biases";

// The number of entries a source gives: 0 for null, the count of a list or of a counted
// enumerable, -1 when it cannot tell.
int32_t EnumerableEntryCount(TEnumerable<TDataEntry*>* value);

// A source of entries with a count: an enumerable, an enumerator (owned), an enumerable
// record, a list, a single entry or a counted enumerable. The wrapper owns what it was given
// to own and frees it exactly once; each GetEnumerator hands out a new enumerator the caller
// owns. An enumerator source can be walked only once: later enumerators continue where the
// first stopped. It is an object, so that an event can carry it as its payload.
class TDataEntryEnumerableWrapper : public TCountEnumerable<TDataEntry*>, public TObject {
 public:
  TDataEntryEnumerableWrapper(TEnumerable<TDataEntry*>* value, int32_t count);
  TDataEntryEnumerableWrapper(std::unique_ptr<TEnumerator<TDataEntry*>> value, int32_t count);
  TDataEntryEnumerableWrapper(TEnumerableRecord<TDataEntry*> value, int32_t count);
  explicit TDataEntryEnumerableWrapper(TListOfEntries* value);
  explicit TDataEntryEnumerableWrapper(TDataEntry* value);
  explicit TDataEntryEnumerableWrapper(TCountEnumerable<TDataEntry*>* value);

  int32_t Count() const override { return FCount; }

 protected:
  std::unique_ptr<TEnumerator<TDataEntry*>> DoGetEnumerator() override;

 private:
  int32_t FCount;
  TEnumerable<TDataEntry*>* FEnumerable = nullptr;        // not owned
  std::unique_ptr<TEnumerator<TDataEntry*>> FEnumerator;  // owned
  TEnumerableRecord<TDataEntry*> FEnumRec;
  TDataEntry* FSingle = nullptr;
  enum class Source { kEnumerable, kEnumerator, kRecord, kSingle } FSource;
};

}  // namespace ds
