#include "client/stream/UDPDataStreamClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/compression/LegacyBlock.h"
#include "devices/drives/DriveManager.h"
#include "foundation/core/Exceptions.h"
#include "foundation/text/Format.h"
#include "foundation/text/GuidText.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {
namespace {

// The fixed first 12 characters of the client tag; the rest is a fresh GUID. A client that
// asks for sealed answers uses kSealAskedTagPrefix instead.
constexpr std::string_view kClientTagPrefix = "DSClientTag@";
// Handshake tries when a server announced a new address.
constexpr int kAddressCheckTries = 2;
// Tries of drive details and of an open whose answer came but failed its seal.
constexpr int kSealedAnswerTries = 4;

// The tag is the secret the server seals its address-change notices to this client under:
// its GUID comes from the cryptographic random source.
std::string FreshClientTag(bool ask_sealed) {
  std::array<uint8_t, 16> bytes{};
  RandomBytes(bytes);
  TGUID guid;
  guid.D1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  guid.D2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.D3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::copy(bytes.begin() + 8, bytes.end(), guid.D4.begin());
  return std::string(ask_sealed ? kSealAskedTagPrefix : kClientTagPrefix) + GUIDToString(guid);
}

// A request record of the type; the type's encoder fills its data.
TRequest RequestOf(TRequestType type) {
  TRequest request;
  request.ReqType = type;
  return request;
}

// A request whose data is one int32: a drive index, a drive instance or a percentage.
TRequest I32Request(TRequestType type, int32_t value) {
  TRequest request = RequestOf(type);
  EncodeI32Request(value, request);
  return request;
}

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

// ---- ReadTimeOut --------------------------------------------------------------------------

void ReadTimeOut::Reset() {
  FRetryCount = 0;
  FLastRetry = 0;
}

bool ReadTimeOut::Succeeded() {
  const uint64_t now = FClock.NowMs();
  if (FTimeOut > 500 && now >= FLastRetry && now - FLastRetry > 60000) {
    FTimeOut /= 2;
    return true;
  }
  return false;
}

bool ReadTimeOut::Failed() {
  const uint64_t now = FClock.NowMs();
  ++FRetryCount;
  if (now < FLastRetry || now - FLastRetry > 10000) FRetryCount = 1;
  FLastRetry = now;
  if (FRetryCount >= 100 && FTimeOut < 5000) {
    FTimeOut *= 2;
    FRetryCount = 0;
    return true;
  }
  return false;
}

// ---- ReadPacing ---------------------------------------------------------------------------

uint32_t ReadPacing::WindowBytes(uint32_t packet_size) const {
  // n datagrams: n - 1 data datagrams of P - 14 payload bytes and a final one of P - 28.
  const uint32_t e = packet_size - kSegmentHdrSize;
  const uint32_t bytes = static_cast<uint32_t>(FDatagrams) * e - 14;
  return std::min(bytes, ResponseMaxBytesFor(packet_size));
}

uint64_t ReadPacing::FirstTryUs(uint32_t cap_ms, uint64_t floor_us) const {
  const uint64_t cap = uint64_t{cap_ms} * 1000;
  if (FSmoothedUs < 0) {
    if (FRoundTripUs == 0) return cap;
    const uint64_t floor = std::max(floor_us, kFirstReadTryFloorUs);
    return std::clamp<uint64_t>(kFirstTryRoundTrips * FRoundTripUs, std::min(floor, cap), cap);
  }
  const uint64_t rto = static_cast<uint64_t>(FSmoothedUs + 4 * FSpreadUs);
  return std::clamp<uint64_t>(rto, std::min(floor_us, cap), cap);
}

void ReadPacing::Answered(uint64_t elapsed_us) {
  const int64_t sample = static_cast<int64_t>(std::min<uint64_t>(elapsed_us, INT32_MAX));
  if (FSmoothedUs < 0) {
    FSmoothedUs = sample;
    FSpreadUs = sample / 2;
  } else {
    FSpreadUs += (std::abs(FSmoothedUs - sample) - FSpreadUs) / 4;
    FSmoothedUs += (sample - FSmoothedUs) / 8;
  }
  FDatagrams = std::min(FDatagrams * 2, kMaxDatagrams);
}

uint64_t ReadPacing::MissingAskUs(uint64_t floor_us) const {
  if (FRoundTripUs == 0) return 0;
  return std::max(kMissingAskRoundTrips * FRoundTripUs, floor_us);
}

void ReadPacing::RoundTrip(uint64_t elapsed_us) {
  // Within an hour, and never 0, which stands for none.
  const uint64_t sample = std::clamp<uint64_t>(elapsed_us, 1, uint64_t{3600} * 1000 * 1000);
  FRoundTripUs = FRoundTripUs == 0 ? sample : std::min(FRoundTripUs, sample);
}

void ReadPacing::Lost() { FDatagrams = std::max(FDatagrams / 2, 1); }

// ---- TUDPClient_StreamCollector -----------------------------------------------------------

const ClassInfo& TUDPClient_StreamCollector::StaticClass() {
  static const ClassInfo info{"UDPDataStreamClient.TUDPClient_StreamCollector",
                              "TUDPClient_StreamCollector", &TUDPClient::StaticClass(), nullptr};
  return info;
}

TUDPClient_StreamCollector::TUDPClient_StreamCollector(Key, const StreamClientSetup& setup)
    : TUDPClient(setup.network != nullptr ? *setup.network : DefaultUdpNetwork(), setup.transport,
                 setup.clock != nullptr ? *setup.clock : SystemTickClock()),
      FTiming(setup.timing),
      FKeys(setup.keys ? setup.keys : DefaultKeySource()),
      FAllowUnsealed(setup.allow_unsealed),
      FAskSealed(setup.ask_sealed),
      FClock(setup.clock != nullptr ? *setup.clock : SystemTickClock()),
      FReadTimeOut(FClock, setup.timing.read_start_ms) {}

// A stop pending while it waits for the operation lock, and the lock once it has it: the read
// in progress ends within one try.
class DS_SCOPED_CAPABILITY TUDPClient_StreamCollector::StopReads {
 public:
  explicit StopReads(TUDPClient_StreamCollector& client) DS_ACQUIRE(client.FOpLock)
      : FClient(client) {
    ++FClient.FStopReads;
    FClient.FOpLock.lock();
    --FClient.FStopReads;
  }
  ~StopReads() DS_RELEASE() { FClient.FOpLock.unlock(); }
  StopReads(const StopReads&) = delete;
  StopReads& operator=(const StopReads&) = delete;

