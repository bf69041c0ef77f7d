// The stream client's drive requests (TStreamDrives).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "client/stream/RequestRecords.h"
#include "client/stream/UDPDataStreamClient.h"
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

TStreamDrives::TStreamDrives(const StreamClientSetup& setup) : TStreamReads(setup) {}

int32_t TStreamDrives::ListDrives() {
  MutexLock lock(FOpLock);
  const TRequest request = RequestOf(rtDriveCount);
  return SealedValue(request, FTiming.drive_count_ms, "the drive count",
                     [this](std::span<const uint8_t> payload, int32_t req_id)
                         DS_REQUIRES(FOpLock) { return FSessionAnswers.Count(payload, req_id); })
      .value_or(-1);
}

int32_t TStreamDrives::FindDrive(const std::string& drive_name) {
  TRequest request = RequestOf(rtFindDrive);
  // 128 UTF-16 units and more do not fit the request: never sent.
  if (!EncodeFindDriveRequest(drive_name, request)) return -1;
  MutexLock lock(FOpLock);
  // A sealed answer is sealed over the name as this client asked it.
  const std::span<const uint8_t> asked = request.Data();
  return SealedValue(request, FTiming.request_ms, "the drive look-up",
                     [this, asked](std::span<const uint8_t> payload, int32_t req_id) DS_REQUIRES(
                         FOpLock) { return FSessionAnswers.Find(payload, req_id, asked); })
      .value_or(-1);
}

std::optional<int32_t> TStreamDrives::SealedValue(const TRequest& request, uint32_t timeout_ms,
                                                  const char* what, const ValueDecoder& decode) {
  // Only a sealed answer is asked again: the others have no seal to fail.
  const int tries = FSealed ? kSealedAnswerTries : 1;
  for (int i = 0; i < tries; ++i) {
    int32_t req_id = 0;
    if (!Request(request, timeout_ms, nullptr, &req_id)) return std::nullopt;
    const std::optional<int32_t> value = decode(RawData(), req_id);
    if (value || !FSealed) return value;
    // Altered, another request's, or the bare int32 of the form before seals: asked again.
    Debugger().SendEvent("TUDPClient_StreamCollector", "Bad Answer - %s failed its seal [Try: %d]",
                         TraceArgs(what, i + 1));
  }
  return std::nullopt;
}

std::unique_ptr<TDriveDataEntLocalDevice> TStreamDrives::DriveDetails(int32_t index) {
  MutexLock lock(FOpLock);
  return FetchDetails(index);
}

