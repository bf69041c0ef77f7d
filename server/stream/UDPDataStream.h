#pragma once
// UDPDataStream: the stream server. TUDPServer_StreamCollector answers remote clients from
// this machine's drive manager: drives, numbered instances read by one worker each, options,
// the speed test and stop; with a public key file, details, keys and reads travel encrypted.
// Requests are dispatched on the listener thread, the slow ones (handshakes, details, opens) on
// the transport's deferred-request thread; device work runs on workers and jobs; public
// members are safe from any thread.
//   auto server = std::make_unique<TUDPServer_StreamCollector>(config);
//   server->Init();  server->Load();   // listens, then loads the drive list
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "platform/AddressChanges.h"
#include "platform/Files.h"
#include "platform/FolderWatch.h"
#include "platform/Machine.h"
#include "protocol/transport/UDPNetwork.h"
#include "server/stream/ServerPhysicalDevice.h"
#include "server/watch/IPAddrNotifyThread.h"
#include "server/workers/DeviceJobs.h"
#include "server/workers/UDPServerThread.h"

namespace ds {

enum eUPDSeverStatus : int32_t { ssIdle = 0, ssInitializing = 1, ssReading = 2, ssStopped = 3 };

inline constexpr int32_t kMaxOpenInstances = 256;
inline constexpr int32_t kMaxInstancesPerAddress = 64;
// Closes remembered so that a close asked again under its id (its answer was lost) succeeds.
inline constexpr size_t kRecentCloses = 64;
inline constexpr uint32_t kReleaseCheckMs = 10000;
inline constexpr uint64_t kSilentPeerMs = 5 * 60 * 1000;
// An instance whose opener has not named it in a request (a read, an option, a speed test, a
// close, a heartbeat) this long after the open gives its place to an open that finds the
// table or its address's share full: a sender that forged its address never learnt the number.
inline constexpr uint64_t kUnusedInstanceMs = 30 * 1000;
// A client-list entry heard from this recently is not dropped to make room for a newcomer.
inline constexpr uint64_t kRecentPeerMs = 60 * 1000;
inline constexpr int32_t kMaxSpeedTestMs = 10000;
// Speed tests running at once: for one client address (its IP address, any port), and on the
// whole server. A test keeps a core reading, so these bound what clients can take.
inline constexpr int32_t kMaxSpeedTestsPerAddress = 1;
inline constexpr int32_t kMaxSpeedTests = 2;
// Test time one client address may take: kSpeedTestBudgetMs in every kSpeedTestBudgetWindowMs,
// refilled evenly, so that a few addresses cannot keep the server's tests to themselves.
inline constexpr int32_t kSpeedTestBudgetMs = 10000;
inline constexpr uint64_t kSpeedTestBudgetWindowMs = 60 * 1000;
inline constexpr size_t kMaxClients = 4096;
// Client-list entries of one address, all its ports together.
inline constexpr size_t kMaxClientsPerAddress = 64;
// Answers larger than their request sent to an address that has not named an instance it
// opened (so has not shown that it receives the server's answers: its address may be forged)
// take at most this many bytes a second, on average, for that address.
inline constexpr int64_t kUnprovenAnswerBytesPerSecond = 64 << 10;
inline constexpr const char* kPublicKeyFile = "public_key.pem";
inline constexpr int32_t kMinKeyBits = 2048;
inline constexpr size_t kMaxPublicKeyFileBytes = 64 << 10;
// Sealed drive details carry the record followed by zeros up to a whole number of these
// bytes, inside the encryption, so that their length tells nothing of the record's texts.
// One bucket holds every record whose texts stay within the device map's limits.
inline constexpr size_t kSealedDetailsBucket = 4096;

// A client that completed a handshake.
struct TIPClient {
  UdpBinding Binding;     // the binding the handshake came in on
  std::string IPAddress;  // the client's address
  uint16_t Port = 0;
  std::string LocalIp;   // this server's address as the client addressed it
  std::string LocalMac;  // the key of the adapter that owns LocalIp; empty: none
  uint64_t LastRequestRecieved = 0;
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
  size_t max_address_clients = kMaxClientsPerAddress;       // entries of one address in the list
  int32_t max_address_instances = kMaxInstancesPerAddress;  // open instances of one address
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
// - Instance numbers are random (31 bits, never 0 or 1), not 2, 3, 4: clients use them only
//   as the server gave them. Reading, closing an instance, setting its options and its speed
//   test are served only for the peer that opened it, so the large answers (reads) go only
//   to an address that has shown it receives the server's answers: a sender that forged the
//   address got no open answer and has to guess the number.
// - rtStopServer is served only for a handshaken peer, and, while a key file exists, only
//   for one on this machine (a loopback address): no request proves that its sender holds
//   the private key.
// - On an instance with a key, read answers carry no CRC-32 and are never compressed (see
//   UDPServerThread). An instance opened without a key is not read while a key file exists.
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
//   a close, a heartbeat) within kUnusedInstanceMs of the open is released the same way when
//   an open would be refused for want of room: the oldest such instance of any address when
//   the table is full, of the opener's address when its share is full, and the open goes on
//   ("Instance Released - ..."). A sender that forged the address holds places against
//   others for that long only; a client that opens and reads later keeps its instance as
//   long as nobody needs the place.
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
  const std::string& StartProblem() const { return FStartProblem; }

