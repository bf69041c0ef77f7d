#include "entries/datainfo/ClusterStream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"

namespace ds {
namespace {

// A product that wraps around at the 64-bit limits instead of overflowing: loaded runs may hold
// any cluster numbers, and a position mapped from them is only ever compared or handed on.
int64_t WrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

// ---- TClusterInfoList ---------------------------------------------------------------------

const ClassInfo& TClusterInfoList::StaticClass() {
  static const ClassInfo info{"ClusterStream.TClusterInfoList", "TClusterInfoList",
                              &TObject::StaticClass(), nullptr};
  return info;
}

std::unique_ptr<TClusterInfoList> TClusterInfoList::CreateFromStream(TStream& stream) {
  auto list = std::make_unique<TClusterInfoList>();
  const auto count = stream.ReadValue<int16_t>();
  if (count <= 0) return list;
  // The count is checked against what the stream holds before any record is reserved.
  if (int64_t{count} * kClusterRecordBytes > stream.Size() - stream.Position()) {
    throw Exception(kStreamDataInvalidMessage);
  }
  list->FList.reserve(static_cast<size_t>(count));
  for (int16_t i = 0; i < count; ++i) {
    uint8_t bytes[kClusterRecordBytes];
    stream.ReadBuffer(bytes, kClusterRecordBytes);
    ByteReader r(bytes, sizeof(bytes));
    list->Append(TClusterStmRec{r.LE32(0), r.LEI64(4)});
  }
  return list;
}

int16_t TClusterInfoList::AddClusterInfo(int64_t offset, uint32_t size) {
  const TClusterStmRec wanted{size, offset};
  std::scoped_lock hold(FLock);
  if (FLast >= 0 && static_cast<size_t>(FLast) < FList.size() && FList[FLast] == wanted) {
    return FLast;
  }
  const auto found = FFirstIndex.find({size, offset});
  if (found != FFirstIndex.end()) {
    FLast = found->second;
    return FLast;
  }
  // A record beyond the 16-bit index range would wrap to a negative index and read as zeros.
  if (FList.size() >= static_cast<size_t>(kMaxClusterRecords)) {
    throw EClusterTableFull(
        fmt::format("cluster table is full: {} records; cluster size {} at offset {} not added",
                    kMaxClusterRecords, size, offset));
  }
  Append(wanted);
  FLast = static_cast<int16_t>(FList.size() - 1);
  return FLast;
}

void TClusterInfoList::Append(const TClusterStmRec& record) {
  const auto index = static_cast<int16_t>(FList.size());
  FList.push_back(record);
  // A loaded table may hold a pair twice; searches find its first record.
  FFirstIndex.emplace(std::make_pair(record.ClusterSize, record.FSOffset), index);
}

std::optional<TClusterStmRec> TClusterInfoList::GetClusterInfo(int32_t index) {
  std::scoped_lock hold(FLock);
  if (index < 0 || static_cast<size_t>(index) >= FList.size()) return std::nullopt;
  FLast = static_cast<int16_t>(index);
  return FList[static_cast<size_t>(index)];
}

int32_t TClusterInfoList::NumberCount() const {
  std::scoped_lock hold(FLock);
  return static_cast<int32_t>(FList.size());
}

void TClusterInfoList::Clear() {
  std::scoped_lock hold(FLock);
  FList.clear();
  FFirstIndex.clear();
  FLast = -1;
}

void TClusterInfoList::SaveToStream(TStream& stream) const {
  std::vector<uint8_t> bytes;
  {
    std::scoped_lock hold(FLock);
    bytes.resize(2 + FList.size() * kClusterRecordBytes);
    // The table never exceeds kMaxClusterRecords, so the count fits its 16 bits.
    PutLE16(bytes.data(), static_cast<uint16_t>(FList.size()));
    uint8_t* out = bytes.data() + 2;
    for (const TClusterStmRec& record : FList) {
      PutLE32(out, record.ClusterSize);
      PutLE64(out + 4, static_cast<uint64_t>(record.FSOffset));
      out += kClusterRecordBytes;
    }
  }
  stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TClusterInfoList& GlobalClusterInfoList() {
  static TClusterInfoList list;
  return list;
}

// ---- TClusterInfo -------------------------------------------------------------------------

const DataInfoClassInfo& TClusterInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TClusterInfo>(
      "ClusterStream.TClusterInfo", "TClusterInfo", &TByteInfo::StaticClass());
  return info;
}

const DataReaderClassInfo* TClusterInfo::DataReaderClass() {
  return &TClusterReader::StaticClass();
}

TClusterStmRec TClusterInfo::Record() const {
  return GlobalClusterInfoList().GetClusterInfo(FClusterIndex).value_or(TClusterStmRec{});
}

uint32_t TClusterInfo::BlockSize() const { return Record().ClusterSize; }

void TClusterInfo::SetBlockSize(uint32_t value) {
  FClusterIndex = GlobalClusterInfoList().AddClusterInfo(FSOffset(), value);
}

int64_t TClusterInfo::FSOffset() const { return Record().FSOffset; }

void TClusterInfo::SetFSOffset(int64_t value) {
  FClusterIndex = GlobalClusterInfoList().AddClusterInfo(value, BlockSize());
}

int64_t TClusterInfo::DataSize() const {
  return CheckedMul<int64_t>(BlockSize(), BlockCount()).value_or(0);
}

int64_t TClusterInfo::ClusterPosition(int64_t need_cluster) const {
  if (FRunInfo.Count() == 0) return kClusterNotFound;
  int32_t index = 0;
  int64_t start = 0;
  if (need_cluster != 0 && !FRunInfo.FindAbsoluteOffset(need_cluster, index, start)) {
    return kClusterNotFound;
  }
  const TRunPair run = FRunInfo.GetPair(index);
  if (run.IsSparse()) return kSparseOffset;
  return WrappingAdd(run.FOffset, WrappingSub(need_cluster, start));
}

int64_t TClusterInfo::GetParentPosition(int64_t a_position) const {
  const TClusterStmRec record = Record();
  const int64_t bs = record.ClusterSize;
  if (bs == 0) return 0;  // no cluster size: nothing to map to
  const int64_t c = a_position / bs;
  int64_t p = ClusterPosition(c);
  if (p == kSparseOffset) {
    if (a_position > 0) return kSparseOffset;
    if (FRunInfo.Count() > 1) p = FRunInfo.GetPair(1).FOffset;
  }
  if (p < 0) return 0;
  return WrappingAdd(WrappingAdd(record.FSOffset, WrappingMul(p, bs)), a_position - c * bs);
}

int64_t TClusterInfo::GetRootParentPosition(int64_t a_position) const {
  const int64_t q = GetParentPosition(a_position);
  if (q == kSparseOffset || ParentInfo() == nullptr) return q;
  return ParentInfo()->GetRootParentPosition(q);
}

void TClusterInfo::Assign(const TDataInfo* a_source) {
  TByteInfo::Assign(a_source);
  const auto* source = dynamic_cast<const TClusterInfo*>(a_source);
  if (source == nullptr || source == this) return;
  SetBlockSize(source->BlockSize());
  SetFSOffset(source->FSOffset());
  FClusterIndex = source->FClusterIndex;
}

void TClusterInfo::LoadFromStream(TStream& stm_data) {
  TByteInfo::LoadFromStream(stm_data);
  FClusterIndex = stm_data.ReadValue<int16_t>();
}

void TClusterInfo::SaveToStream(TStream& stm_data) {
  TByteInfo::SaveToStream(stm_data);
  stm_data.WriteValue<int16_t>(FClusterIndex);
}

const DataInfoClassInfo& TClusterBigInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TClusterBigInfo>(
      "ClusterStream.TClusterBigInfo", "TClusterBigInfo", &TClusterInfo::StaticClass());
  return info;
}

// ---- TClusterReader -----------------------------------------------------------------------

const DataReaderClassInfo& TClusterReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TClusterReader>(
      "ClusterStream.TClusterReader", "TClusterReader", &TDataReader::StaticClass());
  return info;
}

