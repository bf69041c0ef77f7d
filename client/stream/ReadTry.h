#pragma once
// ReadTry: one read request of the stream client with its tries (StreamReads::ReadTry): the
// bytes each try asks for, the ids an answer may come under, what each try's outcome tells
// the tries, the pacing and the time-out, and why a request that delivered nothing failed.
// Made and run by StreamReads under the client's operation lock, one thread at a time.
//   return ReadTry(*this, offset, {dest, want}, rejoined).Run();
#include <cstdint>
#include <span>

#include "client/stream/StreamReads.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/transport/UDPClient.h"

namespace ds {

class StreamReads::ReadTry {
 public:
  // A read for dest.size() bytes at offset into dest, by reads' transport, session and pacing.
  // rejoined: a new handshake was made for the read already (one at most).
  ReadTry(StreamReads& reads, int64_t offset, std::span<uint8_t> dest, bool& rejoined);

  // Makes the tries: what came of the request. One that delivers nothing leaves why in the
  // reads' LastReadFailure.
  RestoredRead Run();

 private:
  // The plan of the tries: the budget, a first try as the pacing expects, each later one
  // twice as long up to kLongestTryUs.
  TryPlan Plan() const;
  // Where a try's answer goes straight away: the caller's buffer when it comes plain and
  // unchecked, nowhere when it is checked, compressed or keyed (the codec places it).
  AnswerTarget Target() const;
  // The ask for the missing part of a plain answer (none for answers whose tries differ).
  MissingPartAsk MissingAsk() const;

  // One try of try_us: the request sent and its outcome judged.
  TryReport OneTry(uint64_t try_us);
  // A try whose answer passed its checks: the key is trusted, the pacing and the time-out learn.
  TryReport Delivered(const RequestResult& result);
  // A try that delivered nothing: what it tells the tries.
  TryReport Failed(const RequestResult& result, uint64_t try_us);
  // A lost try whose plain answer's start arrived whole: those bytes are the drive's, kept.
  bool KeepPlainPrefix(const RequestResult& result);
  // A lost try: the pacing shrinks the window, and the next try asks again.
  TryReport Lost(const RequestResult& result, uint64_t try_us);
  // An answer to an earlier try no longer counts: it asked other bytes, or the server said no.
  void ForgetEarlierTries();
  // After a try: a refusal by a server that no longer knows this client is followed by one new
  // handshake; false ends the tries (the session is lost).
  bool AfterTry(TryVerdict verdict);
  // Why the request delivered nothing, in the trace and the reads' LastReadFailure.
  void ExplainFailure(const RequestTries& tries);

  StreamReads& FReads;
  const int64_t FOffset;
  const std::span<uint8_t> FDest;
  bool& FRejoined;
  const uint32_t FPacketSize;
  // The transfer options the read is asked under: set under the operation lock the read holds.
  const AnswerStages FStages;
  // The answers of every try that asks the same are the same bytes when they come plain: the
  // tries share one id, and datagrams of two answers may make one. A keyed answer is encrypted
  // or sealed anew for each try, and a compressed one is decoded only whole: each try has its
  // own id, and an answer to an earlier one counts, made of its own datagrams alone.
  const bool FSameAnswers;
  uint32_t FAsk;  // the bytes the next try asks for, within the pacing's window
  ReadDataArgs FArgs;
  TRequest FRequest;
  MissingPartAsk FMissingAsk;
  int32_t FSharedId = 0;      // FSameAnswers: the id the next try goes under; 0: a new one
  EarlierTries FEarlier;      // !FSameAnswers: the tries whose answer still counts
  RestoredRead FGot;          // what the last answer came to
  bool FSessionLost = false;  // the new handshake found the session gone
};

}  // namespace ds
