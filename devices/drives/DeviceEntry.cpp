#include "devices/drives/DeviceEntry.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "entries/data/EntryExtensions.h"
#include "foundation/datastreams/PageStream.h"
#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {
namespace {

// The first format whose device-entry record carries the suffix name.
constexpr uint32_t kFirstSuffixFormat = 43;

constexpr std::string_view kWrongFieldType =
    "Invalid JSON field type. Expected string or array of strings.";
constexpr std::string_view kWrongArrayType = "Invalid type in JSON array. Expected string.";

// An integer member as a 32-bit value; nullopt when absent or not readable as one.
std::optional<int32_t> IntegerMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

int32_t InRange(std::optional<int32_t> v, int32_t low, int32_t high) {
  return v && *v >= low && *v <= high ? *v : 0;
}

// Clears list, then adds the member's non-empty strings.
void StringListMember(const nlohmann::json& object, const char* name,
                      std::vector<std::string>& list) {
  list.clear();
  const auto it = object.find(name);
  if (it == object.end()) return;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (!s.empty()) list.push_back(s);
    return;
  }
  if (!it->is_array()) throw Exception(std::string(kWrongFieldType));
  for (const auto& element : *it) {
    if (!element.is_string()) throw Exception(std::string(kWrongArrayType));
    const auto& s = element.get_ref<const std::string&>();
    if (!s.empty()) list.push_back(s);
  }
}

}  // namespace

// ---- Device entry ------------------------------------------------------------------------

const EntryClassInfo& TDeviceEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TDeviceEntry>(
      "DriveManager.TDeviceEntry", "TDeviceEntry", &TExtendedDataEntry::StaticClass());
  return info;
}

void TDeviceEntry::Init() {
  TExtendedDataEntry::Init();
  SetStatus({dstFolder, dstContainer, dstDevice, dstExcludefromFreeSpace});
  SetUTCStatus(true);
}

void TDeviceEntry::InitWithDrive(TDataEntry* a_parent, std::unique_ptr<TDriveDataEntBase> dev_ent,
                                 std::string_view a_entry_name) {
  TDriveDataEntBase* drive = dev_ent.get();
  SetDataInfo(dev_ent.release());  // the entry owns its data info
  InitWithName(a_parent, "");
  SetEntryName(a_entry_name);
  SetStatus(Status().With(dstNumericHash));
  if (drive != nullptr) drive->AddMetaData(this);
}

void TDeviceEntry::SetEntryNameUTF8(std::string_view value) {
  const TDeviceType type = DeviceType();
  if (type == devDiskImage || type == devLogicalImage || type == devFiles) {
    const size_t last = value.find_last_of(".\\:");
    if (last != std::string_view::npos && value[last] == '.') {
      SetNameParts(value.substr(0, last), GetEntryExtension(value.substr(last)), value);
      return;
    }
  }
  SetNameParts(value, nullptr, value);
}

TDriveDataEntBase* TDeviceEntry::DeviceEnt() const {
  for (TDataInfo* info = DataInfo(); info != nullptr; info = info->ParentInfo()) {
    if (auto* drive = dynamic_cast<TDriveDataEntBase*>(info)) return drive;
  }
  return nullptr;
}

TDeviceType TDeviceEntry::DeviceType() const {
  const TDriveDataEntBase* drive = DeviceEnt();
  return drive != nullptr ? drive->ddeDeviceType() : devUnknown;
}

void TDeviceEntry::CheckRecordFormat(const TStream& stm_data) const {
  TExtendedDataEntry::CheckRecordFormat(stm_data);
  RequireFormatHolds(stm_data, !FSuffixName.empty(), kFirstSuffixFormat,
                     "The device entry's suffix name");
}

void TDeviceEntry::SaveToStream(TStream& stm_data) {
  TExtendedDataEntry::SaveToStream(stm_data);
  const std::optional<uint32_t> format = VersionStreamFormat(stm_data);
  if (!format || *format >= kFirstSuffixFormat) WriteSaveStreamString(stm_data, FSuffixName);
  if (auto* save = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save->SaveChildObject(this, DeviceEnt());
  }
}

