#pragma once
// DriveManager: the drive entries (TDriveDataEntBase: a local volume, a physical disk, a
// shadow copy, a folder, a file, a stream, an image, a RAID set or a remote drive) and the
// drive manager that lists them. Entries are built by one thread; once in a manager's list an
// entry is only read. The manager is safe from any thread (see TDriveManager).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "entries/base/BaseEntry.h"
#include "foundation/containers/threelist.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/system/Sync.h"
#include "platform/Devices.h"

namespace ds {

class TDataEntry;
class TDeviceEntry;
class TDriveDataEntBase;
class TDriveManager;
class TImageOptions;
class TOptions;

// How a drive is read; one byte in the record.
enum TAccessMode : uint8_t {
  amWindows,
  amSPTI,
  amFile,
  amTCPIP,
  amUDPNetwork,
  amSWRaid,
  amHWRaid,
  amLogicalDevice,
};

// The message of CreateFromOptions on a class that does not implement it.
inline constexpr std::string_view kNotImplementedAtThisLevel =
    "Not implemented/relevant at this level";

// The drive-entry record (SaveToStream / LoadFromStream), little-endian, packed:
//    1  the data-info part: nothing outside a TPLSaveStream
//    2  u8   device type                         (TDeviceType)
//    3  u32  storage bus                         (Windows storage bus number)
//    4  i64  device size in bytes
//    5  u8   access mode                         (TAccessMode)
//    6  u32  block size
//    7  STR  volume name
//    8  STR  device GUID                         (version streams: only above format 7)
//    9  STR  device name                         local device
//   10  STR  device description                  local device
//   11  STR  OS type (file-system name)          local device
//   12  STR  serial number                       local device (version streams: above 17)
//   13  i32  selected extent, -1 the whole device   local device with extents
// STR is an i32 byte count and the text: UTF-16LE in every stream but a TPLSaveStream of
// format above 37, which carries UTF-8. A count that is not positive reads as an empty string
// and consumes the count only; in a stored record (LoadFromStream) a count cut off or running
// past the end raises Exception "Stream Data Invalid", as the fields after it would otherwise
// come from its text. A version stream carries the layout its format reads both ways: a save
// writes no field its format lacks and refuses (EPLInvalidStreamVersion, nothing written) an
// entry whose GUID or serial number that format cannot hold. The plain form of a logical volume is
// 46 bytes plus its strings; the stream server sends exactly that, and DecodeDriveRecord reads it
// from untrusted bytes, where a count past the end still reads as an empty string.
//
// The fields of the drive-entry record, as decoded from or encoded to its plain form.
struct DriveRecord {
  uint8_t device_type = devUnknown;
  uint32_t storage_bus = 0;
  int64_t device_size = 0;
  uint8_t access_mode = amWindows;
  uint32_t block_size = 0;
  std::string volume_name{}, device_guid{}, device_name{}, description{}, os_type{}, serial{};
  std::optional<int32_t> selected_extent{};  // absent: fewer than 4 bytes after field 12
  bool operator==(const DriveRecord&) const = default;
};
// The fixed bytes before the first string (fields 2 to 6).
inline constexpr size_t kDriveRecordFixedBytes = 18;

// The plain record (UTF-16LE strings, every field; field 13 when selected_extent is set).
std::vector<uint8_t> EncodeDriveRecord(const DriveRecord& record);
// Reads a plain record of a local device from untrusted bytes. nullopt when a fixed field or a
// string count runs past the end. A bad string count reads as an empty string (the count alone
// is consumed); an odd count gives its whole units; the selected extent is read when 4 bytes
// follow field 12, and anything after it is ignored.
std::optional<DriveRecord> DecodeDriveRecord(std::span<const uint8_t> bytes);

// The descriptor of a drive-entry class: the data-info class functions plus those of the
// drive entries. Build it with MakeDriveEntryClassInfo.
struct DriveEntryClassInfo : DataInfoClassInfo {
  std::unique_ptr<TDriveDataEntBase> (*create_from_options)(TOptions* options,
                                                            int32_t key_prefix) = nullptr;
  bool (*create_new_entries)(TDriveManager* drv_mgr,
                             std::vector<TDriveDataEntBase*>& list) = nullptr;
  bool (*locate_local_drives)(TDriveManager* drv_mgr) = nullptr;
  void (*test_connections)(TDriveManager* drv_mgr) = nullptr;
  void (*native_get_partitions_offsets)(TDataStream* drv_stream, std::vector<int64_t>& offsets,
                                        std::vector<int64_t>& sizes) = nullptr;

