/*
 * Tests the tree kept by TDataStore: sibling order by name and then id, snapshots seen by
 * registered readers, name and mask path lookups, the rules of move, rename and delete, and the
 * events sent to subscribers. Each test builds a store with MakeStore, adds entries through the
 * shared AddOne and Adopt helpers, and reads the tree back through ToArray or ChildEnumerator.
 * ReaderThread holds a read registration on a second thread, so that a test can see what the store
 * refuses or defers while a reader exists. NaiveWalk is the reference walker that
 * FindEntriesByPath and FindByPath are compared with.
 */
#include "entries/store/DataStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "entries/data/VirtualEntries.h"
#include "foundation/text/FileMasks.h"
#include "tests/entries/store/StoreTesting.h"

namespace ds {
namespace {

using store_testing::AddOne;
using store_testing::Adopt;
using store_testing::MakeEntry;
using store_testing::Recorder;
using store_testing::SeenEvent;

// Move and a plain Delete act on entries that carry dstUserCreated; the tests below use these two
// sets to make entries they will accept.
constexpr TDataStatuses kUserFolder{dstFolder, dstUserCreated};
constexpr TDataStatuses kUserFile{dstUserCreated};

std::unique_ptr<TDataStore> MakeStore() {
  auto store = NewDataStore<TDataStore>("Test", "", nullptr);
  store->SetUseBroadcastSystem(false);  // events reach subscribers at once
  return store;
}

// The store's whole walk, in tree order.
std::vector<TDataEntry*> All(TDataStore& store) { return store.ToArray(); }

// With recursive false only the direct children; with true every descendant, depth first, as the
// LastDescendant test shows.
std::vector<TDataEntry*> Children(TDataStore& store, TDataEntry* parent, bool recursive = false) {
  std::vector<TDataEntry*> result;
  for (TDataEntry* e : store.ChildEnumerator(parent, recursive)) result.push_back(e);
  return result;
}

// Runs body on another thread while it holds an enumerator (a read registration) of store.
class ReaderThread {
 public:
  // The constructor blocks until the thread holds its enumerator, so the registration is in place
  // when it returns; the thread keeps the enumerator alive until FRelease is set.
  explicit ReaderThread(TDataStore& store) {
    FThread = std::thread([this, &store] {
      auto enumerator = store.GetEnumerator();
      FRegistered.set_value();
      FRelease.get_future().wait();
    });
    FRegistered.get_future().wait();
  }
  ~ReaderThread() { Release(); }
  void Release() {
    // Release may run twice, explicitly and then from the destructor; after the first join the
    // thread is not joinable, so FRelease is not set a second time, which would throw
    // std::future_error.
    if (!FThread.joinable()) return;
    FRelease.set_value();
    FThread.join();
  }

