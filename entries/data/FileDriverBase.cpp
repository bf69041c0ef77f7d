/*
 * Implements the shared parts of file drivers: the driver information record, the metadata list a
 * driver fills, the dispatch of the class descriptor, and the two driver base classes. A
 * FileDriverClassInfo holds pointers to a class's static functions and falls back on a default
 * when a pointer is null, so callers can query a class without an instance.
 * TFileDriverBase::Create builds a driver through the class factory and then runs InitDriver.
 * TEntryFileDriver::ProcessEntry points the driver at a stream and runs ProcessFile.
 * TProcessMetaDataList keeps its records in insertion order and may own one result object, which
 * Clear and PutObj free.
 */
#include "entries/data/FileDriverBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "entries/data/DataEntry.h"
#include "entries/data/EntryExtensions.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/text/AnsiCodePage.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Whole days since 1899-12-30 of today, local time.
int32_t TodayDayNumber() {
  const auto now = std::chrono::system_clock::now();
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // Seconds become fractional days on the TDateTime scale (43200 s adds 0.5 day). The floor after
  // the local conversion drops the time of day, so 45000.75 gives day 45000.
  const TDateTime utc = 25569.0 + seconds / 86400.0;
  return static_cast<int32_t>(std::floor(UTCToLocalDateTime(utc)));
}

}  // namespace

TFileExtensionArray MakeExtensionArray(const std::vector<std::string>& values) { return values; }

// ---------------------------------------------------------------------------------------
// TDriverInformation

std::string TDriverInformation::GetShortDisplayName() const {
  return AnsiToUtf8(FShortDisplayName);
}

void TDriverInformation::SetShortDisplayName(std::string_view value) {
  // The name is converted first so that the limit counts ANSI bytes, not UTF-8 bytes, of which one
  // non-ASCII character may take several.
  std::string ansi = Utf8ToAnsi(value);
  if (ansi.size() > kMaxShortDisplayNameBytes) ansi.resize(kMaxShortDisplayNameBytes);
  FShortDisplayName = std::move(ansi);
}

TFileDriverType TDriverInformation::MainCategoryType() const {
  struct Rule {
    TFileDriverType member, result;
  };
  // Rules are tried in order and the first member present wins. A set holding both dtCAMERA and
  // dtMUSIC gives dtMUSIC, because music comes before camera; dtCAMERA alone gives dtGRAPHICS.
  static constexpr Rule kRules[] = {{dtDOCUMENT, dtDOCUMENT},  {dtGRAPHICS, dtGRAPHICS},
                                    {dtMUSIC, dtMUSIC},        {dtVIDEO, dtVIDEO},
                                    {dtEMAIL, dtEMAIL},        {dtARCHIVE, dtARCHIVE},
                                    {dtINTERNET, dtINTERNET},  {dtCAMERA, dtGRAPHICS},
                                    {dtMICROSOFT, dtDOCUMENT}, {dtWINDOWS, dtWINDOWS}};
  for (const Rule& rule : kRules) {
    if (DriverType.Contains(rule.member)) return rule.result;
  }
  // Reached for a set that holds none of the listed members.
  return dtGENERIC;
}

// ---------------------------------------------------------------------------------------
// TProcessMetaDataList

int32_t TProcessMetaDataList::Add(std::string_view a_name, const Variant& value) {
  FList.push_back(TPLMetaRecord{std::string(a_name), value});
  // The index is the position after push_back, so the first Add returns 0 and the third returns 2.
  return static_cast<int32_t>(FList.size()) - 1;
}

bool TProcessMetaDataList::Find(std::string_view a_name, Variant& a_value) const {
  for (const TPLMetaRecord& record : FList) {
    if (record.Name == a_name) {
      a_value = record.Value;
      return true;
    }
  }
  return false;
}

void TProcessMetaDataList::Clear() {
  FList.clear();
  // The temporary unique_ptr deletes the owned object at the end of this statement. An object the
  // list does not own is only forgotten on the next line.
  if (FOwnsObj && FDataObj != nullptr) std::unique_ptr<TObject> release(FDataObj);
  FDataObj = nullptr;
}