 private:
  TUDPClient_StreamCollector& FClient;
};

TUDPClient_StreamCollector::~TUDPClient_StreamCollector() {
  MutexLock lock(FOpLock);
  if (!FInstanceOpen || !IsConnected() || Presence().Gone()) return;
  try {
    TRequest close = I32Request(rtCloseDrive, FInstanceId.load());
    const std::span<const uint8_t> data = close.Data();
    // A server that does not answer the close will not answer the goodbye either.
    if (SendMessage(rtCloseDrive, data.data(), static_cast<int32_t>(data.size()),
                    static_cast<int32_t>(FTiming.request_ms)) != 1) {
      ForgetConnection();
    }
  } catch (...) {
    // Saying goodbye is a courtesy; the server lets a silent peer's instances go.
  }
}

void TUDPClient_StreamCollector::Create() { throw Exception("Donot Call Create - Use New"); }

std::unique_ptr<TUDPClient_StreamCollector> TUDPClient_StreamCollector::New(
    const std::string& ip_addr, int32_t port, const StreamClientSetup& setup, std::string* error) {
  if (port <= 0 || port > 65535) {
    if (error) *error = "port " + std::to_string(port) + " is outside 1..65535";
    return nullptr;
  }
  auto client = std::make_unique<TUDPClient_StreamCollector>(Key{}, setup);
  RequestOutcome connected = RequestOutcome::kLost;
  if (!client->Connect(ip_addr, static_cast<uint16_t>(port), &connected)) {
    if (error) {
      const std::string where = ip_addr + " port " + std::to_string(port);
      // The host said so twice (the try and its probe): nothing listens there.
      *error = connected == RequestOutcome::kUnreachable
                   ? "nothing listens at " + where + " (the port is unreachable)"
                   : "no answer from " + where;
    }
    return nullptr;
  }
  {
    MutexLock lock(client->FOpLock);
    if (client->Handshake(HandshakeKind::kNew, error) != HandshakeOutcome::kAccepted) {
      return nullptr;
    }
    client->FVerifiedAddress = ip_addr;
  }
  const int32_t count = client->ListDrives();
  if (count <= 0) {
    if (error) *error = count == 0 ? "the server offers no drive" : "the drive count did not come";
    return nullptr;
  }
  return client;
}

TUDPClient_StreamCollector::HandshakeOutcome TUDPClient_StreamCollector::Handshake(
    HandshakeKind kind, std::string* error) {
  constexpr HandshakeOutcome kFailed = HandshakeOutcome::kFailed;
  const std::string tag = FreshClientTag(FAskSealed);
  TRequest request = RequestOf(rtHandshake);
  if (!EncodeHandshakeRequest({IPAddress(), tag}, request)) {
    if (error) *error = "the server address is too long for a handshake";
    return kFailed;
  }
  // Every answer to it fits one datagram: the tries share an id.
  const RequestResult result =
      ExchangeWithRetries(request.ReqType, request.Data(), FTiming.request_ms, true);
  if (result.outcome != RequestOutcome::kAnswered) {
    if (error) *error = "the server did not answer the handshake";
    return kFailed;
  }
  FHandshakeUs = result.elapsed_us;
  const std::optional<HandshakeAnswer> answer = DecodeHandshakeAnswer(RawData());
  if (!answer) {
    if (error) *error = "the handshake answer is shorter than 32 bytes";
    return kFailed;
  }
  // The server seals its notices to this client under the tag of a handshake it answered: the
  // one that started the session there for as long as it lasts, and the latest besides.
  const bool starts_session = kind != HandshakeKind::kConfirm;
  if (kind != HandshakeKind::kNew) {
    // The server this client knows, in the same mode as before; another instance of it is a
    // server that restarted (or, at an address a notice named, another server). The tag first:
    // only an answer that carries it came from whoever got the handshake, and the GUID alone
    // (anyone's to copy) must not end the session.
    bool carries = answer->tag_text == tag;
    if (Encrypted()) {
      const auto plain = FCrypto->RsaDecryptHex(answer->tag_text);
      // Not under this client's key: the server's address answers, but nothing there proves
      // to the key the session began under. Rejoin decides what that is worth.
      if (!plain) return HandshakeOutcome::kNotUnderKey;
      const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
      // Sealing as before, too: a server that sealed does not stop. A text under the key that
      // is not the tag comes from one who did not see the handshake.
      carries = FSealed ? TagAsksSeal(tag) && text == SealGivenText(tag) : text == tag;
    }
    if (!carries) return kFailed;
    if (answer->instance != FServerInstance) return HandshakeOutcome::kAnotherInstance;
    SetNoticeSecret(tag, starts_session);
    return HandshakeOutcome::kAccepted;
  }
  bool encrypted = false;
  bool sealed = false;
  std::shared_ptr<ClientCrypto> crypto;
  if (answer->tag_text == tag && !KeylessServerAllowed(error)) return kFailed;
  if (answer->tag_text != tag) {
    // The server holds a public key: only the matching private key reads its answer.
    KeyringLoad keys = FKeys();
    if (!keys.status.ok()) {
      Debugger().SendEvent("TUDPClient_StreamCollector.New", keys.status.message());
      if (error) *error = keys.status.message();
      return kFailed;
    }
    if (!keys.keyring) {
      if (error) *error = "the server encrypts its sessions and this client holds no private key";
      return kFailed;
    }
    const auto plain = keys.keyring->RsaDecryptHex(answer->tag_text);
    const std::string_view text =
        plain ? std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())
              : std::string_view();
    // The server's word that it seals is inside the encryption of the tag that asked for it.
    sealed = plain && TagAsksSeal(tag) && text == SealGivenText(tag);
    if (!plain || (!sealed && text != tag)) {
      if (error) *error = "the server's handshake answer does not match this client's key";
      return kFailed;
    }
    if (!sealed && FAskSealed) {
      if (!FAllowUnsealed) {
        Debugger().SendEvent("TUDPClient_StreamCollector.New",
                             "Unsealed Server Refused - the server does not seal its answers");
        if (error) {
          *error =
              "the server does not seal its answers (a server from before): its encrypted answers "
              "could be altered or swapped on the way unnoticed; allow unsealed servers to read "
              "it all the same";
        }
        return kFailed;
      }
      Debugger().SendEvent("TUDPClient_StreamCollector.New",
                           "Unsealed Session - the server does not seal its answers (a server "
                           "from before): they could be altered or swapped on the way unnoticed");
    }
    encrypted = true;
    crypto = std::move(keys.keyring);
  }
  SetServerIdentity(answer->instance);
  FServerInstance = answer->instance;
  FCrypto = std::move(crypto);
  FSealed = sealed;
  // The form of the session's answers, chosen once; an old server's compressed answers come in
  // Snappy, which the client library restores.
  FSessionAnswers = SessionAnswerDecoder(
      sealed ? AnswerForm::kSealed : (encrypted ? AnswerForm::kEncrypted : AnswerForm::kPlain),
      FCrypto, RestoreLegacyBlock, answer->server_version);
  SetEncrypted(encrypted);
  SetNoticeSecret(tag, starts_session);
  return HandshakeOutcome::kAccepted;
}

