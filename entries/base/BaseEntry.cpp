/*
 * Implements the base entry, the entry time stamp and the process-wide id counter. Path texts come
 * from walking FParent upward and joining folder names with backslashes. TPLDateTime packs a cut
 * FILETIME, a UTC mark and a 7-bit bias code into one 64-bit word. Entries save an 8-byte record,
 * and a save stream's hooks carry the parent and data links.
 */
#include "entries/base/BaseEntry.h"

#include <algorithm>
#include <array>

#include "foundation/datastreams/DataStreams.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "foundation/text/UtilsStrings.h"

namespace ds {
namespace {

// constinit makes the counter constant-initialized, so it is ready before any dynamic initializer
// draws an id.
constinit TIDHolder gGlobalIDHolder;

// One i32 id followed by one u32 status word.
constexpr int32_t kBaseEntryRecordBytes = 8;
// A walk up the parents never goes further; parents cannot form a cycle (SetParent refuses
// one), so this only guards against trees deeper than any real one.
constexpr int32_t kMaxParentWalk = 1 << 20;

// The status names as the status text shows them, by bit.
constexpr std::array<std::string_view, 32> kStatusNames = {
    "FSAllocated",    "Deleted",
    "Folder",         "LostFile",
    "Container",      "FSFile",
    "PLAssigned",     "Moved",
    "Corrupt",        "Forensic",
    "SymbolicLink",   "Checked",
    "CheckedMixed",   "File_FolderSearch",
    "Fragmented",     "SystemFile",
    "TempStatusFlag", "Device",
    "DeterminedType", "Partition",
    "FreeSpace",      "ExcludefromFreeSpace",
    "NumericHash",    "UserCreated",
    "UsesOtherData",  "Expanded",
    "Duplicate",      "Shadow",
    "Excluded",       "Encrypted",
    "Indexed",        "Overwritten",
};

// Trimming as the path texts do it: characters up to and including the space go at both ends.
std::string_view TrimText(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Adds a backslash only when one is missing: "A" becomes "A\", "A\" stays as it is, and "" becomes
// "\".
std::string WithBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

}  // namespace

// ---- Id counter -------------------------------------------------------------------------

TIDHolder& GlobalIDHolder() { return gGlobalIDHolder; }

// ---- Time stamp -------------------------------------------------------------------------

int32_t TPLDateTime::BiasSeconds() const {
  // The code lives in the low 7 bits. Code 1 gives -56700, code 64 gives 0 (an explicit zero), and
  // code 127 gives 56700.
  const auto code = static_cast<int32_t>(FDTData & 0x7F);
  return code != 0 ? code * 900 - 57600 : 0;
}

void TPLDateTime::SetBiasSeconds(int32_t bias) {
  // The old code is cleared first, so a bias of 0 leaves no code at all.
  FDTData &= ~uint64_t{0x7F};
  if (bias == 0) return;
  bias = std::clamp(bias, -kMaxBiasSeconds, kMaxBiasSeconds);
  // Integer division cuts to a 15-minute step. 3600 gives (61200)/900 = 68, which reads back as
  // 3600. -1000 gives 62, which reads back as -1800. 500 gives 64, the explicit zero.
  FDTData |= static_cast<uint64_t>(((bias + 57600) / 900) & 127);
}

TDateTime TPLDateTime::AsDateTime() const {
  const uint64_t file_time = AsFileTime();
  if (file_time == 0) return 0;
  // Milliseconds from the 1601 base, the bias added as whole milliseconds.
  const int64_t ms = static_cast<int64_t>(file_time / 10000) + int64_t{BiasSeconds()} * 1000;
  // When the biased time is after the 1601 base, it is rebuilt from whole milliseconds, which
  // drops what lies below a millisecond.
  if (ms > 0) return FileTimeValueToDateTime(static_cast<uint64_t>(ms) * 10000);
  // When the bias pushes the time to the base or before it, the FILETIME is converted as it is and
  // the bias is added as a fraction of a day.
  return FileTimeValueToDateTime(file_time) + double(BiasSeconds()) / kSecondsPerDay;
}

void TPLDateTime::SetDateTime(TDateTime value) {
  SetFileTime(value == 0 ? 0 : DateTimeToFileTime(value));
}

SYSTEMTIME TPLDateTime::ToSystemTime() const {
  return FileTimeToSystemTime(AsFileTime()).value_or(SYSTEMTIME{});
}

int32_t TPLDateTime::CalculateTZBIAS(const TPLTimeZone& a_time_zone) const {
  // A reserved zone name gives no bias, just as an empty one does.
  if (a_time_zone.TimeZoneName.empty() || IsReservedZoneName(a_time_zone.TimeZoneName)) return 0;
  const auto local = SystemTimeToTzSpecificLocalTime(a_time_zone.FullTimeZone, ToSystemTime());
  if (!local) return 0;
  const auto local_time = SystemTimeToFileTime(*local);
  if (!local_time) return 0;
  // The conversions drop what lies below a millisecond; a difference that lost that fraction
  // is rounded up to the whole minute.
  const int64_t d =
      (static_cast<int64_t>(*local_time) - static_cast<int64_t>(AsFileTime())) / 10000000;
  // For example, d = 3599 gives r = 59, and the result is 3600. A d that is already whole minutes
  // is returned unchanged.
  const int64_t r = d % 60;
  return static_cast<int32_t>(r != 0 ? d - r + 60 : d);
}

int32_t TPLDateTime::CalculateTZDifference(const TPLTimeZone& top_time_zone,
                                           const TPLTimeZone& closest_time_zone) const {
  return CalculateTZBIAS(top_time_zone) - CalculateTZBIAS(closest_time_zone);
}

// ---- Base entry -------------------------------------------------------------------------

const EntryClassInfo& TBaseEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TBaseEntry>(
      "BaseEntry.TBaseEntry", "TBaseEntry", &TPLFactoryObject::StaticClass());
  return info;
}

void TBaseEntry::SetParent(TBaseEntry* value) {
  int32_t steps = 0;
  // The walk climbs from the new parent. Finding this entry on the way means the link would close
  // a cycle. A null value skips the walk and clears the parent.
  for (const TBaseEntry* e = value; e != nullptr && steps < kMaxParentWalk;
       e = e->FParent, ++steps) {
    if (e == this) throw Exception("An entry cannot be its own ancestor");
  }
  FParent = value;
}

std::string TBaseEntry::FullPathName() const {
  std::string directory = Directory();
  // With no directory, the name stands alone. With "A\", the result is "A\B".
  if (!directory.empty()) directory = WithBackslash(std::move(directory));
  return directory + EntryName();
}

uint32_t TBaseEntry::DirectoryHash() const {
  const uint32_t h = FParent != nullptr ? FParent->DirectoryHash() : 0;
  const TDataStatuses status = Status();
  // Only the topmost non-partition folder contributes its own name hash; every folder and file
  // below it inherits that hash from the parent chain.
  if (status.Contains(dstFolder) && !status.Contains(dstPartition) && h == 0) {
    return static_cast<uint32_t>(EntryNameHash());
  }
  return h;
}

std::string TBaseEntry::Directory() const {
  std::string result;
  int32_t steps = 0;
  for (const TBaseEntry* a = FParent;
       a != nullptr && a->FParent != nullptr && steps < kMaxParentWalk; a = a->FParent, ++steps) {
    if (a->Status().Contains(dstFolder)) result = WithBackslash(a->EntryName()) + result;
  }
  return result;
}

std::string TBaseEntry::DirectoryUnderDevice() const {
  if (FParent == nullptr || FParent->FParent == nullptr) return {};
  const TDataStatuses parent_status = FParent->Status();
  // The recursion ends at the first device or partition parent, and that parent's name is not
  // included.
  if (parent_status.Contains(dstDevice) || parent_status.Contains(dstPartition)) return {};
  return FParent->DirectoryUnderDevice() + WithBackslash(FParent->EntryName());
}

std::string TBaseEntry::ParentFolder() const {
  return FParent != nullptr ? FParent->EntryName() : std::string();
}

std::string TBaseEntry::SaveDirectory() const {
  // The parent's text is trimmed of leading and trailing characters up to the space. Its closing
  // backslash survives because it is above the space.
  std::string result(FParent != nullptr ? TrimText(FParent->SaveDirectory()) : "");
  const TDataStatuses status = Status();
  if (!status.Contains(dstFolder)) return result;
  const std::string name(TrimText(SaveName()));
  result += status.Contains(dstExpanded) ? Sprintf(kExpandedFolderNameFormat, name) : name;
  return WithBackslash(std::move(result));
}

std::string TBaseEntry::ShortEntryNameExt() const {
  std::string ext = EntryNameExt();
  // Only one full stop is removed, so "..x" becomes ".x".
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

std::string TBaseEntry::SaveName() const {
  std::string name = MakeValidFileName(EntryName(), "_", /*check_unicode=*/true);
  if (Status().Contains(dstDeleted))
    name = Sprintf(kDeletedEntryNameFormat, name, kDeletedEntryMarker);
  return name;
}

void TBaseEntry::SetIsExcluded(bool value) {
  // Goes through the Status and SetStatus virtuals so that a descendant's status writer sees the
  // change.
  TDataStatuses status = Status();
  if (value) {
    status.Include(dstExcluded);
  } else {
    status.Exclude(dstExcluded);
  }
  SetStatus(status);
}

void TBaseEntry::SaveToStream(TStream& stm_data) {
  uint8_t record[kBaseEntryRecordBytes];
  PutLE32(record, static_cast<uint32_t>(FID));
  // The checked bits are masked out, so a load never restores a check mark.
  PutLE32(record + 4, FStatuses.Without(dstChecked).Without(dstCheckedMixed).Bits());
  stm_data.WriteBuffer(record, kBaseEntryRecordBytes);
  // The parent and data links are written only through a TPLSaveStream. A plain stream gets just
  // the 8 bytes.
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->SaveChildObject(this, FParent);
    save_stream->SaveChildObject(this, FData);
  }
}

void TBaseEntry::LoadFromStream(TStream& stm_data) {
  // The record size is checked before any field is read.
  RequireStreamRecord(stm_data, kBaseEntryRecordBytes, "entry");
  stm_data.Seek(4, SeekOrigin::kCurrent);  // the stored id: the entry keeps its own
  FStatuses = TDataStatuses::FromBits(stm_data.ReadValue<uint32_t>());
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    TBaseEntry* parent = FParent;
    save_stream->LoadChildObject(this, TBaseEntry::StaticClass(), parent);
    // SetParent runs only when the hook changed the parent, so a loaded link still passes the
    // cycle check.
    if (parent != FParent) SetParent(parent);
    save_stream->LoadChildObject(this, TObject::StaticClass(), FData);
  }
}

std::string TBaseEntry::GetStatusStr(TDataStatuses statuses) {
  // An empty set gives "". A set holding only unlisted bits, such as dstTempStatusFlag alone,
  // gives "[]".
  if (statuses.Empty()) return {};
  std::string text = "[";
  bool first = true;
  for (int bit = 0; bit < 32; ++bit) {
    const auto status = static_cast<TDataStatus>(bit);
    if (!statuses.Contains(status) || status == dstTempStatusFlag ||
        status == dstExcludefromFreeSpace || status == dstUsesOtherData) {
      continue;
    }
    if (!first) text += ',';
    text += kStatusNames[bit];
    first = false;
  }
  return text + "]";
}

}  // namespace ds
