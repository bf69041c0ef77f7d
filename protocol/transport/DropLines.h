#pragma once
// DropLines: the budget of the transport client's trace lines for datagrams it drops, so that a
// flood of junk costs the trace a few lines a second.
#include <array>
#include <cstdint>

#include "foundation/core/Mutex.h"
#include "foundation/system/TickClock.h"

namespace ds {

// Trace lines of one kind of dropped datagram a second at most (UDPDropLines::Take).
inline constexpr int32_t kDropLinesPerSecond = 4;

// Kinds of dropped datagrams whose trace lines are bounded.
enum class DropKind { kStranger, kBadPacket, kNotice, kCount };

// Safe from any thread. Its lock is taken last: alone, or under the answer assembly's
// (UDPAnswerAssembly); nothing is taken under it.
class UDPDropLines {
 public:
  // The clock must outlive it.
  explicit UDPDropLines(TickClock& clock) : FClock(clock) {}

  // Whether a dropped datagram of kind may have its trace line now: kDropLinesPerSecond a
  // second of each kind; the lines left out are counted and told in one line when the next
  // second begins.
  bool Take(DropKind kind) DS_EXCLUDES(FDropLock);

 private:
  struct Lines {
    uint64_t second = 0;   // the second (of the clock) its count is of
    int32_t written = 0;   // lines written in it
    int64_t left_out = 0;  // lines left out in it
  };

  TickClock& FClock;  // not owned
  Mutex FDropLock;
  std::array<Lines, static_cast<size_t>(DropKind::kCount)> FLines DS_GUARDED_BY(FDropLock){};
};

}  // namespace ds
