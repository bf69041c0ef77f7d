#pragma once
// UDPDataStream: the stream server: its routes, dispatcher and handlers over the rooms it
// owns (key, peers, instances, adapters, speed-test limits); its threads end in the order of
// ServerThreads. Public members are safe from any thread.
//   auto server = std::make_unique<TUDPServer_StreamCollector>(config);
//   server->Init();  server->Load();   // listens, then loads the drive list
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "foundation/system/TickClock.h"
#include "platform/AddressChanges.h"
#include "platform/Machine.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/stream/DriveLoader.h"
#include "server/stream/InstanceTable.h"
#include "server/stream/PeerTable.h"
#include "server/stream/ServerAdapters.h"
#include "server/stream/ServerKey.h"
#include "server/stream/ServerLimits.h"
#include "server/stream/ServerPhysicalDevice.h"
#include "server/stream/ServerStatus.h"
#include "server/stream/ServerThreads.h"
#include "server/stream/SpeedTestLimits.h"
#include "server/workers/DeviceJobs.h"
#include "server/workers/UDPServerThread.h"

namespace ds {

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
  uint32_t notify_delay_ms = 5000;  // wait after a notice before comparing addresses
  ServerLimits limits;          // what one address may take, the tables' caps, the release times
  uint32_t load_wait_ms = 500;  // the loading thread waits load_wait_tries x this
  int32_t load_wait_tries = 100;
  UDPServerTiming timing;
  // Sealed answers for the clients that ask (SealAsked), chosen at each session's handshake.
  // false: every answer takes the form of servers from before (tests of newer clients against
  // those).
  bool seal_answers = true;
};

// Tables exist before the socket listens (Init, after construction), and the drive list is a
// snapshot of the manager's, so requests during loading see the drives loaded so far. Every
// request is dispatched on the listener thread but handshakes, details and opens, which the
// deferred-request thread handles (see below), and nothing that may wait for a device runs on
// either: reads and speed tests are answered by their workers, which prepare the next range of
// an instance read in sequence (see UDPServerThread); an open is answered by a job of its own
// once its device opened, and retired workers and released devices end on jobs (DeviceJobs).
// Public members are safe from any thread.
// The server's own safety rules, narrower than what the wire allows, stand beside what they
// rule: the limits in ServerLimits.h, each request's beside its handler in UDPDataStream.cpp,
// the rooms' in their headers.
class TUDPServer_StreamCollector : public TUDPServer {
 public:
  // Makes every table, the drive manager (logical, physical and shadow kinds), the
  // address-change watcher (ServerAdapters) and the release timer. Nothing listens before Init.
  explicit TUDPServer_StreamCollector(StreamServerConfig config = {});
  // Ends the server's threads in ServerThreads::Stop's order before any member goes.
  ~TUDPServer_StreamCollector() override;

  // Reads the adapter addresses, logs them and starts the loading thread.
  void Load();
  // Waits until the loading thread has ended; false when timeout_ms passed first.
  bool WaitForLoad(uint32_t timeout_ms) { return FDrives->Wait(timeout_ms); }
  // Lets the class registered for the drive kind stub append its entries to the drive list.
  void AddDevice(const ClassInfo& stub) { FDrives->AddDevice(stub); }
  // Does nothing: the drive manager adds images itself. It stays in the server's interface,
  // which offers it beside AddDevice to those written against it; nothing here calls it.
  void AddImage() {}

  // Listens as TUDPServer::Init does, unless the key file's folder, or a folder above it, is
  // one that others than this program's user and root could change: then nothing listens,
  // StartProblem says why and the log says "Server Not Started - " and why. The folder is
  // opened and checked when the server is made, and held: the key is always read there.
  void Init();
  // Why the server does not start (the key's folders and how to fix them); empty when it may.
  const std::string& StartProblem() const { return FKey.Problem(); }

  // Whether a public key is in force now and where it is looked for, for the shells' "Public
  // Key:" line ("/srv/public_key.pem in force (2048-bit RSA): ..."). Looks at the key file as
  // a request would.
  std::string KeyStateText() { return FKey.Look(/*log_change=*/false)->text; }
  // True while a key file is there (in force or refused): clients need the private key.
  bool KeyFilePresent() { return FKey.Look(/*log_change=*/false)->state != KeyState::kNone; }

  const GuidBytes& InstanceId() const { return FInstanceId; }
  eUPDSeverStatus Status() const { return FStatus.Status(); }
  int32_t Progress() const { return FStatus.Progress(); }
  void SetOnStatus(TNotifyEvent value) { FStatus.SetOnStatus(std::move(value)); }
  void SetOnProgress(TNotifyEvent value) { FStatus.SetOnProgress(std::move(value)); }
  TDriveManager& DrvMgr() { return FDrives->Manager(); }

  int32_t OpenInstanceCount() const { return FInstances.Count(); }
  int32_t WorkerCount() const { return FInstances.WorkerCount(); }
  std::vector<TIPClient> Clients() const { return FPeers.Clients(); }
  std::vector<std::pair<std::string, std::string>> IPAddresses() const {
    return FAdapters.IPAddresses();
  }

