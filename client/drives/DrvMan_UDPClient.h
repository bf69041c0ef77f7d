#pragma once
// DrvMan_UDPClient: a drive of a remote stream server as a drive-manager entry
// (TDriveDataUDPNetwork): the server's address and port, the drive's name there and the
// transfer options, kept in the options and saved streams; its data is read through a
// TUDPDataStreamClient. Entries are built by one thread.
//   auto drive = std::make_unique<TDriveDataUDPNetwork>();   // then the dialog or the options
//   std::unique_ptr<TDataStream> data = drive->RequestDriveStream(nullptr);  // null: see LastError
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/stream/UDPDataStreamClient.h"
#include "devices/drives/DriveManager.h"
#include "foundation/core/Mutex.h"

namespace ds {

inline constexpr std::string_view kNetworkAddressesSection = "Network Addresses";
inline constexpr uint32_t kUDPNetworkStorageBus = 132;

struct TDriveDataUDPNetworkOptions {
  std::string IPAddress;
  int32_t IPPort = 443;
  // The server's details of the drive; owned by the entry that holds the record.
  std::unique_ptr<TDriveDataEntLocalDevice> RemoteDevice;
  std::string RemoteDeviceName;
  std::string RemoteDeviceDesc;
  bool IsCompressed = true;
  bool IsHashed = true;
  // The encryption option: edited in the dialog, saved in the options ("Encrypt") and the
  // record, named in the volume name and sent to each stream's server, which stores it. Kept
  // for the entries and records that carry it and the servers that take it; it does nothing:
  // whether answers come encrypted follows the server's key alone.
  int16_t Encryption = -1;
  uint32_t MaxPacketSize = 1500;

  // RemoteDeviceName without any "\\.\", "\" or ":".
  std::string SafeRemoteDeviceName() const;
};

// A packet size read from options or a record: one of the six, else 48000.
uint32_t CheckedPacketSize(int64_t value);

class TDriveDataUDPNetwork;
// The connection dialog: fills itself from drive (with defaults when is_new), shows itself
// and, on OK, writes its values into drive and returns true. The window library installs it;
// without one no entry is edited or made.
using RemoteDriveDialog = std::function<bool(TDriveDataUDPNetwork& drive, bool is_new)>;
void SetRemoteDriveDialog(RemoteDriveDialog dialog);

// How the entries make their stream clients (the system's defaults unless a test sets
// another).
void SetRemoteDriveClientSetup(const StreamClientSetup& setup);
StreamClientSetup RemoteDriveClientSetup();

// Option keys, section "Network Addresses", each prefixed "NetUDP" and the entry's number:
// "IpAddr" (text; no such key, no entry), "IpPort", "DevDesc" (the device name on the
// server), "Size" (an integer, or decimal text for a size beyond 32-bit integers),
// "BlockSize", "Compress", "Hashed", "Encrypt", "MaxPacketSize" (one of the six packet
// sizes, else read as 48000).
//
// Record after the drive-entry record: string address, i32 port, string device name, i64
// size, u8 compressed, u8 hashed, i16 encryption and the low 16 bits of the packet size,
// u32 packet size (read as 48000 unless it is one of the six sizes).
//
// Loading an entry asks its server for the drive's size: an unreachable server costs the
// client's connect time-out (about 5 s) per entry on the drive manager's load thread, and
// the entry keeps the size the options give.
//
// Entries are built by one thread; the changed server address is guarded by the entry's
// lock and set from whichever thread a stream checked the move on.
class TDriveDataUDPNetwork : public TDriveDataEntNetworkStub {
 public:
  // Access mode amUDPNetwork, bus 132, size 0, block size 512, default options.
  TDriveDataUDPNetwork();
  ~TDriveDataUDPNetwork() override;

  // Takes options. With RemoteDevice given, size and block size come from it; otherwise the
  // server is asked (the instance opened for it is closed again). An unreachable server
  // leaves size 0 and block size 512.
  static std::unique_ptr<TDriveDataUDPNetwork> CreateWithData(TDriveDataUDPNetworkOptions options);
  // The entry of "NetUDP" + key_prefix in "Network Addresses"; null when its "IpAddr" key is
  // missing. Size and block size come from the options after the server was asked.
  static std::unique_ptr<TDriveDataEntBase> CreateFromOptions(TOptions* options,
                                                              int32_t key_prefix);
  // Shows the dialog for a new entry; on OK adds it to the manager and to list.
  static bool CreateNewEntries(TDriveManager* drv_mgr, std::vector<TDriveDataEntBase*>& list);
  // Asks each entry's server (entries of exactly this class) for its drive's details.
  static void TestConnections(TDriveManager* drv_mgr);

