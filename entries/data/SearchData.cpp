#include "entries/data/SearchData.h"

#include <algorithm>
#include <cstring>

namespace ds {

TPLSearchRecord::TPLSearchRecord(TPLSearchRecordList* a_owner)
    : FLinks(std::make_unique<TPLSearchRecordList>()), FOwner(a_owner) {
  FLinks->SetCapacity(1);
}

TPLSearchRecord::~TPLSearchRecord() {
  // Lists that share this record must not keep it once it is gone.
  while (!FSharers.empty()) {
    TPLSearchRecordList* sharer = FSharers.back();
    if (!sharer->Extract(this)) FSharers.pop_back();  // not held after all: forget it
  }
  FLinks.reset();
}

int32_t CompareSearchRecords(const TPLSearchRecord& n, const TPLSearchRecord& e) {
  if (n.Priority() != e.Priority()) return n.Priority() < e.Priority() ? -1 : 1;
  if (n.Offset() != e.Offset()) return n.Offset() < e.Offset() ? -1 : 1;
  const uint32_t n_size = n.ValueSize();
  const uint32_t e_size = e.ValueSize();
  if (n_size != e_size) return n_size > e_size ? -1 : 1;  // the longer value first
  if (n_size == 0) return 0;
  const TAnyBuffer& a = n.Data();
  const TAnyBuffer& b = e.Data();
  if (a.PMem == nullptr || b.PMem == nullptr) return a.PMem == b.PMem ? 0 : 1;
  return std::memcmp(a.PMem, b.PMem, n_size) == 0 ? 0 : 1;
}

TPLSearchRecordList::~TPLSearchRecordList() { Clear(); }

void TPLSearchRecordList::SetCapacity(int32_t value) {
  if (value < 0) value = 0;
  while (static_cast<int32_t>(FList.size()) > value) RemoveAt(FList.size() - 1, true);
  if (static_cast<size_t>(value) > FList.capacity()) FList.reserve(static_cast<size_t>(value));
}

void TPLSearchRecordList::Clear() {
  while (!FList.empty()) RemoveAt(FList.size() - 1, true);
  FList.shrink_to_fit();
}

void TPLSearchRecordList::Delete(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= FList.size()) return;
  RemoveAt(static_cast<size_t>(index), true);
}

bool TPLSearchRecordList::Extract(TPLSearchRecord* record) {
  const auto it = std::find(FList.begin(), FList.end(), record);
  if (it == FList.end()) return false;
  RemoveAt(static_cast<size_t>(it - FList.begin()), false);
  return true;
}

TPLSearchRecord* TPLSearchRecordList::NewRecord(int64_t a_offset, TAnyBuffer& value,
                                                int16_t a_priority, TFileDriverBase* a_file_driver,
                                                bool validate) {
  auto record = std::make_unique<TPLSearchRecord>(this);
  record->FOffset = a_offset;
  record->FData.Assign(value);
  record->FPriority = a_priority;
  record->FFileDriver = a_file_driver;
  record->FWeight = validate ? 1 : 0;
  value.SetBufferSize(0);
  bool inserted = false;
  AddRecord(record.get(), &inserted);
  // Whether the record went in is asked directly: a merge under dupIgnore also gives a
  // position, and a record kept on that would sit in no list.
  if (!inserted) return nullptr;
  return record.release();
}

int32_t TPLSearchRecordList::AddRecord(TPLSearchRecord* value, bool* inserted) {
  if (inserted != nullptr) *inserted = false;
  if (value == nullptr) return -1;
  for (size_t i = 0; i < FList.size(); ++i) {
    TPLSearchRecord* e = FList[i];
    const int32_t order = CompareSearchRecords(*value, *e);
    if (order > 0) continue;
    if (order < 0 || FDuplicates == Duplicates::dupAccept) {
      FList.insert(FList.begin() + static_cast<std::ptrdiff_t>(i), value);
      Inserted(value);
      if (inserted != nullptr) *inserted = true;
      return static_cast<int32_t>(i);
    }
    if (FDuplicates == Duplicates::dupError) return -1;
    // dupIgnore: merge value's links into e's.
    int32_t last = -1;
    TPLSearchRecordList& links = *value->FLinks;
    for (TPLSearchRecord* link : links.FList) {
      TPLSearchRecordList& target = *e->FLinks;
      if (std::find(target.FList.begin(), target.FList.end(), link) != target.FList.end()) continue;
      target.FList.push_back(link);
      target.Inserted(link);
      last = static_cast<int32_t>(target.FList.size()) - 1;
    }
    e->FWeight = 1;
    return last;
  }
  FList.push_back(value);
  Inserted(value);
  if (inserted != nullptr) *inserted = true;
  return static_cast<int32_t>(FList.size()) - 1;
}

void TPLSearchRecordList::Inserted(TPLSearchRecord* record) {
  const int64_t size = record->ValueSize();
  if (size > FMax) FMax = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
  if (record->FOwner != this) record->FSharers.push_back(this);
}

void TPLSearchRecordList::Removed(TPLSearchRecord* record, bool free) {
  if (std::min<int64_t>(record->ValueSize(), INT32_MAX) == FMax) RecomputeMax();
  if (record->FOwner == this) {
    // Owned: the record takes itself out of the lists that share it as it goes.
    if (free) std::unique_ptr<TPLSearchRecord> release(record);
    return;
  }
  auto& sharers = record->FSharers;
  const auto it = std::find(sharers.begin(), sharers.end(), this);
  if (it != sharers.end()) sharers.erase(it);
}

void TPLSearchRecordList::RemoveAt(size_t index, bool free) {
  TPLSearchRecord* record = FList[index];
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
  Removed(record, free);
}

void TPLSearchRecordList::RecomputeMax() {
  uint32_t max = 0;
  for (const TPLSearchRecord* r : FList) max = std::max(max, r->ValueSize());
  FMax = max > INT32_MAX ? INT32_MAX : static_cast<int32_t>(max);
}

}  // namespace ds
