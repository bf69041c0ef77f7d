#pragma once
// ServerAdapters: the server's network adapters (each one's key and first IPv4 address, read at
// the load), the look-up of the adapter that holds an address, and the address-change watcher,
// whose handler tells each client of an adapter whose address changed where the server went.
// Below the server class: it asks the peer table (Rebind) and the instance table (KeysOpenedBy)
// and writes its lines through log, nothing else. Safe from any thread.
//   ServerAdapters adapters(machine, clock, 5000, instance_id, peers, instances, log);
//   adapters.Load();                  // reads and logs the addresses
//   adapters.Watch(std::move(watch)); // the watcher's thread calls NotifyAddressChange
//   adapters.StopWatch();             // before the tables go
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/Mutex.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "platform/AddressChanges.h"
#include "platform/Machine.h"
#include "protocol/wire/UDPStruct.h"
#include "server/stream/InstanceTable.h"
#include "server/stream/PeerTable.h"
#include "server/watch/IPAddrNotifyThread.h"

namespace ds {

class ServerAdapters {
 public:
  using Log = std::function<void(const std::string&)>;
  // Adapter key -> first IPv4 address ("" when it has none).
  using Addresses = std::vector<std::pair<std::string, std::string>>;

  // A notice waits notify_delay_ms on clock before the addresses are compared; the notices
  // carry instance_id; log writes the server's lines. Nothing is read before Load.
  ServerAdapters(Machine& machine, TickClock& clock, uint32_t notify_delay_ms,
                 const GuidBytes& instance_id, PeerTable& peers, const InstanceTable& instances,
                 Log log);
  // Stops the watcher (StopWatch).
  ~ServerAdapters();
  ServerAdapters(const ServerAdapters&) = delete;
  ServerAdapters& operator=(const ServerAdapters&) = delete;

  // Reads the adapters and logs the addresses of those that have one ("IP Addresses:", then
  // "  10.0.0.5" each); they are the ones kept.
  void Load();
  // The adapters kept, with the addresses the last notice found.
  Addresses IPAddresses() const;
  // The key of the adapter whose address is address; empty: none.
  std::string AdapterOf(const std::string& address) const;

  // Starts the watcher's thread over watch: each notice runs NotifyAddressChange on it; a watch
  // that fails is logged ("Notify Error: ...") and ends the thread. Called once.
  void Watch(std::unique_ptr<AddressChangeWatch> watch);
  // Ends a notification's wait at once, then the watcher; on the main thread its queue keeps
  // moving meanwhile (the watcher may wait for it to show a log line). Safe to call twice.
  void StopWatch();
  // The address-change handler (the watcher's thread calls it): waits the notify delay (unless
  // StopWatch ends it), then, for each adapter whose address changed, logs the change, keeps
  // the new address and tells the adapter's clients (PeerTable::Rebind) where the server is.
  void NotifyAddressChange();

 private:
  // Adapter key -> first IPv4 address of every adapter but the loopback.
  Addresses ReadAdapters() const;

  Machine& FMachine;
  TickClock& FClock;
  const uint32_t FNotifyDelayMs;
  const GuidBytes& FInstanceId;
  PeerTable& FPeers;
  const InstanceTable& FInstances;
  const Log FLog;

  // Taken alone: never held while another lock is taken, a line is logged or a notice sent.
  mutable Mutex FLock;
  Addresses FAddresses DS_GUARDED_BY(FLock);
  Event FStopping{true};  // set first by StopWatch: a notification's wait ends
  Event FNever{true};     // never set: the second event of that wait
  // Made by Watch and ended by StopWatch, both on the thread that makes and ends the server.
  std::unique_ptr<TIPAddrNotifyThread> FWatcher;
  // The order of the last notice sent: each notice carries the next, so that a client takes
  // none older than one it took (a notice recorded on the path and sent again later). Written
  // only by the watcher's thread.
  uint64_t FNoticeOrder = 0;
};

}  // namespace ds
