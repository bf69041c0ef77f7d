#include "foundation/datastreams/ByteStream.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

// The credential length field keeps the byte count in its low 16 bits.
constexpr uint32_t kCredentialLengthMask = 0xFFFF;

}  // namespace

// ---- TByteInfo --------------------------------------------------------------------------

const DataInfoClassInfo& TByteInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TByteInfo>(
      "ByteStream.TByteInfo", "TByteInfo", &TDataInfo::StaticClass());
  return info;
}

const DataReaderClassInfo* TByteInfo::DataReaderClass() { return &TByteReader::StaticClass(); }

void TByteInfo::Assign(const TDataInfo* a_source) {
  TDataInfo::Assign(a_source);
  // RunInfo only hands out the source's own record; reading it changes nothing.
  const TRunListRecord* runs = a_source ? const_cast<TDataInfo*>(a_source)->RunInfo() : nullptr;
  FRunInfo.Assign(runs);
}

void TByteInfo::LoadFromStream(TStream& stm_data) {
  TDataInfo::LoadFromStream(stm_data);
  FRunInfo.LoadFromStream(stm_data);
}

void TByteInfo::SaveToStream(TStream& stm_data) {
  TDataInfo::SaveToStream(stm_data);
  FRunInfo.SaveToStream(stm_data);
}

int64_t TByteInfo::GetParentPosition(int64_t a_position) const {
  int32_t index = 0;
  int64_t start = 0;
  if (!FRunInfo.FindAbsoluteOffset(a_position, index, start)) return a_position;
  // Loaded runs may hold any lengths, so the logical start is not always near a_position: the
  // mapping wraps around rather than overflow.
  return WrappingAdd(WrappingSub(a_position, start), FRunInfo.GetPair(index).FOffset);
}

int64_t TByteInfo::GetRootParentPosition(int64_t a_position) const {
  const int64_t mapped = GetParentPosition(a_position);
  return ParentInfo() != nullptr ? ParentInfo()->GetRootParentPosition(mapped) : mapped;
}

int64_t TByteInfo::BlockCountTrue() const {
  int64_t total = 0;
  for (const TRunPair run : FRunInfo) total = WrappingAdd(total, run.FLength);
  return total;
}

int64_t TByteInfo::NonSparseCount() const {
  int64_t total = 0;
  for (const TRunPair run : FRunInfo) {
    if (!run.IsSparse()) total = WrappingAdd(total, run.FLength);
  }
  return total;
}

void TByteInfo::RunLstAssign(const TPairList& pair_list) { FRunInfo.Assign(pair_list); }

void TByteInfo::RunLstAssign(TSortedPairList& pair_list) {
  FRunInfo.Clear();
  for (TBasePair* pair : pair_list) FRunInfo.Add(pair->X(), pair->Y());
}

// ---- TByteReader ------------------------------------------------------------------------

const DataReaderClassInfo& TByteReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TByteReader>(
      "ByteStream.TByteReader", "TByteReader", &TDataReader::StaticClass());
  return info;
}

int32_t TByteReader::Read(void* buffer, int32_t count) {
  if (FParent == nullptr || FDataInfo == nullptr || FDataInfo->ParentInfo() == nullptr) return 0;
  const TRunListRecord* runs = FDataInfo->RunInfo();
  if (runs == nullptr || runs->Count() == 0) return 0;
  // A negative position lies before the data: the run search would map it into run 0.
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));

  const int64_t parent_position = FParent->Position();
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t result = 0;
  while (result < wanted) {
    const int64_t logical = FPosition + result;
    int32_t index = 0;
    int64_t start = 0;
    if (!runs->FindAbsoluteOffset(logical, index, start)) break;
    const TRunPair run = runs->GetPair(index);
    // Loaded runs may hold negative lengths and starts that wrapped around: a run that does not
    // hold the position ends the read.
    const std::optional<int64_t> within = CheckedSub(logical, start);
    if (!within || *within < 0 || *within >= run.FLength) break;
    const int64_t available = run.FLength - *within;
    const auto n = static_cast<int32_t>(std::min<int64_t>(wanted - result, available));
    if (run.IsSparse()) {
      // A hole has no bytes in the parent.
      std::memset(out + result, 0, static_cast<size_t>(n));
      result += n;
      continue;
    }
    // A run whose parent position is not a valid stream position, or one the parent cannot
    // seek to, ends the read: reading elsewhere would deliver wrong bytes.
    const std::optional<int64_t> target = CheckedAdd(run.FOffset, *within);
    if (!target || *target < 0 || FParent->Seek(*target, SeekOrigin::kBeginning) != *target) break;
    const int32_t delivered = FParent->Read(out + result, n);
    if (delivered > 0) result += std::min(delivered, n);
    if (delivered < n) break;
  }
  FPosition += result;
  FParent->Seek(parent_position, SeekOrigin::kBeginning);
  return result;
}

// ---- Infos with a second info -----------------------------------------------------------

ByteInfoWithSecondInfo::~ByteInfoWithSecondInfo() {
  // Each reference is cleared before what it refers to is freed.
  SetParentInfo(nullptr);
  FOwnedParentInfo.reset();
  FExpandedInfo.reset();
}

