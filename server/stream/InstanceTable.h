#pragma once
// InstanceTable: the stream server's open drive instances, their read workers, the opens whose
// device is being opened, and the last closes. Safe from any thread (one lock of its own).
//   const auto target = table.Find(instance);        // the dispatcher's one look
//   auto room = table.MakeRoom(peer, req_id, index, limits, now);   // an open's place
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/Mutex.h"
#include "platform/UdpSocket.h"
#include "protocol/wire/UDPStruct.h"
#include "server/stream/ServerLimits.h"
#include "server/stream/ServerPhysicalDevice.h"
#include "server/workers/UDPServerThread.h"

namespace ds {

using Workers = std::vector<std::shared_ptr<TUDPServerThread>>;

// Whether something last seen at `last` was seen in the window ms up to now. A time later than
// now counts as seen: another thread recorded it after now was read.
inline bool HeardWithin(uint64_t now, uint64_t last, uint64_t window) {
  return last >= now || now - last < window;
}

// Instance numbers are random (31 bits, never 0 or 1) and unique among instances and workers.
// A worker taken out of the table is retired first, under the lock: a listener that found it
// before is refused its hand-over. Workers taken out are given to the caller, who ends them
// off the lock (each answers its read in flight first, which may wait for the device); a
// device goes with its last holder.
//
// FLock guards everything. Lock order: FLock, then the peer table's (ReleaseWhere calls its
// predicate with FLock held) or a worker's own (its retirement, its start in WorkerOf, the
// wait of SettleWorker): a worker's thread never takes FLock. Nothing else is taken under it,
// and no log line is written.
class InstanceTable {
 public:
  // unused_ms: how long an instance its opener has not named holds its place against an
  // open that needs it (kUnusedInstanceMs); max_open: the instances open at once
  // (kMaxOpenInstances).
  explicit InstanceTable(uint64_t unused_ms = kUnusedInstanceMs,
                         int32_t max_open = kMaxOpenInstances)
      : FUnusedMs(unused_ms), FMaxOpen(max_open) {}

  // An instance and its read worker (null until its first read or speed test).
  struct Target {
    std::shared_ptr<TServerPhysicalDevice> drive;
    std::shared_ptr<TUDPServerThread> worker;
  };
  // An open whose device is being opened: counted as an instance, and a repeat of it (same
  // peer, request id and drive) is answered when it completes, not opened again.
  struct PendingOpen {
    UdpAddress peer;
    int32_t req_id = 0;
    int32_t index = 0;
    bool operator==(const PendingOpen&) const = default;
  };
  // What an open finds (MakeRoom).
  struct Room {
    std::shared_ptr<TServerPhysicalDevice> made;  // the instance a first try made; its answer
    bool opening = false;                         // the first try is opening the device now
    int32_t open = 0;                   // instances open and being opened, once room was made
    int32_t own = 0;                    // of them, the peer's address's, all its ports
    std::vector<std::string> released;  // the log lines of instances released for this open
    Workers retired;                    // their workers
  };
  struct ReadAheadCounts {
    int64_t served = 0;
    int64_t dropped = 0;
  };

  int32_t Count() const;
  int32_t WorkerCount() const;
  // The instance open under number and its worker; an empty target when none is open.
  Target Find(int32_t instance) const;
  // The worker of target's instance, made by make when it has none and the instance is still
  // target's drive; null when the instance is no longer open.
  std::shared_ptr<TUDPServerThread> WorkerOf(
      int32_t instance, const std::shared_ptr<TServerPhysicalDevice>& drive,
      const std::function<std::shared_ptr<TUDPServerThread>()>& make);
  // Marks the instances used (and proven, when proven) when peer opened each of them (a
  // heartbeat names them); when one is not open or not peer's, none: a sender guessing numbers
  // gains nothing by naming many. Whether it marked them.
  bool MarkUsedBy(std::span<const int32_t> instances, const UdpAddress& peer, bool proven);
  // Whether peer (address and port) holds an open instance it has named since its open.
  bool HoldsUsed(const UdpAddress& peer) const;
  // Whether an instance open for address was proven by its opener (MarkProven): someone
  // there receives the server's answers.
  bool AddressProven(uint32_t address) const;
  // The peers (IP, port) that own an instance or a worker; whether peer does.
  std::set<std::pair<uint32_t, uint16_t>> Owners() const;
  bool Owns(const UdpAddress& peer) const;
  // The open instances peer opened that have a key of their own, with their keys.
  std::vector<std::pair<int32_t, SessionKey>> KeysOpenedBy(const UdpAddress& peer) const;

