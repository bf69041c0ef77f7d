/*
 * Implements TListOfEntries, a list of TDataEntry pointers with bulk assignment, lookups by ID or
 * name, filtering, export, and a pass that applies time zone biases along the entry tree. It also
 * implements TDataEntryEnumerableWrapper, which presents an enumerable, an enumerator, a record or
 * a single entry together with a count. Assign sizes the list from EnumerableEntryCount when the
 * source reports a count and grows in widening steps when it cannot. ApplyTZBiases walks the list
 * once and asks a per-call ZoneChains cache for each entry's zone bounds; the cache memoises every
 * ancestor's chain, so a shared folder is resolved once.
 */
#include "entries/data/ListOfEntries.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "entries/time/timezonedefs.h"
#include "foundation/system/ProgramActivity.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Forwards to an enumerator its wrapper keeps.
class ForwardingEnumerator : public TEnumerator<TDataEntry*> {
 public:
  // Keeps only a pointer, so destroying the forwarder leaves the wrapper's enumerator alive, and
  // every forwarder handed out advances the same underlying position.
  explicit ForwardingEnumerator(TEnumerator<TDataEntry*>& target) : FTarget(&target) {}
  bool MoveNext() override { return FTarget->MoveNext(); }
  TDataEntry* Current() const override { return FTarget->Current(); }

 private:
  TEnumerator<TDataEntry*>* FTarget;  // not owned
};

}  // namespace

const ClassInfo& TListOfEntries::StaticClass() {
  // Built once, on the first call.
  static const ClassInfo info{"DataEntry.TListOfEntries", "TListOfEntries", &TObject::StaticClass(),
                              nullptr};
  return info;
}

std::unique_ptr<TListOfEntries> TListOfEntries::CreateAndAssign(TEnumerable<TDataEntry*>* value) {
  auto list = std::make_unique<TListOfEntries>();
  list->Assign(value);
  return list;
}

std::unique_ptr<TListOfEntries> TListOfEntries::CreateAndAssign(TDataEntry* value) {
  auto list = std::make_unique<TListOfEntries>();
  // A null entry yields an empty list rather than one holding null.
  if (value != nullptr) list->Add(value);
  return list;
}

std::unique_ptr<TListOfEntries> TListOfEntries::CreateAndAssign(const TList<TObject*>* value) {
  auto list = std::make_unique<TListOfEntries>();
  list->Assign(value);
  return list;
}

void TListOfEntries::Assign(TEnumerable<TDataEntry*>* value) {
  if (value == nullptr) return;
  // A result of -1 means the source cannot tell its size in advance.
  const int32_t n = EnumerableEntryCount(value);
  auto at_least = [this](int64_t capacity) {
    // Capacity is clamped to INT32_MAX and is never shrunk by this helper.
    const auto wanted = static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX));
    if (Capacity() < wanted) SetCapacity(wanted);
  };
  if (n == -1) {
    // With no count, room for 100 more entries is reserved up front.
    at_least(int64_t{Count()} + 100);
  } else {
    at_least(int64_t{Count()} + n);
  }
  auto enumerator = value->GetEnumerator();
  for (int64_t i = 0; enumerator->MoveNext(); ++i) {
    // Without a count, a full list grows by a step that widens as the source proves long, so
    // a long list is not regrown entry by entry.
    if (n == -1 && Capacity() == Count()) {
      // Example: when i is 1500 and the list is full, it gains 1000 slots; past index 10000 it
      // gains 10000 at a time.
      const int32_t step = i > 10000 ? 10000 : (i > 1000 ? 1000 : 100);
      at_least(int64_t{Count()} + step);
    }
    Add(enumerator->Current());
  }
  // Nulls are then removed from the whole list, including any that were there before this call; a
  // counted source keeps its nulls.
  if (n == -1) std::erase(FItems, nullptr);
}

void TListOfEntries::Assign(const TList<TObject*>* value) {
  if (value == nullptr || value->Count() == 0) return;
  const int64_t wanted = int64_t{Count()} + value->Count();
  // Room is reserved for every object, although only objects that are TDataEntry instances are
  // added; the others are skipped without error.
  if (Capacity() < wanted) SetCapacity(static_cast<int32_t>(std::min<int64_t>(wanted, INT32_MAX)));
  for (int32_t i = 0; i < value->Count(); ++i) {
    if (auto* entry = dynamic_cast<TDataEntry*>((*value)[i])) Add(entry);
  }
}

TDataEntry** TListOfEntries::AddEntry() {
  // Adds a null slot and returns its address, so the caller can store the entry in place.
  const int32_t index = Add(nullptr);
  return &FItems[static_cast<size_t>(index)];
}

void TListOfEntries::ClearAndFreeItems() {
  // std::exchange nulls each slot before its entry is deleted, so the list never points at a freed
  // entry; Clear then drops the slots.
  for (TDataEntry*& entry : FItems)
    std::unique_ptr<TDataEntry> release(std::exchange(entry, nullptr));
  Clear();
}