  char ddeDriveLetter() const override { return '-'; }
  std::string ddeDeviceName() const override;
  std::string ddeDeviceDescription() const override;
  void SetddeDeviceDescription(std::string_view value) override {}
  TDeviceType ddeDeviceType() const override { return devUDPNetwork; }
  void SetddeDeviceType(TDeviceType value) override {}
  std::string ddeDeviceVolumeName() const override;
  void SetddeDeviceVolumeName(std::string_view value) override {}
  bool Editable() const override { return true; }
  std::string GetIpAddressPort() const override;
  std::string GetRemoteDeviceName() const override { return FOptions.RemoteDeviceName; }
  // Another name is another drive: what the entry recorded of the drive it opened goes.
  void SetRemoteDeviceName(std::string_view value) override;
  // The drive this entry stands for from now on, as its server's details describe it (the
  // dialog's choice): its name, size and block size, and its details recorded as the drive's.
  void TakeDrive(const TDriveDataEntLocalDevice& details);

  // Shows the dialog on this entry; true when the user confirmed.
  bool EditDrvEntry() override;
  // A connected stream over the drive, at the address the server last moved to; null when
  // the server does not answer, the drive does not open, or the drive there is not the one
  // this entry recorded (another size or other details: the server serves another disk under
  // the name; LastError names both). The first drive opened is recorded when nothing was.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  void SaveToOptions(TOptions* options, int32_t key_prefix) override;
  // The drive-entry part, then every option but RemoteDevice.
  void Assign(const TDataInfo* a_source) override;
  void SaveToStream(TStream& stm_data) override;
  // The record's drive replaces what the entry recorded: its size alone is known then.
  void LoadFromStream(TStream& stm_data) override;

  const TDriveDataUDPNetworkOptions& Options() const { return FOptions; }
  const std::string& IpAddress() const { return FOptions.IPAddress; }
  void SetIpAddress(std::string value) { FOptions.IPAddress = std::move(value); }
  int32_t IpPort() const { return FOptions.IPPort; }
  void SetIpPort(int32_t value) { FOptions.IPPort = value; }
  bool IsCompressed() const { return FOptions.IsCompressed; }
  void SetIsCompressed(bool value) { FOptions.IsCompressed = value; }
  bool IsHashed() const { return FOptions.IsHashed; }
  void SetIsHashed(bool value) { FOptions.IsHashed = value; }
  // The option kept for the dialog, the options and the record; it does nothing (Options).
  int16_t Encryption() const { return FOptions.Encryption; }
  void SetEncryption(int16_t value) { FOptions.Encryption = value; }
  uint32_t MaxPacketSize() const { return FOptions.MaxPacketSize; }
  void SetMaxPacketSize(uint32_t value) { FOptions.MaxPacketSize = value; }
  const TDriveDataEntLocalDevice* RemoteDevice() const { return FOptions.RemoteDevice.get(); }
  // The details of the drive the entry first opened (or took from the dialog); null while only
  // its size is known (from the options or a saved record) or nothing is.
  std::shared_ptr<const TDriveDataEntLocalDevice> RecordedDrive() const;
  // The address a stream of this entry saw the server move to; empty until then.
  std::string ChangedIpAddress() const;
  // Why the last RequestDriveStream gave no stream.
  std::string LastError() const;

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // Shared with the entry's streams, which may outlive it.
  struct ChangedAddress {
    Mutex lock;  // taken alone
    std::string address DS_GUARDED_BY(lock);
    std::string last_error DS_GUARDED_BY(lock);
    // The details of the drive the entry first opened.
    std::shared_ptr<const TDriveDataEntLocalDevice> recorded DS_GUARDED_BY(lock);
  };

  // Asks the server for the drive's details into RemoteDevice; true when they came and match
  // what the entry recorded (recorded, when nothing was).
  bool FetchRemoteDevice(bool keep_details);
  // Why the drive now described by details is not the one this entry recorded (its details,
  // or while only a size is known, its size), naming both; nullopt when it is, or nothing
  // was recorded. Records details when nothing was.
  std::optional<std::string> CheckDrive(
      const std::shared_ptr<const TDriveDataEntLocalDevice>& details);

  TDriveDataUDPNetworkOptions FOptions;
  std::shared_ptr<ChangedAddress> FChanged = std::make_shared<ChangedAddress>();
};

// Registers the remote-drive kind with the device-data factory at start-up. Called by the library's
// start-up (RegisterXModules), before InitModules.
void RegisterUDPClientModule();

}  // namespace ds
