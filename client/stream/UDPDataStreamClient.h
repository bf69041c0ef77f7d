#pragma once
// UDPDataStreamClient: the stream server's client (TUDPClient_StreamCollector: handshake,
// drives, one open instance read at any offset with retries), and a remote drive as a paged
// data stream (TUDPDataStreamClient). An answer that fails a check is a failed try, never data.
//   auto client = TUDPClient_StreamCollector::New("10.0.0.5", 443);  // null: no session
//   if (client && client->OpenDrive("\\\\.\\PHYSICALDRIVE0"))
//     n = client->ReadData(0, buffer, sizeof(buffer), abort);  // bytes delivered
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/keys/ClientKeyring.h"
#include "client/stream/ReadTries.h"
#include "foundation/core/Mutex.h"
#include "foundation/datastreams/PageStream.h"
#include "foundation/system/FileVersion.h"
#include "foundation/system/TickClock.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/transport/UDPClient.h"

namespace ds {

class TDriveDataEntLocalDevice;

// The base read time-out of a new client, in milliseconds.
inline constexpr uint32_t kStartReadTimeOut = 4096;

// The adaptation of the base read time-out. After a minute without a failed try each
// successful read halves it while it is above 500 ms (4096, 2048, ..., 256); 100 failed
// tries, each within 10 s of the one before, double it while it is below 5000 ms. Time is
// the clock's; the caller serialises the calls.
class ReadTimeOut {
 public:
  explicit ReadTimeOut(TickClock& clock = SystemTickClock(), uint32_t start_ms = kStartReadTimeOut)
      : FClock(clock), FTimeOut(start_ms) {}

  uint32_t TimeOut() const { return FTimeOut; }
  int64_t RetryCount() const { return FRetryCount; }
  // A drive was opened: the failure count and the time of the last failed try start at 0
  // (time 0 of the clock, so a clock running for more than a minute halves at once).
  void Reset();
  // A try succeeded; true when the time-out was halved.
  bool Succeeded();
  // A try failed; true when the time-out was doubled.
  bool Failed();

 private:
  TickClock& FClock;
  uint32_t FTimeOut;
  int64_t FRetryCount = 0;
  uint64_t FLastRetry = 0;  // clock time of the last failed try
};

// How the reads of a client meet datagram loss: how many datagrams a read request's answer
// may span, how long the first try of a request waits, and when a try asks again for what is
// missing of its answer. After a lost try a request asks for half as many datagrams (at least
// one), after an answered one for twice as many (at most a whole answer), so that under loss
// most answers still arrive whole. The first try waits a few times the answer time seen lately
// (RTO: smoothed time plus four times its spread, at least kMinReadTryUs). Before any answer
// it waits kFirstTryRoundTrips times the round trip of the requests before the reads (the
// shorter of the handshake's and the open's), at least kFirstReadTryFloorUs: the first answer
// is the largest and its time is not known yet. Without a round trip, and never beyond it, the
// base read time-out. A try whose final datagram came while data datagrams did not asks for
// the missing part once kMissingAskRoundTrips round trips passed without a datagram, at least
// kMinMissingAskUs (MissingPartAsk). One thread at a time.
inline constexpr uint64_t kMinReadTryUs = 1000;
inline constexpr uint64_t kFirstReadTryFloorUs = 200'000;
inline constexpr uint64_t kFirstTryRoundTrips = 4;
inline constexpr uint64_t kMissingAskRoundTrips = 3;
inline constexpr uint64_t kMinMissingAskUs = 500;

class ReadPacing {
 public:
  // The datagrams of a whole answer; the window starts there.
  static constexpr int32_t kMaxDatagrams = kMaxAnswerPackets - 1;

  int32_t Datagrams() const { return FDatagrams; }
  // The bytes an answer of Datagrams() datagrams of packet_size bytes carries.
  uint32_t WindowBytes(uint32_t packet_size) const;
  // The time-out of a request's first try, in microseconds, at most cap_ms and, within
  // that, at least floor_us (before any answer, at least kFirstReadTryFloorUs too).
  uint64_t FirstTryUs(uint32_t cap_ms, uint64_t floor_us = kMinReadTryUs) const;
  // The spell without a datagram after which a try asks for the missing part of its answer,
  // at least floor_us; 0 (never) while no round trip is known.
  uint64_t MissingAskUs(uint64_t floor_us = kMinMissingAskUs) const;
  // A request before the reads was answered after elapsed_us: the shortest is the round trip.
  void RoundTrip(uint64_t elapsed_us);
  uint64_t RoundTripUs() const { return FRoundTripUs; }
  // A try was answered after elapsed_us (of an answer completed by an ask for its missing
  // part, the time it came by itself, without the spell and the ask).
  void Answered(uint64_t elapsed_us);
  // A try was lost.
  void Lost();

