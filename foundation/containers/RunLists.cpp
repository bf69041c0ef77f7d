/*
 * Stores lists of runs, each an offset and a length, and moves them to and from streams.
 * TRunRecord packs one run into a fixed byte array in the narrowest encoding its values allow, and
 * only the full 64-bit and index encodings keep their pair on the heap. TRunList keeps its runs in
 * a vector and records the running total of lengths before every kRunIndexStep-th run, so an
 * absolute offset or a search by position needs at most one block of additions. Each run may carry
 * FDataSize bytes of data, which the typed lists fill with a GUID or an int64 behind a class id.
 * TRunListRecord holds one run inline, becomes a list on the second Add, and picks its stream
 * layout from the format number of a version stream.
 */
#include "foundation/containers/RunLists.h"

#include <algorithm>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"

namespace ds {
namespace {

// Runs moved to or from a stream per call.
constexpr int32_t kRunsPerChunk = 4096;
// Bytes of a run's offset and length on a stream.
constexpr int32_t kRunPairBytes = 16;
// Bytes of a packed run of the older layout.
constexpr size_t kLegacyRunBytes = 9;
// Version-stream formats that change the record layout.
constexpr uint32_t kLastLegacyFormat = 53;
// Formats up to kLastLegacyFormat use the count-and-kind layout. Later formats use the tagged
// layout, which from kFirstTypedFlagFormat on carries a byte marking a typed list. A stream that
// is not a TPLVersionStream gets the newest layout.
constexpr uint32_t kFirstTypedFlagFormat = 62;
// Legacy kinds: a packed run (1 to 6), an explicit run (7), a run list (8).
constexpr uint8_t kLegacyLastPackedKind = 6;
constexpr uint8_t kLegacyPairKind = 7;
constexpr uint8_t kLegacyListKind = 8;

[[noreturn]] void RaiseIndexError(int32_t index) {
  throw EListError(fmt::format("List index out of bounds ({})", index));
}

[[noreturn]] void RaiseDataInvalid() { throw Exception(kStreamDataInvalidMessage); }

// Totals of lengths wrap around at the 64-bit limits rather than overflow.
int64_t WrapAdd(int64_t a, int64_t b) { return WrappingAdd(a, b); }
// Negating through uint64_t keeps b == INT64_MIN defined: 0 - 2^63 as unsigned is 2^63 again, so
// the sum wraps exactly as a - b would modulo 2^64.
int64_t WrapSub(int64_t a, int64_t b) {
  return WrappingAdd(a, static_cast<int64_t>(0 - static_cast<uint64_t>(b)));
}

// The width class of a value: 0 for 0, then the first class whose limit holds it, 8 above
// them all or for a negative value. Class 3 starts right after one byte, so rrInt16 holds
// values up to 255 only.
int WidthClass(int64_t v) {
  // Example: 300 passes the limits 0, 15 and 255 and stops at 0xFFFFFF, so its class is 3; 15 is
  // class 1 and 16 is class 2.
  static constexpr uint64_t kLimits[] = {
      0, 0xF, 0xFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF};
  if (v < 0) return 8;
  int width = 0;
  while (width < 8 && static_cast<uint64_t>(v) > kLimits[width]) ++width;
  return width;
}

// An unsigned little-endian value of n bytes (n at most 8).
uint64_t GetLEBytes(std::span<const uint8_t> bytes, size_t offset, size_t n) {
  uint64_t v = 0;
  // Bytes are taken from the last to the first, each shifted in below the ones before: bytes 34 12
  // with n = 2 give 0x1234, and n = 0 gives 0.
  for (size_t i = n; i-- > 0;) v = (v << 8) | bytes[offset + i];
  return v;
}

int64_t ReadI64(TStream& stm_data) { return stm_data.ReadValue<int64_t>(); }

}  // namespace

// ---- TRunRecord -------------------------------------------------------------------------

TRunRecord::TRunRecord(const TRunRecord& other) : FBytes(other.FBytes) {
  // FWide is copied deeply, so a copy never shares the heap pair of an rrInt64 or rrIndex record
  // with its source.
  if (other.FWide) FWide = std::make_unique<TAbsoluteRunPair>(*other.FWide);
}

TRunRecord& TRunRecord::operator=(const TRunRecord& other) {
  if (this != &other) {
    FBytes = other.FBytes;
    // Assigning from a record without a heap pair drops ours.
    FWide = other.FWide ? std::make_unique<TAbsoluteRunPair>(*other.FWide) : nullptr;
  }
  return *this;
}

// Zeroing the array first leaves every byte past the chosen encoding at 0, so a record written
// whole by TRunListRecord::SaveToStream carries no stale bytes. Byte 0 holds the tag that decides
// how AsPair reads the rest.
void TRunRecord::Encode(TRunRecordSize size, int64_t offset, int64_t length) {
  FBytes.fill(0);
  FWide.reset();
  FBytes[0] = size;
  uint8_t* data = FBytes.data() + 1;
  const auto off = static_cast<uint64_t>(offset);
  const auto len = static_cast<uint64_t>(length);
  switch (size) {
    // Values are cut to the field width here. SetValue only picks encodings whose fields hold both
    // values, and LoadCurrent calls this directly with rrInt64 alone.
    case rrInt8:
      data[0] = static_cast<uint8_t>(off);
      data[1] = static_cast<uint8_t>(len);
      break;
    case rrInt16:
      PutLE16(data, static_cast<uint16_t>(off));
      PutLE16(data + 2, static_cast<uint16_t>(len));
      break;
    case rrInt32:
      PutLE32(data, static_cast<uint32_t>(off));
      PutLE32(data + 4, static_cast<uint32_t>(len));
      break;
    case rrInt32_64:
      PutLE32(data, static_cast<uint32_t>(off));
      PutLE64(data + 4, len);
      break;
    case rrInt64_32:
      PutLE64(data, off);
      PutLE32(data + 8, static_cast<uint32_t>(len));
      break;
    // A hole keeps only its length; AsPair gives kSparseOffset back as the offset.
    case rrSparse:
      PutLE64(data, len);
      break;
    // AbsoluteOffset reads FAbsolulteOffset only for rrIndex, and SetIndex sets it after this
    // call.
    case rrInt64:
    case rrIndex:
      FWide = std::make_unique<TAbsoluteRunPair>(TAbsoluteRunPair::New(0, offset, length));
      break;
    // These carry the tag alone; MakeList writes rrLIST into byte 0 itself.
    case rrNone:
    case rrLIST:
      break;
  }
}

// Example: offset 300 (class 3) with length 5 (class 1) fails the rrInt8 and rrInt16 tests and
// takes rrInt32. Offset 100 with length 2^40 (class 5) takes rrInt32_64. A negative offset is
// class 8, and with a length up to 0xFFFFFFFF it takes rrInt64_32; everything else stays rrInt64.
void TRunRecord::SetValue(int64_t offset, int64_t length) {
  // This is tested before the width classes, so a hole always takes rrSparse whatever its length.
  if (offset == kSparseOffset) return Encode(rrSparse, offset, length);
  const int o = WidthClass(offset);
  const int l = WidthClass(length);
  TRunRecordSize size = rrInt64;
  // Only offset 0 with length 0 gives rrNone, so such a run reads back as no run at all.
  if (o == 0 && l == 0) {
    size = rrNone;
  } else if (o <= 1 && l <= 1) {
    size = rrInt8;  // values up to 15 only
  } else if (o <= 2 && l <= 2) {
    size = rrInt16;  // values up to 255 only
  } else if (o <= 4 && l <= 4) {
    size = rrInt32;
  } else if (o <= 4 && length >= 0) {
    size = rrInt32_64;
  } else if (l <= 4) {
    size = rrInt64_32;
  }
  Encode(size, offset, length);
}

// This always uses the heap encoding whatever the widths, because only rrIndex has room for the
// logical start.
void TRunRecord::SetIndex(int64_t absolute_offset, int64_t offset, int64_t length) {
  Encode(rrIndex, offset, length);
  FWide->FAbsolulteOffset = absolute_offset;
}

void TRunRecord::Clear() { Encode(rrNone, 0, 0); }

// Reads each field back at the place Encode wrote it, one past the tag byte. rrNone and rrLIST
// yield a default-constructed pair.
TRunPair TRunRecord::AsPair() const {
  const std::span<const uint8_t> b(FBytes);
  switch (RunSize()) {
    case rrInt8:
      return {b[1], b[2]};
    case rrInt16:
      return {static_cast<int64_t>(GetLEBytes(b, 1, 2)), static_cast<int64_t>(GetLEBytes(b, 3, 2))};
    case rrInt32:
      return {static_cast<int64_t>(GetLEBytes(b, 1, 4)), static_cast<int64_t>(GetLEBytes(b, 5, 4))};
    case rrInt32_64:
      return {static_cast<int64_t>(GetLEBytes(b, 1, 4)), static_cast<int64_t>(GetLEBytes(b, 5, 8))};
    case rrInt64_32:
      return {static_cast<int64_t>(GetLEBytes(b, 1, 8)), static_cast<int64_t>(GetLEBytes(b, 9, 4))};
    case rrSparse:
      return {kSparseOffset, static_cast<int64_t>(GetLEBytes(b, 1, 8))};
    case rrInt64:
    case rrIndex:
      return FWide->FPair;
    case rrNone:
    case rrLIST:
      break;
  }
  return {};
}

// Only rrIndex keeps a logical start; every other encoding reports 0.
int64_t TRunRecord::AbsoluteOffset() const {
  return RunSize() == rrIndex ? FWide->FAbsolulteOffset : 0;
}

// A hole is either the compact rrSparse encoding or an index record whose pair is a hole.
bool TRunRecord::IsSparse() const {
  return RunSize() == rrSparse || (RunSize() == rrIndex && FWide->FPair.IsSparse());
}

// Clear comes first, so a rejected tag returns false and leaves the record empty. Only rrSparse
// and tags from rrInt8 through rrInt64_32 by enum value are accepted.
bool TRunRecord::SetBytes(std::span<const uint8_t, kRunRecordBytes> bytes) {
  Clear();
  const auto size = static_cast<TRunRecordSize>(bytes[0]);
  if (size < rrInt8 || (size > rrInt64_32 && size != rrSparse)) return false;
  // Decode with the stored encoding, then write the run back in that same encoding, so bytes
  // the encoding does not use come out zero.
  std::copy(bytes.begin(), bytes.end(), FBytes.begin());
  const TRunPair pair = AsPair();
  Encode(size, pair.FOffset, pair.FLength);
  return true;
}

// ---- TRunList ---------------------------------------------------------------------------

void TRunList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
}

