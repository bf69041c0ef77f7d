#pragma once
// PeerTable: the stream server's peers: the client list (the peers that completed a
// handshake), when each peer was last heard, and the answer budgets of addresses not proven.
// Safe from any thread.
//   if (peers.Admit(peer, now)) ...;                 // handshaken, and heard now
//   const auto refused = peers.Register(binding, local_ip, mac, owners, now);
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/core/Mutex.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/AddressBudget.h"
#include "protocol/wire/UDPStruct.h"
#include "server/stream/ServerLimits.h"

namespace ds {

// A client that completed a handshake.
struct TIPClient {
  UdpBinding Binding;     // the binding the handshake came in on
  std::string IPAddress;  // the client's address
  uint16_t Port = 0;
  std::string LocalIp;   // this server's address as the client addressed it
  std::string LocalMac;  // the key of the adapter that owns LocalIp; empty: none
  // The packet size the peer set (rtSetPacketSize; the default until it sets one): it limits
  // its drive details' answers and its speed tests' blocks, no other peer's.
  uint32_t PacketSize = kDefaultPacketSize;
  // The request id and the client tag of the handshake that started the peer's session: a
  // try of that handshake repeated, which may come after the peer set its packet size, starts
  // nothing anew. The tag is the secret its address-change notices are sealed under, and it
  // stays while the entry does: anyone who knows the peer's address and port can send a
  // handshake in its name, and the answer goes to the peer, so a later one proves nothing.
  int32_t HandshakeReqId = 0;
  std::string HandshakeTag;
  // The request id and the tag of the latest handshake after it (empty: none): the peer's own
  // when it hand-shook again (to confirm a move of the server), or a sender's in its name.
  // Notices are sealed under this tag as well, never instead.
  int32_t PendingReqId = 0;
  std::string PendingTag;
  // The seal of the session's keyed answers, chosen at the handshake that started it (what its
  // tag asked, where the server seals): a later handshake in its name changes it no more than
  // the tag.
  SealForm Seal = SealForm::kNone;
};

// The (IP, port) pairs of peers that own an instance or a worker.
using PeerKeys = std::set<std::pair<uint32_t, uint16_t>>;

// A handshake proves nothing of its sender (its answer goes to the address and port it names):
// an entry that is there already keeps its place and its fields, the packet size the peer set
// among them, but its pending tag, which becomes the handshake's; a handshake under the request
// id and with the tag of the one that started the session or of the pending one (a try of it
// repeated) leaves the entry as it is. An entry made anew starts at the default packet size.
// The client list holds at most max_clients entries, at most max_address_clients of one
// address (all its ports); a newcomer beyond either takes the place of the entry heard from
// least recently among those that own nothing and were not heard from in the last
// kRecentPeerMs (of its address, for the address's share), or is refused.
//
// FLock guards the list, its cache of known peers and the last-heard times; FSilentDueMs is
// written under it. The answer budgets have the lock of their own AddressBudget. Neither is
// held while the other is taken, and nothing else is taken under them: the instance table's
// lock may be held when FLock is taken (its release asks whether peers are silent), never the
// other way round.
class PeerTable {
 public:
  // silent_ms: how long a peer not heard from keeps its place (kSilentPeerMs); answers: the
  // budget of answers to addresses not proven.
  PeerTable(size_t max_clients, size_t max_address_clients, uint64_t silent_ms = kSilentPeerMs,
            const LimitRow& answers = ServerLimits{}.unproven_answers)
      : FMaxClients(max_clients),
        FMaxAddressClients(max_address_clients),
        FSilentMs(silent_ms),
        FAnswerBudgets(answers) {}

  std::vector<TIPClient> Clients() const;
  // Whether peer completed a handshake; when it did, it was heard from now.
  bool Admit(const UdpAddress& peer, uint64_t now);
  // Whether peer was not heard from in the silent_ms up to now.
  bool Silent(const UdpAddress& peer, uint64_t now) const;
  // Forgets the times of peers silent at now.
  void ForgetSilent(uint64_t now);
  // No peer can be silent before this time: a request looks for them only from then on.
  uint64_t SilentDueMs() const { return FSilentDueMs.load(); }

