#pragma once
// ByteStream: the data info of data that lies in runs of its parent's data (a file on its
// volume, a member in an archive or image), and its reader; a hole reads as zeros. An info is
// built by one thread and then read; a reader moves its parent stream's position and puts it
// back, so a parent stream serves one thread at a time.
//   TByteInfo info(&volume_info);                 // the parent info is not owned
//   info.RunInfo()->Add(1000, 10);  auto reader = info.CreateDataReader(&volume_stream);
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/containers/PairList.h"
#include "foundation/containers/RunLists.h"
#include "foundation/containers/SortedPairListGeneric.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/datastreams/DataReader.h"

namespace ds {

// Record layouts (little-endian), after the data-info record:
//   TByteInfo                     the run-list record (see RunLists.h)
//   TExpandedDataInfo,
//   TInjectedParentInfo           the byte-info record; the second info goes through the save
//                                 stream's child-object hooks
//   TInjectedEncryptedParentInfo  then u32 credential type, u32 credential length (low 16
//                                 bits; the high 16 bits are written 0 and ignored when read),
//                                 then the credential bytes. The credential bytes are never
//                                 written: the length is written as 0, so a saved record holds
//                                 no password and whoever loads it asks for the password again.
//                                 A stored credential is still read.
class TByteInfo : public TDataInfo {
 public:
  using TDataInfo::TDataInfo;

  // Class function: TByteReader.
  static const DataReaderClassInfo* DataReaderClass();

  // The run list's total length.
  int64_t DataSize() const override { return FRunInfo.RunSize(); }
  // The data-info part, then a copy of a_source's runs (none when it has no run list).
  void Assign(const TDataInfo* a_source) override;
  // The data-info record, then the run-list record. Loading raises for a broken run record
  // (see TRunListRecord::LoadFromStream) and leaves the runs empty.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;
  // GetParentPosition, then the parent info's root position of that.
  int64_t GetRootParentPosition(int64_t a_position) const override;
  // The run holding a_position: a_position - its logical start + its offset; a position no
  // run holds is returned unchanged. A single inline run maps every position, also those past
  // its end.
  int64_t GetParentPosition(int64_t a_position) const override;
  int32_t RunCount() const override { return FRunInfo.Count(); }
  int64_t BlockCount() const override { return FRunInfo.RunSize(); }
  // The lengths of all runs, walked one by one.
  int64_t BlockCountTrue() const override;
  TRunListRecord* RunInfo() override { return &FRunInfo; }

  // The lengths of the runs that are not holes; 0 without runs.
  virtual int64_t NonSparseCount() const;
  // Clears the runs, then adds one run per pair: offset x, length y (in the list's order).
  virtual void RunLstAssign(const TPairList& pair_list);
  virtual void RunLstAssign(TSortedPairList& pair_list);

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TRunListRecord FRunInfo;
};

// Reads a byte info's data run by run from the parent stream, and puts the parent stream back
// at the position it had. Holes read as zeros. A read stops at the first run the parent does
// not deliver in full, at a run whose parent position is not a valid stream position, and
// reads nothing at a negative position, without a parent stream or without a parent info.
class TByteReader : public TDataReader {
 public:
  int32_t Read(void* buffer, int32_t count) override;

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// What TExpandedDataInfo and TInjectedParentInfo share: a second data info and the parent info,
// both owned.
class ByteInfoWithSecondInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;
  ~ByteInfoWithSecondInfo() override;

  // Makes parent this info's parent info, owned by this info from now on.
  void SetOwnedParentInfo(std::unique_ptr<TDataInfo> parent);

  // The byte-info record, then (into a save stream) the second info through the child-object
  // hooks.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

 protected:
  // When a_source is of own_class or derives from it: the second info becomes a new info of
  // the class of a_source's second info, assigned from it (none when a_source holds none).
  // Nothing else is copied.
  void AssignSecondInfo(const TDataInfo* a_source, const ClassInfo& own_class);

  std::unique_ptr<TDataInfo> FExpandedInfo;
  std::unique_ptr<TDataInfo> FOwnedParentInfo;  // holds the parent info when this info owns it
};

class TExpandedDataInfo : public ByteInfoWithSecondInfo {
 public:
  using ByteInfoWithSecondInfo::ByteInfoWithSecondInfo;

  TDataInfo* ExpandedInfo() const { return FExpandedInfo.get(); }
  void SetExpandedInfo(std::unique_ptr<TDataInfo> value) { FExpandedInfo = std::move(value); }

  // Only from a TExpandedDataInfo (or a descendant): a copy of its expanded info.
  void Assign(const TDataInfo* a_source) override;

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

class TInjectedParentInfo : public ByteInfoWithSecondInfo {
 public:
  using ByteInfoWithSecondInfo::ByteInfoWithSecondInfo;

  // Only from a TInjectedParentInfo (or a descendant): a copy of its second info.
  void Assign(const TDataInfo* a_source) override;

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

class TInjectedEncryptedParentInfo : public TInjectedParentInfo {
 public:
  using TInjectedParentInfo::TInjectedParentInfo;
  // The credential bytes are wiped before their memory is released.
  ~TInjectedEncryptedParentInfo() override;

  // What CredentialData holds: 1 = a password.
  static constexpr uint32_t kCredentialPassword = 1;

  uint32_t CredentialType = 0;
  std::vector<uint8_t> CredentialData;  // a password: its UTF-8 bytes, no terminator

  // CredentialType := a password; CredentialData := the UTF-8 bytes of value.
  void SetPasswordAsString(std::string_view value);
  // CredentialData as text, whatever CredentialType says.
  std::string GetPasswordAsString() const;

  // Only from a TInjectedEncryptedParentInfo (or a descendant): the injected-parent copy, then
  // the credential.
  void Assign(const TDataInfo* a_source) override;
  // The injected-parent record, then the credential type and length; see the head of this
  // file. A stored length beyond what the stream holds raises "Stream Data Invalid".
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void WipeCredential();
};

}  // namespace ds
