#pragma once
// UDPDataStream: the stream server: its routes, dispatcher and handlers over the rooms it
// owns (key, peers, instances, speed-test limits). Public members are safe from any thread.
//   auto server = std::make_unique<TUDPServer_StreamCollector>(config);
//   server->Init();  server->Load();   // listens, then loads the drive list
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "platform/AddressChanges.h"
#include "platform/Machine.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/stream/InstanceTable.h"
#include "server/stream/PeerTable.h"
#include "server/stream/ServerKey.h"
#include "server/stream/ServerLimits.h"
#include "server/stream/ServerPhysicalDevice.h"
#include "server/stream/SpeedTestLimits.h"
#include "server/watch/IPAddrNotifyThread.h"
#include "server/workers/DeviceJobs.h"
#include "server/workers/UDPServerThread.h"

namespace ds {

enum eUPDSeverStatus : int32_t { ssIdle = 0, ssInitializing = 1, ssReading = 2, ssStopped = 3 };

// Sealed drive details carry the record followed by zeros up to a whole number of these
// bytes, inside the encryption, so that their length tells nothing of the record's texts.
// One bucket holds every record whose texts stay within the device map's limits.
inline constexpr size_t kSealedDetailsBucket = 4096;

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
};

// Tables exist before the socket listens (Init, after construction), and the drive list is a
// snapshot of the manager's, so requests during loading see the drives loaded so far. Every
// request is dispatched on the listener thread but handshakes, details and opens, which the
// deferred-request thread handles (see below), and nothing that may wait for a device runs on
// either: reads and speed tests are answered by their workers, which prepare the next range of
// an instance read in sequence (see UDPServerThread); an open is answered by a job of its own
// once its device opened, and retired workers and released devices end on jobs (DeviceJobs).
// Public members are safe from any thread.
//
// The server's own safety rules, narrower than what the wire allows:
// - Only rtConnect, rtDisconnect and rtHandshake are served for a peer that has not completed
//   a handshake; everything else, rtSetPacketSize included, fails for it.
// - The packet size rtSetPacketSize sets is the sender's own (its entry in the client list,
//   from address and port): it limits that peer's drive details and speed-test blocks, never
//   another's. A handshake starts its peer at the default size again, and its own answer is
//   limited by that size alone, so no request of another makes a handshake fail.
// - rtDisconnect takes a peer out of the client list only while it holds no open instance it
//   has used (named since the open): a client closes its instances first, by numbers a
//   sender forging its address does not know. Otherwise it succeeds and changes nothing
//   ("Disconnect Ignored - ...").
// - Instance numbers are random (31 bits, never 0 or 1), not 2, 3, 4: clients use them only
//   as the server gave them. Reading, closing an instance, setting its options and its speed
//   test are served only for the peer that opened it, so the large answers (reads) go only
//   to an address that has shown it receives the server's answers: a sender that forged the
//   address got no open answer and has to guess the number. Requests of an address that name
//   no instance of its own are answered and logged kMissBurst at once, then one every
//   kMissRefillMs; the rest are dropped unanswered and unlogged, and an instance named while
//   its address has none of that budget left does not prove the address (AddressProven), so
//   guessing proves nothing in years. A request refused before a handshake is always answered
//   (and not logged): it is how a forgotten client learns to hand-shake again.
// - rtStopServer is served only for a handshaken peer, and, while a key file exists, only
//   for one on this machine (a loopback address): no request proves that its sender holds
//   the private key.
// - On an instance with a key, read answers carry no CRC-32 and are never compressed (see
//   UDPServerThread). An instance opened without a key is not read while a key file exists,
//   from the moment the key's watch thread has taken the file's notice (ServerKey).
// - The speed test runs at most kMaxSpeedTestMs and its answer saturates at 2^31 - 1. It
//   reads only inside the drive, from its start towards its end, and ends early at the end
//   (or at a read that gives nothing) rather than going on without reading. At most
//   kMaxSpeedTestsPerAddress tests run at once for one client address (whatever its port) and
//   kMaxSpeedTests on the server, and one address's tests take at most kSpeedTestBudgetMs of
//   test time in kSpeedTestBudgetWindowMs (a test is started only when the time it asks for,
//   capped, is left; a test that ends early gives back what it did not take); a test beyond
//   that fails and is logged with its reason ("Speed Test Refused - ...").
// - At most kMaxOpenInstances instances are open at once, and at most max_address_instances
//   (kMaxInstancesPerAddress) of them for one address, all its ports together, so that one
//   host leaves room for others. A refused open is logged with its reason ("Open Refused - ...");
//   the wire carries only the failure. An open repeated under the same request id (a client
//   that lost the answer) is answered with the instance the first one made. A close
//   repeated under the same request id by the peer that closed the instance succeeds again,
//   as long as that close is among the last kRecentCloses; any other close of an instance
//   that is not open fails. A drive that cannot be opened when asked (its mapped file swapped
//   or removed, the disk gone) is refused the same way ("Open Refused - drive 2 cannot be
//   opened: ..."): no instance is made for it.
// - A handshake that gets no answer (a key file is there but unusable, or went away while a
//   key was in force; an answer longer than the packet size) registers nothing.
// - Closing an instance retires its worker (after the read in flight is answered) and frees
//   the device; instances and workers of peers silent for kSilentPeerMs are released the same
//   way, by a timer every kReleaseCheckMs whether requests come or not. A peer heard from at
//   any time in the last kSilentPeerMs keeps them, whichever thread saw the time first.
// - An instance that its opener has not named in a request (a read, an option, a speed test,
//   a close, a heartbeat that names only instances of its own) within kUnusedInstanceMs of
//   the open is released the same way when an open would be refused for want of room: the
//   oldest such instance of any address when the table is full, of the opener's address when
//   its share is full, and the open goes on ("Instance Released - ..."). A sender that forged
//   the address holds places against others for that long only; a client that opens and
//   reads later keeps its instance as long as nobody needs the place (this project's client
//   names an instance in a heartbeat as soon as it is opened, and in every heartbeat).
// - The speed test runs on the instance's read worker, so the listener serves every other
//   request meanwhile; a repeat of the test while it runs is not started again.
// - A device is opened on a job of its own, so an open that hangs holds up no other request;
//   the open counts against the instance limits from the request on. Its repeat under the
//   same request id while it is being opened opens nothing: the answer goes out once, when
//   the open completes (a repeat after that gets the same answer again).
// - A read the worker prepared ahead (an instance read in sequence) is sent only for the
//   opener's request of exactly that range under the same options, after the same checks as
//   any read.
// - Handshakes, drive details and opens (the public-key work, and an open's device) are not
//   handled on the listener: they wait, a few per address, for the deferred-request thread
//   (TUDPServer::IsDeferred), so that a flood of forged handshakes never delays the requests
//   of clients at work (reads, heartbeats, closes); what does not fit in the queue is dropped
//   and asked again by its sender. Those of an address that holds an instance it has read
//   from (AddressProven) wait in the queue's first lane, bounded apart and always taken before
//   the others: a flood that fills the ordinary lane neither delays nor crowds out the drive
//   details and opens of clients at work.
// - The status and progress events run only when the value changes: a handshake that leaves
//   the server idle shows no second "Ready".
// - The client list holds at most max_clients (kMaxClients) entries: a handshake from a new
//   peer beyond that drops the entry of the peer heard from least recently among those that
//   own no instance or worker and were not heard from in the last kRecentPeerMs, so forged
//   handshakes cannot grow it without bound; at most max_address_clients
//   (kMaxClientsPerAddress) of them are of one address, all its ports together, and a new
//   port of an address that holds that many takes the place of that address's entry chosen
//   the same way. When no entry may go, the newcomer is refused and the refusal logged with
//   its reason ("Handshake Refused - ...").
// - An answer larger than its request (handshake, drive details, open with a key) to an
//   address none of whose open instances was named by its opener yet (one that has not shown
//   it receives the server's answers) is sent only while that address's budget of
//   kUnprovenAnswerBytesPerSecond (refilled evenly, holding at most one second's worth) is not
//   spent; otherwise nothing is sent, the client's next try finds the budget refilled, and the
//   log says so once for each time the budget runs out ("Answer Held Back - ..."). So a
//   sender forging one victim's address makes the server send it that much a second at most.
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
  std::string KeyStateText();
  // True while a key file is there (in force or refused): clients need the private key.
  bool KeyFilePresent();
  // Tests: takes the notices the key's folder watch holds now, as its thread would, so that
  // the next read knows of a change made before.
  void TakeKeyNotices() { FKey.TakeNotices(); }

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

  // Tests: waits until the read worker of instance has nothing to do (no request waiting, no
  // range being prepared ahead), so that the next read takes a known path; the answers it
  // served from a range prepared ahead and the prepared ranges it dropped. Nullopt when the
  // instance has no worker. Not while a speed test runs (it may wait for the main thread).
  using ReadAheadCounts = InstanceTable::ReadAheadCounts;
  std::optional<ReadAheadCounts> SettleWorker(int32_t instance);
  // The device jobs running now: opens, and retired workers and devices being ended.
  int32_t RunningJobs() const { return FDeviceJobs.Running(); }

  // Releases the instances and workers of peers silent for kSilentPeerMs.
  void ReleaseSilentInstances();
  // The address-change handler (the watcher's thread calls it).
  void NotifyAddressChange();
  // Reads the device from 0 in blocks of MaxPacketSize until milliseconds passed since
  // start_ms (the clock's time; empty: now) (at least one block, at most kMaxSpeedTestMs), the
  // end of the device is reached, a read gives nothing, or stop is requested; the bytes read,
  // never more than the device holds.
  int64_t TestReadSpeed(TServerPhysicalDevice& device, int32_t milliseconds,
                        std::stop_token stop = {}, std::optional<uint64_t> start_ms = {});
  // The speed tests running now.
  int32_t SpeedTestCount() const;
  // The packet size peer set since its handshake (its entry in the client list).
  uint32_t MaxPacketSize(const UdpAddress& peer) const override;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  void IdleChanged(bool idle) override;
  Deferral IsDeferred(const UdpBinding& binding, const TRequest& request) override;
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override;
  bool KeepPacketSize(const UdpAddress& peer, uint32_t value) override;

 private:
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
  // A handler that answered sets sent; otherwise its result gives the default answer. An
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
  // Whether an instance open for address was named by its opener, while the address had not
  // spent its misses' budget: someone there receives the server's answers.
  bool AddressProven(uint32_t address) const;
  // A request of binding's peer named an instance it did not open: whether it is answered and
  // logged (within the address's budget of misses) or dropped unanswered (sent set).
  bool TakeMiss(const UdpBinding& binding, bool& sent);
  // Whether an answer of wire_bytes bytes (all its datagrams) may go to peer now: always when
  // it is no larger than a request or peer's address is proven; otherwise when the address's
  // budget of kUnprovenAnswerBytesPerSecond is not spent, which the answer is then charged to.
  bool TakeAnswerBudget(const UdpAddress& peer, size_t wire_bytes, uint16_t req_type);
  // Whether binding's peer closed instance under request's id among the last kRecentCloses
  // closes (the close row's when_gone).
  bool WasClosedBy(const UdpBinding& binding, const TRequest& request, int32_t instance) const;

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
  // The handshake's answer under the key's state now: client_tag, encrypted for the key file
  // when one is in force; nothing when no usable key is there or the tag cannot be encrypted.
  std::optional<std::vector<uint8_t>> HandshakeAnswerBytes(const std::string& client_tag);
  // The key of the adapter whose address is address; empty: none.
  std::string AdapterOf(const std::string& address) const;
  bool DoDriveDetails(const UdpBinding& binding, const TRequest& request, const Target& target,
                      bool& sent);
  bool DoFindDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  bool DoOpenDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  // Why an open that found room is refused (no drive, no room, a broken key, a key that
  // could not be encrypted); nullopt: it goes on, with the instance's key in session and
  // answer.
  std::optional<std::string> OpenRefusal(const InstanceTable::Room& room, bool entry, int32_t index,
                                         OpenDriveAnswer& answer,
                                         std::optional<SessionKey>& session);
  // Opens entry's device for pending on a job and answers: the instance in the table, or
  // the failure logged ("Open Refused - drive 2 cannot be opened: ...").
  void OpenOnJob(const UdpBinding& binding, const TRequest& request, const TDriveDataEntBase& entry,
                 const std::optional<SessionKey>& session, const OpenDriveAnswer& answer,
                 const PendingOpen& pending);
  bool DoSpeedTest(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  // A speed test of device as its worker runs it: TestReadSpeed, unless the opener's address
  // or the server has as many tests running as allowed (then logged, and nullopt).
  std::optional<int64_t> RunSpeedTest(TServerPhysicalDevice& device, int32_t milliseconds,
                                      std::stop_token stop);
  bool DoReadData(const UdpBinding& binding, const TRequest& request, const Target& target,
                  bool& sent);
  // Hands request to the target's worker (of an instance the peer opened), made on first use;
  // false when the instance is no longer open or its worker was retired (logged "Drive
  // Instance %u Not Found?").
  bool HandToWorker(const Target& target, const UdpBinding& binding, const WorkerRequest& request);
  // Stops the retired workers on a job of their own: each answers its read in flight first,
  // which may wait for the device; then, when return_memory, gives the allocator's free
  // memory back to the system.
  void EndWorkers(std::vector<std::shared_ptr<TUDPServerThread>> workers,
                  bool return_memory = false);
  // Frees an instance's device (closing it) on a job: the deleter of every instance, so that
  // its last holder, the listener among them, never waits for the close.
  void EndDevice(TServerPhysicalDevice* device) noexcept;
  // Runs fn on a helper thread while this (the main) thread keeps its queue moving: workers
  // and timers may wait for the main thread to show a status or a log line.
  void RunWhileServingMainThread(const std::function<void()>& fn);
  bool DoCloseDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                    bool& sent);
  bool DoSetDriveOption(const UdpBinding& binding, const TRequest& request, const Target& target,
                        bool& sent);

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
  std::atomic<eUPDSeverStatus> FStatus{ssInitializing};
  std::atomic<int32_t> FProgress{0};
  ServerKey FKey;                 // the key file's folder, its watch and the key's state
  mutable std::mutex FEventLock;  // guards FOnStatus and FOnProgress
  TNotifyEvent FOnStatus, FOnProgress;

  // Lock order: FInstances's, then FPeers's (the release of silent peers' instances asks
  // the peer table under the instance table's lock); FAddrLock, FEventLock and FLoadStartLock
  // are taken alone.
  InstanceTable FInstances{FConfig.limits.unused_instance_ms};
  PeerTable FPeers{FConfig.limits.max_clients, FConfig.limits.max_address_clients,
                   FConfig.limits.silent_peer_ms, FConfig.limits.unproven_answers};
  mutable std::mutex FAddrLock;  // guards FIPAddresses
  std::vector<std::pair<std::string, std::string>> FIPAddresses;
  SpeedTestLimits FSpeedTests{FClock, FConfig.limits.speed_test_time};
  AddressBudget FMisses{FConfig.limits.misses};

  std::unique_ptr<TDriveManager> FDrvMgr;
  Event evDrivesLoaded{true};
  Event FLoadDone{true};
  Event FStopping{true};  // set first by the destructor: a notification's wait ends
  Event FNever{true};     // never set: the second event of that wait
  // Held while the load thread starts the manager's load and while the destructor cancels it,
  // so that a cancel is never lost to a load that had not started yet.
  std::mutex FLoadStartLock;
  std::thread FLoadThread;
  // Opens and the ends of retired workers: whatever may block on a device, off the listener.
  DeviceJobs FDeviceJobs;
  std::unique_ptr<TConsoleTimer> FReleaseTimer;  // releases silent peers' instances
  std::unique_ptr<TIPAddrNotifyThread> FIPNotifyThread;
};

}  // namespace ds
