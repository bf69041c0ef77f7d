#pragma once
// RaidStream: a RAID set read as one disk: a JBOD span, RAID 0 (optionally a larger first
// stripe), RAID 5 or RAID 6, over member streams it owns. One thread at a time, with its
// members.
//   auto set = CreateDataStream<TRaid5Stream>();
//   set->SetStripSize(65536);  set->AddStreamToRaid(std::move(member));  // each member
//   set->CompleteCreate();     set->Read(buffer, 4096);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/DataStreams.h"

namespace ds {

// The most members a set may have (member counts are kept in 8 bits).
inline constexpr int32_t kMaxRaidMembers = 255;
// The largest member size (bytes) a set accepts: 255 such members still add up in 63 bits.
inline constexpr int64_t kMaxRaidMemberSize = int64_t{1} << 54;
inline constexpr std::string_view kRaidWriteError = "Can't write to Raid Stream";

// Raised by the RAID classes: writes and members that do not open.
class ERaidError : public Exception {
 public:
  using Exception::Exception;
};

// A stream of Size zero bytes: the missing member of a JBOD span.
class TZeroDataStream : public TDataStream {
 public:
  // min(count, Size - Position) zero bytes; 0 when none. The position stays.
  int32_t Read(void* buffer, int32_t count) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }
};

// A set is checked when it is completed: a stripe size of 0 or less (striped layouts), no
// members, more than kMaxRaidMembers, too few members for the layout (RAID 5: 2, RAID 6: 4),
// a negative first stripe, a member larger than kMaxRaidMemberSize, or a RAID 6 placeholder that
// cannot be rebuilt leave the set invalid (Valid() false): its size is 0 and it reads nothing.
// Reads stop at the end of the set and at the first member that delivers less than asked.
class TRaidStream : public TDataStream {
 public:
  // Appends a member (owned from now on) and adds its size to the running total.
  void AddStreamToRaid(std::unique_ptr<TDataStream> stm);
  // Marks the set complete and checks it (Valid).
  virtual void CompleteCreate();
  // The number of members that carry data in a row.
  virtual int32_t DataDriveCount() const = 0;
  // Maps value (clamped to [0, Size]) to a member: sets Position, the current member, its
  // position and the end of the run there.
  virtual void SetRaidPosition(int64_t value) = 0;

  // Reads across members, from the position on; stops at the end of the set and at a member
  // that delivers less than asked. 0 for an incomplete or invalid set.
  int32_t Read(void* buffer, int32_t count) override;
  // Raises ERaidError kRaidWriteError.
  int32_t Write(const void* buffer, int32_t count) override;
  // The position arithmetic of every data stream, then SetRaidPosition (which clamps).
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  uint32_t BlockSize() override { return 512; }
  // The data-stream record, then u8 complete, i32 strip size, i32 current member, i64 run end.
  // Members are not saved: a loaded set has none and reads nothing.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  // The position, size and the fields of the record (not the members).
  void Assign(TDataStream* a_source) override;

  bool Complete() const { return FComplete; }
  bool Valid() const { return FValid; }
  int32_t StripSize() const { return FStripSize; }
  void SetStripSize(int32_t value) { FStripSize = value; }
  int32_t CurPosDrive() const { return FCurPosDrive; }
  int64_t CurPosDrvPos() const { return FCurPosDrvPos; }
  int64_t CurPosDrvEnd() const { return FCurPosDrvEnd; }
  // The member count, at most kMaxRaidMembers in a valid set.
  int32_t MemberCount() const { return static_cast<int32_t>(FStreamsList.size()); }
  TDataStream* Member(int32_t index) const { return FStreamsList.at(index).get(); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The layout's own checks, run by CompleteCreate when the common ones pass.
  virtual bool CheckLayout() const { return true; }
  // Size of member i as measured when it was added.
  int64_t MemberSize(int32_t i) const { return FMemberSizes[static_cast<size_t>(i)]; }
  // Positions the current member at drive_pos and records the run.
  void SetCurrent(int32_t drive, int64_t drive_pos, int64_t drive_end);
  int64_t ClampedPosition(int64_t value);

  bool FComplete = false;
  bool FValid = false;
  std::vector<std::unique_ptr<TDataStream>> FStreamsList;
  std::vector<int64_t> FMemberSizes;
  int32_t FStripSize = 0;
  int32_t FCurPosDrive = 0;
  int64_t FCurPosDrvPos = 0;
  int64_t FCurPosDrvEnd = 0;
};

class TJBOD_SpanStream : public TRaidStream {
 public:
  int32_t DataDriveCount() const override { return MemberCount(); }
  // The sum of all member sizes (0 when invalid).
  int64_t GetSize() override;
  void SetRaidPosition(int64_t value) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }
};

