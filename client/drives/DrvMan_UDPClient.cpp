/*
 * Makes a drive on a remote stream server into a drive-manager entry, and keeps its settings in
 * the options file and in saved streams. The server is asked for the drive's details through a
 * stream collector, and the drive's data is read through a TUDPDataStreamClient. Each entry shares
 * an FChanged block, guarded by its own lock, with the streams it opens: the address a stream saw
 * the server move to, the last error, and the recorded details of the drive the entry stands for.
 * CheckDrive compares each new set of details with that record and refuses another drive;
 * FetchRemoteDevice, TakeDrive, CreateWithData and RequestDriveStream fill the record, while
 * SetRemoteDeviceName and LoadFromStream clear it. The dialog and the client setup are
 * process-wide and are copied out under one mutex before use.
 */
#include "client/drives/DrvMan_UDPClient.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/datastreams/DataReader.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/startup/Modules.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Devices.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {
namespace {

Mutex g_dialog_lock;  // taken alone; the dialog runs outside it
// Empty until the window library installs a dialog; EditDrvEntry and CreateNewEntries then give
// false.
RemoteDriveDialog g_dialog DS_GUARDED_BY(g_dialog_lock);
StreamClientSetup g_setup DS_GUARDED_BY(g_dialog_lock);

void InitUDPClientModule() {
  DeviceDataFactory().RegisterClass(&TDriveDataUDPNetwork::StaticClass());
}

}  // namespace

void RegisterUDPClientModule() {
  RegisterModule(kDevicesModuleOrder + 40, InitUDPClientModule, nullptr);
}

namespace {

// Builds the option key of one entry: Key(3, "IpAddr") gives "NetUDP3IpAddr".
std::string Key(int32_t key_prefix, std::string_view name) {
  return "NetUDP" + std::to_string(key_prefix) + std::string(name);
}

// Opens the options for the life of the object.
class OpenOptions {
 public:
  // Close runs on every way out of the scope, including the early returns on a null ini in
  // CreateFromOptions and SaveToOptions.
  explicit OpenOptions(TOptions* options) : FOptions(options) { FOptions->Open(); }
  ~OpenOptions() { FOptions->Close(); }
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
  CustomIniFile* Ini() const { return FOptions->IniFile(); }

 private:
  TOptions* FOptions;
};

// Accepts only text that is wholly one decimal number: "42" and "-5" parse, while "", " 5", "+5"
// and "12ab" give nullopt.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Removes every "\\.\" first, then any remaining backslash and colon: "\\.\PhysicalDrive0" gives
// "PhysicalDrive0", and "C:\" gives "C".
std::string TDriveDataUDPNetworkOptions::SafeRemoteDeviceName() const {
  std::string name = RemoteDeviceName;
  for (size_t at; (at = name.find("\\\\.\\")) != std::string::npos;) name.erase(at, 4);
  std::erase(name, '\\');
  std::erase(name, ':');
  return name;
}

// The value comes back only when it equals one of UDPPacketSizes. Anything else gives
// kMaxPacketSize, including 0 (the options default for a missing key) and negatives, which never
// equal an unsigned size.
uint32_t CheckedPacketSize(int64_t value) {
  for (const uint32_t p : UDPPacketSizes) {
    if (value == p) return p;
  }
  return kMaxPacketSize;
}

void SetRemoteDriveDialog(RemoteDriveDialog dialog) {
  MutexLock lock(g_dialog_lock);
  g_dialog = std::move(dialog);
}

void SetRemoteDriveClientSetup(const StreamClientSetup& setup) {
  MutexLock lock(g_dialog_lock);
  g_setup = setup;
}

// Returns a copy, so the caller uses it after the lock is released.
StreamClientSetup RemoteDriveClientSetup() {
  MutexLock lock(g_dialog_lock);
  return g_setup;
}

// Built once, on first call. TestConnections compares entries' class info by this object's
// address.
const DriveEntryClassInfo& TDriveDataUDPNetwork::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataUDPNetwork>(
      "DrvMan_UDPClient.TDriveDataUDPNetwork", "TDriveDataUDPNetwork",
      &TDriveDataEntNetworkStub::StaticClass());
  return info;
}

