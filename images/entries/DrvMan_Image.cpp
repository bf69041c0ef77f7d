#include "images/entries/DrvMan_Image.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "devices/drives/DriveOptions.h"
#include "entries/drivers/JsonWriter.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/trace/UDebug.h"
#include "images/core/SegmentFiles.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "images/raw/RawCDStream.h"

namespace ds {
namespace {

// The sector size of optical images, in bytes.
constexpr uint32_t kOpticalBlockSize = 2048;
// The last version-stream format whose image record has no file count.
constexpr uint32_t kLastFormatWithoutFileCount = 24;

std::mutex g_callbacks_lock;  // guards the two below
TImageFilePicker g_picker;
TImageUserMessage g_user_message;

void ShowUserMessage(const std::string& text) {
  TImageUserMessage show;
  {
    std::scoped_lock lock(g_callbacks_lock);
    show = g_user_message;
  }
  if (show) {
    show(text);
  } else {
    Debugger().SendEvent("DrvMan_Image", text);
  }
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool IsRawCDType(uint8_t type) {
  return type == itRawISO || (type >= itISORaw1 && type <= itISORaw22);
}

// Whether the image record in stm_data carries the file count.
bool HasFileCount(const TStream& stm_data) {
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stm_data);
  return version_stream == nullptr ||
         FormatNumber(version_stream->Version()) > kLastFormatWithoutFileCount;
}

std::string ImageKey(int32_t key_prefix) { return "Image" + std::to_string(key_prefix); }

template <typename Set>
void SetIfNull(TMetaDataField* field, TDataEntry* entry, Set&& set) {
  if (field != nullptr && field->IsNull(entry)) set(field);
}

void InitImageDrivesModule() {
  TDeviceDataFactory& factory = DeviceDataFactory();
  factory.RegisterClass(&drvman_image::TDriveDataEntFile::StaticClass());
  factory.RegisterClass(&TDriveDataEntImage::StaticClass());
  factory.RegisterClass(&drvman_image::TDriveDataEntStream::StaticClass());
}

// "The image "name" could not be opened (status 11)." and, when the reader said why, the
// reason after the status: "...(status 11): block size 3145728 is not a power of two."
std::string OpenFailureMessage(const std::string& image_name,
                               const TSegmentedFileImageStream& reader,
                               std::string_view what = "image") {
  const std::string& reason = reader.OpenFailureReason();
  if (reason.empty()) {
    return fmt::format("The {} \"{}\" could not be opened (status {}).", what, image_name,
                       reader.GetInitStatus());
  }
  return fmt::format("The {} \"{}\" could not be opened (status {}): {}.", what, image_name,
                     reader.GetInitStatus(), reason);
}
}  // namespace

void RegisterImageDrivesModule() {
  RegisterModule(kImagesModuleOrder + 10, InitImageDrivesModule, nullptr);
}

void SetImageFilePicker(TImageFilePicker picker) {
  std::scoped_lock lock(g_callbacks_lock);
  g_picker = std::move(picker);
}

void SetImageUserMessage(TImageUserMessage show) {
  std::scoped_lock lock(g_callbacks_lock);
  g_user_message = std::move(show);
}

std::string ImageTypeText(uint8_t image_type) {
  if (image_type == itUnknown) return "Unknown";
  const ImageFormat* format = FindImageFormat(image_type);
  return format != nullptr ? std::string(format->entry_text) : std::string();
}

// ---- TDriveDataEntImage -----------------------------------------------------------------

const DriveEntryClassInfo& TDriveDataEntImage::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntImage>(
      "DrvMan_Image.TDriveDataEntImage", "TDriveDataEntImage",
      &TDriveDataEntImageStub::StaticClass());
  return info;
}

TDriveDataEntImage::~TDriveDataEntImage() = default;

std::unique_ptr<TDriveDataEntImage> TDriveDataEntImage::CreatewData(const std::string& image_name,
                                                                    TImageOptions* in_options) {
  auto entry = std::make_unique<TDriveDataEntImage>();
  entry->OpenOnce(image_name, in_options);
  return entry;
}

