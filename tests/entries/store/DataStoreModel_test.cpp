// Random operations applied both to a store and to a plain model of the tree it should hold;
// after every step the store's structure is checked against the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "entries/store/DataStorage.h"
#include "platform/AsciiCase.h"
#include "tests/entries/store/StoreTesting.h"

namespace ds {
namespace {

using store_testing::MakeEntry;

// Names with case variants, a bracket and an extension, so that equal names are common.
const char* const kNames[] = {"a", "A", "b", "ab", "AB", "c[1]", "x.txt", "X.TXT", "z"};

struct ModelEntry {
  TDataEntry* entry;
  TDataEntry* parent;  // the model's idea of the parent
  std::string name;
  bool folder;
  bool deleted = false;
};

class StoreModel {
 public:
  explicit StoreModel(uint32_t seed) : FRandom(seed) {
    FStore = NewDataStore<TDataStore>("model", "", nullptr);
    FStore->SetUseBroadcastSystem(false);
    auto top = MakeEntry(nullptr, "top", {dstFolder});
    FTop = top.get();
    TListOfEntries list;
    list.Add(top.release());
    FStore->Add(&list);
  }

  void Step() {
    switch (FRandom() % 9) {
      case 0:
      case 1:
        AddBatch();
        break;
      case 2:
        Delete();
        break;
      case 3:
        Move();
        break;
      case 4:
        Rename();
        break;
      case 5:
        Reorder();
        break;
      case 6:
        FindName();
        break;
      case 7:
        FindPath();
        break;
      default:
        SnapshotWhileAdding();
        break;
    }
  }

  // The invariants of the store against the model.
  void Check() {
    const std::vector<TDataEntry*> walk = FStore->ToArray();
    std::set<TDataEntry*> expected{FTop};
    for (const auto& [entry, m] : FModel) {
      if (!m.deleted) expected.insert(entry);
    }
    ASSERT_EQ(walk.size(), expected.size());
    ASSERT_EQ(std::set<TDataEntry*>(walk.begin(), walk.end()), expected);
    ASSERT_EQ(FStore->Count(), static_cast<int32_t>(expected.size()));
    for (size_t i = 1; i < walk.size(); ++i) {
      ASSERT_LT(CompareEntriesByName(walk[i - 1], walk[i]), 0) << i;
    }
    for (const auto& [entry, m] : FModel) {
      ASSERT_EQ(entry->Parent(), m.parent);
      ASSERT_EQ(entry->EntryName(), m.name);
      ASSERT_EQ(FStore->FindByID(entry->ID()), m.deleted ? nullptr : entry);
    }
    for (TDataEntry* folder : Folders()) {
      std::vector<TDataEntry*> children;
      for (TDataEntry* c : FStore->ChildEnumerator(folder, false)) children.push_back(c);
      ASSERT_EQ(children, ModelChildren(folder)) << folder->EntryName();
      ASSERT_EQ(FStore->ChildCount(folder, false), static_cast<int32_t>(children.size()));
    }
  }

 private:
  // The live folders, the top one first.
  std::vector<TDataEntry*> Folders() const {
    std::vector<TDataEntry*> folders{FTop};
    for (const auto& [entry, m] : FModel) {
      if (m.folder && !m.deleted) folders.push_back(entry);
    }
    return folders;
  }
  std::vector<TDataEntry*> Live() const {
    std::vector<TDataEntry*> live;
    for (const auto& [entry, m] : FModel) {
      if (!m.deleted) live.push_back(entry);
    }
    return live;
  }
  // The model's children of parent, in the tree's sibling order.
  std::vector<TDataEntry*> ModelChildren(TDataEntry* parent) const {
    std::vector<TDataEntry*> children;
    for (const auto& [entry, m] : FModel) {
      if (!m.deleted && m.parent == parent) children.push_back(entry);
    }
    std::sort(children.begin(), children.end(),
              [](TDataEntry* a, TDataEntry* b) { return CompareEntriesByName(a, b) < 0; });
    return children;
  }
  bool InSubtree(TDataEntry* candidate, TDataEntry* root) const {
    for (TDataEntry* e = candidate; e != nullptr && e != FTop;) {
      if (e == root) return true;
      e = FModel.at(e).parent;
    }
    return false;
  }
  template <typename T>
  T Pick(const std::vector<T>& items) {
    return items[FRandom() % items.size()];
  }
  std::string RandomName() { return kNames[FRandom() % std::size(kNames)]; }

  void AddBatch() {
    // Some entries, some of them inside folders of the same batch, handed over unsorted.
    std::vector<TDataEntry*> parents = Folders();
    std::vector<TDataEntry*> batch;
    const int count = 1 + static_cast<int>(FRandom() % 4);
    for (int i = 0; i < count; ++i) {
      const bool folder = FRandom() % 3 == 0;
      TDataEntry* parent = Pick(parents);
      auto e = MakeEntry(
          parent, RandomName(),
          folder ? TDataStatuses{dstFolder, dstUserCreated} : TDataStatuses{dstUserCreated});
      FModel[e.get()] = {e.get(), parent, e->EntryName(), folder};
      if (folder) parents.push_back(e.get());
      batch.push_back(e.release());
    }
    std::shuffle(batch.begin(), batch.end(), FRandom);
    TListOfEntries list;
    for (TDataEntry* e : batch) list.Add(e);
    FStore->Add(&list);
  }

