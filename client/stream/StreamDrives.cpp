// The stream client's drive requests (StreamDrives).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "client/stream/RequestRecords.h"
#include "client/stream/StreamDrives.h"
#include "client/stream/StreamReads.h"
#include "client/stream/StreamSession.h"
#include "devices/drives/DriveManager.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {
namespace {

// Tries of drive details and of an open whose answer came but failed its seal.
constexpr int kSealedAnswerTries = 4;

std::unique_ptr<TDriveDataEntLocalDevice> EntryFromRecord(const DriveRecord& r) {
  auto entry = std::make_unique<TDriveDataEntLocalDevice>(r.device_name);
  entry->SetddeDeviceType(static_cast<TDeviceType>(r.device_type));
  entry->SetddeStorageBus(r.storage_bus);
  entry->SetddeDeviceSize(r.device_size);
  entry->SetddeAccessMode(static_cast<TAccessMode>(r.access_mode));
  entry->SetddeBlockSize(r.block_size);
  entry->SetddeDeviceVolumeName(r.volume_name);
  entry->SetddeDeviceGUID(r.device_guid);
  entry->SetddeDeviceDescription(r.description);
  entry->SetddeOSType(r.os_type);
  entry->SetddeDeviceSerialNumber(r.serial);
  return entry;
}

}  // namespace

StreamDrives::StreamDrives(TUDPClient& transport, StreamSession& session, StreamReads& reads,
                           StreamInstanceState& instance, const StreamClientTiming& timing)
    : FTransport(transport),
      FSession(session),
      FReads(reads),
      FInstance(instance),
      FTiming(timing) {}

int32_t StreamDrives::ListDrives() {
  const TRequest request = RequestOf(rtDriveCount);
  return SealedValue(request, FTiming.drive_count_ms, "the drive count",
                     [this](std::span<const uint8_t> payload, int32_t req_id) {
                       return FSessionAnswers.Count(payload, req_id);
                     })
      .value_or(-1);
}

int32_t StreamDrives::FindDrive(const TRequest& request) {
  // A sealed answer is sealed over the name as this client asked it.
  const std::span<const uint8_t> asked = request.Data();
  return SealedValue(request, FTiming.request_ms, "the drive look-up",
                     [this, asked](std::span<const uint8_t> payload, int32_t req_id) {
                       return FSessionAnswers.Find(payload, req_id, asked);
                     })
      .value_or(-1);
}

std::optional<int32_t> StreamDrives::SealedValue(const TRequest& request, uint32_t timeout_ms,
                                                 const char* what, const ValueDecoder& decode) {
  // Only a sealed answer is asked again: the others have no seal to fail.
  const int tries = FSession.Sealed() ? kSealedAnswerTries : 1;
  for (int i = 0; i < tries; ++i) {
    int32_t req_id = 0;
    if (!FSession.Request(request, timeout_ms, nullptr, &req_id)) return std::nullopt;
    const std::optional<int32_t> value = decode(FTransport.RawData(), req_id);
    if (value || !FSession.Sealed()) return value;
    // Altered, another request's, or the bare int32 of the form before seals: asked again.
    Debugger().SendEvent("TUDPClient_StreamCollector", "Bad Answer - %s failed its seal [Try: %d]",
                         TraceArgs(what, i + 1));
  }
  return std::nullopt;
}

std::unique_ptr<TDriveDataEntLocalDevice> StreamDrives::FetchDetails(int32_t index) {
  // Each try of a sealed session is sealed anew over its own request: one that fails its seal
  // (altered, or another request's) is asked again, as a lost one is.
  const int tries = FSession.Sealed() ? kSealedAnswerTries : 1;
  for (int i = 0; i < tries; ++i) {
    int32_t req_id = 0;
    if (!FSession.Request(I32Request(rtDriveDetails, index), FTiming.request_ms, nullptr, &req_id))
      return nullptr;
    const std::optional<std::vector<uint8_t>> plain =
        FSessionAnswers.Details(FTransport.RawData(), req_id, index);
    if (!plain) {
      if (!FSession.Sealed()) return nullptr;
      Debugger().SendEvent("TUDPClient_StreamCollector.DriveDetails",
                           "Bad Answer - the drive details failed their seal [Try: %d]",
                           TraceArgs(i + 1));
      continue;
    }
    const std::optional<DriveRecord> record = DecodeDriveRecord(*plain);
    return record ? EntryFromRecord(*record) : nullptr;
  }
  return nullptr;
}

