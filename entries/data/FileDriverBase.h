#pragma once
// FileDriverBase: what every file driver has in common. A driver recognises one kind of
// content and turns a stream of it into metadata, properties and child entries; an entry
// remembers the class of its driver (TFileDriverClass), an extension the classes that accept
// it. Descriptors are safe from any thread; a driver object is one thread's at a time.
//   auto driver = TFileDriverBase::Create(TZipDriver::StaticClass());  // then runs InitDriver
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entries/data/PelliumConst.h"
#include "entries/data/SearchData.h"
#include "entries/metadata/MetaData.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/system/Variant.h"

namespace ds {

class TDataEntry;
class TEntryExtension;
class TListOfEntries;
class TPAC;
class TPropertyNode;
class TStream;

struct FileDriverClassInfo;
// A driver class; null for none.
using TFileDriverClass = const FileDriverClassInfo*;
using TFileDriverBaseClass = TFileDriverClass;

// Extensions without their leading full stop.
using TFileExtensionArray = std::vector<std::string>;
// An array holding the given extensions in the given order.
TFileExtensionArray MakeExtensionArray(const std::vector<std::string>& values);

enum TByteAlignment : uint8_t { baNone, baWord, bauint32, baQuadWord, baSector };

// Produces a driver's long display name.
using TStringFunc = std::function<std::string()>;
// Progress of a driver: sender, percentage, the progress object.
using TOnProgressEvent = std::function<void(TObject* Sender, int16_t Persentage, TPAC* Progress)>;

// The most bytes a short display name keeps (in the ANSI code page).
constexpr size_t kMaxShortDisplayNameBytes = 255;

// What a driver class tells about itself; the members hold the defaults of the base class.
struct TDriverInformation {
  TStringFunc LongDisplayName = [] { return std::string(); };
  int32_t ImageNumber = -1;
  uint32_t FileDriverNumber = 0;
  uint32_t SpeedLevel = 1;
  int32_t Probability = -1;
  TFileDriverTypes DriverType{dtGENERIC};
  bool AlwaysClusterBoundary = false;
  bool ProcessEnabled = false;
  TFileDriverDataTypes DataInfoType;
  TPreviewType PreviewType = ptNone;
  TFileDriverFlags DriverFlags;
  bool HasConflictingExtensions = false;
  TByteAlignment ByteAlignment = baNone;
  // The immediate ancestor of the class, when that ancestor is a driver class itself; filled
  // by FileDriverClassInfo::Details.
  TFileDriverBaseClass ParentDriverClass = nullptr;
  int32_t SearchLevel = 1;  // registries put lower levels first
  int64_t CarveDataOffset = 0;
  bool Encrypted = false;  // the driver's content is encrypted
  bool CanBeEncrypted = false;
  bool CanDoCUDA = false;

  // The short name, from the ANSI code page.
  std::string GetShortDisplayName() const;
  // Stores value in the ANSI code page, at most its first 255 bytes.
  void SetShortDisplayName(std::string_view value);
  bool HashHashCat() const { return DriverFlags.Contains(fdHasHashCat); }
  // The one category that stands for the driver (document, graphics, music, video, e-mail,
  // archive, internet, camera as graphics, Microsoft as document, Windows; else generic).
  TFileDriverType MainCategoryType() const;

 private:
  std::string FShortDisplayName;  // ANSI bytes
};

// One result of a driver's processing.
struct TPLMetaRecord {
  std::string Name;
  Variant Value;
};

// What ProcessFile hands back: named values, an optional result object and metadata flags.
class TProcessMetaDataList {
 public:
  TProcessMetaDataList() = default;
  ~TProcessMetaDataList() { Clear(); }
  TProcessMetaDataList(const TProcessMetaDataList&) = delete;
  TProcessMetaDataList& operator=(const TProcessMetaDataList&) = delete;

  const std::vector<TPLMetaRecord>& MetaDataList() const { return FList; }
  // Appends a record (names need not be unique); returns its index.
  int32_t Add(std::string_view a_name, const Variant& value);
  // The value of the first record named exactly a_name; false when there is none.
  bool Find(std::string_view a_name, Variant& a_value) const;
  // Empties the list; an owned object is freed and forgotten. The ownership flag and the
  // metadata flags stay.
  void Clear();
  // The held object; false when there is none.
  bool GetObj(TObject*& an_result_obj) const;
  // Stores the object and whether the list owns it. A previously owned object that is not
  // the new one is freed (it would be lost otherwise).
  void PutObj(TObject* an_obj, bool owns_obj);
  // Reads true when a creation or a modification date was found; writes only the creation
  // date flag.
  bool HasDateTime() const;
  void SetHasDateTime(bool value);
  bool HasFilename() const { return FMetaFlags.Contains(mftFilename); }
  void SetHasFilename(bool value);
  TMetaFlags MetaFlags() const { return FMetaFlags; }