 private:
  std::promise<void> FRegistered, FRelease;
  std::thread FThread;
};

TEST(TDataStore, SiblingsDifferingOnlyInCaseAreBothHeldSmallerIdFirst) {
  auto store = MakeStore();
  // Both names are kept. The case-insensitive search returns upper, the sibling with the smaller
  // id, and the case-sensitive one returns the exact spelling.
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* upper = AddOne(*store, root, "Report");
  TDataEntry* lower = AddOne(*store, root, "report");
  EXPECT_EQ(Children(*store, root), (std::vector<TDataEntry*>{upper, lower}));
  EXPECT_EQ(store->Count(), 3);
  EXPECT_EQ(store->FindByName("REPORT", root, false), upper);
  EXPECT_EQ(store->FindByName("report", root, true), lower);
  EXPECT_EQ(store->FindByName("reports", root, false), nullptr);
}

TEST(TDataStore, AdditionsStayOutOfAnEarlierSnapshotUntilItEnds) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  const int32_t before = store->CurrentVersion();
  std::vector<TDataEntry*> added;
  {
    // The reader registers first and the snapshot second, so ending the snapshot alone still
    // leaves a registered reader and the addition stays pending.
    ReaderThread reader(*store);
    auto snapshot = store->GetEnumerator();  // this thread registers after the reader
    // The addition raises CurrentVersion by one and waits as one pending version; the snapshot
    // walks only root, while Count already includes the new entry.
    added.push_back(AddOne(*store, root, "late"));
    EXPECT_EQ(store->CurrentVersion(), before + 1);
    EXPECT_EQ(store->PendingVersions(), 1);
    std::vector<TDataEntry*> seen;
    while (snapshot->MoveNext()) seen.push_back(snapshot->Current());
    EXPECT_EQ(seen, std::vector<TDataEntry*>{root});
    EXPECT_EQ(store->Count(), 2);  // counted, not yet visible to the readers
    snapshot.reset();
    EXPECT_EQ(store->PendingVersions(), 1);  // the reader thread is still registered
  }
  // Once both readers are gone the pending version is merged, and the walk holds the added entry
  // after root.
  EXPECT_EQ(store->PendingVersions(), 0);
  EXPECT_EQ(store->CurrentVersion(), before + 1);
  EXPECT_EQ(All(*store), (std::vector<TDataEntry*>{root, added[0]}));
}

TEST(TDataStore, FindByNamePassesDeletedEntriesAndEnds) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* first = AddOne(*store, root, "x", kUserFile);
  TDataEntry* second = AddOne(*store, root, "x", kUserFile);
  TListOfEntries gone;
  gone.Add(first);
  // A plain delete takes first because it is user-created. The search must skip the deleted
  // namesake and return the other one.
  ASSERT_EQ(store->Delete(&gone, false), 1);
  EXPECT_EQ(store->FindByName("x", root, false), second);

  // The deleted namesake is the last node of the tree: the search must still end.
  TListOfEntries also_gone;
  also_gone.Add(second);
  ASSERT_EQ(store->Delete(&also_gone, false), 1);
  EXPECT_EQ(store->FindByName("x", root, false), nullptr);
  EXPECT_EQ(store->FindByName("x", root, true), nullptr);
}

TEST(TDataStore, FindByPathMatchesMasksAtAnyDepth) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* docs = AddOne(*store, root, "Docs", {dstFolder});
  TDataEntry* deep = AddOne(*store, docs, "deep", {dstFolder});
  TDataEntry* target = AddOne(*store, deep, "x.txt");
  TDataEntry* bracket = AddOne(*store, docs, "a[1].log");
  AddOne(*store, docs, "notes.txt");

  // "**" matches at any depth, names match ignoring case ("docs\\DEEP"), "[" is a literal
  // character and "?" matches any one character, including "[".
  EXPECT_EQ(store->FindByPath(root, "**\\x.txt"), target);
  EXPECT_EQ(store->FindByPath(root, "docs\\DEEP\\x.*"), target);
  EXPECT_EQ(store->FindByPath(root, "Docs\\a[1].log"), bracket);  // "[" is literal
  EXPECT_EQ(store->FindByPath(root, "Docs\\a?1].*"), bracket);
  EXPECT_EQ(store->FindByPath(root, "Docs\\missing"), nullptr);
  // A null start gives null rather than a search.
  EXPECT_EQ(store->FindByPath(nullptr, "**\\x.txt"), nullptr);
  // The filter rejects notes.txt, so only target can be returned. FindEntriesByPath gets 2: x.txt
  // under deep and notes.txt under Docs.
  EXPECT_EQ(store->FindByPath(root, "**\\*.txt",
                              [&](TDataEntry* e) { return e->EntryName() != "notes.txt"; }),
            target);
  TListOfEntries found;
  EXPECT_EQ(store->FindEntriesByPath(root, "**\\*.txt", &found), 2);
}

