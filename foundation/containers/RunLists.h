#pragma once
// RunLists: extent maps. A run list says where the bytes of a file, member or image lie in a
// parent: runs (offset in the parent, length) laid end to end; a hole has offset kSparseOffset.
// No locking: one thread at a time, or guarded by the owner.
//   TRunListRecord runs;                  // empty; one run stays inline, no allocation
//   runs.Add(1000, 10); runs.Add(kSparseOffset, 50); runs.Add(5000, 20);
//   runs.FindAbsoluteOffset(65, index, start);   // true: run 2, logical start 60
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/containers/PairList.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/GuidText.h"

namespace ds {

// The offset of a sparse run (a hole): $8000000000000000.
inline constexpr int64_t kSparseOffset = INT64_MIN;

// Bytes in a run record.
inline constexpr int32_t kRunRecordBytes = 13;
// Runs per index record: every run at a positive multiple of it carries its logical start.
inline constexpr int32_t kRunIndexStep = 16;

struct TRunPair {
  int64_t FOffset = 0;  // offset in the parent; kSparseOffset for a hole
  int64_t FLength = 0;

  static TRunPair New(int64_t offset, int64_t lenth) { return TRunPair{offset, lenth}; }
  bool IsSparse() const { return FOffset == kSparseOffset; }
  bool operator==(const TRunPair&) const = default;
};

struct TAbsoluteRunPair {
  TRunPair FPair;
  int64_t FAbsolulteOffset = 0;  // the logical offset at which the run begins

  static TAbsoluteRunPair New(int64_t absolulte_offset, int64_t offset, int64_t length) {
    return TAbsoluteRunPair{TRunPair{offset, length}, absolulte_offset};
  }
  bool IsSparse() const { return FPair.IsSparse(); }
  bool operator==(const TAbsoluteRunPair&) const = default;
};

// The encoding of one run, stored in its record's first byte.
enum TRunRecordSize : uint8_t {
  rrNone,      // no run
  rrInt8,      // offset and length up to 15
  rrInt16,     // offset and length up to 255
  rrInt32,     // offset and length up to $FFFFFFFF
  rrInt32_64,  // offset up to $FFFFFFFF, any length
  rrInt64_32,  // any offset, length up to $FFFFFFFF
  rrInt64,     // any offset and length
  rrIndex,     // any run, with its logical start
  rrSparse,    // a hole of any length
  rrLIST       // a whole run list (only in a TRunListRecord)
};

// One run in a 13-byte record, in the smallest encoding that holds it:
//   byte 0      the encoding
//   rrInt8      byte 1 offset, byte 2 length (unsigned 8-bit)
//   rrInt16     bytes 1-2 offset, bytes 3-4 length (unsigned 16-bit)
//   rrInt32     bytes 1-4 offset, bytes 5-8 length (unsigned 32-bit)
//   rrInt32_64  bytes 1-4 offset (unsigned 32-bit), bytes 5-12 length
//   rrInt64_32  bytes 1-8 offset, bytes 9-12 length (unsigned 32-bit)
//   rrSparse    bytes 1-8 length
// Unused bytes are zero. The wide forms (rrInt64, rrIndex) keep their run in a separate
// pair; their 13 bytes hold the encoding byte alone, never an address.
class TRunRecord {
 public:
  TRunRecord() = default;
  TRunRecord(const TRunRecord& other);
  TRunRecord& operator=(const TRunRecord& other);
  TRunRecord(TRunRecord&&) noexcept = default;
  TRunRecord& operator=(TRunRecord&&) noexcept = default;

  TRunRecordSize RunSize() const { return static_cast<TRunRecordSize>(FBytes[0]); }
  // Stores the run in the smallest encoding (never rrIndex or rrLIST). With the width class
  // W of a value (0 for 0, 1 up to $F, 2 up to $FF, 3 up to $FFFFFF, 4 up to $FFFFFFFF, ...,
  // 8 above $FFFFFFFFFFFFFF or negative): the marker offset gives rrSparse; (0, 0) rrNone;
  // both W at most 1 rrInt8, at most 2 rrInt16, at most 4 rrInt32; W(offset) at most 4
  // rrInt32_64; W(length) at most 4 rrInt64_32; else rrInt64. A negative length always
  // takes rrInt64.
  void SetValue(int64_t offset, int64_t length);
  // Stores the run as an index record with its logical start.
  void SetIndex(int64_t absolute_offset, int64_t offset, int64_t length);
  void Clear();

