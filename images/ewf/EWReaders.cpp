/*
 * Builds the reader classes of the Expert Witness formats, each a set of four callbacks: create a
 * reader, bind it to its image entry, copy case information into the entry's metadata fields, and
 * write that information as JSON. Binding gives the reader an EntryCacheHost, so the reader's
 * cache slot and lock belong to the image entry. E01, S01 and L01 take their case information from
 * the image's base file through GetEncaseInfofromFile. Ex01 and Lx01 take it from the open
 * reader's CaseInfo and DevInfo. The S01, L01 and Lx01 classes copy another class and replace only
 * its create callback.
 */
#include "images/ewf/EWReaders.h"

#include <memory>

#include "entries/drivers/JsonWriter.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/system/Utils.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWLImageStream.h"
#include "images/ewf/EWXImageStream.h"

namespace ds {
namespace {

// The image entry's cache slot and monitor, for one reader. The entry outlives its readers.
class EntryCacheHost : public EWCacheHost {
 public:
  // Forwards each call to the entry. Every reader bound to the same entry therefore reaches the
  // same monitor and the same cache slot.
  explicit EntryCacheHost(ImageEntryCache* entry) : FEntry(entry) {}
  Monitor& CacheLock() override { return FEntry->Lock(); }
  TObject* CacheData() override { return FEntry->CacheData(); }
  void SetCacheData(std::unique_ptr<TObject> value) override {
    FEntry->SetCacheData(std::move(value));
  }

