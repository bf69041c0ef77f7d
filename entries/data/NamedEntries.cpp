#include "entries/data/NamedEntries.h"

#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "entries/data/EntryExtensions.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "foundation/text/UtilsStrings.h"

namespace ds {
namespace {

constexpr int32_t kActualValuesBytes = 8 + 4 * 8 + 5 * 8;
constexpr int32_t kExtendedValuesBytes = 4 + 4 + 1 + 1;
constexpr int32_t kSaveNameLimit = 254;
constexpr int32_t kSaveNameSanitiseLimit = 500;

// The last format whose readers take a name as UTF-16 (a version stream's format above it
// carries UTF-8).
constexpr uint32_t kLastUtf16NameFormat = kFirstUtf8NameFormat - 1;

// Whether the stream's format reads the name as UTF-16.
bool NameIsUtf16(const TStream& stm_data) {
  const std::optional<uint32_t> format = VersionStreamFormat(stm_data);
  return format && *format <= kLastUtf16NameFormat;
}

// The date-time number an older record holds for a stamp: the exact instant of its time, the
// one the loader's date-time writer turns back into that time (0 for none).
TDateTime StampNumber(const TPLDateTime& stamp) {
  return FileTimeToDateTime(stamp.AsFileTime(), /*to_local=*/false);
}

uint32_t StreamVersion(TStream& stm_data) {
  if (auto* version_stream = dynamic_cast<TPLVersionStream*>(&stm_data)) {
    return version_stream->Version();
  }
  return kCurrentFrameworkVersion;
}

// The first max_units UTF-16 units of text, one less when the cut would split a pair.
std::string CutWhole(std::string_view text, int64_t max_units) {
  if (max_units <= 0) return {};
  std::u16string units = Utf8ToUtf16(text);
  if (units.size() <= static_cast<size_t>(max_units)) return std::string(text);
  units.resize(static_cast<size_t>(max_units));
  if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  return Utf16ToUtf8(units);
}

}  // namespace

// ---- Named entry ------------------------------------------------------------------------

const EntryClassInfo& TNamedEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TNamedEntry>(
      "DataEntry.TNamedEntry", "TNamedEntry", &TDataEntry::StaticClass());
  return info;
}

std::string TNamedEntry::EntryName() const {
  if (FEntrynameExt == nullptr) return FEntryname;
  return FEntryname + FEntrynameExt->ExtensionStr();
}

int64_t TNamedEntry::EntryNameHash() const {
  if (FEntryNameHash == 0xFFFFFFFF && Status().Contains(dstNumericHash)) return -1;
  return FEntryNameHash;
}

void TNamedEntry::SetEntryNameUTF8(std::string_view value) {
  const TDataStatuses status = Status();
  FEntrynameExt = nullptr;
  FEntryname = std::string(value);
  const bool whole = (status.Contains(dstFolder) && !status.Contains(dstExpanded)) ||
                     value == "." || value == "..";
  if (!whole) {
    // The bytes of '.', '\' and ':' never occur inside a multi-byte UTF-8 sequence.
    const size_t last = value.find_last_of(".\\:");
    // Nothing after the full stop: the name keeps it ("file." stays "file.").
    if (last != std::string_view::npos && value[last] == '.' && last + 1 < value.size()) {
      FEntryname = std::string(value.substr(0, last));
      FEntrynameExt = GetEntryExtension(value.substr(last));
    }
  }
  if (!status.Contains(dstNumericHash)) FEntryNameHash = EntryNameSortHashUTF8(value);
}

void TNamedEntry::SetNameParts(std::string_view base_name, TEntryExtension* extension,
                               std::string_view whole_name) {
  FEntryname = std::string(base_name);
  FEntrynameExt = extension;
  if (!Status().Contains(dstNumericHash)) FEntryNameHash = EntryNameSortHashUTF8(whole_name);
}

void TNamedEntry::SetNameNoExtUTF8(std::string_view value) {
  if (value == FEntryname) return;
  FEntryname = std::string(value);
  if (!Status().Contains(dstNumericHash)) {
    FEntryNameHash = EntryNameSortHashUTF8(TNamedEntry::EntryName());
  }
}

void TNamedEntry::CheckRecordFormat(const TStream& stm_data) const {
  TDataEntry::CheckRecordFormat(stm_data);
  if (!NameIsUtf16(stm_data)) return;
  // Text that is no UTF-8 has no UTF-16 form.
  const std::string name = TNamedEntry::EntryName();
  RequireFormatHolds(stm_data, Utf16ToUtf8(Utf8ToUtf16(name)) != name, kFirstUtf8NameFormat,
                     "An entry name that is no UTF-8 text");
}

void TNamedEntry::SaveToStream(TStream& stm_data) {
  TDataEntry::SaveToStream(stm_data);
  WriteStringToStream(stm_data, TNamedEntry::EntryName(), /*as_utf8=*/!NameIsUtf16(stm_data));
  if (Status().Contains(dstNumericHash)) stm_data.WriteValue<uint32_t>(FEntryNameHash);
}

