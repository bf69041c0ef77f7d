#pragma once
// StreamSession: the stream client's session with the server (the handshake, the rejoin, the
// doubt of the key, the address-change check and the stream client's requests).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/stream/StreamClientSetup.h"
#include "foundation/system/FileVersion.h"
#include "foundation/system/TickClock.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/crypto/ClientCrypto.h"
#include "protocol/transport/UDPClient.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// The session with the server: the handshake and what it showed (encryption, seals, the
// server instance), the rejoin, the doubt of the key, the lost session, the check of an
// address change and the stream client's requests. Used one thread at a time, under the
// client's operation lock (TUDPClient_StreamCollector::FOpLock); no lock of its own.
class StreamSession {
 public:
  // What a handshake is for: the first of the client (any server instance is taken), one
  // after the server turned out not to know the client (it starts a session there anew), or
  // the check of a server that announced a new address.
  enum class HandshakeKind { kNew, kRejoin, kConfirm };
  enum class HandshakeOutcome {
    kAccepted,         // the answer names the server instance and carries the tag
    kFailed,           // no answer, or one that does not carry the tag
    kAnotherInstance,  // another instance of the server answered (not for kNew)
    // (an answer whose clear instance differs from the one under the key is kFailed)
    // An encrypted session only, not for kNew: an answer came from the server's address and
    // port, whole, but its tag does not decrypt under this client's key (a server restarted
    // with another key or none, or someone else there; one such answer may be a forger's).
    kNotUnderKey,
  };

  // Everything given outlives it; read_budget_ms gives the wait of all tries of one read
  // request together (the reads'), called under the operation lock.
  StreamSession(TUDPClient& transport, StreamInstanceState& instance, StreamSessionEvents& events,
                const StreamClientSetup& setup, TickClock& clock,
                std::function<uint64_t()> read_budget_ms);

  // rtHandshake with a fresh tag: accepted when the answer names the server instance this
  // client knows (any for kNew) and carries the tag, in the clear or encrypted for our key.
  // The transport takes answers only from the server's address and port.
  // Only an accepted handshake's tag becomes a notice secret (TUDPClient::SetNoticeSecret).
  HandshakeOutcome Handshake(HandshakeKind kind, std::string* error);
  // The decoder of the session's own answers in the form the first handshake showed; an old
  // server's compressed answers come in Snappy, which the client library restores.
  SessionAnswerDecoder AnswerDecoder() const;
  // The address shown to be the server (New's, then each confirmed change).
  void SetVerifiedAddress(const std::string& address) { FVerifiedAddress = address; }
  // A request of the stream client, its type and data as the protocol's encoder wrote them:
  // first checks a pending address change. Refused, it is asked once more after a new
  // handshake when the server turns out not to know this client any more (Rejoin).
  // elapsed_us (optional) receives the time the answered try took.
  // req_id (optional) receives the id the answer came under.
  bool Request(const TRequest& request, uint32_t timeout_ms, uint64_t* elapsed_us = nullptr,
               int32_t* req_id = nullptr);
  // After a refusal: when the server refuses a heartbeat too, it does not know this client
  // (it forgot the session, or a disconnect in this client's name ended it): hand-shakes
  // again with the server instance it knows, and sets its packet size there again. True when
  // it did, and the refused request may be asked again. When another instance of the server
  // answers (named under the key, or, where the instance travels only in the clear, the same
  // one in two handshakes in a row), the session is lost (LoseSession); an answer whose clear
  // instance is not the one under the key, or two answers naming different instances, fail
  // the try. When two handshakes in a row are answered not under this client's key, the key
  // is in doubt (DoubtKey).
  bool Rejoin();
  // An answer or a handshake under the key: the doubt is over.
  void TrustKey();
  // The reason while reads wait for the back-off to pass; empty otherwise.
  std::string KeyDoubtNow() const;
  // When the transport follows a server to an address this client has not seen it at, a
  // handshake there must show the same server instance; otherwise the client goes back to
  // the address it knows. Confirmed, the events' handler runs (the stream client gives itself as
  // its sender).
  void CheckAddressChange();

  // The handshake showed a keyed server that seals its answers for this client.
  bool Sealed() const { return FSeal != SealForm::kNone; }
  // The time the last handshake's answered try took.
  uint64_t HandshakeUs() const { return FHandshakeUs; }