// A new block starts at every multiple of kRunIndexStep and records the total of all lengths
// before it, holes included. FData grows by FDataSize value-initialised bytes for the new run.
int32_t TRunList::Add(int64_t offset, int64_t length) {
  // One more run would take Count past the int32_t range.
  if (Count() == INT32_MAX) throw EListError("List is full");
  const int32_t index = Count();
  if (index % kRunIndexStep == 0) FStarts.push_back(FTotalLength);  // 0 for run 0
  FRuns.push_back(TRunPair{offset, length});
  if (FDataSize > 0) FData.resize(FData.size() + static_cast<size_t>(FDataSize));
  // Holes count here too; only Refresh leaves them out of FRunSize.
  FRunSize = WrapAdd(FRunSize, length);
  FTotalLength = WrapAdd(FTotalLength, length);
  return index;
}

TRunPair TRunList::Pair(int32_t index) const {
  CheckIndex(index);
  return FRuns[static_cast<size_t>(index)];
}

// Each run that opens a block after the first carries that block's stored start in an rrIndex
// record. Every other run takes the narrowest encoding.
TRunRecord TRunList::Items(int32_t index) const {
  const TRunPair pair = Pair(index);
  TRunRecord record;
  if (index > 0 && index % kRunIndexStep == 0) {
    record.SetIndex(FStarts[static_cast<size_t>(index / kRunIndexStep)], pair.FOffset,
                    pair.FLength);
  } else {
    record.SetValue(pair.FOffset, pair.FLength);
  }
  return record;
}