bool TUDPClient_StreamCollector::KeylessServerAllowed(std::string* error) const {
  // A client from before took any server without a key.
  if (!FAskSealed) return true;
  const KeyringLoad keys = FKeys();
  // A key file that is there but cannot be used still says that this client means to read
  // keyed servers only.
  if (keys.status.ok() && !keys.keyring) return true;
  if (FAllowUnsealed) {
    Debugger().SendEvent(
        "TUDPClient_StreamCollector.New",
        "Unsealed Session - the server holds no key: its answers come in the clear and unsealed, "
        "so anyone on the path can read them, alter them or answer in the server's name");
    return true;
  }
  std::string why =
      "the server holds no key: its answers would come in the clear and unsealed, and anyone on "
      "the path could answer in its name; this client holds a private key and reads only a "
      "server that holds the matching public key (allow unsealed servers to read it all the "
      "same)";
  if (!keys.status.ok()) why += " [" + keys.status.message() + "]";
  Debugger().SendEvent("TUDPClient_StreamCollector.New", "Keyless Server Refused - %s",
                       TraceArgs(why));
  if (error) *error = why;
  return false;
}

void TUDPClient_StreamCollector::CheckAddressChange() {
  // The transport moves the address on its listener thread; comparing at each request sees
  // a move however the threads interleave.
  const std::string announced = IPAddress();
  if (announced == FVerifiedAddress) return;
  bool same = false;
  for (int i = 0; i < kAddressCheckTries && !same; ++i)
    same = Handshake(HandshakeKind::kConfirm, nullptr) == HandshakeOutcome::kAccepted;
  if (!same) {
    // Another server, or none, answers there: stay with the one this client knows.
    Debugger().SendEvent("TUDPClient_StreamCollector",
                         "Server New IP Address not confirmed: %s [Staying with %s]",
                         TraceArgs(announced, FVerifiedAddress));
    ServerAddressChanged(FVerifiedAddress);
    return;
  }
  FVerifiedAddress = announced;
  TNotifyEvent handler;
  {
    MutexLock lock(FHandlerLock);
    handler = FOnIPAddressChanged;
  }
  if (handler) handler(this);
}

