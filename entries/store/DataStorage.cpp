#include "entries/store/DataStorage.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "entries/data/EntryExtensions.h"
#include "entries/data/VirtualEntries.h"
#include "entries/store/DataStores.h"
#include "foundation/system/Sync.h"
#include "foundation/text/FileMasks.h"
#include "foundation/trace/UDebug.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

using PRBNode = TVersionedEntryList::PRBNode;

bool IsDeleted(const TDataEntry* entry) { return entry->UpdateState().Contains(ufDeleted); }
bool IsShared(const TDataEntry* entry) { return entry->UpdateState().Contains(ufShared); }
bool HasStatus(const TDataEntry* entry, TDataStatus status) {
  return entry->Status().Contains(status);
}

int32_t CompareInt32(const int32_t& a, const int32_t& b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The id of a proxy's base entry, the order of the proxy list; proxies without one first.
int64_t BaseIdOf(TDataEntry* proxy) {
  TBaseEntry* base = proxy->BaseEntry();
  return base != nullptr && base != proxy ? base->ID() : std::numeric_limits<int64_t>::min();
}

int32_t CompareByBaseId(TDataEntry* const& a, TDataEntry* const& b) {
  const int64_t ka = BaseIdOf(a), kb = BaseIdOf(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// A stand-in entry that sorts where an entry of that parent, name, hash, numbering and id
// would: the probe of the searches that look for a place rather than an entry.
class TSearchKey : public TDataEntry {
 public:
  TSearchKey(TBaseEntry* parent, std::string name, int64_t hash, bool numeric, int32_t id)
      : FName(std::move(name)), FHash(hash) {
    SetParent(parent);
    if (numeric) StatusField().Include(dstNumericHash);
    SetBatesID(id);
  }
  std::string EntryName() const override { return FName; }
  int64_t EntryNameHash() const override { return FHash; }
  int64_t LogicalSize() const override { return 0; }
  void SetLogicalSize(int64_t) override {}
  int64_t PhysicalSize() const override { return 0; }
  void SetPhysicalSize(int64_t) override {}
  int64_t ParentLocation() const override { return 0; }
  void SetParentLocation(int64_t) override {}
  void SetAccessed(TDateTime) override {}
  void SetCreated(TDateTime) override {}
  void SetDeletedTime(TDateTime) override {}
  void SetModified(TDateTime) override {}

 private:
  std::string FName;
  int64_t FHash;
};

// The key that sorts right after entry's whole subtree and before its next sibling; null
// when entry's id leaves no room after it.
std::unique_ptr<TSearchKey> KeyAfterSubtree(TDataEntry* entry) {
  if (entry->ID() == std::numeric_limits<int32_t>::max()) return nullptr;
  return std::make_unique<TSearchKey>(entry->Parent(), entry->EntryName(), entry->EntryNameHash(),
                                      HasStatus(entry, dstNumericHash), entry->ID() + 1);
}

bool NamesMatch(std::string_view a, std::string_view b, bool case_sensitive) {
  return case_sensitive ? a == b : AsciiEqualNoCase(a, b);
}

// Marks the store modified when the scope ends, whatever way it ends, when told to.
class ModifiedMark {
 public:
  explicit ModifiedMark(TDataStoreBase& store) : FStore(store) {}
  ~ModifiedMark() {
    if (FMark) FStore.SetLoadSaveState(assModified);
  }
  void Set() { FMark = true; }

 private:
  TDataStoreBase& FStore;
  bool FMark = false;
};

}  // namespace

// ---- Versioned tree ---------------------------------------------------------------------

TVersionedEntryList::TVersionedEntryList(int32_t version, bool owns_values)
    : TRBTree<TDataEntry*>(
          [](TDataEntry* const& a, TDataEntry* const& b) { return CompareEntriesByName(a, b); }),
      FVersion(version) {
  SetOwnsValues(owns_values);
}

void TVersionedEntryList::FreeValue(TDataEntry*& value) {
  // An entry shared with another store is that store's to keep.
  if (value != nullptr && !IsShared(value)) ReleaseOwnedObject(value);
}

// ---- Construction -----------------------------------------------------------------------

const DataStoreClassInfo& TDataStore::StaticClass() {
  static const DataStoreClassInfo info = MakeDataStoreClassInfo<TDataStore>(
      "DataStorage.TDataStore", "TDataStore", &TDataStoreBase::StaticClass());
  return info;
}

TDataStore::TDataStore(std::string_view a_name, std::string_view alias, TDataStores* registry)
    : TDataStoreBase(a_name, alias, registry),
      FEntryList(std::make_unique<TVersionedEntryList>(0, true)),
      FIDIndex(CompareInt32, [](TDataEntry* const& entry) { return entry->ID(); }),
      FVirtualParentedEntries(TComparison<TDataEntry*>(CompareByBaseId)) {}

void TDataStore::Init() {
  // The debug event of Add: the class name, then the name of this class's operation.
  FAddEventName = std::string(ClassName()) + "TDataStore.Add";
  TDataStoreBase::Init();
}

TDataStore::~TDataStore() {
  // Nothing here is meant to throw. Should something (no memory, a lock that fails), a store
  // not yet forgotten or cleared may still be reached by the registry or a reader, so the
  // process ends, as it does for any exception that leaves a destructor.
  try {
    SetUseBroadcastSystem(false);
    Registry().ForgetStore(*this);
    TDataStore::Clear();  // in a destructor, this class's Clear is what runs anyway
    std::scoped_lock lock(FWriteLock);
    FreeRetired();
  } catch (...) {
    std::terminate();
  }
}

std::unique_ptr<ds::TEnumerator<TDataEntry*>> TDataStore::DoGetEnumerator() {
  return std::make_unique<TEnumerator>(*this, nullptr, false);
}

TEnumerableRecord<TDataEntry*> TDataStore::ChildEnumerator(TDataEntry* parent, bool recursive) {
  return TEnumerableRecord<TDataEntry*>::New(
      TGetEnumeratorFunction<TDataEntry*>([this, parent, recursive] {
        return std::unique_ptr<ds::TEnumerator<TDataEntry*>>(
            std::make_unique<TEnumerator>(*this, parent, recursive));
      }));
}

TDataStore* TDataStore::FindInstance() const {
  return dynamic_cast<TDataStore*>(Registry().DataStoreByClass(ClassName()));
}

// ---- Events -----------------------------------------------------------------------------

void TDataStore::EntriesDeleted(TListOfEntries* list) {
  BroadcastEvent(TDataEventRecord::New(etDelete, stDataStore, this, list, false));
}

void TDataStore::EntriesAdded(TListOfEntries* list) {
  BroadcastEvent(TDataEventRecord::New(etAdd, stDataStore, this, list, false));
}

void TDataStore::EntryMoved(TDataEntry* entry, TDataEntry* old_parent, TDataEntry* new_parent) {
  BroadcastEvent(TDataEventRecord::New(
      etMove, stDataStore, this, entry, false,
      {static_cast<TObject*>(old_parent), static_cast<TObject*>(new_parent)}));
}

// ---- Versions ---------------------------------------------------------------------------

TVersionedEntryList* TDataStore::LiveTree() const {
  std::scoped_lock lock(FWriteLock);
  return FEntryList.get();
}

int32_t TDataStore::CurrentVersion() const {
  std::scoped_lock lock(FWriteLock);
  return FChangesEntryList.empty() ? FEntryList->Version() : FChangesEntryList.back()->Version();
}

TVersionedEntryList* TDataStore::TargetTree(int32_t max_read_version) {
  if (max_read_version < 0) return FEntryList.get();
  for (const auto& side : FChangesEntryList) {
    if (side->Version() > max_read_version) return side.get();
  }
  const int32_t last =
      FChangesEntryList.empty() ? FEntryList->Version() : FChangesEntryList.back()->Version();
  FChangesEntryList.push_back(std::make_unique<TVersionedEntryList>(last + 1, FOwnsEntries));
  return FChangesEntryList.back().get();
}

TVersionedEntryList* TDataStore::NextSideTree(int32_t after_version, int32_t max_version) {
  std::scoped_lock lock(FWriteLock);
  for (const auto& side : FChangesEntryList) {
    if (side->Version() > after_version && side->Version() <= max_version) return side.get();
  }
  return nullptr;
}

void TDataStore::MergeChanges() {
  std::scoped_lock lock(FWriteLock);
  for (const auto& side : FChangesEntryList) {
    PRBNode hint = nullptr;
    PRBNode node = nullptr;
    while (side->Next(node), node != nullptr) hint = FEntryList->Add(node->key, hint);
    FEntryList->SetVersion(side->Version());
    side->SetOwnsValues(false);
    side->Clear();
  }
  FChangesEntryList.clear();
  FreeRetired();
}

void TDataStore::FreeRetired() {
  std::vector<TRetired> retired = std::move(FRetired);
  FRetired.clear();
  for (TRetired& r : retired) {
    r.trees.clear();
    for (TDataEntry*& entry : r.entries) ReleaseOwnedObject(entry);
  }
}

bool TDataStore::OwnsEntries() const {
  std::scoped_lock lock(FWriteLock);
  return FEntryList->OwnsValues();
}

void TDataStore::SetOwnsEntries(bool value) {
  std::scoped_lock lock(FWriteLock);
  FOwnsEntries = value;
  FEntryList->SetOwnsValues(value);
  for (const auto& side : FChangesEntryList) side->SetOwnsValues(value);
}

int32_t TDataStore::Count() const {
  std::scoped_lock lock(FWriteLock);
  int64_t count = FEntryList->Count();
  for (const auto& side : FChangesEntryList) count += side->Count();
  return static_cast<int32_t>(count - FDeletedEntriesCount);
}

int32_t TDataStore::DeletedEntriesCount() const {
  std::scoped_lock lock(FWriteLock);
  return FDeletedEntriesCount;
}

int32_t TDataStore::PendingVersions() const {
  std::scoped_lock lock(FWriteLock);
  return static_cast<int32_t>(FChangesEntryList.size());
}

// ---- Adding -----------------------------------------------------------------------------

void TDataStore::Add(TListOfEntries* entries) {
  if (entries == nullptr || entries->Count() == 0) return;
  Stopwatch watch;
  // A list already in tree order (the usual case: readers add a folder's children in order)
  // is left as it is; sorting it would give the same order.
  bool sorted = true;
  for (int32_t i = 1; i < entries->Count() && sorted; ++i) {
    sorted = CompareEntriesByName((*entries)[i - 1], (*entries)[i]) <= 0;
  }
  if (!sorted) entries->Sort(TComparison<TDataEntry*>(CompareEntriesByName));
  Debugger().SendEvent(
      FAddEventName, "Sort Tree Name %d Time: %u ms",
      TraceArgs(entries->Count(), static_cast<uint32_t>(watch.ElapsedMilliseconds())));
  AddSorted(entries);
}

void TDataStore::AddSorted(TListOfEntries* entries) {
  if (entries == nullptr || entries->Count() == 0) return;
  {
    std::scoped_lock read(FReadLock);
    std::scoped_lock write(FWriteLock);
    TVersionedEntryList* target = TargetTree(MaxReadVersion());
    const bool numbering = CanDo().Contains(cdSortAllEntriesByNumericNameHash);
    PRBNode hint = nullptr;
    for (int32_t i = 0; i < entries->Count(); ++i) {
      TDataEntry* entry = (*entries)[i];
      // An entry held already (or deleted here before) is not added a second time.
      if (entry == nullptr || IsDeleted(entry)) continue;
      TDataEntry* held = nullptr;
      if (FIDIndex.TryGetValue(entry->ID(), held) && held == entry) continue;
      if (numbering && HasStatus(entry, dstNumericHash) && entry->EntryNameHash() == -1) {
        entry->SetEntryNameHash(CountChildren(entry->DataParent(), false));
      }
      PRBNode node = target->Add(entry, hint);
      if (node->key != entry) continue;  // an equal entry (same parent, name and id) is held
      hint = node;
      FIDIndex.Add(entry);
      if (entry->InheritsFrom(TSentFromVirtualParent::StaticClass())) {
        int32_t at = 0;
        FVirtualParentedEntries.BinarySearch(entry, at);
        FVirtualParentedEntries.Insert(at, entry);
      }
    }
    SetLoadSaveState(assModified);
  }
  EntriesAdded(entries);
}

// ---- Finding ----------------------------------------------------------------------------

TDataEntry* TDataStore::FindProxyOf(TDataEntry* an_entry) {
  const int64_t id = an_entry->ID();
  int32_t lo = 0, hi = FVirtualParentedEntries.Count();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (BaseIdOf(FVirtualParentedEntries[mid]) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (int32_t i = lo; i < FVirtualParentedEntries.Count(); ++i) {
    TDataEntry* proxy = FVirtualParentedEntries[i];
    if (BaseIdOf(proxy) != id) break;
    if (proxy->BaseEntry() == an_entry) return proxy;
  }
  return nullptr;
}

TDataEntry* TDataStore::FindLocked(TDataEntry* an_entry, int32_t read_version) {
  if (an_entry == nullptr) return nullptr;
  if (FEntryList->Find(an_entry) != nullptr) return an_entry;
  for (const auto& side : FChangesEntryList) {
    if (side->Version() > read_version) break;
    if (side->Find(an_entry) != nullptr) return an_entry;
  }
  if (IsShared(an_entry)) return FindProxyOf(an_entry);
  return nullptr;
}

TDataEntry* TDataStore::Find(TDataEntry* an_entry) {
  if (an_entry == nullptr) return nullptr;
  ReadRegistration registration(*this);
  const int32_t version = ThreadReadVersion();
  std::scoped_lock lock(FWriteLock);
  return FindLocked(an_entry, version);
}

TDataEntry* TDataStore::FindByID(int32_t id) {
  if (id == -1) return nullptr;
  std::scoped_lock lock(FWriteLock);
  TDataEntry* entry = nullptr;
  FIDIndex.TryGetValue(id, entry);
  return entry;
}

TDataEntry* TDataStore::FindByName(std::string_view name, TDataEntry* a_parent,
                                   bool is_case_sensitive) {
  ReadRegistration registration(*this);
  // The registration keeps the live tree as it is: additions go to side trees meanwhile.
  TVersionedEntryList* live = LiveTree();
  TSearchKey key(a_parent, std::string(name), EntryNameSortHashUTF8(name), false, -1);
  for (;;) {
    PRBNode node = live->FindNearest(&key);
    // The search answers the last node when nothing sorts after the key: that is no match.
    if (node == nullptr || CompareEntriesByName(node->key, &key) < 0) break;
    TDataEntry* entry = node->key;
    if (entry->Parent() != a_parent || !NamesMatch(entry->EntryName(), name, is_case_sensitive)) {
      break;
    }
    if (!IsDeleted(entry)) return entry;
    // Past the deleted namesake: the key's id grows every turn, so the search ends.
    if (entry->ID() == std::numeric_limits<int32_t>::max()) break;
    key.SetBatesID(entry->ID() + 1);
  }
  for (TDataEntry* child : ChildEnumerator(a_parent, false)) {
    if (child->Parent() == a_parent && NamesMatch(child->EntryName(), name, is_case_sensitive)) {
      return child;
    }
  }
  return nullptr;
}

PRBNode TDataStore::LastDescendantNode(PRBNode node) {
  TDataEntry* parent = node->key;
  PRBNode next = node;
  FEntryList->Next(next);
  if (next == nullptr || !next->key->IsParent(parent)) return nullptr;
  std::unique_ptr<TSearchKey> key = KeyAfterSubtree(parent);
  PRBNode after = key != nullptr ? FEntryList->FindNearest(key.get()) : nullptr;
  if (after == nullptr || CompareEntriesByName(after->key, key.get()) < 0) {
    // Nothing follows the subtree: it ends the tree.
    PRBNode last = nullptr;
    FEntryList->Last(last);
    return last;
  }
  FEntryList->Previous(after);
  return after;
}

PRBNode TDataStore::NodeAfterSubtree(const TVersionedEntryList& tree, PRBNode node) {
  TDataEntry* entry = node->key;
  std::unique_ptr<TSearchKey> key = KeyAfterSubtree(entry);
  if (key == nullptr) {
    PRBNode next = node;
    do {
      tree.Next(next);
    } while (next != nullptr && next->key->IsParent(entry));
    return next;
  }
  PRBNode after = tree.FindNearest(key.get());
  if (after == nullptr || CompareEntriesByName(after->key, key.get()) < 0) return nullptr;
  return after;
}

TDataEntry* TDataStore::FindLastDescendant(TDataEntry* parent) {
  if (parent == nullptr) return nullptr;
  std::scoped_lock read(FReadLock);
  std::scoped_lock write(FWriteLock);
  PRBNode node = FEntryList->Find(parent);
  if (node == nullptr) return nullptr;
  PRBNode last = LastDescendantNode(node);
  return last != nullptr ? last->key : nullptr;
}

TDataEntry* TDataStore::FindFirstChild(TDataEntry* parent) {
  auto enumerator = ChildEnumerator(parent, false).GetEnumerator();
  return enumerator->MoveNext() ? enumerator->Current() : nullptr;
}

TDataEntry* TDataStore::FindLastChild(TDataEntry* parent) {
  TDataEntry* last = nullptr;
  for (TDataEntry* child : ChildEnumerator(parent, false)) last = child;
  return last;
}

// One component of a path: the mask a name must match, among the children of an entry or,
// after a "**", among all its descendants.
struct TDataStore::TPathStep {
  std::string mask;
  bool recursive = false;
};

// A walk of one path: its steps, what it reports, and the (entry, step) pairs already walked.
// A pair reaches the same entries whenever it is tried, so a second walk of it would only
// report again what the first reported: each pair is walked once, and the cost is bounded by
// entries x steps however many "**" the path holds.
struct TDataStore::TPathWalk {
  std::vector<TPathStep> steps;
  const TEntryFunc& custom_filter;
  const std::function<bool(TDataEntry*)>& visit;
  std::vector<std::unordered_set<const TDataEntry*>> walked;  // per step
};

std::vector<TDataStore::TPathStep> TDataStore::SplitPath(std::string_view path_name) {
  auto split = [](std::string_view path, std::string_view& first, std::string_view& rest) {
    const size_t at = path.find('\\');
    first = path.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : path.substr(at + 1);
    return at != std::string_view::npos;
  };
  std::vector<TPathStep> steps;
  std::string_view first, rest = path_name;
  for (bool has_rest = true; has_rest;) {
    has_rest = split(rest, first, rest);
    TPathStep step;
    if (first == "**") {
      step.recursive = true;
      has_rest = split(rest, first, rest);
    }
    // A "[" is a literal bracket: the set "[[]" holds just that character.
    for (char c : first) {
      if (c == '[') {
        step.mask += "[[]";
      } else {
        step.mask += c;
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

bool TDataStore::WalkPath(TPathWalk& walk, TDataEntry* parent, size_t step_index) {
  std::unordered_set<const TDataEntry*>& walked = walk.walked[step_index];
  // Marked before the children are walked: the later steps never come back to this one.
  if (!walked.insert(parent).second) return false;
  const TPathStep& step = walk.steps[step_index];
  const bool last = step_index + 1 == walk.steps.size();
  for (TDataEntry* child : ChildEnumerator(parent, step.recursive)) {
    // A recursive step walks the whole subtree of each folder it meets: those folders' own
    // walks at this step would reach nothing more than this one.
    if (step.recursive && HasStatus(child, dstFolder)) walked.insert(child);
    if (!MatchesMask(child->EntryName(), step.mask)) continue;
    if (!last) {
      if (WalkPath(walk, child, step_index + 1)) return true;
    } else if (!walk.custom_filter || walk.custom_filter(child)) {
      if (walk.visit(child)) return true;
    }
  }
  return false;
}

bool TDataStore::WalkPath(TDataEntry* parent, std::string_view path_name,
                          const TEntryFunc& custom_filter,
                          const std::function<bool(TDataEntry*)>& visit) {
  if (parent == nullptr) return false;
  TPathWalk walk{SplitPath(path_name), custom_filter, visit, {}};
  walk.walked.resize(walk.steps.size());
  return WalkPath(walk, parent, 0);
}

TDataEntry* TDataStore::FindByPath(TDataEntry* parent, std::string_view path_name,
                                   const TEntryFunc& custom_filter) {
  TDataEntry* found = nullptr;
  WalkPath(parent, path_name, custom_filter, [&](TDataEntry* entry) {
    found = entry;
    return true;
  });
  return found;
}

int32_t TDataStore::FindEntriesByPath(TDataEntry* parent, std::string_view path_name,
                                      TListOfEntries* list, const TEntryFunc& custom_filter) {
  if (list == nullptr) return 0;
  // The result is the set of entries the path names: one reached by several routes (a "**"
  // that can match at several depths) is listed once, where it was first found.
  std::unordered_set<const TDataEntry*> listed;
  int32_t count = 0;
  WalkPath(parent, path_name, custom_filter, [&](TDataEntry* entry) {
    if (listed.insert(entry).second) {
      list->Add(entry);
      ++count;
    }
    return false;
  });
  return count;
}

int32_t TDataStore::ChildCount(TDataEntry* a_parent, bool include_sub) {
  return CountChildren(a_parent, include_sub);
}

int32_t TDataStore::CountChildren(TDataEntry* a_parent, bool include_sub) {
  ReadRegistration registration(*this);
  const int32_t version = ThreadReadVersion();
  TVersionedEntryList* live = nullptr;
  std::vector<TVersionedEntryList*> sides;
  {
    std::scoped_lock lock(FWriteLock);
    live = FEntryList.get();
    for (const auto& side : FChangesEntryList) {
      if (side->Version() <= version) sides.push_back(side.get());
    }
  }
  // The trees a reader sees are not changed while it is registered: they are walked unlocked.
  auto counts = [&](TDataEntry* entry) {
    if (IsDeleted(entry)) return false;
    return entry->Parent() == a_parent || (include_sub && entry->IsParent(a_parent));
  };
  int32_t count = 0;
  PRBNode node = a_parent != nullptr ? live->Find(a_parent) : nullptr;
  if (node != nullptr) {
    // The parent's subtree is the run of nodes after it.
    while (live->Next(node), node != nullptr && node->key->IsParent(a_parent)) {
      if (counts(node->key)) ++count;
    }
  } else {
    for (node = nullptr; live->Next(node), node != nullptr;) {
      if (counts(node->key)) ++count;
    }
  }
  for (TVersionedEntryList* side : sides) {
    for (node = nullptr; side->Next(node), node != nullptr;) {
      if (counts(node->key)) ++count;
    }
  }
  return count;
}

// ---- Deleting ---------------------------------------------------------------------------

int32_t TDataStore::Delete(TListOfEntries* entries, bool remove_only_children) {
  return ForceDelete(entries, false);
}

void TDataStore::RenumberChildren(TDataEntry* parent) {
  TListOfEntries children;
  for (TDataEntry* child : ChildEnumerator(parent, false)) {
    if (child->Parent() == parent) children.Add(child);
  }
  children.Sort(TComparison<TDataEntry*>(CompareEntriesFoldersFirst));
  int64_t number = 0;
  for (int32_t i = 0; i < children.Count(); ++i, ++number) {
    if (HasStatus(children[i], dstNumericHash)) children[i]->SetEntryNameHash(number);
  }
}

int32_t TDataStore::ForceDelete(TListOfEntries* entries, bool b_force) {
  if (entries == nullptr || entries->Count() == 0 || Count() == 0) return 0;
  entries->Sort(TComparison<TDataEntry*>(CompareEntriesByID));
  ReadRegistration registration(*this);
  std::scoped_lock read(FReadLock);
  std::scoped_lock write(FWriteLock);
  const int32_t version = ThreadReadVersion();

  const std::vector<TDataEntry*> given_items = entries->ToArray();
  const std::unordered_set<TDataEntry*> given(given_items.begin(), given_items.end());
  std::unordered_set<TDataEntry*> listed;
  TListOfEntries deletion;
  std::vector<TDataEntry*> parents;
  auto list_entry = [&](TDataEntry* entry) {
    if (!IsDeleted(entry) && listed.insert(entry).second) deletion.Add(entry);
  };

  const int32_t n = entries->Count();
  for (int32_t i = 0; i < n;) {
    TDataEntry* entry = (*entries)[i];
    // Entries deleted before are skipped: marking them again would count them twice.
    if (entry == nullptr || IsDeleted(entry) ||
        (!b_force && !IsShared(entry) && !HasStatus(entry, dstUserCreated))) {
      ++i;
      continue;
    }
    if (EntryIsLocked(entry) != nullptr) return -5;
    bool subtree_listed = false;
    if (TDataEntry* held = FindLocked(entry, version)) {
      if (held != entry && EntryIsLocked(held) != nullptr) return -5;
      parents.push_back(held->DataParent());
      list_entry(held);
      const bool with_subtree = b_force || HasStatus(entry, dstUserCreated);
      for (TDataEntry* descendant : ChildEnumerator(held, true)) {
        if (EntryIsLocked(descendant) != nullptr) return -5;
        if (with_subtree) list_entry(descendant);
      }
      subtree_listed = with_subtree;
    }
    // Entries of a subtree already listed are passed over; when the subtree was not taken,
    // its listed entries are looked at one by one.
    if (subtree_listed && i + 1 < n && (*entries)[i + 1] != nullptr &&
        (*entries)[i + 1]->IsParent(entry)) {
      int32_t next = i + 1;
      if (std::unique_ptr<TSearchKey> key = KeyAfterSubtree(entry)) {
        TDataEntry* probe = key.get();
        entries->BinarySearch(probe, next, TComparison<TDataEntry*>(CompareEntriesByID));
      } else {
        next = n;
      }
      i = std::max(i + 1, next);
    } else {
      ++i;
    }
  }

  deletion.Sort(TComparison<TDataEntry*>(CompareEntriesByID));
  auto given_or_below = [&](TDataEntry* base) {
    if (given.contains(base) || listed.contains(base)) return true;
    for (const TBaseEntry* a = base->Parent(); a != nullptr; a = a->Parent()) {
      auto* ancestor = const_cast<TDataEntry*>(dynamic_cast<const TDataEntry*>(a));
      if (ancestor != nullptr && given.contains(ancestor)) return true;
    }
    return false;
  };
  const int32_t before_proxies = deletion.Count();
  for (int32_t i = 0; i < FVirtualParentedEntries.Count(); ++i) {
    TDataEntry* proxy = FVirtualParentedEntries[i];
    if (IsDeleted(proxy) || listed.contains(proxy)) continue;
    auto* base = dynamic_cast<TDataEntry*>(proxy->BaseEntry());
    if (base == nullptr || base == proxy) continue;
    if (IsDeleted(base) || given_or_below(base)) {
      list_entry(proxy);
      parents.push_back(proxy->DataParent());
    }
  }
  if (deletion.Count() != before_proxies) {
    deletion.Sort(TComparison<TDataEntry*>(CompareEntriesByID));
  }
  if (deletion.Count() == 0) return 0;

  EntriesDeleted(&deletion);
  for (int32_t i = 0; i < deletion.Count(); ++i) deletion[i]->ChangeUpdateFlag(ufDeleted, true);

  if (CanDo().Contains(cdSortAllEntriesByNumericNameHash)) {
    // Each parent once, each numbered 0 to n-1 among its remaining children.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (TDataEntry* parent : parents) RenumberChildren(parent);
  }

  FDeletedEntriesCount += deletion.Count();
  for (int32_t i = 0; i < deletion.Count(); ++i) {
    TDataEntry* held = nullptr;
    if (FIDIndex.TryGetValue(deletion[i]->ID(), held) && held == deletion[i]) {
      FIDIndex.Delete(deletion[i]->ID());
    }
  }
  SetLoadSaveState(assModified);
  return deletion.Count();
}

// ---- Restructuring ----------------------------------------------------------------------

bool TDataStore::HoldOtherStores(const std::vector<TDataEntry*>& shared,
                                 std::vector<TStoreHold>& holds) {
  for (TDataStore* other : Registry().StoresInOrder()) {
    if (other == this) continue;
    TStoreHold hold{other, std::unique_lock<Monitor>(other->FReadLock),
                    std::unique_lock<Monitor>(other->FWriteLock)};
    const bool holds_one = std::any_of(shared.begin(), shared.end(), [&](TDataEntry* entry) {
      return other->FindLocked(entry, std::numeric_limits<int32_t>::max()) != nullptr;
    });
    if (!holds_one) continue;
    // Its readers walk its live tree without a lock: it is not reordered under them.
    if (other->MaxReadVersion() >= 0) {
      holds.clear();
      return false;
    }
    holds.push_back(std::move(hold));
  }
  return true;
}

int32_t TDataStore::Move(TDataEntry* parent_entry, TDataEntry* new_parent_entry,
                         TEnumerable<TDataEntry*>* entries) {
  if (entries == nullptr) return 0;
  // The list is taken first: an enumerator of this store would hold a registration.
  std::unique_ptr<TListOfEntries> list = TListOfEntries::CreateAndAssign(entries);
  std::scoped_lock restructure(Registry().RestructureLock());
  std::scoped_lock read(FReadLock);
  std::scoped_lock write(FWriteLock);
  if (MaxReadVersion() >= 0) return -5;
  std::vector<TDataEntry*> shared;
  for (int32_t i = 0; i < list->Count(); ++i) {
    TDataEntry* entry = (*list)[i];
    if (entry != nullptr && IsShared(entry) && HasStatus(entry, dstUserCreated)) {
      shared.push_back(entry);
    }
  }
  std::vector<TStoreHold> holds;
  if (!shared.empty() && !HoldOtherStores(shared, holds)) return -5;

  ModifiedMark modified(*this);
  const bool numbering = CanDo().Contains(cdSortAllEntriesByNumericNameHash);
  int32_t count = 0;
  for (int32_t i = 0; i < list->Count(); ++i) {
    TDataEntry* entry = (*list)[i];
    if (entry == nullptr || !HasStatus(entry, dstUserCreated)) continue;
    if (new_parent_entry == entry ||
        (new_parent_entry != nullptr && new_parent_entry->IsParent(entry)) ||
        parent_entry == new_parent_entry) {
      continue;
    }
    PRBNode node = FEntryList->Find(entry);
    if (node == nullptr) return -1;
    PRBNode last = LastDescendantNode(node);
    if (last == nullptr) last = node;
    EntryMoved(entry, parent_entry, new_parent_entry);

    std::vector<TRenameRec> ranges;
    if (IsShared(entry)) {
      for (TStoreHold& hold : holds) {
        TDataStore* other = hold.store;
        TDataEntry* held = other->FindLocked(entry, std::numeric_limits<int32_t>::max());
        if (held == nullptr) continue;
        TDataEntry* other_parent =
            held->Parent() != entry->Parent()
                ? other->FindLocked(new_parent_entry, std::numeric_limits<int32_t>::max())
                : new_parent_entry;
        PRBNode held_node = other->FEntryList->Find(held);
        if (held_node == nullptr) continue;
        other->EntryMoved(held, held->DataParent(), other_parent);
        PRBNode held_last = other->LastDescendantNode(held_node);
        ranges.push_back({other, held_node, held_last != nullptr ? held_last : held_node});
      }
    }
    const int32_t number =
        numbering && HasStatus(entry, dstNumericHash) ? CountChildren(new_parent_entry, false) : -1;
    entry->SetParent(new_parent_entry);
    if (number >= 0) entry->SetEntryNameHash(number);
    entry->IncludeUpdateState({ufModified});
    FEntryList->ReSort(node, last);
    for (const TRenameRec& range : ranges) {
      range.DataStore->FEntryList->ReSort(range.FirstNode, range.LastNode);
    }
    ++count;
    modified.Set();
  }
  return count;
}

int32_t TDataStore::MoveInsert(TDataEntry* target_entry, TDataEntry* entry, bool b_after) {
  if (target_entry == nullptr || entry == nullptr) return 0;
  std::scoped_lock restructure(Registry().RestructureLock());
  std::scoped_lock read(FReadLock);
  std::scoped_lock write(FWriteLock);
  if (MaxReadVersion() >= 0) return -5;
  const bool parents_differ = entry->Parent() != target_entry->Parent();
  int32_t result = 0;
  if (parents_differ) {
    TListOfEntries one;
    one.Add(entry);
    result = Move(entry->DataParent(), target_entry->DataParent(), &one);
    if (result < 1) return result;
  }
  ModifiedMark modified(*this);
  modified.Set();
  if (!CanDo().Contains(cdSortAllEntriesByNumericNameHash) || !HasStatus(entry, dstNumericHash)) {
    return result;
  }
  const int64_t current = entry->EntryNameHash();
  const int64_t target_number =
      HasStatus(target_entry, dstNumericHash) ? target_entry->EntryNameHash() : 0;
  int64_t number = target_number;
  if (b_after && (parents_differ || current > target_entry->EntryNameHash())) ++number;
  TDataEntry* parent = entry->DataParent();
  TListOfEntries siblings;
  for (TDataEntry* child : ChildEnumerator(parent, false)) {
    if (child->Parent() == parent && child != entry && HasStatus(child, dstNumericHash)) {
      siblings.Add(child);
    }
  }
  for (int32_t i = 0; i < siblings.Count(); ++i) {
    int64_t hash = siblings[i]->EntryNameHash();
    if (hash > current) --hash;
    if (hash >= number) ++hash;
    siblings[i]->SetEntryNameHash(hash);
  }
  entry->SetEntryNameHash(number);
  if (PRBNode node = FEntryList->Find(entry)) {
    PRBNode last = nullptr;
    if (parent != nullptr) {
      if (PRBNode parent_node = FEntryList->Find(parent)) last = LastDescendantNode(parent_node);
    }
    FEntryList->ReSort(node, last != nullptr ? last : node);
  }
  EntryMoved(entry, parent, parent);
  return result;
}

int32_t TDataStore::RenameEntry(TDataEntry* entry, std::string_view value) {
  if (entry == nullptr) return -1;
  // Names change only under the restructure lock: the comparison takes it (and no lock of a
  // store, so it answers even while readers are registered).
  std::scoped_lock restructure(Registry().RestructureLock());
  if (entry->EntryName() == value) return 1;
  std::scoped_lock read(FReadLock);
  std::scoped_lock write(FWriteLock);
  if (MaxReadVersion() >= 0) return -5;
  PRBNode node = FEntryList->Find(entry);
  if (node == nullptr) return -1;
  PRBNode last = LastDescendantNode(node);
  if (last == nullptr) last = node;
  std::vector<TStoreHold> holds;
  std::vector<TRenameRec> ranges;
  if (IsShared(entry)) {
    if (!HoldOtherStores({entry}, holds)) return -5;
    for (TStoreHold& hold : holds) {
      TDataStore* other = hold.store;
      TDataEntry* held = other->FindLocked(entry, std::numeric_limits<int32_t>::max());
      PRBNode held_node = held != nullptr ? other->FEntryList->Find(held) : nullptr;
      if (held_node == nullptr) continue;
      PRBNode held_last = other->LastDescendantNode(held_node);
      ranges.push_back({other, held_node, held_last != nullptr ? held_last : held_node});
    }
  }
  entry->SetEntryName(value);
  entry->IncludeUpdateState({ufModified});
  FEntryList->ReSort(node, last);
  EntryMoved(entry, entry->DataParent(), entry->DataParent());
  for (const TRenameRec& range : ranges) {
    range.DataStore->FEntryList->ReSort(range.FirstNode, range.LastNode);
  }
  SetLoadSaveState(assModified);
  return 1;
}

// ---- Clearing ---------------------------------------------------------------------------

void TDataStore::Clear() {
  BroadcastEvent(TDataEventRecord::New(etClear, stDataStore, this));
  ReadRegistration registration(*this);
  std::scoped_lock read(FReadLock);
  std::scoped_lock write(FWriteLock);
  std::vector<std::unique_ptr<TVersionedEntryList>> trees;
  trees.push_back(std::move(FEntryList));
  for (auto& side : FChangesEntryList) trees.push_back(std::move(side));
  FChangesEntryList.clear();
  const int32_t version = trees.back()->Version();
  // A new live tree at the newest version: side trees made from now on carry versions above
  // every registered reader's, so none of them sees later additions.
  FEntryList = std::make_unique<TVersionedEntryList>(version, FOwnsEntries);

  if (FSharedEntryRefCount.load() > 0) {
    TListOfEntries shared;
    for (const auto& tree : trees) {
      for (PRBNode node = nullptr; tree->Next(node), node != nullptr;) {
        if (IsShared(node->key)) shared.Add(node->key);
      }
    }
    shared.Sort(TComparison<TDataEntry*>(CompareEntriesByID));
    Registry().UnShareEntries(*this, &shared);
  }
  // Readers registered now may still walk these trees and entries: they go when the last
  // registration ends (this call's own, when it is the only one).
  TRetired retired;
  for (auto& tree : trees) {
    if (tree->OwnsValues()) {
      for (PRBNode node = nullptr; tree->Next(node), node != nullptr;) {
        if (!IsShared(node->key)) retired.entries.push_back(node->key);
      }
    }
    tree->SetOwnsValues(false);
    retired.trees.push_back(std::move(tree));
  }
  FRetired.push_back(std::move(retired));
  FIDIndex.Clear();
  FVirtualParentedEntries.Clear();
  FSharedEntryRefCount.store(0);
  FDeletedEntriesCount = 0;
}

// ---- Enumerator -------------------------------------------------------------------------

TDataStore::TEnumerator::TEnumerator(TDataStore& store, TDataEntry* parent, bool recursive)
    : FDataStore(store), FThread(std::this_thread::get_id()) {
  store.ReadLock();
  FMaxReadVersion = store.ThreadReadVersion();
  TStackRecord level;
  level.Parent = parent;
  if (parent != nullptr) {
    level.Depth = parent->DirLevel();
    FRecursive = recursive;
  }
  FStack.push_back(level);
}

TDataStore::TEnumerator::~TEnumerator() {
  FStack.clear();
  FDataStore.UnLockRead(FThread);
}

TDataEntry* TDataStore::TEnumerator::Current() const {
  if (FComplete || FStack.empty() || !FStack.back().Yielded) return nullptr;
  return FStack.back().CurrentNode->key;
}

bool TDataStore::TEnumerator::Advance(TStackRecord& level) {
  for (;;) {
    if (level.CurrentList == nullptr) {
      level.CurrentList = FDataStore.LiveTree();
      level.InLive = true;
      level.Started = false;
    }
    TVersionedEntryList* tree = level.CurrentList;
    PRBNode node = level.CurrentNode;
    bool exhausted = false;
    if (!level.Started) {
      level.Started = true;
      node = nullptr;
      if (level.Parent != nullptr) {
        node = tree->Find(level.Parent);
        // The live tree's children of a parent follow it; without the parent there are none.
        if (node == nullptr && level.InLive) exhausted = true;
      }
    }
    while (!exhausted) {
      const PRBNode from = node;
      tree->Next(node);
      // From a child of the level's parent in the live tree, its own subtree is passed over
      // in one search: nothing in it is a child of the level's parent.
      if (node != nullptr && from != nullptr && level.InLive && level.Parent != nullptr &&
          from->key->Parent() == level.Parent && node->key->Parent() == from->key) {
        node = FDataStore.NodeAfterSubtree(*tree, from);
      }
      if (node == nullptr) {
        exhausted = true;
        if (level.InLive) level.LiveDone = true;
        break;
      }
      TDataEntry* entry = node->key;
      if (level.InLive && level.Parent != nullptr && entry->DirLevel() <= level.Depth) {
        // Past the parent's subtree.
        exhausted = true;
        level.LiveStop = node;
        level.LiveDone = true;
        break;
      }
      if (IsDeleted(entry)) continue;
      if (!FIncludeForensic && HasStatus(entry, dstForensic)) continue;
      if (level.Parent != nullptr && entry->Parent() != level.Parent) continue;
      level.CurrentNode = node;
      level.Yielded = true;
      return true;
    }
    level.Yielded = false;
    level.CurrentNode = nullptr;
    TVersionedEntryList* next = FDataStore.NextSideTree(tree->Version(), FMaxReadVersion);
    if (next == nullptr) return false;  // the level is done; its caller pops or completes
    level.CurrentList = next;
    level.InLive = false;
    level.Started = false;
  }
}

void TDataStore::TEnumerator::Pop() {
  const TStackRecord child = FStack.back();
  FStack.pop_back();
  if (FStack.empty()) return;
  TStackRecord& parent = FStack.back();
  // The child walked the folder's subtree in the live tree: the parent goes on from its end
  // instead of walking it again.
  if (child.LiveDone && parent.InLive && parent.CurrentList != nullptr && parent.Yielded) {
    TVersionedEntryList* live = parent.CurrentList;
    PRBNode resume = child.LiveStop;
    if (resume != nullptr) {
      live->Previous(resume);
    } else {
      live->Last(resume);
    }
    if (resume != nullptr) parent.CurrentNode = resume;
  }
}

bool TDataStore::TEnumerator::MoveNext() {
  if (FComplete || FStack.empty()) return false;
  if (FRecursive) {
    const TStackRecord& top = FStack.back();
    if (top.Yielded && HasStatus(top.CurrentNode->key, dstFolder)) {
      TStackRecord level;
      level.Parent = top.CurrentNode->key;
      level.CurrentList = top.CurrentList;
      level.CurrentNode = top.CurrentNode;
      level.Depth = top.Depth + 1;
      level.Started = true;
      level.InLive = top.InLive;
      FStack.push_back(level);
    }
  }
  while (!FStack.empty()) {
    if (Advance(FStack.back())) return true;
    if (FStack.size() == 1) break;
    Pop();
  }
  FComplete = true;
  return false;
}

}  // namespace ds
