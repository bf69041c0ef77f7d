#pragma once
// PeerLogLimiter: keeps what a peer makes the server log within a few lines a second, however
// fast it sends. Lines are grouped by kind (the text before its first digit) and by the peer's
// address; past a window's few lines the rest are counted and summed in one line when the
// window ends. At most max_keys kinds and peers are followed; the others share one entry.
// Over all kinds, one peer's lines take at most peer_bytes a window and all peers' lines
// all_bytes, summaries included; what does not fit is counted, and one line a window says how
// many lines went unwritten so: whatever the number of peers and kinds, the log grows by a
// bounded number of bytes a second. Safe from any thread. Usage:
// tests/protocol/transport/PeerLogLimiter_test.cpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/Mutex.h"

namespace ds {

struct PeerLogLimits {
  uint32_t window_ms = 1000;     // the budget of a kind and peer renews this often
  int32_t lines_per_window = 3;  // lines of one kind and peer written in a window
  size_t max_keys = 64;          // kinds and peers followed at once
  size_t max_kind_bytes = 48;    // the longest kind kept (a text without digits is cut here)
  size_t peer_bytes = 860;       // bytes of one peer's lines in a window, all kinds together
  size_t all_bytes = 1100;       // bytes of all peers' lines in a window, summaries included
};

class PeerLogLimiter {
 public:
  explicit PeerLogLimiter(PeerLogLimits limits = {});

  // The lines to write now for text, which peer_ip's request made the server log at now_ms:
  // the text while its kind and peer are within their budget, preceded by the summary of their
  // last window when lines went unwritten in it; nothing when the text is suppressed.
  std::vector<std::string> Admit(uint32_t peer_ip, const std::string& text, uint64_t now_ms);
  // The summaries of the windows over by now_ms that suppressed lines; every window that is
  // over is forgotten. Called now and then, so that the count of a peer that went quiet is
  // written too.
  std::vector<std::string> Flush(uint64_t now_ms);
  // Kinds and peers followed now, the shared entry of the others included.
  size_t TrackedKeys() const;

 private:
  struct Window {
    uint64_t start_ms = 0;
    int32_t written = 0;
    int64_t suppressed = 0;
  };
  using Key = std::pair<std::string, uint32_t>;  // kind, peer address
  // Bytes written in a window.
  struct Bytes {
    uint64_t start_ms = 0;
    size_t used = 0;
  };

  std::string KindOf(const std::string& text) const;
  bool Over(const Window& w, uint64_t now_ms) const;
  // The summary of a window, empty when it suppressed nothing.
  static std::string Summary(const Window& w, const std::string& peer);
  // Admits one line of owner's (nullptr: the others) into window w (a new window when the
  // last is over); lines to write.
  std::vector<std::string> AdmitInto(Window& w, const uint32_t* owner, const std::string& peer,
                                     const std::string& text, uint64_t now_ms) DS_REQUIRES(FLock);
  void DropOver(uint64_t now_ms, std::vector<std::string>& summaries) DS_REQUIRES(FLock);
  // Whether line, of peer (nullptr: the others), fits the byte budgets at now_ms; charged to
  // them when it does.
  bool Fits(const uint32_t* peer, const std::string& line, uint64_t now_ms) DS_REQUIRES(FLock);
  // Adds line to lines when it fits, or counts the lines it stands for (count) as unwritten.
  void Write(const uint32_t* peer, std::string line, int64_t count, uint64_t now_ms,
             std::vector<std::string>& lines) DS_REQUIRES(FLock);
  // Renews the all-peers window when it is over, first adding the line that says how many
  // lines the budgets left out in it.
  void RenewAll(uint64_t now_ms, std::vector<std::string>& lines) DS_REQUIRES(FLock);

  const PeerLogLimits FLimits;
  mutable Mutex FLock;
  std::map<Key, Window> FWindows DS_GUARDED_BY(FLock);  // at most FLimits.max_keys
  bool FOthersActive DS_GUARDED_BY(FLock) = false;      // FOthers is in use
  Window FOthers DS_GUARDED_BY(FLock);  // the lines of kinds and peers beyond max_keys
  std::map<uint32_t, Bytes> FPeerBytes DS_GUARDED_BY(FLock);  // the peers of FWindows
  // No window of FWindows started before this: none is over sooner.
  uint64_t FFirstStartMs DS_GUARDED_BY(FLock) = 0;
  Bytes FAllBytes DS_GUARDED_BY(FLock);
  int64_t FUnwritten DS_GUARDED_BY(FLock) = 0;  // lines the byte budgets left out in the window
};

}  // namespace ds