// The path walk as it was before it remembered the (entry, component) pairs it had walked:
// every match tried afresh, so an entry that several routes reach is visited once per route.
// The walk that remembers must reach the same entries in the same order of first finding.
bool NaiveWalk(TDataStore& store, TDataEntry* parent, std::string_view path,
               const std::function<bool(TDataEntry*)>& visit) {
  // Splits at the first backslash. A leading "**" makes the enumeration of the next component
  // recursive and is consumed. Example: "**\\a\\x.txt" enumerates every descendant named "a", then
  // looks for a direct child "x.txt" of each. Each "[" becomes "[[]" in the mask, so brackets are
  // matched literally.
  if (parent == nullptr) return false;
  auto split = [](std::string_view p, std::string_view& first, std::string_view& rest) {
    const size_t at = p.find('\\');
    first = p.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : p.substr(at + 1);
    return at != std::string_view::npos;
  };
  std::string_view first, rest;
  bool has_rest = split(path, first, rest);
  bool recursive = false;
  if (first == "**") {
    recursive = true;
    has_rest = split(rest, first, rest);
  }
  std::string mask;
  for (char c : first) mask += c == '[' ? std::string("[[]") : std::string(1, c);
  for (TDataEntry* child : store.ChildEnumerator(parent, recursive)) {
    if (!MatchesMask(child->EntryName(), mask)) continue;
    // A match either walks the rest of the path or is visited; true from visit, or from a deeper
    // walk, stops the whole walk at once.
    if (has_rest ? NaiveWalk(store, child, rest, visit) : visit(child)) return true;
  }
  return false;
}

TEST(TDataStore, PathWalksReachWhatEveryMatchWouldReach) {
  auto store = MakeStore();
  // The tree holds two folders named "a" at different depths, a file (pack.zip) with members of
  // its own, a bracketed name, a deleted entry, and later a folder added while a reader is
  // registered. Each path therefore reaches some entries by several routes.
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* a = AddOne(*store, root, "a", {dstFolder});
  TDataEntry* b = AddOne(*store, a, "b", {dstFolder});
  TDataEntry* c = AddOne(*store, b, "a", {dstFolder});
  for (TDataEntry* folder : {root, a, b, c}) {
    AddOne(*store, folder, "x.txt");
    AddOne(*store, folder, "y.log");
  }
  TDataEntry* archive = AddOne(*store, b, "pack.zip");  // a file with members of its own
  AddOne(*store, archive, "x.txt");
  AddOne(*store, archive, "a", {dstFolder});
  AddOne(*store, c, "a[1].txt");
  TDataEntry* gone = AddOne(*store, c, "gone.txt", kUserFile);
  TListOfEntries deleted;
  deleted.Add(gone);
  ASSERT_EQ(store->Delete(&deleted, false), 1);
  // Entries added while a reader is registered wait in a side tree: they are reached too.
  ReaderThread reader(*store);
  TDataEntry* late = AddOne(*store, c, "late", {dstFolder});
  AddOne(*store, late, "x.txt");

  const char* const paths[] = {
      "**\\x.txt",
      "**\\**\\x.txt",
      "**\\**\\**\\x.txt",
      "**\\a\\**\\x.txt",
      "**\\a\\x.txt",
      "a\\**\\*",
      "**\\*\\*",
      "**\\**\\*\\x.txt",
      "**\\**\\**\\*",
      "**\\a[1].txt",
      "**\\gone.txt",
      "**\\late\\x.txt",
      "**",
      "**\\",
      "",
      "a\\b\\pack.zip\\*",
      "**\\pack.zip\\a",
      "**\\**\\**\\nothing",
      "*\\*\\*\\*\\*",
      "**\\A\\**\\*.TXT",
  };
  // Each path is also tried from archive, a file rather than a folder.
  for (TDataEntry* from : {root, a, archive}) {
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(path) + " from " + from->EntryName());
      std::vector<TDataEntry*> expected;
      // visit returns false so the naive walk runs to the end; expected keeps each entry once, in
      // the order of first finding.
      NaiveWalk(*store, from, path, [&](TDataEntry* e) {
        if (std::find(expected.begin(), expected.end(), e) == expected.end()) expected.push_back(e);
        return false;
      });
      TListOfEntries found;
      EXPECT_EQ(store->FindEntriesByPath(from, path, &found),
                static_cast<int32_t>(expected.size()));
      std::vector<TDataEntry*> got;
      for (TDataEntry* e : found) got.push_back(e);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(store->FindByPath(from, path), expected.empty() ? nullptr : expected.front());
      // With a filter that takes only the second entry reached.
      TDataEntry* second = expected.size() > 1 ? expected[1] : nullptr;
      EXPECT_EQ(store->FindByPath(from, path, [&](TDataEntry* e) { return e == second; }), second);
    }
  }
}