TDriveDataUDPNetwork::TDriveDataUDPNetwork() {
  FAccessMode = amUDPNetwork;
  FStorageBus = kUDPNetworkStorageBus;
  // Zero means the size is unknown; CheckDrive compares no size while it is not positive.
  FDeviceSize = 0;
  FBlockSize = 512;
}

TDriveDataUDPNetwork::~TDriveDataUDPNetwork() = default;

// Without keep_details, opens the drive only to read its details and closes it again; with it,
// asks for the details without opening the drive and keeps a copy in RemoteDevice. A mismatch
// reported by CheckDrive leaves size and block size untouched.
bool TDriveDataUDPNetwork::FetchRemoteDevice(bool keep_details) {
  std::string error;
  auto client = TUDPClient_StreamCollector::New(FOptions.IPAddress, FOptions.IPPort,
                                                RemoteDriveClientSetup(), &error);
  if (!client) {
    Debugger().SendEvent("TDriveDataUDPNetwork", "%s: %s", TraceArgs(GetIpAddressPort(), error));
    return false;
  }
  std::unique_ptr<TDriveDataEntLocalDevice> details;
  if (keep_details) {
    details = client->DriveDetails(FOptions.RemoteDeviceName);
  } else if (client->OpenDrive(FOptions.RemoteDeviceName)) {
    details = client->DriveDetails(FOptions.RemoteDeviceName);
    // The instance was opened only to learn the size: nothing stays open on the server.
    client->CloseDrive();
  }
  if (!details) return false;
  // Shared, so CheckDrive can keep these very details as the record.
  std::shared_ptr<const TDriveDataEntLocalDevice> shared = std::move(details);
  // Another drive under the name tells nothing of this entry's: its size stays.
  if (const auto why = CheckDrive(shared)) {
    Debugger().SendEvent("TDriveDataUDPNetwork", "%s: %s", TraceArgs(GetIpAddressPort(), *why));
    return false;
  }
  FDeviceSize = shared->ddeDeviceSize();
  // A server that reports block size 0 leaves the current block size in place.
  if (shared->ddeBlockSize() != 0) FBlockSize = shared->ddeBlockSize();
  if (keep_details) {
    // RemoteDevice gets its own copy; the record stays the shared object.
    FOptions.RemoteDevice = std::make_unique<TDriveDataEntLocalDevice>(shared->ddeDeviceName());
    FOptions.RemoteDevice->Assign(shared.get());
  }
  return true;
}

namespace {

// What tells one drive from another in its server's details, each as text. The volume name is
// not among them: it is a label the drive's owner may change (a volume's), or a text the server
// makes of what the disk answers when it is asked, which may differ from one start of the server
// to the next for the same disk (a physical drive's); neither makes it another drive.
struct DriveFact {
  const char* name;
  // Renders the fact as text, so every fact is compared by string equality and quoted as-is in the
  // mismatch message.
  std::string (*of)(const TDriveDataEntLocalDevice&);
  bool identity = false;  // the unit's own: its serial, its GUID
};
// The mismatches are named in this order. The size is compared separately, so it is not among
// them.
const DriveFact kDriveFacts[] = {
    {"name", [](const TDriveDataEntLocalDevice& d) { return d.ddeDeviceName(); }},
    {"block size",
     [](const TDriveDataEntLocalDevice& d) { return std::to_string(d.ddeBlockSize()); }},
    {"type",
     [](const TDriveDataEntLocalDevice& d) {
       return std::to_string(static_cast<int32_t>(d.ddeDeviceType()));
     }},
    {"bus", [](const TDriveDataEntLocalDevice& d) { return std::to_string(d.ddeStorageBus()); }},
    {"serial", [](const TDriveDataEntLocalDevice& d) { return d.ddeDeviceSerialNumber(); }, true},
    {"GUID", [](const TDriveDataEntLocalDevice& d) { return d.ddeDeviceGUID(); }, true},
    {"description", [](const TDriveDataEntLocalDevice& d) { return d.ddeDeviceDescription(); }},
};

}  // namespace