// Both totals change by the difference in length and wrap modulo 2^64. Example with step S:
// changing run S + 2, in block 1, rebuilds from block 2, the first stored start that includes it.
void TRunList::SetPair(int32_t index, int64_t offset, int64_t length) {
  CheckIndex(index);
  TRunPair& run = FRuns[static_cast<size_t>(index)];
  const int64_t old_length = run.FLength;
  run = TRunPair{offset, length};
  FRunSize = WrapAdd(WrapSub(FRunSize, old_length), length);
  FTotalLength = WrapAdd(WrapSub(FTotalLength, old_length), length);
  // The stored starts after this run move with its length.
  if (old_length != length) RebuildIndex(index / kRunIndexStep + 1);
}

// This adds the lengths from the block's first run up to the one before index. Example with a step
// of 4: run 6 starts at FStarts[1] plus the lengths of runs 4 and 5.
int64_t TRunList::AbsoluteOffset(int32_t index) const {
  CheckIndex(index);
  const int32_t block = index / kRunIndexStep;
  int64_t start = FStarts[static_cast<size_t>(block)];
  for (int32_t i = block * kRunIndexStep; i < index; ++i) {
    start = WrapAdd(start, FRuns[static_cast<size_t>(i)].FLength);
  }
  return start;
}

// Positions count from the first run, holes included. On success found_index is the run covering
// value and i_absolute_offset is its start. On failure found_index is where the search stopped
// (count when value lies past the total) and i_absolute_offset is that run's start.
bool TRunList::FindAbsoluteOffset(int64_t value, int32_t& found_index,
                                  int64_t& i_absolute_offset) const {
  found_index = 0;
  i_absolute_offset = 0;
  const int32_t count = Count();
  if (count == 0) return false;
  if (value == 0) return true;  // run 0, whatever its length
  // The logical total, holes included: a Refresh that left them out of RunSize must not hide
  // the positions in the last part of the data.
  if (value > FTotalLength) {
    found_index = count;
    return false;
  }

  // Halving over the index records. A probe is the multiple of the step at or below the
  // middle; when that repeats the previous probe, the next one above is taken (or the one
  // below when the next lies beyond hi), and the halving ends when that lies below lo. It
  // ends too when at most a step of runs remains.
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t previous = -1;
  while (hi - lo >= kRunIndexStep) {
    const int32_t middle = lo + (hi - lo) / 2;
    // Example with step 4, lo 0 and hi 20: middle 10 gives probe 8.
    int32_t probe = middle - middle % kRunIndexStep;
    if (probe == previous) {
      probe += kRunIndexStep;
      if (probe > hi) probe -= 2 * kRunIndexStep;
      if (probe < lo) break;
    }
    previous = probe;
    const int64_t start = FStarts[static_cast<size_t>(probe / kRunIndexStep)];
    const int64_t end = WrapAdd(start, FRuns[static_cast<size_t>(probe)].FLength);
    // The probed block's first run matches when value equals its start, even if its length is 0.
    if (value == start || (value > start && value < end)) {
      found_index = probe;
      i_absolute_offset = start;
      return true;
    }
    if (value >= end) {
      lo = probe + 1;
    } else {
      hi = probe - 1;
    }
  }

  // A scan through at most one step and one more run from lo.
  int64_t start = lo == 0 ? 0 : AbsoluteOffset(lo);
  // Example with runs of lengths 5, 0 and 3 and value 5: run 0 ends at 5, which is not past 5; run
  // 1 is skipped for its zero length; run 2 ends at 8 and is found with start 5.
  const int32_t last = std::min(lo + kRunIndexStep, count - 1);
  int32_t i = lo;
  for (; i <= last; ++i) {
    const int64_t length = FRuns[static_cast<size_t>(i)].FLength;
    const int64_t end = WrapAdd(start, length);
    // Zero-length runs are passed over, so a position on a boundary goes to the next run that has
    // a length.
    if (length != 0 && end > value) {
      found_index = i;
      i_absolute_offset = start;
      return true;
    }
    start = end;
  }
  // When nothing was found, found_index is one past the last run looked at and i_absolute_offset
  // is where that run ended.
  found_index = i;
  i_absolute_offset = start;
  return false;
}