 private:
  std::vector<TPLMetaRecord> FList;
  TObject* FDataObj = nullptr;
  bool FOwnsObj = false;
  TMetaFlags FMetaFlags;
};

// A driver class is its descriptor. Every class of the TFileDriverBase hierarchy describes
// itself with one (build it with MakeFileDriverClassInfo). The class functions are static
// members that a derived class hides with its own; the descriptor picks each one up by C++
// name lookup, so a class that does not declare a function inherits its base's, and a caller
// asks the descriptor without an instance:
//
//   class TZipDriver : public TFileDriver {
//    public:
//     static TDriverInformation Details() {
//       TDriverInformation info = TFileDriver::Details();   // the inherited details first
//       info.SetShortDisplayName("ZIP");
//       return info;
//     }
//     static TFileExtensionArray GetValidExtensions() { return {"zip", "jar"}; }
//     void InitDriver() override;                        // registers the search signatures
//     static const FileDriverClassInfo& StaticClass();
//     const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
//   };
//   TZipDriver::StaticClass().DefaultFileExtension();    // ".zip", no instance needed
//
// Class functions that need the class they were asked on (DefaultFileExtension) take it as
// their first argument. Descriptors are constant: safe from any thread.
//
// The descriptor of a driver class: its class reference and class functions.
struct FileDriverClassInfo : FactoryClassInfo {
  TDriverInformation (*details)() = nullptr;
  TFileExtensionArray (*valid_extensions)() = nullptr;
  TFDValidResult (*valid_type_buffer)(const uint8_t* buffer, int32_t& buffer_size) = nullptr;
  std::string (*default_file_extension)(const FileDriverClassInfo& self) = nullptr;
  // Class functions of TEntryFileDriver classes; null for the others.
  std::unique_ptr<TObject> (*entry_processor)(TDataEntry* entry, TStream* stream) = nullptr;
  bool (*process_properties)(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                             TStream* in_stream, int64_t record_location,
                             std::unique_ptr<TPropertyNode>& a_property_list) = nullptr;
  // A class function of TOSFileDriver classes; null for the others.
  int64_t (*volume_size_in_vbr)(TStream* in_stream) = nullptr;

  // The class's information, with ParentDriverClass set from the class tree.
  TDriverInformation Details() const;
  // The extensions (without their full stop) of the content the driver accepts.
  TFileExtensionArray GetValidExtensions() const {
    return valid_extensions ? valid_extensions() : TFileExtensionArray();
  }
  TFileExtensionArray ValidExtensions() const { return GetValidExtensions(); }
  // The class's test of the first bytes of a file; fdrNotImplemented without one.
  TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) const {
    return valid_type_buffer ? valid_type_buffer(buffer, buffer_size) : fdrNotImplemented;
  }
  // "." and the first valid extension (a TEntryFileDriver class falls back on its short name).
  std::string DefaultFileExtension() const;
  // False for an empty text; else an ASCII case-insensitive match with a valid extension.
  bool IsValidExtension(std::string_view an_ext) const;
  // True for an empty text; else the lower-cased text is part of a lower-cased valid extension.
  bool IsValidPartialExtension(std::string_view an_ext) const;
  // Details().SearchLevel.
  int32_t Level() const { return Details().SearchLevel; }
  // The shared extension object of DefaultFileExtension; null for an empty extension.
  TEntryExtension* DefaultFileExtensionData() const;
  // The entry processor of the class; null when it has none.
  std::unique_ptr<TObject> EntryProcessor(TDataEntry* entry, TStream* stream) const {
    return entry_processor ? entry_processor(entry, stream) : nullptr;
  }
  // The class's property tree of an entry; false for a class that is no TEntryFileDriver.
  bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class, TStream* in_stream,
                         int64_t record_location,
                         std::unique_ptr<TPropertyNode>& a_property_list) const {
    return process_properties && process_properties(an_entry, an_entry_class, in_stream,
                                                    record_location, a_property_list);
  }
  int64_t VolumeSizeinVBR(TStream* in_stream) const {
    return volume_size_in_vbr ? volume_size_in_vbr(in_stream) : 0;
  }
};

// The base of file drivers. Construction is two-phase: Create(class) constructs an object of
// the class (the C++ constructor sets the defaults, and a driver's own constructor may add
// sub-drivers), then calls InitDriver, so the most derived InitDriver runs.
class TFileDriverBase : public TPLFactoryObject {
 public:
  TFileDriverBase();
  ~TFileDriverBase() override;

  // The virtual constructor: an initialised driver of a_class; null for an abstract class.
  static std::unique_ptr<TFileDriverBase> Create(const FileDriverClassInfo& a_class);