void TDeviceEntry::LoadFromStream(TStream& stm_data) {
  TExtendedDataEntry::LoadFromStream(stm_data);
  const auto* version = dynamic_cast<TPLVersionStream*>(&stm_data);
  if (version == nullptr || FormatNumber(version->Version()) >= kFirstSuffixFormat) {
    FSuffixName = ReadStoredSaveStreamString(stm_data);
  }
  if (auto* save = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    TObject* loaded = nullptr;
    save->LoadChildObject(this, TDriveDataEntBase::StaticClass(), loaded);
    if (auto* drive = dynamic_cast<TDriveDataEntBase*>(loaded); drive && drive != DataInfo()) {
      std::unique_ptr<TDataInfo> old(DataInfo());
      SetDataInfo(drive);
    }
  }
}

// ---- Device reader -----------------------------------------------------------------------

const DataReaderClassInfo& TDeviceReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TDeviceReader>(
      "DriveManager.TDeviceReader", "TDeviceReader", &TDataReader::StaticClass());
  return info;
}

TDeviceReader::~TDeviceReader() = default;

int32_t TDeviceReader::Read(void* buffer, int32_t count) {
  if (!FRealData || FPosition < 0 || count <= 0) return 0;
  FRealData->SetPosition(FPosition);
  const int32_t got = FRealData->Read(buffer, count);
  if (got > 0) FPosition += got;
  return got > 0 ? got : 0;
}

void TDeviceReader::SetDataInfo(TDataInfo* value) {
  TDataReader::SetDataInfo(value);
  FRealData.reset();
  FSize = 0;
  FPosition = 0;
  auto* entry = dynamic_cast<TDriveDataEntBase*>(value);
  if (entry == nullptr) return;
  if (entry->ReadZero()) {
    auto zeros = CreateDataStream<TEmptyDataStream>();
    zeros->SetBlockSize(entry->ddeBlockSize());
    zeros->SetSize(entry->ddeDeviceSize());
    FRealData = std::move(zeros);
    FSize = entry->ddeDeviceSize();
    return;
  }
  std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
  if (stream && stream->Size() > 0 && stream->ClassType().PageCacheAllowed()) {
    const auto page_size = static_cast<int32_t>(stream->RecommendedBufferSize());
    auto paged =
        CreateDataStream<TPageStream>(stream.release(), true, kDeviceReaderPages, page_size);
    paged->SetInfo();
    stream = std::move(paged);
  }
  FRealData = std::move(stream);
  FSize = FRealData ? FRealData->Size() : 0;
}

// ---- Image options -----------------------------------------------------------------------

const ClassInfo& TImageOptions::StaticClass() {
  static const ClassInfo info{"DriveManager.TImageOptions", "TImageOptions",
                              &TObject::StaticClass(), nullptr};
  return info;
}

void TImageOptions::Assign(const TImageOptions& source) {
  FSectorSize = source.FSectorSize;
  FPasswords = source.FPasswords;
  FSearchPath = source.FSearchPath;
  FSegmentFilenameList = source.FSegmentFilenameList;
  FLoggingType = source.FLoggingType;
  FLoggingOutput = source.FLoggingOutput;
  FLogFilename = source.FLogFilename;
  FTestMode = source.FTestMode;
  FOnError = source.FOnError;
}

void TImageOptions::ProcessJSON(std::string_view instring) {
  nlohmann::json parsed = nlohmann::json::parse(instring, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return;
  if (!parsed.is_object()) throw EInvalidCast("Invalid class typecast");
  FSectorSize = IntegerMember(parsed, "SectorSize").value_or(-1);
  StringListMember(parsed, "Password", FPasswords);
  FLoggingType = InRange(IntegerMember(parsed, "LoggingType"), 0, 4);
  FTestMode = InRange(IntegerMember(parsed, "TestMode"), 0, 4);
  FLoggingOutput =
      static_cast<TLoggingOutput>(InRange(IntegerMember(parsed, "LoggingOutput"), 0, 2));
  const auto log_file = parsed.find("LogFilename");
  FLogFilename = log_file != parsed.end() && log_file->is_string() ? log_file->get<std::string>()
                                                                   : std::string();
  StringListMember(parsed, "SearchPaths", FSearchPath);
  StringListMember(parsed, "SegmentList", FSegmentFilenameList);
}

}  // namespace ds
