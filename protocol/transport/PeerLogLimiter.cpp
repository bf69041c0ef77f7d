#include "protocol/transport/PeerLogLimiter.h"

#include <algorithm>
#include <cctype>

#include "foundation/text/Format.h"
#include "platform/UdpSocket.h"

namespace ds {

PeerLogLimiter::PeerLogLimiter(PeerLogLimits limits) : FLimits(limits) {}

std::string PeerLogLimiter::KindOf(const std::string& text) const {
  const auto digit = std::find_if(
      text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  const size_t n = std::min(static_cast<size_t>(digit - text.begin()), FLimits.max_kind_bytes);
  return text.substr(0, n);
}

bool PeerLogLimiter::Over(const Window& w, uint64_t now_ms) const {
  // A time before the window's start (another thread read the clock first) is inside it.
  return now_ms >= w.start_ms && now_ms - w.start_ms >= FLimits.window_ms;
}

std::string PeerLogLimiter::Summary(const Window& w, const std::string& peer) {
  if (w.suppressed == 0) return {};
  return Sprintf("... %d similar lines from %s suppressed", w.suppressed, peer);
}

bool PeerLogLimiter::Fits(const uint32_t* peer, const std::string& line, uint64_t now_ms) {
  const size_t size = line.size() + 1;
  if (FAllBytes.used + size > FLimits.all_bytes) return false;
  if (peer != nullptr) {
    Bytes& own = FPeerBytes[*peer];
    if (own.used == 0 || (now_ms >= own.start_ms && now_ms - own.start_ms >= FLimits.window_ms))
      own = Bytes{now_ms, 0};
    if (own.used + size > FLimits.peer_bytes) return false;
    own.used += size;
  }
  FAllBytes.used += size;
  return true;
}

void PeerLogLimiter::Write(const uint32_t* peer, std::string line, int64_t count, uint64_t now_ms,
                           std::vector<std::string>& lines) {
  if (Fits(peer, line, now_ms)) {
    lines.push_back(std::move(line));
  } else {
    FUnwritten += count;
  }
}

void PeerLogLimiter::RenewAll(uint64_t now_ms, std::vector<std::string>& lines) {
  if (FAllBytes.used == 0 && FUnwritten == 0) {
    FAllBytes.start_ms = now_ms;
    return;
  }
  if (now_ms < FAllBytes.start_ms || now_ms - FAllBytes.start_ms < FLimits.window_ms) return;
  // The one line a window beyond the budget: the log's bound is the budget and this line.
  if (FUnwritten > 0) {
    lines.push_back(
        Sprintf("... %d more lines from peers suppressed: the log's budget was spent", FUnwritten));
  }
  FUnwritten = 0;
  FAllBytes = Bytes{now_ms, 0};
}

std::vector<std::string> PeerLogLimiter::AdmitInto(Window& w, const uint32_t* owner,
                                                   const std::string& peer, const std::string& text,
                                                   uint64_t now_ms) {
  std::vector<std::string> lines;
  if (Over(w, now_ms)) {
    std::string summary = Summary(w, peer);
    if (!summary.empty()) Write(owner, std::move(summary), w.suppressed, now_ms, lines);
    w = Window{now_ms, 0, 0};
  }
  if (w.written < FLimits.lines_per_window && Fits(owner, text, now_ms)) {
    ++w.written;
    lines.push_back(text);
  } else {
    ++w.suppressed;
  }
  return lines;
}

void PeerLogLimiter::DropOver(uint64_t now_ms, std::vector<std::string>& summaries) {
  // Nothing is over yet: a flood of new peers while the table is full costs no walk.
  if (!Over(Window{FFirstStartMs}, now_ms) && !(FOthersActive && Over(FOthers, now_ms))) return;
  FFirstStartMs = UINT64_MAX;
  for (auto it = FWindows.begin(); it != FWindows.end();) {
    if (!Over(it->second, now_ms)) {
      FFirstStartMs = std::min(FFirstStartMs, it->second.start_ms);
      ++it;
      continue;
    }
    const uint32_t ip = it->first.second;
    std::string summary = Summary(it->second, IpToText(ip));
    if (!summary.empty()) Write(&ip, std::move(summary), it->second.suppressed, now_ms, summaries);
    it = FWindows.erase(it);
  }
  if (FOthersActive && Over(FOthers, now_ms)) {
    std::string summary = Summary(FOthers, "other peers");
    if (!summary.empty()) Write(nullptr, std::move(summary), FOthers.suppressed, now_ms, summaries);
    FOthersActive = false;
    FOthers = {};
  }
  // Byte windows that are over: a peer's next line starts a new one.
  std::erase_if(FPeerBytes, [&](const auto& p) {
    return now_ms >= p.second.start_ms && now_ms - p.second.start_ms >= FLimits.window_ms;
  });
}

std::vector<std::string> PeerLogLimiter::Admit(uint32_t peer_ip, const std::string& text,
                                               uint64_t now_ms) {
  Key key{KindOf(text), peer_ip};
  MutexLock lock(FLock);
  std::vector<std::string> lines;
  RenewAll(now_ms, lines);
  auto it = FWindows.find(key);
  if (it != FWindows.end()) {
    std::vector<std::string> more =
        AdmitInto(it->second, &peer_ip, IpToText(peer_ip), text, now_ms);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }
  // Room for a new kind and peer: windows that are over go first, with their summaries.
  if (FWindows.size() >= FLimits.max_keys) DropOver(now_ms, lines);
  if (FWindows.size() < FLimits.max_keys) {
    if (FWindows.empty()) FFirstStartMs = now_ms;
    FFirstStartMs = std::min(FFirstStartMs, now_ms);
    Window& w = FWindows[std::move(key)];
    if (Fits(&peer_ip, text, now_ms)) {
      w = Window{now_ms, 1, 0};
      lines.push_back(text);
    } else {
      w = Window{now_ms, 0, 1};
    }
    return lines;
  }
  if (!FOthersActive) {
    FOthersActive = true;
    FOthers = Window{now_ms, 0, 0};
  }
  std::vector<std::string> more = AdmitInto(FOthers, nullptr, "other peers", text, now_ms);
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

std::vector<std::string> PeerLogLimiter::Flush(uint64_t now_ms) {
  std::vector<std::string> summaries;
  MutexLock lock(FLock);
  RenewAll(now_ms, summaries);
  DropOver(now_ms, summaries);
  return summaries;
}

size_t PeerLogLimiter::TrackedKeys() const {
  MutexLock lock(FLock);
  return FWindows.size() + (FOthersActive ? 1 : 0);
}

}  // namespace ds