 private:
  ImageEntryCache* FEntry;  // not owned
};

// Each factory returns a new reader of one type through CreateDataStream. The factories serve as
// the create callbacks of the reader classes below.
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

// A reader that does not inherit from TEWImageStream is left without a host. The static_cast
// relies on that check. The reader receives a new host of its own, which only points at the entry.
void BindEWEntry(TSegmentedFileImageStream& reader, ImageEntryCache& entry) {
  if (!reader.ClassType().InheritsFrom(TEWImageStream::StaticClass())) return;
  static_cast<TEWImageStream&>(reader).SetCacheHost(std::make_unique<EntryCacheHost>(&entry));
}

// The image's case fields are written over what the entry holds: they are all of one image.
void SetText(TMetaDataField* field, TDataEntry* entry, const std::string& text) {
  // A field pointer of null is skipped, so a field that is not registered costs nothing.
  if (field != nullptr) field->SetAsString(entry, text);
}

void SetBytes(TMetaDataField* field, TDataEntry* entry, const std::vector<uint8_t>& bytes) {
  if (field != nullptr) field->SetAsBytes(entry, bytes);
}

// A date the image does not record (0) leaves the field as it is: a field cannot be emptied.
void SetDate(TMetaDataField* field, TDataEntry* entry, TDateTime value) {
  if (field != nullptr && value != 0) field->SetAsDateTime(entry, value);
}

// An empty vector counts as all zero, so an empty SHA1 is never written.
bool AllZero(const std::vector<uint8_t>& bytes) {
  for (const uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

void AddEWMetaData(TSegmentedFileImageStream& reader, TDataEntry* device_entry) {
  // With no device entry nothing is written.
  if (device_entry == nullptr) return;
  // The case information comes from the base file name, so from the image's first file.
  const TEncaseInfo info = TEWImageStream::GetEncaseInfofromFile(reader.BaseFileName());
  // When the examiner field is already set and equals the image's examiner, the fields are taken
  // as already written, and none of them is written again.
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
  if (reader.Digests().md5.size() > 1) {
    // Reached only when the MD5 text has at least two characters. HexToBytes turns the hex digits
    // into the bytes the field stores.
    SetBytes(MetaFieldAcquisitionHashMD5, device_entry, HexToBytes(reader.Digests().md5));
  }
  if (reader.Digests().sha1.size() > 1) {
    const std::vector<uint8_t> sha1 = HexToBytes(reader.Digests().sha1);
    // A SHA1 whose bytes are all zero is left out. The MD5 above has no such check.
    if (!AllZero(sha1)) SetBytes(MetaFieldAcquisitionHashSHA1, device_entry, sha1);
  }
}

void AddEWMetaToJSON(TSegmentedFileImageStream& reader, JsonWriter& json) {
  // Every property is written, including the empty ones. The dates are formatted by
  // DateTimeToISOStr whatever their value, so a date of 0 is written too.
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
  // The hashes go out as their hex text, not as bytes.
  if (reader.Digests().md5.size() > 1) text("Acquisition Hash (MD5)", reader.Digests().md5);
  if (reader.Digests().sha1.size() > 1) text("Acquisition Hash (SHA1)", reader.Digests().sha1);
}

}  // namespace

ImageReaderClass EWImageReaderClass() {
  // The E01 class, which the S01 and L01 classes copy.
  return ImageReaderClass{.create = &CreateEWReader,
                          .bind_entry = &BindEWEntry,
                          .add_meta_data = &AddEWMetaData,
                          .add_meta_to_json = &AddEWMetaToJSON};
}

ImageReaderClass EWSImageReaderClass() {
  // Only create changes, so S01 readers bind and describe themselves exactly as E01 readers do.
  ImageReaderClass c = EWImageReaderClass();
  c.create = &CreateEWSReader;
  return c;
}

ImageReaderClass EWLImageReaderClass() {
  // The same applies to L01: it keeps the E01 binding and metadata callbacks.
  ImageReaderClass c = EWImageReaderClass();
  c.create = &CreateEWLReader;
  return c;
}

}  // namespace ds

namespace ds {

namespace {

// Returns null for a reader not derived from TEWXImageStream. The Ex01 callbacks then do nothing.
const TEWXImageStream* AsEWX(const TSegmentedFileImageStream& reader) {
  return reader.ClassType().InheritsFrom(TEWXImageStream::StaticClass())
             ? static_cast<const TEWXImageStream*>(&reader)
             : nullptr;
}

// For example, 4294967301 (2^32 + 5) is stored as 5, and 4294967295 as -1, because the low 32 bits
// are read as a signed value.
void SetInteger(TMetaDataField* field, TDataEntry* entry, int64_t value) {
  // The fields hold 32 bits: larger counts keep their low 32 bits.
  if (field != nullptr)
    field->SetAsInteger(entry, static_cast<int32_t>(static_cast<uint32_t>(value)));
}

void AddEWXMetaData(TSegmentedFileImageStream& reader, TDataEntry* device_entry) {
  const TEWXImageStream* x = AsEWX(reader);
  // No Ex01 reader or no device entry means nothing is written.
  if (x == nullptr || device_entry == nullptr) return;
  const EWX_CASE_INFO& c = x->CaseInfo();
  const EWX_DEVICE_INFO& d = x->DevInfo();
  // This is the same skip as in the E01 path: a matching examiner means the fields were already
  // written for this image.
  if (MetaFieldEncaseExaminer != nullptr && !MetaFieldEncaseExaminer->IsNull(device_entry) &&
      MetaFieldEncaseExaminer->ValueAsString(device_entry) == c.Examiner) {
    return;
  }
  SetText(MetaFieldEncaseExaminer, device_entry, c.Examiner);
  SetText(MetaFieldEncaseCaseNumber, device_entry, c.CaseNumber);
  SetText(MetaFieldEncaseEvidenceNumber, device_entry, c.EvidenceNumber);
  SetText(MetaFieldEncaseDescription, device_entry, c.Name);
  SetText(MetaFieldEncaseNotes, device_entry, c.Notes);
  SetText(MetaFieldAcquiringProgram, device_entry, c.AppVersion);
  SetText(MetaFieldOSVersion, device_entry, c.OSVersion);
  SetDate(MetaFieldAcquiredDate, device_entry, c.TargetTime);
  SetDate(MetaFieldSystemDate, device_entry, c.ActualTime);
  // The compression code goes in as decimal text.
  SetText(MetaFieldCompression, device_entry, std::to_string(c.Compression));
  SetInteger(MetaFieldSectorsPerBlock, device_entry, c.SectorsPerBlock);
  // TotalBlocks is written as 64 bits, so it keeps its full value, unlike the counts passed
  // through SetInteger.
  if (MetaFieldTotalBlocks != nullptr)
    MetaFieldTotalBlocks->SetAsInt64(device_entry, c.TotalBlocks);
  SetInteger(MetaFieldGranularity, device_entry, c.Granularity);
  SetInteger(MetaFieldBlockerFlags, device_entry, c.BlockerFlags);
  SetText(MetaFieldDeviceSerialNumber, device_entry, d.DeviceSerialNumber);
  SetText(MetaFieldDeviceModel, device_entry, d.DeviceModel);
  SetInteger(MetaFieldTotalSectors, device_entry, d.TotalSectors);
  SetInteger(MetaFieldHPASectors, device_entry, d.HPASectors);
  SetInteger(MetaFieldDCOSectors, device_entry, d.DCOSectors);
  SetInteger(MetaFieldRamSectors, device_entry, d.RamSectors);
  SetInteger(MetaFieldLogSector, device_entry, d.LogSector);
  SetInteger(MetaFieldProcessId, device_entry, d.ProcessId);
  SetText(MetaFieldDriveType, device_entry, d.DriveType);
  SetText(MetaFieldLabel, device_entry, d.DLabel);
  // A null field is skipped here as well, because this path calls the field directly rather than
  // through a helper.
  if (MetaFieldIsPhysical != nullptr) MetaFieldIsPhysical->SetAsBoolean(device_entry, d.Physical);
  SetInteger(MetaFieldBytesPerSector, device_entry, d.BytesPerSector);
  if (reader.Digests().md5.size() > 1) {
    SetBytes(MetaFieldAcquisitionHashMD5, device_entry, HexToBytes(reader.Digests().md5));
  }
  if (reader.Digests().sha1.size() > 1) {
    // Unlike the E01 path, an all-zero SHA1 is written here.
    SetBytes(MetaFieldAcquisitionHashSHA1, device_entry, HexToBytes(reader.Digests().sha1));
  }
}

void AddEWXMetaToJSON(TSegmentedFileImageStream& reader, JsonWriter& json) {
  const TEWXImageStream* x = AsEWX(reader);
  // A reader that is not Ex01 gets no properties at all, not even the names.
  if (x == nullptr) return;
  const EWX_CASE_INFO& c = x->CaseInfo();
  auto text = [&](std::string_view name, const std::string& value) {
    json.WritePropertyName(name);
    json.WriteValue(std::string_view(value));
  };
  text("Encase Examiner", c.Examiner);
  text("Encase Case Number", c.CaseNumber);
  text("Encase Evidence Number", c.EvidenceNumber);
  text("Encase Description", c.Name);
  text("Encase Notes", c.Notes);
  text("Acquiring Program", c.AppVersion);
  text("OS Version", c.OSVersion);
  text("Acquired Date", DateTimeToISOStr(c.TargetTime));
  text("System Date", DateTimeToISOStr(c.ActualTime));
  // Compression, sectors per block and total blocks are written as JSON integers, while the
  // metadata stores compression as text.
  json.WritePropertyName("Compression");
  json.WriteValue(int64_t{c.Compression});
  json.WritePropertyName("Sectors Per Block");
  json.WriteValue(int64_t{c.SectorsPerBlock});
  json.WritePropertyName("Total Blocks");
  json.WriteValue(c.TotalBlocks);
  if (reader.Digests().md5.size() > 1) text("Acquisition Hash (MD5)", reader.Digests().md5);
  if (reader.Digests().sha1.size() > 1) text("Acquisition Hash (SHA1)", reader.Digests().sha1);
}

// This is the Ex01 counterpart of BindEWEntry. Readers outside TEWXImageStream are left unbound.
void BindEWXEntry(TSegmentedFileImageStream& reader, ImageEntryCache& entry) {
  if (!reader.ClassType().InheritsFrom(TEWXImageStream::StaticClass())) return;
  static_cast<TEWXImageStream&>(reader).SetCacheHost(std::make_unique<EntryCacheHost>(&entry));
}

}  // namespace

// The Ex01 class, which the Lx01 class copies.
ImageReaderClass EWXImageReaderClass() {
  return ImageReaderClass{.create = &CreateEWXReader,
                          .bind_entry = &BindEWXEntry,
                          .add_meta_data = &AddEWXMetaData,
                          .add_meta_to_json = &AddEWXMetaToJSON};
}

ImageReaderClass EWLXImageReaderClass() {
  // Lx01 keeps the Ex01 binding and metadata callbacks and creates TEWLXImageStream readers.
  ImageReaderClass c = EWXImageReaderClass();
  c.create = &CreateEWLXReader;
  return c;
}

}  // namespace ds