void TNamedEntry::LoadFromStream(TStream& stm_data) {
  TDataEntry::LoadFromStream(stm_data);
  const uint32_t version = StreamVersion(stm_data);
  if ((version & kRawNameFeatureBit) != 0 && FormatNumber(version) >= kFirstRawNameFormat) {
    // Lone surrogates (WTF-8) stay; bytes that are no UTF-8 at all become U+FFFD.
    SetEntryNameUTF8(ReadStoredStringFromStream(stm_data, /*as_utf8=*/true));
  } else {
    SetEntryName(ReadStoredVersionedString(stm_data));
  }
  if (Status().Contains(dstNumericHash)) {
    RequireStreamRecord(stm_data, 4, "entry name hash");
    FEntryNameHash = stm_data.ReadValue<uint32_t>();
  }
}

// ---- Actual entry -----------------------------------------------------------------------

const EntryClassInfo& TActualEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TActualEntry>(
      "DataEntry.TActualEntry", "TActualEntry", &TNamedEntry::StaticClass());
  return info;
}

void TActualEntry::Init() {
  TNamedEntry::Init();
  SetAttributes(0);
}

void TActualEntry::InitWithName(TDataEntry* a_parent, std::string_view a_entry_name) {
  Init();
  SetParent(a_parent);
  SetEntryNameUTF8(a_entry_name);
  SetAttributes(0);
}

std::string TActualEntry::SaveName() const {
  const std::string name =
      MakeValidFileNameEx(EntryName(), kSaveNameSanitiseLimit, "_", /*check_unicode=*/true);
  const size_t dot = name.find_last_of('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  const auto b = static_cast<int64_t>(Utf16Length(base));
  const auto e = static_cast<int64_t>(Utf16Length(ext));
  if (b + e > kSaveNameLimit) {
    if (b + e - kSaveNameLimit < e && kSaveNameLimit - b > 5) {
      ext = CutWhole(ext, kSaveNameLimit - b);
    } else {
      base = CutWhole(base, kSaveNameLimit - e);
    }
  }
  return base + ext;
}

int64_t TActualEntry::Attributes() const {
  return FAttributes == 0xFFFFFFFF ? -1 : int64_t{FAttributes};
}

void TActualEntry::SetAttributes(int64_t value) {
  FAttributes = value == -1 ? 0xFFFFFFFF : static_cast<uint32_t>(value);
}

void TActualEntry::CopyOnlyValues(TDataEntry* source_entry) {
  TNamedEntry::CopyOnlyValues(source_entry);
  if (source_entry == nullptr) return;
  auto raw = [](PPLDateTime stamp) { return stamp != nullptr ? *stamp : TPLDateTime{}; };
  FAccessed = raw(source_entry->AccessedPL());
  FModifiedRecord = raw(source_entry->ModifiedRecordPL());
  FModified = raw(source_entry->ModifiedPL());
  FCreated = raw(source_entry->CreatedPL());
}

void TActualEntry::SetUTCStatus(bool i_utc) {
  for (TPLDateTime* stamp : {&FCreated, &FAccessed, &FModified, &FModifiedRecord}) {
    stamp->SetUTC(i_utc);
  }
}

void TActualEntry::SetTZBiases(bool a_use_dst) {
  PPLTimeZone top_most = nullptr, closest = nullptr;
  GetTZoneBounds(top_most, closest);
  SetTZBiasesWithin(top_most, closest, a_use_dst);
}

void TActualEntry::SetTZBiasesWithin(PPLTimeZone top_most, PPLTimeZone closest, bool a_use_dst) {
  for (TPLDateTime* stamp : {&FCreated, &FAccessed, &FModified, &FModifiedRecord}) {
    int32_t bias = 0;
    if (top_most != nullptr) {
      if (stamp->IsUTC()) {
        bias = stamp->CalculateTZBIAS(*top_most);
      } else if (closest != nullptr && closest != top_most) {
        bias = stamp->CalculateTZDifference(*top_most, *closest);
      }
    }
    stamp->SetBiasSeconds(bias);
  }
}

void TActualEntry::CheckRecordFormat(const TStream& stm_data) const {
  TNamedEntry::CheckRecordFormat(stm_data);
  const std::optional<uint32_t> format = VersionStreamFormat(stm_data);
  if (!format || *format >= kFirstStampFormat) return;
  // Older records hold date-time numbers of whole milliseconds, without UTC mark or bias: a
  // stamp is held when the loader, setting the number into a new entry's stamp, gets it back
  // whole.
  const auto held = [this](const TPLDateTime& stamp) {
    TPLDateTime loaded;
    loaded.SetUTC(NewStampsAreUTC());
    loaded.SetDateTime(StampNumber(stamp));
    return loaded.FDTData == stamp.FDTData;
  };
  const std::pair<const TPLDateTime*, const char*> stamps[] = {
      {&FAccessed, "The access time"},
      {&FModifiedRecord, "The record change time"},
      {&FModified, "The modification time"},
      {&FCreated, "The creation time"},
  };
  for (const auto& [stamp, what] : stamps) {
    RequireFormatHolds(stm_data, !held(*stamp), kFirstStampFormat,
                       fmt::format("{} {:#018x}", what, stamp->FDTData));
  }
}

void TActualEntry::SaveToStream(TStream& stm_data) {
  TNamedEntry::SaveToStream(stm_data);
  uint8_t values[kActualValuesBytes];
  PutLE64(values, static_cast<uint64_t>(Attributes()));
  const auto stamp = [old = EntryStreamFormat(stm_data) <
                            kFirstStampFormat](const TPLDateTime& value) {
    return old ? std::bit_cast<uint64_t>(StampNumber(value)) : value.FDTData;
  };
  PutLE64(values + 8, stamp(FAccessed));
  PutLE64(values + 16, stamp(FModifiedRecord));
  PutLE64(values + 24, stamp(FModified));
  PutLE64(values + 32, stamp(FCreated));
  PutLE64(values + 40, static_cast<uint64_t>(FLogicalSize));
  PutLE64(values + 48, static_cast<uint64_t>(FPhysicalSize));
  PutLE64(values + 56, static_cast<uint64_t>(FRecordLocation));
  PutLE64(values + 64, static_cast<uint64_t>(FParentLocation));
  PutLE64(values + 72, static_cast<uint64_t>(FRecordNumber));
  stm_data.WriteBuffer(values, kActualValuesBytes);
}

void TActualEntry::LoadFromStream(TStream& stm_data) {
  TNamedEntry::LoadFromStream(stm_data);
  RequireStreamRecord(stm_data, kActualValuesBytes, "actual entry");
  uint8_t bytes[kActualValuesBytes];
  stm_data.ReadBuffer(bytes, kActualValuesBytes);
  ByteReader r(bytes, sizeof(bytes));
  SetAttributes(r.LEI64(0));
  if (EntryStreamFormat(stm_data) >= kFirstStampFormat) {
    FAccessed.FDTData = r.LE64(8);
    FModifiedRecord.FDTData = r.LE64(16);
    FModified.FDTData = r.LE64(24);
    FCreated.FDTData = r.LE64(32);
  } else {
    // Older records hold the four times as date-time numbers.
    SetAccessed(std::bit_cast<double>(r.LE64(8)));
    SetModifiedRecord(std::bit_cast<double>(r.LE64(16)));
    SetModified(std::bit_cast<double>(r.LE64(24)));
    SetCreated(std::bit_cast<double>(r.LE64(32)));
  }
  FLogicalSize = r.LEI64(40);
  FPhysicalSize = r.LEI64(48);
  FRecordLocation = r.LEI64(56);
  FParentLocation = r.LEI64(64);
  FRecordNumber = r.LEI64(72);
}

// ---- Extended entry ---------------------------------------------------------------------

const EntryClassInfo& TExtendedDataEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TExtendedDataEntry>(
      "DataEntry.TExtendedDataEntry", "TExtendedDataEntry", &TActualEntry::StaticClass());
  return info;
}