TDataEntry* TListOfEntries::FindEntryById(int32_t id) const {
  // Linear search that skips nulls; the first entry with the ID wins.
  for (TDataEntry* entry : FItems) {
    if (entry != nullptr && entry->ID() == id) return entry;
  }
  return nullptr;
}

TDataEntry* TListOfEntries::FindEntryBySortedID(int64_t an_id) const {
  // Requires entries sorted by ascending ID. A null entry counts as INT64_MIN, so nulls must sit
  // at the front. Example: with 10 entries, lo 0 and hi 9 give mid 4; an ID there below an_id
  // moves lo to 5.
  int32_t lo = 0, hi = Count() - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const TDataEntry* entry = FItems[static_cast<size_t>(mid)];
    const int64_t id = entry != nullptr ? entry->ID() : INT64_MIN;
    if (id == an_id) return FItems[static_cast<size_t>(mid)];
    if (id < an_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return nullptr;
}

TDataEntry* TListOfEntries::FindEntryByName(std::string_view a_name, bool case_insensitive) const {
  for (TDataEntry* entry : FItems) {
    if (entry == nullptr) continue;
    const std::string name = entry->EntryName();
    // Whole names are compared; case_insensitive folds ASCII letters only.
    if (case_insensitive ? AsciiEqualNoCase(name, a_name) : name == a_name) return entry;
  }
  return nullptr;
}

std::unique_ptr<TList<TObject*>> TListOfEntries::CreateList() const {
  auto list = std::make_unique<TList<TObject*>>();
  ExportToList(list.get());
  return list;
}

void TListOfEntries::ExportToList(TList<TObject*>* a_list) const {
  if (a_list == nullptr) return;
  // Entries are appended after a_list's own items. The sum is done in 64 bits, so it cannot
  // overflow before the clamp.
  const int64_t wanted = int64_t{a_list->Count()} + Count();
  if (a_list->Capacity() < wanted) {
    a_list->SetCapacity(static_cast<int32_t>(std::min<int64_t>(wanted, INT32_MAX)));
  }
  // Null slots are copied too.
  for (TDataEntry* entry : FItems) a_list->Add(entry);
}

void TListOfEntries::RemoveEntries(const TEntryFilter& filter) {
  // The filter selects what stays: entries for which it returns false are removed, and the rest
  // keep their order.
  std::erase_if(FItems, [&](TDataEntry* entry) { return !filter(entry); });
}

int32_t TListOfEntries::CountEntries(const TEntryFilter& filter) const {
  // Counts entries for which the filter returns true; null slots are passed to it as well.
  return static_cast<int32_t>(std::count_if(FItems.begin(), FItems.end(), filter));
}

namespace {

// The zones above the entries of a tree, found once per folder: a tree of thousands of
// levels costs its entries, not its entries times its depth.
class ZoneChains {
 public:
  // What GetTZoneBounds gives the entry.
  void BoundsOf(const TDataEntry& entry, PPLTimeZone& top_most, PPLTimeZone& closest) {
    // The chain starts at the parent, so the entry's own zone counts for closest but never for
    // top_most.
    const Chain above = ChainAt(entry.Parent());
    const PPLTimeZone own = entry.EntryTimeZone();
    // The entry's own zone is taken even when its name is empty, while zones above must have a
    // name.
    closest = own != nullptr ? own : above.nearest;
    // Example: an entry with no zone, in a folder with zone "A", under a root with non-reserved
    // zone "R", gets closest A and top_most R. With no usable zone above, top_most equals closest.
    top_most = above.highest != nullptr ? above.highest : closest;
  }

 private:
  // At and above an entry: the nearest zone with a name, and the highest whose name is
  // neither empty nor reserved.
  struct Chain {
    PPLTimeZone nearest = nullptr;
    PPLTimeZone highest = nullptr;
  };

  static PPLTimeZone ZoneOf(const TBaseEntry* e) {
    const auto* entry = dynamic_cast<const TDataEntry*>(e);
    const PPLTimeZone zone = entry != nullptr ? entry->EntryTimeZone() : nullptr;
    // Entries that are not data entries, and zones with an empty name, count as no zone.
    return zone != nullptr && !zone->TimeZoneName.empty() ? zone : nullptr;
  }

  Chain ChainAt(const TBaseEntry* e) {
    if (e == nullptr) return {};
    // Cached chains make every further entry of the same folder a single lookup.
    if (const auto it = FKnown.find(e); it != FKnown.end()) return it->second;
    // Up to the first known ancestor, then down again, in loops (no recursion as deep as the
    // tree).
    std::vector<const TBaseEntry*> path;
    Chain above;
    // Walks up, recording uncached ancestors from e upward, until a cached one supplies the
    // starting chain.
    for (const TBaseEntry* a = e; a != nullptr; a = a->Parent()) {
      if (const auto it = FKnown.find(a); it != FKnown.end()) {
        above = it->second;
        break;
      }
      path.push_back(a);
    }
    // Goes back down from the topmost uncached ancestor, so each node extends its parent's chain.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const PPLTimeZone zone = ZoneOf(*it);
      Chain here = above;
      if (zone != nullptr) {
        here.nearest = zone;
        // highest is set only while nothing above has one, so it stays at the topmost non-reserved
        // zone; a reserved name can still become nearest.
        if (above.highest == nullptr && !IsReservedZoneName(zone->TimeZoneName)) {
          here.highest = zone;
        }
      }
      // Every node on the path is cached, not only e.
      FKnown.emplace(*it, here);
      above = here;
    }
    return above;
  }

  // Keyed by entry address; the cache lives only for one ApplyTZBiases call.
  std::unordered_map<const TBaseEntry*, Chain> FKnown;
};

}  // namespace