  std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                       int32_t key_prefix) const {
    return create_from_options(options, key_prefix);
  }
  bool CreateNewEntries(TDriveManager* drv_mgr, std::vector<TDriveDataEntBase*>& list) const {
    return create_new_entries(drv_mgr, list);
  }
  bool LocateLocalDrives(TDriveManager* drv_mgr) const { return locate_local_drives(drv_mgr); }
  void TestConnections(TDriveManager* drv_mgr) const { test_connections(drv_mgr); }
  void Native_GetPartitionsOffsets(TDataStream* drv_stream, std::vector<int64_t>& offsets,
                                   std::vector<int64_t>& sizes) const {
    native_get_partitions_offsets(drv_stream, offsets, sizes);
  }
  // A new entry of this class (its virtual constructor); null for an abstract class.
  std::unique_ptr<TDriveDataEntBase> CreateEntry() const;
};

// The drive-entry descriptor of a class, or null when a_class is no drive-entry class.
const DriveEntryClassInfo* AsDriveEntryClass(const ClassInfo* a_class);

template <typename T>
DriveEntryClassInfo MakeDriveEntryClassInfo(std::string_view qualified_name, std::string_view name,
                                            const ClassInfo* parent) {
  return DriveEntryClassInfo{MakeDataInfoClassInfo<T>(qualified_name, name, parent),
                             &T::CreateFromOptions,
                             &T::CreateNewEntries,
                             &T::LocateLocalDrives,
                             &T::TestConnections,
                             &T::Native_GetPartitionsOffsets};
}

// TDriveDataEntLocalDevice is the entry of a local device as the server sends it to clients;
// TDriveDataEntLocalDevice_wExtents adds the device's extents. One stub class per kind names
// the kind: the manager recognises kinds by the stubs their classes derive from. A drive-entry
// class is its descriptor (DriveEntryClassInfo); DeviceDataFactory()'s registration order (the
// base first) is the order in which a manager loads kinds.
//
// The drive entry as the drive manager holds it. Abstract: the device name, description and
// type come from the kinds.
class TDriveDataEntBase : public TDataInfo {
 public:
  TDriveDataEntBase() = default;

