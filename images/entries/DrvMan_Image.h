#pragma once
// DrvMan_Image: an image file in the drive list (TDriveDataEntImage). Each RequestDriveStream
// detects the type and hands out a new, opened reader, or null (LastOpenStatus says why). An
// entry is built by one thread; RequestDriveStream and RequestStream are safe from any thread.
//   auto entry = TDriveDataEntImage::CreatewData("/cases/7/disk.001", nullptr);
//   std::unique_ptr<TDataStream> disk = entry->RequestDriveStream(nullptr);
//   if (!disk) log(entry->LastOpenStatus().message);   // why it did not open
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Base.h"
#include "foundation/system/Sync.h"
#include "images/core/FileImageStream.h"
#include "images/core/ImageReaderRegistry.h"
#include "images/core/MemberImages.h"

namespace ds {

class TDriveDataEntImage;

// procedure(Device, stmImage): called before a reader is opened.
using TOnDriveDataEntImageEvent =
    std::function<void(TDriveDataEntImage* device, TSegmentedFileImageStream* stm_image)>;
// Lets the user pick image files, starting at start_file; an empty list when cancelled. The
// application installs one (a dialog); without one no file is picked.
using TImageFilePicker = std::function<std::vector<std::string>(const std::string& start_file)>;
void SetImageFilePicker(TImageFilePicker picker);
// Shows a message to the user ("File format not supported."). Without one the message goes
// to the debug trace.
using TImageUserMessage = std::function<void(const std::string& text)>;
void SetImageUserMessage(TImageUserMessage show);

inline constexpr std::string_view kImagesSection = "Images";
inline constexpr std::string_view kFormatNotSupported = "File format not supported.";

// The text of the "Image Type" metadata field of an image type ("" for types without one).
std::string ImageTypeText(uint8_t image_type);

// An image file the user added to the drive list. The entry detects the image's type
// (ImageDetection.h), asks the reader registry (ImageFormats.h) for the reader of that type and
// hands out a new, opened reader for every RequestDriveStream; raw CD images come back wrapped
// in a TRawCDStream. Options keep the entries in section "Images" ("Image<N>" the name,
// "Image<N>sz" the size as decimal text).
//
// A reader is never handed out unless its init status is 0: the caller gets null, and the
// entry keeps the status and its text (LastOpenStatus). A reader that keeps a cache in the
// entry (ImageEntryCache: the E01 and Ex01 families) needs the entry alive as long as the
// reader.
//
// Record: fields 1 to 8 of the drive-entry record, then logical flag (u8), image type (u8),
// file count (i32; absent in version streams of format 24 or below) and the image name as a
// string field. A loaded name is only a name: the entry opens it read-only, and only while it
// is a regular file.
//
// Readers whose members are images (concatenated sets, RAID members) make entries of this
// class through MemberImage (images/core/MemberImages.h), which this entry implements.
class TDriveDataEntImage : public TDriveDataEntImageStub,
                           public ImageEntryCache,
                           public MemberImage {
 public:
  // Create: no cache, access mode amFile, storage bus 0, file count 0.
  TDriveDataEntImage() { FAccessMode = amFile; }
  ~TDriveDataEntImage() override;

  // CreatewData: an entry for image_name, opened once to learn size, block size (in_options'
  // FSectorSize when above 0), type and file count. An image that does not open leaves the
  // name empty (the entry is unusable) and nothing else set.
  static std::unique_ptr<TDriveDataEntImage> CreatewData(const std::string& image_name,
                                                         TImageOptions* in_options);
  // What CreatewData does to its new entry.
  void OpenOnce(const std::string& image_name, TImageOptions* in_options) override;

  // The entry of "Image" + key_prefix in section "Images" when that file exists, else null;
  // a stored size ("Image<N>sz") above 0 replaces the measured one.
  static std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                              int32_t key_prefix);
  // Asks the picker for files. A file the manager lists already goes into list; a new file
  // that exists gets an entry that joins the manager and list, and "LASTImage" takes its
  // name. True when an entry was made.
  static bool CreateNewEntries(TDriveManager* drv_mgr, std::vector<TDriveDataEntBase*>& list);

  std::string ddeDeviceName() const override { return fImageName; }
  // The image's file name without its folder.
  std::string ddeDeviceDescription() const override;
  void SetddeDeviceDescription(std::string_view value) override {}
  TDeviceType ddeDeviceType() const override { return fIsLogical ? devLogicalImage : devDiskImage; }
  void SetddeDeviceType(TDeviceType value) override {}
  std::string ddeDeviceVolumeName() const override { return fImageName; }
  void SetddeDeviceVolumeName(std::string_view value) override {}
  // True when the first ".PLC" (any case) of the name ends it: a concatenation description.
  bool Editable() const override;
  bool EditDrvEntry() override { return false; }