// Copies the record under the lock, then compares without holding it; the stores at the end
// recheck it. For example, if a size of 1000 was recorded and the details report 2000 with serial
// "B" instead of "A", the message says the drive has "2000 bytes, serial "B"" and this entry's has
// "1000 bytes, serial "A"".
std::optional<std::string> TDriveDataUDPNetwork::CheckDrive(
    const std::shared_ptr<const TDriveDataEntLocalDevice>& details) {
  std::shared_ptr<const TDriveDataEntLocalDevice> recorded;
  {
    MutexLock lock(FChanged->lock);
    recorded = FChanged->recorded;
  }
  // Without details only the size is known (from the options or a saved record), when any.
  const int64_t size = recorded ? recorded->ddeDeviceSize() : FDeviceSize;
  std::string now = Sprintf("%d bytes", details->ddeDeviceSize());
  std::string was = Sprintf("%d bytes", size);
  // With no size known (0 or less), only the facts below can make the drive differ.
  bool differs = size > 0 && details->ddeDeviceSize() != size;
  // A drive served from a file was recorded without an identity by servers that gave it none:
  // such a record knows the drive by its other facts alone, as it did, and takes the identity
  // the drive carries now for the checks after.
  const bool learns_identity = recorded && recorded->ddeStorageBus() == kBusTypeFileBackedVirtual &&
                               details->ddeStorageBus() == kBusTypeFileBackedVirtual &&
                               recorded->ddeDeviceSerialNumber().empty() &&
                               recorded->ddeDeviceGUID().empty();
  if (recorded) {
    for (const DriveFact& fact : kDriveFacts) {
      const std::string a = fact.of(*details);
      const std::string b = fact.of(*recorded);
      if (a == b) continue;
      // While learning, a difference in serial or GUID is let through, but the other facts still
      // count.
      if (learns_identity && fact.identity) continue;
      differs = true;
      now += Sprintf(", %s \"%s\"", fact.name, a);
      was += Sprintf(", %s \"%s\"", fact.name, b);
    }
  }
  if (differs) {
    return Sprintf(
        "the drive %s there is not the drive this entry opened first: it has %s; this entry's "
        "drive has %s (the server serves another disk under the name, or the drive changed)",
        FOptions.RemoteDeviceName, now, was);
  }
  // Records the details only when there was no record. The inner test keeps a record stored since
  // the copy above was taken.
  if (!recorded && (size <= 0 || details->ddeDeviceSize() == size)) {
    MutexLock lock(FChanged->lock);
    if (!FChanged->recorded) FChanged->recorded = details;
  } else if (learns_identity &&
             (!details->ddeDeviceSerialNumber().empty() || !details->ddeDeviceGUID().empty())) {
    // Replaces the record only if it is still the one compared against, and only when the new
    // details carry a serial or a GUID.
    MutexLock lock(FChanged->lock);
    if (FChanged->recorded == recorded) FChanged->recorded = details;
  }
  return std::nullopt;
}

// Returns a copy of the pointer. The code here replaces the const details as a whole and never
// changes them in place.
std::shared_ptr<const TDriveDataEntLocalDevice> TDriveDataUDPNetwork::RecordedDrive() const {
  MutexLock lock(FChanged->lock);
  return FChanged->recorded;
}