void TUDPClient_StreamCollector::SetOnIPAddressChanged(TNotifyEvent value) {
  MutexLock lock(FHandlerLock);
  FOnIPAddressChanged = std::move(value);
}

bool TUDPClient_StreamCollector::Request(const TRequest& request, uint32_t timeout_ms,
                                         uint64_t* elapsed_us, int32_t* req_id) {
  // A session lost with the server that had it asks nothing of the server that took its place.
  if (!LostReason().empty()) return false;
  CheckAddressChange();
  const uint32_t limit = std::min<uint32_t>(timeout_ms, std::numeric_limits<int32_t>::max());
  // The tries share an id, so that a slow answer to an earlier one still counts, except for
  // drive details: an encrypted record is sealed anew for each try and may span datagrams,
  // which must not mix. An open's tries share it for the server too: it answers a repeated
  // open with the instance the first one made.
  // A sealed look-up or count is sealed anew for each try, as drive details are.
  const bool sealed_value =
      FSealed && (request.ReqType == rtFindDrive || request.ReqType == rtDriveCount);
  const bool same_id = request.ReqType != rtDriveDetails && !sealed_value;
  // The tries of most requests follow the measured round trips: a repeat asks the server for
  // what the first try did (a request that reads, a value set again, a close it remembers).
  // Not so an open, whose repeat that comes after the instance was closed opens it anew, nor
  // a speed test, which keeps the server reading for its duration: their tries are the
  // tenths of their time-outs, as those of drive details are (their ids are their own:
  // ExchangeWithRetries).
  const bool paced = request.ReqType != rtOpenDrive && request.ReqType != rtTestDriveSpeed;
  RequestResult result =
      ExchangeWithRetries(request.ReqType, request.Data(), limit, same_id, paced);
  // A server that forgot this client refuses everything but a handshake: once more after one.
  if (result.outcome == RequestOutcome::kRefused && request.ReqType != rtHandshake &&
      request.ReqType != rtHeartbeat && Rejoin()) {
    result = ExchangeWithRetries(request.ReqType, request.Data(), limit, same_id, paced);
  }
  if (elapsed_us != nullptr) *elapsed_us = result.elapsed_us;
  if (req_id != nullptr) *req_id = result.req_id;
  return result.outcome == RequestOutcome::kAnswered;
}

bool TUDPClient_StreamCollector::Rejoin() {
  // Every handshaken peer's heartbeat is served: refused, it is this client that is unknown.
  const TRequest beat = HeartbeatRequest();
  if (ExchangeWithRetries(beat.ReqType, beat.Data(), FTiming.request_ms, true).outcome !=
      RequestOutcome::kRefused) {
    return false;
  }
  HandshakeOutcome outcome = Handshake(HandshakeKind::kRejoin, nullptr);
  if (outcome == HandshakeOutcome::kNotUnderKey) {
    // Anyone who can send from the server's address can send one answer that is not under
    // the key: only a second handshake answered so ends the session, as a "port unreachable"
    // ends a request only once its probe met it too.
    Debugger().SendEvent("TUDPClient_StreamCollector",
                         "Handshake Not Under Key - asking once more [Host: %s Port: %d]",
                         TraceArgs(IPAddress(), ServerPort()));
    outcome = Handshake(HandshakeKind::kRejoin, nullptr);
  }
  switch (outcome) {
    case HandshakeOutcome::kAccepted:
      TrustKey();
      break;
    case HandshakeOutcome::kFailed:
      return false;
    case HandshakeOutcome::kAnotherInstance:
      LoseSession(
          Sprintf("the server at %s port %d restarted (another instance of it answers "
                  "there): the drive must be opened again",
                  IPAddress(), ServerPort()));
      return false;
    case HandshakeOutcome::kNotUnderKey:
      DoubtKey(Sprintf(
          "the server at %s port %d answers, but not under the key this client holds (it "
          "restarted with another key or none, or someone else answers there): the drive must be "
          "opened again",
          IPAddress(), ServerPort()));
      return false;
  }
  // The server starts a handshaken peer at the default packet size.
  if (MaxPacketSize() != kDefaultPacketSize) SetMaxPacketSize(MaxPacketSize());
  Debugger().SendEvent("TUDPClient_StreamCollector",
                       "Session Renewed - the server no longer knew this client [Host: %s]",
                       TraceArgs(IPAddress()));
  return true;
}

