#pragma once
// UDPDataStream: the stream server. TUDPServer_StreamCollector answers remote clients from
// this machine's drive manager: handshakes, the drive count, list, details and lookup, opening
// drives as numbered instances (2, 3, ...), reads through one read worker per instance,
// options, progress, the speed test and stop. With a public key file ("public_key.pem" in the
// current folder unless the configuration names another, looked for anew at each request that
// uses it) drive details, instance keys and read answers travel encrypted.
//
// The server's own safety rules, narrower than what the wire allows:
// - Only rtConnect, rtDisconnect and rtHandshake are served for a peer that has not completed
//   a handshake; everything else, rtSetPacketSize included, fails for it.
// - Closing an instance, setting its options and its speed test are served only for the peer
//   that opened it; rtStopServer only for a handshaken peer, and, while a key file exists,
//   only for one whose handshake was encrypted.
// - The speed test runs at most kMaxSpeedTestMs and its answer saturates at 2^31 - 1.
// - At most kMaxOpenInstances instances are open at once. Closing an instance retires its
//   worker (after the read in flight is answered) and frees the device; instances and workers
//   of peers silent for kSilentPeerMs are released the same way at the next request.
// - The client list holds at most max_clients (kMaxClients) entries: a handshake from a new
//   peer beyond that drops the entry of the peer heard from least recently among those that
//   own no instance or worker, so forged handshakes cannot grow it without bound.
//
// Tables exist before the socket listens (Init, after construction), and the drive list is a
// snapshot of the manager's, so requests during loading see the drives loaded so far. Every
// request is handled on the listener thread; reads are answered by their workers. Public
// members are safe from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "platform/AddressChanges.h"
#include "platform/Machine.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/stream/ServerPhysicalDevice.h"
#include "server/watch/IPAddrNotifyThread.h"
#include "server/workers/UDPServerThread.h"

namespace ds {

enum eUPDSeverStatus : int32_t { ssIdle = 0, ssInitializing = 1, ssReading = 2, ssStopped = 3 };

inline constexpr int32_t kMaxOpenInstances = 256;
inline constexpr uint64_t kSilentPeerMs = 5 * 60 * 1000;
inline constexpr int32_t kMaxSpeedTestMs = 10000;
inline constexpr size_t kMaxClients = 4096;
inline constexpr const char* kPublicKeyFile = "public_key.pem";

// A client that completed a handshake.
struct TIPClient {
  UdpBinding Binding;     // the binding the handshake came in on
  std::string IPAddress;  // the client's address
  uint16_t Port = 0;
  std::string LocalIp;   // this server's address as the client addressed it
  std::string LocalMac;  // the key of the adapter that owns LocalIp; empty: none
  uint64_t LastRequestRecieved = 0;
  bool Encrypted = false;  // the handshake answer carried the tag RSA-encrypted
};

struct StreamServerConfig {
  uint16_t port = 0;
  UdpNetwork* network = nullptr;  // null: the system's
  DeviceLayer* layer = nullptr;   // null: the Linux device layer
  Machine* machine = nullptr;     // null: this machine
  TickClock* clock = nullptr;     // null: the system's; timers, silence and speed test
  TOptions* options = nullptr;    // the drive manager's options; null: the global ones
  std::string public_key_file = kPublicKeyFile;
  // The address-change watch; null: the rtnetlink one.
  std::function<std::unique_ptr<AddressChangeWatch>()> watch_factory;
  uint32_t notify_delay_ms = 5000;   // wait after a notice before comparing addresses
  size_t max_clients = kMaxClients;  // entries of the client list
  uint32_t load_wait_ms = 500;       // the loading thread waits load_wait_tries x this
  int32_t load_wait_tries = 100;
  UDPServerTiming timing;
};

class TUDPServer_StreamCollector : public TUDPServer {
 public:
  // Makes every table, the drive manager (logical, physical and shadow kinds) and the
  // address-change watcher. Nothing listens before Init.
  explicit TUDPServer_StreamCollector(StreamServerConfig config = {});
  ~TUDPServer_StreamCollector() override;

  // Reads the adapter addresses, logs them and starts the loading thread.
  void Load();
  // Waits until the loading thread has ended; false when timeout_ms passed first.
  bool WaitForLoad(uint32_t timeout_ms);
  // Lets the class registered for the drive kind stub append its entries to the drive list;
  // nothing when no class of that kind is registered.
  void AddDevice(const ClassInfo& stub);
  // Does nothing: the drive manager adds images itself.
  void AddImage() {}