void TDriveDataUDPNetwork::SetRemoteDeviceName(std::string_view value) {
  // The same name keeps the record. FDeviceSize stays in both cases, so after a rename CheckDrive
  // still compares the size.
  if (value == FOptions.RemoteDeviceName) return;
  FOptions.RemoteDeviceName = value;
  MutexLock lock(FChanged->lock);
  FChanged->recorded.reset();
}

void TDriveDataUDPNetwork::TakeDrive(const TDriveDataEntLocalDevice& details) {
  // Renaming first may clear the record, and the new details replace it below in any case.
  SetRemoteDeviceName(details.ddeDeviceName());
  FDeviceSize = details.ddeDeviceSize();
  if (details.ddeBlockSize() != 0) FBlockSize = details.ddeBlockSize();
  auto copy = std::make_shared<TDriveDataEntLocalDevice>(details.ddeDeviceName());
  copy->Assign(&details);
  MutexLock lock(FChanged->lock);
  FChanged->recorded = std::move(copy);
}

std::unique_ptr<TDriveDataUDPNetwork> TDriveDataUDPNetwork::CreateWithData(
    TDriveDataUDPNetworkOptions options) {
  auto entry = std::make_unique<TDriveDataUDPNetwork>();
  entry->FOptions = std::move(options);
  if (const TDriveDataEntLocalDevice* device = entry->FOptions.RemoteDevice.get()) {
    entry->FDeviceSize = device->ddeDeviceSize();
    if (device->ddeBlockSize() != 0) entry->FBlockSize = device->ddeBlockSize();
    // The server's details of the drive: the drive this entry stands for.
    auto copy = std::make_shared<TDriveDataEntLocalDevice>(device->ddeDeviceName());
    copy->Assign(device);
    MutexLock lock(entry->FChanged->lock);
    entry->FChanged->recorded = std::move(copy);
  } else {
    // FDeviceSize is still 0 here, so whatever drive answers under the name becomes the record. An
    // unreachable server leaves the defaults, and the result is not checked.
    entry->FetchRemoteDevice(false);
  }
  return entry;
}

std::unique_ptr<TDriveDataEntBase> TDriveDataUDPNetwork::CreateFromOptions(TOptions* options,
                                                                           int32_t key_prefix) {
  // A null options object, or a null ini below, gives no entry.
  if (options == nullptr) return nullptr;
  TDriveDataUDPNetworkOptions o;
  std::optional<int64_t> size;
  int32_t block_size = 512;
  {
    // The options are closed when this scope ends, before CreateWithData asks the server.
    OpenOptions open(options);
    CustomIniFile* ini = open.Ini();
    if (ini == nullptr) return nullptr;
    const std::string_view s = kNetworkAddressesSection;
    // Only IpAddr is required; the other keys fall back to the defaults given.
    if (!ini->ValueExists(s, Key(key_prefix, "IpAddr"))) return nullptr;
    o.IPAddress = ini->ReadString(s, Key(key_prefix, "IpAddr"), "");
    o.IPPort = ini->ReadInteger(s, Key(key_prefix, "IpPort"), 443);
    o.RemoteDeviceName = ini->ReadString(s, Key(key_prefix, "DevDesc"), "");
    // A size beyond 32-bit integers is kept as decimal text.
    size = ParseInt64(ini->ReadString(s, Key(key_prefix, "Size"), ""));
    // Reached when the text is not a plain decimal number. A missing key gives "" and then 0.
    if (!size) size = ini->ReadInteger(s, Key(key_prefix, "Size"), 0);
    block_size = ini->ReadInteger(s, Key(key_prefix, "BlockSize"), 512);
    o.IsCompressed = ini->ReadBool(s, Key(key_prefix, "Compress"), true);
    o.IsHashed = ini->ReadBool(s, Key(key_prefix, "Hashed"), true);
    o.Encryption = static_cast<int16_t>(ini->ReadInteger(s, Key(key_prefix, "Encrypt"), -1));
    // A missing key reads as 0, which becomes kMaxPacketSize.
    o.MaxPacketSize = CheckedPacketSize(ini->ReadInteger(s, Key(key_prefix, "MaxPacketSize"), 0));
  }
  std::unique_ptr<TDriveDataUDPNetwork> entry = CreateWithData(std::move(o));
  // The saved size replaces the size the server gave; a negative saved size becomes 0, which means
  // unknown.
  entry->FDeviceSize = std::max<int64_t>(*size, 0);
  entry->FBlockSize = static_cast<uint32_t>(block_size);
  {
    // The entry stands for the drive it was saved with: details of a drive of another size
    // under the name now are not that drive's, and the saved size alone is checked.
    MutexLock lock(entry->FChanged->lock);
    // A record whose size differs from a positive saved size is dropped, so the saved size alone
    // is checked later. A saved size of 0 keeps the record.
    if (entry->FChanged->recorded && entry->FDeviceSize > 0 &&
        entry->FChanged->recorded->ddeDeviceSize() != entry->FDeviceSize) {
      entry->FChanged->recorded.reset();
    }
  }
  return entry;
}