  // A repeat of peer's open (req_id, index) and the counts an open is refused by. When there is
  // no repeat and a drive to open (entry), an open the table (max_open) or the
  // address's share (max_address) would refuse takes the place of the oldest instance that its
  // opener has not named since it was opened kUnusedInstanceMs before now (of any address for
  // the table, of this one for its share); with both full, one of this address makes room in
  // both. An instance that nobody needs the place of stays.
  Room MakeRoom(const UdpAddress& peer, int32_t req_id, int32_t index, bool entry,
                int32_t max_address, uint64_t now);
  void AddPending(const PendingOpen& open);
  void DropPending(const PendingOpen& open);
  // Puts drive, opened for pending, in the table under a new number (answer.instance), with
  // its open answer (in the form of the drive's answers: EncodeOpenAnswer, drive_name the
  // device name it names) and time; the answer's bytes.
  std::vector<uint8_t> Admit(const PendingOpen& pending,
                             std::shared_ptr<TServerPhysicalDevice> drive, OpenDriveAnswer answer,
                             std::string_view drive_name, uint64_t now);
  // Takes instance out with its worker (returned, retired), recording the close by peer
  // under req_id when it was open.
  std::shared_ptr<TUDPServerThread> Close(int32_t instance, const UdpAddress& peer, int32_t req_id);
  // Whether peer closed instance under req_id among the last kRecentCloses closes.
  bool WasClosedBy(const UdpAddress& peer, int32_t req_id, int32_t instance) const;
  // Takes out the instances whose opener is silent, and the workers of those gone or whose
  // peer is silent; their workers, retired.
  Workers ReleaseWhere(const std::function<bool(const UdpAddress& peer)>& silent);
  // Takes everything out: the workers, not retired (the server's end).
  Workers TakeAll();
  // Tests: waits until instance's worker has nothing to do; nullopt without a worker.
  std::optional<ReadAheadCounts> SettleWorker(int32_t instance);

 private:
  // The last closes, oldest overwritten first; an instance of 0 marks an unused place.
  struct RecentClose {
    UdpAddress peer;
    int32_t req_id = 0;
    int32_t instance = 0;
  };
  // Takes out the oldest instance (of address, if given) unused kUnusedInstanceMs after its
  // open, with its worker (into room.retired, retired), and adds its log line. Its opener;
  // nullopt when there is none.
  std::optional<UdpAddress> TakeUnusedLocked(uint64_t now, std::optional<uint32_t> address,
                                             Room& room) DS_REQUIRES(FLock);
  // A random number in 2..2^31 - 1 that no instance or worker has.
  int32_t NewNumberLocked() const DS_REQUIRES(FLock);

  const uint64_t FUnusedMs;
  const int32_t FMaxOpen;  // instances open at once
  mutable Mutex FLock;
  std::map<int32_t, std::shared_ptr<TServerPhysicalDevice>> FOpenDrives DS_GUARDED_BY(FLock);
  std::map<int32_t, std::shared_ptr<TUDPServerThread>> FReadThreads DS_GUARDED_BY(FLock);
  std::vector<PendingOpen> FPendingOpens DS_GUARDED_BY(FLock);
  std::array<RecentClose, kRecentCloses> FRecentCloses DS_GUARDED_BY(FLock){};
  size_t FNextClose DS_GUARDED_BY(FLock) = 0;  // the place the next close takes
};

}  // namespace ds
