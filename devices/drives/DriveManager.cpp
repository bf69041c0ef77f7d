#include "devices/drives/DriveManager.h"

#include <algorithm>
#include <charconv>

#include "devices/drives/DeviceEntry.h"
#include "entries/datainfo/OffsetStream.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/startup/Modules.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"
#include "foundation/system/UtilsEx.h"
#include "foundation/text/Text.h"
#include "foundation/text/UtilsStrings.h"
#include "foundation/trace/UDebug.h"
#include "platform/AsciiCase.h"
#include "platform/Threads.h"

namespace ds {
namespace {

// The formats from which a version stream carries the GUID and the serial number.
constexpr uint32_t kFirstGuidFormat = 8;
constexpr uint32_t kFirstSerialFormat = 18;

// Whether the record in stm_data carries a field first carried by first_format (every other
// stream than a version stream carries every field).
bool HasField(const TStream& stm_data, uint32_t first_format) {
  const auto format = VersionStreamFormat(stm_data);
  return !format || *format >= first_format;
}

void AppendLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendString(std::vector<uint8_t>& out, std::string_view text) {
  const std::string utf16 = Utf8ToUtf16LE(text);
  AppendLE(out, static_cast<uint32_t>(utf16.size()), 4);
  out.insert(out.end(), utf16.begin(), utf16.end());
}

// One string of the plain record at *pos; false when its count runs past the end.
bool DecodeString(ByteReader& r, size_t& pos, std::string& out) {
  if (!r.Has(pos, 4)) return false;
  const int32_t n = r.LEI32(pos);
  pos += 4;
  out.clear();
  if (n <= 0 || static_cast<size_t>(n) > r.size() - pos) return true;  // the count alone
  out = Utf16LEToUtf8(r.Bytes(pos, static_cast<size_t>(n) & ~size_t{1}));
  pos += static_cast<size_t>(n);
  return true;
}

// The user sections by kind.
struct UserKind {
  const ClassInfo& (*stub)();
  std::string_view section;
};
const UserKind kUserKinds[] = {
    {[]() -> const ClassInfo& { return TDriveDataEntImageStub::StaticClass(); }, "Images"},
    {[]() -> const ClassInfo& { return TDriveDataEntFolderStub::StaticClass(); }, "Folders"},
    {[]() -> const ClassInfo& { return TDriveDataEntRaidStub::StaticClass(); }, "Raid_Arrays"},
    {[]() -> const ClassInfo& { return TDriveDataEntNetworkStub::StaticClass(); },
     "Network Addresses"},
};

std::mutex g_factory_lock;                      // guards g_factory
std::unique_ptr<TDeviceDataFactory> g_factory;  // made on first use

void FinalizeDriveManagerModule() {
  std::scoped_lock lock(g_factory_lock);
  g_factory.reset();
}

void InitDriveManagerModule() { DeviceDataFactory(); }

}  // namespace

void RegisterDriveManagerModule() {
  RegisterModule(kDevicesModuleOrder + 10, InitDriveManagerModule, FinalizeDriveManagerModule);
}

namespace {

// Sets a metadata field only where the entry has none yet.
template <typename Set>
void SetIfNull(TMetaDataField* field, TDataEntry* entry, Set&& set) {
  if (field != nullptr && field->IsNull(entry)) set(field);
}

}  // namespace

// ---- The record ------------------------------------------------------------------------

std::vector<uint8_t> EncodeDriveRecord(const DriveRecord& record) {
  std::vector<uint8_t> out;
  out.push_back(record.device_type);
  AppendLE(out, record.storage_bus, 4);
  AppendLE(out, static_cast<uint64_t>(record.device_size), 8);
  out.push_back(record.access_mode);
  AppendLE(out, record.block_size, 4);
  for (const std::string* s : {&record.volume_name, &record.device_guid, &record.device_name,
                               &record.description, &record.os_type, &record.serial}) {
    AppendString(out, *s);
  }
  if (record.selected_extent) AppendLE(out, static_cast<uint32_t>(*record.selected_extent), 4);
  return out;
}

std::optional<DriveRecord> DecodeDriveRecord(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (!r.Has(0, kDriveRecordFixedBytes)) return std::nullopt;
  DriveRecord record;
  record.device_type = r.U8(0);
  record.storage_bus = r.LE32(1);
  record.device_size = r.LEI64(5);
  record.access_mode = r.U8(13);
  record.block_size = r.LE32(14);
  size_t pos = kDriveRecordFixedBytes;
  for (std::string* s : {&record.volume_name, &record.device_guid, &record.device_name,
                         &record.description, &record.os_type, &record.serial}) {
    if (!DecodeString(r, pos, *s)) return std::nullopt;
  }
  if (r.Has(pos, 4)) record.selected_extent = r.LEI32(pos);
  return record;
}

// ---- Descriptors and factory -------------------------------------------------------------

std::unique_ptr<TDriveDataEntBase> DriveEntryClassInfo::CreateEntry() const {
  return CreateInstanceOf<TDriveDataEntBase>(*this);
}

const DriveEntryClassInfo* AsDriveEntryClass(const ClassInfo* a_class) {
  if (a_class == nullptr || !a_class->InheritsFrom(TDriveDataEntBase::StaticClass())) {
    return nullptr;
  }
  return static_cast<const DriveEntryClassInfo*>(a_class);
}

TDeviceDataFactory& DeviceDataFactory() {
  std::scoped_lock lock(g_factory_lock);
  if (!g_factory) g_factory = std::make_unique<TDeviceDataFactory>();
  return *g_factory;
}

#define DS_DRIVE_CLASS(Name, Parent, Qualified)                                  \
  const DriveEntryClassInfo& Name::StaticClass() {                               \
    static const DriveEntryClassInfo info =                                      \
        MakeDriveEntryClassInfo<Name>(Qualified, #Name, &Parent::StaticClass()); \
    return info;                                                                 \
  }
DS_DRIVE_CLASS(TDriveDataEntBase, TDataInfo, "DriveManager.TDriveDataEntBase")
DS_DRIVE_CLASS(TDriveDataEntLocalDevice, TDriveDataEntBase, "DriveManager.TDriveDataEntLocalDevice")
DS_DRIVE_CLASS(TDriveDataEntLocalDevice_wExtents, TDriveDataEntLocalDevice,
               "DriveManager.TDriveDataEntLocalDevice_wExtents")
DS_DRIVE_CLASS(TDriveDataEntRaidStub, TDriveDataEntBase, "DriveManager.TDriveDataEntRaidStub")
DS_DRIVE_CLASS(TDriveDataEntFolderStub, TDriveDataEntBase, "DriveManager.TDriveDataEntFolderStub")
DS_DRIVE_CLASS(TDriveDataEntFileStub, TDriveDataEntBase, "DriveManager.TDriveDataEntFileStub")
DS_DRIVE_CLASS(TDriveDataEntStreamStub, TDriveDataEntBase, "DriveManager.TDriveDataEntStreamStub")
DS_DRIVE_CLASS(TDriveDataEntImageStub, TDriveDataEntBase, "DriveManager.TDriveDataEntImageStub")
DS_DRIVE_CLASS(TDriveDataEntNetworkStub, TDriveDataEntBase, "DriveManager.TDriveDataEntNetworkStub")
DS_DRIVE_CLASS(TDriveDataEntCDDVDStub, TDriveDataEntLocalDevice,
               "DriveManager.TDriveDataEntCDDVDStub")
DS_DRIVE_CLASS(TDriveDataEntPhysicalStub, TDriveDataEntLocalDevice_wExtents,
               "DriveManager.TDriveDataEntPhysicalStub")
DS_DRIVE_CLASS(TDriveDataEntLogicalStub, TDriveDataEntLocalDevice_wExtents,
               "DriveManager.TDriveDataEntLogicalStub")
DS_DRIVE_CLASS(TDriveDataEntShadowStub, TDriveDataEntLocalDevice_wExtents,
               "DriveManager.TDriveDataEntShadowStub")
#undef DS_DRIVE_CLASS

// ---- Base entry --------------------------------------------------------------------------

const DataReaderClassInfo* TDriveDataEntBase::DataReaderClass() {
  return &TDeviceReader::StaticClass();
}

std::unique_ptr<TDriveDataEntBase> TDriveDataEntBase::CreateFromOptions(TOptions* options,
                                                                        int32_t key_prefix) {
  throw Exception(std::string(kNotImplementedAtThisLevel));
}

void TDriveDataEntBase::Native_GetPartitionsOffsets(TDataStream* drv_stream,
                                                    std::vector<int64_t>& offsets,
                                                    std::vector<int64_t>& sizes) {
  offsets.clear();
  sizes.clear();
}

void TDriveDataEntBase::AddMetaData(TDataEntry* device_entry) {
  if (device_entry == nullptr) return;
  if (FStorageBus != 0 && MetaFieldStorageBus != nullptr) {
    MetaFieldStorageBus->SetAsCardinal(device_entry, FStorageBus);
  }
  SetIfNull(MetaFieldDeviceSizeBytes, device_entry,
            [&](TMetaDataField* f) { f->SetAsInt64(device_entry, FDeviceSize); });
  SetIfNull(MetaFieldDeviceVolumeName, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ddeDeviceVolumeName()); });
}