void TDriveDataUDPNetwork::SaveToOptions(TOptions* options, int32_t key_prefix) {
  if (options == nullptr) return;
  OpenOptions open(options);
  CustomIniFile* ini = open.Ini();
  if (ini == nullptr) return;
  const std::string_view s = kNetworkAddressesSection;
  ini->WriteString(s, Key(key_prefix, "IpAddr"), FOptions.IPAddress);
  ini->WriteInteger(s, Key(key_prefix, "IpPort"), FOptions.IPPort);
  ini->WriteString(s, Key(key_prefix, "DevDesc"), FOptions.RemoteDeviceName);
  // Written as an integer when it fits in 32 bits; otherwise as text, which ParseInt64 reads back.
  // For example, 5000000000 is above 2147483647 and is written as "5000000000".
  if (FDeviceSize >= 0 && FDeviceSize <= std::numeric_limits<int32_t>::max()) {
    ini->WriteInteger(s, Key(key_prefix, "Size"), static_cast<int32_t>(FDeviceSize));
  } else {
    ini->WriteString(s, Key(key_prefix, "Size"), std::to_string(FDeviceSize));
  }
  ini->WriteInteger(s, Key(key_prefix, "BlockSize"), static_cast<int32_t>(FBlockSize));
  ini->WriteBool(s, Key(key_prefix, "Compress"), FOptions.IsCompressed);
  ini->WriteBool(s, Key(key_prefix, "Hashed"), FOptions.IsHashed);
  ini->WriteInteger(s, Key(key_prefix, "Encrypt"), FOptions.Encryption);
  ini->WriteInteger(s, Key(key_prefix, "MaxPacketSize"),
                    static_cast<int32_t>(FOptions.MaxPacketSize));
}

std::string TDriveDataUDPNetwork::GetIpAddressPort() const {
  // For example, address "nas" and port 443 give "nas (443)".
  return FOptions.IPAddress + " (" + std::to_string(FOptions.IPPort) + ")";
}

std::string TDriveDataUDPNetwork::ddeDeviceName() const {
  // For example, "nas (443) PhysicalDrive0".
  return GetIpAddressPort() + " " + FOptions.SafeRemoteDeviceName();
}

std::string TDriveDataUDPNetwork::ddeDeviceDescription() const {
  // Details exist only after FetchRemoteDevice(true) or when the options supplied them; otherwise
  // the bare remote name is used.
  return FOptions.RemoteDevice ? FOptions.RemoteDevice->ddeDeviceDescription()
                               : FOptions.RemoteDeviceName;
}

std::string TDriveDataUDPNetwork::ddeDeviceVolumeName() const {
  // For example, name "disk1", packet size 1500, encryption -1 and both flags set give "disk1
  // [Packet Size 1500, Encryption -1] Compressed Checksums".
  std::string text =
      FOptions.RemoteDeviceName + fmt::sprintf(" [Packet Size %d, Encryption %d]",
                                               static_cast<int32_t>(FOptions.MaxPacketSize),
                                               static_cast<int32_t>(FOptions.Encryption));
  if (FOptions.IsCompressed) text += " Compressed";
  if (FOptions.IsHashed) text += " Checksums";
  return text;
}

