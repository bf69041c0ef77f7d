// The stream client's session (StreamSession) and its events (StreamSessionEvents).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "client/compression/LegacyBlock.h"
#include "client/stream/RequestRecords.h"
#include "client/stream/StreamClientSetup.h"
#include "client/stream/StreamSession.h"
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

}  // namespace

StreamSession::StreamSession(TUDPClient& transport, StreamInstanceState& instance,
                             StreamSessionEvents& events, const StreamClientSetup& setup,
                             TickClock& clock, std::function<uint64_t()> read_budget_ms)
    : FTransport(transport),
      FInstance(instance),
      FEvents(events),
      FTiming(setup.timing),
      FKeys(setup.keys ? setup.keys : DefaultKeySource()),
      FAllowUnsealed(setup.allow_unsealed),
      FAskSealed(setup.ask_sealed),
      FClock(clock),
      FReadBudgetMs(std::move(read_budget_ms)) {}

StreamSession::HandshakeOutcome StreamSession::Handshake(HandshakeKind kind, std::string* error) {
  const std::string tag = FreshClientTag(FAskSealed);
  const std::optional<HandshakeAnswer> answer = AskHandshake(tag, error);
  if (!answer) return HandshakeOutcome::kFailed;
  if (kind == HandshakeKind::kNew) return TakeFirstServer(*answer, tag, error);
  // The server seals its notices to this client under the tag of a handshake it answered: the
  // one that started the session there for as long as it lasts, and the latest besides.
  return CheckKnownServer(*answer, tag, kind != HandshakeKind::kConfirm);
}

std::optional<HandshakeAnswer> StreamSession::AskHandshake(const std::string& tag,
                                                           std::string* error) {
  TRequest request = RequestOf(rtHandshake);
  // A client that asks for sealed answers asks for the server instance under the key too; an
  // address too long for that asks without.
  HandshakeArgs args{FTransport.IPAddress(), tag, FAskSealed};
  if (!EncodeHandshakeRequest(args, request)) {
    args.asks_instance = false;
    if (!EncodeHandshakeRequest(args, request)) {
      if (error) *error = "the server address is too long for a handshake";
      return std::nullopt;
    }
  }
  // Every answer to it fits one datagram: the tries share an id.
  const RequestResult result =
      FTransport.ExchangeWithRetries(request.ReqType, request.Data(), FTiming.request_ms, true);
  if (result.outcome != RequestOutcome::kAnswered) {
    if (error) *error = "the server did not answer the handshake";
    return std::nullopt;
  }
  FHandshakeUs = result.elapsed_us;
  std::optional<HandshakeAnswer> answer = DecodeHandshakeAnswer(FTransport.RawData());
  if (!answer && error) *error = "the handshake answer is shorter than 32 bytes";
  return answer;
}

StreamSession::HandshakeOutcome StreamSession::CheckKnownServer(const HandshakeAnswer& answer,
                                                                const std::string& tag,
                                                                bool starts_session) {
  // The server this client knows, in the same mode as before; another instance of it is a
  // server that restarted (or, at an address a notice named, another server). The tag first:
  // only an answer that carries it came from whoever got the handshake, and the GUID alone
  // (anyone's to copy) must not end the session.
  bool carries = answer.tag_text == tag;
  if (FTransport.Encrypted()) {
    const std::optional<bool> under_key = CarriesTagUnderKey(answer, tag);
    // Not under this client's key: the server's address answers, but nothing there proves
    // to the key the session began under. Rejoin decides what that is worth.
    if (!under_key) return HandshakeOutcome::kNotUnderKey;
    carries = *under_key;
  }
  if (!carries) return HandshakeOutcome::kFailed;
  FAnsweredInstance = answer.instance;
  if (answer.instance != FServerInstance) return HandshakeOutcome::kAnotherInstance;
  FTransport.SetNoticeSecret(tag, starts_session);
  return HandshakeOutcome::kAccepted;
}