void TDriveDataEntImage::OpenOnce(const std::string& image_name, TImageOptions* in_options) {
  fImageName = image_name;
  // The open detects the type; it is not detected a second time here.
  uint8_t detected = itUnknown;
  std::unique_ptr<TDataStream> reader = MakeReader(true, in_options, &detected);
  if (!reader) {
    fImageName.clear();
    return;
  }
  FFileImageCount = 1;
  FDeviceSize = reader->Size();
  FBlockSize = reader->BlockSize();
  if (in_options != nullptr && in_options->FSectorSize > 0) {
    FBlockSize = static_cast<uint32_t>(in_options->FSectorSize);
  }
  fImageType = detected;
  fIsLogical = IsLogicalType(fImageType);
  if (const auto* file_reader = dynamic_cast<const TFileImageStream*>(reader.get())) {
    FFileImageCount = file_reader->FilesCount();
  } else if (const auto* segmented = dynamic_cast<const TSegmentedFileImageStream*>(reader.get())) {
    FFileImageCount = segmented->Segments().Count();
  }
}

std::unique_ptr<TDriveDataEntBase> TDriveDataEntImage::CreateFromOptions(TOptions* options,
                                                                         int32_t key_prefix) {
  if (options == nullptr) return nullptr;
  std::string name;
  std::string size_text;
  options->Open();
  try {
    if (CustomIniFile* ini = options->IniFile()) {
      name = ini->ReadString(kImagesSection, ImageKey(key_prefix), "");
      size_text = ini->ReadString(kImagesSection, ImageKey(key_prefix) + "sz", "");
    }
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
  if (!IsRegularFile(name)) return nullptr;
  std::unique_ptr<TDriveDataEntImage> entry = CreatewData(name, nullptr);
  const std::optional<int64_t> size = ParseDecimalInt64(size_text);
  if (size && *size > 0) entry->FDeviceSize = *size;
  return entry;
}

void TDriveDataEntImage::SaveToOptions(TOptions* options, int32_t key_prefix) {
  if (options == nullptr) return;
  options->Open();
  try {
    if (CustomIniFile* ini = options->IniFile()) {
      ini->WriteString(kImagesSection, ImageKey(key_prefix), fImageName);
      ini->WriteString(kImagesSection, ImageKey(key_prefix) + "sz", std::to_string(FDeviceSize));
    }
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
}

bool TDriveDataEntImage::CreateNewEntries(TDriveManager* drv_mgr,
                                          std::vector<TDriveDataEntBase*>& list) {
  TImageFilePicker picker;
  {
    std::scoped_lock lock(g_callbacks_lock);
    picker = g_picker;
  }
  if (!picker || drv_mgr == nullptr) return false;
  TOptions* options = drv_mgr->Options();
  const std::vector<std::string> chosen = picker(DriveOptionStr(options, "LASTImage"));
  bool made = false;
  for (const std::string& file : chosen) {
    bool listed = false;
    for (const auto& entry : drv_mgr->Drives()) {
      const auto* image = dynamic_cast<const TDriveDataEntImage*>(entry.get());
      if (image != nullptr && image->fImageName == file) {
        list.push_back(entry.get());
        listed = true;
        break;
      }
    }
    if (listed || !IsRegularFile(file)) continue;
    std::shared_ptr<TDriveDataEntBase> entry = CreatewData(file, nullptr);
    list.push_back(entry.get());
    drv_mgr->AddDrive(std::move(entry));
    SetDriveOptionStr(options, "LASTImage", file);
    made = true;
  }
  return made;
}

std::string TDriveDataEntImage::ddeDeviceDescription() const {
  std::string name = fImageName;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return NameOfPath(name);
}

bool TDriveDataEntImage::Editable() const {
  std::string lower = fImageName;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t at = lower.find(".plc");
  return at != std::string::npos && at + 4 == lower.size();
}

ImageOpenStatus TDriveDataEntImage::LastOpenStatus() const {
  std::scoped_lock lock(FMonitor);
  return FOpenStatus;
}

void TDriveDataEntImage::SetOpenStatus(uint32_t code, std::string message) {
  std::scoped_lock lock(FMonitor);
  FOpenStatus = ImageOpenStatus{code, std::move(message)};
}

std::unique_ptr<TDataStream> TDriveDataEntImage::OpenRawCD(uint8_t image_type) {
  std::unique_ptr<TSegmentedFileImageStream> raw = CreateImageReader(itRaw);
  if (!raw) {
    SetOpenStatus(50, fmt::format("No raw reader opens the raw CD image \"{}\".", fImageName));
    return nullptr;
  }
  raw->Open2(fImageName, nullptr, true, true, false, nullptr);
  // A raw reader that failed to open would read as an empty disc: it is not handed out.
  if (raw->GetInitStatus() != 0) {
    SetOpenStatus(raw->GetInitStatus(), OpenFailureMessage(fImageName, *raw, "raw CD image"));
    return nullptr;
  }
  auto cd = CreateDataStream<TRawCDStream>(std::unique_ptr<TDataStream>(std::move(raw)));
  switch (image_type) {
    case itISORaw1:
      cd->SetMode1CD();
      break;
    case itISORaw2:
      cd->SetMode2CD();
      break;
    case itISORaw21:
      cd->SetModeXA21CD();
      break;
    case itISORaw22:
      cd->SetModeXA22CD();
      break;
    default:
      break;
  }
  cd->SetBlockSize(kOpticalBlockSize);
  cd->SetSize(cd->GetSize());
  SetOpenStatus(0, {});
  return cd;
}

std::unique_ptr<TDataStream> TDriveDataEntImage::MakeReader(bool for_drive_stream,
                                                            TImageOptions* in_options,
                                                            uint8_t* detected_type) {
  if (!IsRegularFile(fImageName)) {
    SetOpenStatus(2, fmt::format("The image file \"{}\" does not exist.", fImageName));
    return nullptr;
  }
  uint8_t type = DetermineImageTypefromFile(fImageName);
  if (detected_type != nullptr) *detected_type = type;
  if (type == itUnknown) type = itDD;
  if (type == itNotSupported) {
    ShowUserMessage(std::string(kFormatNotSupported));
    SetOpenStatus(50, std::string(kFormatNotSupported));
    return nullptr;
  }
  if (IsRawCDType(type)) return OpenRawCD(type);
  const std::optional<ImageReaderClass> reader_class =
      !for_drive_stream && type == itOCB ? std::nullopt : FindImageReader(type);
  std::unique_ptr<TSegmentedFileImageStream> reader =
      reader_class ? reader_class->create() : nullptr;
  if (!reader) {
    SetOpenStatus(
        50, fmt::format("No reader opens images of type {} (\"{}\").", type, ImageTypeText(type)));
    return nullptr;
  }
  std::scoped_lock lock(FMonitor);
  fIsLogical = IsLogicalType(type);
  if (reader_class->bind_entry != nullptr) reader_class->bind_entry(*reader, *this);
  if (!for_drive_stream) {
    FOpenStatus = {};
    return reader;
  }
  if (in_options != nullptr) {
    if (!in_options->FSegmentFilenameList.empty()) {
      reader->SetFileList(in_options->FSegmentFilenameList);
    }
    if (in_options->FTestMode == 1 && in_options->FOnError) {
      reader->SetTestMode(true);
      reader->SetOnError(in_options->FOnError);
    }
  }
  if (FOnBeforeOpen) FOnBeforeOpen(this, reader.get());
  reader->Open2(fImageName, nullptr, true, true, false, nullptr);
  if (reader->GetInitStatus() != 0) {
    FOpenStatus = ImageOpenStatus{reader->GetInitStatus(), OpenFailureMessage(fImageName, *reader)};
    return nullptr;
  }
  FOpenStatus = {};
  // Opened, but a segment is refused: its reads end there, and the status says why.
  if (const std::string refused = reader->RefusedSegment(); !refused.empty()) {
    FOpenStatus.message = fmt::format("The image \"{}\" is open, but {}.", fImageName, refused);
  }
  return reader;
}

std::unique_ptr<TDataStream> TDriveDataEntImage::RequestDriveStream(TImageOptions* in_options) {
  return MakeReader(true, in_options);
}

std::unique_ptr<TDataStream> TDriveDataEntImage::RequestStream() {
  return MakeReader(false, nullptr);
}

void TDriveDataEntImage::AddMetaData(TDataEntry* device_entry) {
  if (device_entry == nullptr) return;
  TDriveDataEntBase::AddMetaData(device_entry);
  SetIfNull(MetaFieldDeviceSerialNumber, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ddeDeviceSerialNumber()); });
  SetIfNull(MetaFieldOriginalFilename, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, fImageName); });
  SetIfNull(MetaFieldImageType, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ImageTypeText(fImageType)); });
  SetIfNull(MetaFieldIsLogical, device_entry,
            [&](TMetaDataField* f) { f->SetAsBoolean(device_entry, fIsLogical); });
  const std::optional<ImageReaderClass> reader_class = FindImageReader(fImageType);
  if (!reader_class || reader_class->add_meta_data == nullptr) return;
  std::unique_ptr<TDataStream> reader = RequestDriveStream(nullptr);
  auto* image = dynamic_cast<TSegmentedFileImageStream*>(reader.get());
  if (image != nullptr && image->Size() > 0) reader_class->add_meta_data(*image, device_entry);
}