  // Enters binding's peer in the list (it addressed this server as local_ip, the address of
  // the adapter local_mac) and records it heard from now, making room as the class says;
  // owners own an instance or a worker; req_id and tag are the handshake's request id and
  // client tag, seal the seal its answers get. The refusal's log line when no entry may go.
  std::optional<std::string> Register(const UdpBinding& binding, const std::string& local_ip,
                                      const std::string& local_mac, const PeerKeys& owners,
                                      uint64_t now, int32_t req_id = 0, std::string_view tag = {},
                                      SealForm seal = SealForm::kNone);
  // Takes peer out of the list; its last-heard time too, unless it is an owner.
  void Remove(const UdpAddress& peer, bool owner);
  // The seal of peer's answers, as its session's handshake chose it; kNone when it has no
  // entry.
  SealForm Seal(const UdpAddress& peer) const;
  // The packet size of peer's entry; kDefaultPacketSize when it has none.
  uint32_t PacketSize(const UdpAddress& peer) const;
  // Sets the packet size of peer's entry; false when it has none.
  bool SetPacketSize(const UdpAddress& peer, uint32_t value);
  // The adapter local_mac changed its address from old_ip to new_ip: its clients now reach
  // this server at new_ip, from a source the system picks, and a client at old_ip (this
  // machine) is at new_ip. Each client's binding, the tags of its handshakes (the secrets its
  // notice is sealed under: the one that started its session, and the pending one, empty when
  // none), its log line and the address it had before.
  struct Notice {
    UdpBinding to;
    std::string tag;
    std::string pending_tag;
    std::string line;
    UdpAddress was;
  };
  std::vector<Notice> Rebind(const std::string& local_mac, const std::string& old_ip,
                             const std::string& new_ip);

  enum class Budget { kSend, kHold, kHoldAndLog };
  // Whether an answer of wire_bytes may go to address, not proven, now: while its budget
  // (the answers row: kUnprovenAnswerBurst at most, refilled evenly by kUnprovenAnswerRefill a
  // second) holds the whole answer, which is then charged to it; kHoldAndLog the first time it
  // is held after one went.
  Budget TakeAnswerBudget(uint32_t address, size_t wire_bytes, uint64_t now);

 private:
  void RecordLocked(const UdpAddress& peer, uint64_t now) DS_REQUIRES(FLock);
  // Drops the entry of the peer heard from least recently that owns nothing and was not heard
  // from in the kRecentPeerMs before now, among address's entries when given; false when none
  // may go.
  bool DropLeastRecentLocked(uint64_t now, const PeerKeys& owners,
                             const std::string* address = nullptr) DS_REQUIRES(FLock);

  const size_t FMaxClients;
  const size_t FMaxAddressClients;
  const uint64_t FSilentMs;
  mutable Mutex FLock;
  std::vector<TIPClient> FClientList DS_GUARDED_BY(FLock);  // sorted by IPAddress text, then Port
  // Peers found in FClientList since an entry last went or changed its address: a request
  // from one of them is not looked up by its address text.
  std::set<std::pair<uint32_t, uint16_t>> FKnownClients DS_GUARDED_BY(FLock);
  std::map<std::pair<uint32_t, uint16_t>, uint64_t> FLastHeard DS_GUARDED_BY(FLock);
  std::atomic<uint64_t> FSilentDueMs{UINT64_MAX};
  // No entry of the list may be dropped before this time (each was heard from within
  // kRecentPeerMs before it): a flood of newcomers to a full list of peers at work is refused
  // without walking the list each time. 0 when it is not known.
  uint64_t FNoVictimUntilMs DS_GUARDED_BY(FLock) = 0;
  AddressBudget FAnswerBudgets;  // by client IP
};

}  // namespace ds
