/*
 * Tests the search record list. It checks the order, which is by priority, then signed offset,
 * then longer value first, and the three duplicate rules. It also checks that an ignored duplicate
 * merges its links and that Max follows the largest value size through inserts, deletes, clearing
 * and capacity cuts. Finally it checks records shared between lists: only the owning list frees
 * them, and they leave other lists when it goes. Bytes wraps a byte vector in a TAnyBuffer, Add
 * creates a record through NewRecord, and Keys lists each record's priority and offset in list
 * order.
 */
#include "entries/data/SearchData.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace ds {
namespace {

TAnyBuffer Bytes(std::vector<uint8_t> bytes) {
  return TAnyBuffer::New(std::span<const uint8_t>(bytes));
}

TPLSearchRecord* Add(TPLSearchRecordList& list, int16_t priority, int64_t offset,
                     std::vector<uint8_t> bytes, bool validate = false) {
  TAnyBuffer value = Bytes(std::move(bytes));
  // The result is null when the list refuses the record as a duplicate, which the duplicate tests
  // rely on.
  return list.NewRecord(offset, value, priority, nullptr, validate);
}

std::vector<std::pair<int16_t, int64_t>> Keys(const TPLSearchRecordList& list) {
  std::vector<std::pair<int16_t, int64_t>> keys;
  for (const TPLSearchRecord* r : list) keys.emplace_back(r->Priority(), r->Offset());
  return keys;
}

TEST(TPLSearchRecordList, KeepsSearchOrderByPriorityOffsetAndLongerValueFirst) {
  TPLSearchRecordList list;
  Add(list, 2, 0, {1});
  Add(list, 1, 100, {2});
  Add(list, 1, 50, {3});
  // Lower priority comes first. Within priority 1, offset 50 precedes 100 whatever the insertion
  // order.
  EXPECT_EQ(Keys(list), (std::vector<std::pair<int16_t, int64_t>>{{1, 50}, {1, 100}, {2, 0}}));

  TPLSearchRecordList sizes;
  Add(sizes, 0, -5, {1, 2, 3, 4});
  // At equal priority and offset, the record with the longer value goes in front, so the 8-byte
  // one becomes item 0.
  TPLSearchRecord* longer = Add(sizes, 0, -5, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(sizes.Items(0), longer);
  // Negative offsets are signed: -5 before 0.
  Add(sizes, 0, 0, {9});
  EXPECT_EQ(sizes.Items(2)->Offset(), 0);
}

TEST(TPLSearchRecordList, DuplicatesFollowTheListsRule) {
  // A duplicate has equal keys and equal bytes. Under dupIgnore it is refused with a null result,
  // its buffer is emptied, and the kept record's Weight reads 1.
  TPLSearchRecordList ignore;  // a new list ignores duplicates
  EXPECT_EQ(ignore.GetDuplicates(), Duplicates::dupIgnore);
  ASSERT_NE(Add(ignore, 1, 8, {0xAA, 0xBB}), nullptr);
  TAnyBuffer same = Bytes({0xAA, 0xBB});
  EXPECT_EQ(ignore.NewRecord(8, same, 1, nullptr, false), nullptr);
  EXPECT_EQ(uint32_t{same.FSize}, 0u);  // the value moved into the (freed) record
  EXPECT_EQ(ignore.Count(), 1);
  EXPECT_EQ(ignore.Items(0)->Weight(), 1);

  // Equal keys with other bytes are no duplicates: they keep their order.
  TPLSearchRecord* other = Add(ignore, 1, 8, {0xAA, 0xCC});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ignore.Items(1), other);

  TPLSearchRecordList accept;
  accept.SetDuplicates(Duplicates::dupAccept);
  TPLSearchRecord* first = Add(accept, 1, 8, {0xAA});
  TPLSearchRecord* second = Add(accept, 1, 8, {0xAA});
  ASSERT_NE(second, nullptr);
  // Under dupAccept the new duplicate goes in front of the equal record already there.
  EXPECT_EQ(accept.Items(0), second);  // in front of the equal one
  EXPECT_EQ(accept.Items(1), first);

  TPLSearchRecordList error;
  error.SetDuplicates(Duplicates::dupError);
  Add(error, 1, 8, {0xAA});
  // Under dupError the duplicate is refused as well, but the kept record's Weight stays 0.
  EXPECT_EQ(Add(error, 1, 8, {0xAA}), nullptr);
  EXPECT_EQ(error.Count(), 1);
  EXPECT_EQ(error.Items(0)->Weight(), 0);
}

TEST(TPLSearchRecordList, IgnoredDuplicateMergesLinksAndSaysItWasNotInserted) {
  TPLSearchRecordList owner;
  owner.SetDuplicates(Duplicates::dupAccept);
  TPLSearchRecord* link_a = Add(owner, 5, 0, {1});
  TPLSearchRecord* link_b = Add(owner, 5, 1, {2});

  TPLSearchRecordList list;
  TPLSearchRecord* present = Add(list, 1, 0, {7});
  present->Links().AddRecord(link_a);

  TPLSearchRecord probe(nullptr);
  TAnyBuffer bytes = Bytes({7});
  probe.Data().Assign(bytes);
  probe.SetPriority(1);
  probe.Links().AddRecord(link_a);
  probe.Links().AddRecord(link_b);
  bool inserted = true;
  // The result is the position of the last link added to the equal record, not an index.
  EXPECT_EQ(list.AddRecord(&probe, &inserted), 1);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(present->Links().Count(), 2);
  EXPECT_EQ(present->Links().Items(1), link_b);
}

TEST(TPLSearchRecordList, MaxFollowsInsertionsAndRemovals) {
  TPLSearchRecordList list;
  EXPECT_EQ(list.Max(), 0);
  Add(list, 1, 0, {1, 2, 3});
  Add(list, 2, 0, {1, 2, 3, 4, 5, 6, 7});
  Add(list, 3, 0, {7, 6, 5, 4, 3, 2, 1});
  EXPECT_EQ(list.Max(), 7);
  // Deleting one of two 7-byte records leaves Max at 7. Deleting the other drops it to 3.
  list.Delete(1);
  EXPECT_EQ(list.Max(), 7);
  list.Delete(1);
  EXPECT_EQ(list.Max(), 3);
  list.Clear();
  EXPECT_EQ(list.Max(), 0);

  Add(list, 1, 0, {1});
  Add(list, 2, 0, {1, 2});
  Add(list, 3, 0, {1, 2, 3});
  list.SetCapacity(1);  // cuts the records beyond it
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Max(), 1);
}