bool TDriveDataUDPNetwork::EditDrvEntry() {
  RemoteDriveDialog dialog;
  {
    MutexLock lock(g_dialog_lock);
    dialog = g_dialog;
  }
  // The dialog is called outside g_dialog_lock; with none installed, the result is false.
  return dialog && dialog(*this, false);
}

bool TDriveDataUDPNetwork::CreateNewEntries(TDriveManager* drv_mgr,
                                            std::vector<TDriveDataEntBase*>& list) {
  RemoteDriveDialog dialog;
  {
    MutexLock lock(g_dialog_lock);
    dialog = g_dialog;
  }
  if (!dialog) return false;
  // Held by a shared pointer so the manager can own it; list gets a plain pointer to it.
  auto entry = std::make_shared<TDriveDataUDPNetwork>();
  if (!dialog(*entry, true)) return false;
  list.push_back(entry.get());
  if (drv_mgr != nullptr) drv_mgr->AddDrive(std::move(entry));
  return true;
}

void TDriveDataUDPNetwork::TestConnections(TDriveManager* drv_mgr) {
  if (drv_mgr == nullptr) return;
  for (const std::shared_ptr<TDriveDataEntBase>& drive : drv_mgr->Drives()) {
    // Only entries of exactly this class qualify; a subclass has other class info.
    if (&drive->ClassType() != &StaticClass()) continue;
    // keep_details means no drive is opened on the server. A failure is ignored and the next entry
    // is tried.
    static_cast<TDriveDataUDPNetwork&>(*drive).FetchRemoteDevice(true);
  }
}

std::string TDriveDataUDPNetwork::ChangedIpAddress() const {
  MutexLock lock(FChanged->lock);
  return FChanged->address;
}

std::string TDriveDataUDPNetwork::LastError() const {
  MutexLock lock(FChanged->lock);
  return FChanged->last_error;
}

std::unique_ptr<TDataStream> TDriveDataUDPNetwork::RequestDriveStream(TImageOptions* in_options) {
  std::string address;
  {
    MutexLock lock(FChanged->lock);
    // The moved-to address is used only when a stream reported one that differs from the
    // configured address.
    address = !FChanged->address.empty() && FChanged->address != FOptions.IPAddress
                  ? FChanged->address
                  : FOptions.IPAddress;
  }
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  std::string error;
  bool connected = stream->Connect(address, FOptions.IPPort, FOptions.RemoteDeviceName,
                                   RemoteDriveClientSetup(), &error);
  // A server that sends no details is neither checked nor recorded.
  if (connected && stream->Details()) {
    // Never another disk read as this entry's evidence: a server restarted with another image
    // under the same name is refused, and the stream (with its instance) goes.
    if (const auto why = CheckDrive(stream->Details())) {
      error = *why;
      connected = false;
    }
  }
  if (!connected) {
    stream.reset();
    // For example, "remote drive disk1 at nas (443): " followed by the cause. A later success
    // leaves this text in place.
    error = "remote drive " + FOptions.RemoteDeviceName + " at " + address + " (" +
            std::to_string(FOptions.IPPort) + "): " + error;
    Debugger().SendEvent("TDriveDataUDPNetwork.RequestDriveStream", error);
    MutexLock lock(FChanged->lock);
    FChanged->last_error = error;
    return nullptr;
  }
  // The transfer options are applied after the connect and the drive check.
  stream->SetMaxPacketSize(FOptions.MaxPacketSize);
  stream->SetIsCompressed(FOptions.IsCompressed);
  stream->SetIsHashed(FOptions.IsHashed);
  stream->SetEncryption(FOptions.Encryption);
  // Captures the shared block, not the entry, so the callback stays usable after the entry is
  // gone. Senders that are not stream clients are ignored.
  stream->SetOnIPAddressChanged([changed = FChanged](TObject* sender) {
    auto* source = dynamic_cast<TUDPDataStreamClient*>(sender);
    if (source == nullptr) return;
    const std::string now = source->IpAddress();
    MutexLock lock(changed->lock);
    if (now != changed->address) changed->address = now;
  });
  return stream;
}

