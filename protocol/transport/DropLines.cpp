/*
 * Bounds the trace lines for dropped datagrams to kDropLinesPerSecond per kind and clock second,
 * counting the rest and telling their number once a later second begins.
 */
#include "protocol/transport/DropLines.h"

#include <string>
#include <utility>

#include "foundation/trace/UDebug.h"

namespace ds {

bool UDPDropLines::Take(DropKind kind) {
  static constexpr std::array<const char*, static_cast<size_t>(DropKind::kCount)> kNames = {
      "from another peer", "bad packet", "address notice"};
  const uint64_t second = FClock.NowMs() / 1000;
  int64_t told = 0;
  bool take = false;
  {
    MutexLock lock(FDropLock);
    Lines& lines = FLines[static_cast<size_t>(kind)];
    if (lines.second != second) {
      told = std::exchange(lines.left_out, 0);
      lines.second = second;
      lines.written = 0;
    }
    take = lines.written < kDropLinesPerSecond;
    if (take) {
      ++lines.written;
    } else {
      ++lines.left_out;
    }
  }
  // Traced outside the lock; the count of left-out lines is told only at the next drop of the same
  // kind.
  if (told > 0) {
    Debugger().SendEvent("UDPRead", "Datagrams Dropped [%s: %d more not traced]",
                         TraceArgs(std::string(kNames[static_cast<size_t>(kind)]), told));
  }
  return take;
}

}  // namespace ds