void TDriveDataEntImage::AddMetaToJSON(void* json_object) {
  if (json_object == nullptr) return;
  TDriveDataEntBase::AddMetaToJSON(json_object);
  JsonWriter& json = *static_cast<JsonWriter*>(json_object);
  json.WritePropertyName("Image Type");
  json.WriteValue(std::string_view(ImageTypeText(fImageType)));
  if (const std::string serial = ddeDeviceSerialNumber(); !serial.empty()) {
    json.WritePropertyName("Device SerialNumber");
    json.WriteValue(std::string_view(serial));
  }
  const std::optional<ImageReaderClass> reader_class = FindImageReader(fImageType);
  if (!reader_class || reader_class->add_meta_to_json == nullptr) return;
  std::unique_ptr<TDataStream> reader = RequestDriveStream(nullptr);
  auto* image = dynamic_cast<TSegmentedFileImageStream*>(reader.get());
  if (image != nullptr && image->Size() > 0) reader_class->add_meta_to_json(*image, json);
}

void TDriveDataEntImage::Assign(const TDataInfo* a_source) {
  TDriveDataEntBase::Assign(a_source);
  if (const auto* source = dynamic_cast<const TDriveDataEntImage*>(a_source)) {
    fImageName = source->fImageName;
    fIsLogical = source->fIsLogical;
    fImageType = source->fImageType;
    FFileImageCount = source->FFileImageCount;
    FReadTree = source->FReadTree;
  }
}