  // ---- Class functions ----
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  // The reader every drive entry hands out (TDeviceReader).
  static const DataReaderClassInfo* DataReaderClass();
  // Raises Exception kNotImplementedAtThisLevel.
  static std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                              int32_t key_prefix);
  // Asks the user for new entries; false here.
  static bool CreateNewEntries(TDriveManager* drv_mgr, std::vector<TDriveDataEntBase*>& list) {
    return false;
  }
  // Scans the machine for drives of this kind; false here.
  static bool LocateLocalDrives(TDriveManager* drv_mgr) { return false; }
  // Checks the entries of this kind in the manager (null: none); nothing here.
  static void TestConnections(TDriveManager* drv_mgr) {}
  // Empties both lists here.
  static void Native_GetPartitionsOffsets(TDataStream* drv_stream, std::vector<int64_t>& offsets,
                                          std::vector<int64_t>& sizes);

  // ---- Properties ----
  virtual char ddeDriveLetter() const { return 0; }
  virtual std::string ddeDeviceName() const = 0;
  virtual void SetddeDeviceName(std::string_view value) {}
  virtual std::string ddeDeviceDescription() const = 0;
  virtual void SetddeDeviceDescription(std::string_view value) = 0;
  virtual TDeviceType ddeDeviceType() const = 0;
  virtual void SetddeDeviceType(TDeviceType value) {}
  virtual std::string ddeOSType() const { return {}; }
  virtual void SetddeOSType(std::string_view value) {}
  virtual std::string ddeDeviceVolumeName() const { return FDeviceVolumeName; }
  virtual void SetddeDeviceVolumeName(std::string_view value) { FDeviceVolumeName = value; }
  virtual bool Editable() const { return false; }
  virtual std::string ddeDeviceSerialNumber() const { return {}; }
  virtual void SetddeDeviceSerialNumber(std::string_view value) {}
  virtual std::string ddeDeviceVendorID() const { return {}; }
  virtual void SetddeDeviceVendorID(std::string_view value) {}
  virtual std::string ddeDeviceProductID() const { return {}; }
  virtual void SetddeDeviceProductID(std::string_view value) {}
  virtual std::string ddeDeviceProductRevision() const { return {}; }
  virtual void SetddeDeviceProductRevision(std::string_view value) {}
  virtual std::string ddeDeviceGUID() const { return FDeviceGUID; }
  virtual void SetddeDeviceGUID(std::string_view value) { FDeviceGUID = value; }

  uint32_t ddeStorageBus() const { return FStorageBus; }
  void SetddeStorageBus(uint32_t value) { FStorageBus = value; }
  int64_t ddeDeviceSize() const { return FDeviceSize; }
  void SetddeDeviceSize(int64_t value) { FDeviceSize = value; }
  TAccessMode ddeAccessMode() const { return FAccessMode; }
  void SetddeAccessMode(TAccessMode value) { FAccessMode = value; }
  uint32_t ddeBlockSize() const { return FBlockSize; }
  void SetddeBlockSize(uint32_t value) { FBlockSize = value; }
  bool ReadZero() const { return FReadZero; }
  void SetReadZero(bool value) { FReadZero = value; }

  // ---- Operations ----
  virtual bool EditDrvEntry() { return false; }
  // The drive's stream, owned by the caller; null here.
  virtual std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) {
    return nullptr;
  }
  // Null here.
  virtual std::unique_ptr<TDataStream> RequestStream() { return nullptr; }
  // Attaches the drive's details to an evidence-tree entry as metadata: "Storage Bus"
  // whenever the bus is not 0; "Device Size (bytes)" and "Device Volume Name" only where the
  // entry has no value yet.
  virtual void AddMetaData(TDataEntry* device_entry);
  // Nothing here (the JSON object of the caller's library).
  virtual void AddMetaToJSON(void* json_object) {}
  // Nothing here.
  virtual void SaveToOptions(TOptions* options, int32_t key_prefix) {}

  // ---- Data info ----
  uint32_t BlockSize() const override { return FBlockSize; }
  void SetBlockSize(uint32_t value) override {}
  int64_t DataSize() const override { return FDeviceSize; }
  void SetDataSize(int64_t value) override {}
  std::string Description() const override { return ddeDeviceName(); }
  // The device type (through the setter), bus, size, access mode, block size, volume name and
  // GUID of a drive entry; not ReadZero.
  void Assign(const TDataInfo* a_source) override;
  // Fields 1 to 8, in the layout the stream's format reads: no GUID in a version stream
  // before format 8. Raises EPLInvalidStreamVersion before a byte is written when that layout
  // cannot hold a field the entry has (CheckRecordFormat).
  void SaveToStream(TStream& stm_data) override;
  // Fields 1 to 8. Raises EStreamError when a fixed field runs past the end.
  void LoadFromStream(TStream& stm_data) override;
  // Raises EPLInvalidStreamVersion when the record the stream's format reads cannot hold a
  // field this entry has: a device GUID before format 8 here. Each kind adds the fields of its
  // part.
  virtual void CheckRecordFormat(const TStream& stm_data) const;

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  uint32_t FStorageBus = 0;
  int64_t FDeviceSize = 0;
  std::string FDeviceVolumeName;
  std::string FDeviceGUID;
  bool FReadZero = false;
  TAccessMode FAccessMode = amWindows;
  uint32_t FBlockSize = 0;
};