  // Tests: waits until the read worker of instance has nothing to do (no request waiting, no
  // range being prepared ahead), so that the next read takes a known path; the answers it
  // served from a range prepared ahead and the prepared ranges it dropped. Nullopt when the
  // instance has no worker. Not while a speed test runs (it may wait for the main thread).
  using ReadAheadCounts = InstanceTable::ReadAheadCounts;
  std::optional<ReadAheadCounts> SettleWorker(int32_t instance) {
    return FInstances.SettleWorker(instance);
  }
  // The device jobs running now: opens, and retired workers and devices being ended.
  int32_t RunningJobs() const { return FDeviceJobs.Running(); }

  // Releases the instances and workers of peers silent for kSilentPeerMs.
  void ReleaseSilentInstances();
  // The speed tests running now.
  int32_t SpeedTestCount() const { return FSpeedTests.Running(); }
  // The packet size peer set (its entry in the client list); the default until it sets one.
  uint32_t MaxPacketSize(const UdpAddress& peer) const override { return FPeers.PacketSize(peer); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  void IdleChanged(bool idle) override { SetStatus(idle ? ssIdle : ssReading); }
  Deferral IsDeferred(const UdpBinding& binding, const TRequest& request) override;
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override;
  // The peer's entry in the client list holds it: a peer that has none sets nothing.
  bool KeepPacketSize(const UdpAddress& peer, uint32_t value) override {
    return FPeers.SetPacketSize(peer, value);
  }

 private:
  // The tests' harness takes the key watch's notices at once, as its thread would, so that the
  // next read knows of a change to the key file made before (ServerKey::TakeNotices).
  friend class StreamServerKeyNotices;
  // What the dispatcher finds for a request in its one look at the tables: for an owner_only
  // row, the instance the request's first field names (null when it is not open) and that
  // instance's read worker (null until its first read or speed test). The worker may be
  // retired after the look; it then refuses the hand-over.
  using Target = InstanceTable::Target;
  using PendingOpen = InstanceTable::PendingOpen;
  // How the dispatcher treats one request type: a new request is one row in kRoutes and one
  // handler; the transport's own requests (connect, disconnect, packet size) are rows like
  // any other, whose handlers call the base's Serve... members. The handler runs only for a
  // peer that completed a handshake when needs_handshake, and, when owner_only, only for the
  // peer that opened the instance the request's first field names; anyone else is refused
  // with a log line ("Drive Instance %u Not Found?", or stranger_log when the instance is open
  // but another's), unless the instance is gone and the row's when_gone finds the request
  // repeats one that was served (a client that lost the answer asks again): that request
  // succeeds again.
  // A handler that answered sets sent (AnswerBytes), and one whose request is answered
  // elsewhere or not at all says so (NoAnswerHere); otherwise its result gives the default
  // answer (true: the empty ok, false: the failure). An
  // owner_only row's handler gets the instance and its worker, looked up once for the request,
  // the instance open for the peer; the others get an empty target.
  using Handler = bool (TUDPServer_StreamCollector::*)(const UdpBinding& binding,
                                                       const TRequest& request,
                                                       const Target& target, bool& sent);
  // Whether request, whose instance is not open, repeats one served for binding's peer.
  using GoneCheck = bool (TUDPServer_StreamCollector::*)(const UdpBinding& binding,
                                                         const TRequest& request,
                                                         int32_t instance) const;
  struct RequestRoute {
    uint16_t type = 0;
    bool needs_handshake = true;
    bool owner_only = false;
    const char* stranger_log = nullptr;
    Handler handler = nullptr;
    GoneCheck when_gone = nullptr;  // owner_only rows; null: a gone instance is refused
  };
  static const RequestRoute kRoutes[];
  // The row of type; null when the server does not serve it.
  static const RequestRoute* FindRoute(uint16_t type);

  // target: what the look-up found for the instance the request's first field names.
  bool Dispatch(const RequestRoute* route, const UdpBinding& binding, const TRequest& request,
                int32_t instance, const Target& target, bool& sent);
  bool AnswerBytes(const UdpBinding& binding, const TRequest& request,
                   std::span<const uint8_t> bytes, bool& sent);
  // The transport sends nothing for the request: its answer goes out later from elsewhere (a
  // worker, an open's job) or never (held back, dropped). True.
  static bool NoAnswerHere(bool& sent) {
    sent = true;
    return true;
  }
  // Whether an instance open for address was named by its opener, while the address had not
  // spent its misses' budget: someone there receives the server's answers.
  bool AddressProven(uint32_t address) const { return FInstances.AddressProven(address); }
  // A request of binding's peer named an instance it did not open: whether it is answered and
  // logged (within the address's budget of misses) or dropped unanswered (sent set).
  bool TakeMiss(const UdpBinding& binding, bool& sent);
  // Whether an answer of wire_bytes bytes (all its datagrams) may go to peer now: always when
  // it is no larger than a request or peer's address is proven; otherwise when the address's
  // budget of kUnprovenAnswerBytesPerSecond is not spent, which the answer is then charged to.
  bool TakeAnswerBudget(const UdpAddress& peer, size_t wire_bytes, uint16_t req_type);
  // Whether binding's peer closed instance under request's id among the last kRecentCloses
  // closes (the close row's when_gone).
  bool WasClosedBy(const UdpBinding& binding, const TRequest& request, int32_t instance) const {
    return FInstances.WasClosedBy(binding.peer, request.ReqId, instance);
  }

  // The handlers of kRoutes.
  bool DoConnect(const UdpBinding& binding, const TRequest& request, const Target& target,
                 bool& sent);
  bool DoSetPacketSize(const UdpBinding& binding, const TRequest& request, const Target& target,
                       bool& sent);
  bool DoDisconnect(const UdpBinding& binding, const TRequest& request, const Target& target,
                    bool& sent);
  bool DoHeartbeat(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  bool DoStopServer(const UdpBinding& binding, const TRequest& request, const Target& target,
                    bool& sent);
  bool DoDriveCount(const UdpBinding& binding, const TRequest& request, const Target& target,
                    bool& sent);
  bool DoSetProgress(const UdpBinding& binding, const TRequest& request, const Target& target,
                     bool& sent);
  bool DoHandshake(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  bool DoDriveDetails(const UdpBinding& binding, const TRequest& request, const Target& target,
                      bool& sent);
  bool DoFindDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  // The int32 answer of a look-up or a count, as encode makes it with the session's encoder:
  // sealed under a fresh session key of its own for a client that asked for sealed answers
  // while a key is in force (none while the key is broken), the int32 alone otherwise. These
  // answers decide which drive a client opens, and which it sees.
  bool AnswerValue(const UdpBinding& binding, const TRequest& request,
                   const ServerKey::SessionEncode& encode, bool& sent);
  bool DoOpenDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  // Why the table refuses an open of drive index (entry: the drive exists) with room: no
  // drive, or no room left; nullopt: it goes on, to its key (ServerKey::NewInstanceKey).
  std::optional<std::string> OpenRefusal(const InstanceTable::Room& room, bool entry,
                                         int32_t index) const;
  // Opens entry's device for pending on a job and answers: the instance in the table, or
  // the failure logged ("Open Refused - drive 2 cannot be opened: ...").
  void OpenOnJob(const UdpBinding& binding, const TRequest& request, const TDriveDataEntBase& entry,
                 const std::optional<SessionKey>& session, const OpenDriveAnswer& answer,
                 const PendingOpen& pending);
  bool DoSpeedTest(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  // A speed test of device as its worker runs it: ReadForSpeedTest in blocks of the opener's
  // packet size, the status reading meanwhile, unless the opener's address or the server has
  // as many tests running as allowed, or the address's test time is spent (then logged, and
  // nullopt).
  std::optional<int64_t> RunSpeedTest(TServerPhysicalDevice& device, int32_t milliseconds,
                                      std::stop_token stop);
  bool DoReadData(const UdpBinding& binding, const TRequest& request, const Target& target,
                  bool& sent);
  // Hands request to the target's worker (of an instance the peer opened), made on first use;
  // false when the instance is no longer open or its worker was retired (logged "Drive
  // Instance %u Not Found?").
  bool HandToWorker(const Target& target, const UdpBinding& binding, WorkerRequest request);
  bool DoCloseDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                    bool& sent);
  bool DoSetDriveOption(const UdpBinding& binding, const TRequest& request, const Target& target,
                        bool& sent);

  void SetStatus(eUPDSeverStatus status) { FStatus.Set(status, this); }
  void SetProgress(int32_t percent) { FStatus.SetProgress(percent, this); }

  const StreamServerConfig FConfig;
  TickClock& FClock;
  Machine& FMachine;
  DeviceLayer& FLayer;
  GuidBytes FInstanceId{};
  ServerStatus FStatus;  // the status, the progress and their events
  ServerKey FKey;        // the key file's folder, its watch and the key's state

  // Lock order: FInstances's, then FPeers's (the release of silent peers' instances asks
  // the peer table under the instance table's lock); FAdapters's is taken alone. The threads
  // and the locks each takes: ARCHITECTURE.md, "The server's threads".
  InstanceTable FInstances{FConfig.limits.unused_instance_ms, FConfig.limits.max_open_instances};
  PeerTable FPeers{FConfig.limits.max_clients, FConfig.limits.max_address_clients,
                   FConfig.limits.silent_peer_ms, FConfig.limits.unproven_answers};
  SpeedTestLimits FSpeedTests{FClock, FConfig.limits};
  AddressBudget FMisses{FConfig.limits.misses};

  std::unique_ptr<DriveLoader> FDrives;  // the drive manager and its loading thread
  std::atomic<bool> FLoadStarted{false};
  // Opens and the ends of retired workers: whatever may block on a device, off the listener.
  DeviceJobs FDeviceJobs;
  ServerAdapters FAdapters;  // the adapters' addresses and the address-change watcher
  ServerThreads FThreads;    // the release timer and the order in which the threads above end
};

}  // namespace ds