void TDriveDataEntBase::Assign(const TDataInfo* a_source) {
  TDataInfo::Assign(a_source);
  const auto* source = dynamic_cast<const TDriveDataEntBase*>(a_source);
  if (source == nullptr) return;
  SetddeDeviceType(source->ddeDeviceType());
  FStorageBus = source->FStorageBus;
  FDeviceSize = source->FDeviceSize;
  FAccessMode = source->FAccessMode;
  FBlockSize = source->FBlockSize;
  FDeviceVolumeName = source->FDeviceVolumeName;
  FDeviceGUID = source->FDeviceGUID;
}

void TDriveDataEntBase::CheckRecordFormat(const TStream& stm_data) const {
  RequireFormatHolds(stm_data, !FDeviceGUID.empty(), kFirstGuidFormat, "The device GUID");
}

void TDriveDataEntBase::SaveToStream(TStream& stm_data) {
  // The whole record of the kind is checked against the stream's format before a byte of it
  // is written: every kind's SaveToStream begins here.
  CheckRecordFormat(stm_data);
  TDataInfo::SaveToStream(stm_data);
  stm_data.WriteValue<uint8_t>(ddeDeviceType());
  stm_data.WriteValue<uint32_t>(FStorageBus);
  stm_data.WriteValue<int64_t>(FDeviceSize);
  stm_data.WriteValue<uint8_t>(FAccessMode);
  stm_data.WriteValue<uint32_t>(FBlockSize);
  WriteSaveStreamString(stm_data, FDeviceVolumeName);
  if (HasField(stm_data, kFirstGuidFormat)) WriteSaveStreamString(stm_data, FDeviceGUID);
}