// The drive entry of a local device.
class TDriveDataEntLocalDevice : public TDriveDataEntBase {
 public:
  TDriveDataEntLocalDevice() = default;
  // CreatewData: the device name set.
  explicit TDriveDataEntLocalDevice(std::string dev_name) : FDeviceName(std::move(dev_name)) {}

  // Null (not an error): local devices are found by scanning.
  static std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                              int32_t key_prefix) {
    return nullptr;
  }

  // The first character of the description for floppy, logical, RAM, removable and CD
  // drives (0 when the description is empty); 0 for every other type.
  char ddeDriveLetter() const override;
  std::string ddeDeviceName() const override { return FDeviceName; }
  void SetddeDeviceName(std::string_view value) override { FDeviceName = value; }
  std::string ddeDeviceDescription() const override { return FDeviceDescription; }
  void SetddeDeviceDescription(std::string_view value) override { FDeviceDescription = value; }
  TDeviceType ddeDeviceType() const override { return FDeviceType; }
  void SetddeDeviceType(TDeviceType value) override { FDeviceType = value; }
  std::string ddeOSType() const override { return FOSType; }
  void SetddeOSType(std::string_view value) override { FOSType = value; }
  std::string ddeDeviceSerialNumber() const override { return FSerialNumber; }
  void SetddeDeviceSerialNumber(std::string_view value) override { FSerialNumber = value; }
  std::string ddeDeviceVendorID() const override { return FVendorID; }
  void SetddeDeviceVendorID(std::string_view value) override { FVendorID = value; }
  std::string ddeDeviceProductID() const override { return FProductID; }
  void SetddeDeviceProductID(std::string_view value) override { FProductID = value; }
  std::string ddeDeviceProductRevision() const override { return FProductRevision; }
  void SetddeDeviceProductRevision(std::string_view value) override { FProductRevision = value; }

  // The base metadata, then "Device Type", "Device Name", "Device Description", "OS Type" and
  // "Device GUID", each only where the entry has no value yet.
  void AddMetaData(TDataEntry* device_entry) override;
  // The base part, then name, type, description, OS type, serial, vendor, product, revision.
  void Assign(const TDataInfo* a_source) override;
  // Fields 1 to 12; no serial number in a version stream before format 18.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  // The base's check, and a serial number before format 18.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  TDeviceType FDeviceType = devUnknown;
  std::string FDeviceDescription;
  std::string FOSType;
  std::string FSerialNumber;
  std::string FVendorID, FProductID, FProductRevision;
  std::string FDeviceName;
};

// A local device with its disk extents (disk number, start byte, length).
class TDriveDataEntLocalDevice_wExtents : public TDriveDataEntLocalDevice {
 public:
  TDriveDataEntLocalDevice_wExtents() = default;
  // CreatewData: the device name and the pass-through flag.
  TDriveDataEntLocalDevice_wExtents(std::string dev_name, bool use_spti_if_available)
      : TDriveDataEntLocalDevice(std::move(dev_name)),
        FddeldUseSPTIifAvailable(use_spti_if_available) {}

  // Opens the stream (SetInfo) and narrows it to the selected extent: -1 keeps the whole
  // device; 0 .. count - 1 gives an offset stream over that extent owning the device; any
  // other value frees the stream and leaves dev null.
  void SetInfo_Extents(std::unique_ptr<TDataStream>& dev);

  // The local-device part, then a copy of the extents, the selected extent, the pass-through
  // flag and the state.
  void Assign(const TDataInfo* a_source) override;
  // Fields 1 to 13.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;