void TUDPClient_StreamCollector::DoubtKey(const std::string& reason) {
  // A relay on the path can alter a few answers: one such spell ends no session. A server that
  // took another key keeps answering so, and the session ends once that lasted a read's budget.
  const uint64_t now = FClock.NowMs();
  if (!FKeyDoubtSince) {
    FKeyDoubtSince = now;
    FKeyDoubtBackOffMs = std::max<uint64_t>(Timing().gone_probe_ms, 1);
  }
  if (now - std::min(now, *FKeyDoubtSince) >= ReadBudgetMs()) {
    TrustKey();
    LoseSession(reason);
    return;
  }
  FKeyDoubt = reason;
  FKeyDoubtUntil = now + FKeyDoubtBackOffMs;
  Debugger().SendEvent(
      "TUDPClient_StreamCollector",
      "Handshake Not Under Key - reads fail until asked again in %d ms [Host: %s "
      "Port: %d]",
      TraceArgs(static_cast<int64_t>(FKeyDoubtBackOffMs), IPAddress(), ServerPort()));
  FKeyDoubtBackOffMs = std::min(FKeyDoubtBackOffMs * 2, std::max<uint64_t>(ReadBudgetMs() / 4, 1));
}

void TUDPClient_StreamCollector::TrustKey() {
  FKeyDoubtSince.reset();
  FKeyDoubt.clear();
  FKeyDoubtUntil = 0;
  FKeyDoubtBackOffMs = 0;
}

std::string TUDPClient_StreamCollector::KeyDoubtNow() const {
  if (FKeyDoubt.empty() || FClock.NowMs() >= FKeyDoubtUntil) return {};
  return FKeyDoubt;
}

uint64_t TUDPClient_StreamCollector::ReadBudgetMs() const {
  return uint64_t{std::max(FReadTimeOut.TimeOut(), FTiming.read_start_ms)} * 10;
}

void TUDPClient_StreamCollector::LoseSession(const std::string& reason) {
  {
    MutexLock lock(FHandlerLock);
    FLostReason = reason;
  }
  // The instance went with the server that had it, or cannot be reached under the session's
  // key: nothing closes it, no heartbeat names it.
  FInstanceOpen = false;
  SetHeartbeatInstances({});
  Debugger().SendEvent("TUDPClient_StreamCollector", "Session Lost - %s", TraceArgs(reason));
}

std::string TUDPClient_StreamCollector::LostReason() const {
  MutexLock lock(FHandlerLock);
  return FLostReason;
}

std::string TUDPClient_StreamCollector::LastReadFailure() const {
  MutexLock lock(FOpLock);
  return FLastReadFailure;
}

int32_t TUDPClient_StreamCollector::ListDrives() {
  MutexLock lock(FOpLock);
  const TRequest request = RequestOf(rtDriveCount);
  return SealedValue(request, FTiming.drive_count_ms, "the drive count",
                     [this](std::span<const uint8_t> payload, int32_t req_id)
                         DS_REQUIRES(FOpLock) { return FSessionAnswers.Count(payload, req_id); })
      .value_or(-1);
}