void TDriveDataEntBase::LoadFromStream(TStream& stm_data) {
  TDataInfo::LoadFromStream(stm_data);
  RequireStreamRecord(stm_data, kDriveRecordFixedBytes, "drive entry");
  const auto type = stm_data.ReadValue<uint8_t>();
  const auto bus = stm_data.ReadValue<uint32_t>();
  const auto size = stm_data.ReadValue<int64_t>();
  const auto mode = stm_data.ReadValue<uint8_t>();
  const auto block = stm_data.ReadValue<uint32_t>();
  std::string volume = ReadStoredSaveStreamString(stm_data);
  std::string guid;
  if (HasField(stm_data, kFirstGuidFormat)) guid = ReadStoredSaveStreamString(stm_data);
  SetddeDeviceType(static_cast<TDeviceType>(type));
  FStorageBus = bus;
  FDeviceSize = size;
  FAccessMode = static_cast<TAccessMode>(mode);
  FBlockSize = block;
  FDeviceVolumeName = std::move(volume);
  FDeviceGUID = std::move(guid);
}

// ---- Local device ------------------------------------------------------------------------

char TDriveDataEntLocalDevice::ddeDriveLetter() const {
  switch (FDeviceType) {
    case devFloppy:
    case devLogical:
    case devRAM:
    case devRemovable:
    case devCD:
      return FDeviceDescription.empty() ? 0 : FDeviceDescription[0];
    default:
      return 0;
  }
}

void TDriveDataEntLocalDevice::AddMetaData(TDataEntry* device_entry) {
  TDriveDataEntBase::AddMetaData(device_entry);
  if (device_entry == nullptr) return;
  SetIfNull(MetaFieldDeviceType, device_entry,
            [&](TMetaDataField* f) { f->SetAsInteger(device_entry, ddeDeviceType()); });
  SetIfNull(MetaFieldDeviceName, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ddeDeviceName()); });
  SetIfNull(MetaFieldDeviceDescription, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ddeDeviceDescription()); });
  SetIfNull(MetaFieldOSType, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ddeOSType()); });
  SetIfNull(MetaFieldDeviceGUID, device_entry,
            [&](TMetaDataField* f) { f->SetAsString(device_entry, ddeDeviceGUID()); });
}