  TThreeList& ddeldEExtents() { return FddeldExtents; }
  const TThreeList& ddeldEExtents() const { return FddeldExtents; }
  int32_t ddeldESelectedExtent() const { return FSelectedExtent; }
  void SetddeldESelectedExtent(int32_t value) { FSelectedExtent = value; }
  bool ddeldUseSPTIifAvailable() const { return FddeldUseSPTIifAvailable; }
  void SetddeldUseSPTIifAvailable(bool value) { FddeldUseSPTIifAvailable = value; }
  uint8_t ddeState() const { return FState; }
  void SetddeState(uint8_t value) { FState = value; }
  // The device layer the entry's device opens through (not part of the record; copied by
  // Assign); the Linux layer unless a scan over another layer made the entry.
  DeviceLayer& Layer() const { return FLayer != nullptr ? *FLayer : DefaultDeviceLayer(); }
  void SetLayer(DeviceLayer* value) { FLayer = value; }

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  DeviceLayer* FLayer = nullptr;  // not owned; null: the Linux layer
  TThreeList FddeldExtents;
  int32_t FSelectedExtent = -1;
  bool FddeldUseSPTIifAvailable = false;
  uint8_t FState = 0;
};

// The stubs: they hold nothing and name a kind. A class name and a base class cannot stand in
// parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DS_DRIVE_STUB(Name, Parent)                                                 \
  class Name : public Parent {                                                      \
   public:                                                                          \
    using Parent::Parent;                                                           \
    static const DriveEntryClassInfo& StaticClass();                                \
    const DriveEntryClassInfo& ClassType() const override { return StaticClass(); } \
  };
// NOLINTEND(bugprone-macro-parentheses)
DS_DRIVE_STUB(TDriveDataEntRaidStub, TDriveDataEntBase)
DS_DRIVE_STUB(TDriveDataEntFolderStub, TDriveDataEntBase)
DS_DRIVE_STUB(TDriveDataEntFileStub, TDriveDataEntBase)
DS_DRIVE_STUB(TDriveDataEntStreamStub, TDriveDataEntBase)
DS_DRIVE_STUB(TDriveDataEntImageStub, TDriveDataEntBase)
DS_DRIVE_STUB(TDriveDataEntCDDVDStub, TDriveDataEntLocalDevice)
DS_DRIVE_STUB(TDriveDataEntPhysicalStub, TDriveDataEntLocalDevice_wExtents)
DS_DRIVE_STUB(TDriveDataEntLogicalStub, TDriveDataEntLocalDevice_wExtents)
DS_DRIVE_STUB(TDriveDataEntShadowStub, TDriveDataEntLocalDevice_wExtents)
#undef DS_DRIVE_STUB

// The kind of remote drives; the remote-drive entry implements the three operations.
class TDriveDataEntNetworkStub : public TDriveDataEntBase {
 public:
  virtual std::string GetIpAddressPort() const = 0;
  virtual std::string GetRemoteDeviceName() const = 0;
  virtual void SetRemoteDeviceName(std::string_view value) = 0;
  std::string IpAddressPort() const { return GetIpAddressPort(); }

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }
};

// The drive-entry class factory: a static factory whose base is TDriveDataEntBase. Each
// drive-entry module registers its concrete classes at start-up.
class TDeviceDataFactory : public TPLClassFactory {
 public:
  TDeviceDataFactory() : TPLClassFactory(TDriveDataEntBase::StaticClass(), false) {}
};
// The process-wide factory, made on first use; freed when the devices module finishes.
// Registration happens at start-up; later uses only read.
TDeviceDataFactory& DeviceDataFactory();

// ---- The drive manager ---------------------------------------------------------------

class TDriveManager;

// The load thread of a drive manager. Owned by the manager and joined by it, never freed
// while it runs.
class TDriveManagerThread : public TObject {
 public:
  explicit TDriveManagerThread(TDriveManager* drive_manager) : FDriveManager(drive_manager) {}
  ~TDriveManagerThread() override;