  // Whether a public key is in force now and where it is looked for, for the shells' "Public
  // Key:" line ("/srv/public_key.pem in force (2048-bit RSA): ..."). Looks at the key file as
  // a request would.
  std::string KeyStateText();
  // True while a key file is there (in force or refused): clients need the private key.
  bool KeyFilePresent();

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
  struct ReadAheadCounts {
    int64_t served = 0;
    int64_t dropped = 0;
  };
  std::optional<ReadAheadCounts> SettleWorker(int32_t instance);
  // The device jobs running now: opens, and retired workers and devices being ended.
  int32_t RunningJobs() const { return FDeviceJobs.Running(); }

  // Releases the instances and workers of peers silent for kSilentPeerMs.
  void ReleaseSilentInstances();
  // Under FTableLock: takes out of the table the oldest instance (of address, if given) whose
  // opener has not named it in the kUnusedInstanceMs since its open, with its worker (into
  // retired), and adds the log line for it to lines. Its opener; nullopt when there is none.
  std::optional<UdpAddress> TakeUnusedInstanceLocked(
      uint64_t now, std::optional<uint32_t> address, std::vector<std::string>& lines,
      std::vector<std::shared_ptr<TUDPServerThread>>& retired);
  // The address-change handler (the watcher's thread calls it).
  void NotifyAddressChange();
  // Reads the device from 0 in blocks of MaxPacketSize until milliseconds passed (at least
  // one block, at most kMaxSpeedTestMs), the end of the device is reached, a read gives
  // nothing, or stop is requested; the bytes read, never more than the device holds.
  int64_t TestReadSpeed(TServerPhysicalDevice& device, int32_t milliseconds,
                        std::stop_token stop = {});
  // The speed tests running now.
  int32_t SpeedTestCount() const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  void IdleChanged(bool idle) override;
  Deferral IsDeferred(const UdpBinding& binding, const TRequest& request) override;
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override;

 private:
  enum class KeyState { kNone, kKey, kBroken };
  struct PublicKey {
    KeyState state = KeyState::kNone;
    std::optional<RsaPublicKey> key;
    std::string text;  // the state for the operator: KeyStateText's line
    std::string why;   // kBroken: why no key is in force ("the key file ... is a symbolic link")
  };

