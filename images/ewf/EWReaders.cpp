#include "images/ewf/EWReaders.h"

#include <memory>

#include "entries/drivers/JsonWriter.h"
#include "entries/metadata/MetaDataFields.h"
#include "foundation/system/Utils.h"
#include "images/entries/DrvMan_Image.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWLImageStream.h"
#include "images/ewf/EWXImageStream.h"

namespace ds {
namespace {

// The image entry's cache slot and monitor, for one reader. The entry outlives its readers.
class EntryCacheHost : public EWCacheHost {
 public:
  explicit EntryCacheHost(TDriveDataEntImage* entry) : FEntry(entry) {}
  Monitor& CacheLock() override { return FEntry->Lock(); }
  TObject* CacheData() override { return FEntry->CacheData(); }
  void SetCacheData(std::unique_ptr<TObject> value) override {
    FEntry->SetCacheData(std::move(value));
  }

 private:
  TDriveDataEntImage* FEntry;  // not owned
};

std::unique_ptr<TSegmentedFileImageStream> CreateEWReader() {
  return CreateDataStream<TEWImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateEWSReader() {
  return CreateDataStream<TEWSImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateEWXReader() {
  return CreateDataStream<TEWXImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateEWLXReader() {
  return CreateDataStream<TEWLXImageStream>();
}

std::unique_ptr<TSegmentedFileImageStream> CreateEWLReader() {
  return CreateDataStream<TEWLImageStream>();
}

void BindEWEntry(TSegmentedFileImageStream& reader, TDriveDataEntBase& entry) {
  if (!reader.ClassType().InheritsFrom(TEWImageStream::StaticClass()) ||
      !entry.ClassType().InheritsFrom(TDriveDataEntImage::StaticClass())) {
    return;
  }
  static_cast<TEWImageStream&>(reader).SetCacheHost(
      std::make_unique<EntryCacheHost>(static_cast<TDriveDataEntImage*>(&entry)));
}

template <typename Set>
void SetIfNull(TMetaDataField* field, TDataEntry* entry, Set&& set) {
  if (field != nullptr && field->IsNull(entry)) set(field);
}

void SetText(TMetaDataField* field, TDataEntry* entry, const std::string& text) {
  SetIfNull(field, entry, [&](TMetaDataField* f) { f->SetAsString(entry, text); });
}

void SetDate(TMetaDataField* field, TDataEntry* entry, TDateTime value) {
  if (value == 0) return;
  SetIfNull(field, entry, [&](TMetaDataField* f) { f->SetAsDateTime(entry, value); });
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  for (const uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

void AddEWMetaData(TSegmentedFileImageStream& reader, TDataEntry* device_entry) {
  if (device_entry == nullptr) return;
  const TEncaseInfo info = TEWImageStream::GetEncaseInfofromFile(reader.BaseFileName());
  if (MetaFieldEncaseExaminer != nullptr && !MetaFieldEncaseExaminer->IsNull(device_entry) &&
      MetaFieldEncaseExaminer->ValueAsString(device_entry) == info.Examiner) {
    return;
  }
  SetText(MetaFieldEncaseExaminer, device_entry, info.Examiner);
  SetText(MetaFieldEncaseCaseNumber, device_entry, info.CaseNo);
  SetText(MetaFieldEncaseEvidenceNumber, device_entry, info.EvidenceNo);
  SetText(MetaFieldEncaseDescription, device_entry, info.Description);
  SetText(MetaFieldEncaseNotes, device_entry, info.Note);
  SetText(MetaFieldAcquiringProgram, device_entry, info.AProgram);
  SetText(MetaFieldOSVersion, device_entry, info.AOS);
  SetDate(MetaFieldAcquiredDate, device_entry, info.ADate);
  SetDate(MetaFieldSystemDate, device_entry, info.SystemDate);
  SetText(MetaFieldCompression, device_entry, info.Compression);
  // The password of a protected image stays out of the metadata: it would be shown, stored
  // and exported with the evidence.
  if (reader.MD5Hash().size() > 1) {
    const std::vector<uint8_t> md5 = HexToBytes(reader.MD5Hash());
    SetIfNull(MetaFieldAcquisitionHashMD5, device_entry,
              [&](TMetaDataField* f) { f->SetAsBytes(device_entry, md5); });
  }
  if (reader.SHA1Hash().size() > 1) {
    const std::vector<uint8_t> sha1 = HexToBytes(reader.SHA1Hash());
    if (!AllZero(sha1)) {
      SetIfNull(MetaFieldAcquisitionHashSHA1, device_entry,
                [&](TMetaDataField* f) { f->SetAsBytes(device_entry, sha1); });
    }
  }
}

void AddEWMetaToJSON(TSegmentedFileImageStream& reader, JsonWriter& json) {
  const TEncaseInfo info = TEWImageStream::GetEncaseInfofromFile(reader.BaseFileName());
  auto text = [&](std::string_view name, const std::string& value) {
    json.WritePropertyName(name);
    json.WriteValue(std::string_view(value));
  };
  text("Encase Examiner", info.Examiner);
  text("Encase Case Number", info.CaseNo);
  text("Encase Evidence Number", info.EvidenceNo);
  text("Encase Description", info.Description);
  text("Encase Notes", info.Note);
  text("Acquiring Program", info.AProgram);
  text("OS Version", info.AOS);
  text("Acquired Date", DateTimeToISOStr(info.ADate));
  text("System Date", DateTimeToISOStr(info.SystemDate));
  text("Compression", info.Compression);
  if (reader.MD5Hash().size() > 1) text("Acquisition Hash (MD5)", reader.MD5Hash());
  if (reader.SHA1Hash().size() > 1) text("Acquisition Hash (SHA1)", reader.SHA1Hash());
}

}  // namespace

ImageReaderClass EWImageReaderClass() {
  return ImageReaderClass{.create = &CreateEWReader,
                          .bind_entry = &BindEWEntry,
                          .add_meta_data = &AddEWMetaData,
                          .add_meta_to_json = &AddEWMetaToJSON};
}

ImageReaderClass EWSImageReaderClass() {
  ImageReaderClass c = EWImageReaderClass();
  c.create = &CreateEWSReader;
  return c;
}

ImageReaderClass EWLImageReaderClass() {
  ImageReaderClass c = EWImageReaderClass();
  c.create = &CreateEWLReader;
  return c;
}

}  // namespace ds

namespace ds {

namespace {

void BindEWXEntry(TSegmentedFileImageStream& reader, TDriveDataEntBase& entry) {
  if (!reader.ClassType().InheritsFrom(TEWXImageStream::StaticClass()) ||
      !entry.ClassType().InheritsFrom(TDriveDataEntImage::StaticClass())) {
    return;
  }
  static_cast<TEWXImageStream&>(reader).SetCacheHost(
      std::make_unique<EntryCacheHost>(static_cast<TDriveDataEntImage*>(&entry)));
}

}  // namespace

ImageReaderClass EWXImageReaderClass() {
  return ImageReaderClass{.create = &CreateEWXReader, .bind_entry = &BindEWXEntry};
}

ImageReaderClass EWLXImageReaderClass() {
  return ImageReaderClass{.create = &CreateEWLXReader, .bind_entry = &BindEWXEntry};
}

}  // namespace ds