  void Start();
  // Asks the thread to stop; the scans look between devices.
  void Cancel() { FTerminated.store(true); }
  bool IsTerminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  // Waits for the thread to end; on the main thread it runs the main thread's queued work
  // meanwhile, so a thread waiting for the main thread always gets it.
  void WaitFor();
  // The current progress text. Safe from any thread.
  std::string StrProgress() const;
  void SetStrProgress(std::string value);
  // Runs the manager's progress notification on the main thread and waits for it.
  void Sync();
  // True on the thread itself.
  bool IsCurrent() const { return FRunningId.load() == std::this_thread::get_id(); }
  // The kernel id of the thread while it runs, -1 otherwise.
  int64_t Handle() const { return FHandle.load(); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void Execute();

  TDriveManager* FDriveManager;  // the owner
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};  // Execute and the finish handler have returned
  std::atomic<int64_t> FHandle{-1};
  std::atomic<std::thread::id> FRunningId{};  // set by the thread itself when it starts
  mutable std::mutex FProgressLock;           // guards FStrProgress
  std::string FStrProgress;
  std::thread FThread;  // joined by WaitFor and the destructor
};

// A user-added entry that SaveUserFiles could not store.
struct TUnsavedDrive {
  std::shared_ptr<TDriveDataEntBase> entry;
  std::string section;  // its kind's section: "Images", "Folders", ...
  std::string reason;   // the store's message
};

// The list of drive entries an application offers, loaded on a thread of its own.
//
// Safe from any thread: the list is guarded by its monitor, and Drives() hands out a snapshot
// of shared entries, so the server may answer from it while the load thread appends (a
// reader keeps the entries it holds alive even when the list is cleared). AddDrives, Cancel
// and the destructor are for the owner's thread. OnProgress and OnFinish run on the main
// thread (at once on the load thread while no main loop runs, so nothing waits for a loop
// that never comes); they must not call AddDrives.
class TDriveManager : public TObject {
 public:
  // options: the store of the user kinds and the drive options; null takes GlobalOptions()
  // at each use.
  explicit TDriveManager(DeviceLayer& layer = DefaultDeviceLayer(), TOptions* options = nullptr);
  // Cancels and joins a running load, then frees the lists; fires no events meanwhile.
  ~TDriveManager() override;
  TDriveManager(const TDriveManager&) = delete;
  TDriveManager& operator=(const TDriveManager&) = delete;

  // ---- Classes ----
  // Appends a_class unless FindClassFromStub already finds it or a descendant of it.
  void RegisterDeviceClass(const DriveEntryClassInfo& a_class);
  void UnRegisterDeviceClass(const DriveEntryClassInfo& a_class);
  void ClearDeviceClassRegister();
  // The class registered last that is the stub or derives from it; null when none.
  const DriveEntryClassInfo* FindClassFromStub(const ClassInfo& stub) const;
  std::unique_ptr<TDriveDataEntBase> CreateDriveEntry(const ClassInfo& stub) const;

  // ---- Loading ----
  // OnStart, then cancels and waits for a running load, clears the list and starts a new
  // load thread.
  void AddDrives();
  // Asks a running load to stop.
  void Cancel();
  // Waits until the current load has ended (draining the main thread's queue when called
  // there); nothing when none runs.
  void WaitForLoad();
  std::string Progress() const;
  bool ThreadFinished() const { return FThreadFinished.load(); }
  // The load thread's kernel id while it runs, else -1.
  int64_t ThreadHandle() const;
  // True when the running load was asked to stop.
  bool LoadTerminated() const;
  // The load thread's progress text and notification (for the scans); nothing without one.
  void SetLoadProgress(std::string text);
  void SyncLoad();
  // Loads one kind (the load thread's step; also for tests).
  void LoadUserFilesAndLocalDev(const ClassInfo& device_class);
  // Writes the user-added entries (images, folders, RAID arrays, remote drives) to their
  // sections of the options, each section's count beside them. An entry whose values cannot
  // be stored leaves none of them behind and is not counted; the others are saved. The entries
  // left out, with their reasons (also sent to the debug trace).
  std::vector<TUnsavedDrive> SaveUserFiles();

