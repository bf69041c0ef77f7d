#pragma once
// ClusterStream: data that a file system stores in clusters. A cluster info's runs count
// clusters from the cluster-0 offset; the cluster size and that offset are kept once per pair
// in the process-wide table (GlobalClusterInfoList), safe from any thread. An info is set up
// by one thread and then read; a reader is used by one thread at a time.
//   TClusterInfo info(&volume_info);  info.SetBlockSize(4096);  info.SetFSOffset(1048576);
//   info.RunInfo()->Add(10, 2);  info.GetParentPosition(5000);   // 1048576 + 11 * 4096 + 904
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/containers/RunLists.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataReader.h"
#include "foundation/system/Sync.h"

namespace ds {

// Indexes are signed 16-bit, so the table holds at most this many records.
inline constexpr int32_t kMaxClusterRecords = 32767;
// Bytes of a cluster record on a stream.
inline constexpr int32_t kClusterRecordBytes = 12;
// What ClusterPosition answers for a cluster outside the runs.
inline constexpr int64_t kClusterNotFound = -2;

// Raised when a new record would not fit the cluster table.
class EClusterTableFull : public Exception {
 public:
  using Exception::Exception;
};

struct TClusterStmRec {
  uint32_t ClusterSize = 0;  // bytes per cluster
  int64_t FSOffset = 0;      // byte offset in the parent at which cluster 0 lies
  bool operator==(const TClusterStmRec&) const = default;
};

// Stream layouts (little-endian):
//   cluster record  u32 ClusterSize, i64 FSOffset (12 bytes)
//   cluster table   i16 count, then count cluster records in index order
//   TClusterInfo    the byte-info record, then i16 ClusterIndex; the index means something only
//                   together with the cluster table saved beside it
//
// The table holds at most kMaxClusterRecords records; adding one more is refused with
// EClusterTableFull. An index that names no record (negative, or beyond the table) reads as a
// record of zeros: a block size of 0, whose positions map to 0 and whose reads deliver nothing.
//
// The table of (cluster size, cluster-0 offset) pairs. Records are only ever appended, so an
// index stays valid until Clear. Safe from any thread.
class TClusterInfoList : public TObject {
 public:
  TClusterInfoList() = default;

  // A table read from the cluster-table layout: a negative count reads no record. Raises
  // "Stream Data Invalid" when the stream holds fewer records than its count says (nothing is
  // reserved before that check) and EStreamError when it ends inside the count.
  static std::unique_ptr<TClusterInfoList> CreateFromStream(TStream& stream);

  // The index of the record (size, offset): the record found last when it matches, else the
  // first matching record, else a new record appended. Raises EClusterTableFull when a new
  // record is needed and the table already holds kMaxClusterRecords.
  int16_t AddClusterInfo(int64_t offset, uint32_t size);
  // The record at index; nullopt for an index that names no record.
  std::optional<TClusterStmRec> GetClusterInfo(int32_t index);
  int32_t NumberCount() const;
  void Clear();
  // The cluster-table layout.
  void SaveToStream(TStream& stream) const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // Appends a record and indexes it; FLock held.
  void Append(const TClusterStmRec& record);

  mutable TFixedCriticalSection FLock;  // guards the members below
  std::vector<TClusterStmRec> FList;
  // (cluster size, offset) -> the first index holding that pair, so that a search for a pair
  // costs no walk of the table.
  std::map<std::pair<uint32_t, int64_t>, int16_t> FFirstIndex;
  int16_t FLast = -1;  // the record found, added or fetched last; -1 when none
};

// The process-wide cluster table every cluster info refers to. Made on first use.
TClusterInfoList& GlobalClusterInfoList();

class TClusterInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;

  // Class function: TClusterReader.
  static const DataReaderClassInfo* DataReaderClass();

  // The record's cluster size; the setter makes the index that of (FSOffset, value).
  uint32_t BlockSize() const override;
  void SetBlockSize(uint32_t value) override;
  // The record's cluster-0 offset; the setter makes the index that of (value, BlockSize).
  virtual int64_t FSOffset() const;
  virtual void SetFSOffset(int64_t value);
  int64_t DataOffset() const override { return FSOffset(); }
  // BlockSize times the clusters of all runs; 0 when that does not fit 64 bits.
  int64_t DataSize() const override;

  // The cluster, counted from FSOffset, that holds logical cluster need_cluster:
  // kClusterNotFound without runs or outside them, kSparseOffset in a hole.
  virtual int64_t ClusterPosition(int64_t need_cluster) const;
  // The byte position in the parent of a_position: FSOffset + cluster * BlockSize + the offset
  // within the cluster. A hole gives kSparseOffset, except at position 0 or below, where a
  // first run that is a hole is skipped for the second run (a file whose data starts after a
  // hole is located there). A cluster outside the runs, a hole kept at position 0, and a
  // block size of 0 give 0.
  int64_t GetParentPosition(int64_t a_position) const override;
  // GetParentPosition, then, unless it is a hole, the parent info's root position of that.
  int64_t GetRootParentPosition(int64_t a_position) const override;
  // The byte-info part, then, from a cluster info, its block size, offset and index.
  void Assign(const TDataInfo* a_source) override;
  // The byte-info record, then ClusterIndex.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  int16_t ClusterIndex() const { return FClusterIndex; }
  void SetClusterIndex(int16_t value) { FClusterIndex = value; }

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // The record at FClusterIndex, or one of zeros.
  TClusterStmRec Record() const;

  int16_t FClusterIndex = 0;
};

// Kept so that saved streams naming it still load; replaced by nothing.
class TClusterBigInfo : public TClusterInfo {
 public:
  using TClusterInfo::TClusterInfo;

  static bool IsDeprecated() { return true; }

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

// Reads a cluster info's data from the parent stream, cluster run by cluster run; holes read as
// zeros. A read stops at a run the parent does not deliver in full and reads nothing without a
// parent stream, with a block size of 0, without runs, or when its info is no cluster info.
class TClusterReader : public TDataReader {
 public:
  // No run found yet.
  static constexpr int32_t kNoRun = 2147483647;

  static bool IsStable() { return true; }

  int32_t Read(void* buffer, int32_t count) override;
  // Forgets the run found last, then binds to value.
  void SetDataInfo(TDataInfo* value) override;

  // The run holding logical cluster `cluster`: run_index and run (with its logical start in
  // FAbsolulteOffset). Tries the run found last and the one after it before searching. Nothing
  // found: run_index -2 and run (start -2, offset 0, length 0).
  virtual void FindClusterRun(int32_t& run_index, TAbsoluteRunPair& run, int64_t cluster);

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int32_t FLastIndex = kNoRun;    // the run found last
  int64_t FLastTotalCluster = 0;  // the logical cluster at which that run begins
};

}  // namespace ds