 private:
  int32_t FDatagrams = kMaxDatagrams;
  int64_t FSmoothedUs = -1;  // -1: no answer seen yet
  int64_t FSpreadUs = 0;
  uint64_t FRoundTripUs = 0;  // 0: none measured
};

// What the read requests of a client cost so far (TUDPClient_StreamCollector::Tally), for the
// checks and benchmarks that hold loss handling to account.
struct ReadTally {
  int64_t tries = 0;          // tries sent (probes included)
  int64_t asks = 0;           // asks for a missing part within them
  int64_t answered = 0;       // tries that delivered
  uint64_t answer_us = 0;     // the time those answers took to come by themselves, added up
  int64_t lost = 0;           // tries that ended without an answer
  uint64_t lost_wait_us = 0;  // the time-outs those tries were given, added up
};

// The time-outs of the stream client's requests in milliseconds; the defaults are the
// system's, tests shorten them.
struct StreamClientTiming {
  uint32_t request_ms = 5000;  // handshake, details, find, open, close, progress, options
  // The server answers the count from the drives it holds, as fast as a look-up: a lost
  // count answer fails as soon as a lost look-up does.
  uint32_t drive_count_ms = 5000;
  uint32_t speed_test_ms = 10000;
  uint32_t read_start_ms = kStartReadTimeOut;  // the first base read time-out
  // The shortest first try of a read request (ReadPacing). Tests that count a server's
  // answers raise it to the base time-out, so that a busy machine's late answer is not a
  // lost try.
  uint64_t read_try_floor_us = kMinReadTryUs;
  // The shortest spell after which a try asks for the missing part of its answer (ReadPacing);
  // tests that count a server's answers raise it beyond the base time-out: never.
  uint64_t missing_ask_floor_us = kMinMissingAskUs;
};

// How a stream client is made; the defaults are the system's.
struct StreamClientSetup {
  UdpNetwork* network = nullptr;  // null: the system's sockets
  UDPClientTiming transport{};
  StreamClientTiming timing{};
  KeySource keys{};  // empty: "private_key.pem" in the current folder
  // A client holding a private key refuses a keyed server that does not seal its answers (a
  // server from before, or one on the far side of a relay that took the word out, which the
  // handshake shows as such): its answers could be altered or swapped on the way unnoticed.
  // true reads such a server all the same, in the old form, and traces that it does.
  bool allow_unsealed = false;
  // false: the handshake does not ask for sealed answers and takes the old form as it comes,
  // as a client from before (tests).
  bool ask_sealed = true;
  TickClock* clock = nullptr;  // null: the system's; times the read time-out adaptation
};

// The stream client is one TUDPClient (TUDPClient_StreamCollector, made by New) that owns its
// parts as members: the session (StreamSession: the handshake, the rejoin, the doubt of the
// key, the address-change check and the stream client's requests), the reads (StreamReads:
// ReadData's requests, their pacing, time-out, tally and the read answers' decoder) and the
// drive requests (StreamDrives: the count, look-up, details, open, close and options, and
// the session answers' decoder). The parts share the open instance's state
// (StreamInstanceState) and the session's events (StreamSessionEvents: the lost reason and
// the address-change handler).
//
// Locks: the collector's FOpLock is taken first (one operation at a time: a request and the
// reading of its answer, the transport's RawData, are made under it); every part is guarded by
// it, and has no lock of its own. The transport's locks, the events' FHandlerLock and the
// locks of the address-change handler (which runs under FOpLock) are taken under it.
// FHandlerLock is taken alone or under FOpLock, and nothing under it.

// The open instance's state that the parts share; the public getters read its atomics without
// the operation lock. open is read and written under the client's operation lock only.
struct StreamInstanceState {
  std::atomic<int32_t> id{0};
  bool open = false;  // id is open: not closed since, nor lost
  std::atomic<bool> hashed{false};
  std::atomic<bool> compressed{false};
  std::atomic<int16_t> encryption{0};
  std::atomic<int64_t> drive_size{-1};  // as the details gave it at the open; -1: unknown
};

// The lost session's reason and the handler of a confirmed address change. Its lock is taken
// alone or under the client's operation lock, and nothing under it.
class StreamSessionEvents {
 public:
  // Empty while the session lasts (TUDPClient_StreamCollector::LostReason).
  std::string LostReason() const DS_EXCLUDES(FHandlerLock);
  void SetLostReason(const std::string& reason) DS_EXCLUDES(FHandlerLock);
  void SetOnIPAddressChanged(TNotifyEvent value) DS_EXCLUDES(FHandlerLock);
  // The handler, copied out: it runs outside the lock.
  TNotifyEvent OnIPAddressChanged() const DS_EXCLUDES(FHandlerLock);