// A path of many "**" over a deep chain of folders: each (entry, component) pair is walked
// once, so the last component is tried once per entry, not once per way of reaching it, and
// the list of entries reached holds each of them once.
TEST(TDataStore, PathWalkTriesEachEntryOncePerComponent) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  // Thirty folders, each one inside the one before, so a path with several "**" can reach the same
  // folder by many routes.
  std::vector<TDataEntry*> chain;  // d0 to d29, each inside the one before
  TDataEntry* at = root;
  for (int i = 0; i < 30; ++i) {
    at = AddOne(*store, at, "d" + std::to_string(i), {dstFolder});
    chain.push_back(at);
  }
  struct Case {
    std::string path;
    size_t first_reached;  // the path reaches chain[first_reached] to the end, in that order
  };
  // first_reached is the index of the first chain folder the path reaches. Example:
  // "**\\*\\nothing" reaches nothing, so expected is empty; "**\\**\\**\\**\\*\\*" reaches d3 to
  // d29.
  for (const Case& c : {Case{"**\\*\\nothing", 30}, Case{"**\\**\\*", 1}, Case{"**\\*\\**\\*", 1},
                        Case{"**\\**\\**\\**\\*\\*", 3}, Case{"**\\*\\**\\*\\**\\*", 2},
                        Case{"**\\**\\**\\**\\**\\**\\**\\**\\*\\*", 5}}) {
    SCOPED_TRACE(c.path);
    int64_t tried = 0;
    // The filter counts its calls and rejects every entry, so FindByPath walks everything and
    // returns null. At most 30 calls means each folder is offered once, however many routes reach
    // it.
    const TEntryFunc count_tries = [&](TDataEntry*) {
      ++tried;
      return false;
    };
    EXPECT_EQ(store->FindByPath(root, c.path, count_tries), nullptr);
    EXPECT_LE(tried, 30);

    tried = 0;
    TListOfEntries found;
    const std::vector<TDataEntry*> expected(chain.begin() + static_cast<ptrdiff_t>(c.first_reached),
                                            chain.end());
    // Here the filter accepts every entry: the count, the order of found and the number of calls
    // are all checked.
    EXPECT_EQ(store->FindEntriesByPath(root, c.path, &found,
                                       [&](TDataEntry*) {
                                         ++tried;
                                         return true;
                                       }),
              static_cast<int32_t>(expected.size()));
    std::vector<TDataEntry*> got;
    for (TDataEntry* e : found) got.push_back(e);
    EXPECT_EQ(got, expected);
    EXPECT_LE(tried, 30);
  }
}

TEST(TDataStore, MoveTakesUserCreatedSubtreesOnly) {
  auto store = MakeStore();
  Recorder recorder;
  store->EventsSubscribe(recorder.Handler());
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* a = AddOne(*store, root, "a", kUserFolder);
  TDataEntry* b = AddOne(*store, root, "b", kUserFolder);
  TDataEntry* inside = AddOne(*store, a, "inside", kUserFile);
  TDataEntry* plain = AddOne(*store, root, "plain");
  recorder.Reset();

  TListOfEntries not_user;
  not_user.Add(plain);
  // plain lacks dstUserCreated, so nothing moves and the result is 0.
  EXPECT_EQ(store->Move(root, b, &not_user), 0);

  TListOfEntries move_a;
  move_a.Add(a);
  EXPECT_EQ(store->Move(root, b, &move_a), 1);
  EXPECT_EQ(a->Parent(), b);
  // a now follows b in the walk, with inside still below it.
  EXPECT_EQ(All(*store), (std::vector<TDataEntry*>{root, b, a, inside, plain}));
  // One etMove event, with the moved entries and, as parameters, the old parent and then the new
  // one.
  ASSERT_EQ(recorder.Kinds(), std::vector<TEventType>{etMove});
  const SeenEvent moved = recorder.Events()[0];
  EXPECT_EQ(moved.entries, std::vector<TDataEntry*>{a});
  EXPECT_EQ(moved.parameters,
            (TEventParameters{static_cast<TObject*>(root), static_cast<TObject*>(b)}));

  // Into its own subtree: skipped.
  TListOfEntries into_self;
  into_self.Add(b);
  // inside is now below b, so moving b into it would put b inside itself: skipped, result 0.
  EXPECT_EQ(store->Move(root, inside, &into_self), 0);

  // Made with root as its parent but never added to the store: Move returns -1. The unique_ptr
  // still owns it.
  auto stranger = MakeEntry(root, "stranger", kUserFile);
  TListOfEntries absent;
  absent.Add(stranger.get());
  EXPECT_EQ(store->Move(root, b, &absent), -1);
}