  // Class functions.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  static TDriverInformation Details() { return {}; }
  static TFileExtensionArray GetValidExtensions() { return {}; }
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
    return fdrNotImplemented;
  }
  // "." followed by the first valid extension of self, or empty when there is none.
  static std::string DefaultFileExtension(const FileDriverClassInfo& self);

  // Registers the driver's search signatures; nothing here. Run by Create, last.
  virtual void InitDriver() {}
  virtual int32_t ValidTypeOffsetFromBeginOfFile() const { return 0; }
  virtual bool TestValid() const { return true; }
  // ProcessFile with the same list.
  virtual bool PreviewFile(TProcessMetaDataList* process_meta_data_list) {
    return ProcessFile(process_meta_data_list);
  }
  // FileSize := MaxFileSize; true.
  virtual bool ProcessFile(TProcessMetaDataList* process_meta_data_list);
  // Clears FileSize, IntactSize, the corrupt flag and NoFoundFileEnd.
  virtual void ResetFile();
  // Drivers read their settings here; nothing in the base.
  virtual void ReadOptions() {}
  virtual std::vector<std::vector<uint8_t>> GetHeaderBytes() { return {}; }
  // Calls OnProgress when one is set.
  void DoProgress(TObject* sender, int16_t persentage, TPAC* progress);

  virtual bool GetIsEnabled() const { return FEnabled; }
  bool Enabled() const { return GetIsEnabled(); }
  void SetEnabled(bool value) { FEnabled = value; }
  int64_t MaxFileSize() const { return FMaxFileSize; }
  int64_t MinFileSize() const { return FMinFileSize; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool value) { FVisible = value; }
  bool Skippable() const { return FStreamType; }
  void SetSkippable(bool value) { FStreamType = value; }
  bool NoFoundFileEnd() const { return FNoFileEndFound; }
  int64_t FileSize() const { return FFileSize; }
  int64_t IntactSize() const { return FIntactSize; }
  bool Corrupted() const { return FCorrupted; }
  TPLSearchRecordList& SearchRecords() { return *FSearchRecordList; }
  bool CanHaveChildren() const { return FCanHaveChildren; }
  void SetCanHaveChildren(bool value) { FCanHaveChildren = value; }
  bool ProcessChildren() const { return FProcessChildren; }
  void SetProcessChildren(bool value) { FProcessChildren = value; }
  bool IsSubDriver() const { return FIsSubDriver; }
  void SetIsSubDriver(bool value) { FIsSubDriver = value; }
  TStream* DriverStream() const { return FDriverStream; }
  void SetDriverStream(TStream* value) { FDriverStream = value; }
  // Whole days since 1899-12-30 (local time) of the day the driver was made.
  int32_t Activated() const { return FActivated; }
  void SetActivated(int32_t value) { FActivated = value; }
  const TOnProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TOnProgressEvent value) { FOnProgress = std::move(value); }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  bool FEnabled = true;
  int64_t FMaxFileSize = 10485760;
  int64_t FMinFileSize = 0;
  bool FVisible = true;
  bool FStreamType = false;
  bool FNoFileEndFound = false;
  int64_t FFileSize = 0;
  int64_t FIntactSize = 0;
  bool FCorrupted = false;
  std::unique_ptr<TPLSearchRecordList> FSearchRecordList;
  bool FCanHaveChildren = false;
  bool FProcessChildren = true;
  bool FIsSubDriver = false;
  TStream* FDriverStream = nullptr;  // not owned
  int32_t FActivated = 0;
  TOnProgressEvent FOnProgress;
};

// A driver that works on entries.
class TEntryFileDriver : public TFileDriverBase {
 public:
  // The inherited extension; when empty, "." and the short name with every blank as "_".
  static std::string DefaultFileExtension(const FileDriverClassInfo& self);
  // No processor here.
  static std::unique_ptr<TObject> EntryProcessor(TDataEntry* a_data_entry, TStream* a_data_stream) {
    return nullptr;
  }
  // False without entry, class or stream, for an entry without a driver class or with an empty
  // long name. Otherwise a_property_list gets the long name: a new TPropertyParent over
  // in_stream when it was null, else the node is renamed; a root also
  // gets the source run (0, the entry's logical size).
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  // Runs ProcessFile on a_data_stream with dmFormat taken out of Modes for the call, then
  // DoProgress(this, 0, progress); returns what ProcessFile returned.
  virtual bool ProcessEntry(TDataEntry* a_data_entry, TStream* a_data_stream,
                            TListOfEntries* out_list, TPAC* progress);

  TFileDriverModes Modes() const { return FModes; }
  void SetModes(TFileDriverModes value) { FModes = value; }

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TFileDriverModes FModes;
};

template <typename T>
FileDriverClassInfo MakeFileDriverClassInfo(std::string_view qualified_name, std::string_view name,
                                            const ClassInfo* parent) {
  FileDriverClassInfo info{MakeFactoryClassInfo<T>(qualified_name, name, parent), &T::Details,
                           &T::GetValidExtensions, &T::ValidTypeBuffer, &T::DefaultFileExtension};
  if constexpr (requires { &T::EntryProcessor; }) info.entry_processor = &T::EntryProcessor;
  if constexpr (requires { &T::ProcessProperties; }) {
    info.process_properties = &T::ProcessProperties;
  }
  if constexpr (requires { &T::VolumeSizeinVBR; }) info.volume_size_in_vbr = &T::VolumeSizeinVBR;
  return info;
}

// The driver class a class descriptor stands for: a_class itself when it is of the
// TFileDriverBase hierarchy, else null.
TFileDriverClass AsFileDriverClass(const ClassInfo* a_class);

}  // namespace ds
