#pragma once
// PeerLogLimiter: keeps what a peer makes the server log within a few lines a second, however
// fast it sends. Lines are grouped by kind (the text before its first digit) and by the peer's
// address; each kind and peer writes a few lines at once, then a few a second, evenly (the
// lines row), and the rest are counted and summed in one line at most once a count_ms. At most
// lines.max_addresses kinds and peers are followed; the others share one entry. Over all
// kinds, one peer's lines take at most the peer_bytes row's bytes and all peers' lines the
// all_bytes row's, summaries included; what does not fit is counted, and one line at most
// once a count_ms says how many lines went unwritten so: whatever the number of peers and
// kinds, the log grows by a bounded number of bytes a second. Each budget is a Bucket of its
// row. Safe from any thread. Usage: tests/protocol/transport/PeerLogLimiter_test.cpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/Mutex.h"
#include "protocol/transport/AddressBudget.h"

namespace ds {

struct PeerLogLimits {
  // Lines of one kind from one address; max_addresses: the kinds and addresses followed.
  LimitRow lines{.name = "log lines of one kind from one address",
                 .burst = 3,
                 .refill = 3,
                 .refill_ms = 1000,
                 .unit = "lines",
                 .max_addresses = 64};
  // Bytes of one address's lines, all kinds together; max_addresses: the addresses followed.
  LimitRow peer_bytes{.name = "log bytes of one address",
                      .burst = 860,
                      .refill = 860,
                      .refill_ms = 1000,
                      .unit = "bytes",
                      .max_addresses = 64};
  // Bytes of all addresses' lines, summaries included (one budget for all).
  LimitRow all_bytes{.name = "log bytes of all addresses",
                     .burst = 1100,
                     .refill = 1100,
                     .refill_ms = 1000,
                     .unit = "bytes",
                     .max_addresses = 1};
  uint64_t count_ms = 1000;    // a count of lines left out is written this long after its first
  size_t max_kind_bytes = 48;  // the longest kind kept (a text without digits is cut here)
};

class PeerLogLimiter {
 public:
  explicit PeerLogLimiter(PeerLogLimits limits = {});

  // The lines to write now for text, which peer_ip's request made the server log at now_ms:
  // the text while its kind and peer are within their budgets, preceded by the summary of the
  // lines of theirs left out when it is due; nothing when the text is left out.
  std::vector<std::string> Admit(uint32_t peer_ip, const std::string& text, uint64_t now_ms);
  // The summaries that are due by now_ms; kinds and peers whose budgets are whole again and
  // that have nothing left to sum are forgotten. Called now and then, so that the count of a
  // peer that went quiet is written too.
  std::vector<std::string> Flush(uint64_t now_ms);
  // Kinds and peers followed now, the shared entry of the others included.
  size_t TrackedKeys() const;

 private:
  // Lines left out, since the first of them.
  struct Count {
    int64_t lines = 0;
    uint64_t since_ms = 0;
  };
  // A kind and peer (or the others): its lines' budget and the lines left out.
  struct Entry {
    Bucket lines;
    Count left_out;
  };
  // A peer followed: its bytes' budget and the kinds of it followed.
  struct Peer {
    Bucket bytes;
    size_t kinds = 0;
  };
  using Key = std::pair<std::string, uint32_t>;  // kind, peer address

  std::string KindOf(const std::string& text) const;
  bool Due(const Count& count, uint64_t now_ms) const;
  static void LeaveOut(Count& count, int64_t lines, uint64_t now_ms);
  // Admits one line of owner's (nullptr: the others) into entry, its due summary first.
  void AdmitInto(Entry& entry, const uint32_t* owner, const std::string& peer,
                 const std::string& text, uint64_t now_ms, std::vector<std::string>& lines)
      DS_REQUIRES(FLock);
  // Writes entry's summary when it is due.
  void SumUp(Entry& entry, const uint32_t* owner, const std::string& peer, uint64_t now_ms,
             std::vector<std::string>& lines) DS_REQUIRES(FLock);
  // Writes the summaries that are due and forgets the entries and peers whole again.
  void Tidy(uint64_t now_ms, std::vector<std::string>& lines) DS_REQUIRES(FLock);
  // Whether line, of peer (nullptr: the others), fits the byte budgets at now_ms; charged to
  // them when it does.
  bool Fits(const uint32_t* peer, const std::string& line, uint64_t now_ms) DS_REQUIRES(FLock);
  // Adds line to lines when it fits, or counts the lines it stands for (count) as unwritten.
  void Write(const uint32_t* peer, std::string line, int64_t count, uint64_t now_ms,
             std::vector<std::string>& lines) DS_REQUIRES(FLock);
  // Adds the line that says how many lines the byte budgets left out, when it is due.
  void WriteUnwritten(uint64_t now_ms, std::vector<std::string>& lines) DS_REQUIRES(FLock);

  const PeerLogLimits FLimits;
  mutable Mutex FLock;
  std::map<Key, Entry> FEntries DS_GUARDED_BY(FLock);    // at most lines.max_addresses
  std::optional<Entry> FOthers DS_GUARDED_BY(FLock);     // the kinds and peers beyond them
  std::map<uint32_t, Peer> FPeers DS_GUARDED_BY(FLock);  // at most peer_bytes.max_addresses
  Bucket FAllBytes DS_GUARDED_BY(FLock);
  Count FUnwritten DS_GUARDED_BY(FLock);  // lines the byte budgets left out
  // While the tables are full, they are looked through no sooner than this again.
  uint64_t FTidyAtMs DS_GUARDED_BY(FLock) = 0;
};

}  // namespace ds