 private:
  mutable Mutex FHandlerLock;
  TNotifyEvent FOnIPAddressChanged DS_GUARDED_BY(FHandlerLock);
  std::string FLostReason DS_GUARDED_BY(FHandlerLock);
};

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
  // the address it knows. Confirmed, the events' handler runs with the transport as sender.
  void CheckAddressChange();

  // The handshake showed a keyed server that seals its answers for this client.
  bool Sealed() const { return FSealed; }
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
  bool FSealed = false;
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

// Requests go one at a time; every public operation is safe from any thread, and ReadData
// may be called from any thread. The time-out adaptation is changed only by ReadData.
//
// Whether a session is encrypted is decided by the handshake: the server answers with the
// client's tag, or with the tag encrypted for the client's private key (ClientKeyring). A
// client holding a key (or a key file it cannot use) refuses a key-less server, and a keyed
// server that does not seal, unless StreamClientSetup::allow_unsealed; a key-less client is
// refused by a keyed server. The tag asks for sealed answers (TagAsksSeal); a keyed server
// that seals says so inside the encryption of the tag, and its drive count, drive look-ups,
// drive details, open answers and read answers are then sealed over the request they answer
// (AES-256-GCM): one that fails its seal is a failed try, asked again, never data.
//
// Every answer is checked before a byte of it counts as delivered: its length against what
// is still wanted, a compressed or encrypted answer against the sizes its header gives, and
// with checksums on its CRC-32 (an encrypted answer: its padding, and a CRC-32 only when the
// server sent one). An answer that fails a check is a failed try, never data. Without
// checksums a plain answer is received straight into the caller's buffer and a compressed
// one decompressed there, so the part of the buffer a read was given beyond what it delivered
// may hold bytes of an answer that was not taken; with checksums only bytes that passed
// their check are written (an encrypted answer is decompressed in place, then checked).
//
// It owns its parts (the comment before StreamInstanceState) and takes FOpLock around every
// call into them.
class TUDPClient_StreamCollector : public TUDPClient {
 public:
  // Connects to the server, hand-shakes and asks its drive count: the client, or null when
  // the server does not answer, answers the handshake with fewer than 32 bytes or with a tag
  // that does not match (a keyed server and a client without its key), is a server without a
  // key and this client holds one (unless allowed: the class comment), or has no drive. A
  // key file that cannot be used (KeyringLoad status) also gives null, traced with its
  // reason; error (optional) receives that reason.
  static std::unique_ptr<TUDPClient_StreamCollector> New(const std::string& ip_addr, int32_t port,
                                                         const StreamClientSetup& setup = {},
                                                         std::string* error = nullptr);
  // Clients are made by New only: raises Exception "Donot Call Create - Use New".
  static void Create();
  // Closes the open instance (one try), then the transport says goodbye: a server ends a
  // session only for a client that holds no instance it has used. Neither is asked of a
  // server known to be gone (ServerPresence).
  ~TUDPClient_StreamCollector() override;

  int32_t InstanceId() const { return FInstance.id.load(); }
  bool IsHashed() const { return FInstance.hashed.load(); }
  bool IsCompressed() const { return FInstance.compressed.load(); }
  // The encryption value the server last accepted (option doEncryption), 0 after an open.
  // Only a value the server stores: whether answers come encrypted follows the handshake and
  // the instance's key, whatever it is.
  int16_t Encryption() const { return FInstance.encryption.load(); }
  // The size of the open drive as its details gave it at the open; -1 when unknown.
  int64_t DriveSize() const { return FInstance.drive_size.load(); }
  // Empty while the session lasts. Once a new handshake found another instance of the server
  // at its address (the server restarted), or the server's address kept answering new
  // handshakes not under this client's key for a read's budget (restarted with another key or
  // none, or someone else answers there), the reason: the instance this client opened is gone,
  // or cannot be reached under the session's key, and every read and request of this client
  // fails at once; a new client opens the drive again. Two such answers in a row fail the read
  // that met them with that reason, and the reads after it at once, asking nothing, until a
  // back-off passed (it doubles from a second): then the next read asks again, and an answer
  // under the key (a relay's altered answers, the path clean again) takes the session up where
  // it was. The other requests still ask, and meet the same rejoin.
  std::string LostReason() const { return FEvents.LostReason(); }
  // Called after the server moved to a new address and a handshake there showed the same
  // server instance; runs on the thread of the request that checked it.
  void SetOnIPAddressChanged(TNotifyEvent value) {
    FEvents.SetOnIPAddressChanged(std::move(value));
  }

  // Ends the read in progress on another thread within one try, and returns once it ended;
  // that read returns what it delivered so far, with abort set. Reads that start later are
  // not affected.
  void AbortRead();
  // Reads up to buffer_size bytes of the instance at position into buffer: the bytes
  // delivered, fewer than asked when a request found no answer within its tries, the server
  // refused it or had no more, or an answer was larger than asked. Nothing is asked at or
  // past the end of the drive when its size is known (0 at once), and a read across it is
  // cut there. Each request asks for as much as the pacing allows (ReadPacing) and is tried
  // as ReadTries says: a server known to be gone gets one short probe, and so does a try that
  // met the host's "port unreachable", whose probe ends the tries when it meets the report
  // again or goes unanswered. abort is set to false, or to true when a close or
  // AbortRead ended the read.
  int32_t ReadData(int64_t position, void* buffer, uint32_t buffer_size, bool& abort)
      DS_EXCLUDES(FOpLock);
  // The bytes a read request asks for at most now (ReadPacing), at the current packet size.
  uint32_t ReadWindowBytes() const DS_EXCLUDES(FOpLock);
  // The time-out of the next read request's first try, in microseconds, and the round trip
  // it comes from before any read was answered (ReadPacing; 0 before an open).
  uint64_t FirstReadTryUs() const DS_EXCLUDES(FOpLock);
  uint64_t RoundTripUs() const DS_EXCLUDES(FOpLock);
  // Why the last ReadData delivered fewer bytes than it was asked for (the lost session's
  // reason, no answer within the tries, the server's refusal or end of data, a stop); empty
  // when it delivered them all. Read it on the thread that read.
  std::string LastReadFailure() const DS_EXCLUDES(FOpLock);
  uint32_t ReadTimeOutMs() const DS_EXCLUDES(FOpLock);
  ReadTally Tally() const DS_EXCLUDES(FOpLock);

  // The server's drive count, -1 on failure.
  int32_t ListDrives() DS_EXCLUDES(FOpLock);
  // The index of the drive named device_name (UTF-16LE on the wire), -1 when not found or
  // failed. A name of 128 or more UTF-16 units does not fit a request: -1 at once.
  int32_t FindDrive(const std::string& drive_name) DS_EXCLUDES(FOpLock);
  // The drive's details, owned by the caller; null on failure. By name: null too when the
  // details of the drive the look-up answered name another drive.
  std::unique_ptr<TDriveDataEntLocalDevice> DriveDetails(int32_t index) DS_EXCLUDES(FOpLock);
  std::unique_ptr<TDriveDataEntLocalDevice> DriveDetails(const std::string& drive_name)
      DS_EXCLUDES(FOpLock);
  // Opens the drive as this client's instance (a second open replaces the first, and its
  // key). With an encrypted session the instance's AES key comes with it; a key that cannot
  // be read closes the instance again and gives false. The instance is named in a heartbeat
  // at once, and in every heartbeat after, so that the server keeps it while it is not read.
  // By name the drive opened must be shown to be the one asked for: by the name a sealed open
  // answer carries, else by the details the open fetched. Neither there, or either naming
  // another drive: false, the instance closed again, and error (optional) receives why.
  bool OpenDrive(int32_t index) DS_EXCLUDES(FOpLock);
  bool OpenDrive(const std::string& drive_name, std::string* error = nullptr) DS_EXCLUDES(FOpLock);
  // Closes the instance; the instance's key is dropped in any case. A read in progress on
  // another thread ends first, within one try (AbortRead).
  bool CloseDrive() DS_EXCLUDES(FOpLock);
  // The details of the open drive as they came at the open; null when they did not come.
  std::shared_ptr<const TDriveDataEntLocalDevice> OpenedDetails() const DS_EXCLUDES(FOpLock);
  // The bytes the server read from the instance in duration_ms milliseconds; -1 on failure.
  int32_t TestDriveSpeed(int32_t duration_ms) DS_EXCLUDES(FOpLock);
  // Tells the server the client's progress; the result is not used.
  void SetProgressBar(int32_t percent) DS_EXCLUDES(FOpLock);
  // Each asks the server with rtSetDriveOption and takes the value only when it accepted. An
  // open starts the instance with every option off, on both sides.
  void SetIsHashed(bool value) DS_EXCLUDES(FOpLock);
  void SetIsCompressed(bool value) DS_EXCLUDES(FOpLock);
  void SetEncryption(int16_t value) DS_EXCLUDES(FOpLock);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  struct Key {  // only New constructs
    explicit Key() = default;
  };