  // What the dispatcher finds for a request in its one look at the tables: for an owner_only
  // row, the instance the request's first field names (null when it is not open) and that
  // instance's read worker (null until its first read or speed test). The worker may be
  // retired after the look; it then refuses the hand-over.
  struct Target {
    std::shared_ptr<TServerPhysicalDevice> drive;
    std::shared_ptr<TUDPServerThread> worker;
  };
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
  // What the key file and its folder are now, as far as their reading depends on it.
  struct KeyFileStamp {
    std::optional<FileStatus> file;  // nullopt: nothing there
    std::optional<FileStatus> folder;
    bool operator==(const KeyFileStamp&) const;
  };
  // Opens and checks the key's folder (FKeyFolder, FStartProblem) and watches it.
  void OpenKeyFolder();
  // The key file's state: read again when the watch of its folder reports a change (without a
  // watch: when the file or its folder changed since it was last read, or when that cannot be
  // told), and, when log_change, logged when it differs from the last one seen.
  //
  // The key file is read only in the folder held since the server was made, which no one but
  // this program's user and root can change (or the server does not start). It is taken only
  // as a regular file (never through a link, never waiting on a FIFO), owned by this program's
  // user or root, writable by neither group nor others, while its folder is still owned by one
  // of them and writable by neither group nor others, holding an RSA public key of at least
  // kMinKeyBits. A key file that is there but fails any of that refuses every request that
  // would use the key: nothing is described or opened in the clear while the operator meant it
  // encrypted. Once a key has been in force, an absent key refuses those requests too, until a
  // usable key is back. Each change of the key's state is logged.
  std::shared_ptr<const PublicKey> LoadPublicKey(bool log_change = true);
  // Whether peer completed a handshake: a peer of FKnownClients at once, another looked up in
  // the client list (taking FClientLock). Holds FTableLock.
  bool IsHandshakenLocked(const UdpAddress& peer);
  // Records that peer was heard from now; holds FTableLock.
  void RecordPeerLocked(const UdpAddress& peer, uint64_t now);
  void RecordPeer(const UdpAddress& peer);
  // Drops the client list's entry of the peer heard from least recently that owns no instance
  // or worker and was not heard from in the kRecentPeerMs before now, among the entries of
  // address (its text) when given, else among all; false when no entry may go. Holds
  // FTableLock and FClientLock.
  bool DropLeastRecentClient(uint64_t now, const std::string* address = nullptr);
  // Whether an instance open for address was named by its opener since the open: someone
  // there receives the server's answers.
  bool AddressProven(uint32_t address) const;
  // Whether an answer of wire_bytes bytes (all its datagrams) may go to peer now: always when
  // it is no larger than a request or peer's address is proven; otherwise when the address's
  // budget of kUnprovenAnswerBytesPerSecond is not spent, which the answer is then charged to.
  bool TakeAnswerBudget(const UdpAddress& peer, size_t wire_bytes, uint16_t req_type);
  // A random instance number in 2..2^31 - 1 that no instance or worker has. Holds
  // FTableLock.
  int32_t NewInstanceNumber() const;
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
  bool DoDriveDetails(const UdpBinding& binding, const TRequest& request, const Target& target,
                      bool& sent);
  bool DoFindDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
  bool DoOpenDrive(const UdpBinding& binding, const TRequest& request, const Target& target,
                   bool& sent);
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
  // Instance %u Not Found?") or its worker belongs to another peer (logged "Invalid Read
  // Request?").
  bool HandToWorker(const Target& target, const UdpBinding& binding, const WorkerRequest& request);
  // Stops the retired workers on a job of their own: each answers its read in flight first,
  // which may wait for the device.
  void EndWorkers(std::vector<std::shared_ptr<TUDPServerThread>> workers);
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
  const std::string FKeyName;  // the key file's name in its folder
  TrustedFolder FKeyFolder;    // the key file's folder, held; invalid: the server does not start
  std::string FStartProblem;   // why the server does not start; empty: it may
  // Held while the key's state is looked at and read again; guards FKeyWatch, FKeyText,
  // FKeyWasInForce, FKeyRead and FKeyReadStamp.
  std::mutex FKeyLock;
  FolderWatch FKeyWatch;        // changes in the key's folder; invalid: the stamps are compared
  std::string FKeyText;         // the key's state when last looked at; empty: none seen yet
  bool FKeyWasInForce = false;  // a key has been in force: its absence is no longer "none"
  std::shared_ptr<const PublicKey> FKeyRead;  // the state last read; null: none yet
  std::optional<KeyFileStamp> FKeyReadStamp;  // what it was read from; nullopt: read again
  mutable std::mutex FEventLock;              // guards FOnStatus and FOnProgress
  TNotifyEvent FOnStatus, FOnProgress;