void TDriveDataEntLocalDevice::Assign(const TDataInfo* a_source) {
  TDriveDataEntBase::Assign(a_source);
  const auto* source = dynamic_cast<const TDriveDataEntLocalDevice*>(a_source);
  if (source == nullptr) return;
  FDeviceName = source->FDeviceName;
  SetddeDeviceType(source->ddeDeviceType());
  FDeviceDescription = source->FDeviceDescription;
  FOSType = source->FOSType;
  FSerialNumber = source->FSerialNumber;
  FVendorID = source->FVendorID;
  FProductID = source->FProductID;
  FProductRevision = source->FProductRevision;
}

void TDriveDataEntLocalDevice::CheckRecordFormat(const TStream& stm_data) const {
  TDriveDataEntBase::CheckRecordFormat(stm_data);
  RequireFormatHolds(stm_data, !FSerialNumber.empty(), kFirstSerialFormat, "The serial number");
}

void TDriveDataEntLocalDevice::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  WriteSaveStreamString(stm_data, FDeviceName);
  WriteSaveStreamString(stm_data, FDeviceDescription);
  WriteSaveStreamString(stm_data, FOSType);
  if (HasField(stm_data, kFirstSerialFormat)) WriteSaveStreamString(stm_data, FSerialNumber);
}

void TDriveDataEntLocalDevice::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  std::string name = ReadStoredSaveStreamString(stm_data);
  std::string description = ReadStoredSaveStreamString(stm_data);
  std::string os_type = ReadStoredSaveStreamString(stm_data);
  std::string serial;
  if (HasField(stm_data, kFirstSerialFormat)) serial = ReadStoredSaveStreamString(stm_data);
  FDeviceName = std::move(name);
  FDeviceDescription = std::move(description);
  FOSType = std::move(os_type);
  FSerialNumber = std::move(serial);
}

// ---- Local device with extents -------------------------------------------------------------

void TDriveDataEntLocalDevice_wExtents::SetInfo_Extents(std::unique_ptr<TDataStream>& dev) {
  if (!dev) return;
  dev->SetInfo();
  if (FSelectedExtent == -1) return;
  if (FSelectedExtent < 0 || FSelectedExtent >= FddeldExtents.Count()) {
    dev.reset();
    return;
  }
  auto window = std::make_unique<TOffsetStream1>(dev.release(), true);
  window->Init();
  window->SetOffset(FddeldExtents.ValueY(FSelectedExtent));
  window->SetSize(FddeldExtents.ValueZ(FSelectedExtent));
  dev = std::move(window);
}

void TDriveDataEntLocalDevice_wExtents::Assign(const TDataInfo* a_source) {
  TDriveDataEntLocalDevice::Assign(a_source);
  const auto* source = dynamic_cast<const TDriveDataEntLocalDevice_wExtents*>(a_source);
  if (source == nullptr) return;
  FLayer = source->FLayer;
  FddeldExtents.Copy(source->FddeldExtents);
  FSelectedExtent = source->FSelectedExtent;
  FddeldUseSPTIifAvailable = source->FddeldUseSPTIifAvailable;
  FState = source->FState;
}

void TDriveDataEntLocalDevice_wExtents::SaveToStream(TStream& stm_data) {
  TDriveDataEntLocalDevice::SaveToStream(stm_data);
  stm_data.WriteValue<int32_t>(FSelectedExtent);
}

void TDriveDataEntLocalDevice_wExtents::LoadFromStream(TStream& stm_data) {
  TDriveDataEntLocalDevice::LoadFromStream(stm_data);
  FSelectedExtent = stm_data.ReadValue<int32_t>();
}

// ---- Load thread -------------------------------------------------------------------------

const ClassInfo& TDriveManagerThread::StaticClass() {
  static const ClassInfo info{"DriveManager.TDriveManagerThread", "TDriveManagerThread",
                              &TObject::StaticClass(), nullptr};
  return info;
}

TDriveManagerThread::~TDriveManagerThread() {
  Cancel();
  WaitFor();
}

void TDriveManagerThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TDriveManagerThread::Execute() {
  FRunningId.store(std::this_thread::get_id());
  FHandle.store(CurrentThreadId());
  try {
    FDriveManager->RunLoad(*this);
  } catch (...) {
    // A kind that raises past its own handler ends the load; the finish still runs.
  }
  FHandle.store(-1);
  try {
    FDriveManager->FinishLoad(*this);
  } catch (...) {
  }
  FFinished.store(true);
}

void TDriveManagerThread::WaitFor() {
  if (!FThread.joinable()) return;
  if (IsCurrent()) return;  // the thread's own handler
  if (IsMainThread()) {
    while (!FFinished.load()) ProcessPendingMainThreadWork(10);
  }
  FThread.join();
}

std::string TDriveManagerThread::StrProgress() const {
  std::scoped_lock lock(FProgressLock);
  return FStrProgress;
}

void TDriveManagerThread::SetStrProgress(std::string value) {
  std::scoped_lock lock(FProgressLock);
  FStrProgress = std::move(value);
}

void TDriveManagerThread::Sync() {
  RunInMainThread([this] { FDriveManager->FireProgress(); });
}

// ---- Drive manager -----------------------------------------------------------------------

const ClassInfo& TDriveManager::StaticClass() {
  static const ClassInfo info{"DriveManager.TDriveManager", "TDriveManager",
                              &TObject::StaticClass(), nullptr};
  return info;
}

TDriveManager::TDriveManager(DeviceLayer& layer, TOptions* options)
    : FLayer(layer), FOptions(options) {}

TDriveManager::~TDriveManager() {
  FDestroying.store(true);
  if (FDriveManagerThread) {
    FDriveManagerThread->Cancel();
    FDriveManagerThread->WaitFor();
  }
  std::unique_ptr<TDriveManagerThread> thread;
  {
    std::scoped_lock lock(FThreadLock);
    thread = std::move(FDriveManagerThread);
  }
  thread.reset();
  ClearDrives();
}

TOptions* TDriveManager::Options() const {
  return FOptions != nullptr ? FOptions : GlobalOptions();
}

void TDriveManager::RegisterDeviceClass(const DriveEntryClassInfo& a_class) {
  if (FindClassFromStub(a_class) != nullptr) return;
  std::scoped_lock lock(FClassLock);
  FRegisteredDeviceClasses.push_back(&a_class);
}

void TDriveManager::UnRegisterDeviceClass(const DriveEntryClassInfo& a_class) {
  std::scoped_lock lock(FClassLock);
  std::erase(FRegisteredDeviceClasses, &a_class);
}

void TDriveManager::ClearDeviceClassRegister() {
  std::scoped_lock lock(FClassLock);
  FRegisteredDeviceClasses.clear();
}

const DriveEntryClassInfo* TDriveManager::FindClassFromStub(const ClassInfo& stub) const {
  std::scoped_lock lock(FClassLock);
  for (auto it = FRegisteredDeviceClasses.rbegin(); it != FRegisteredDeviceClasses.rend(); ++it) {
    if ((*it)->InheritsFrom(stub)) return *it;
  }
  return nullptr;
}

std::unique_ptr<TDriveDataEntBase> TDriveManager::CreateDriveEntry(const ClassInfo& stub) const {
  const DriveEntryClassInfo* found = FindClassFromStub(stub);
  return found != nullptr ? found->CreateEntry() : nullptr;
}

void TDriveManager::AddDrives() {
  if (FDriveManagerThread && FDriveManagerThread->IsCurrent()) {
    throw Exception("AddDrives called from the drive manager's own load");
  }
  if (FOnStart) FOnStart(this);
  // A load that still runs is stopped and waited for before the list is cleared, so that no
  // two threads ever fill the list.
  if (FDriveManagerThread) {
    FDriveManagerThread->Cancel();
    FDriveManagerThread->WaitFor();
  }
  ClearDrives();
  auto thread = std::make_unique<TDriveManagerThread>(this);
  TDriveManagerThread* started = thread.get();
  {
    std::scoped_lock lock(FThreadLock);
    FDriveManagerThread = std::move(thread);
  }
  FThreadFinished.store(false);
  started->Start();
}

void TDriveManager::Cancel() {
  std::scoped_lock lock(FThreadLock);
  if (FDriveManagerThread && !FThreadFinished.load()) FDriveManagerThread->Cancel();
}

