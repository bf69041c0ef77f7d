/*
 * Keeps the stream server's open drive instances, keyed by random number, with the read worker
 * each may have, the opens still in progress and a ring of recent closes, all under one lock. An
 * open goes MakeRoom, then AddPending while the device opens, then Admit or DropPending. Reads
 * reach a worker through Find and WorkerOf. Close, ReleaseWhere, TakeUnusedLocked and TakeAll take
 * entries out; except in TakeAll, each worker removed is retired under the lock and handed back so
 * the caller ends it after the lock is released. Lookups by peer compare each drive's opener and
 * each worker's peer.
 */
#include "server/stream/InstanceTable.h"

#include <algorithm>

#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"

namespace ds {

namespace {

// The (IP, port) pair that the Owners set is keyed on.
std::pair<uint32_t, uint16_t> PeerKey(const UdpAddress& peer) { return {peer.ip, peer.port}; }

}  // namespace

int32_t InstanceTable::Count() const {
  MutexLock lock(FLock);
  return static_cast<int32_t>(FOpenDrives.size());
}

int32_t InstanceTable::WorkerCount() const {
  MutexLock lock(FLock);
  return static_cast<int32_t>(FReadThreads.size());
}

InstanceTable::Target InstanceTable::Find(int32_t instance) const {
  Target target;
  MutexLock lock(FLock);
  if (auto it = FOpenDrives.find(instance); it != FOpenDrives.end()) {
    target.drive = it->second;
    // The lookup starts from FOpenDrives, so a worker whose instance is gone is never returned; a
    // drive without a worker yields a null worker.
    if (auto w = FReadThreads.find(instance); w != FReadThreads.end()) target.worker = w->second;
  }
  return target;
}

std::shared_ptr<TUDPServerThread> InstanceTable::WorkerOf(
    int32_t instance, const std::shared_ptr<TServerPhysicalDevice>& drive,
    const std::function<std::shared_ptr<TUDPServerThread>()>& make) {
  MutexLock lock(FLock);
  // Two callers racing for one instance get the same worker: the second finds the first's under
  // the same lock.
  if (auto it = FReadThreads.find(instance); it != FReadThreads.end()) return it->second;
  // The instance may have been released since it was looked up.
  auto open = FOpenDrives.find(instance);
  // Comparing the drive pointer as well as the number refuses a number that was closed and given
  // to another drive between Find and here.
  if (open == FOpenDrives.end() || open->second != drive) return nullptr;
  // make runs with FLock held, so it must not call back into this table.
  auto worker = make();
  FReadThreads.emplace(instance, worker);
  return worker;
}

bool InstanceTable::MarkUsedBy(std::span<const int32_t> instances, const UdpAddress& peer,
                               bool proven) {
  MutexLock lock(FLock);
  const auto own = [&](int32_t instance) DS_REQUIRES(FLock) {
    const auto open = FOpenDrives.find(instance);
    return open != FOpenDrives.end() && open->second->Opener() == peer;
  };
  // Every instance is checked before any is marked, so one foreign or unknown number marks
  // nothing; an empty list also returns false.
  if (instances.empty() || !std::all_of(instances.begin(), instances.end(), own)) return false;
  for (const int32_t instance : instances) {
    // at cannot throw here: own found each instance under this same lock hold.
    const auto& open = FOpenDrives.at(instance);
    open->MarkUsed();
    if (proven) open->MarkProven();
  }
  return true;
}

bool InstanceTable::HoldsUsed(const UdpAddress& peer) const {
  MutexLock lock(FLock);
  return std::any_of(FOpenDrives.begin(), FOpenDrives.end(), [&](const auto& open) {
    return open.second->Opener() == peer && open.second->Used();
  });
}

bool InstanceTable::AddressProven(uint32_t address) const {
  MutexLock lock(FLock);
  return std::any_of(FOpenDrives.begin(), FOpenDrives.end(), [&](const auto& open) {
    return open.second->Opener().ip == address && open.second->Proven();
  });
}

std::set<std::pair<uint32_t, uint16_t>> InstanceTable::Owners() const {
  std::set<std::pair<uint32_t, uint16_t>> owners;
  MutexLock lock(FLock);
  // Both maps feed one set, so a peer appears once however many instances and workers it has.
  for (const auto& [n, drive] : FOpenDrives) owners.insert(PeerKey(drive->Opener()));
  for (const auto& [n, worker] : FReadThreads) owners.insert(PeerKey(worker->Peer()));
  return owners;
}

std::vector<std::pair<int32_t, SessionKey>> InstanceTable::KeysOpenedBy(
    const UdpAddress& peer) const {
  std::vector<std::pair<int32_t, SessionKey>> keys;
  MutexLock lock(FLock);
  for (const auto& [n, drive] : FOpenDrives) {
    // Instances without a key of their own are left out.
    if (drive->Opener() == peer && drive->Server_Key()) keys.emplace_back(n, *drive->Server_Key());
  }
  return keys;
}

bool InstanceTable::Owns(const UdpAddress& peer) const {
  MutexLock lock(FLock);
  return std::any_of(FOpenDrives.begin(), FOpenDrives.end(),
                     [&](const auto& d) { return d.second->Opener() == peer; }) ||
         std::any_of(FReadThreads.begin(), FReadThreads.end(),
                     [&](const auto& w) { return w.second->Peer() == peer; });
}

InstanceTable::Room InstanceTable::MakeRoom(const UdpAddress& peer, int32_t req_id, int32_t index,
                                            bool entry, int32_t max_address, uint64_t now) {
  Room room;
  MutexLock lock(FLock);
  // Pending opens count toward the total so that several opens waiting on slow devices cannot
  // together pass FMaxOpen.
  room.open = static_cast<int32_t>(FOpenDrives.size() + FPendingOpens.size());
  for (const auto& [n, drive] : FOpenDrives) {
    // own counts by IP across all ports, while made and opening need the exact peer plus req_id
    // and index: the same request from another port of one host counts toward own but is not a
    // repeat.
    if (drive->Opener().ip != peer.ip) continue;
    ++room.own;
    if (drive->Opener() == peer && drive->OpenReqId() == req_id && drive->OpenIndex() == index)
      room.made = drive;
  }
  for (const PendingOpen& p : FPendingOpens) {
    if (p.peer.ip != peer.ip) continue;
    ++room.own;
    if (p.peer == peer && p.req_id == req_id && p.index == index) room.opening = true;
  }
  // A repeat, or a request with no drive to open, only reports counts; nothing is released.
  if (room.made || room.opening || !entry) return room;
  // Example: max_address 4 and the address holds 4; its oldest unused instance goes, own drops to
  // 3 and open drops with it, so the table check below may pass without a second release.
  if (room.own >= max_address && TakeUnusedLocked(now, peer.ip, room)) {
    --room.open;
    --room.own;
  }
  // Runs only when the address's share has room, since freeing a place elsewhere would not admit
  // an open its share still refuses; a victim of the same IP lowers own too.
  if (room.own < max_address && room.open >= FMaxOpen) {
    if (const auto gone = TakeUnusedLocked(now, std::nullopt, room)) {
      --room.open;
      if (gone->ip == peer.ip) --room.own;
    }
  }
  return room;
}

std::optional<UdpAddress> InstanceTable::TakeUnusedLocked(uint64_t now,
                                                          std::optional<uint32_t> address,
                                                          Room& room) {
  auto oldest = FOpenDrives.end();
  for (auto it = FOpenDrives.begin(); it != FOpenDrives.end(); ++it) {
    const TServerPhysicalDevice& drive = *it->second;
    // Skips instances named since their open and those opened less than FUnusedMs ago; an open
    // time after now counts as recent.
    if (drive.Used() || HeardWithin(now, drive.OpenedAtMs(), FUnusedMs)) continue;
    if (address && drive.Opener().ip != *address) continue;
    // Strict less-than keeps the first of equal times, the lowest number, as the map iterates in
    // key order.
    if (oldest == FOpenDrives.end() || drive.OpenedAtMs() < oldest->second->OpenedAtMs())
      oldest = it;
  }
  if (oldest == FOpenDrives.end()) return std::nullopt;
  const int32_t instance = oldest->first;
  const UdpAddress opener = oldest->second->Opener();
  // The line is only collected for the caller to write, since nothing is logged under FLock.
  room.released.push_back(Sprintf(
      "Instance Released - instance %u of %s:%d was never used in %llu seconds; its place went "
      "to a new open",
      static_cast<uint32_t>(instance), IpToText(opener.ip), opener.port,
      static_cast<unsigned long long>((now - oldest->second->OpenedAtMs()) / 1000)));
  // Forgotten: a request naming it is told it is not found.
  FOpenDrives.erase(oldest);
  // A worker comes with a read, which names the instance; should one be there, it goes as a
  // silent peer's does.
  if (auto worker = FReadThreads.find(instance); worker != FReadThreads.end()) {
    worker->second->Retire();
    room.retired.push_back(std::move(worker->second));
    FReadThreads.erase(worker);
  }
  // The opener lets MakeRoom tell whether the freed place was this address's own.
  return opener;
}

void InstanceTable::AddPending(const PendingOpen& open) {
  MutexLock lock(FLock);
  FPendingOpens.push_back(open);
}

void InstanceTable::DropPending(const PendingOpen& open) {
  MutexLock lock(FLock);
  std::erase(FPendingOpens, open);
}

std::vector<uint8_t> InstanceTable::Admit(const PendingOpen& pending,
                                          std::shared_ptr<TServerPhysicalDevice> drive,
                                          OpenDriveAnswer answer, std::string_view drive_name,
                                          uint64_t now) {
  MutexLock lock(FLock);
  std::erase(FPendingOpens, pending);
  // The number is chosen and the drive stored in one lock hold, so no other thread can take the
  // same number in between.
  answer.instance = NewNumberLocked();
  drive->SetServer_InstanceId(answer.instance);
  // In the instance's form (sealed over the request, the instance number among it): a repeat
  // of the request under its id gets these very bytes.
  std::vector<uint8_t> bytes =
      EncodeOpenAnswer(drive->Server_Answers(), pending.req_id, pending.index, answer, drive_name);
  drive->SetOpenAnswer(pending.req_id, pending.index, bytes);
  // Unless its opener names it, its place goes to a new open that needs it once it is
  // kUnusedInstanceMs old.
  drive->SetOpenedAtMs(now);
  FOpenDrives[answer.instance] = std::move(drive);
  return bytes;
}

int32_t InstanceTable::NewNumberLocked() const {
  // 31 random bits: with kMaxOpenInstances open (the default cap), a guess hits one about once in
  // eight million tries.
  for (;;) {
    std::array<uint8_t, 4> bytes;
    RandomBytes(bytes);
    uint32_t bits = 0;
    // Example: bytes FF FF FF FF give 0xFFFFFFFF, masked to 2147483647; the mask keeps the value
    // non-negative.
    for (const uint8_t b : bytes) bits = (bits << 8) | b;
    const auto n = static_cast<int32_t>(bits & 0x7FFFFFFFu);
    // 0 and 1 are refused and a number in use is drawn again, so the loop ends only on a free
    // number.
    if (n >= 2 && !FOpenDrives.contains(n) && !FReadThreads.contains(n)) return n;
  }
}

std::shared_ptr<TUDPServerThread> InstanceTable::Close(int32_t instance, const UdpAddress& peer,
                                                       int32_t req_id) {
  MutexLock lock(FLock);
  // Only a close that removed an instance is recorded; the ring overwrites its oldest place once
  // kRecentCloses closes are held.
  if (FOpenDrives.erase(instance) != 0) {
    FRecentCloses[FNextClose] = {peer, req_id, instance};
    FNextClose = (FNextClose + 1) % FRecentCloses.size();
  }
  auto it = FReadThreads.find(instance);
  // A worker is still taken when its instance was already gone from FOpenDrives.
  if (it == FReadThreads.end()) return nullptr;
  it->second->Retire();
  auto worker = std::move(it->second);
  FReadThreads.erase(it);
  return worker;
}

bool InstanceTable::WasClosedBy(const UdpAddress& peer, int32_t req_id, int32_t instance) const {
  MutexLock lock(FLock);
  return std::any_of(FRecentCloses.begin(), FRecentCloses.end(), [&](const RecentClose& c) {
    // Places never written hold instance 0, which no instance number can be, so they never match.
    return c.instance != 0 && c.instance == instance && c.req_id == req_id && c.peer == peer;
  });
}

Workers InstanceTable::ReleaseWhere(const std::function<bool(const UdpAddress& peer)>& silent) {
  Workers retired;
  MutexLock lock(FLock);
  // Instances go first so that the loop below also takes the workers of instances just removed;
  // silent runs with FLock held.
  std::erase_if(FOpenDrives, [&](const auto& open) { return silent(open.second->Opener()); });
  for (auto it = FReadThreads.begin(); it != FReadThreads.end();) {
    if (!FOpenDrives.contains(it->first) || silent(it->second->Peer())) {
      it->second->Retire();
      retired.push_back(std::move(it->second));
      it = FReadThreads.erase(it);
    } else {
      ++it;
    }
  }
  return retired;
}

Workers InstanceTable::TakeAll() {
  Workers workers;
  MutexLock lock(FLock);
  // These workers are not retired, unlike every other removal here.
  for (auto& [n, worker] : FReadThreads) workers.push_back(std::move(worker));
  FReadThreads.clear();
  FOpenDrives.clear();
  return workers;
}

std::optional<InstanceTable::ReadAheadCounts> InstanceTable::SettleWorker(int32_t instance) {
  // The lock keeps the worker; it takes no lock of the table while it settles.
  MutexLock lock(FLock);
  auto it = FReadThreads.find(instance);
  if (it == FReadThreads.end()) return std::nullopt;
  // The worker's wait runs with FLock held, so every other call on the table waits until it
  // settles.
  it->second->WaitUntilSettled();
  return ReadAheadCounts{it->second->PreparedAnswersServed(), it->second->PreparedAnswersDropped()};
}

}  // namespace ds
