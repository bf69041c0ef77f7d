#include "images/raid/RaidStream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ds {
namespace {

// out[i] ^= in[i] for n bytes, eight at a time.
void XorInto(uint8_t* out, const uint8_t* in, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, out + i, 8);
    std::memcpy(&b, in + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] ^= in[i];
}

// x mod m in [0, m) for any sign of x; m > 0.
int64_t Mod(int64_t x, int64_t m) { return ((x % m) + m) % m; }

}  // namespace

// ---- TZeroDataStream -------------------------------------------------------------------

int32_t TZeroDataStream::Read(void* buffer, int32_t count) {
  const int32_t n = Available(count);
  if (n <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(n));
  return n;
}

const DataStreamClassInfo& TZeroDataStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TZeroDataStream>(
      "RaidStream.TZeroDataStream", "TZeroDataStream", &TDataStream::StaticClass());
  return info;
}

// ---- TRaidStream -----------------------------------------------------------------------

void TRaidStream::AddStreamToRaid(std::unique_ptr<TDataStream> stm) {
  const int64_t size = stm ? std::max<int64_t>(stm->Size(), 0) : 0;
  FStreamsList.push_back(std::move(stm));
  FMemberSizes.push_back(size);
  FSize += size;
}

void TRaidStream::CompleteCreate() {
  FComplete = true;
  // Placeholders learn their size only now.
  FSize = 0;
  for (size_t i = 0; i < FStreamsList.size(); ++i) {
    FMemberSizes[i] = FStreamsList[i] ? std::max<int64_t>(FStreamsList[i]->Size(), 0) : 0;
    FSize += FMemberSizes[i];
  }
  const int32_t members = MemberCount();
  FValid =
      members >= 1 && members <= kMaxRaidMembers && DataDriveCount() >= 1 &&
      std::ranges::none_of(FStreamsList, [](const auto& s) { return s == nullptr; }) &&
      std::ranges::all_of(FMemberSizes, [](int64_t size) { return size <= kMaxRaidMemberSize; }) &&
      CheckLayout();
  if (!FValid) {
    ReportError("RAID set: " + std::to_string(members) + " members, stripe size " +
                    std::to_string(FStripSize) + " do not make a readable set",
                13);
  }
  FPosition = 0;
}

int64_t TRaidStream::ClampedPosition(int64_t value) {
  return std::clamp<int64_t>(value, 0, std::max<int64_t>(GetSize(), 0));
}

void TRaidStream::SetCurrent(int32_t drive, int64_t drive_pos, int64_t drive_end) {
  FCurPosDrive = drive;
  FCurPosDrvPos = drive_pos;
  FCurPosDrvEnd = drive_end;
  FStreamsList[static_cast<size_t>(drive)]->SetPosition(drive_pos);
}

int32_t TRaidStream::Read(void* buffer, int32_t count) {
  if (!FComplete || !FValid || count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t total = 0;
  while (total < count) {
    SetRaidPosition(FPosition);
    const int64_t left_in_set = GetSize() - FPosition;
    const int64_t left_in_run = FCurPosDrvEnd - FCurPosDrvPos;
    const int64_t want = std::min<int64_t>({count - total, left_in_set, left_in_run});
    if (want <= 0) break;
    const auto d = static_cast<int32_t>(want);
    const int32_t got =
        std::clamp(FStreamsList[static_cast<size_t>(FCurPosDrive)]->Read(out + total, d), 0, d);
    total += got;
    FPosition += got;
    if (got < d) break;
  }
  return total;
}

int32_t TRaidStream::Write(const void* buffer, int32_t count) {
  throw ERaidError(std::string(kRaidWriteError));
}

int64_t TRaidStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t target = TDataStream::Seek(offset, origin);
  if (FComplete && FValid) {
    SetRaidPosition(target);
  } else {
    FPosition = ClampedPosition(target);
  }
  return FPosition;
}

void TRaidStream::SaveToStream(TStream& stm_data) {
  TDataStream::SaveToStream(stm_data);
  stm_data.WriteValue<uint8_t>(FComplete ? 1 : 0);
  stm_data.WriteValue<int32_t>(FStripSize);
  stm_data.WriteValue<int32_t>(FCurPosDrive);
  stm_data.WriteValue<int64_t>(FCurPosDrvEnd);
}

void TRaidStream::LoadFromStream(TStream& stm_data) {
  TDataStream::LoadFromStream(stm_data);
  RequireStreamRecord(stm_data, 17, "RAID set");
  FComplete = stm_data.ReadValue<uint8_t>() != 0;
  FStripSize = stm_data.ReadValue<int32_t>();
  FCurPosDrive = stm_data.ReadValue<int32_t>();
  FCurPosDrvEnd = stm_data.ReadValue<int64_t>();
  FValid = false;  // no members
}

