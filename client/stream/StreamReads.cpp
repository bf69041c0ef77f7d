// The stream client's reads (StreamReads).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "client/stream/ReadPacing.h"
#include "client/stream/ReadTries.h"
#include "client/stream/RequestRecords.h"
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

RestoredRead StreamReads::ReadRequest(int64_t offset, uint8_t* dest_bytes, uint32_t want,
                                      bool& rejoined) {
  const uint32_t packet_size = FTransport.MaxPacketSize();
  uint32_t ask = std::min(want, FPacing.WindowBytes(packet_size));
  TRequest request = RequestOf(rtReadData);
  ReadDataArgs args{.instance = FInstance.id.load(), .offset = offset, .count = ask};
  // The tries of one request together wait no longer than the four tries of the first base
  // time-out did (1 + 2 + 3 + 4 times it), nor than those of the base time-out now, when the
  // adaptation raised it; the first waits what the pacing expects, each later one twice as
  // long. The adaptation's halving shortens the first tries, not the time an answer is
  // given: a busy machine's server, relay or client may hold an answer back for seconds.
  //
  // A plain answer is the same to every try that asks the same: such tries share an id, so
  // that an answer slower than the try it was asked by still counts when it comes during a
  // later one (the server's worker answers the newest request once the one it reads is
  // done: with an id each, a slow server's answers would all come a try late). Compressed
  // or encrypted answers of two tries must not mix: each try has its own.
  const bool same_answers = !FReadAnswers.Keyed() && !FInstance.stages.load().Reshapes();
  // Tries that share an id wait kLongestTryUs at most, so that a network back within the
  // budget is asked again soon after it healed. Tries with an id each take only their own
  // answer: they must grow longer than the slowest answer (a failing disk's read may take
  // many seconds), as they did.
  RequestTries tries(FClock,
                     ReadTryPlan({.budget_ms = ReadBudgetMs(),
                                  .first_try_us = FPacing.FirstTryUs(FReadTimeOut.TimeOut(),
                                                                     FTiming.read_try_floor_us),
                                  .probe_ms = FTransport.Timing().gone_probe_ms,
                                  .longest_try_us = same_answers ? kLongestTryUs : 0}),
                     FTransport.Presence(), &FStopReads);
  // A plain answer whose final datagram came while data datagrams did not asks for the
  // missing bytes within the try, after a spell of a few round trips; the datagrams of the
  // answer itself are still taken when they come later.
  MissingPartAsk missing_ask;
  int32_t shared_id = 0;
  if (same_answers) {
    missing_ask.after_us = FPacing.MissingAskUs(FTiming.missing_ask_floor_us);
    missing_ask.request = [&args](size_t part_offset, size_t length) {
      TRequest part = RequestOf(rtReadData);
      EncodeReadDataRequest({.instance = args.instance,
                             .offset = args.offset + static_cast<int64_t>(part_offset),
                             .count = static_cast<uint32_t>(length)},
                            part);
      const auto data = part.Data();
      return std::vector<uint8_t>(data.begin(), data.end());
    };
  }
  // Without checksums the answer goes straight into the caller's buffer where it can:
  // received there when it is to come plain, decompressed there by the codec when it comes
  // compressed in the clear. With checksums the bytes are checked before they reach the
  // buffer; an encrypted answer is decrypted by the codec.
  const std::span<uint8_t> dest(dest_bytes, want);
  RestoredRead got;
  // The tries go through the try unit's loop, as every request's: each try reports what it
  // came to, and a refusal is followed by a new handshake when the server turns out not to
  // know this client (once for the whole read).
  bool session_lost = false;
  const auto one_try = [&](uint64_t try_us) -> TryReport {
    args.count = ask;
    EncodeReadDataRequest(args, request);
    FSession.CheckAddressChange();
    const AnswerTarget target =
        FReadAnswers.Keyed() || FInstance.stages.load().hashed || FInstance.stages.load().Reshapes()
            ? AnswerTarget{}
            : AnswerTarget{dest, true};
    const RequestResult r = FTransport.Exchange(request.ReqType, request.Data(), try_us, shared_id,
                                                target, missing_ask, &FStopReads);
    ++FTally.tries;
    FTally.asks += r.asks;
    if (r.outcome == RequestOutcome::kAnswered) {
      got = FReadAnswers.Restore({.hdr = FTransport.OkHdr(),
                                  .placed = r.in_target,
                                  .raw = FTransport.RawData(),
                                  .request = {r.req_id, args}},
                                 FInstance.stages.load(), dest);
    }
    if (got.kind != ReadAnswerKind::kBad) {
      // The server knows this client, under the session's key.
      FSession.TrustKey();
      ++FTally.answered;
      FTally.answer_us += r.heard_us;
      FPacing.Answered(r.heard_us);
      if (FReadTimeOut.Succeeded()) {
        Debugger().SendEvent("ReadData", "NEW TIMEOUT DECREASE - %d",
                             TraceArgs(static_cast<int32_t>(FReadTimeOut.TimeOut())));
      }
      return {TryVerdict::kAnswered};
    }
    // A try that a close or an abort cut short says nothing of the server or the network: the
    // time-out and the window stay as they were for the reads after it, and the tries end.
    if (r.outcome == RequestOutcome::kLost && FStopReads.load() != 0) {
      return {TryVerdict::kUntold};
    }
    if (FReadTimeOut.Failed()) {
      Debugger().SendEvent("ReadData", "NEW TIMEOUT INCREASE - %d",
                           TraceArgs(static_cast<int32_t>(FReadTimeOut.TimeOut())));
    }
    if (r.outcome == RequestOutcome::kUnreachable) {
      // Anyone can send "port unreachable": the next try probes at once, and only a probe
      // that meets it too, or goes unanswered, ends the read. An answer to the try before
      // counts for the probe.
      shared_id = same_answers ? r.req_id : 0;
      return {TryVerdict::kUnreachable};
    }
    if (r.outcome == RequestOutcome::kRefused) {
      // The server said no (the end of the drive, an instance it does not know, a client it
      // no longer knows), or a failure datagram came from elsewhere: asked again as it was,
      // four times at most; the first time after a new handshake when the server turns out
      // not to know this client (below).
      shared_id = 0;
      return {TryVerdict::kRefused};
    }
    if (r.outcome == RequestOutcome::kAnswered) {
      // An answer that fails its checks is no loss: asked again as it was, four times at most.
      shared_id = 0;
      return {TryVerdict::kBadAnswer};
    }
    // The start of a plain answer without checksum that arrived whole before the first lost
    // datagram is the drive's bytes as they are: keep it and ask for the rest. Such answers
    // lose only what follows a lost datagram, so the window stays as it is.
    if (r.plain_prefix > 0 && !FInstance.stages.load().hashed && !FReadAnswers.Keyed() &&
        FTransport.OkHdr().TotalDataSize <= ask) {
      // Its first in_target bytes are in place already; RawData holds the rest.
      const size_t n = std::min<size_t>(r.plain_prefix, want);
      const size_t placed = std::min(n, r.in_target);
      const auto rest =
          FTransport.RawData().first(std::min(n - placed, FTransport.RawData().size()));
      std::copy(rest.begin(), rest.end(), dest.begin() + static_cast<std::ptrdiff_t>(placed));
      got = {ReadAnswerKind::kData, placed + rest.size()};
      return {TryVerdict::kAnswered};
    }
    ++FTally.lost;
    FTally.lost_wait_us += try_us;
    FPacing.Lost();
    const uint32_t asked = ask;
    ask = std::min(want, FPacing.WindowBytes(packet_size));
    // The next try asks the same: its answer is the one this try waited for.
    shared_id = same_answers && ask == asked ? r.req_id : 0;
    return {TryVerdict::kLost, r.heard};
  };
  const auto after = [&](TryVerdict verdict) {
    if (verdict != TryVerdict::kRefused || rejoined) return true;
    rejoined = true;
    FSession.Rejoin();
    std::string lost = FEvents.LostReason();
    if (lost.empty()) lost = FSession.KeyDoubtNow();
    if (lost.empty()) return true;
    // The instance is gone with the server that had it: no try can bring it back.
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData", "Read Failed - %s [Offset: %d]",
                         TraceArgs(lost, offset));
    FLastReadFailure = lost;
    session_lost = true;
    return false;
  };
  tries.Run(one_try, after);
  if (session_lost) return {};
  if (got.kind == ReadAnswerKind::kOverrun) {
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData", "Buffer Overrun!");
    FLastReadFailure = Sprintf(
        "the server answered the read at offset %d with more bytes than it asked for", offset);
  } else if (got.kind == ReadAnswerKind::kEnd) {
    FLastReadFailure = Sprintf("the server had no more data at offset %d", offset);
  } else if (got.kind == ReadAnswerKind::kBad && tries.End() == TriesEnd::kGone &&
             tries.Tries() == 0) {
    // A probe went out lately and found the server gone: this read asked nothing.
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData",
                         "Read Failed - server gone, not asked again yet [Offset: %d]",
                         TraceArgs(offset));
    FLastReadFailure = Sprintf(
        "the read at offset %d was not sent: the server at %s port %d is gone (it went "
        "unanswered, or nothing listens there) and is asked again once every %d ms (server gone: "
        "0 tries)",
        offset, FTransport.IPAddress(), FTransport.ServerPort(),
        static_cast<int64_t>(FTransport.Timing().gone_probe_ms));
  } else if (got.kind == ReadAnswerKind::kBad) {
    static constexpr const char* kWhy[] = {
        "",       "", "time-out", "tries used up", "tries used up", "tries used up", "server gone",
        "stopped"};
    const char* why = kWhy[static_cast<int>(tries.End())];
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData",
                         "Read Failed - %s [Offset: %d Tries: %d Refused: %d Bad: %d Ms: %d]",
                         TraceArgs(why, offset, tries.Tries(), tries.Refusals(), tries.BadAnswers(),
                                   static_cast<int64_t>(tries.SpentMs())));
    FLastReadFailure = Sprintf(
        "the read at offset %d found no good answer (%s: %d tries, %d refused, %d bad answers, "
        "%d ms)",
        offset, why, tries.Tries(), tries.Refusals(), tries.BadAnswers(),
        static_cast<int64_t>(tries.SpentMs()));
  }
  return got;
}

uint64_t StreamReads::FirstReadTryUs() const {
  return FPacing.FirstTryUs(FReadTimeOut.TimeOut(), FTiming.read_try_floor_us);
}

}  // namespace ds
