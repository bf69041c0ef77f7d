// One read request of the stream client and its tries (StreamReads::ReadTry).
#include "client/stream/ReadTry.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "client/stream/ReadTries.h"
#include "client/stream/RequestRecords.h"
#include "client/stream/StreamSession.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"

namespace ds {
namespace {

// Why the tries of a read ended without an answer, in its failure's words.
const char* WhyTriesEnded(TriesEnd end) {
  switch (end) {
    case TriesEnd::kBudget:
      return "time-out";
    case TriesEnd::kTries:
    case TriesEnd::kRefusals:
    case TriesEnd::kBadAnswers:
      return "tries used up";
    case TriesEnd::kGone:
      return "server gone";
    case TriesEnd::kStopped:
      return "stopped";
    case TriesEnd::kGoing:
    case TriesEnd::kAnswered:
      break;
  }
  return "";
}

}  // namespace

StreamReads::ReadTry::ReadTry(StreamReads& reads, int64_t offset, std::span<uint8_t> dest,
                              bool& rejoined)
    : FReads(reads),
      FOffset(offset),
      FDest(dest),
      FRejoined(rejoined),
      FPacketSize(reads.FTransport.MaxPacketSize()),
      FStages(reads.FInstance.stages.load()),
      FSameAnswers(!reads.FReadAnswers.Keyed() && !FStages.Reshapes()),
      FAsk(std::min(static_cast<uint32_t>(dest.size()), reads.FPacing.WindowBytes(FPacketSize))),
      FArgs{.instance = reads.FInstance.id.load(), .offset = offset, .count = FAsk},
      FRequest(RequestOf(rtReadData)),
      FMissingAsk(MissingAsk()) {}

TryPlan StreamReads::ReadTry::Plan() const {
  // The tries of one request together wait no longer than the four tries of the first base
  // time-out did (1 + 2 + 3 + 4 times it), nor than those of the base time-out now, when the
  // adaptation raised it; the first waits what the pacing expects, each later one twice as
  // long, up to kLongestTryUs, so that a network back within the budget is asked again soon
  // after it healed. The adaptation's halving shortens the first tries, not the time an
  // answer is given: a busy machine's server, relay or client may hold an answer back for
  // seconds, and its answer to an earlier try still counts when it comes during a later one
  // (the server's worker answers the read it is at under the id it heard first).
  return ReadTryPlan({.budget_ms = FReads.ReadBudgetMs(),
                      .first_try_us = FReads.FPacing.FirstTryUs(FReads.FReadTimeOut.TimeOut(),
                                                                FReads.FTiming.read_try_floor_us),
                      .probe_ms = FReads.FTransport.Timing().gone_probe_ms,
                      .longest_try_us = kLongestTryUs});
}

AnswerTarget StreamReads::ReadTry::Target() const {
  // Without checksums the answer goes straight into the caller's buffer where it can:
  // received there when it is to come plain, decompressed there by the codec when it comes
  // compressed in the clear. With checksums the bytes are checked before they reach the
  // buffer; an encrypted answer is decrypted by the codec.
  return FReads.FReadAnswers.Keyed() || FStages.hashed || FStages.Reshapes()
             ? AnswerTarget{}
             : AnswerTarget{FDest, true};
}

MissingPartAsk StreamReads::ReadTry::MissingAsk() const {
  // A plain answer whose final datagram came while data datagrams did not asks for the
  // missing bytes within the try, after a spell of a few round trips; the datagrams of the
  // answer itself are still taken when they come later.
  MissingPartAsk ask;
  if (!FSameAnswers) return ask;
  ask.after_us = FReads.FPacing.MissingAskUs(FReads.FTiming.missing_ask_floor_us);
  ask.request = [args = FArgs](size_t part_offset, size_t length) {
    TRequest part = RequestOf(rtReadData);
    EncodeReadDataRequest({.instance = args.instance,
                           .offset = args.offset + static_cast<int64_t>(part_offset),
                           .count = static_cast<uint32_t>(length)},
                          part);
    const auto data = part.Data();
    return std::vector<uint8_t>(data.begin(), data.end());
  };
  return ask;
}

RestoredRead StreamReads::ReadTry::Run() {
  // The tries go through the try unit's loop, as every request's: each try reports what it
  // came to, and a refusal is followed by a new handshake when the server turns out not to
  // know this client (once for the whole read).
  RequestTries tries(FReads.FClock, Plan(), FReads.FTransport.Presence(), &FReads.FStopReads);
  tries.Run([this](uint64_t try_us) { return OneTry(try_us); },
            [this](TryVerdict verdict) { return AfterTry(verdict); });
  if (FSessionLost) return {};
  ExplainFailure(tries);
  return FGot;
}

TryReport StreamReads::ReadTry::OneTry(uint64_t try_us) {
  FArgs.count = FAsk;
  EncodeReadDataRequest(FArgs, FRequest);
  FReads.FSession.CheckAddressChange();
  const RequestResult result = FReads.FTransport.Exchange(
      FRequest.ReqType, FRequest.Data(), try_us, FSharedId, Target(), FMissingAsk,
      &FReads.FStopReads, FSameAnswers ? nullptr : &FEarlier);
  ++FReads.FTally.tries;
  FReads.FTally.asks += result.asks;
  if (result.outcome == RequestOutcome::kAnswered) {
    // The seal of an answer to an earlier try covers that try's id (the ask is the same).
    FGot = FReads.FReadAnswers.Restore({.hdr = FReads.FTransport.OkHdr(),
                                        .placed = result.in_target,
                                        .raw = FReads.FTransport.RawData(),
                                        .request = {result.req_id, FArgs}},
                                       FStages, FDest);
  }
  if (FGot.kind != ReadAnswerKind::kBad) return Delivered(result);
  return Failed(result, try_us);
}

TryReport StreamReads::ReadTry::Delivered(const RequestResult& result) {
  // The server knows this client, under the session's key.
  FReads.FSession.TrustKey();
  ++FReads.FTally.answered;
  FReads.FTally.answer_us += result.heard_us;
  FReads.FPacing.Answered(result.heard_us);
  if (FReads.FReadTimeOut.Succeeded()) {
    Debugger().SendEvent("ReadData", "NEW TIMEOUT DECREASE - %d",
                         TraceArgs(static_cast<int32_t>(FReads.FReadTimeOut.TimeOut())));
  }
  return {TryVerdict::kAnswered};
}

TryReport StreamReads::ReadTry::Failed(const RequestResult& result, uint64_t try_us) {
  // A try that a close or an abort cut short says nothing of the server or the network: the
  // time-out and the window stay as they were for the reads after it, and the tries end.
  if (result.outcome == RequestOutcome::kLost && FReads.FStopReads.load() != 0) {
    return {TryVerdict::kUntold};
  }
  if (FReads.FReadTimeOut.Failed()) {
    Debugger().SendEvent("ReadData", "NEW TIMEOUT INCREASE - %d",
                         TraceArgs(static_cast<int32_t>(FReads.FReadTimeOut.TimeOut())));
  }
  switch (result.outcome) {
    case RequestOutcome::kUnreachable:
      // Anyone can send "port unreachable": the next try probes at once, and only a probe
      // that meets it too, or goes unanswered, ends the read. An answer to the try before
      // counts for the probe.
      FSharedId = FSameAnswers ? result.req_id : 0;
      return {TryVerdict::kUnreachable};
    case RequestOutcome::kRefused:
      // The server said no (the end of the drive, an instance it does not know, a client it
      // no longer knows), or a failure datagram came from elsewhere: asked again as it was,
      // four times at most; the first time after a new handshake when the server turns out
      // not to know this client (AfterTry).
      ForgetEarlierTries();
      return {TryVerdict::kRefused};
    case RequestOutcome::kAnswered:
      // An answer that fails its checks is no loss: asked again as it was, four times at most.
      ForgetEarlierTries();
      return {TryVerdict::kBadAnswer};
    case RequestOutcome::kLost:
      break;
  }
  if (KeepPlainPrefix(result)) return {TryVerdict::kAnswered};
  return Lost(result, try_us);
}

bool StreamReads::ReadTry::KeepPlainPrefix(const RequestResult& result) {
  // The start of a plain answer without checksum that arrived whole before the first lost
  // datagram is the drive's bytes as they are: keep it and ask for the rest. Such answers
  // lose only what follows a lost datagram, so the window stays as it is.
  if (result.plain_prefix == 0 || FStages.hashed || FReads.FReadAnswers.Keyed() ||
      FReads.FTransport.OkHdr().TotalDataSize > FAsk) {
    return false;
  }
  // Its first in_target bytes are in place already; RawData holds the rest.
  const size_t n = std::min<size_t>(result.plain_prefix, FDest.size());
  const size_t placed = std::min(n, result.in_target);
  const std::span<const uint8_t> raw = FReads.FTransport.RawData();
  const auto rest = raw.first(std::min(n - placed, raw.size()));
  std::copy(rest.begin(), rest.end(), FDest.begin() + static_cast<std::ptrdiff_t>(placed));
  FGot = {ReadAnswerKind::kData, placed + rest.size()};
  return true;
}

TryReport StreamReads::ReadTry::Lost(const RequestResult& result, uint64_t try_us) {
  ++FReads.FTally.lost;
  FReads.FTally.lost_wait_us += try_us;
  FReads.FPacing.Lost();
  const uint32_t asked = FAsk;
  FAsk = std::min(static_cast<uint32_t>(FDest.size()), FReads.FPacing.WindowBytes(FPacketSize));
  if (FAsk == asked) {
    // The next try asks the same: its answer is the one this try waited for.
    FSharedId = FSameAnswers ? result.req_id : 0;
  } else {
    ForgetEarlierTries();
  }
  return {TryVerdict::kLost, result.heard};
}

void StreamReads::ReadTry::ForgetEarlierTries() {
  FSharedId = 0;
  FEarlier.Clear();
}

bool StreamReads::ReadTry::AfterTry(TryVerdict verdict) {
  if (verdict != TryVerdict::kRefused || FRejoined) return true;
  FRejoined = true;
  FReads.FSession.Rejoin();
  std::string lost = FReads.FEvents.LostReason();
  if (lost.empty()) lost = FReads.FSession.KeyDoubtNow();
  if (lost.empty()) return true;
  // The instance is gone with the server that had it: no try can bring it back.
  Debugger().SendEvent("TUDPClient_StreamCollector.ReadData", "Read Failed - %s [Offset: %d]",
                       TraceArgs(lost, FOffset));
  FReads.FLastReadFailure = lost;
  FSessionLost = true;
  return false;
}

void StreamReads::ReadTry::ExplainFailure(const RequestTries& tries) {
  std::string& failure = FReads.FLastReadFailure;
  if (FGot.kind == ReadAnswerKind::kOverrun) {
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData", "Buffer Overrun!");
    failure = Sprintf("the server answered the read at offset %d with more bytes than it asked for",
                      FOffset);
  } else if (FGot.kind == ReadAnswerKind::kEnd) {
    failure = Sprintf("the server had no more data at offset %d", FOffset);
  } else if (FGot.kind == ReadAnswerKind::kBad && tries.End() == TriesEnd::kGone &&
             tries.Tries() == 0) {
    // A probe went out lately and found the server gone: this read asked nothing.
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData",
                         "Read Failed - server gone, not asked again yet [Offset: %d]",
                         TraceArgs(FOffset));
    const TUDPClient& transport = FReads.FTransport;
    failure = Sprintf(
        "the read at offset %d was not sent: the server at %s port %d is gone (it went "
        "unanswered, or nothing listens there) and is asked again once every %d ms (server gone: "
        "0 tries)",
        FOffset, transport.IPAddress(), transport.ServerPort(),
        static_cast<int64_t>(transport.Timing().gone_probe_ms));
  } else if (FGot.kind == ReadAnswerKind::kBad) {
    const char* why = WhyTriesEnded(tries.End());
    Debugger().SendEvent("TUDPClient_StreamCollector.ReadData",
                         "Read Failed - %s [Offset: %d Tries: %d Refused: %d Bad: %d Ms: %d]",
                         TraceArgs(why, FOffset, tries.Tries(), tries.Refusals(),
                                   tries.BadAnswers(), static_cast<int64_t>(tries.SpentMs())));
    failure = Sprintf(
        "the read at offset %d found no good answer (%s: %d tries, %d refused, %d bad answers, "
        "%d ms)",
        FOffset, why, tries.Tries(), tries.Refusals(), tries.BadAnswers(),
        static_cast<int64_t>(tries.SpentMs()));
  }
}

}  // namespace ds
