#pragma once
// DataStorage: the versioned entry store (TDataStore): entries in directory order, enumerated
// from stable snapshots while other threads add. Safe from any thread.
//   auto store = NewDataStore<TDataStore>("Evidence", "");
//   store->Add(&batch);                           // the store owns the entries of the batch
//   for (TDataEntry* child : store->ChildEnumerator(folder_ptr, /*recursive=*/false)) { ... }
//   store->FindByPath(root, "**\\report.pdf");    // at any depth below root
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entries/store/DataStoreBase.h"
#include "foundation/containers/rbtreeGeneric.h"

namespace ds {

// A tree of entries in directory order with the version of the additions it holds. When it
// owns its entries it frees, on removal, those that are not shared with another store.
class TVersionedEntryList : public TRBTree<TDataEntry*> {
 public:
  TVersionedEntryList(int32_t version, bool owns_values);
  ~TVersionedEntryList() override { Clear(); }
  int32_t Version() const { return FVersion; }
  void SetVersion(int32_t value) { FVersion = value; }

 protected:
  void FreeValue(TDataEntry*& value) override;

 private:
  int32_t FVersion;
};

// Entries live in one red-black tree in directory order (CompareEntriesByName): every entry
// follows its parent, so a folder's subtree is one contiguous run. Threads enumerate a stable
// snapshot while others add: while any thread holds a read registration, additions go into
// versioned side trees, which a reader sees only up to the version it registered at; when the
// last registration ends the side trees are folded into the live tree. Deletions are marks
// (ufDeleted) that every enumeration honours at once.
// Snapshots and safety:
//   - a reader holds no lock while it walks; nothing it can reach is freed or moved while it
//     is registered: Move, MoveInsert and RenameEntry refuse (-5) while any store they would
//     reorder has a registration, and Clear keeps the trees and entries it empties until the
//     last registration ends;
//   - restructuring an entry shared with other stores of the registry takes the registry's
//     restructure lock first, then this store's locks, then the other stores' in registry
//     order, so two restructures never wait for each other in a circle;
//   - every lock and registration is held by a scope object and released on every return.
class TDataStore : public TDataStoreBase {
 public:
  TDataStore(std::string_view a_name, std::string_view alias, TDataStores* registry);
  // Switches broadcasting off, drops the store's queued events and closes its subscriber
  // list (waiting for a delivery in progress), then runs Clear.
  ~TDataStore() override;

  // The snapshot enumerator: the store's entries, or the children (recursive: the subtrees
  // of folders too) of a parent. It registers a read on the store for its life and ends that
  // registration when freed, on whatever thread. Entries added after it was made, and
  // entries marked deleted, are not yielded.
  class TEnumerator : public ds::TEnumerator<TDataEntry*> {
   public:
    // parent null: every entry of the store; recursive applies only with a parent.
    TEnumerator(TDataStore& store, TDataEntry* parent, bool recursive);
    ~TEnumerator() override;
    TEnumerator(const TEnumerator&) = delete;
    TEnumerator& operator=(const TEnumerator&) = delete;

    bool MoveNext() override;
    TDataEntry* Current() const override;
    // Entries with dstForensic are yielded; true from creation.
    bool IncludeForensic() const { return FIncludeForensic; }
    void SetIncludeForensic(bool value) { FIncludeForensic = value; }
    bool Recursive() const { return FRecursive; }

   private:
    struct TStackRecord {
      TDataEntry* Parent = nullptr;                        // null: every entry
      TVersionedEntryList* CurrentList = nullptr;          // null until the level starts
      TVersionedEntryList::PRBNode CurrentNode = nullptr;  // the node yielded last
      int32_t Depth = -1;    // the parent's DirLevel: the live walk ends at this level
      bool Started = false;  // CurrentNode is a position in CurrentList
      bool InLive = false;   // CurrentList is the live tree
      bool Yielded = false;  // CurrentNode holds the level's current entry
      // Where the live walk of this level ended: the first node past the subtree, null at
      // the end of the tree; valid once LiveDone.
      TVersionedEntryList::PRBNode LiveStop = nullptr;
      bool LiveDone = false;
    };
    bool Advance(TStackRecord& level);
    void Pop();