TEST(TDataStore, RestructuringIsRefusedWhileAReaderIsRegistered) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* a = AddOne(*store, root, "a", kUserFolder);
  TDataEntry* b = AddOne(*store, root, "b", kUserFolder);
  const std::vector<TDataEntry*> before = All(*store);
  {
    ReaderThread reader(*store);
    TListOfEntries move_a;
    move_a.Add(a);
    // While another thread is registered, Move, MoveInsert and RenameEntry each return -5 and
    // change neither parent nor name.
    EXPECT_EQ(store->Move(root, b, &move_a), -5);
    EXPECT_EQ(store->MoveInsert(b, a, true), -5);
    EXPECT_EQ(store->RenameEntry(a, "c"), -5);
    EXPECT_EQ(a->Parent(), root);
    EXPECT_EQ(a->EntryName(), "a");
  }
  EXPECT_EQ(All(*store), before);
  EXPECT_EQ(store->RenameEntry(a, "c"), 1);
  // After the reader is released the rename succeeds, and "c" now sorts after b.
  EXPECT_EQ(All(*store), (std::vector<TDataEntry*>{root, b, a}));
}

TEST(TDataStore, RenameToTheSameNameSendsNothing) {
  auto store = MakeStore();
  Recorder recorder;
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* a = AddOne(*store, root, "a");
  store->EventsSubscribe(recorder.Handler());
  ReaderThread reader(*store);  // would refuse anything that takes the locks
  // The result is 1 and no event is sent. The registered reader shows that this path takes no
  // lock, since a call that does would get -5.
  EXPECT_EQ(store->RenameEntry(a, "a"), 1);
  EXPECT_TRUE(recorder.Events().empty());
}

TEST(TDataStore, ForceDeleteMarksSubtreesAndCountsEachEntryOnce) {
  auto store = MakeStore();
  Recorder recorder;
  store->EventsSubscribe(TDataEventNotify::Of<&Recorder::OnEvent>(&recorder));
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* folder = AddOne(*store, root, "folder", kUserFolder);
  TDataEntry* sub = AddOne(*store, folder, "sub", {dstFolder});
  AddOne(*store, sub, "leaf");
  AddOne(*store, folder, "file");
  TDataEntry* keep = AddOne(*store, root, "keep");
  ASSERT_EQ(store->Count(), 6);
  recorder.Reset();

  TListOfEntries gone;
  gone.Add(folder);
  // folder is user-created. Its subtree goes with it even though sub and leaf are not
  // user-created: 4 entries, one etDelete event listing all 4, and Count falls from 6 to 2.
  EXPECT_EQ(store->Delete(&gone, false), 4);
  EXPECT_EQ(store->Count(), 2);
  EXPECT_EQ(All(*store), (std::vector<TDataEntry*>{root, keep}));
  ASSERT_EQ(recorder.Kinds(), std::vector<TEventType>{etDelete});
  EXPECT_EQ(recorder.Events()[0].entries.size(), 4U);
  EXPECT_EQ(store->FindByID(folder->ID()), nullptr);

  // Deleting again changes nothing and counts nothing.
  EXPECT_EQ(store->Delete(&gone, false), 0);
  // Entries already marked are not counted again by either call.
  EXPECT_EQ(store->ForceDelete(&gone, true), 0);
  EXPECT_EQ(store->Count(), 2);

  // Not user-created and not shared: only a forced delete takes it.
  TListOfEntries plain;
  plain.Add(keep);
  EXPECT_EQ(store->Delete(&plain, false), 0);
  EXPECT_EQ(store->ForceDelete(&plain, true), 1);
  EXPECT_EQ(store->Count(), 1);
}