void TExtendedDataEntry::Init() {
  TActualEntry::Init();
  FUseDLS = true;
}

void TExtendedDataEntry::InitWithName(TDataEntry* a_parent, std::string_view a_entry_name) {
  TActualEntry::InitWithName(a_parent, a_entry_name);
  FUseDLS = true;
}

void TExtendedDataEntry::CheckRecordFormat(const TStream& stm_data) const {
  TActualEntry::CheckRecordFormat(stm_data);
  // Older records leave the loaded entry's switch on.
  RequireFormatHolds(stm_data, !FUseDLS, kFirstUseDLSFormat, "A daylight-saving switch turned off");
}

void TExtendedDataEntry::SaveToStream(TStream& stm_data) {
  TActualEntry::SaveToStream(stm_data);
  uint8_t values[kExtendedValuesBytes];
  PutLE32(values, static_cast<uint32_t>(FBIASTime));
  PutLE32(values + 4, static_cast<uint32_t>(FCodePage));
  values[8] = FStopBIAS ? 1 : 0;
  values[9] = FUseDLS ? 1 : 0;
  const bool has_use_dls = EntryStreamFormat(stm_data) >= kFirstUseDLSFormat;
  stm_data.WriteBuffer(values, has_use_dls ? kExtendedValuesBytes : kExtendedValuesBytes - 1);
  FTimeZone.SaveToStream(stm_data);
}

void TExtendedDataEntry::LoadFromStream(TStream& stm_data) {
  TActualEntry::LoadFromStream(stm_data);
  const bool has_use_dls = EntryStreamFormat(stm_data) >= kFirstUseDLSFormat;
  const int32_t size = has_use_dls ? kExtendedValuesBytes : kExtendedValuesBytes - 1;
  RequireStreamRecord(stm_data, size, "extended entry");
  uint8_t bytes[kExtendedValuesBytes] = {};
  stm_data.ReadBuffer(bytes, size);
  ByteReader r(bytes, sizeof(bytes));
  FBIASTime = r.LEI32(0);
  FCodePage = r.LEI32(4);
  FStopBIAS = bytes[8] != 0;
  if (has_use_dls) FUseDLS = bytes[9] != 0;
  FTimeZone.LoadFromStream(stm_data);
}

}  // namespace ds