void TRunList::Clear() {
  FRuns.clear();
  FStarts.clear();
  FData.clear();
  FRunSize = 0;
  FTotalLength = 0;
}

// FTotalLength and the block starts keep counting holes, so searches by position are unaffected by
// this recount.
void TRunList::Refresh() {
  FRunSize = 0;
  for (const TRunPair& run : FRuns) {
    if (!run.IsSparse()) FRunSize = WrapAdd(FRunSize, run.FLength);
  }
}

// Only each run's pair is passed to Add, which rebuilds the block starts and both totals. The
// capacity is reserved first so the vectors do not regrow.
void TRunList::Assign(const TRunList& value) {
  if (&value == this) return;
  Clear();
  SetCapacity(value.Count());
  for (const TRunPair& run : value.FRuns) Add(run);
}

// The walk goes from the end backwards so a chain folds into its first run: (0,10), (10,5), (15,3)
// become (10,8) and then (0,18). Each test uses the earlier run's own length; only the later run
// may already have taken in the runs after it.
void TRunList::Compact() {
  const size_t count = FRuns.size();
  if (count < 2) return;
  std::vector<bool> merged(count, false);
  bool any = false;
  for (size_t i = count - 1; i >= 1; --i) {
    TRunPair& before = FRuns[i - 1];
    const TRunPair& run = FRuns[i];
    const bool both_holes = before.IsSparse() && run.IsSparse();
    const bool contiguous = !before.IsSparse() && !run.IsSparse() &&
                            WrapAdd(before.FOffset, before.FLength) == run.FOffset;
    if (both_holes || contiguous) {
      before.FLength = WrapAdd(before.FLength, run.FLength);
      merged[i] = true;
      any = true;
    }
  }
  if (!any) return;

  // Kept runs slide down together with their data bytes. A merged run's data is dropped, and the
  // first run of its chain keeps its own data.
  const auto data_size = static_cast<size_t>(FDataSize);
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (merged[i]) continue;
    if (kept != i) {
      FRuns[kept] = FRuns[i];
      std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(i * data_size), data_size,
                  FData.begin() + static_cast<std::ptrdiff_t>(kept * data_size));
    }
    ++kept;
  }
  FRuns.resize(kept);
  FData.resize(kept * data_size);
  // Lengths of kept runs changed, so every start from block 1 on is recomputed. The totals stay as
  // they were, because merging only moves length between runs of the same kind.
  RebuildIndex(1);
}

// Entries below from are kept as they are, so from must not lie past the first block whose start
// is stale; 0 is treated as 1. Example with step 4 and 9 runs: there are 3 blocks, and FStarts[2]
// = FStarts[1] + the lengths of runs 4 to 7.
void TRunList::RebuildIndex(int32_t from) {
  const size_t blocks = (FRuns.size() + kRunIndexStep - 1) / kRunIndexStep;
  FStarts.resize(blocks);
  if (blocks == 0) return;
  FStarts[0] = 0;
  for (size_t k = std::max<size_t>(1, static_cast<size_t>(from)); k < blocks; ++k) {
    int64_t start = FStarts[k - 1];
    for (size_t i = (k - 1) * kRunIndexStep; i < k * kRunIndexStep; ++i) {
      start = WrapAdd(start, FRuns[i].FLength);
    }
    FStarts[k] = start;
  }
}

// This only reserves space; a capacity of 0 or below changes nothing.
void TRunList::SetCapacity(int32_t capacity) {
  if (capacity <= 0) return;
  FRuns.reserve(static_cast<size_t>(capacity));
  FStarts.reserve(static_cast<size_t>(capacity) / kRunIndexStep + 1);
  FData.reserve(static_cast<size_t>(capacity) * static_cast<size_t>(FDataSize));
}