void TDriveManager::WaitForLoad() {
  if (FDriveManagerThread) FDriveManagerThread->WaitFor();
}

std::string TDriveManager::Progress() const {
  std::scoped_lock lock(FThreadLock);
  return FDriveManagerThread ? FDriveManagerThread->StrProgress() : std::string();
}

int64_t TDriveManager::ThreadHandle() const {
  std::scoped_lock lock(FThreadLock);
  return FDriveManagerThread ? FDriveManagerThread->Handle() : -1;
}

bool TDriveManager::LoadTerminated() const {
  std::scoped_lock lock(FThreadLock);
  return FDriveManagerThread != nullptr && FDriveManagerThread->IsTerminated();
}

void TDriveManager::SetLoadProgress(std::string text) {
  std::scoped_lock lock(FThreadLock);
  if (FDriveManagerThread) FDriveManagerThread->SetStrProgress(std::move(text));
}

void TDriveManager::SyncLoad() {
  TDriveManagerThread* thread;
  {
    std::scoped_lock lock(FThreadLock);
    thread = FDriveManagerThread.get();
  }
  if (thread != nullptr && thread->IsCurrent()) {
    thread->Sync();
  }
}

void TDriveManager::FireProgress() {
  if (!FDestroying.load() && FOnProgress) FOnProgress(this);
}

void TDriveManager::FinishLoad(TDriveManagerThread& thread) {
  RunInMainThread([this, &thread] {
    if (!FDestroying.load() && FOnFinish) FOnFinish(&thread);
    FThreadFinished.store(true);
  });
}

void TDriveManager::RunLoad(TDriveManagerThread& thread) {
  NameCurrentThread("TDriveManagerThread");
  // Disks attached since the last load are found; names already given keep their devices.
  FLayer.names.Refresh();
  struct Kind {
    const ClassInfo& stub;
    std::string_view progress;  // empty: none
  };
  const Kind kinds[] = {
      {TDriveDataEntLogicalStub::StaticClass(), ""},
      {TDriveDataEntCDDVDStub::StaticClass(), "Scanning CD/DVD drives"},
      {TDriveDataEntPhysicalStub::StaticClass(), "Scanning physical drives"},
      {TDriveDataEntShadowStub::StaticClass(), "Scanning shadow copies"},
      {TDriveDataEntImageStub::StaticClass(), "Loading image "},
      {TDriveDataEntFolderStub::StaticClass(), "Loading folders"},
      {TDriveDataEntRaidStub::StaticClass(), "Loading RAID arrays"},
      {TDriveDataEntNetworkStub::StaticClass(), "Loading remote drives"},
  };
  std::vector<const ClassInfo*> classes;
  {
    TDeviceDataFactory& factory = DeviceDataFactory();
    classes.assign(factory.GetEnumerator().begin(), factory.GetEnumerator().end());
  }
  for (const ClassInfo* c : classes) {
    if (thread.IsTerminated() || FindClassFromStub(*c) == nullptr) continue;
    try {
      for (const Kind& kind : kinds) {
        if (!c->InheritsFrom(kind.stub)) continue;
        const bool logical = &kind.stub == &TDriveDataEntLogicalStub::StaticClass();
        const bool shadow = &kind.stub == &TDriveDataEntShadowStub::StaticClass();
        if ((logical && FUsePhysicalOnly) || (shadow && !FFindShadow)) break;
        if (!kind.progress.empty()) {
          thread.SetStrProgress(std::string(kind.progress));
          thread.Sync();
        }
        LoadUserFilesAndLocalDev(kind.stub);
        break;
      }
    } catch (...) {
      // A kind that fails to load is passed over; the walk goes on.
    }
  }
  thread.Sync();
}

void TDriveManager::LoadUserFilesAndLocalDev(const ClassInfo& device_class) {
  const DriveEntryClassInfo* registered = FindClassFromStub(device_class);
  if (registered == nullptr) return;
  if (device_class.InheritsFrom(TDriveDataEntLocalDevice::StaticClass())) {
    RemoveKind(device_class);
    registered->LocateLocalDrives(this);
    return;
  }
  for (const UserKind& kind : kUserKinds) {
    if (&kind.stub() != &device_class && !device_class.InheritsFrom(kind.stub())) continue;
    LoadUserSection(kind.stub(), *registered, kind.section);
    return;
  }
}

