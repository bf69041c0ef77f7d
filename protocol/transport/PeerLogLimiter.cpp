/*
 * Keeps the lines that peers make the server log within bounded budgets. Admit takes the lock,
 * writes the due count of lines the byte budgets left out, then sends the text to its
 * kind-and-peer entry: the existing one, a new one when the tables have room, or else the shared
 * entry of the others. AdmitInto writes the entry's due summary first, then charges the line to
 * the entry's line budget and its bytes to the peer's and the shared byte budgets. Tidy writes due
 * summaries and forgets entries and peers whose budgets are whole again, keeping each Peer's kinds
 * equal to its entries in FEntries.
 */
#include "protocol/transport/PeerLogLimiter.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "foundation/text/Format.h"
#include "platform/UdpSocket.h"

namespace ds {

PeerLogLimiter::PeerLogLimiter(PeerLogLimits limits)
    : FLimits(limits), FAllBytes(FLimits.all_bytes, 0) {}

// The kind is the text before its first digit, cut at max_kind_bytes: "bad size 17" gives "bad
// size ", and a 100-byte text without digits gives its first 48 bytes.
std::string PeerLogLimiter::KindOf(const std::string& text) const {
  const auto digit = std::find_if(
      text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  const size_t n = std::min(static_cast<size_t>(digit - text.begin()), FLimits.max_kind_bytes);
  return text.substr(0, n);
}

// Due once count_ms has passed since the first line left out: first left out at 5000 with count_ms
// 1000, it is due from 6000.
bool PeerLogLimiter::Due(const Count& count, uint64_t now_ms) const {
  // A time before the first line's (another thread read the clock first) is not.
  return count.lines > 0 && now_ms >= count.since_ms && now_ms - count.since_ms >= FLimits.count_ms;
}

void PeerLogLimiter::LeaveOut(Count& count, int64_t lines, uint64_t now_ms) {
  // Only the first line left out sets the time, so a steady stream of left-out lines is still
  // summed count_ms after the first.
  if (count.lines == 0) count.since_ms = now_ms;
  count.lines += lines;
}

bool PeerLogLimiter::Fits(const uint32_t* peer, const std::string& line, uint64_t now_ms) {
  // Each line is charged one byte more than its text.
  const auto size = static_cast<int64_t>(line.size() + 1);
  // The shared budget is only looked at here and taken last, so a line it refuses takes nothing
  // from the peer's budget.
  if (!FAllBytes.Has(FLimits.all_bytes, size, now_ms)) return false;
  if (peer != nullptr) {
    // A followed kind's peer is followed.
    Bucket& own = FPeers.at(*peer).bytes;
    if (!own.Take(FLimits.peer_bytes, size, now_ms)) return false;
  }
  FAllBytes.Take(FLimits.all_bytes, size, now_ms);
  return true;
}

void PeerLogLimiter::Write(const uint32_t* peer, std::string line, int64_t count, uint64_t now_ms,
                           std::vector<std::string>& lines) {
  if (Fits(peer, line, now_ms)) {
    lines.push_back(std::move(line));
  } else {
    // A summary that does not fit passes the lines it stands for on to the unwritten count, so
    // they are still counted.
    LeaveOut(FUnwritten, count, now_ms);
  }
}

void PeerLogLimiter::WriteUnwritten(uint64_t now_ms, std::vector<std::string>& lines) {
  if (!Due(FUnwritten, now_ms)) return;
  // Not charged to the budgets: the log's bound is the budgets and this line a count_ms.
  lines.push_back(Sprintf("... %d more lines from peers suppressed: the log's budget was spent",
                          FUnwritten.lines));
  FUnwritten = {};
}

void PeerLogLimiter::SumUp(Entry& entry, const uint32_t* owner, const std::string& peer,
                           uint64_t now_ms, std::vector<std::string>& lines) {
  if (!Due(entry.left_out, now_ms)) return;
  const int64_t count = entry.left_out.lines;
  // Cleared before Write, so the count ends up either written or in FUnwritten, never both.
  entry.left_out = {};
  Write(owner, Sprintf("... %d similar lines from %s suppressed", count, peer), count, now_ms,
        lines);
}

void PeerLogLimiter::AdmitInto(Entry& entry, const uint32_t* owner, const std::string& peer,
                               const std::string& text, uint64_t now_ms,
                               std::vector<std::string>& lines) {
  SumUp(entry, owner, peer, now_ms, lines);
  // The line budget is taken only when the bytes fit too; otherwise the line is counted in the
  // entry.
  if (entry.lines.Has(FLimits.lines, 1, now_ms) && Fits(owner, text, now_ms)) {
    entry.lines.Take(FLimits.lines, 1, now_ms);
    lines.push_back(text);
  } else {
    LeaveOut(entry.left_out, 1, now_ms);
  }
}

void PeerLogLimiter::Tidy(uint64_t now_ms, std::vector<std::string>& lines) {
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    const uint32_t ip = it->first.second;
    SumUp(it->second, &ip, IpToText(ip), now_ms, lines);
    // An entry is forgotten only with nothing left to sum and its line budget whole again; its
    // peer then follows one kind fewer.
    if (it->second.left_out.lines == 0 && it->second.lines.Refill(FLimits.lines, now_ms)) {
      --FPeers.at(ip).kinds;
      it = FEntries.erase(it);
    } else {
      ++it;
    }
  }
  if (FOthers) {
    SumUp(*FOthers, nullptr, "other peers", now_ms, lines);
    if (FOthers->left_out.lines == 0 && FOthers->lines.Refill(FLimits.lines, now_ms))
      FOthers.reset();
  }
  for (auto it = FPeers.begin(); it != FPeers.end();) {
    const bool gone = it->second.kinds == 0 && it->second.bytes.Refill(FLimits.peer_bytes, now_ms);
    it = gone ? FPeers.erase(it) : std::next(it);
  }
}

std::vector<std::string> PeerLogLimiter::Admit(uint32_t peer_ip, const std::string& text,
                                               uint64_t now_ms) {
  // KindOf reads only the const limits, so it runs before the lock.
  Key key{KindOf(text), peer_ip};
  MutexLock lock(FLock);
  std::vector<std::string> lines;
  WriteUnwritten(now_ms, lines);
  auto it = FEntries.find(key);
  if (it != FEntries.end()) {
    AdmitInto(it->second, &peer_ip, IpToText(peer_ip), text, now_ms, lines);
    return lines;
  }
  const auto room = [&]() DS_REQUIRES(FLock) {
    return FEntries.size() < FLimits.lines.max_addresses &&
           (FPeers.contains(peer_ip) || FPeers.size() < FLimits.peer_bytes.max_addresses);
  };
  // No room for a new kind and peer: those whole again go first, with their summaries. While
  // the tables stay full, a flood of new peers walks them once a line's refill at most.
  if (!room() && now_ms >= FTidyAtMs) {
    Tidy(now_ms, lines);
    // With refill 3 every 1000 ms the tables are looked through again no sooner than 333 ms later;
    // the floors of 1 avoid a division by zero and a zero wait.
    const auto refill = static_cast<uint64_t>(std::max<int64_t>(FLimits.lines.refill, 1));
    if (!room()) FTidyAtMs = now_ms + std::max<uint64_t>(FLimits.lines.refill_ms / refill, 1);
  }
  if (room()) {
    Peer& peer =
        FPeers.try_emplace(peer_ip, Peer{Bucket(FLimits.peer_bytes, now_ms), 0}).first->second;
    ++peer.kinds;
    Entry& entry = FEntries.try_emplace(std::move(key), Entry{Bucket(FLimits.lines, now_ms), {}})
                       .first->second;
    AdmitInto(entry, &peer_ip, IpToText(peer_ip), text, now_ms, lines);
    return lines;
  }
  // Lines of the others are charged only to the shared byte budget (no owner).
  if (!FOthers) FOthers = Entry{Bucket(FLimits.lines, now_ms), {}};
  AdmitInto(*FOthers, nullptr, "other peers", text, now_ms, lines);
  return lines;
}

std::vector<std::string> PeerLogLimiter::Flush(uint64_t now_ms) {
  std::vector<std::string> summaries;
  MutexLock lock(FLock);
  WriteUnwritten(now_ms, summaries);
  // Summaries Tidy cannot fit go to FUnwritten and are written by a later call.
  Tidy(now_ms, summaries);
  return summaries;
}

size_t PeerLogLimiter::TrackedKeys() const {
  MutexLock lock(FLock);
  return FEntries.size() + (FOthers ? 1 : 0);
}

}  // namespace ds