void TRaidStream::Assign(TDataStream* a_source) {
  TDataStream::Assign(a_source);
  if (auto* source = dynamic_cast<TRaidStream*>(a_source)) {
    FComplete = source->FComplete;
    FStripSize = source->FStripSize;
    FCurPosDrive = source->FCurPosDrive;
    FCurPosDrvEnd = source->FCurPosDrvEnd;
  }
}

const DataStreamClassInfo& TRaidStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRaidStream>(
      "RaidStream.TRaidStream", "TRaidStream", &TDataStream::StaticClass());
  return info;
}

// ---- TJBOD_SpanStream ------------------------------------------------------------------

int64_t TJBOD_SpanStream::GetSize() { return FValid ? FSize : 0; }

void TJBOD_SpanStream::SetRaidPosition(int64_t value) {
  FPosition = ClampedPosition(value);
  // The first member whose end lies beyond the position, or the last one: a read there stops
  // at the end of the set.
  int64_t before = 0;
  const int32_t last = MemberCount() - 1;
  int32_t drive = 0;
  for (; drive < last; ++drive) {
    if (before + MemberSize(drive) > FPosition) break;
    before += MemberSize(drive);
  }
  SetCurrent(drive, FPosition - before, MemberSize(drive));
}

const DataStreamClassInfo& TJBOD_SpanStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TJBOD_SpanStream>(
      "RaidStream.TJBOD_SpanStream", "TJBOD_SpanStream", &TRaidStream::StaticClass());
  return info;
}

// ---- TRaid0Stream ----------------------------------------------------------------------

bool TRaid0Stream::CheckLayout() const { return FStripSize > 0 && FFirstStripSize >= 0; }

void TRaid0Stream::SetRaidPosition(int64_t value) {
  FPosition = ClampedPosition(value);
  const int64_t s = FStripSize;
  const int64_t first = int64_t{FFirstStripSize} + s;
  if (FPosition < first) {
    SetCurrent(0, FPosition, first);
    return;
  }
  const int64_t n = DataDriveCount();
  const int64_t k = (FPosition - first) / s + 1;
  const int64_t start = FFirstStripSize + (k / n) * s;
  SetCurrent(static_cast<int32_t>(k % n), start + (FPosition - first) % s, start + s);
}

void TRaid0Stream::SaveToStream(TStream& stm_data) {
  TRaidStream::SaveToStream(stm_data);
  stm_data.WriteValue<int32_t>(FFirstStripSize);
}

void TRaid0Stream::LoadFromStream(TStream& stm_data) {
  TRaidStream::LoadFromStream(stm_data);
  FFirstStripSize = stm_data.ReadValue<int32_t>();
}

void TRaid0Stream::Assign(TDataStream* a_source) {
  TRaidStream::Assign(a_source);
  if (auto* source = dynamic_cast<TRaid0Stream*>(a_source)) {
    FFirstStripSize = source->FFirstStripSize;
  }
}

const DataStreamClassInfo& TRaid0Stream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRaid0Stream>(
      "RaidStream.TRaid0Stream", "TRaid0Stream", &TJBOD_SpanStream::StaticClass());
  return info;
}

// ---- TRaid5Stream ----------------------------------------------------------------------

bool TRaid5Stream::CheckLayout() const { return FStripSize > 0 && MemberCount() >= 2; }

int64_t TRaid5Stream::GetSize() {
  if (!FValid) return 0;
  int64_t size = 0;
  for (int32_t i = 0; i < DataDriveCount(); ++i) size += MemberSize(i);
  return size;
}

void TRaid5Stream::CompleteCreate() {
  std::vector<TDataStream*> members;
  for (const auto& member : FStreamsList) members.push_back(member.get());
  for (const auto& member : FStreamsList) {
    if (auto* missing = dynamic_cast<TRaid5MissingSegStream*>(member.get())) {
      missing->CompleteCreateForMissingRaid5(members, MissingSkip());
    }
  }
  TRaidStream::CompleteCreate();
}

int32_t TRaid5Stream::ParityMember(int64_t r) const {
  const int64_t m = MemberCount();
  return static_cast<int32_t>(Mod(FXSumStartSeg + Mod(r, m) * FXSumHelix, m));
}

int32_t TRaid5Stream::DataMember(int64_t r, int64_t j) const {
  const int64_t m = MemberCount();
  const int64_t g = ParityMember(r);
  if (g == DataDriveCount()) return static_cast<int32_t>(j);
  if (FSynchronous && g != 0) return static_cast<int32_t>((j + g + 1) % m);
  return static_cast<int32_t>(j < g ? j : j + 1);
}

void TRaid5Stream::SetRaidPosition(int64_t value) {
  FPosition = ClampedPosition(value);
  const int64_t s = FStripSize;
  const int64_t k = FPosition / s;
  const int64_t n = DataDriveCount();
  const int64_t r = k / n;
  SetCurrent(DataMember(r, k % n), r * s + FPosition % s, (r + 1) * s);
}