  TRunPair AsPair() const;
  int64_t Offset() const { return AsPair().FOffset; }
  int64_t Length() const { return AsPair().FLength; }
  // The stored logical start of an rrIndex record; 0 for any other.
  int64_t AbsoluteOffset() const;
  // An rrSparse record, or an rrIndex record whose offset is the marker.
  bool IsSparse() const;

  // The 13 bytes as saved for the inline encodings.
  const std::array<uint8_t, kRunRecordBytes>& Bytes() const { return FBytes; }
  // The record whose 13 bytes are bytes: only the inline encodings rrInt8 to rrInt64_32 and
  // rrSparse are accepted (the unused bytes are cleared); anything else gives false and
  // leaves the record empty.
  bool SetBytes(std::span<const uint8_t, kRunRecordBytes> bytes);

 private:
  friend struct TRunListRecord;
  void Encode(TRunRecordSize size, int64_t offset, int64_t length);

  std::array<uint8_t, kRunRecordBytes> FBytes{};
  std::unique_ptr<TAbsoluteRunPair> FWide;  // the run of rrInt64 and rrIndex; else null
};

// An owning list of runs with an index record every kRunIndexStep runs. Lengths are summed
// with wrap-around at the 64-bit limits, so outside data never overflows a total.
// An index record carries the logical offset at which its run begins, so a logical position
// is found by a binary search over those runs plus a scan of at most 17 runs.
class TRunList {
 public:
  TRunList() = default;
  virtual ~TRunList() = default;
  TRunList(const TRunList&) = delete;
  TRunList& operator=(const TRunList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FRuns.size()); }
  // Appends a run and returns its index. FRunSize grows by length, holes included.
  int32_t Add(int64_t offset, int64_t length);
  int32_t Add(const TRunPair& pair) { return Add(pair.FOffset, pair.FLength); }
  // The run at index; raises the list index error outside the list.
  TRunPair Pair(int32_t index) const;
  // The run at index as the list's record: an rrIndex record with its logical start at every
  // positive multiple of kRunIndexStep, else the run's smallest encoding. Raises the list
  // index error outside the list.
  TRunRecord Items(int32_t index) const;
  // Replaces the run at index: FRunSize loses the old length and gains the new one, and the
  // logical starts of the later runs follow. Raises the list index error outside the list.
  void SetPair(int32_t index, int64_t offset, int64_t length);

  // The logical start of run index; raises the list index error (EListError) outside the list.
  int64_t AbsoluteOffset(int32_t index) const;
  // Finds the run holding logical position value (start <= value < start + length):
  // true with its index and logical start. Value 0 always gives run 0. A value past the end
  // gives false with found_index = Count (and, when value is the end itself, its start). Runs
  // of length 0 are never found by the final scan.
  bool FindAbsoluteOffset(int64_t value, int32_t& found_index, int64_t& i_absolute_offset) const;
  // 0 for an empty list, else FRunSize.
  int64_t RunSize() const { return FRuns.empty() ? 0 : FRunSize; }
  // The sum of all lengths, holes included, whatever Refresh did to RunSize.
  int64_t LogicalSize() const { return FTotalLength; }

  // Removes every run.
  virtual void Clear();
  // FRunSize := the sum of the lengths of the runs that are not holes.
  void Refresh();
  // Clears, then adds every run of value in order; typed values are not copied.
  void Assign(const TRunList& value);
  // Merges each run into the one before it when both are holes, or when neither is and it
  // starts in the parent where the one before it ends; the index records are rebuilt and
  // RunSize stays as it was. A merged run's typed value is dropped.
  void Compact();
  void SetCapacity(int32_t capacity);

  // The plain layout: i32 count, then (i64 offset, i64 length) per run.
  virtual void SaveToStream(TStream& stm_data) const;
  // Clears, then reads the plain layout. A count that is not positive reads nothing more; a
  // count beyond what the stream still holds raises "Stream Data Invalid" before anything is
  // reserved, and a stream that ends early raises EStreamError; either leaves the list empty.
  virtual void LoadFromStream(TStream& stm_data);

