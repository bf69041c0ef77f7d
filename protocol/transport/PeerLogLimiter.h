#pragma once
// PeerLogLimiter: keeps what a peer makes the server log within a few lines a second, however
// fast it sends. Lines are grouped by kind (the text before its first digit) and by the peer's
// address; past a window's few lines the rest are counted and summed in one line when the
// window ends. At most max_keys kinds and peers are followed; the others share one entry.
// Safe from any thread. Usage: tests/protocol/transport/PeerLogLimiter_test.cpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ds {

struct PeerLogLimits {
  uint32_t window_ms = 1000;     // the budget of a kind and peer renews this often
  int32_t lines_per_window = 3;  // lines of one kind and peer written in a window
  size_t max_keys = 64;          // kinds and peers followed at once
  size_t max_kind_bytes = 48;    // the longest kind kept (a text without digits is cut here)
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

  std::string KindOf(const std::string& text) const;
  bool Over(const Window& w, uint64_t now_ms) const;
  // The summary of a window, empty when it suppressed nothing.
  static std::string Summary(const Window& w, const std::string& peer);
  // Admits one line into window w (a new window when the last is over); lines to write.
  std::vector<std::string> AdmitInto(Window& w, const std::string& peer, const std::string& text,
                                     uint64_t now_ms);
  void DropOver(uint64_t now_ms, std::vector<std::string>& summaries);

  const PeerLogLimits FLimits;
  mutable std::mutex FLock;        // guards everything below
  std::map<Key, Window> FWindows;  // at most FLimits.max_keys
  bool FOthersActive = false;      // FOthers is in use
  Window FOthers;                  // the lines of kinds and peers beyond max_keys
};

}  // namespace ds