void TClusterReader::SetDataInfo(TDataInfo* value) {
  FLastIndex = kNoRun;
  FLastTotalCluster = 0;
  TDataReader::SetDataInfo(value);
}

void TClusterReader::FindClusterRun(int32_t& run_index, TAbsoluteRunPair& run, int64_t cluster) {
  run_index = -2;
  run = TAbsoluteRunPair::New(-2, 0, 0);
  const TRunListRecord* runs = FDataInfo != nullptr ? FDataInfo->RunInfo() : nullptr;
  if (runs == nullptr || runs->Count() == 0) return;

  // Sequential reads find their cluster in the run found last or in the one after it.
  if (FLastIndex != kNoRun && cluster >= FLastTotalCluster) {
    int64_t start = FLastTotalCluster;
    const int32_t last = std::min(FLastIndex + 1, runs->Count() - 1);
    for (int32_t i = FLastIndex; i <= last; ++i) {
      const TRunPair pair = runs->GetPair(i);
      // Loaded runs may hold any lengths: the test is made on the distance from the start.
      const std::optional<int64_t> within = CheckedSub(cluster, start);
      if (within && *within >= 0 && *within < pair.FLength) {
        FLastIndex = i;
        FLastTotalCluster = start;
        run_index = i;
        run = TAbsoluteRunPair{pair, start};
        return;
      }
      start = WrappingAdd(start, pair.FLength);
    }
  }

  FLastIndex = 0;
  FLastTotalCluster = 0;
  if (cluster != 0 && !runs->FindAbsoluteOffset(cluster, FLastIndex, FLastTotalCluster)) {
    FLastIndex = kNoRun;
    FLastTotalCluster = 0;
    return;
  }
  run_index = FLastIndex;
  run = TAbsoluteRunPair{runs->GetPair(FLastIndex), FLastTotalCluster};
}