std::unique_ptr<TDriveDataEntLocalDevice> TStreamDrives::FetchDetails(int32_t index) {
  // Each try of a sealed session is sealed anew over its own request: one that fails its seal
  // (altered, or another request's) is asked again, as a lost one is.
  const int tries = FSealed ? kSealedAnswerTries : 1;
  for (int i = 0; i < tries; ++i) {
    int32_t req_id = 0;
    if (!Request(I32Request(rtDriveDetails, index), FTiming.request_ms, nullptr, &req_id))
      return nullptr;
    const std::optional<std::vector<uint8_t>> plain =
        FSessionAnswers.Details(RawData(), req_id, index);
    if (!plain) {
      if (!FSealed) return nullptr;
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

namespace {

// Whether the details of the drive found under drive_name name it; traced when not.
bool DetailsName(const TDriveDataEntLocalDevice& details, const std::string& drive_name,
                 int32_t index) {
  if (details.ddeDeviceName() == drive_name) return true;
  Debugger().SendEvent("TUDPClient_StreamCollector",
                       "Wrong Drive - the look-up of %s answered drive %d, whose details name %s",
                       TraceArgs(drive_name, index, details.ddeDeviceName()));
  return false;
}

}  // namespace

std::unique_ptr<TDriveDataEntLocalDevice> TStreamDrives::DriveDetails(
    const std::string& drive_name) {
  const int32_t index = FindDrive(drive_name);
  if (index < 0) return nullptr;
  std::unique_ptr<TDriveDataEntLocalDevice> details = DriveDetails(index);
  // The drive's own record must name it: never the details of another.
  if (details && !DetailsName(*details, drive_name, index)) return nullptr;
  return details;
}

bool TStreamDrives::OpenDrive(int32_t index) {
  MutexLock lock(FOpLock);
  FReadTimeOut.Reset();
  uint64_t open_us = 0;
  int32_t open_id = 0;
  const TRequest open = I32Request(rtOpenDrive, index);
  if (!Request(open, FTiming.request_ms, &open_us, &open_id)) return false;
  std::optional<OpenDriveAnswer> answer = DecodeOpenDriveAnswer(RawData());
  std::optional<std::vector<uint8_t>> sealed_key;
  if (FSealed) {
    // The instances the answers that failed their seal named in the clear.
    std::vector<int32_t> named;
    // The open is asked again under its id while its answer fails the seal: the server
    // answers a repeat with the instance the first try made, sealed as it was.
    for (int i = 1; !(answer && (sealed_key = SealedOpenKey(*answer, open_id, index))); ++i) {
      Debugger().SendEvent("TUDPClient_StreamCollector.OpenDrive",
                           "Bad Answer - the open answer failed its seal [Try: %d]", TraceArgs(i));
      if (answer && std::find(named.begin(), named.end(), answer->instance) == named.end())
        named.push_back(answer->instance);
      RequestOutcome outcome = RequestOutcome::kAnswered;
      if (i < kSealedAnswerTries) {
        outcome = Exchange(open.ReqType, open.Data(), uint64_t{FTiming.request_ms} * 1000, open_id)
                      .outcome;
      }
      if (i >= kSealedAnswerTries || outcome != RequestOutcome::kAnswered) {
        CloseAbandonedOpen(named);
        return false;
      }
      answer = DecodeOpenDriveAnswer(RawData());
    }
  }
  if (!answer) return false;
  FReadAnswers = FSessionAnswers.Instance(std::nullopt);
  SetNoticeInstanceKey(0, {});
  FInstanceId = answer->instance;
  FInstanceOpen = true;
  // Every heartbeat names it from now on (a rejoin's too), until it is closed or lost.
  SetHeartbeatInstances({answer->instance});
  // A new instance has every option off on the server: nothing is assumed on here either.
  FIsHashed = false;
  FIsCompressed = false;
  FEncryption = 0;
  FDriveSize = -1;
  FOpenedDetails.reset();
  // The first read's time-out and the spell before asking for a missing part come from the
  // round trips measured so far.
  FPacing = ReadPacing();
  if (FHandshakeUs != 0) FPacing.RoundTrip(FHandshakeUs);
  FPacing.RoundTrip(open_us);
  if (Encrypted()) {
    std::optional<std::vector<uint8_t>> key = std::move(sealed_key);
    if (!key) key = SealedOpenKey(*answer, open_id, index);
    if (!key) {
      // Its answers could not be read: leave nothing open on the server.
      Request(I32Request(rtCloseDrive, answer->instance), FTiming.request_ms);
      FInstanceOpen = false;
      SetHeartbeatInstances({});
      return false;
    }
    // The server's notices to this client are sealed under the instance's key too.
    SetNoticeInstanceKey(answer->instance, *key);
    // The form of the instance's read answers, chosen once: its key, and its seal key.
    FReadAnswers = FSessionAnswers.Instance(SessionKeyFromBytes(*key));
  }
  // Named by its opener at once: the server keeps it while nobody reads it, and a sender that
  // forged this client's address never learnt the number.
  Request(HeartbeatRequest(), FTiming.request_ms);
  // The drive's size ends reads at its end without asking; unknown when the details do not
  // come, and then the server's answers end them.
  std::shared_ptr<const TDriveDataEntLocalDevice> details = FetchDetails(index);
  if (details) FDriveSize = details->ddeDeviceSize();
  FOpenedDetails = std::move(details);
  return true;
}

void TStreamDrives::CloseAbandonedOpen(std::span<const int32_t> named) {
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
    if (FInstanceOpen && instance == FInstanceId.load()) continue;
    Debugger().SendEvent("TUDPClient_StreamCollector.OpenDrive",
                         "Open Abandoned - closing the instance its answers named [Instance: %d]",
                         TraceArgs(instance));
    const TRequest close = I32Request(rtCloseDrive, instance);
    // One try: a close refused or lost leaves the instance to the server's reclaiming.
    Exchange(close.ReqType, close.Data(), uint64_t{FTiming.request_ms} * 1000);
  }
}

std::optional<std::vector<uint8_t>> TStreamDrives::SealedOpenKey(const OpenDriveAnswer& answer,
                                                                 int32_t req_id,
                                                                 int32_t index) const {
  const std::optional<SessionKey> key = FSessionAnswers.OpenKey(answer, req_id, index);
  if (!key) return std::nullopt;
  return std::vector<uint8_t>(key->begin(), key->end());
}

bool TStreamDrives::OpenDrive(const std::string& drive_name) {
  const int32_t index = FindDrive(drive_name);
  if (index < 0 || !OpenDrive(index)) return false;
  // The details the open fetched must name the drive asked for: never another drive's
  // instance.
  const std::shared_ptr<const TDriveDataEntLocalDevice> details = OpenedDetails();
  if (details && !DetailsName(*details, drive_name, index)) {
    CloseDrive();
    return false;
  }
  return true;
}

std::shared_ptr<const TDriveDataEntLocalDevice> TStreamDrives::OpenedDetails() const {
  MutexLock lock(FOpLock);
  return FOpenedDetails;
}

bool TStreamDrives::CloseDrive() {
  StopReads stop(*this);
  FReadAnswers = FSessionAnswers.Instance(std::nullopt);
  SetNoticeInstanceKey(0, {});
  const bool closed = Request(I32Request(rtCloseDrive, FInstanceId.load()), FTiming.request_ms);
  FInstanceOpen = false;
  SetHeartbeatInstances({});
  return closed;
}

int32_t TStreamDrives::TestDriveSpeed(int32_t duration_ms) {
  TRequest request = RequestOf(rtTestDriveSpeed);
  EncodeSpeedTestRequest({.instance = FInstanceId.load(), .milliseconds = duration_ms}, request);
  MutexLock lock(FOpLock);
  if (!Request(request, FTiming.speed_test_ms)) return -1;
  return DecodeI32Answer(RawData()).value_or(-1);
}

void TStreamDrives::SetProgressBar(int32_t percent) {
  MutexLock lock(FOpLock);
  Request(I32Request(rtSetProgress, percent), FTiming.request_ms);
}

bool TStreamDrives::SetDriveOption(int32_t option, int32_t value) {
  TRequest request = RequestOf(rtSetDriveOption);
  EncodeDriveOptionRequest({.instance = FInstanceId.load(), .option = option, .value = value},
                           request);
  MutexLock lock(FOpLock);
  return Request(request, FTiming.request_ms);
}

void TStreamDrives::SetIsHashed(bool value) {
  if (SetDriveOption(doHashed, value ? 1 : 0)) FIsHashed = value;
}

void TStreamDrives::SetIsCompressed(bool value) {
  if (SetDriveOption(doCompressed, value ? 1 : 0)) FIsCompressed = value;
}

void TStreamDrives::SetEncryption(int16_t value) {
  if (SetDriveOption(doEncryption, value)) FEncryption = value;
}

}  // namespace ds
