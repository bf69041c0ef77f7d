#include "server/stream/PeerTable.h"

#include <algorithm>
#include <iterator>

#include "foundation/text/Format.h"
#include "server/stream/InstanceTable.h"

namespace ds {

namespace {

std::pair<uint32_t, uint16_t> PeerKey(const UdpAddress& peer) { return {peer.ip, peer.port}; }

bool ClientLess(const TIPClient& a, const std::string& ip, uint16_t port) {
  if (a.IPAddress != ip) return a.IPAddress < ip;
  return a.Port < port;
}

// peer's entry in list (the sorted client list); null when it has none.
template <class List>
auto EntryOf(List& list, const UdpAddress& peer) -> decltype(&*list.begin()) {
  const std::string ip = IpToText(peer.ip);
  const auto it = std::lower_bound(list.begin(), list.end(), 0, [&](const TIPClient& c, int) {
    return ClientLess(c, ip, peer.port);
  });
  if (it == list.end() || it->IPAddress != ip || it->Port != peer.port) return nullptr;
  return &*it;
}

}  // namespace

std::vector<TIPClient> PeerTable::Clients() const {
  MutexLock lock(FLock);
  return FClientList;
}

bool PeerTable::Admit(const UdpAddress& peer, uint64_t now) {
  MutexLock lock(FLock);
  if (!FKnownClients.contains(PeerKey(peer))) {
    const std::string ip = IpToText(peer.ip);
    auto it =
        std::lower_bound(FClientList.begin(), FClientList.end(), 0,
                         [&](const TIPClient& c, int) { return ClientLess(c, ip, peer.port); });
    if (it == FClientList.end() || it->IPAddress != ip || it->Port != peer.port) return false;
    FKnownClients.insert(PeerKey(peer));
  }
  RecordLocked(peer, now);
  return true;
}

void PeerTable::RecordLocked(const UdpAddress& peer, uint64_t now) {
  const auto [it, added] = FLastHeard.insert_or_assign(PeerKey(peer), now);
  // A later time only moves the peer's silence further away; a new peer may fall silent
  // before every other.
  if (added && now + FSilentMs < FSilentDueMs.load()) FSilentDueMs.store(now + FSilentMs);
}

bool PeerTable::Silent(const UdpAddress& peer, uint64_t now) const {
  MutexLock lock(FLock);
  auto it = FLastHeard.find(PeerKey(peer));
  return it == FLastHeard.end() || !HeardWithin(now, it->second, FSilentMs);
}

void PeerTable::ForgetSilent(uint64_t now) {
  MutexLock lock(FLock);
  std::erase_if(FLastHeard, [&](const auto& p) { return !HeardWithin(now, p.second, FSilentMs); });
  // An entry without a time may go at once.
  FNoVictimUntilMs = 0;
  uint64_t due = UINT64_MAX;
  for (const auto& [key, last] : FLastHeard) due = std::min(due, last + FSilentMs);
  FSilentDueMs.store(due);
}

bool PeerTable::DropLeastRecentLocked(uint64_t now, const PeerKeys& owners,
                                      const std::string* address) {
  // Peers that own an instance or a worker keep their entry: their reads depend on it. So do
  // peers heard from lately: a flood of newcomers must not push out a client at work.
  if (address == nullptr && now < FNoVictimUntilMs) return false;
  auto victim = FClientList.end();
  uint64_t oldest = 0;
  // The soonest an entry of the whole list may go, owners included (one may stop owning).
  uint64_t soonest = UINT64_MAX;
  auto first = FClientList.begin();
  auto last = FClientList.end();
  if (address != nullptr) {
    // The list is sorted by address first: that address's entries are one run.
    first = std::lower_bound(first, last, 0,
                             [&](const TIPClient& c, int) { return ClientLess(c, *address, 0); });
    last = std::find_if(first, last, [&](const TIPClient& c) { return c.IPAddress != *address; });
  }
  for (auto it = first; it != last; ++it) {
    const std::pair<uint32_t, uint16_t> key{it->Binding.peer.ip, it->Port};
    // A peer silent long enough to have left the last-heard table is the oldest of all.
    const auto seen = FLastHeard.find(key);
    const uint64_t heard = seen == FLastHeard.end() ? 0 : seen->second;
    soonest = std::min(soonest, heard + kRecentPeerMs);
    if (owners.contains(key)) continue;
    if (seen != FLastHeard.end() && HeardWithin(now, heard, kRecentPeerMs)) continue;
    if (victim == FClientList.end() || heard < oldest) {
      victim = it;
      oldest = heard;
    }
  }
  if (victim == FClientList.end()) {
    if (address == nullptr) FNoVictimUntilMs = soonest;
    return false;
  }
  FLastHeard.erase({victim->Binding.peer.ip, victim->Port});
  FClientList.erase(victim);
  FKnownClients.clear();
  return true;
}

std::optional<std::string> PeerTable::Register(const UdpBinding& binding,
                                               const std::string& local_ip,
                                               const std::string& local_mac, const PeerKeys& owners,
                                               uint64_t now, int32_t req_id, std::string_view tag,
                                               SealForm seal) {
  const UdpAddress& peer = binding.peer;
  const std::string ip = IpToText(peer.ip);
  MutexLock lock(FLock);
  const auto find = [&](uint16_t port) DS_REQUIRES(FLock) {
    return std::lower_bound(FClientList.begin(), FClientList.end(), 0,
                            [&](const TIPClient& c, int) { return ClientLess(c, ip, port); });
  };
  auto it = find(peer.port);
  const auto listed = [&]() DS_REQUIRES(FLock) {
    return it != FClientList.end() && it->IPAddress == ip && it->Port == peer.port;
  };
  if (!listed()) {
    // The address's entries, all its ports, are one run of the sorted list.
    const auto own_first = find(0);
    const auto own =
        static_cast<size_t>(std::find_if(own_first, FClientList.end(),
                                         [&](const TIPClient& c) { return c.IPAddress != ip; }) -
                            own_first);
    if (own >= FMaxAddressClients) {
      // A new port of an address at its share takes the place of one of that address.
      if (!DropLeastRecentLocked(now, owners, &ip)) {
        return Sprintf(
            "Handshake Refused - this address has %d entries in the client list, the most one "
            "address may have: each holds an instance or was heard from in the last %d seconds "
            "[Peer IP: %s Port: %d]",
            own, kRecentPeerMs / 1000, ip, peer.port);
      }
    } else if (FClientList.size() >= FMaxClients && !DropLeastRecentLocked(now, owners)) {
      return Sprintf(
          "Handshake Refused - the client list is full: its %d clients each hold an instance or "
          "were heard from in the last %d seconds [Peer IP: %s Port: %d]",
          FClientList.size(), kRecentPeerMs / 1000, ip, peer.port);
    }
    it = find(peer.port);
  }
  if (!listed()) {
    it = FClientList.insert(
        it, TIPClient{binding, ip, peer.port, local_ip, local_mac, kDefaultPacketSize, req_id,
                      std::string(tag), 0, std::string(), seal});
  } else if (!tag.empty() && (it->HandshakeReqId != req_id || it->HandshakeTag != tag) &&
             (it->PendingReqId != req_id || it->PendingTag != tag)) {
    // The session's tag and packet size stay: a handshake in the peer's name proves nothing of
    // its sender, and the peer sets its size again after a handshake of its own.
    it->PendingReqId = req_id;
    it->PendingTag = tag;
  }
  RecordLocked(peer, now);
  return std::nullopt;
}

void PeerTable::Remove(const UdpAddress& peer, bool owner) {
  const std::string ip = IpToText(peer.ip);
  MutexLock lock(FLock);
  // One look in the sorted list, and only the peer's own place in the cache: a flood of
  // disconnects, which need no handshake, costs neither a walk of the list nor the other
  // clients' places in the cache.
  const auto it =
      std::lower_bound(FClientList.begin(), FClientList.end(), 0,
                       [&](const TIPClient& c, int) { return ClientLess(c, ip, peer.port); });
  if (it != FClientList.end() && it->IPAddress == ip && it->Port == peer.port) {
    FClientList.erase(it);
    FKnownClients.erase(PeerKey(peer));
  }
  if (!owner) FLastHeard.erase(PeerKey(peer));
}

SealForm PeerTable::Seal(const UdpAddress& peer) const {
  MutexLock lock(FLock);
  const TIPClient* entry = EntryOf(FClientList, peer);
  return entry != nullptr ? entry->Seal : SealForm::kNone;
}

uint32_t PeerTable::PacketSize(const UdpAddress& peer) const {
  MutexLock lock(FLock);
  const TIPClient* entry = EntryOf(FClientList, peer);
  return entry ? entry->PacketSize : kDefaultPacketSize;
}

bool PeerTable::SetPacketSize(const UdpAddress& peer, uint32_t value) {
  MutexLock lock(FLock);
  TIPClient* entry = EntryOf(FClientList, peer);
  if (entry == nullptr) return false;
  entry->PacketSize = value;
  return true;
}

std::vector<PeerTable::Notice> PeerTable::Rebind(const std::string& local_mac,
                                                 const std::string& old_ip,
                                                 const std::string& new_ip) {
  const auto new_addr = IpFromText(new_ip);
  std::vector<Notice> notices;
  MutexLock lock(FLock);
  FKnownClients.clear();
  for (TIPClient& client : FClientList) {
    if (client.LocalMac != local_mac) continue;
    UdpBinding to = client.Binding;
    const UdpAddress was = to.peer;
    if (client.IPAddress == old_ip) {
      client.IPAddress = new_ip;
      if (new_addr) to.peer.ip = *new_addr;
    }
    // The old local address is gone: the system picks the source.
    to.local_ip = 0;
    client.LocalIp = new_ip;
    client.Binding = to;
    notices.push_back(
        {to, client.HandshakeTag, client.PendingTag,
         Sprintf("Notifying %s:%d of Address Change...", client.IPAddress, client.Port), was});
  }
  return notices;
}

PeerTable::Budget PeerTable::TakeAnswerBudget(uint32_t address, size_t wire_bytes, uint64_t now) {
  // An answer goes only when the budget holds all of it: no second sends more than the
  // budget's hold and a second's refill.
  const AddressBudget::Taken taken =
      FAnswerBudgets.Take(address, now, static_cast<int64_t>(wire_bytes));
  if (taken) return Budget::kSend;
  return taken.first_refusal ? Budget::kHoldAndLog : Budget::kHold;
}

}  // namespace ds