int32_t TUDPClient_StreamCollector::FindDrive(const std::string& drive_name) {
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

std::optional<int32_t> TUDPClient_StreamCollector::SealedValue(const TRequest& request,
                                                               uint32_t timeout_ms,
                                                               const char* what,
                                                               const ValueDecoder& decode) {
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

std::unique_ptr<TDriveDataEntLocalDevice> TUDPClient_StreamCollector::DriveDetails(int32_t index) {
  MutexLock lock(FOpLock);
  return FetchDetails(index);
}

std::unique_ptr<TDriveDataEntLocalDevice> TUDPClient_StreamCollector::FetchDetails(int32_t index) {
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

std::unique_ptr<TDriveDataEntLocalDevice> TUDPClient_StreamCollector::DriveDetails(
    const std::string& drive_name) {
  const int32_t index = FindDrive(drive_name);
  if (index < 0) return nullptr;
  std::unique_ptr<TDriveDataEntLocalDevice> details = DriveDetails(index);
  // The drive's own record must name it: never the details of another.
  if (details && !DetailsName(*details, drive_name, index)) return nullptr;
  return details;
}

bool TUDPClient_StreamCollector::OpenDrive(int32_t index) {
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

void TUDPClient_StreamCollector::CloseAbandonedOpen(std::span<const int32_t> named) {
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

std::optional<std::vector<uint8_t>> TUDPClient_StreamCollector::SealedOpenKey(
    const OpenDriveAnswer& answer, int32_t req_id, int32_t index) const {
  const std::optional<SessionKey> key = FSessionAnswers.OpenKey(answer, req_id, index);
  if (!key) return std::nullopt;
  return std::vector<uint8_t>(key->begin(), key->end());
}

bool TUDPClient_StreamCollector::OpenDrive(const std::string& drive_name) {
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

std::shared_ptr<const TDriveDataEntLocalDevice> TUDPClient_StreamCollector::OpenedDetails() const {
  MutexLock lock(FOpLock);
  return FOpenedDetails;
}

void TUDPClient_StreamCollector::AbortRead() { StopReads stop(*this); }

bool TUDPClient_StreamCollector::CloseDrive() {
  StopReads stop(*this);
  FReadAnswers = FSessionAnswers.Instance(std::nullopt);
  SetNoticeInstanceKey(0, {});
  const bool closed = Request(I32Request(rtCloseDrive, FInstanceId.load()), FTiming.request_ms);
  FInstanceOpen = false;
  SetHeartbeatInstances({});
  return closed;
}

int32_t TUDPClient_StreamCollector::ReadData(int64_t position, void* buffer, uint32_t buffer_size,
                                             bool& abort) {
  abort = false;
  uint32_t size = std::min<uint32_t>(buffer_size, std::numeric_limits<int32_t>::max());
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  MutexLock lock(FOpLock);
  FLastReadFailure.clear();
  const int64_t drive_size = FDriveSize.load();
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
  std::string lost = LostReason();
  // While handshakes are answered not under the key, reads fail until the back-off passed.
  if (lost.empty()) lost = KeyDoubtNow();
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

RestoredRead TUDPClient_StreamCollector::ReadRequest(int64_t offset, uint8_t* dest_bytes,
                                                     uint32_t want, bool& rejoined) {
  const uint32_t packet_size = MaxPacketSize();
  uint32_t ask = std::min(want, FPacing.WindowBytes(packet_size));
  TRequest request = RequestOf(rtReadData);
  ReadDataArgs args{.instance = FInstanceId.load(), .offset = offset, .count = ask};
  // The tries of one request together wait no longer than the four tries of the first base
  // time-out did (1 + 2 + 3 + 4 times it), nor than those of the base time-out now, when the
  // adaptation raised it; the first waits what the pacing expects, each later one twice as
  // long. The adaptation's halving shortens the first tries, not the time an answer is
  // given: a busy machine's server, relay or client may hold an answer back for seconds.
  RequestTries tries(FClock,
                     ReadTryPlan({.budget_ms = ReadBudgetMs(),
                                  .first_try_us = FPacing.FirstTryUs(FReadTimeOut.TimeOut(),
                                                                     FTiming.read_try_floor_us),
                                  .probe_ms = Timing().gone_probe_ms}),
                     Presence(), &FStopReads);
  // A plain answer whose final datagram came while data datagrams did not asks for the
  // missing bytes within the try, after a spell of a few round trips; the datagrams of the
  // answer itself are still taken when they come later.
  MissingPartAsk missing_ask;
  // A plain answer is the same to every try that asks the same: such tries share an id, so
  // that an answer slower than the try it was asked by still counts when it comes during a
  // later one (the server's worker answers the newest request once the one it reads is
  // done: with an id each, a slow server's answers would all come a try late). Compressed
  // or encrypted answers of two tries must not mix: each try has its own.
  const bool same_answers = !FReadAnswers.Keyed() && !FIsCompressed.load();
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
  for (uint64_t try_us; (try_us = tries.Next()) != 0;) {
    args.count = ask;
    EncodeReadDataRequest(args, request);
    CheckAddressChange();
    const AnswerTarget target = FReadAnswers.Keyed() || FIsHashed.load() || FIsCompressed.load()
                                    ? AnswerTarget{}
                                    : AnswerTarget{dest, true};
    const RequestResult r = Exchange(request.ReqType, request.Data(), try_us, shared_id, target,
                                     missing_ask, &FStopReads);
    ++FTally.tries;
    FTally.asks += r.asks;
    if (r.outcome == RequestOutcome::kAnswered) {
      got = FReadAnswers.Restore(
          {.hdr = OkHdr(), .placed = r.in_target, .raw = RawData(), .request = {r.req_id, args}},
          FIsHashed.load(), dest);
    }
    if (got.kind != ReadAnswerKind::kBad) {
      // The server knows this client, under the session's key.
      TrustKey();
      ++FTally.answered;
      FTally.answer_us += r.heard_us;
      tries.Answered();
      FPacing.Answered(r.heard_us);
      if (FReadTimeOut.Succeeded()) {
        Debugger().SendEvent("ReadData", "NEW TIMEOUT DECREASE - %d",
                             TraceArgs(static_cast<int32_t>(FReadTimeOut.TimeOut())));
      }
      break;
    }
    // A try that a close or an abort cut short says nothing of the server or the network: the
    // time-out and the window stay as they were for the reads after it, and the tries end.
    if (r.outcome == RequestOutcome::kLost && FStopReads.load() != 0) continue;
    if (FReadTimeOut.Failed()) {
      Debugger().SendEvent("ReadData", "NEW TIMEOUT INCREASE - %d",
                           TraceArgs(static_cast<int32_t>(FReadTimeOut.TimeOut())));
    }
    if (r.outcome == RequestOutcome::kUnreachable) {
      // Anyone can send "port unreachable": the next try probes at once, and only a probe
      // that meets it too, or goes unanswered, ends the read. An answer to the try before
      // counts for the probe.
      tries.Unreachable();
      shared_id = same_answers ? r.req_id : 0;
      continue;
    }
    if (r.outcome == RequestOutcome::kRefused) {
      // The server said no (the end of the drive, an instance it does not know, a client it
      // no longer knows), or a failure datagram came from elsewhere: asked again as it was,
      // four times at most; the first time after a new handshake when the server turns out
      // not to know this client.
      tries.Refused();
      shared_id = 0;
      if (!rejoined) {
        rejoined = true;
        Rejoin();
        std::string lost = LostReason();
        if (lost.empty()) lost = KeyDoubtNow();
        if (!lost.empty()) {
          // The instance is gone with the server that had it: no try can bring it back.
          Debugger().SendEvent("TUDPClient_StreamCollector.ReadData",
                               "Read Failed - %s [Offset: %d]", TraceArgs(lost, offset));
          FLastReadFailure = lost;
          return {};
        }
      }
      continue;
    }
    if (r.outcome == RequestOutcome::kAnswered) {
      // An answer that fails its checks is no loss: asked again as it was, four times at most.
      tries.BadAnswer();
      shared_id = 0;
      continue;
    }
    // The start of a plain answer without checksum that arrived whole before the first lost
    // datagram is the drive's bytes as they are: keep it and ask for the rest. Such answers
    // lose only what follows a lost datagram, so the window stays as it is.
    if (r.plain_prefix > 0 && !FIsHashed.load() && !FReadAnswers.Keyed() &&
        OkHdr().TotalDataSize <= ask) {
      // Its first in_target bytes are in place already; RawData holds the rest.
      const size_t n = std::min<size_t>(r.plain_prefix, want);
      const size_t placed = std::min(n, r.in_target);
      const auto rest = RawData().first(std::min(n - placed, RawData().size()));
      std::copy(rest.begin(), rest.end(), dest.begin() + static_cast<std::ptrdiff_t>(placed));
      tries.Answered();
      got = {ReadAnswerKind::kData, placed + rest.size()};
      break;
    }
    tries.Lost(r.heard);
    ++FTally.lost;
    FTally.lost_wait_us += try_us;
    FPacing.Lost();
    const uint32_t asked = ask;
    ask = std::min(want, FPacing.WindowBytes(packet_size));
    // The next try asks the same: its answer is the one this try waited for.
    shared_id = same_answers && ask == asked ? r.req_id : 0;
  }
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
        offset, IPAddress(), ServerPort(), static_cast<int64_t>(Timing().gone_probe_ms));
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

uint32_t TUDPClient_StreamCollector::ReadWindowBytes() const {
  MutexLock lock(FOpLock);
  return FPacing.WindowBytes(MaxPacketSize());
}

uint64_t TUDPClient_StreamCollector::FirstReadTryUs() const {
  MutexLock lock(FOpLock);
  return FPacing.FirstTryUs(FReadTimeOut.TimeOut(), FTiming.read_try_floor_us);
}

uint64_t TUDPClient_StreamCollector::RoundTripUs() const {
  MutexLock lock(FOpLock);
  return FPacing.RoundTripUs();
}

int32_t TUDPClient_StreamCollector::TestDriveSpeed(int32_t duration_ms) {
  TRequest request = RequestOf(rtTestDriveSpeed);
  EncodeSpeedTestRequest({.instance = FInstanceId.load(), .milliseconds = duration_ms}, request);
  MutexLock lock(FOpLock);
  if (!Request(request, FTiming.speed_test_ms)) return -1;
  return DecodeI32Answer(RawData()).value_or(-1);
}

void TUDPClient_StreamCollector::SetProgressBar(int32_t percent) {
  MutexLock lock(FOpLock);
  Request(I32Request(rtSetProgress, percent), FTiming.request_ms);
}

bool TUDPClient_StreamCollector::SetDriveOption(int32_t option, int32_t value) {
  TRequest request = RequestOf(rtSetDriveOption);
  EncodeDriveOptionRequest({.instance = FInstanceId.load(), .option = option, .value = value},
                           request);
  MutexLock lock(FOpLock);
  return Request(request, FTiming.request_ms);
}

void TUDPClient_StreamCollector::SetIsHashed(bool value) {
  if (SetDriveOption(doHashed, value ? 1 : 0)) FIsHashed = value;
}

void TUDPClient_StreamCollector::SetIsCompressed(bool value) {
  if (SetDriveOption(doCompressed, value ? 1 : 0)) FIsCompressed = value;
}

void TUDPClient_StreamCollector::SetEncryption(int16_t value) {
  if (SetDriveOption(doEncryption, value)) FEncryption = value;
}

ReadTally TUDPClient_StreamCollector::Tally() const {
  MutexLock lock(FOpLock);
  return FTally;
}

uint32_t TUDPClient_StreamCollector::ReadTimeOutMs() const {
  MutexLock lock(FOpLock);
  return FReadTimeOut.TimeOut();
}

// ---- TUDPDataStreamClient -----------------------------------------------------------------

const DataStreamClassInfo& TUDPDataStreamClient::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TUDPDataStreamClient>(
      "UDPDataStreamClient.TUDPDataStreamClient", "TUDPDataStreamClient",
      &TAbstractPageStream::StaticClass());
  return info;
}

TUDPDataStreamClient::TUDPDataStreamClient()
    : TAbstractPageStream(nullptr, false, kRemotePageCount, kRemotePageSize) {}

TUDPDataStreamClient::~TUDPDataStreamClient() { FUDPClient.reset(); }

bool TUDPDataStreamClient::Connect(const std::string& ip_address, int32_t port,
                                   const std::string& drv_name, const StreamClientSetup& setup,
                                   std::string* error) {
  FUDPClient = TUDPClient_StreamCollector::New(ip_address, port, setup, error);
  FAheadLen = 0;
  FNextPos = 0;  // a first read from the start counts as sequential
  if (!FUDPClient) return false;
  if (drv_name.empty()) return true;
  if (!FUDPClient->OpenDrive(drv_name)) {
    if (error) *error = "the drive " + drv_name + " does not open on the server";
    return false;
  }
  // The open fetched the drive's details already; ask again only when they did not come.
  FDetails = FUDPClient->OpenedDetails();
  if (!FDetails) FDetails = FUDPClient->DriveDetails(drv_name);
  if (!FDetails) {
    FUDPClient->CloseDrive();
    if (error) *error = "the details of the drive " + drv_name + " did not come";
    return false;
  }
  SetSize(FDetails->ddeDeviceSize());
  return true;
}

int32_t TUDPDataStreamClient::FetchAt(uint8_t* buffer, int32_t count, int64_t pos) {
  int32_t done = 0;
  while (done < count) {
    bool abort = false;
    ++FSourceRequests;
    const int32_t n =
        FUDPClient->ReadData(pos + done, buffer + done, static_cast<uint32_t>(count - done), abort);
    if (n <= 0 || n > count - done || abort) break;
    done += n;
  }
  return done;
}

int32_t TUDPDataStreamClient::SourceRead(uint8_t* buffer, int32_t count, int64_t pos) {
  if (!FUDPClient || pos < 0 || pos >= FSize || count <= 0) return 0;
  count = static_cast<int32_t>(std::min<int64_t>(count, FSize - pos));
  int32_t done = 0;
  // What the last read fetched ahead.
  if (FAheadLen > 0 && pos >= FAheadPos && pos < FAheadPos + FAheadLen) {
    const int32_t offset = static_cast<int32_t>(pos - FAheadPos);
    done = std::min(count, FAheadLen - offset);
    std::memcpy(buffer, FAhead.data() + offset, static_cast<size_t>(done));
  }
  if (done < count) {
    const int64_t at = pos + done;
    const int32_t want = count - done;
    // What the client asks of one answer now, in whole pages of the cache: under loss the
    // client asks for less, and so does the read-ahead.
    const int32_t page = FCache->MaxPageSize();
    const int64_t answer = FUDPClient->ReadWindowBytes();
    const int32_t window = static_cast<int32_t>(std::max<int64_t>(answer / page * page, page));
    const bool sequential = FReadAheadOn && (at == FNextPos || done > 0);
    // A read of half an answer or more goes straight into the caller's buffer: what reading
    // ahead would save in requests, the copy out of the read-ahead would cost again.
    if (sequential && want < window / 2) {
      const int32_t fetch = static_cast<int32_t>(std::min<int64_t>(window, FSize - at));
      FAhead.resize(static_cast<size_t>(fetch));
      FAheadPos = at;
      FAheadLen = FetchAt(FAhead.data(), fetch, at);
      const int32_t n = std::min(want, FAheadLen);
      std::memcpy(buffer + done, FAhead.data(), static_cast<size_t>(n));
      done += n;
    } else {
      done += FetchAt(buffer + done, want, at);
    }
  }
  FNextPos = pos + done;
  if (done < count) {
    // The client's word for the read that fell short: the lost session's reason, or what
    // became of the request.
    std::string reason = FUDPClient->LastReadFailure();
    if (reason.empty()) reason = FUDPClient->LostReason();
    if (reason.empty()) {
      reason = Sprintf("the read of %d bytes at offset %d delivered %d", count, pos, done);
    }
    FatalReadError(std::move(reason));
  }
  return done;
}

bool TUDPDataStreamClient::IsHashed() const { return FUDPClient && FUDPClient->IsHashed(); }
void TUDPDataStreamClient::SetIsHashed(bool value) {
  if (FUDPClient) FUDPClient->SetIsHashed(value);
}
bool TUDPDataStreamClient::IsCompressed() const { return FUDPClient && FUDPClient->IsCompressed(); }
void TUDPDataStreamClient::SetIsCompressed(bool value) {
  if (FUDPClient) FUDPClient->SetIsCompressed(value);
}
int16_t TUDPDataStreamClient::Encryption() const {
  return FUDPClient ? FUDPClient->Encryption() : int16_t{0};
}
void TUDPDataStreamClient::SetEncryption(int16_t value) {
  if (FUDPClient) FUDPClient->SetEncryption(value);
}
uint32_t TUDPDataStreamClient::MaxPacketSize() const {
  return FUDPClient ? FUDPClient->MaxPacketSize() : kDefaultPacketSize;
}

void TUDPDataStreamClient::SetMaxPacketSize(uint32_t value) {
  if (!FUDPClient) return;
  FUDPClient->SetMaxPacketSize(std::min(value, kMaxPacketSize));
  FCache->SetMaxPageSize(static_cast<int32_t>(FUDPClient->MaxPacketSize()));
}

void TUDPDataStreamClient::SetOnIPAddressChanged(TNotifyEvent value) {
  if (!FUDPClient) return;
  if (!value) {
    FUDPClient->SetOnIPAddressChanged(nullptr);
    return;
  }
  FUDPClient->SetOnIPAddressChanged(
      [this, handler = std::move(value)](TObject*) { handler(this); });
}

std::string TUDPDataStreamClient::LostReason() const {
  return FUDPClient ? FUDPClient->LostReason() : std::string();
}

std::string TUDPDataStreamClient::IpAddress() const {
  return FUDPClient ? FUDPClient->IPAddress() : std::string();
}

}  // namespace ds