  // ---- The list ----
  // A snapshot of the entries, in list order.
  std::vector<std::shared_ptr<TDriveDataEntBase>> Drives() const;
  int32_t DriveCount() const;
  // The entry at index, or null.
  std::shared_ptr<TDriveDataEntBase> Drive(int32_t index) const;
  // Appends an entry under the list's monitor.
  void AddDrive(std::shared_ptr<TDriveDataEntBase> entry);
  void ClearDrives();
  void RemoveImageRaidFolder(const TDriveDataEntBase* an_image);
  // Removes old_device when it is listed and appends new_device at the end; returns it.
  TDriveDataEntBase* ReplaceDevice(const TDriveDataEntBase* old_device,
                                   std::shared_ptr<TDriveDataEntBase> new_device);
  // Removes every entry of the kind.
  void RemoveKind(const ClassInfo& stub);
  // The evidence-tree root entry for a drive entry (a clone of it); null for null or an entry
  // without a device name.
  std::unique_ptr<TDeviceEntry> RequestDriveEntry(const TDriveDataEntBase* a_device);
  // Whether a path lies on a_drive.
  bool IsPartOfSelectDrive(std::string_view drive_letter_and_partial_path,
                           const TDriveDataEntBase* a_drive) const;

  // ---- Settings and events ----
  DeviceLayer& Layer() const { return FLayer; }
  // The options given at creation, else GlobalOptions(); may be null.
  TOptions* Options() const;
  bool FindShadow() const { return FFindShadow; }
  void SetFindShadow(bool value) { FFindShadow = value; }
  bool UseSPTIifAvailable() const { return FUseSPTIifAvailable; }
  void SetUseSPTIifAvailable(bool value) { FUseSPTIifAvailable = value; }
  bool UsePhysicalOnly() const { return FUsePhysicalOnly; }
  void SetUsePhysicalOnly(bool value) { FUsePhysicalOnly = value; }
  const std::string& ImageFilter() const { return FImageFilter; }
  void SetImageFilter(std::string value) { FImageFilter = std::move(value); }
  void SetOnStart(TNotifyEvent value) { FOnStart = std::move(value); }
  void SetOnProgress(TNotifyEvent value) { FOnProgress = std::move(value); }
  void SetOnFinish(TNotifyEvent value) { FOnFinish = std::move(value); }
  void SetOnDriveFound(TNotifyEvent value) { FOnDriveFound = std::move(value); }
  void SetOnFatalDriveReadError(TNotifyEvent value) { FDMOnFatalDriveReadError = std::move(value); }
  // For the local kinds' tests of the machine's addresses; the real ones by default.
  void SetLocalAddresses(std::vector<std::string> ips, std::string host_name);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  friend class TDriveManagerThread;
  // The load thread's body.
  void RunLoad(TDriveManagerThread& thread);
  void FireProgress();
  void FinishLoad(TDriveManagerThread& thread);
  void LoadUserSection(const ClassInfo& stub, const DriveEntryClassInfo& registered,
                       std::string_view section);

  DeviceLayer& FLayer;
  TOptions* FOptions;
  TNotifyEvent FOnProgress, FOnDriveFound, FOnFinish, FOnStart, FDMOnFatalDriveReadError;
  mutable std::mutex FClassLock;  // guards FRegisteredDeviceClasses
  std::vector<const DriveEntryClassInfo*> FRegisteredDeviceClasses;
  mutable Monitor FDrivesLock;  // the list's monitor; guards FDrives
  std::vector<std::shared_ptr<TDriveDataEntBase>> FDrives;
  std::unique_ptr<TDriveManagerThread> FDriveManagerThread;  // the owner's thread only
  mutable std::mutex FThreadLock;  // guards the pointer for readers on other threads
  std::atomic<bool> FThreadFinished{true};
  std::atomic<bool> FDestroying{false};
  bool FFindShadow = false;
  bool FUseSPTIifAvailable = false;
  bool FUsePhysicalOnly = false;
  std::string FImageFilter;
  std::optional<std::vector<std::string>> FLocalIPs;
  std::string FLocalHostName;
};

// Makes the device-data factory at start-up and frees it at shut-down. Called by the library's
// start-up (RegisterXModules), before InitModules.
void RegisterDriveManagerModule();

}  // namespace ds