std::optional<bool> StreamSession::CarriesTagUnderKey(const HandshakeAnswer& answer,
                                                      const std::string& tag) {
  const auto plain = FCrypto->RsaDecryptHex(answer.tag_text);
  if (!plain) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // Sealing as before, in the same form, too: a server that sealed does not stop. A text
  // under the key that is not the tag comes from one who did not see the handshake.
  bool carries = Sealed() ? SealAsked(tag) == FSeal && text == SealGivenText(tag) : text == tag;
  if (!FInstanceSealed && Sealed() && SealAsked(tag) == FSeal &&
      text == SealGivenText(tag, &answer.instance)) {
    // The server gives its instance under the key, though the handshake that began the
    // session got none (its ask lost on the way, or a server from before that restarted
    // as a later one): the word under the key holds from now on.
    carries = true;
    FInstanceSealed = true;
  } else if (FInstanceSealed) {
    // The instance under the key is the server's word; its clear copy must be the same, or
    // the answer was altered on the way: a failed try, never another server.
    carries = SealAsked(tag) == FSeal && text == SealGivenText(tag, &answer.instance);
    if (!carries && text.starts_with(SealGivenText(tag)) &&
        text.size() == SealGivenText(tag, &answer.instance).size()) {
      Debugger().SendEvent("TUDPClient_StreamCollector",
                           "Bad Answer - the handshake answer's server instance is not the "
                           "one under the key: altered on the way [Host: %s Port: %d]",
                           TraceArgs(FTransport.IPAddress(), FTransport.ServerPort()));
    }
  }
  return carries;
}

StreamSession::HandshakeOutcome StreamSession::TakeFirstServer(const HandshakeAnswer& answer,
                                                               const std::string& tag,
                                                               std::string* error) {
  // The answer carries the tag in the clear from a server without a key; a keyed server
  // encrypts it for the client's key.
  std::optional<KeyedServer> keyed;
  if (answer.tag_text == tag) {
    if (!KeylessServerAllowed(error)) return HandshakeOutcome::kFailed;
  } else {
    keyed = CheckKeyedServer(answer, tag, error);
    if (!keyed) return HandshakeOutcome::kFailed;
  }
  FTransport.SetServerIdentity(answer.instance);
  FServerInstance = answer.instance;
  FCrypto = keyed ? std::move(keyed->crypto) : nullptr;
  FSeal = keyed && keyed->sealed ? SealAsked(tag) : SealForm::kNone;
  FInstanceSealed = keyed && keyed->instance_sealed;
  FServerVersion = answer.server_version;
  FTransport.SetEncrypted(keyed.has_value());
  FTransport.SetNoticeSecret(tag, true);
  return HandshakeOutcome::kAccepted;
}

std::optional<StreamSession::KeyedServer> StreamSession::CheckKeyedServer(
    const HandshakeAnswer& answer, const std::string& tag, std::string* error) const {
  // The server holds a public key: only the matching private key reads its answer.
  KeyringLoad keys = FKeys();
  if (!keys.status.ok()) {
    Debugger().SendEvent("TUDPClient_StreamCollector.New", keys.status.message());
    if (error) *error = keys.status.message();
    return std::nullopt;
  }
  if (!keys.keyring) {
    if (error) *error = "the server encrypts its sessions and this client holds no private key";
    return std::nullopt;
  }
  const auto plain = keys.keyring->RsaDecryptHex(answer.tag_text);
  const std::string_view text =
      plain ? std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())
            : std::string_view();
  // The server's word that it seals is inside the encryption of the tag that asked for it,
  // and so is its instance, when the handshake asked for it and the server gives it.
  const bool instance_sealed =
      plain && TagAsksSeal(tag) && text == SealGivenText(tag, &answer.instance);
  const bool sealed = instance_sealed || (plain && TagAsksSeal(tag) && text == SealGivenText(tag));
  if (!plain || (!sealed && text != tag)) {
    if (error) {
      *error = plain && TagAsksSeal(tag) && text.starts_with(SealGivenText(tag)) &&
                       text.size() == SealGivenText(tag, &answer.instance).size()
                   ? "the server instance in the handshake answer is not the one under the "
                     "key: the answer was altered on the way"
                   : "the server's handshake answer does not match this client's key";
    }
    return std::nullopt;
  }
  if (!sealed && FAskSealed && !UnsealedServerAllowed(error)) return std::nullopt;
  return KeyedServer{
      .crypto = std::move(keys.keyring), .sealed = sealed, .instance_sealed = instance_sealed};
}