  // A new reader of the image, opened, owned by the caller; null for a missing file, a type
  // without reader, or a reader whose init status is not 0 (see LastOpenStatus).
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  // A new reader chosen the same way, bound to the entry but not opened (raw CD images come
  // back opened and wrapped, as their wrapper needs the size); null as above, and for type
  // 33 (OCB).
  std::unique_ptr<TDataStream> RequestStream() override;

  // The base metadata, then "Device Serial Number", "Original Filename", "Image Type" and
  // "IsLogical" where empty, then the image's own case information (images/formats/ImageFormats.h).
  void AddMetaData(TDataEntry* device_entry) override;
  // json_object is a JsonWriter inside an object: "Image Type", "Device SerialNumber" (when
  // not empty), then the image's own case information.
  void AddMetaToJSON(void* json_object) override;
  // "Image" + key_prefix (the name) and "Image" + key_prefix + "sz" (the size, decimal text).
  void SaveToOptions(TOptions* options, int32_t key_prefix) override;

  // The base part, then name, logical flag, type, file count and ReadTree of an image entry.
  void Assign(const TDataInfo* a_source) override;
  // After the drive-entry record: logical flag, image type, file count (not in version
  // streams of format 24 or below), image name.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  // The drive entry's check, and a file count other than 0 before format 25.
  void CheckRecordFormat(const TStream& stm_data) const override;

  const std::string& ImageName() const override { return fImageName; }
  void SetImageName(std::string value) override { fImageName = std::move(value); }
  int64_t ImageSize() const override { return ddeDeviceSize(); }
  bool IsLogical() const { return fIsLogical; }
  uint8_t ImageType() const { return fImageType; }
  int32_t FilesCount() const { return FFileImageCount; }
  bool ReadTree() const { return FReadTree; }
  // A reader's cache kept with the entry (owned; null when none). Readers use it under Lock().
  TObject* CacheData() const override { return FCacheData.get(); }
  void SetCacheData(std::unique_ptr<TObject> value) override { FCacheData = std::move(value); }
  const TOnDriveDataEntImageEvent& OnBeforeOpen() const { return FOnBeforeOpen; }
  void SetOnBeforeOpen(TOnDriveDataEntImageEvent value) { FOnBeforeOpen = std::move(value); }
  // The entry's monitor, re-entrant: held while a reader is bound and opened.
  Monitor& Lock() const override { return FMonitor; }
  // Why the last RequestDriveStream or RequestStream gave null (code 0 after success, with
  // a message only when a segment of the opened image is refused: which one and why).
  ImageOpenStatus LastOpenStatus() const override;

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // Steps shared by both requests: the type and its reader, or null (with the status set).
  // detected_type, when given, receives the type detection found (itUnknown included) once
  // detection has run.
  std::unique_ptr<TDataStream> MakeReader(bool for_drive_stream, TImageOptions* in_options,
                                          uint8_t* detected_type = nullptr);
  std::unique_ptr<TDataStream> OpenRawCD(uint8_t image_type);
  void SetOpenStatus(uint32_t code, std::string message);

  std::string fImageName;
  bool fIsLogical = false;
  uint8_t fImageType = 0;
  int32_t FFileImageCount = 0;
  std::unique_ptr<TObject> FCacheData;
  bool FReadTree = false;
  TOnDriveDataEntImageEvent FOnBeforeOpen;
  mutable Monitor FMonitor;  // guards FCacheData while readers use it, fIsLogical and FOpenStatus
  ImageOpenStatus FOpenStatus;
};

namespace drvman_image {

// The module also has its own file and stream entries (drvman_image::TDriveDataEntFile and
// drvman_image::TDriveDataEntStream): the classes of DrvMan_Base under this module's name, so
// records written with them load as them. The factory lists them as File, Image, Stream.

// The file entry of DrvMan_Base under this module's name.
class TDriveDataEntFile : public ds::TDriveDataEntFile {
 public:
  using ds::TDriveDataEntFile::TDriveDataEntFile;
  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }
};

// The stream entry of DrvMan_Base under this module's name.
class TDriveDataEntStream : public ds::TDriveDataEntStream {
 public:
  using ds::TDriveDataEntStream::TDriveDataEntStream;
  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace drvman_image
// Registers the image, file and stream drive kinds with the device-data factory at start-up. Called
// by the library's start-up (RegisterXModules), before InitModules.
void RegisterImageDrivesModule();

}  // namespace ds