  // Lock order: FTableLock, then FClientLock, then FAddrLock.
  // guards FOpenDrives, FReadThreads, FPeerLastSeen, FRecentCloses, FNextClose, FPendingOpens;
  // written under
  // it: FSilentDueMs
  mutable std::mutex FTableLock;
  std::map<int32_t, std::shared_ptr<TServerPhysicalDevice>> FOpenDrives;
  // A worker taken out is retired first (under FTableLock): a listener that found it before
  // is refused its hand-over.
  std::map<int32_t, std::shared_ptr<TUDPServerThread>> FReadThreads;
  std::map<std::pair<uint32_t, uint16_t>, uint64_t> FPeerLastSeen;
  // No peer of FPeerLastSeen can be silent for kSilentPeerMs before this time: a request looks
  // for them only from then on (the timer looks every kReleaseCheckMs).
  std::atomic<uint64_t> FSilentDueMs{UINT64_MAX};
  // The last closes, oldest overwritten first; an instance of 0 marks an unused place.
  struct RecentClose {
    UdpAddress peer;
    int32_t req_id = 0;
    int32_t instance = 0;
  };
  std::array<RecentClose, kRecentCloses> FRecentCloses{};
  size_t FNextClose = 0;  // the place the next close takes
  // Opens whose device is being opened on a job: counted as instances, and a repeat of one
  // (same peer, request id and drive) is answered when it completes, not opened again.
  struct PendingOpen {
    UdpAddress peer;
    int32_t req_id = 0;
    int32_t index = 0;
    bool operator==(const PendingOpen&) const = default;
  };
  std::vector<PendingOpen> FPendingOpens;
  // guards FClientList; FKnownClients is changed under FTableLock and FClientLock both, and
  // read under either
  mutable std::mutex FClientLock;
  std::vector<TIPClient> FClientList;  // sorted by IPAddress text, then Port
  // Peers found in FClientList since an entry last went or changed its address: a request
  // from one of them is not looked up by its address text.
  std::set<std::pair<uint32_t, uint16_t>> FKnownClients;
  mutable std::mutex FAddrLock;  // guards FIPAddresses
  std::vector<std::pair<std::string, std::string>> FIPAddresses;
  // guards FSpeedTests, FSpeedTestsByAddress and FSpeedBudgets
  mutable std::mutex FSpeedLock;
  int32_t FSpeedTests = 0;                           // running now
  std::map<uint32_t, int32_t> FSpeedTestsByAddress;  // running now, by client IP; never 0
  // The test time left to a client IP as of at_ms; an address without an entry has all of it.
  struct SpeedBudget {
    int64_t left_ms = kSpeedTestBudgetMs;
    uint64_t at_ms = 0;
  };
  std::map<uint32_t, SpeedBudget> FSpeedBudgets;
  // The budget of answers larger than their request, by client IP, for addresses not proven;
  // an address without an entry has a full budget. logged: the log said it ran out, and no
  // answer went out since.
  struct AnswerBudget {
    int64_t bytes = kUnprovenAnswerBytesPerSecond;
    uint64_t at_ms = 0;
    bool logged = false;
  };
  std::mutex FBudgetLock;  // guards FAnswerBudgets and FBudgetPruneAt
  std::unordered_map<uint32_t, AnswerBudget> FAnswerBudgets;
  size_t FBudgetPruneAt = 1024;  // the size at which full budgets are dropped from the table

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
