#pragma once
// StreamDrives: the stream client's drive requests (the count, the look-up, the details, the
// open and close of the instance and its options).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/stream/StreamClientSetup.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/transport/UDPClient.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

class StreamReads;
class StreamSession;
class TDriveDataEntLocalDevice;

// The drive requests: the count, the look-up, the details, the open and close of the
// instance and its options, with the decoder of the session's answers. Used one thread at a
// time, under the client's operation lock (TUDPClient_StreamCollector::FOpLock); no lock of
// its own.
class StreamDrives {
 public:
  // Everything given outlives it.
  StreamDrives(TUDPClient& transport, StreamSession& session, StreamReads& reads,
               StreamInstanceState& instance, const StreamClientTiming& timing);

  // The session's answers decode in the form its first handshake showed.
  void SetSessionAnswers(SessionAnswerDecoder answers) { FSessionAnswers = std::move(answers); }

  // As TUDPClient_StreamCollector's, under the operation lock taken there.
  int32_t ListDrives();
  // The request's data, the name as asked, is encoded by the caller.
  int32_t FindDrive(const TRequest& request);
  // rtDriveDetails of the drive at index, decoded in the session's form (FSessionAnswers).
  std::unique_ptr<TDriveDataEntLocalDevice> FetchDetails(int32_t index);
  bool OpenDrive(int32_t index);
  bool CloseDrive();
  std::shared_ptr<const TDriveDataEntLocalDevice> OpenedDetails() const { return FOpenedDetails; }
  // The device name of the drive the last open's sealed answer names; empty when it named
  // none (a session not sealed, or a sealing server from before).
  const std::string& SealedName() const { return FSealedName; }
  int32_t TestDriveSpeed(int32_t duration_ms);
  void SetProgressBar(int32_t percent);
  bool SetDriveOption(int32_t option, int32_t value);

 private:
  // The int32 of an answer's payload to the request under req_id, decoded in the session's
  // form (FSessionAnswers: Count or Find).
  using ValueDecoder =
      std::function<std::optional<int32_t>(std::span<const uint8_t> payload, int32_t req_id)>;
  // The int32 of a look-up or count (request), what naming it in traces. In a sealed session
  // it is asked again while an answer fails its seal (altered, another request's, or in the
  // form before seals), kSealedAnswerTries at most; nullopt when none came whole.
  std::optional<int32_t> SealedValue(const TRequest& request, uint32_t timeout_ms, const char* what,
                                     const ValueDecoder& decode);
  // An open gave up on answers that failed their seal: closes the instances they named (at
  // most one try each), but never the one this client holds open.
  void CloseAbandonedOpen(std::span<const int32_t> named);
  // The instance's key from an open answer under req_id for index, in the session's form
  // (sealed: once its seal held, and the name it seals in FSealedName); nullopt when the
  // answer is not whole (its key text does not decrypt, its seal does not hold).
  std::optional<std::vector<uint8_t>> SealedOpenKey(const OpenDriveAnswer& answer, int32_t req_id,
                                                    int32_t index);

  TUDPClient& FTransport;
  StreamSession& FSession;
  StreamReads& FReads;
  StreamInstanceState& FInstance;
  const StreamClientTiming FTiming;
  // The form of the session's answers, chosen at the handshake (with the server's version and
  // the decoder of old servers' Snappy answers).
  SessionAnswerDecoder FSessionAnswers;
  std::shared_ptr<const TDriveDataEntLocalDevice> FOpenedDetails;
  std::string FSealedName;  // SealedName
};

}  // namespace ds