TEST(TDataStore, DeleteSendsItsEventBeforeMarking) {
  auto store = MakeStore();
  TDataEntry* a = AddOne(*store, nullptr, "a", kUserFile);
  // Starts true, so the test also fails if no etDelete event arrives.
  bool deleted_when_told = true;
  struct Probe {
    bool* deleted;
    void OnEvent(const TDataEventRecord& e) {
      if (e.EventType() == etDelete) {
        auto* list = dynamic_cast<TListOfEntries*>(e.Data());
        *deleted = (*list)[0]->UpdateState().Contains(ufDeleted);
      }
    }
  } probe{&deleted_when_told};
  store->EventsSubscribe(TDataEventNotify::Of<&Probe::OnEvent>(&probe));
  TListOfEntries gone;
  gone.Add(a);
  ASSERT_EQ(store->Delete(&gone, false), 1);
  EXPECT_FALSE(deleted_when_told);
  EXPECT_TRUE(a->UpdateState().Contains(ufDeleted));
}

TEST(TDataStore, ALockedEntryRefusesTheDeleteAndReleasesEverything) {
  auto store = MakeStore();
  TDataEntry* folder = AddOne(*store, nullptr, "folder", kUserFolder);
  TDataEntry* child = AddOne(*store, folder, "child", kUserFile);
  // A lock on a child refuses the delete of its ancestor as a whole: -5, nothing marked, nothing
  // counted off.
  store->LockEntry(child, nullptr);
  TListOfEntries gone;
  gone.Add(folder);
  EXPECT_EQ(store->Delete(&gone, false), -5);
  EXPECT_FALSE(folder->UpdateState().Contains(ufDeleted));
  EXPECT_EQ(store->Count(), 2);
  // -1 shows that no read registration is left behind by the refused call.
  EXPECT_EQ(store->MaxReadVersion(), -1);  // the registration of the refused call ended
  // Its locks are free again: another thread can add.
  std::thread([&] { AddOne(*store, folder, "other"); }).join();
  EXPECT_EQ(store->Count(), 3);
  store->UnLockEntry(child, nullptr);
  // Once unlocked, the delete takes 3: folder, child and the entry added by the other thread.
  EXPECT_EQ(store->Delete(&gone, false), 3);
}

TEST(TDataStore, ProxiesOfDeletedEntriesGoOnceWithThem) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* original = AddOne(*store, root, "original", kUserFile);
  TDataEntry* elsewhere = AddOne(*store, nullptr, "elsewhere", {dstFolder});
  // A proxy of original placed under elsewhere; after the add, Count is 4: root, original,
  // elsewhere and the proxy.
  auto proxy = NewVirtualParentEntry<TSentFromVirtualParent>(original, elsewhere, {});
  TDataEntry* proxy_raw = proxy.get();
  TListOfEntries add;
  add.Add(proxy.release());
  store->Add(&add);
  ASSERT_EQ(store->Count(), 4);
  TListOfEntries gone;
  gone.Add(original);
  // Deleting original also takes its proxy: 2 entries, and Count falls to 2, root and elsewhere.
  EXPECT_EQ(store->Delete(&gone, false), 2);
  EXPECT_TRUE(proxy_raw->UpdateState().Contains(ufDeleted));
  EXPECT_EQ(store->Count(), 2);
  // A later delete does not take the proxy of the deleted entry again.
  TDataEntry* another = AddOne(*store, root, "another", kUserFile);
  TListOfEntries more;
  more.Add(another);
  // Only another is counted; the proxy already deleted is not taken or counted again, so Count is
  // back to 2.
  EXPECT_EQ(store->Delete(&more, false), 1);
  EXPECT_EQ(store->Count(), 2);
}