void ByteInfoWithSecondInfo::SetOwnedParentInfo(std::unique_ptr<TDataInfo> parent) {
  SetParentInfo(parent.get());
  FOwnedParentInfo = std::move(parent);
}

void ByteInfoWithSecondInfo::AssignSecondInfo(const TDataInfo* a_source,
                                              const ClassInfo& own_class) {
  if (a_source == nullptr || a_source == this || !a_source->InheritsFrom(own_class)) return;
  const auto* source = dynamic_cast<const ByteInfoWithSecondInfo*>(a_source);
  if (source == nullptr) return;
  FExpandedInfo.reset();
  if (const TDataInfo* second = source->FExpandedInfo.get()) {
    FExpandedInfo = TDataInfo::CreateWithParent(second->ClassType(), nullptr);
    if (FExpandedInfo) FExpandedInfo->Assign(second);
  }
}

void ByteInfoWithSecondInfo::LoadFromStream(TStream& stm_data) {
  TByteInfo::LoadFromStream(stm_data);
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    TDataInfo* loaded = FExpandedInfo.get();
    save_stream->LoadChildObject(this, TDataInfo::StaticClass(), loaded);
    // An info a hook hands back belongs to this info, as the one it replaces did.
    if (loaded != FExpandedInfo.get()) FExpandedInfo.reset(loaded);
  }
}

void ByteInfoWithSecondInfo::SaveToStream(TStream& stm_data) {
  TByteInfo::SaveToStream(stm_data);
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->SaveChildObject(this, FExpandedInfo.get());
  }
}

const DataInfoClassInfo& TExpandedDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TExpandedDataInfo>(
      "ByteStream.TExpandedDataInfo", "TExpandedDataInfo", &TByteInfo::StaticClass());
  return info;
}

void TExpandedDataInfo::Assign(const TDataInfo* a_source) {
  AssignSecondInfo(a_source, TExpandedDataInfo::StaticClass());
}

const DataInfoClassInfo& TInjectedParentInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TInjectedParentInfo>(
      "ByteStream.TInjectedParentInfo", "TInjectedParentInfo", &TByteInfo::StaticClass());
  return info;
}

void TInjectedParentInfo::Assign(const TDataInfo* a_source) {
  AssignSecondInfo(a_source, TInjectedParentInfo::StaticClass());
}

// ---- TInjectedEncryptedParentInfo -------------------------------------------------------

const DataInfoClassInfo& TInjectedEncryptedParentInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TInjectedEncryptedParentInfo>(
      "ByteStream.TInjectedEncryptedParentInfo", "TInjectedEncryptedParentInfo",
      &TInjectedParentInfo::StaticClass());
  return info;
}

TInjectedEncryptedParentInfo::~TInjectedEncryptedParentInfo() { WipeCredential(); }

void TInjectedEncryptedParentInfo::WipeCredential() {
  if (!CredentialData.empty()) explicit_bzero(CredentialData.data(), CredentialData.size());
  CredentialData.clear();
}

void TInjectedEncryptedParentInfo::SetPasswordAsString(std::string_view value) {
  WipeCredential();
  CredentialType = kCredentialPassword;
  CredentialData.assign(value.begin(), value.end());
}

std::string TInjectedEncryptedParentInfo::GetPasswordAsString() const {
  return std::string(CredentialData.begin(), CredentialData.end());
}

void TInjectedEncryptedParentInfo::Assign(const TDataInfo* a_source) {
  if (a_source == nullptr || a_source == this ||
      !a_source->InheritsFrom(TInjectedEncryptedParentInfo::StaticClass())) {
    return;
  }
  const auto* source = dynamic_cast<const TInjectedEncryptedParentInfo*>(a_source);
  if (source == nullptr) return;
  TInjectedParentInfo::Assign(a_source);
  CredentialType = source->CredentialType;
  WipeCredential();
  CredentialData = source->CredentialData;
}

void TInjectedEncryptedParentInfo::SaveToStream(TStream& stm_data) {
  TInjectedParentInfo::SaveToStream(stm_data);
  // The type says a credential is needed; its bytes stay out of the record, so a saved
  // stream never holds a password in the clear.
  stm_data.WriteValue<uint32_t>(CredentialType);
  stm_data.WriteValue<uint32_t>(0);
}

void TInjectedEncryptedParentInfo::LoadFromStream(TStream& stm_data) {
  TInjectedParentInfo::LoadFromStream(stm_data);
  WipeCredential();
  CredentialType = stm_data.ReadValue<uint32_t>();
  const uint32_t length = stm_data.ReadValue<uint32_t>() & kCredentialLengthMask;
  if (static_cast<int64_t>(length) > stm_data.Size() - stm_data.Position()) {
    CredentialType = 0;
    throw Exception(kStreamDataInvalidMessage);
  }
  CredentialData.resize(length);
  stm_data.ReadBuffer(CredentialData.data(), static_cast<int32_t>(length));
}

}  // namespace ds
