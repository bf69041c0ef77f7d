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

std::vector<std::string> PeerLogLimiter::AdmitInto(Window& w, const std::string& peer,
                                                   const std::string& text, uint64_t now_ms) {
  std::vector<std::string> lines;
  if (Over(w, now_ms)) {
    std::string summary = Summary(w, peer);
    if (!summary.empty()) lines.push_back(std::move(summary));
    w = Window{now_ms, 0, 0};
  }
  if (w.written < FLimits.lines_per_window) {
    ++w.written;
    lines.push_back(text);
  } else {
    ++w.suppressed;
  }
  return lines;
}

void PeerLogLimiter::DropOver(uint64_t now_ms, std::vector<std::string>& summaries) {
  for (auto it = FWindows.begin(); it != FWindows.end();) {
    if (!Over(it->second, now_ms)) {
      ++it;
      continue;
    }
    std::string summary = Summary(it->second, IpToText(it->first.second));
    if (!summary.empty()) summaries.push_back(std::move(summary));
    it = FWindows.erase(it);
  }
  if (FOthersActive && Over(FOthers, now_ms)) {
    std::string summary = Summary(FOthers, "other peers");
    if (!summary.empty()) summaries.push_back(std::move(summary));
    FOthersActive = false;
    FOthers = {};
  }
}

std::vector<std::string> PeerLogLimiter::Admit(uint32_t peer_ip, const std::string& text,
                                               uint64_t now_ms) {
  Key key{KindOf(text), peer_ip};
  std::scoped_lock lock(FLock);
  auto it = FWindows.find(key);
  if (it != FWindows.end()) return AdmitInto(it->second, IpToText(peer_ip), text, now_ms);
  std::vector<std::string> lines;
  // Room for a new kind and peer: windows that are over go first, with their summaries.
  if (FWindows.size() >= FLimits.max_keys) DropOver(now_ms, lines);
  if (FWindows.size() < FLimits.max_keys) {
    Window& w = FWindows[std::move(key)];
    w = Window{now_ms, 1, 0};
    lines.push_back(text);
    return lines;
  }
  if (!FOthersActive) {
    FOthersActive = true;
    FOthers = Window{now_ms, 0, 0};
  }
  std::vector<std::string> more = AdmitInto(FOthers, "other peers", text, now_ms);
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

std::vector<std::string> PeerLogLimiter::Flush(uint64_t now_ms) {
  std::vector<std::string> summaries;
  std::scoped_lock lock(FLock);
  DropOver(now_ms, summaries);
  return summaries;
}

size_t PeerLogLimiter::TrackedKeys() const {
  std::scoped_lock lock(FLock);
  return FWindows.size() + (FOthersActive ? 1 : 0);
}

}  // namespace ds