// The bytes lie at index * FDataSize in FData; the span is empty when runs carry no data.
std::span<uint8_t> TRunList::RunData(int32_t index) {
  const auto size = static_cast<size_t>(FDataSize);
  return std::span<uint8_t>(FData).subspan(static_cast<size_t>(index) * size, size);
}

std::span<const uint8_t> TRunList::RunData(int32_t index) const {
  const auto size = static_cast<size_t>(FDataSize);
  return std::span<const uint8_t>(FData).subspan(static_cast<size_t>(index) * size, size);
}

void TRunList::SaveToStream(TStream& stm_data) const {
  stm_data.WriteValue<int32_t>(Count());
  SaveRuns(stm_data);
}

// Each run is written as offset and length in little-endian 64-bit, followed by its data bytes,
// with kRunsPerChunk runs per WriteBuffer. Example: 8 data bytes give 24-byte records, so a full
// chunk is 98304 bytes.
void TRunList::SaveRuns(TStream& stm_data) const {
  const size_t record = kRunPairBytes + static_cast<size_t>(FDataSize);
  std::vector<uint8_t> buffer;
  for (size_t first = 0; first < FRuns.size(); first += kRunsPerChunk) {
    const size_t n = std::min<size_t>(kRunsPerChunk, FRuns.size() - first);
    buffer.assign(n * record, 0);
    for (size_t i = 0; i < n; ++i) {
      uint8_t* out = buffer.data() + i * record;
      PutLE64(out, static_cast<uint64_t>(FRuns[first + i].FOffset));
      PutLE64(out + 8, static_cast<uint64_t>(FRuns[first + i].FLength));
      const auto data = RunData(static_cast<int32_t>(first + i));
      std::copy(data.begin(), data.end(), out + kRunPairBytes);
    }
    stm_data.WriteBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
  }
}

void TRunList::LoadFromStream(TStream& stm_data) {
  Clear();
  const auto count = stm_data.ReadValue<int32_t>();
  if (count > 0) LoadRuns(stm_data, count);
}

void TRunList::LoadRuns(TStream& stm_data, int32_t count) {
  const int64_t record = kRunPairBytes + FDataSize;
  // Checked against what the stream still holds before anything is reserved.
  const int64_t left = stm_data.Size() - stm_data.Position();
  // Example: 100 bytes left with 16-byte records allow at most 6 runs, so a count of 7 is refused.
  if (left < 0 || count > left / record) RaiseDataInvalid();
  try {
    SetCapacity(count);
    std::vector<uint8_t> buffer;
    for (int32_t first = 0; first < count; first += kRunsPerChunk) {
      const int32_t n = std::min(kRunsPerChunk, count - first);
      buffer.resize(static_cast<size_t>(n * record));
      stm_data.ReadBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
      ByteReader r(buffer);
      for (int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<size_t>(i * record);
        // Add grows FData by one run's bytes, so RunData(index) already exists when the data is
        // copied in.
        const int32_t index = Add(r.LEI64(at), r.LEI64(at + 8));
        const auto data = r.Bytes(at + kRunPairBytes, static_cast<size_t>(FDataSize));
        std::copy(data.begin(), data.end(), RunData(index).begin());
      }
    }
  } catch (...) {
    // Any exception empties the list and is rethrown, so no partly loaded list remains.
    Clear();
    throw;
  }
}

// ---- Typed run lists --------------------------------------------------------------------

std::unique_ptr<TRunDataListGeneric> TRunDataListGeneric::CreateFromStream(TStream& stm_data) {
  // This peeks at the class id and seeks back 4 bytes, so the new list's LoadFromStream reads and
  // checks the id again. An unknown id gives nullptr, which LoadCurrent turns into an error.
  const auto class_id = stm_data.ReadValue<uint32_t>();
  stm_data.Seek(-4, SeekOrigin::kCurrent);
  switch (class_id) {
    case RunDataTraits<TGUID>::kClassId:
      return std::make_unique<TRunDataList<TGUID>>();
    case RunDataTraits<int64_t>::kClassId:
      return std::make_unique<TRunDataList<int64_t>>();
    default:
      return nullptr;
  }
}

// Layout: class id, count, then the runs as SaveRuns writes them.
void TRunDataListGeneric::SaveToStream(TStream& stm_data) const {
  stm_data.WriteValue<uint32_t>(FClassId);
  stm_data.WriteValue<int32_t>(Count());
  SaveRuns(stm_data);
}

void TRunDataListGeneric::LoadFromStream(TStream& stm_data) {
  Clear();
  // Another class's values have another size: reading them as ours would misplace every field.
  if (stm_data.ReadValue<uint32_t>() != FClassId) RaiseDataInvalid();
  const auto count = stm_data.ReadValue<int32_t>();
  if (count > 0) LoadRuns(stm_data, count);
}

// A GUID takes 16 bytes: D1 as LE32, D2 and D3 as LE16, then the 8 bytes of D4 as they are. Get
// reads the same layout back.
void RunDataTraits<TGUID>::Put(const TGUID& value, std::span<uint8_t> out) {
  PutLE32(out.data(), value.D1);
  PutLE16(out.data() + 4, value.D2);
  PutLE16(out.data() + 6, value.D3);
  std::copy(value.D4.begin(), value.D4.end(), out.begin() + 8);
}