  const GuidBytes& InstanceId() const { return FInstanceId; }
  eUPDSeverStatus Status() const { return FStatus.load(); }
  int32_t Progress() const { return FProgress.load(); }
  void SetOnStatus(TNotifyEvent value);
  void SetOnProgress(TNotifyEvent value);
  TDriveManager& DrvMgr() { return *FDrvMgr; }

  int32_t OpenInstanceCount() const;
  int32_t WorkerCount() const;
  std::vector<TIPClient> Clients() const;
  std::vector<std::pair<std::string, std::string>> IPAddresses() const;

  // Releases the instances and workers of peers silent for kSilentPeerMs.
  void ReleaseSilentInstances();
  // The address-change handler (the watcher's thread calls it).
  void NotifyAddressChange();
  // Reads the device from 0 in blocks of MaxPacketSize until milliseconds passed (at least
  // one block); the bytes read.
  int64_t TestReadSpeed(TServerPhysicalDevice& device, int32_t milliseconds);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  void IdleChanged(bool idle) override;
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override;

 private:
  enum class KeyState { kNone, kKey, kBroken };
  struct PublicKey {
    KeyState state = KeyState::kNone;
    std::optional<RsaPublicKey> key;
  };

  bool Dispatch(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool AnswerBytes(const UdpBinding& binding, const TRequest& request,
                   std::span<const uint8_t> bytes, bool& sent);
  PublicKey LoadPublicKey() const;
  bool IsHandshaken(const UdpAddress& peer, bool* encrypted = nullptr) const;
  void RecordPeer(const UdpAddress& peer);
  // Drops the client list's entry of the peer heard from least recently that owns no instance
  // or worker; false when every entry owns one. Holds FTableLock and FClientLock.
  bool DropLeastRecentClient();
  std::shared_ptr<TServerPhysicalDevice> FindInstance(int32_t instance) const;
  // The instance when it is open and peer opened it; logs "Drive Instance %u Not Found?"
  // otherwise.
  std::shared_ptr<TServerPhysicalDevice> OwnInstance(int32_t instance, const UdpAddress& peer);

  bool DoHandshake(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool DoDriveDetails(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool DoFindDrive(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool DoOpenDrive(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool DoSpeedTest(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool DoReadData(const UdpBinding& binding, const TRequest& request, bool& sent);
  bool DoCloseDrive(const UdpBinding& binding, const TRequest& request);
  bool DoSetDriveOption(const UdpBinding& binding, const TRequest& request);

  void SetStatus(eUPDSeverStatus status);
  void SetProgress(int32_t percent);
  void LoadThread();
  // Adapter key -> first IPv4 address of every adapter but the loopback.
  std::vector<std::pair<std::string, std::string>> ReadAdapters() const;

  const StreamServerConfig FConfig;
  TickClock& FClock;
  Machine& FMachine;
  DeviceLayer& FLayer;
  GuidBytes FInstanceId{};
  std::atomic<int32_t> FNextDriveInstance{1};
  std::atomic<eUPDSeverStatus> FStatus{ssInitializing};
  std::atomic<int32_t> FProgress{0};
  mutable std::mutex FEventLock;  // guards FOnStatus and FOnProgress
  TNotifyEvent FOnStatus, FOnProgress;

  // Lock order: FTableLock, then FClientLock, then FAddrLock.
  mutable std::mutex FTableLock;  // guards FOpenDrives, FReadThreads, FPeerLastSeen
  std::map<int32_t, std::shared_ptr<TServerPhysicalDevice>> FOpenDrives;
  std::map<int32_t, std::unique_ptr<TUDPServerThread>> FReadThreads;
  std::map<std::pair<uint32_t, uint16_t>, uint64_t> FPeerLastSeen;
  mutable std::mutex FClientLock;      // guards FClientList
  std::vector<TIPClient> FClientList;  // sorted by IPAddress text, then Port
  mutable std::mutex FAddrLock;        // guards FIPAddresses
  std::vector<std::pair<std::string, std::string>> FIPAddresses;

  std::unique_ptr<TDriveManager> FDrvMgr;
  Event evDrivesLoaded{true};
  Event FLoadDone{true};
  Event FStopping{true};  // set first by the destructor: a notification's wait ends
  Event FNever{true};     // never set: the second event of that wait
  // Held while the load thread starts the manager's load and while the destructor cancels it,
  // so that a cancel is never lost to a load that had not started yet.
  std::mutex FLoadStartLock;
  std::thread FLoadThread;
  std::unique_ptr<TIPAddrNotifyThread> FIPNotifyThread;
};

}  // namespace ds