bool StreamDrives::OpenDrive(int32_t index) {
  FSealedName.clear();
  FReads.ResetTimeOut();
  uint64_t open_us = 0;
  int32_t open_id = 0;
  const TRequest open = I32Request(rtOpenDrive, index);
  if (!FSession.Request(open, FTiming.request_ms, &open_us, &open_id)) return false;
  std::optional<OpenDriveAnswer> answer = DecodeOpenDriveAnswer(FTransport.RawData());
  std::optional<std::vector<uint8_t>> sealed_key;
  if (FSession.Sealed()) {
    // The instances the answers that failed their seal named in the clear.
    std::vector<int32_t> named;
    // The open is asked again under its id while its answer fails the seal: the server
    // answers a repeat with the instance the first try made, sealed as it was.
    for (int i = 1; !(answer && (sealed_key = InstanceKey(*answer, open_id, index))); ++i) {
      Debugger().SendEvent("TUDPClient_StreamCollector.OpenDrive",
                           "Bad Answer - the open answer failed its seal [Try: %d]", TraceArgs(i));
      if (answer && std::find(named.begin(), named.end(), answer->instance) == named.end())
        named.push_back(answer->instance);
      RequestOutcome outcome = RequestOutcome::kAnswered;
      if (i < kSealedAnswerTries) {
        outcome =
            FTransport
                .Exchange(open.ReqType, open.Data(), uint64_t{FTiming.request_ms} * 1000, open_id)
                .outcome;
      }
      if (i >= kSealedAnswerTries || outcome != RequestOutcome::kAnswered) {
        CloseAbandonedOpen(named);
        return false;
      }
      answer = DecodeOpenDriveAnswer(FTransport.RawData());
    }
  }
  if (!answer) return false;
  FReads.SetAnswers(FSessionAnswers.Instance(std::nullopt));
  FTransport.SetNoticeInstanceKey(0, {});
  FInstance.id = answer->instance;
  FInstance.open = true;
  // Every heartbeat names it from now on (a rejoin's too), until it is closed or lost.
  FTransport.SetHeartbeatInstances({answer->instance});
  // A new instance has every option off on the server: nothing is assumed on here either.
  FInstance.stages = AnswerStages{};
  FInstance.encryption = 0;
  FInstance.drive_size = -1;
  FOpenedDetails.reset();
  FReads.RestartPacing(FSession.HandshakeUs(), open_us);
  if (FTransport.Encrypted()) {
    std::optional<std::vector<uint8_t>> key = std::move(sealed_key);
    if (!key) key = InstanceKey(*answer, open_id, index);
    if (!key) {
      // Its answers could not be read: leave nothing open on the server.
      FSession.Request(I32Request(rtCloseDrive, answer->instance), FTiming.request_ms);
      FInstance.open = false;
      FTransport.SetHeartbeatInstances({});
      return false;
    }
    // The server's notices to this client are sealed under the instance's key too.
    FTransport.SetNoticeInstanceKey(answer->instance, *key);
    // The form of the instance's read answers, chosen once: its key, and its seal key.
    FReads.SetAnswers(FSessionAnswers.Instance(SessionKeyFromBytes(*key)));
  }
  // Named by its opener at once: the server keeps it while nobody reads it, and a sender that
  // forged this client's address never learnt the number.
  FSession.Request(FTransport.HeartbeatRequest(), FTiming.request_ms);
  // The drive's size ends reads at its end without asking; unknown when the details do not
  // come, and then the server's answers end them.
  std::shared_ptr<const TDriveDataEntLocalDevice> details = FetchDetails(index);
  if (details) FInstance.drive_size = details->ddeDeviceSize();
  FOpenedDetails = std::move(details);
  return true;
}

void StreamDrives::CloseAbandonedOpen(std::span<const int32_t> named) {
  // The server made an instance for the open: without a close it would hold it until it
  // reclaims its opener's silent instances. None of the answers held their seal, so the
  // number each named may be altered; a close reaches only an instance of this client's own
  // (the server serves a close from the instance's opener alone), so a wrong number closes
  // nothing of anyone else. The instance this client reads stays open.
  if (named.empty()) {
    Debugger().SendEvent("TUDPClient_StreamCollector.OpenDrive",
                         "Open Abandoned - no answer named the instance: the server reclaims it");
  }
  for (const int32_t instance : named) {
    if (FInstance.open && instance == FInstance.id.load()) continue;
    Debugger().SendEvent("TUDPClient_StreamCollector.OpenDrive",
                         "Open Abandoned - closing the instance its answers named [Instance: %d]",
                         TraceArgs(instance));
    const TRequest close = I32Request(rtCloseDrive, instance);
    // One try: a close refused or lost leaves the instance to the server's reclaiming.
    FTransport.Exchange(close.ReqType, close.Data(), uint64_t{FTiming.request_ms} * 1000);
  }
}

std::optional<std::vector<uint8_t>> StreamDrives::InstanceKey(const OpenDriveAnswer& answer,
                                                              int32_t req_id, int32_t index) {
  std::string name;
  const std::optional<SessionKey> key = FSessionAnswers.OpenKey(answer, req_id, index, &name);
  if (!key) return std::nullopt;
  FSealedName = std::move(name);
  return std::vector<uint8_t>(key->begin(), key->end());
}

bool StreamDrives::CloseDrive() {
  FReads.SetAnswers(FSessionAnswers.Instance(std::nullopt));
  FTransport.SetNoticeInstanceKey(0, {});
  const bool closed =
      FSession.Request(I32Request(rtCloseDrive, FInstance.id.load()), FTiming.request_ms);
  FInstance.open = false;
  FTransport.SetHeartbeatInstances({});
  return closed;
}

int32_t StreamDrives::TestDriveSpeed(int32_t duration_ms) {
  TRequest request = RequestOf(rtTestDriveSpeed);
  EncodeSpeedTestRequest({.instance = FInstance.id.load(), .milliseconds = duration_ms}, request);
  if (!FSession.Request(request, FTiming.speed_test_ms)) return -1;
  return DecodeI32Answer(FTransport.RawData()).value_or(-1);
}

void StreamDrives::SetProgressBar(int32_t percent) {
  FSession.Request(I32Request(rtSetProgress, percent), FTiming.request_ms);
}

bool StreamDrives::SetDriveOption(int32_t option, int32_t value) {
  TRequest request = RequestOf(rtSetDriveOption);
  EncodeDriveOptionRequest({.instance = FInstance.id.load(), .option = option, .value = value},
                           request);
  return FSession.Request(request, FTiming.request_ms);
}

}  // namespace ds