TGUID RunDataTraits<TGUID>::Get(std::span<const uint8_t> in) {
  TGUID g;
  g.D1 = static_cast<uint32_t>(GetLEBytes(in, 0, 4));
  g.D2 = static_cast<uint16_t>(GetLEBytes(in, 4, 2));
  g.D3 = static_cast<uint16_t>(GetLEBytes(in, 6, 2));
  std::copy_n(in.begin() + 8, 8, g.D4.begin());
  return g;
}

// The value is stored as 8 little-endian bytes, and Get returns the same two's-complement value.
void RunDataTraits<int64_t>::Put(int64_t value, std::span<uint8_t> out) {
  PutLE64(out.data(), static_cast<uint64_t>(value));
}

int64_t RunDataTraits<int64_t>::Get(std::span<const uint8_t> in) {
  return static_cast<int64_t>(GetLEBytes(in, 0, 8));
}

// ---- TRunListRecord ---------------------------------------------------------------------

namespace {

// Walks the record's runs by index starting from -1. It keeps a pointer, so the record must
// outlive it, and MoveNext reads Count afresh on every call.
class TRunListRecordEnumerator : public TEnumerator<TRunPair> {
 public:
  explicit TRunListRecordEnumerator(const TRunListRecord& record) : FRecord(&record) {}
  bool MoveNext() override {
    if (FIndex + 1 >= FRecord->Count()) return false;
    ++FIndex;
    return true;
  }
  // Before the first MoveNext this gives the default pair, because GetPair answers -1 that way.
  TRunPair Current() const override { return FRecord->GetPair(FIndex); }

 private:
  const TRunListRecord* FRecord;
  int32_t FIndex = -1;
};

}  // namespace

// The inline run is dropped and byte 0 is set to rrLIST, the tag SaveToStream writes for a list.
void TRunListRecord::MakeList(std::unique_ptr<TRunList> list) {
  FData.Clear();
  FData.FBytes[0] = rrLIST;
  FList = std::move(list);
}

// The first run is kept inline. The second moves both runs into a new plain list, so that call
// returns 1. A first run of (0, 0) encodes as rrNone and leaves the record empty.
int32_t TRunListRecord::Add(int64_t offset, int64_t length) {
  if (FList) return FList->Add(offset, length);
  if (FData.RunSize() == rrNone) {
    FData.SetValue(offset, length);
    return 0;
  }
  auto list = std::make_unique<TRunList>();
  list->Add(FData.AsPair());
  const int32_t index = list->Add(offset, length);
  MakeList(std::move(list));
  return index;
}

int32_t TRunListRecord::Count() const {
  if (FList) return FList->Count();
  return FData.RunSize() == rrNone ? 0 : 1;
}

int64_t TRunListRecord::RunSize() const { return FList ? FList->RunSize() : FData.Length(); }

// An index out of range gives a default pair instead of the EListError that TRunList::Pair throws.
TRunPair TRunListRecord::GetPair(int32_t index) const {
  if (FList) return index >= 0 && index < FList->Count() ? FList->Pair(index) : TRunPair{};
  return index == 0 ? FData.AsPair() : TRunPair{};
}

// An index out of range is ignored.
void TRunListRecord::SetPair(int32_t index, int64_t offset, int64_t length) {
  if (FList) {
    if (index >= 0 && index < FList->Count()) FList->SetPair(index, offset, length);
  } else if (index == 0) {
    FData.SetValue(offset, length);  // also the first run of an empty record
  }
}

int64_t TRunListRecord::AbsoluteOffset(int32_t index) const {
  return FList ? FList->AbsoluteOffset(index) : 0;
}

// Without a list, value is not looked at: the single run, if there is one, is reported at index 0
// and offset 0.
bool TRunListRecord::FindAbsoluteOffset(int64_t value, int32_t& found_index,
                                        int64_t& i_absolute_offset) const {
  if (FList) return FList->FindAbsoluteOffset(value, found_index, i_absolute_offset);
  found_index = 0;
  i_absolute_offset = 0;
  return FData.RunSize() != rrNone;
}

// Returns the first real offset among the first two runs, skipping a leading hole once, or -1 when
// there is none.
int64_t TRunListRecord::StartOffset() const {
  if (Count() == 0) return -1;
  const TRunPair first = GetPair(0);
  if (!first.IsSparse()) return first.FOffset;
  return Count() > 1 ? GetPair(1).FOffset : -1;
}

void TRunListRecord::Clear() {
  FList.reset();
  FData.Clear();
}

void TRunListRecord::Compact() {
  if (FList) FList->Compact();
}

void TRunListRecord::Refresh() {
  if (FList) FList->Refresh();
}

// A list is copied into our own list, which is kept if we already have one. An inline run is
// encoded afresh by SetValue, which never yields rrIndex.
void TRunListRecord::Assign(const TRunListRecord& value) {
  if (&value == this) return;
  if (value.FList) {
    if (!FList) MakeList(std::make_unique<TRunList>());
    FList->Assign(*value.FList);
  } else if (value.FData.RunSize() == rrNone) {
    Clear();
  } else {
    Clear();
    FData.SetValue(value.FData.Offset(), value.FData.Length());
  }
}