bool StreamSession::UnsealedServerAllowed(std::string* error) const {
  if (!FAllowUnsealed) {
    Debugger().SendEvent("TUDPClient_StreamCollector.New",
                         "Unsealed Server Refused - the server does not seal its answers");
    if (error) {
      *error =
          "the server does not seal its answers (a server from before): its encrypted answers "
          "could be altered or swapped on the way unnoticed; allow unsealed servers to read "
          "it all the same";
    }
    return false;
  }
  Debugger().SendEvent("TUDPClient_StreamCollector.New",
                       "Unsealed Session - the server does not seal its answers (a server "
                       "from before): they could be altered or swapped on the way unnoticed");
  return true;
}

bool StreamSession::KeylessServerAllowed(std::string* error) const {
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

void StreamSession::CheckAddressChange() {
  // The transport moves the address on its listener thread; comparing at each request sees
  // a move however the threads interleave.
  const std::string announced = FTransport.IPAddress();
  if (announced == FVerifiedAddress) return;
  bool same = false;
  for (int i = 0; i < kAddressCheckTries && !same; ++i)
    same = Handshake(HandshakeKind::kConfirm, nullptr) == HandshakeOutcome::kAccepted;
  if (!same) {
    // Another server, or none, answers there: stay with the one this client knows.
    Debugger().SendEvent("TUDPClient_StreamCollector",
                         "Server New IP Address not confirmed: %s [Staying with %s]",
                         TraceArgs(announced, FVerifiedAddress));
    FTransport.ServerAddressChanged(FVerifiedAddress);
    return;
  }
  FVerifiedAddress = announced;
  const TNotifyEvent handler = FEvents.OnIPAddressChanged();
  if (handler) handler(&FTransport);
}

bool StreamSession::Request(const TRequest& request, uint32_t timeout_ms, uint64_t* elapsed_us,
                            int32_t* req_id) {
  // A session lost with the server that had it asks nothing of the server that took its place.
  if (!FEvents.LostReason().empty()) return false;
  CheckAddressChange();
  const uint32_t limit = std::min<uint32_t>(timeout_ms, std::numeric_limits<int32_t>::max());
  // The tries share an id, so that a slow answer to an earlier one still counts, except for
  // drive details: an encrypted record is sealed anew for each try and may span datagrams,
  // which must not mix. An open's tries share it for the server too: it answers a repeated
  // open with the instance the first one made.
  // A sealed look-up or count is sealed anew for each try, as drive details are.
  const bool sealed_value =
      Sealed() && (request.ReqType == rtFindDrive || request.ReqType == rtDriveCount);
  const bool same_id = request.ReqType != rtDriveDetails && !sealed_value;
  // The tries of most requests follow the measured round trips: a repeat asks the server for
  // what the first try did (a request that reads, a value set again, a close it remembers).
  // Not so an open, whose repeat that comes after the instance was closed opens it anew, nor
  // a speed test, which keeps the server reading for its duration: their tries are the
  // tenths of their time-outs, as those of drive details are (their ids are their own:
  // ExchangeWithRetries).
  const bool paced = request.ReqType != rtOpenDrive && request.ReqType != rtTestDriveSpeed;
  RequestResult result =
      FTransport.ExchangeWithRetries(request.ReqType, request.Data(), limit, same_id, paced);
  // A server that forgot this client refuses everything but a handshake: once more after one.
  if (result.outcome == RequestOutcome::kRefused && request.ReqType != rtHandshake &&
      request.ReqType != rtHeartbeat && Rejoin()) {
    result = FTransport.ExchangeWithRetries(request.ReqType, request.Data(), limit, same_id, paced);
  }
  if (elapsed_us != nullptr) *elapsed_us = result.elapsed_us;
  if (req_id != nullptr) *req_id = result.req_id;
  return result.outcome == RequestOutcome::kAnswered;
}

bool StreamSession::Rejoin() {
  // Every handshaken peer's heartbeat is served: refused, it is this client that is unknown.
  const TRequest beat = FTransport.HeartbeatRequest();
  if (FTransport.ExchangeWithRetries(beat.ReqType, beat.Data(), FTiming.request_ms, true).outcome !=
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
                         TraceArgs(FTransport.IPAddress(), FTransport.ServerPort()));
    outcome = Handshake(HandshakeKind::kRejoin, nullptr);
  }
  if (outcome == HandshakeOutcome::kAnotherInstance && !FInstanceSealed) {
    // The instance travels in the clear only: one altered bit of it must not end the session.
    // A server that restarted names its new instance again; an altered answer is a failed try.
    const GuidBytes first = FAnsweredInstance;
    Debugger().SendEvent("TUDPClient_StreamCollector",
                         "Another Instance - asking once more [Host: %s Port: %d]",
                         TraceArgs(FTransport.IPAddress(), FTransport.ServerPort()));
    outcome = Handshake(HandshakeKind::kRejoin, nullptr);
    if (outcome == HandshakeOutcome::kAnotherInstance && FAnsweredInstance != first)
      outcome = HandshakeOutcome::kFailed;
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
                  FTransport.IPAddress(), FTransport.ServerPort()));
      return false;
    case HandshakeOutcome::kNotUnderKey:
      DoubtKey(Sprintf(
          "the server at %s port %d answers, but not under the key this client holds (it "
          "restarted with another key or none, or someone else answers there): the drive must be "
          "opened again",
          FTransport.IPAddress(), FTransport.ServerPort()));
      return false;
  }
  // The server starts a handshaken peer at the default packet size.
  if (FTransport.MaxPacketSize() != kDefaultPacketSize)
    FTransport.SetMaxPacketSize(FTransport.MaxPacketSize());
  Debugger().SendEvent("TUDPClient_StreamCollector",
                       "Session Renewed - the server no longer knew this client [Host: %s]",
                       TraceArgs(FTransport.IPAddress()));
  return true;
}