    TDataStore& FDataStore;
    std::thread::id FThread;  // the thread whose registration this enumerator holds
    int32_t FMaxReadVersion;
    bool FComplete = false;
    bool FIncludeForensic = true;
    bool FRecursive = false;
    std::vector<TStackRecord> FStack;
  };

  // Names the debug event of Add after the class, then runs the base's Init.
  void Init() override;

  // ---- New virtual operations ----
  virtual void EntriesDeleted(TListOfEntries* list);
  virtual void EntriesAdded(TListOfEntries* list);
  virtual void EntryMoved(TDataEntry* entry, TDataEntry* old_parent, TDataEntry* new_parent);
  virtual bool AcceptEntry(TDataEntry* an_entry) { return false; }
  virtual bool AcceptAndProcessEntry(TDataEntry* an_entry) { return false; }
  // Adds a list already in tree order (see Add).
  virtual void AddSorted(TListOfEntries* entries);
  // The entry by which this store holds an_entry, as the calling thread's snapshot sees it:
  // an_entry itself, or for a shared entry the proxy of it; null when none.
  virtual TDataEntry* Find(TDataEntry* an_entry);

  // ---- Overrides ----
  int32_t Count() const override;
  bool OwnsEntries() const override;
  void SetOwnsEntries(bool value) override;
  void MergeChanges() override;
  int32_t CurrentVersion() const override;
  // Sorts the list in place into tree order, traces the time taken, then AddSorted. An entry
  // the store already holds is not added again. Nothing for null or an empty list.
  void Add(TListOfEntries* entries) override;
  using TDataStoreBase::Add;
  // ForceDelete(entries, false).
  int32_t Delete(TListOfEntries* entries, bool remove_only_children) override;
  // Gives entries under parent_entry to new_parent_entry; only user-created entries move.
  // The number moved; -5 (nothing changed) while this store, or another store that holds a
  // shared entry, has a read registration; -1 at an entry not in the live tree (the moves
  // before it stay).
  int32_t Move(TDataEntry* parent_entry, TDataEntry* new_parent_entry,
               TEnumerable<TDataEntry*>* entries) override;
  // Places entry among target_entry's siblings (moving it there first when its parent
  // differs) and renumbers numbered siblings. -5 while registered, the Move result when that
  // was below 1, else the Move result or 0.
  int32_t MoveInsert(TDataEntry* target_entry, TDataEntry* entry, bool b_after) override;
  // etClear, then empties the store. Trees and entries that a reader may still walk are
  // kept until the last read registration ends.
  void Clear() override;
  int32_t ChildCount(TDataEntry* a_parent, bool include_sub) override;

  // ---- Deleting, renaming ----
  // Marks entries deleted, with their subtrees (always with b_force, else below user-created
  // entries) and the proxies of deleted entries. Without b_force only shared or user-created
  // entries are considered. Entries already deleted are skipped. The number marked, 0, or -5
  // when an entry met is locked (then nothing is marked).
  int32_t ForceDelete(TListOfEntries* entries, bool b_force);
  // 1 (at once when the name is unchanged), -1 when the entry has no node in the live tree,
  // -5 while a store that would be reordered has a read registration.
  int32_t RenameEntry(TDataEntry* entry, std::string_view value);

  // ---- Finding ----
  // Null for -1; else the entry with that id, or null.
  TDataEntry* FindByID(int32_t id);
  // The child of a_parent named name (exactly, or ignoring the case of A to Z), skipping
  // deleted entries; null when none.
  TDataEntry* FindByName(std::string_view name, TDataEntry* a_parent, bool is_case_sensitive);
  // The first entry under parent that path_name reaches: components between backslashes are
  // file-name masks ("*", "?", case ignored; "[" is literal); a "**" component makes the
  // next one match at any depth. custom_filter, when given, must accept the last entry.
  TDataEntry* FindByPath(TDataEntry* parent, std::string_view path_name,
                         const TEntryFunc& custom_filter = nullptr);
  // Appends every entry the path reaches, each once, in the order first reached; how many were
  // appended. Like FindByPath, it walks each (entry, component) pair once, however many "**"
  // the path holds.
  int32_t FindEntriesByPath(TDataEntry* parent, std::string_view path_name, TListOfEntries* list,
                            const TEntryFunc& custom_filter = nullptr);
  TDataEntry* FindFirstChild(TDataEntry* parent);
  TDataEntry* FindLastChild(TDataEntry* parent);
  // The last entry of parent's subtree in the live tree; null when parent is not there or has
  // no descendant there.
  TDataEntry* FindLastDescendant(TDataEntry* parent);
  // An enumeration of parent's children (or subtrees); each enumerator is a TEnumerator.
  TEnumerableRecord<TDataEntry*> ChildEnumerator(TDataEntry* parent, bool recursive);