 public:
  TUDPClient_StreamCollector(Key, const StreamClientSetup& setup);

 private:
  // Holds FOpLock once the read in progress has ended; a stop pending meanwhile.
  class DS_SCOPED_CAPABILITY StopReads;
  bool SetDriveOption(int32_t option, int32_t value) DS_EXCLUDES(FOpLock);

  const StreamClientTiming FTiming;
  // Closes and aborts waiting for FOpLock: a read ends (between tries and within one) while
  // it is not 0.
  std::atomic<int32_t> FStopReads{0};
  // One operation at a time: every call into a part is made under it. Taken first: the
  // transport's locks, the events' FHandlerLock and the locks of the address-change handler
  // (which runs under it) are taken under it.
  mutable Mutex FOpLock;
  StreamInstanceState FInstance;  // its atomics read without FOpLock
  StreamSessionEvents FEvents;    // its own lock, taken alone or under FOpLock
  StreamSession FSession DS_GUARDED_BY(FOpLock);
  StreamReads FReads DS_GUARDED_BY(FOpLock);
  StreamDrives FDrives DS_GUARDED_BY(FOpLock);
};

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

// The page size of the remote-drive stream's cache to begin with, and its page count.
inline constexpr int32_t kRemotePageSize = 65536;
inline constexpr int32_t kRemotePageCount = 128;

// A drive of a stream server as a data stream: a page cache over a stream client, reading
// ahead to the largest answer the packet size allows while the caller reads sequentially. One
// thread at a time, as every data stream.
class TUDPDataStreamClient : public TAbstractPageStream {
 public:
  TUDPDataStreamClient();
  // Frees the stream client (which disconnects), then the cache.
  ~TUDPDataStreamClient() override;

  // Makes the stream client, opens the drive and takes its size. An empty drive name: true,
  // connected, no drive open, size 0. False when the server does not answer, the drive does
  // not open or its details do not come (the instance is closed again then); error
  // (optional) receives why.
  bool Connect(const std::string& ip_address, int32_t port, const std::string& drv_name,
               const StreamClientSetup& setup = {}, std::string* error = nullptr);

  // The cache's source: reads count bytes at pos through the stream client, never beyond
  // the size; a short read is a fatal read error (FatalReadError, with the client's reason:
  // TUDPClient_StreamCollector::LastReadFailure) and returns what came.
  // While reads run sequentially a read of less than half the client's read window
  // (ReadWindowBytes) asks for the whole window, in whole pages, and keeps the rest for the
  // next read; a larger one is read straight into the caller's buffer.
  int32_t SourceRead(uint8_t* buffer, int32_t count, int64_t pos) override;

  // Passed through to the stream client (nothing without one).
  bool IsHashed() const;
  void SetIsHashed(bool value);
  bool IsCompressed() const;
  void SetIsCompressed(bool value);
  // The stream client's option value, which decides nothing here (see its Encryption).
  int16_t Encryption() const;
  void SetEncryption(int16_t value);
  uint32_t MaxPacketSize() const;
  // At most 48000; the cache's page size follows the packet size the client then has (1500
  // gives pages of 2048 bytes, 48000 of 65536).
  void SetMaxPacketSize(uint32_t value);
  // The handler gets this stream as sender.
  void SetOnIPAddressChanged(TNotifyEvent value);
  std::string IpAddress() const;
  // Why the stream's reads fail for good (the server restarted); empty otherwise
  // (TUDPClient_StreamCollector::LostReason).
  std::string LostReason() const;
  TUDPClient_StreamCollector* Client() const { return FUDPClient.get(); }
  // The details of the drive as they came when Connect opened it; null before.
  const std::shared_ptr<const TDriveDataEntLocalDevice>& Details() const { return FDetails; }
  // Source requests sent so far (for tests and benchmarks).
  int64_t SourceRequests() const { return FSourceRequests; }
  void SetReadAhead(bool value) { FReadAheadOn = value; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int32_t FetchAt(uint8_t* buffer, int32_t count, int64_t pos);

  std::unique_ptr<TUDPClient_StreamCollector> FUDPClient;
  std::shared_ptr<const TDriveDataEntLocalDevice> FDetails;
  // Read-ahead: bytes fetched beyond what the cache asked for, kept for the next call.
  std::vector<uint8_t> FAhead;
  int64_t FAheadPos = 0;
  int32_t FAheadLen = 0;
  int64_t FNextPos = -1;  // where the last source read ended
  bool FReadAheadOn = true;
  int64_t FSourceRequests = 0;
};

}  // namespace ds