void TRaid5Stream::SaveToStream(TStream& stm_data) {
  TRaidStream::SaveToStream(stm_data);
  stm_data.WriteValue<uint8_t>(FXSumStartSeg);
  stm_data.WriteValue<int8_t>(FXSumHelix);
  stm_data.WriteValue<uint8_t>(FSynchronous ? 1 : 0);
}

void TRaid5Stream::LoadFromStream(TStream& stm_data) {
  TRaidStream::LoadFromStream(stm_data);
  RequireStreamRecord(stm_data, 3, "RAID 5 set");
  FXSumStartSeg = stm_data.ReadValue<uint8_t>();
  FXSumHelix = stm_data.ReadValue<int8_t>();
  FSynchronous = stm_data.ReadValue<uint8_t>() != 0;
}

void TRaid5Stream::Assign(TDataStream* a_source) {
  TRaidStream::Assign(a_source);
  if (auto* source = dynamic_cast<TRaid5Stream*>(a_source)) {
    FXSumStartSeg = source->FXSumStartSeg;
    FXSumHelix = source->FXSumHelix;
    FSynchronous = source->FSynchronous;
  }
}

const DataStreamClassInfo& TRaid5Stream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRaid5Stream>(
      "RaidStream.TRaid5Stream", "TRaid5Stream", &TRaidStream::StaticClass());
  return info;
}

// ---- TRaid6Stream ----------------------------------------------------------------------

bool TRaid6Stream::CheckLayout() const {
  // Data and P rebuild one member; two missing members would need Q.
  const auto missing = std::ranges::count_if(FStreamsList, [](const auto& member) {
    return dynamic_cast<const TRaid5MissingSegStream*>(member.get()) != nullptr;
  });
  return FStripSize > 0 && MemberCount() >= 4 && missing <= 1;
}

std::function<int32_t(int64_t)> TRaid6Stream::MissingSkip() {
  // A member position lies in row position / S; the member holding Q there is left out.
  return [this](int64_t position) {
    return FStripSize > 0 && MemberCount() >= 4 ? QMember(position / FStripSize) : -1;
  };
}

int32_t TRaid6Stream::QMember(int64_t r) const {
  const int64_t m = MemberCount();
  const int64_t row = Mod(r, m);
  return static_cast<int32_t>(FXSumStartSeg == 0 ? Mod(m - row, m) : Mod(2 * m - 1 - row, m));
}

int32_t TRaid6Stream::DataMember(int64_t r, int64_t j) const {
  const int64_t m = MemberCount();
  const int64_t q = QMember(r);
  const int64_t t = (q + m - 1) % m;
  if (FSynchronous) return static_cast<int32_t>((j + q + 1) % m);
  int64_t d = j;
  if (j >= t) d += 2;
  if (q == 0) d += 1;
  return static_cast<int32_t>(d);
}

const DataStreamClassInfo& TRaid6Stream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRaid6Stream>(
      "RaidStream.TRaid6Stream", "TRaid6Stream", &TRaid5Stream::StaticClass());
  return info;
}

// ---- TRaid5MissingSegStream ------------------------------------------------------------

void TRaid5MissingSegStream::CompleteCreateForMissingRaid5(const std::vector<TDataStream*>& members,
                                                           std::function<int32_t(int64_t)> skip) {
  FMembers.clear();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr || dynamic_cast<TRaid5MissingSegStream*>(members[i]) != nullptr) {
      continue;
    }
    FMembers.emplace_back(static_cast<int32_t>(i), members[i]);
  }
  FSkip = std::move(skip);
  FSize = FMembers.empty() ? 0 : FMembers.front().second->Size();
}

int32_t TRaid5MissingSegStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || FMembers.empty()) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const int32_t skip = FSkip ? FSkip(FPosition) : -1;
  // The first member reads straight into the buffer; the others are XORed in, each only over
  // the bytes every member so far delivered.
  int32_t delivered = -1;
  for (const auto& [index, member] : FMembers) {
    if (index == skip) continue;
    member->SetPosition(FPosition);
    if (delivered < 0) {
      delivered = std::clamp(member->Read(out, count), 0, count);
      continue;
    }
    FScratch.resize(static_cast<size_t>(count));
    const int32_t got = std::clamp(member->Read(FScratch.data(), count), 0, count);
    delivered = std::min(delivered, got);
    XorInto(out, FScratch.data(), static_cast<size_t>(delivered));
  }
  return std::max(delivered, 0);
}

const DataStreamClassInfo& TRaid5MissingSegStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TRaid5MissingSegStream>(
      "RaidStream.TRaid5MissingSegStream", "TRaid5MissingSegStream", &TDataStream::StaticClass());
  return info;
}

}  // namespace ds