bool TProcessMetaDataList::GetObj(TObject*& an_result_obj) const {
  an_result_obj = FDataObj;
  return FDataObj != nullptr;
}

void TProcessMetaDataList::PutObj(TObject* an_obj, bool owns_obj) {
  // The identity check keeps a repeated PutObj of the same owned object from deleting the object
  // it goes on storing.
  if (FOwnsObj && FDataObj != nullptr && FDataObj != an_obj) {
    std::unique_ptr<TObject> release(FDataObj);
  }
  FDataObj = an_obj;
  FOwnsObj = owns_obj;
}

bool TProcessMetaDataList::HasDateTime() const {
  return FMetaFlags.Contains(mftCreateDate) || FMetaFlags.Contains(mftModifiedDate);
}

void TProcessMetaDataList::SetHasDateTime(bool value) {
  value ? FMetaFlags.Include(mftCreateDate) : FMetaFlags.Exclude(mftCreateDate);
}

void TProcessMetaDataList::SetHasFilename(bool value) {
  value ? FMetaFlags.Include(mftFilename) : FMetaFlags.Exclude(mftFilename);
}

// ---------------------------------------------------------------------------------------
// The descriptor

TDriverInformation FileDriverClassInfo::Details() const {
  // A class without a details function gets the TDriverInformation defaults. ParentDriverClass
  // then comes from the class tree, so for TFileDriverBase, whose parent is TPLFactoryObject, it
  // stays null.
  TDriverInformation info = details ? details() : TDriverInformation{};
  info.ParentDriverClass = AsFileDriverClass(parent);
  return info;
}

std::string FileDriverClassInfo::DefaultFileExtension() const {
  // A null pointer means the class declared no such function, so the base rule is applied to this
  // descriptor.
  return default_file_extension ? default_file_extension(*this)
                                : TFileDriverBase::DefaultFileExtension(*this);
}

bool FileDriverClassInfo::IsValidExtension(std::string_view an_ext) const {
  if (an_ext.empty()) return false;
  for (const std::string& ext : GetValidExtensions()) {
    if (AsciiEqualNoCase(ext, an_ext)) return true;
  }
  return false;
}

bool FileDriverClassInfo::IsValidPartialExtension(std::string_view an_ext) const {
  if (an_ext.empty()) return true;
  const std::string part = AsciiLowerCopy(an_ext);
  for (const std::string& ext : GetValidExtensions()) {
    // Empty valid extensions are skipped. Example: "IP" lowers to "ip", which is found inside
    // "zip", so the result is true.
    if (!ext.empty() && AsciiLowerCopy(ext).find(part) != std::string::npos) return true;
  }
  return false;
}

TEntryExtension* FileDriverClassInfo::DefaultFileExtensionData() const {
  const std::string ext = DefaultFileExtension();
  // An empty default extension returns null without calling GetEntryExtension.
  return ext.empty() ? nullptr : GetEntryExtension(ext);
}

TFileDriverClass AsFileDriverClass(const ClassInfo* a_class) {
  // Every class of the hierarchy is described by a FileDriverClassInfo.
  if (a_class == nullptr || !a_class->InheritsFrom(TFileDriverBase::StaticClass())) return nullptr;
  return static_cast<TFileDriverClass>(a_class);
}

// ---------------------------------------------------------------------------------------
// TFileDriverBase

TFileDriverBase::TFileDriverBase()
    : FSearchRecordList(std::make_unique<TPLSearchRecordList>()), FActivated(TodayDayNumber()) {
  // The search record list is set to accept duplicate records.
  FSearchRecordList->SetDuplicates(Duplicates::dupAccept);
}

TFileDriverBase::~TFileDriverBase() = default;

std::unique_ptr<TFileDriverBase> TFileDriverBase::Create(const FileDriverClassInfo& a_class) {
  std::unique_ptr<TFileDriverBase> driver = CreateInstanceOf<TFileDriverBase>(a_class);
  if (driver) driver->InitDriver();  // after construction: the most derived override runs
  return driver;
}