 protected:
  // A list that keeps data_size bytes of typed data per run.
  explicit TRunList(int32_t data_size) : FDataSize(data_size) {}
  // The typed data of run index (data_size bytes; empty for a plain list).
  std::span<uint8_t> RunData(int32_t index);
  std::span<const uint8_t> RunData(int32_t index) const;
  int32_t DataSize() const { return FDataSize; }
  // Raises the list index error unless index lies within the list.
  void CheckIndex(int32_t index) const;
  // Writes every run as (offset, length, data).
  void SaveRuns(TStream& stm_data) const;
  // Reads count runs of (offset, length, data) into an empty list; raises as LoadFromStream.
  void LoadRuns(TStream& stm_data, int32_t count);

  int64_t FRunSize = 0;

 private:
  void RebuildIndex(int32_t from);

  std::vector<TRunPair> FRuns;
  // FStarts[k]: the logical start of run k * kRunIndexStep (0 for k = 0).
  std::vector<int64_t> FStarts;
  int64_t FTotalLength = 0;
  int32_t FDataSize = 0;
  std::vector<uint8_t> FData;  // FDataSize bytes per run, in stream order
};

// A run list with a typed value per run.
class TRunDataListGeneric : public TRunList {
 public:
  uint32_t ClassId() const { return FClassId; }
  // Peeks at the class id at the stream's position (the position is left where it was): 1
  // gives a new list of GUIDs, 2 a new list of Int64 values, anything else null.
  static std::unique_ptr<TRunDataListGeneric> CreateFromStream(TStream& stm_data);

  void SaveToStream(TStream& stm_data) const override;
  // Clears, then reads the typed layout. A class id other than this list's raises "Stream
  // Data Invalid"; counts are checked as in TRunList.
  void LoadFromStream(TStream& stm_data) override;

 protected:
  TRunDataListGeneric(uint32_t class_id, int32_t data_size)
      : TRunList(data_size), FClassId(class_id) {}

 private:
  uint32_t FClassId;
};

template <typename T>
struct RunDataTraits;  // class id, size and stream form of a typed run value

template <>
struct RunDataTraits<TGUID> {
  static constexpr uint32_t kClassId = 1;
  static constexpr int32_t kSize = 16;
  static void Put(const TGUID& value, std::span<uint8_t> out);
  static TGUID Get(std::span<const uint8_t> in);
};

template <>
struct RunDataTraits<int64_t> {
  static constexpr uint32_t kClassId = 2;
  static constexpr int32_t kSize = 8;
  static void Put(int64_t value, std::span<uint8_t> out);
  static int64_t Get(std::span<const uint8_t> in);
};

template <typename T>
class TRunDataList : public TRunDataListGeneric {
 public:
  using Traits = RunDataTraits<T>;
  TRunDataList() : TRunDataListGeneric(Traits::kClassId, Traits::kSize) {}

  using TRunList::Add;
  // Appends a run with its value; returns its index.
  int32_t Add(const T& data, int64_t offset, int64_t length) {
    const int32_t index = TRunList::Add(offset, length);
    Traits::Put(data, RunData(index));
    return index;
  }
  // The value of run index; raises the list index error outside the list.
  T GetPairData(int32_t index) const {
    CheckIndex(index);
    return Traits::Get(RunData(index));
  }
};

// The holder data infos embed: empty, one run inline (no allocation), or a list of all runs
// from the second run on. A list record owns its list.
//
// Stream layouts (little-endian):
//   run list        i32 count, then per run i64 offset, i64 length (the marker for a hole)
//   typed run list  u32 class id (1: 16-byte GUID per run, 2: i64 per run), i32 count, then
//                   per run i64 offset, i64 length, the value
//   run-list record u8 encoding, then by encoding:
//                     rrNone    nothing
//                     rrInt64   i64 offset, i64 length
//                     rrIndex   i64 offset, i64 length, i64 logical start
//                     rrLIST    u8 typed flag (1 typed, 0 plain), then the list's layout
//                     other     the 13-byte record itself (so its encoding byte twice)
//   A version stream of format 53 or less holds the older layout instead: i32 count, u8 kind,
//   then a 9-byte packed run (kinds 1 to 6), i64 offset and i64 length (kind 7) or a run list
//   (kind 8). In version streams of format 54 to 61 a list record carries no typed flag.
// Loading never trusts a stored count: it is checked against the bytes the stream still holds
// before anything is reserved, and a record whose bytes do not describe an inline run is
// refused with "Stream Data Invalid" and leaves the record empty.
struct TRunListRecord {
  TRunListRecord() = default;
  TRunListRecord(const TRunListRecord&) = delete;
  TRunListRecord& operator=(const TRunListRecord&) = delete;