void StreamSession::DoubtKey(const std::string& reason) {
  // A relay on the path can alter a few answers: one such spell ends no session. A server that
  // took another key keeps answering so, and the session ends once that lasted a read's budget.
  const uint64_t now = FClock.NowMs();
  if (!FKeyDoubtSince) {
    FKeyDoubtSince = now;
    FKeyDoubtBackOffMs = std::max<uint64_t>(FTransport.Timing().gone_probe_ms, 1);
  }
  if (now - std::min(now, *FKeyDoubtSince) >= FReadBudgetMs()) {
    TrustKey();
    LoseSession(reason);
    return;
  }
  FKeyDoubt = reason;
  FKeyDoubtUntil = now + FKeyDoubtBackOffMs;
  Debugger().SendEvent("TUDPClient_StreamCollector",
                       "Handshake Not Under Key - reads fail until asked again in %d ms [Host: %s "
                       "Port: %d]",
                       TraceArgs(static_cast<int64_t>(FKeyDoubtBackOffMs), FTransport.IPAddress(),
                                 FTransport.ServerPort()));
  FKeyDoubtBackOffMs = std::min(FKeyDoubtBackOffMs * 2, std::max<uint64_t>(FReadBudgetMs() / 4, 1));
}

void StreamSession::TrustKey() {
  FKeyDoubtSince.reset();
  FKeyDoubt.clear();
  FKeyDoubtUntil = 0;
  FKeyDoubtBackOffMs = 0;
}

std::string StreamSession::KeyDoubtNow() const {
  if (FKeyDoubt.empty() || FClock.NowMs() >= FKeyDoubtUntil) return {};
  return FKeyDoubt;
}

void StreamSession::LoseSession(const std::string& reason) {
  FEvents.SetLostReason(reason);
  // The instance went with the server that had it, or cannot be reached under the session's
  // key: nothing closes it, no heartbeat names it.
  FInstance.open = false;
  FTransport.SetHeartbeatInstances({});
  Debugger().SendEvent("TUDPClient_StreamCollector", "Session Lost - %s", TraceArgs(reason));
}

SessionAnswerDecoder StreamSession::AnswerDecoder() const {
  // The crypto is there exactly when the handshake showed an encrypted session.
  return SessionAnswerDecoder(FSeal, FCrypto, RestoreLegacyBlock, FServerVersion);
}

std::string StreamSessionEvents::LostReason() const {
  MutexLock lock(FHandlerLock);
  return FLostReason;
}

void StreamSessionEvents::SetLostReason(const std::string& reason) {
  MutexLock lock(FHandlerLock);
  FLostReason = reason;
}

void StreamSessionEvents::SetOnIPAddressChanged(TNotifyEvent value) {
  MutexLock lock(FHandlerLock);
  FOnIPAddressChanged = std::move(value);
}

TNotifyEvent StreamSessionEvents::OnIPAddressChanged() const {
  MutexLock lock(FHandlerLock);
  return FOnIPAddressChanged;
}

}  // namespace ds