void TDriveDataEntImage::CheckRecordFormat(const TStream& stm_data) const {
  TDriveDataEntBase::CheckRecordFormat(stm_data);
  RequireFormatHolds(stm_data, FFileImageCount != 0, kLastFormatWithoutFileCount + 1,
                     "An image's file count");
}

void TDriveDataEntImage::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  stm_data.WriteValue<uint8_t>(fIsLogical ? 1 : 0);
  stm_data.WriteValue<uint8_t>(fImageType);
  if (HasFileCount(stm_data)) stm_data.WriteValue<int32_t>(FFileImageCount);
  WriteSaveStreamString(stm_data, fImageName);
}

void TDriveDataEntImage::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  fIsLogical = stm_data.ReadValue<uint8_t>() != 0;
  fImageType = stm_data.ReadValue<uint8_t>();
  if (HasFileCount(stm_data)) FFileImageCount = stm_data.ReadValue<int32_t>();
  fImageName = ReadStoredSaveStreamString(stm_data);
}

// ---- The module's own file and stream entries ------------------------------------------

namespace drvman_image {

const DriveEntryClassInfo& TDriveDataEntFile::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntFile>(
      "DrvMan_Image.TDriveDataEntFile", "TDriveDataEntFile", &ds::TDriveDataEntFile::StaticClass());
  return info;
}

const DriveEntryClassInfo& TDriveDataEntStream::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntStream>(
      "DrvMan_Image.TDriveDataEntStream", "TDriveDataEntStream",
      &ds::TDriveDataEntStream::StaticClass());
  return info;
}

}  // namespace drvman_image
}  // namespace ds