void TRunListRecord::Assign(const TRunListRecord* value) {
  if (value == nullptr) {
    Clear();
  } else {
    Assign(*value);
  }
}

// Pairs go through Add, so one pair stays inline and a second turns the record into a list. A (0,
// 0) pair at the start leaves nothing behind.
void TRunListRecord::Assign(const TPairList& value) {
  Clear();
  for (int32_t i = 0; i < value.Count(); ++i) {
    const PPair pair = value.GetPair(i);
    Add(pair->x, pair->y);
  }
}

std::unique_ptr<TEnumerator<TRunPair>> TRunListRecord::GetEnumerator() const {
  return std::make_unique<TRunListRecordEnumerator>(*this);
}

void TRunListRecord::SaveToStream(TStream& stm_data) const {
  // Example: format 58 writes the tagged layout without the typed flag and refuses a typed list.
  // Format 62, or a stream that is not a TPLVersionStream, writes the flag. Format 53 writes the
  // count-and-kind layout.
  const auto* version = dynamic_cast<const TPLVersionStream*>(&stm_data);
  const uint32_t format = version ? FormatNumber(version->Version()) : 0;
  const bool typed = dynamic_cast<const TRunDataListGeneric*>(FList.get()) != nullptr;
  const bool with_typed_flag = !version || format >= kFirstTypedFlagFormat;
  // The layout written is the one the stream's format reads back. Before the typed flag a
  // list record holds a plain list only: its typed values would be lost, so it is refused
  // before a byte is written.
  if (typed && !with_typed_flag) {
    throw Exception(fmt::format(
        "A run list with typed values cannot be written to a stream of format {}: formats "
        "before {} have no place for them",
        format, kFirstTypedFlagFormat));
  }
  if (version && format <= kLastLegacyFormat) {
    // The older layout keeps a single run as a bare pair, read back with Add: a logical start
    // carried by an index record, or a run of offset 0 and length 0 (read back as no run),
    // would come back as another record. Refused, as above, before a byte is written.
    if (!FList && FData.RunSize() != rrNone) {
      const TRunPair pair = FData.AsPair();
      if (FData.AbsoluteOffset() != 0) {
        throw Exception(fmt::format(
            "A run with the logical start {} cannot be written to a stream of format {}: "
            "formats before {} keep no logical start for a single run",
            FData.AbsoluteOffset(), format, kLastLegacyFormat + 1));
      }
      if (pair == TRunPair{}) {
        throw Exception(fmt::format(
            "A run of offset 0 and length 0 cannot be written to a stream of format {}: "
            "formats before {} read it back as no run",
            format, kLastLegacyFormat + 1));
      }
    }
    // The older layout: i32 count (0 for an empty record), then kind 7 with the run, or kind
    // 8 with the list. Nothing follows a count of 0, so a list without runs is written as an
    // empty record.
    const int32_t count = Count();
    stm_data.WriteValue<int32_t>(count);
    if (count == 0) return;
    if (FList) {
      // Only plain lists get here, since every legacy format lies below kFirstTypedFlagFormat and
      // typed lists were refused above. The list writes its own count again ahead of its runs,
      // which LoadLegacy reads back through TRunList::LoadFromStream.
      stm_data.WriteValue<uint8_t>(kLegacyListKind);
      FList->SaveToStream(stm_data);
    } else if (FData.RunSize() != rrNone) {
      const TRunPair pair = FData.AsPair();
      stm_data.WriteValue<uint8_t>(kLegacyPairKind);
      stm_data.WriteValue<int64_t>(pair.FOffset);
      stm_data.WriteValue<int64_t>(pair.FLength);
    }
    return;
  }
  // Tagged layout: the encoding byte comes first. Then rrNone has nothing, the heap encodings have
  // offset and length as int64 (plus the logical start for rrIndex), and rrLIST has the optional
  // typed flag and the list. The inline encodings write the whole byte array, whose first byte
  // repeats the tag.
  const TRunRecordSize size = FData.RunSize();
  stm_data.WriteValue<uint8_t>(size);
  switch (size) {
    case rrNone:
      return;
    case rrInt64:
    case rrIndex: {
      const TRunPair pair = FData.AsPair();
      stm_data.WriteValue<int64_t>(pair.FOffset);
      stm_data.WriteValue<int64_t>(pair.FLength);
      if (size == rrIndex) stm_data.WriteValue<int64_t>(FData.AbsoluteOffset());
      return;
    }
    case rrLIST:
      if (with_typed_flag) stm_data.WriteValue<uint8_t>(typed ? 1 : 0);
      FList->SaveToStream(stm_data);
      return;
    default:
      stm_data.WriteBuffer(FData.Bytes().data(), kRunRecordBytes);
  }
}