  // Adds a run and returns its index: the first stays inline (index 0), the second moves both
  // into a new list.
  int32_t Add(int64_t offset, int64_t length);
  int32_t Add(const TRunPair& pair) { return Add(pair.FOffset, pair.FLength); }

  int32_t Count() const;
  int64_t RunSize() const;
  // The run at index; (0, 0) for an empty record and for an index without a run.
  TRunPair GetPair(int32_t index) const;
  // Replaces the run at index (an empty record takes index 0 as its first run); any other
  // index does nothing.
  void SetPair(int32_t index, int64_t offset, int64_t length);
  // The list's AbsoluteOffset; 0 when not a list.
  int64_t AbsoluteOffset(int32_t index) const;
  // Empty: false. One inline run: true (index 0, start 0) for any value. A list: its search.
  bool FindAbsoluteOffset(int64_t value, int32_t& found_index, int64_t& i_absolute_offset) const;
  // The first run's offset when it is not a hole, else the second run's offset when there is
  // one; -1 without runs or with a single hole.
  int64_t StartOffset() const;

  void Clear();
  // The list's operations; nothing for an inline run.
  void Compact();
  void Refresh();

  // A copy of value's runs: an empty value clears, a list value makes this a list (typed
  // values are not copied), an inline run is stored inline.
  void Assign(const TRunListRecord& value);
  void Assign(const TRunListRecord* value);
  // Clears, then adds one run per pair (x = offset, y = length).
  void Assign(const TPairList& value);

  // The runs in order; each enumerator is owned by the caller.
  std::unique_ptr<TEnumerator<TRunPair>> GetEnumerator() const;
  TEnumerable<TRunPair>::Iterator begin() const {
    return TEnumerable<TRunPair>::Iterator(GetEnumerator());
  }
  std::default_sentinel_t end() const { return std::default_sentinel; }

  // Writes the layout that the stream's format reads (see the head of this file): the older
  // layout into a version stream of format 53 or less, no typed flag from 54 to 61. What a
  // format cannot hold raises Exception, and nothing is written: a list with typed values
  // before format 62; before format 54, a single run with a logical start other than 0 (an
  // index record) and a single run of offset 0 and length 0.
  void SaveToStream(TStream& stm_data) const;
  // Clears, then reads the current or older layout by the stream's format. Raises "Stream
  // Data Invalid" for a record that is not a run, an unknown typed list or a packed run that
  // does not fit its record, and EStreamError for a stream that ends early; the record is
  // then empty.
  void LoadFromStream(TStream& stm_data);

  // The record as stored (rrLIST for a list) and the list (null unless rrLIST).
  const TRunRecord& Data() const { return FData; }
  TRunList* List() const { return FList.get(); }
  bool IsList() const { return FList != nullptr; }

 private:
  void LoadCurrent(TStream& stm_data, bool with_typed_flag);
  void LoadLegacy(TStream& stm_data);
  void MakeList(std::unique_ptr<TRunList> list);

  TRunRecord FData;
  std::unique_ptr<TRunList> FList;  // set exactly when FData is rrLIST
};
using PRunListRecord = TRunListRecord*;

// Decodes a packed 9-byte run of the older layout by its first byte: 2 offset (bytes 1-8),
// 3 length (bytes 1-8), 4 a hole of length bytes 1-8, 5 offset and length of 32 bits each,
// 6 byte 1 = n, then n div 16 offset bytes and n mod 16 length bytes; any other gives (0, 0).
// Nothing for a type-6 run whose byte counts do not fit the record.
std::optional<TRunPair> DecodeLegacyRunRecord(std::span<const uint8_t, 9> bytes);

}  // namespace ds