void TDriveManager::LoadUserSection(const ClassInfo& stub, const DriveEntryClassInfo& registered,
                                    std::string_view section) {
  TOptions* options = Options();
  if (options == nullptr) return;
  options->Open();
  try {
    RemoveKind(stub);
    CustomIniFile* ini = options->IniFile();
    if (ini != nullptr && ini->SectionExists(section)) {
      const int32_t count = ini->ReadInteger(section, section, 0);
      for (int32_t i = 0; i < count && !LoadTerminated(); ++i) {
        try {
          std::unique_ptr<TDriveDataEntBase> entry = registered.CreateFromOptions(options, i);
          if (!entry) continue;
          if (stub.InheritsFrom(TDriveDataEntImageStub::StaticClass()) ||
              &stub == &TDriveDataEntImageStub::StaticClass()) {
            SetLoadProgress("Loading image " + ExtractNameOnly(entry->ddeDeviceName()));
            SyncLoad();
          }
          AddDrive(std::move(entry));
        } catch (...) {
          // This index is passed over.
        }
      }
    }
    registered.TestConnections(this);
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
}

namespace {

// Puts a section back as it was before an entry began to save: the entry's values go, the
// others stay. Nothing where the store cannot list a section (the registry form, which cannot
// remove values either; what is left there lies beyond the count or is written over by the
// next entry).
void RestoreSection(CustomIniFile& ini, std::string_view section,
                    const std::optional<std::vector<std::pair<std::string, std::string>>>& before) {
  if (!before) return;
  ini.EraseSection(section);
  for (const auto& [name, value] : *before) ini.WriteString(section, name, value);
}

}  // namespace

std::vector<TUnsavedDrive> TDriveManager::SaveUserFiles() {
  std::vector<TUnsavedDrive> unsaved;
  TOptions* options = Options();
  if (options == nullptr) return unsaved;
  options->Open();
  try {
    CustomIniFile* ini = options->IniFile();
    for (const UserKind& kind : kUserKinds) {
      if (ini == nullptr || FindClassFromStub(kind.stub()) == nullptr) continue;
      ini->EraseSection(kind.section);
      int32_t saved = 0;
      {
        std::scoped_lock lock(FDrivesLock);
        for (const auto& entry : FDrives) {
          if (!entry->InheritsFrom(kind.stub())) continue;
          // An entry is saved whole or not at all: one that raises leaves none of its values,
          // is not counted, and is reported.
          const auto before = ini->ReadSectionValues(kind.section);
          std::string reason;
          try {
            entry->SaveToOptions(options, saved);
            ++saved;
            continue;
          } catch (const std::exception& e) {
            reason = e.what();
          } catch (...) {
            reason = "an unknown error";
          }
          RestoreSection(*ini, kind.section, before);
          unsaved.push_back({entry, std::string(kind.section), reason});
          Debugger().SendEvent("Drive not saved", fmt::format("[{}] \"{}\": {}", kind.section,
                                                              entry->ddeDeviceName(), reason));
        }
      }
      ini->WriteInteger(kind.section, kind.section, saved);
    }
  } catch (...) {
    options->Close();
    throw;
  }
  options->Close();
  return unsaved;
}

std::vector<std::shared_ptr<TDriveDataEntBase>> TDriveManager::Drives() const {
  std::scoped_lock lock(FDrivesLock);
  return FDrives;
}

int32_t TDriveManager::DriveCount() const {
  std::scoped_lock lock(FDrivesLock);
  return static_cast<int32_t>(FDrives.size());
}

std::shared_ptr<TDriveDataEntBase> TDriveManager::Drive(int32_t index) const {
  std::scoped_lock lock(FDrivesLock);
  if (index < 0 || static_cast<size_t>(index) >= FDrives.size()) return nullptr;
  return FDrives[static_cast<size_t>(index)];
}

void TDriveManager::AddDrive(std::shared_ptr<TDriveDataEntBase> entry) {
  if (!entry) return;
  std::scoped_lock lock(FDrivesLock);
  FDrives.push_back(std::move(entry));
}

void TDriveManager::ClearDrives() {
  std::vector<std::shared_ptr<TDriveDataEntBase>> old;
  {
    std::scoped_lock lock(FDrivesLock);
    old.swap(FDrives);
  }
}

void TDriveManager::RemoveImageRaidFolder(const TDriveDataEntBase* an_image) {
  std::scoped_lock lock(FDrivesLock);
  std::erase_if(FDrives, [&](const auto& e) { return e.get() == an_image; });
}

TDriveDataEntBase* TDriveManager::ReplaceDevice(const TDriveDataEntBase* old_device,
                                                std::shared_ptr<TDriveDataEntBase> new_device) {
  std::scoped_lock lock(FDrivesLock);
  std::erase_if(FDrives, [&](const auto& e) { return e.get() == old_device; });
  TDriveDataEntBase* result = new_device.get();
  if (new_device) FDrives.push_back(std::move(new_device));
  return result;
}

void TDriveManager::RemoveKind(const ClassInfo& stub) {
  std::scoped_lock lock(FDrivesLock);
  std::erase_if(FDrives, [&](const auto& e) { return e->InheritsFrom(stub); });
}

std::unique_ptr<TDeviceEntry> TDriveManager::RequestDriveEntry(const TDriveDataEntBase* a_device) {
  if (a_device == nullptr || a_device->ddeDeviceName().empty()) return nullptr;
  const auto* a_class = AsDriveEntryClass(&a_device->ClassType());
  std::unique_ptr<TDriveDataEntBase> clone = a_class ? a_class->CreateEntry() : nullptr;
  if (!clone) return nullptr;
  clone->Assign(a_device);
  const TDeviceType type = clone->ddeDeviceType();
  // A remote drive's connection test walks a manager; a device entry made here has none, so
  // the test is not run (it would walk nothing).
  const std::string name = (type == devTCPIP || type == devUDPNetwork)
                               ? a_device->ddeDeviceName()
                               : clone->ddeDeviceDescription();
  const int64_t size = clone->DataSize();
  auto entry = std::make_unique<TDeviceEntry>();
  entry->InitWithDrive(nullptr, std::move(clone), name);
  entry->SetLogicalSize(type == devLogicalImage ? 0 : size);
  entry->SetPhysicalSize(type == devLogicalImage ? 0 : size);
  return entry;
}

void TDriveManager::SetLocalAddresses(std::vector<std::string> ips, std::string host_name) {
  FLocalIPs = std::move(ips);
  FLocalHostName = std::move(host_name);
}

bool TDriveManager::IsPartOfSelectDrive(std::string_view path,
                                        const TDriveDataEntBase* a_drive) const {
  if (a_drive == nullptr || path.empty()) return false;
  const TDeviceType type = a_drive->ddeDeviceType();
  if (type == devDiskImage || type == devLogicalImage) return false;
  if (path.starts_with("\\\\")) {
    if (path.starts_with("\\\\127.\\")) return true;
    const std::vector<std::string> ips = FLocalIPs ? *FLocalIPs : GetLocalIPAddresses();
    for (const std::string& ip : ips) {
      if (!ip.empty() && path.starts_with("\\\\" + ip + "\\")) return true;
    }
    const std::string host = FLocalIPs ? FLocalHostName : GetLocalHostName();
    return !host.empty() && path.starts_with("\\\\" + host + "\\");
  }
  const char letter = AsciiUpper(path[0]);
  if (letter < 'A' || letter > 'Z') return false;
  const char drive_letter = a_drive->ddeDriveLetter();
  if (drive_letter != 0) {
    return AsciiUpper(drive_letter) == letter;
  }
  if (type != devPhysical) return false;
  const std::string name = a_drive->ddeDeviceName();
  constexpr std::string_view kPrefix = "\\\\.\\PHYSICALDRIVE";
  if (name.size() <= kPrefix.size() ||
      !AsciiEqualNoCase(std::string_view(name).substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  int32_t disk = -1;
  const char* first = name.data() + kPrefix.size();
  if (std::from_chars(first, name.data() + name.size(), disk).ec != std::errc()) return false;
  for (const auto& entry : Drives()) {
    const auto* ext = dynamic_cast<const TDriveDataEntLocalDevice_wExtents*>(entry.get());
    if (ext == nullptr) continue;
    const char l = ext->ddeDriveLetter();
    if (l == 0 || AsciiUpper(l) != letter) continue;
    for (int32_t i = 0; i < ext->ddeldEExtents().Count(); ++i) {
      if (ext->ddeldEExtents().ValueX(i) == disk) return true;
    }
  }
  return false;
}

}  // namespace ds