void TListOfEntries::ApplyTZBiases(TPAC* progress) {
  // An empty list returns before any progress is initialised.
  if (Count() == 0) return;
  if (progress != nullptr) progress->Initialize(Count(), kApplyTZBiasesMessage);
  // A new cache is built per call, so changes to the tree between calls are seen.
  ZoneChains chains;
  for (int32_t i = 0; i < Count(); ++i) {
    if (TDataEntry* entry = FItems[static_cast<size_t>(i)]) {
      PPLTimeZone top_most = nullptr;
      PPLTimeZone closest = nullptr;
      chains.BoundsOf(*entry, top_most, closest);
      entry->SetTZBiasesWithin(top_most, closest, true);
    }
    // Progress is set at index 0 and at every 10000th entry, not at each entry.
    if (progress != nullptr && i % 10000 == 0) progress->SetCurrentPosition(i);
  }
}

int32_t EnumerableEntryCount(TEnumerable<TDataEntry*>* value) {
  // Null counts as 0 entries, and a list or counted enumerable reports its Count. Any other source
  // gives -1, which Assign reads as unknown.
  if (value == nullptr) return 0;
  if (auto* list = dynamic_cast<TList<TDataEntry*>*>(value)) return list->Count();
  if (auto* counted = dynamic_cast<TCountEnumerable<TDataEntry*>*>(value)) return counted->Count();
  return -1;
}

// ---- Counted wrapper --------------------------------------------------------------------

TDataEntryEnumerableWrapper::TDataEntryEnumerableWrapper(TEnumerable<TDataEntry*>* value,
                                                         int32_t count)
    : FCount(count), FEnumerable(value), FSource(Source::kEnumerable) {}

TDataEntryEnumerableWrapper::TDataEntryEnumerableWrapper(
    std::unique_ptr<TEnumerator<TDataEntry*>> value, int32_t count)
    : FCount(count), FEnumerator(std::move(value)), FSource(Source::kEnumerator) {}

TDataEntryEnumerableWrapper::TDataEntryEnumerableWrapper(TEnumerableRecord<TDataEntry*> value,
                                                         int32_t count)
    : FCount(count), FEnumRec(std::move(value)), FSource(Source::kRecord) {}

// The count is fixed when the wrapper is built; entries added to the list later are enumerated but
// not counted.
TDataEntryEnumerableWrapper::TDataEntryEnumerableWrapper(TListOfEntries* value)
    : FCount(value != nullptr ? value->Count() : 0),
      FEnumerable(value),
      FSource(Source::kEnumerable) {}

// A single entry always counts as 1, even when it is null.
TDataEntryEnumerableWrapper::TDataEntryEnumerableWrapper(TDataEntry* value)
    : FCount(1), FSingle(value), FSource(Source::kSingle) {}

TDataEntryEnumerableWrapper::TDataEntryEnumerableWrapper(TCountEnumerable<TDataEntry*>* value)
    : FCount(value != nullptr ? value->Count() : 0),
      FEnumerable(value),
      FSource(Source::kEnumerable) {}

std::unique_ptr<TEnumerator<TDataEntry*>> TDataEntryEnumerableWrapper::DoGetEnumerator() {
  switch (FSource) {
    case Source::kEnumerable:
      // A null source yields an empty enumerator.
      if (FEnumerable == nullptr) return std::make_unique<EmptyEnumerator<TDataEntry*>>();
      return FEnumerable->GetEnumerator();
    case Source::kEnumerator:
      if (FEnumerator == nullptr) return std::make_unique<EmptyEnumerator<TDataEntry*>>();
      // The wrapper keeps ownership of its enumerator and callers get a forwarder, so a second
      // enumeration continues where the last one stopped rather than restarting.
      return std::make_unique<ForwardingEnumerator>(*FEnumerator);
    case Source::kRecord:
      return FEnumRec.GetEnumerator();
    case Source::kSingle:
    default:
      return std::make_unique<TSingleEnum<TDataEntry*>>(FSingle);
  }
}

}  // namespace ds
