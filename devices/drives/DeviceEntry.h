#pragma once
// DeviceEntry: what connects drive entries to the framework: TDeviceEntry (the root entry of
// an evidence tree that stands for a drive), TDeviceReader (every drive entry's reader, with a
// page cache of 128 pages unless the stream's class forbids it) and TImageOptions (the options
// a drive stream is requested with). Each object is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "entries/data/NamedEntries.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/DataReader.h"
#include "foundation/datastreams/DataStreams.h"

namespace ds {

// Pages and page size of the cache in front of a drive stream.
inline constexpr int32_t kDeviceReaderPages = 128;

class TDeviceEntry : public TExtendedDataEntry {
 public:
  // The virtual constructor's body: the extended entry's, then status {dstFolder,
  // dstContainer, dstDevice, dstExcludefromFreeSpace} and UTC times.
  void Init() override;
  // Create(aParent, DevEnt, aEntryName): DevEnt (owned) becomes the data info, then the
  // creation under a_parent, the name, dstNumericHash, and DevEnt's AddMetaData.
  void InitWithDrive(TDataEntry* a_parent, std::unique_ptr<TDriveDataEntBase> dev_ent,
                     std::string_view a_entry_name);

  // 0 for a device entry.
  int64_t EntryNameHash() const override { return 0; }
  // Images, logical images and file drives split off the extension after a last full stop;
  // every other drive keeps its whole name.
  void SetEntryNameUTF8(std::string_view value) override;
  // The drive entry: the data info, or the first drive entry up its parent chain; null when
  // none.
  TDriveDataEntBase* DeviceEnt() const;
  TDeviceType DeviceType() const;
  std::string SuffixName() const override { return FSuffixName; }
  void SetSuffixName(std::string_view value) override { FSuffixName = std::string(value); }

  // The extended-entry record, then the suffix name as a string field (not in a version
  // stream before format 43), then the drive entry through the save stream's child-object
  // hooks.
  void SaveToStream(TStream& stm_data) override;
  // The suffix name only when the stream is no version stream or its format is above 42.
  void LoadFromStream(TStream& stm_data) override;
  // The extended entry's check, and a suffix name before format 43.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // A device entry's times are UTC from the start.
  bool NewStampsAreUTC() const override { return true; }

 private:
  std::string FSuffixName;
};

class TDeviceReader : public TDataReader {
 public:
  ~TDeviceReader() override;
  // 0 without a stream, at a negative position or for count <= 0; otherwise reads the stream
  // at the reader's position and advances by what it delivered.
  int32_t Read(void* buffer, int32_t count) override;
  // Binds to a drive entry: ReadZero gives zeros of the entry's size without opening
  // anything; otherwise the entry's drive stream (paged when its class allows it). Size is
  // the stream's (0 without one).
  void SetDataInfo(TDataInfo* value) override;
  TDataStream* DataStream() const { return FRealData.get(); }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::unique_ptr<TDataStream> FRealData;
};

// Raised by ProcessJSON for a JSON value that is not an object.
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
};

enum TLoggingOutput : uint8_t { logtNone, logtOSDebugger, logtFile };

//     The JSON is trusted configuration (it names a log file readers write), never client
//     input.
class TImageOptions : public TObject {
 public:
  // Copies every field; the lists by content, the callback as it is.
  void Assign(const TImageOptions& source);
  // Fills the options from a JSON object text. Text that does not parse changes nothing; a
  // value that is not an object raises EInvalidCast; a member of the wrong type raises
  // Exception ("Invalid JSON field type. Expected string or array of strings." or "Invalid
  // type in JSON array. Expected string."), the members before it keeping their new values.
  void ProcessJSON(std::string_view instring);

  int32_t FSectorSize = -1;
  std::vector<std::string> FPasswords;
  std::vector<std::string> FSearchPath;
  std::vector<std::string> FSegmentFilenameList;
  int32_t FLoggingType = 0;
  TLoggingOutput FLoggingOutput = logtNone;
  std::string FLogFilename;
  int32_t FTestMode = 0;
  TOnProcError FOnError;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds
