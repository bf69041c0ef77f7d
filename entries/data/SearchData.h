#pragma once
// SearchData: the signatures a file driver looks for in raw data, and the ordered lists that
// hold them. Lists have no lock: the driver that holds them uses them from one thread at a time.
//   TPLSearchRecordList list;                       // duplicates ignored, Max 0
//   list.NewRecord(257, magic, 1, driver, true);    // magic (a TAnyBuffer) is moved in
#include <cstdint>
#include <memory>
#include <vector>

#include "entries/values/BufferReader.h"

namespace ds {

class TPLSearchRecordList;
class TFileDriverBase;

// What a list does with a record equal to one it holds.
enum class Duplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TPLSearchRecord {
 public:
  // An empty value at offset 0, priority 0, no driver, weight 0, no links, owned by a_owner.
  explicit TPLSearchRecord(TPLSearchRecordList* a_owner);
  // Takes the record out of every list that shares it, then releases the value and the links
  // list (which frees none of the linked records).
  ~TPLSearchRecord();
  TPLSearchRecord(const TPLSearchRecord&) = delete;
  TPLSearchRecord& operator=(const TPLSearchRecord&) = delete;

  int64_t Offset() const { return FOffset; }
  void SetOffset(int64_t value) { FOffset = value; }
  TAnyBuffer& Data() { return FData; }
  const TAnyBuffer& Data() const { return FData; }
  int16_t Priority() const { return FPriority; }
  void SetPriority(int16_t value) { FPriority = value; }
  TFileDriverBase* FileDriver() const { return FFileDriver; }
  void SetFileDriver(TFileDriverBase* value) { FFileDriver = value; }
  // Records related to this one; never owned by this list.
  TPLSearchRecordList& Links() { return *FLinks; }
  uint8_t Weight() const { return FWeight; }
  void SetWeight(uint8_t value) { FWeight = value; }
  TPLSearchRecordList* Owner() const { return FOwner; }
  void SetOwner(TPLSearchRecordList* value) { FOwner = value; }

  // The value's size in bytes as search order and Max count it (TAnyBuffer::DataLength).
  uint32_t ValueSize() const { return FData.DataLength(); }

 private:
  friend class TPLSearchRecordList;

  int64_t FOffset = 0;
  TAnyBuffer FData;
  int16_t FPriority = 0;
  TFileDriverBase* FFileDriver = nullptr;  // not owned
  std::unique_ptr<TPLSearchRecordList> FLinks;
  uint8_t FWeight = 0;
  TPLSearchRecordList* FOwner = nullptr;
  // Lists other than the owner that hold this record, once per holding.
  std::vector<TPLSearchRecordList*> FSharers;
};

// -1 when n sorts before e, 0 when both are equal, 1 when n sorts after e.
int32_t CompareSearchRecords(const TPLSearchRecord& n, const TPLSearchRecord& e);

// A search record is a value expected at an offset, with a priority and the driver it belongs
// to. A list keeps its records in search order: lower priority first, then lower offset, then
// the longer value first; records equal in all three with different bytes keep the order in
// which they were added.
// Ownership: every record has one owning list, which frees it. Other lists (a parent driver's
// list, another record's links) may hold the same record without owning it. A record knows
// every list that shares it, and when its owner frees it, it first takes itself out of each
// of them, so no list ever holds a freed record. Lists have no lock: the driver that holds
// them uses them from one thread at a time.
class TPLSearchRecordList {
 public:
  TPLSearchRecordList() = default;
  // Clear, then the list goes.
  ~TPLSearchRecordList();
  TPLSearchRecordList(const TPLSearchRecordList&) = delete;
  TPLSearchRecordList& operator=(const TPLSearchRecordList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  TPLSearchRecord* Items(int32_t index) const { return FList.at(static_cast<size_t>(index)); }
  Duplicates GetDuplicates() const { return FDuplicates; }
  void SetDuplicates(Duplicates value) { FDuplicates = value; }
  // The largest value size among the records held; 0 for none.
  int32_t Max() const { return FMax; }
  int32_t Capacity() const { return static_cast<int32_t>(FList.capacity()); }
  // Below the count, the records beyond it are removed first (those this list owns are freed).
  void SetCapacity(int32_t value);

  // Removes every record; those this list owns are freed.
  void Clear();
  // Removes the record at index (freed when this list owns it); an index outside does nothing.
  void Delete(int32_t index);
  // Takes the record out without freeing it; false when the list does not hold it.
  bool Extract(TPLSearchRecord* record);

  // A record owned by this list: offset, a copy of value's kind and bytes, priority, driver,
  // weight 1 when validate else 0. value is emptied. Null, with the record freed, when it was
  // not inserted (a duplicate under dupIgnore or dupError).
  TPLSearchRecord* NewRecord(int64_t a_offset, TAnyBuffer& value, int16_t a_priority,
                             TFileDriverBase* a_file_driver, bool validate);
  // Inserts value in search order in front of the first record it sorts before (or equals,
  // under dupAccept) and returns its index; appends when there is none. An equal record under
  // dupIgnore is not inserted: value's links missing from the equal record's links are added
  // to them, the equal record's weight becomes 1, and the result is the position in those
  // links of the last one added (-1 when none was). Under dupError an equal record gives -1.
  // Because a merged record gives a position too, inserted (when given) says whether value
  // itself went into the list; a record that did not stays with its caller.
  int32_t AddRecord(TPLSearchRecord* value, bool* inserted = nullptr);

  std::vector<TPLSearchRecord*>::const_iterator begin() const { return FList.begin(); }
  std::vector<TPLSearchRecord*>::const_iterator end() const { return FList.end(); }

 private:
  void Inserted(TPLSearchRecord* record);
  // removed: the list let go of record; free: release it when this list owns it.
  void Removed(TPLSearchRecord* record, bool free);
  void RemoveAt(size_t index, bool free);
  void RecomputeMax();

  std::vector<TPLSearchRecord*> FList;  // search order; owns the records whose Owner is this
  Duplicates FDuplicates = Duplicates::dupIgnore;
  int32_t FMax = 0;
};

}  // namespace ds