TEST(TDataStore, NumberedEntriesAreRenumberedPerParent) {
  auto store = MakeStore();
  // With this flag the numeric hash is used for ordering. Entries with dstNumericHash and a hash
  // of -1 are numbered per parent as they are adopted: a, b, c get 0, 1, 2 and d, e get 0, 1.
  store->SetCanDo(store->CanDo().With(cdSortAllEntriesByNumericNameHash));
  TDataEntry* p1 = AddOne(*store, nullptr, "p1", {dstFolder});
  TDataEntry* p2 = AddOne(*store, nullptr, "p2", {dstFolder});
  std::vector<TDataEntry*> kids1, kids2;
  for (const char* name : {"a", "b", "c"}) {
    auto e = MakeEntry(p1, name, {dstNumericHash, dstUserCreated});
    e->SetEntryNameHash(-1);
    kids1.push_back(Adopt(*store, std::move(e)));
  }
  for (const char* name : {"d", "e"}) {
    auto e = MakeEntry(p2, name, {dstNumericHash, dstUserCreated});
    e->SetEntryNameHash(-1);
    kids2.push_back(Adopt(*store, std::move(e)));
  }
  EXPECT_EQ(kids1[0]->EntryNameHash(), 0);
  EXPECT_EQ(kids1[2]->EntryNameHash(), 2);
  EXPECT_EQ(kids2[1]->EntryNameHash(), 1);

  TListOfEntries gone;
  gone.Add(kids1[0]);
  gone.Add(kids2[0]);
  // One child of each parent goes, and each parent's numbers close up: b 0, c 1, and e 0.
  ASSERT_EQ(store->Delete(&gone, false), 2);
  EXPECT_EQ(kids1[1]->EntryNameHash(), 0);
  EXPECT_EQ(kids1[2]->EntryNameHash(), 1);
  EXPECT_EQ(kids2[1]->EntryNameHash(), 0);

  // The last before the first: numbers shift to make room.
  EXPECT_EQ(store->MoveInsert(kids1[1], kids1[2], false), 0);
  EXPECT_EQ(kids1[2]->EntryNameHash(), 0);
  EXPECT_EQ(kids1[1]->EntryNameHash(), 1);
}

TEST(TDataStore, LastDescendantAtTheEndOfTheTree) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* a = AddOne(*store, root, "a", {dstFolder});
  TDataEntry* a1 = AddOne(*store, a, "a1");
  TDataEntry* z = AddOne(*store, root, "z", {dstFolder});
  TDataEntry* z1 = AddOne(*store, z, "z1", {dstFolder});
  TDataEntry* z2 = AddOne(*store, z1, "z2");
  // The last entry of the subtree's walk, or null for an entry without children.
  EXPECT_EQ(store->FindLastDescendant(a), a1);
  // z's subtree ends the whole tree, so there is no next entry to search for.
  EXPECT_EQ(store->FindLastDescendant(z), z2);  // ends the tree
  EXPECT_EQ(store->FindLastDescendant(root), z2);
  EXPECT_EQ(store->FindLastDescendant(a1), nullptr);
  EXPECT_EQ(store->FindFirstChild(root), a);
  EXPECT_EQ(store->FindLastChild(root), z);
  EXPECT_EQ(Children(*store, root, true), (std::vector<TDataEntry*>{a, a1, z, z1, z2}));
  EXPECT_EQ(store->ChildCount(root, true), 5);
  EXPECT_EQ(store->ChildCount(root, false), 2);
}