 private:
  // Two handshakes in a row were answered not under the key, for reason: the session is lost
  // once that has lasted a read's budget; until then the reads fail at once with the reason
  // until the back-off passed, which doubles each time (from
  // UDPClientTiming::gone_probe_ms).
  void DoubtKey(const std::string& reason);
  // The instance this client opened is gone, or cannot be shown to be there any more, for
  // reason. Keeps the reason and asks nothing more of the server for the lost instance (no
  // close, no heartbeat naming it).
  void LoseSession(const std::string& reason);
  // What the first handshake showed of a keyed server: the client's key, and whether it seals
  // its answers and gave its instance under the key.
  struct KeyedServer {
    std::shared_ptr<ClientCrypto> crypto;
    bool sealed = false;
    bool instance_sealed = false;
  };
  // rtHandshake with tag, and its answer decoded (the time its answered try took in
  // FHandshakeUs); nullopt, with the reason in error, when none came or it is too short.
  std::optional<HandshakeAnswer> AskHandshake(const std::string& tag, std::string* error);
  // A later handshake's answer (a rejoin's, an address check's): the server this client knows
  // when it carries the tag (under the key, in an encrypted session) and names the instance.
  // starts_session: the handshake starts the client's session anew on the server.
  HandshakeOutcome CheckKnownServer(const HandshakeAnswer& answer, const std::string& tag,
                                    bool starts_session);
  // In an encrypted session: whether the answer carries tag under the key, as the session's
  // seals and its instance under the key require (a server that gives its instance under the
  // key for the first time is held to it from now on); nullopt when its text does not
  // decrypt under the key at all.
  std::optional<bool> CarriesTagUnderKey(const HandshakeAnswer& answer, const std::string& tag);
  // The first handshake's answer: takes the server, its instance and its version, and the
  // session's form (plain, encrypted, sealed), or fails with the reason in error.
  HandshakeOutcome TakeFirstServer(const HandshakeAnswer& answer, const std::string& tag,
                                   std::string* error);
  // The first handshake's answer of a server that encrypts the tag: the key that reads it and
  // the server's word on seals; nullopt, with the reason in error, when this client holds no
  // usable key, the text is not the tag under it, or the server does not seal and that is not
  // allowed.
  std::optional<KeyedServer> CheckKeyedServer(const HandshakeAnswer& answer, const std::string& tag,
                                              std::string* error) const;
  // A keyed server that does not seal answered a client that asks for seals: false, with the
  // reason in error, unless allowed; allowed, it traces what it gives up.
  bool UnsealedServerAllowed(std::string* error) const;
  // A server without a key answered the first handshake: false, with the reason in error,
  // when this client holds a private key (or a key file it cannot use) and does not allow
  // unsealed servers; allowed, it traces what it gives up.
  bool KeylessServerAllowed(std::string* error) const;

  TUDPClient& FTransport;
  StreamInstanceState& FInstance;
  StreamSessionEvents& FEvents;
  const StreamClientTiming FTiming;
  const KeySource FKeys;
  const bool FAllowUnsealed;
  const bool FAskSealed;
  TickClock& FClock;
  const std::function<uint64_t()> FReadBudgetMs;
  // Set when the handshake showed an encrypted session.
  std::shared_ptr<ClientCrypto> FCrypto;
  SealForm FSeal = SealForm::kNone;  // the seal the handshake showed: the session's, kept
  // A handshake of the session carried the server instance under the key: every later one
  // must.
  bool FInstanceSealed = false;
  TFileVersion FServerVersion;  // the first handshake's: Snappy or SynLZ
  uint64_t FHandshakeUs = 0;
  GuidBytes FServerInstance{};
  GuidBytes FAnsweredInstance{};  // the instance the last answer that carried the tag named
  // The address last shown to be the server.
  std::string FVerifiedAddress;
  // Since when (the clock's) handshakes are answered not under the key, the reason, when the
  // next may be asked, and the back-off after it (DoubtKey).
  std::optional<uint64_t> FKeyDoubtSince;
  std::string FKeyDoubt;
  uint64_t FKeyDoubtUntil = 0;
  uint64_t FKeyDoubtBackOffMs = 0;
};

}  // namespace ds
