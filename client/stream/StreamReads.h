#pragma once
// StreamReads: the stream client's reads of the open instance (ReadData's requests, their
// pacing, time-out and tally, and the read answers' decoder).
#include <atomic>
#include <cstdint>
#include <string>

#include "client/stream/ReadPacing.h"
#include "client/stream/StreamClientSetup.h"
#include "foundation/system/TickClock.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/transport/UDPClient.h"

namespace ds {

class StreamSession;

// The reads of the open instance: each request asks for as much as the pacing allows and goes
// through the try unit (RequestTries::Run). Used one thread at a time, under the client's
// operation lock (TUDPClient_StreamCollector::FOpLock); no lock of its own. stop is the
// client's: a read ends (between tries and within one) while it is not 0.
class StreamReads {
 public:
  // Everything given outlives it.
  StreamReads(TUDPClient& transport, StreamSession& session, StreamInstanceState& instance,
              StreamSessionEvents& events, const StreamClientTiming& timing, TickClock& clock,
              const std::atomic<int32_t>& stop);

  // TUDPClient_StreamCollector::ReadData.
  int32_t ReadData(int64_t position, void* buffer, uint32_t buffer_size, bool& abort);
  // The wait of all tries of one read request together, in milliseconds.
  uint64_t ReadBudgetMs() const;
  // A drive is being opened: the time-out's failures start afresh.
  void ResetTimeOut() { FReadTimeOut.Reset(); }
  // A drive was opened: the pacing starts from the round trips of the handshake (0: none) and
  // the open.
  void RestartPacing(uint64_t handshake_us, uint64_t open_us);
  // The read answers of the instance opened (or none, closed) decode with answers, which keep
  // the buffer the decoder before them grew.
  void SetAnswers(ReadAnswerDecoder answers) {
    answers.KeepBufferOf(FReadAnswers);
    FReadAnswers = std::move(answers);
  }

  uint32_t ReadWindowBytes() const { return FPacing.WindowBytes(FTransport.MaxPacketSize()); }
  uint64_t FirstReadTryUs() const;
  uint64_t RoundTripUs() const { return FPacing.RoundTripUs(); }
  const std::string& LastReadFailure() const { return FLastReadFailure; }
  uint32_t ReadTimeOutMs() const { return FReadTimeOut.TimeOut(); }
  ReadTally Tally() const { return FTally; }

 private:
  // One read request for want bytes at offset, into dest, with its tries.
  // rejoined: a new handshake was made for the read already (one at most). A request that
  // delivers nothing leaves why in FLastReadFailure.
  RestoredRead ReadRequest(int64_t offset, uint8_t* dest, uint32_t want, bool& rejoined);

  TUDPClient& FTransport;
  StreamSession& FSession;
  StreamInstanceState& FInstance;
  StreamSessionEvents& FEvents;
  const StreamClientTiming FTiming;
  TickClock& FClock;
  const std::atomic<int32_t>& FStopReads;
  // The form of the open instance's read answers, chosen at the open (its key, its seal key).
  ReadAnswerDecoder FReadAnswers;
  ReadTimeOut FReadTimeOut;
  ReadPacing FPacing;
  std::string FLastReadFailure;  // LastReadFailure
  ReadTally FTally;
};

}  // namespace ds