const FileDriverClassInfo& TFileDriverBase::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TFileDriverBase>(
      "FileDriverBase.TFileDriverBase", "TFileDriverBase", &TPLFactoryObject::StaticClass());
  return info;
}

std::string TFileDriverBase::DefaultFileExtension(const FileDriverClassInfo& self) {
  const TFileExtensionArray extensions = self.GetValidExtensions();
  // Only the first extension counts: {"tar", "gz"} gives ".tar".
  return extensions.empty() ? std::string() : "." + extensions.front();
}

bool TFileDriverBase::ProcessFile(TProcessMetaDataList* process_meta_data_list) {
  // The base takes the whole stream, up to FMaxFileSize, as the file; the list is not touched
  // here.
  FFileSize = FMaxFileSize;
  return true;
}

void TFileDriverBase::ResetFile() {
  FFileSize = 0;
  FIntactSize = 0;
  FCorrupted = false;
  FNoFileEndFound = false;
}

void TFileDriverBase::DoProgress(TObject* sender, int16_t persentage, TPAC* progress) {
  // Without a handler the call does nothing, so callers may report progress without checking
  // first.
  if (FOnProgress) FOnProgress(sender, persentage, progress);
}

// ---------------------------------------------------------------------------------------
// TEntryFileDriver

const FileDriverClassInfo& TEntryFileDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TEntryFileDriver>(
      "DataEntry.TEntryFileDriver", "TEntryFileDriver", &TFileDriverBase::StaticClass());
  return info;
}

std::string TEntryFileDriver::DefaultFileExtension(const FileDriverClassInfo& self) {
  std::string ext = TFileDriverBase::DefaultFileExtension(self);
  if (!ext.empty()) return ext;
  // Example: with no valid extensions and the short name "Raw Data", the result is ".Raw_Data".
  std::string name = self.Details().GetShortDisplayName();
  std::replace(name.begin(), name.end(), ' ', '_');
  return "." + name;
}

bool TEntryFileDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                         TStream* in_stream, int64_t record_location,
                                         std::unique_ptr<TPropertyNode>& a_property_list) {
  if (an_entry_class == nullptr || in_stream == nullptr || an_entry == nullptr) return false;
  // The property name comes from the entry's own driver class; an_entry_class is only checked for
  // null here.
  TFileDriverClass driver = an_entry->FileTypeDriver();
  if (driver == nullptr) return false;
  const std::string long_name = driver->Details().LongDisplayName();
  if (long_name.empty()) return false;
  if (!a_property_list) {
    a_property_list = std::make_unique<TPropertyParent>(long_name, in_stream);
  } else {
    a_property_list->SetPropName(long_name);
  }
  // Only a TPropertyParent carries source info, so a caller-supplied node of another type is
  // renamed but gets no run.
  if (auto* root = dynamic_cast<TPropertyParent*>(a_property_list.get())) {
    root->PropSourceInfo()->RunInfo()->Add(0, an_entry->LogicalSize());
  }
  return true;
}

bool TEntryFileDriver::ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream,
                                    TListOfEntries* out_list, TPAC* progress) {
  // The old state is remembered so that dmFormat is put back only if it was set before; a mode
  // that was off stays off.
  const bool had_format = FModes.Contains(dmFormat);
  FModes.Exclude(dmFormat);
  SetDriverStream(a_data_stream);
  bool result = false;
  try {
    // Null means ProcessFile gets no metadata list to fill.
    result = ProcessFile(nullptr);
    // Progress is reported once, at 0 percent, after ProcessFile returns.
    DoProgress(this, 0, progress);
  } catch (...) {
    // On an exception the mode is restored before rethrowing, so a failing ProcessFile does not
    // leave the driver without dmFormat.
    if (had_format) FModes.Include(dmFormat);
    throw;
  }
  if (had_format) FModes.Include(dmFormat);
  return result;
}

}  // namespace ds