TEST(TPLSearchRecordList, SharedRecordsAreFreedOnlyByTheirOwnerAndNeverLeftDangling) {
  auto sub = std::make_unique<TPLSearchRecordList>();
  sub->SetDuplicates(Duplicates::dupAccept);
  TPLSearchRecordList parent;
  parent.SetDuplicates(Duplicates::dupAccept);
  Add(parent, 0, 0, {1, 2});
  TPLSearchRecord* shared = Add(*sub, 1, 0, {9, 9, 9, 9});
  parent.AddRecord(shared);
  EXPECT_EQ(parent.Max(), 4);

  // Clearing the sharing list frees nothing.
  parent.Extract(shared);
  parent.AddRecord(shared);
  EXPECT_EQ(shared->Owner(), sub.get());

  // The owner goes first: the record leaves the parent's list, whose Max is recomputed.
  sub.reset();
  EXPECT_EQ(parent.Count(), 1);
  EXPECT_EQ(parent.Max(), 2);
  parent.Clear();  // under ASan a dangling record would be read here
}

// Only the sharing list is destroyed, so the record stays in its owner and is freed by the owner's
// Clear.
TEST(TPLSearchRecordList, ASharingListThatGoesFirstLeavesTheRecordsToTheirOwner) {
  TPLSearchRecordList owner;
  owner.SetDuplicates(Duplicates::dupAccept);
  TPLSearchRecord* record = Add(owner, 0, 0, {1});
  {
    TPLSearchRecordList sharing;
    sharing.AddRecord(record);
  }
  EXPECT_EQ(owner.Count(), 1);
  owner.Clear();
}

}  // namespace
}  // namespace ds
