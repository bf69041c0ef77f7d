// The stream client's reads (StreamReads).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "client/stream/ReadPacing.h"
#include "client/stream/ReadTry.h"
#include "client/stream/StreamReads.h"
#include "client/stream/StreamSession.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

StreamReads::StreamReads(TUDPClient& transport, StreamSession& session,
                         StreamInstanceState& instance, StreamSessionEvents& events,
                         const StreamClientTiming& timing, TickClock& clock,
                         const std::atomic<int32_t>& stop)
    : FTransport(transport),
      FSession(session),
      FInstance(instance),
      FEvents(events),
      FTiming(timing),
      FClock(clock),
      FStopReads(stop),
      FReadTimeOut(clock, timing.read_start_ms) {}

uint64_t StreamReads::ReadBudgetMs() const {
  return uint64_t{std::max(FReadTimeOut.TimeOut(), FTiming.read_start_ms)} * 10;
}

void StreamReads::RestartPacing(uint64_t handshake_us, uint64_t open_us) {
  // The first read's time-out and the spell before asking for a missing part come from the
  // round trips measured so far.
  FPacing = ReadPacing();
  if (handshake_us != 0) FPacing.RoundTrip(handshake_us);
  FPacing.RoundTrip(open_us);
}

int32_t StreamReads::ReadData(int64_t position, void* buffer, uint32_t buffer_size, bool& abort) {
  abort = false;
  uint32_t size = std::min<uint32_t>(buffer_size, std::numeric_limits<int32_t>::max());
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  FLastReadFailure.clear();
  const int64_t drive_size = FInstance.drive_size.load();
  if (position < 0 || (drive_size >= 0 && position >= drive_size)) {
    if (size > 0) {
      FLastReadFailure =
          position < 0 ? Sprintf("the read at offset %d lies before the drive's start", position)
                       : Sprintf("the read at offset %d lies at or past the drive's end (%d bytes)",
                                 position, drive_size);
    }
    return 0;
  }
  if (drive_size >= 0) {
    // Nothing to ask at or past the end; a read across it ends there.
    size = static_cast<uint32_t>(std::min<int64_t>(size, drive_size - position));
  }
  std::string lost = FEvents.LostReason();
  // While handshakes are answered not under the key, reads fail until the back-off passed.
  if (lost.empty()) lost = FSession.KeyDoubtNow();
  if (!lost.empty()) {
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData", "Read Failed - %s [Offset: %d]",
                         TraceArgs(lost, position));
    FLastReadFailure = lost;
    return 0;
  }
  bool rejoined = false;  // one new handshake for the whole read at most
  while (total < size) {
    const RestoredRead got = ReadRequest(position + total, out + total, size - total, rejoined);
    if (got.kind != ReadAnswerKind::kData || got.size == 0) break;
    total += static_cast<uint32_t>(got.size);
  }
  abort = total < size && FStopReads.load() != 0;
  if (total < size && FLastReadFailure.empty()) {
    FLastReadFailure = Sprintf("the server answered the read at offset %d with no data",
                               position + int64_t{total});
  }
  return static_cast<int32_t>(total);
}

RestoredRead StreamReads::ReadRequest(int64_t offset, uint8_t* dest, uint32_t want,
                                      bool& rejoined) {
  return ReadTry(*this, offset, std::span(dest, want), rejoined).Run();
}

uint64_t StreamReads::FirstReadTryUs() const {
  return FPacing.FirstTryUs(FReadTimeOut.TimeOut(), FTiming.read_try_floor_us);
}

}  // namespace ds