  void Delete() {
    const std::vector<TDataEntry*> live = Live();
    if (live.empty()) return;
    TDataEntry* victim = Pick(live);
    int32_t expected = 0;
    for (auto& [entry, m] : FModel) {
      if (!m.deleted && (entry == victim || InSubtree(entry, victim))) ++expected;
    }
    TListOfEntries list;
    list.Add(victim);
    ASSERT_EQ(FStore->ForceDelete(&list, FRandom() % 2 == 0), expected);
    for (auto& [entry, m] : FModel) {
      if (entry == victim || InSubtree(entry, victim)) m.deleted = true;
    }
    // Deleting it again marks and counts nothing.
    ASSERT_EQ(FStore->ForceDelete(&list, true), 0);
  }

  void Move() {
    const std::vector<TDataEntry*> live = Live();
    if (live.empty()) return;
    TDataEntry* moved = Pick(live);
    TDataEntry* target = Pick(Folders());
    ModelEntry& m = FModel.at(moved);
    TListOfEntries list;
    list.Add(moved);
    const int32_t result = FStore->Move(m.parent, target, &list);
    if (target == m.parent || target == moved || InSubtree(target, moved)) {
      ASSERT_EQ(result, 0);
      return;
    }
    ASSERT_EQ(result, 1);
    m.parent = target;
  }

  void Rename() {
    const std::vector<TDataEntry*> live = Live();
    if (live.empty()) return;
    TDataEntry* renamed = Pick(live);
    const std::string name = RandomName();
    ASSERT_EQ(FStore->RenameEntry(renamed, name), 1);
    FModel.at(renamed).name = name;
  }

  void Reorder() {
    const std::vector<TDataEntry*> live = Live();
    if (live.size() < 2) return;
    TDataEntry* moved = Pick(live);
    TDataEntry* target = Pick(live);
    if (target == moved) return;
    ModelEntry& m = FModel.at(moved);
    TDataEntry* new_parent = FModel.at(target).parent;
    const int32_t result = FStore->MoveInsert(target, moved, FRandom() % 2 == 0);
    if (new_parent == m.parent || new_parent == moved || InSubtree(new_parent, moved)) {
      ASSERT_EQ(result, 0);
      return;
    }
    ASSERT_EQ(result, 1);
    m.parent = new_parent;
  }

  void FindName() {
    TDataEntry* parent = Pick(Folders());
    const std::string name = RandomName();
    const bool case_sensitive = FRandom() % 2 == 0;
    // The first match is the one with the smallest id: equal names sort by id.
    TDataEntry* expected = nullptr;
    for (TDataEntry* child : ModelChildren(parent)) {
      const std::string& n = FModel.at(child).name;
      const bool match = case_sensitive ? n == name : AsciiEqualNoCase(n, name);
      if (match && (expected == nullptr || child->ID() < expected->ID())) expected = child;
    }
    ASSERT_EQ(FStore->FindByName(name, parent, case_sensitive), expected) << name;
  }

  void FindPath() {
    const std::vector<TDataEntry*> live = Live();
    if (live.empty()) return;
    TDataEntry* wanted = Pick(live);
    std::string path = FModel.at(wanted).name;
    for (TDataEntry* p = FModel.at(wanted).parent; p != FTop; p = FModel.at(p).parent) {
      path = FModel.at(p).name + "\\" + path;
    }
    TDataEntry* found = FStore->FindByPath(FTop, path);
    ASSERT_NE(found, nullptr) << path;  // wanted matches, so something does
    std::string found_path = found->EntryName();
    for (TBaseEntry* p = found->Parent(); p != FTop; p = p->Parent()) {
      found_path = p->EntryName() + "\\" + found_path;
    }
    ASSERT_TRUE(AsciiEqualNoCase(found_path, path)) << found_path << " for " << path;
    ASSERT_EQ(FStore->FindByPath(FTop, "**\\" + FModel.at(wanted).name) != nullptr, true);
  }

  // A snapshot held on this thread: additions go aside, restructuring is refused, and the
  // snapshot's walk does not change; when it ends the additions are merged.
  void SnapshotWhileAdding() {
    ReadRegistration registration(*FStore);
    const std::vector<TDataEntry*> before = FStore->ToArray();
    AddBatch();
    ASSERT_EQ(FStore->ToArray(), before);
    ASSERT_GE(FStore->PendingVersions(), 1);
    const std::vector<TDataEntry*> live = Live();
    TListOfEntries list;
    list.Add(Pick(live));
    ASSERT_EQ(FStore->Move(FModel.at(list[0]).parent, FTop, &list), -5);
    ASSERT_EQ(FStore->RenameEntry(list[0], "renamed while read"), -5);
  }

  std::mt19937 FRandom;
  std::unique_ptr<TDataStore> FStore;
  TDataEntry* FTop = nullptr;
  std::map<TDataEntry*, ModelEntry> FModel;
};

// One test per seed, so each stays short on a busy machine.
class TDataStoreModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TDataStoreModel, RandomOperationsKeepTheTreeInvariants) {
  StoreModel model(GetParam());
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(model.Step());
    ASSERT_NO_FATAL_FAILURE(model.Check());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TDataStoreModel, ::testing::Values(1U, 2U, 3U, 4U, 5U));

}  // namespace
}  // namespace ds