int32_t TClusterReader::Read(void* buffer, int32_t count) {
  const auto* info = dynamic_cast<const TClusterInfo*>(FDataInfo);
  if (FParent == nullptr || info == nullptr || info->RunCount() == 0) return 0;
  const int64_t bs = info->BlockSize();
  if (bs == 0) return 0;
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  int64_t n = std::min<int64_t>(count, FSize - FPosition);
  const int64_t fs_offset = info->FSOffset();

  int64_t c = FPosition / bs;
  int32_t run_index = 0;
  TAbsoluteRunPair run;
  FindClusterRun(run_index, run, c);
  if (run_index < 0) return 0;
  int64_t d = FPosition - c * bs;  // the offset inside the first cluster

  auto* out = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  while (n > 0 && run_index >= 0) {
    // The bytes left in this run from the current place. Loaded runs may hold any lengths, so
    // the clusters left are computed checked; too many to count means more than is wanted.
    const std::optional<int64_t> clusters_left =
        CheckedSub(WrappingAdd(run.FAbsolulteOffset, run.FPair.FLength), c);
    int64_t k = n;
    if (clusters_left) {
      const std::optional<int64_t> bytes_left = CheckedMul(*clusters_left, bs);
      if (bytes_left) k = std::min(*bytes_left - d, n);
    }
    if (k <= 0) break;  // a run that does not hold the cluster ends the read

    int64_t got = 0;
    if (run.IsSparse()) {
      std::memset(out + total, 0, static_cast<size_t>(k));
      got = k;
    } else {
      // The cluster of this place, counted from cluster 0, and its parent position. A cluster
      // before cluster 0 (a loaded run may name one) is no cluster of the volume, and a place no
      // stream position can be ends the read, as both map to no position.
      std::optional<int64_t> cluster =
          CheckedSub(WrappingAdd(run.FPair.FOffset, c), run.FAbsolulteOffset);
      if (cluster && *cluster < 0) cluster.reset();
      std::optional<int64_t> target = cluster ? CheckedMul(*cluster, bs) : std::nullopt;
      if (target) target = CheckedAdd(*target, d);
      if (target) target = CheckedAdd(*target, fs_offset);
      if (!target || *target < 0 || FParent->Seek(*target, SeekOrigin::kBeginning) != *target) {
        break;
      }
      got = FParent->Read(out + total, static_cast<int32_t>(k));
    }
    if (got <= 0) break;
    got = std::min(got, k);
    n -= got;
    total += got;
    if (got < k) break;

    d = 0;
    if (n > 0) {
      c = (FPosition + total) / bs;
      FindClusterRun(run_index, run, c);
    }
  }
  FPosition += total;
  return static_cast<int32_t>(total);
}

}  // namespace ds