// The reader is chosen by the same format rules as in SaveToStream. Any exception clears the
// record and is rethrown, so a failed load leaves the record empty.
void TRunListRecord::LoadFromStream(TStream& stm_data) {
  Clear();
  const auto* version = dynamic_cast<const TPLVersionStream*>(&stm_data);
  const uint32_t format = version ? FormatNumber(version->Version()) : 0;
  try {
    if (version && format <= kLastLegacyFormat) {
      LoadLegacy(stm_data);
    } else {
      LoadCurrent(stm_data, !version || format >= kFirstTypedFlagFormat);
    }
  } catch (...) {
    Clear();
    throw;
  }
}

void TRunListRecord::LoadCurrent(TStream& stm_data, bool with_typed_flag) {
  const auto size = stm_data.ReadValue<uint8_t>();
  switch (size) {
    case rrNone:
      return;
    case rrInt64: {
      const int64_t offset = ReadI64(stm_data);
      const int64_t length = ReadI64(stm_data);
      // Encode keeps rrInt64 as it was stored rather than letting SetValue pick a narrower
      // encoding.
      FData.Encode(rrInt64, offset, length);
      return;
    }
    case rrIndex: {
      const int64_t offset = ReadI64(stm_data);
      const int64_t length = ReadI64(stm_data);
      FData.SetIndex(ReadI64(stm_data), offset, length);
      return;
    }
    case rrLIST: {
      // Without the flag every list is plain. With the flag, 1 means a typed list whose class id
      // follows.
      const uint8_t typed = with_typed_flag ? stm_data.ReadValue<uint8_t>() : 0;
      std::unique_ptr<TRunList> list;
      if (typed == 0) {
        list = std::make_unique<TRunList>();
      } else if (typed == 1) {
        list = TRunDataListGeneric::CreateFromStream(stm_data);
      }
      if (!list) RaiseDataInvalid();  // an unknown flag or class id
      list->LoadFromStream(stm_data);
      MakeList(std::move(list));
      return;
    }
    default: {
      // The record follows whole, starting with the encoding byte again. Only the inline
      // encodings may come from a stream, and the two bytes must agree.
      std::array<uint8_t, kRunRecordBytes> bytes{};
      stm_data.ReadBuffer(bytes.data(), kRunRecordBytes);
      if (bytes[0] != size || !FData.SetBytes(bytes)) RaiseDataInvalid();
    }
  }
}

// A count of 0 or less means an empty record with nothing after it. Kinds 1 to 6 are a 9-byte
// packed run, 7 is two int64 values and 8 is a plain list; any other kind reads nothing more and
// leaves the record empty.
void TRunListRecord::LoadLegacy(TStream& stm_data) {
  if (stm_data.ReadValue<int32_t>() <= 0) return;
  const auto kind = stm_data.ReadValue<uint8_t>();
  if (kind >= 1 && kind <= kLegacyLastPackedKind) {
    std::array<uint8_t, kLegacyRunBytes> bytes{};
    stm_data.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    const std::optional<TRunPair> run = DecodeLegacyRunRecord(bytes);
    if (!run) RaiseDataInvalid();
    Add(*run);  // (0, 0) leaves the record empty
  } else if (kind == kLegacyPairKind) {
    const int64_t offset = ReadI64(stm_data);
    // The offset is read into its own variable first because the order in which function arguments
    // are evaluated is unspecified.
    Add(offset, ReadI64(stm_data));
  } else if (kind == kLegacyListKind) {
    auto list = std::make_unique<TRunList>();
    list->LoadFromStream(stm_data);
    MakeList(std::move(list));
  }
}

// Byte 0 is the kind. Kinds 2 and 3 hold only an offset or only a length in 8 bytes, kind 4 holds
// a hole's length, and kind 5 holds a 4-byte offset and a 4-byte length. Any other kind, 1
// included, gives a default pair.
std::optional<TRunPair> DecodeLegacyRunRecord(std::span<const uint8_t, 9> bytes) {
  const std::span<const uint8_t> b(bytes);
  switch (b[0]) {
    case 2:
      return TRunPair{static_cast<int64_t>(GetLEBytes(b, 1, 8)), 0};
    case 3:
      return TRunPair{0, static_cast<int64_t>(GetLEBytes(b, 1, 8))};
    case 4:
      return TRunPair{kSparseOffset, static_cast<int64_t>(GetLEBytes(b, 1, 8))};
    case 5:
      return TRunPair{static_cast<int64_t>(GetLEBytes(b, 1, 4)),
                      static_cast<int64_t>(GetLEBytes(b, 5, 4))};
    case 6: {
      // Byte 1 gives the byte counts of the offset (high nibble) and the length (low nibble);
      // together they must fit the 7 bytes left.
      const size_t offset_bytes = b[1] / 16;
      const size_t length_bytes = b[1] % 16;
      if (offset_bytes + length_bytes > kLegacyRunBytes - 2) return std::nullopt;
      return TRunPair{static_cast<int64_t>(GetLEBytes(b, 2, offset_bytes)),
                      static_cast<int64_t>(GetLEBytes(b, 2 + offset_bytes, length_bytes))};
    }
    default:
      return TRunPair{};
  }
}

}  // namespace ds