class TRaid0Stream : public TJBOD_SpanStream {
 public:
  int32_t FirstStripSize() const { return FFirstStripSize; }
  // The first stripe (on member 0) is FirstStripSize + StripSize bytes long.
  void SetFirstStripSize(int32_t value) { FFirstStripSize = value; }
  void SetRaidPosition(int64_t value) override;
  // The set's record, then i32 first stripe extra.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  void Assign(TDataStream* a_source) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  bool CheckLayout() const override;
  int32_t FFirstStripSize = 0;
};

class TRaid5Stream : public TRaidStream {
 public:
  int32_t DataDriveCount() const override { return MemberCount() - 1; }
  // The sum of the first DataDriveCount members (0 when invalid).
  int64_t GetSize() override;
  // Also gives every missing-member placeholder the set's members.
  void CompleteCreate() override;
  void SetRaidPosition(int64_t value) override;
  // The set's record, then u8 start, i8 helix, u8 synchronous.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  void Assign(TDataStream* a_source) override;

  // The member that holds the parity of row 0.
  uint8_t XSumStartSeg() const { return FXSumStartSeg; }
  void SetXSumStartSeg(uint8_t value) { FXSumStartSeg = value; }
  // The parity moves by this many members per row (negative: to the left).
  int8_t XSumHelix() const { return FXSumHelix; }
  void SetXSumHelix(int8_t value) { FXSumHelix = value; }
  // True: a row's data start on the member after its parity and wrap around; false: they
  // skip the parity member.
  bool Synchronous() const { return FSynchronous; }
  void SetSynchronous(bool value) { FSynchronous = value; }

  // The members that hold the data unit j of row r, and the parity of row r.
  virtual int32_t DataMember(int64_t r, int64_t j) const;
  int32_t ParityMember(int64_t r) const;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  bool CheckLayout() const override;
  // For a member position, the member a placeholder leaves out of its XOR; empty: none.
  virtual std::function<int32_t(int64_t)> MissingSkip() { return {}; }

  uint8_t FXSumStartSeg = 0;
  int8_t FXSumHelix = 0;
  bool FSynchronous = false;
};

// Two rotating parities: the first (Q) on member q, the second (P) on the member before it.
class TRaid6Stream : public TRaid5Stream {
 public:
  int32_t DataDriveCount() const override { return MemberCount() - 2; }
  int32_t DataMember(int64_t r, int64_t j) const override;
  // The first parity member (Q) of row r; P lies on the member before it.
  int32_t QMember(int64_t r) const;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // At most one placeholder.
  bool CheckLayout() const override;
  // The placeholder of a missing member is rebuilt from the row's data and P: the member that
  // holds Q in a row is left out of the XOR there.
  std::function<int32_t(int64_t)> MissingSkip() override;
};

// A missing RAID 5 (or 6) member: its bytes are the XOR of the other members at the same
// position. The members are the set's (not owned); the set gives them by
// CompleteCreateForMissingRaid5.
class TRaid5MissingSegStream : public TDataStream {
 public:
  // Takes every stream of members that is not a placeholder itself (not owned); the size
  // becomes that of the first of them. skip: for a member position, the index in members of
  // the member left out of the XOR there (-1: none); may be empty.
  void CompleteCreateForMissingRaid5(const std::vector<TDataStream*>& members,
                                     std::function<int32_t(int64_t)> skip = {});
  // count bytes: the XOR of every member's bytes at the position. The count is the smallest
  // any member delivered (0 for a count of 0 or less, or without members). The position stays.
  int32_t Read(void* buffer, int32_t count) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::vector<std::pair<int32_t, TDataStream*>> FMembers;  // (index in the set, member)
  std::function<int32_t(int64_t)> FSkip;
  std::vector<uint8_t> FScratch;
};

}  // namespace ds