// RemoteDevice is not copied; the two entries end up sharing the same record pointer. The source's
// lock is released before this entry's lock is taken.
void TDriveDataUDPNetwork::Assign(const TDataInfo* a_source) {
  TDriveDataEntBase::Assign(a_source);
  const auto* source = dynamic_cast<const TDriveDataUDPNetwork*>(a_source);
  if (source == nullptr) return;
  const TDriveDataUDPNetworkOptions& o = source->FOptions;
  FOptions.IPAddress = o.IPAddress;
  FOptions.IPPort = o.IPPort;
  FOptions.RemoteDeviceName = o.RemoteDeviceName;
  FOptions.RemoteDeviceDesc = o.RemoteDeviceDesc;
  FOptions.IsCompressed = o.IsCompressed;
  FOptions.IsHashed = o.IsHashed;
  FOptions.Encryption = o.Encryption;
  FOptions.MaxPacketSize = o.MaxPacketSize;
  const std::shared_ptr<const TDriveDataEntLocalDevice> recorded = source->RecordedDrive();
  MutexLock lock(FChanged->lock);
  FChanged->recorded = recorded;
}

// The fields must be written in the order LoadFromStream reads them.
void TDriveDataUDPNetwork::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  WriteSaveStreamString(stm_data, FOptions.IPAddress);
  stm_data.WriteValue<int32_t>(FOptions.IPPort);
  WriteSaveStreamString(stm_data, FOptions.RemoteDeviceName);
  stm_data.WriteValue<int64_t>(FDeviceSize);
  stm_data.WriteValue<uint8_t>(FOptions.IsCompressed ? 1 : 0);
  stm_data.WriteValue<uint8_t>(FOptions.IsHashed ? 1 : 0);
  stm_data.WriteValue<int16_t>(FOptions.Encryption);
  // The packet size is written twice: its low 16 bits here, then in full. For 1500, that is u16
  // 1500 followed by u32 1500.
  stm_data.WriteValue<uint16_t>(static_cast<uint16_t>(FOptions.MaxPacketSize));
  stm_data.WriteValue<uint32_t>(FOptions.MaxPacketSize);
}

void TDriveDataUDPNetwork::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  // A fresh options object, so RemoteDevice and RemoteDeviceDesc come back empty. The block size
  // is not part of the record and is kept.
  TDriveDataUDPNetworkOptions o;
  o.IPAddress = ReadStoredSaveStreamString(stm_data);
  o.IPPort = stm_data.ReadValue<int32_t>();
  o.RemoteDeviceName = ReadStoredSaveStreamString(stm_data);
  const int64_t size = stm_data.ReadValue<int64_t>();
  o.IsCompressed = stm_data.ReadValue<uint8_t>() != 0;
  o.IsHashed = stm_data.ReadValue<uint8_t>() != 0;
  o.Encryption = stm_data.ReadValue<int16_t>();
  stm_data.ReadValue<uint16_t>();  // the packet size's low half, written beside Encryption
  // A stored size that is not one of the packet sizes becomes kMaxPacketSize.
  o.MaxPacketSize = CheckedPacketSize(stm_data.ReadValue<uint32_t>());
  FOptions = std::move(o);
  FDeviceSize = size;
  // The entry stands for the drive of the record now, of which the size alone is known.
  MutexLock lock(FChanged->lock);
  FChanged->recorded.reset();
}

}  // namespace ds