// The search past a subtree probes with the entry's next id; here that id is a same-named
// sibling's, whose own children must still sort after the probe.
TEST(TDataStore, SubtreesEndBeforeASameNamedSiblingWithTheNextId) {
  auto store = MakeStore();
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  auto first = MakeEntry(root, "b", {dstFolder});
  auto second = MakeEntry(root, "B", {dstFolder});
  // Made one after the other, so the ids are consecutive; the assertion makes sure of it before
  // the test relies on it.
  ASSERT_EQ(second->ID(), first->ID() + 1);
  TDataEntry* b1 = first.get();
  TDataEntry* b2 = second.get();
  store_testing::AddAll(*store, [&] {
    std::vector<std::unique_ptr<TActualEntry>> v;
    v.push_back(std::move(first));
    v.push_back(std::move(second));
    return v;
  }());
  TDataEntry* in_b1 = AddOne(*store, b1, "x");
  TDataEntry* in_b2 = AddOne(*store, b2, "a", {dstFolder});
  // Enough entries below the second that the tree's search meets them first.
  std::vector<TDataEntry*> expected{root, b1, in_b1, b2, in_b2};
  // Forty children under in_b2, so that the search past b1's subtree meets them before anything
  // else.
  for (int i = 0; i < 40; ++i)
    expected.push_back(AddOne(*store, in_b2, "c" + std::to_string(100 + i)));
  TDataEntry* last = AddOne(*store, root, "z");
  expected.push_back(last);
  EXPECT_EQ(Children(*store, root), (std::vector<TDataEntry*>{b1, b2, last}));
  EXPECT_EQ(store->FindLastDescendant(b1), in_b1);
  // The entry before z in the walk, the last of the forty.
  EXPECT_EQ(store->FindLastDescendant(b2), expected[expected.size() - 2]);
  EXPECT_EQ(store->ChildCount(root, false), 3);
  EXPECT_EQ(All(*store), expected);
}

TEST(TDataStore, ClearKeepsWhatAReaderStillWalks) {
  auto store = MakeStore();
  Recorder recorder;
  store->EventsSubscribe(recorder.Handler());
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  for (int i = 0; i < 50; ++i) AddOne(*store, root, "f" + std::to_string(i));
  std::promise<void> started, go_on;
  std::promise<size_t> walked;
  std::thread reader([&] {
    // The reader takes the first entry, root, then waits while the main thread clears the store.
    auto enumerator = store->GetEnumerator();
    size_t seen = 0;
    if (enumerator->MoveNext()) ++seen;
    started.set_value();
    go_on.get_future().wait();
    // The entries were cleared meanwhile: they are still there to walk (ASan would see it).
    while (enumerator->MoveNext()) seen += enumerator->Current()->EntryName().empty() ? 0 : 1;
    walked.set_value(seen);
  });
  started.get_future().wait();
  recorder.Reset();
  store->Clear();
  EXPECT_EQ(recorder.Kinds(), std::vector<TEventType>{etClear});
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->FindByID(root->ID()), nullptr);
  go_on.set_value();
  // root and its 50 children: 51 entries, all still walked after the Clear.
  EXPECT_EQ(walked.get_future().get(), 51U);
  reader.join();
  // Once the reader has ended, the store is empty and takes new entries.
  EXPECT_TRUE(All(*store).empty());
  AddOne(*store, nullptr, "fresh");
  EXPECT_EQ(store->Count(), 1);
}

TEST(TDataStore, AddSendsTheListAndSkipsEntriesHeldAlready) {
  auto store = MakeStore();
  Recorder recorder;
  store->EventsSubscribe(recorder.Handler());
  auto a = MakeEntry(nullptr, "b");
  auto b = MakeEntry(nullptr, "a");
  TDataEntry* ra = a.get();
  TDataEntry* rb = b.get();
  TListOfEntries list;
  list.Add(a.release());
  list.Add(b.release());
  store->Add(&list);
  // Add sorts the list in place: the entry named "a" comes first.
  EXPECT_EQ(list[0], rb);  // sorted in place into tree order
  ASSERT_EQ(recorder.Kinds(), std::vector<TEventType>{etAdd});
  // One etAdd event, whose entries are in tree order.
  EXPECT_EQ(recorder.Events()[0].entries, (std::vector<TDataEntry*>{rb, ra}));
  // ra is held already, so this add is skipped and Count stays 2.
  store->Add(ra);
  EXPECT_EQ(store->Count(), 2);
  EXPECT_EQ(store->FindByID(ra->ID()), ra);
  EXPECT_EQ(store->FindByID(-1), nullptr);
  EXPECT_EQ(store->Find(ra), ra);
}

}  // namespace
}  // namespace ds