  // The store of the registry whose class is this class; null when none.
  TDataStore* FindInstance() const;
  // Shares this store holds (ShareEntry of the registry).
  uint32_t SharedEntryRefCount() const { return FSharedEntryRefCount.load(); }
  int32_t DeletedEntriesCount() const;
  // How many side trees wait for the last read registration to end.
  int32_t PendingVersions() const;

  static const DataStoreClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  std::unique_ptr<ds::TEnumerator<TDataEntry*>> DoGetEnumerator() override;

 private:
  friend class TDataStores;
  friend class TEnumerator;
  // Trees and entries Clear took out while readers may still walk them; freed when the last
  // registration ends.
  struct TRetired {
    std::vector<std::unique_ptr<TVersionedEntryList>> trees;  // own no entries
    std::vector<TDataEntry*> entries;                         // owned
  };
  // The locks of another store, held while it is reordered.
  struct TStoreHold {
    TDataStore* store;
    std::unique_lock<Monitor> read;
    std::unique_lock<Monitor> write;
  };
  struct TRenameRec {
    TDataStore* DataStore;
    TVersionedEntryList::PRBNode FirstNode;
    TVersionedEntryList::PRBNode LastNode;
  };

  // With FWriteLock held:
  TVersionedEntryList* TargetTree(int32_t max_read_version);
  TDataEntry* FindLocked(TDataEntry* an_entry, int32_t read_version);
  TVersionedEntryList::PRBNode LastDescendantNode(TVersionedEntryList::PRBNode node);
  // The first node of tree after node's subtree; null when the subtree ends the tree. The
  // tree is one a registration keeps as it is.
  static TVersionedEntryList::PRBNode NodeAfterSubtree(const TVersionedEntryList& tree,
                                                       TVersionedEntryList::PRBNode node);
  TVersionedEntryList* NextSideTree(int32_t after_version, int32_t max_version);
  void FreeRetired();
  // The live tree; FWriteLock held or a registration keeping it.
  TVersionedEntryList* LiveTree() const;
  // Locks, in registry order, the other stores of the registry that hold one of the shared
  // entries; false (and none held) when one of them has a read registration.
  bool HoldOtherStores(const std::vector<TDataEntry*>& shared, std::vector<TStoreHold>& holds);
  // Counts the children (or descendants) under a registration.
  int32_t CountChildren(TDataEntry* a_parent, bool include_sub);
  // The proxy of a shared entry held by this store; FWriteLock held.
  TDataEntry* FindProxyOf(TDataEntry* an_entry);
  void RenumberChildren(TDataEntry* parent);
  // The path walk behind FindByPath and FindEntriesByPath: visit is given every entry reached
  // (that custom_filter accepts), in store order, until it answers true.
  struct TPathStep;
  struct TPathWalk;
  static std::vector<TPathStep> SplitPath(std::string_view path_name);
  bool WalkPath(TPathWalk& walk, TDataEntry* parent, size_t step_index);
  bool WalkPath(TDataEntry* parent, std::string_view path_name, const TEntryFunc& custom_filter,
                const std::function<bool(TDataEntry*)>& visit);

  std::string FAddEventName;                        // the debug event of Add, named in Init
  std::atomic<uint32_t> FSharedEntryRefCount{0};    // changed under the registry's share monitor
  std::unique_ptr<TVersionedEntryList> FEntryList;  // the live tree
  std::vector<std::unique_ptr<TVersionedEntryList>> FChangesEntryList;  // ascending versions
  std::vector<TRetired> FRetired;                                       // guarded by FWriteLock
  int32_t FDeletedEntriesCount = 0;
  bool FOwnsEntries = true;
  TDictionaryRBTree<int32_t, TDataEntry*> FIDIndex;
  TQuickSortList<TDataEntry*> FVirtualParentedEntries;  // sorted by the base entry's id
};

}  // namespace ds
