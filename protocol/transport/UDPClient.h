#pragma once
// UDPClient: the client end of the UDP transport: TUDPClient, one request at a time to one
// server, made of its parts: the request loop (RequestLoop.h), the answer assembly
// (AnswerAssembly.h) and its hash thread (HashThread.h), the server notices (ServerNotices.h)
// and the drop lines' budget (DropLines.h). Every length a datagram carries is checked first: a
// hostile server can make a request fail, never a read or write outside the buffers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/system/TickClock.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/AnswerAssembly.h"
#include "protocol/transport/DropLines.h"
#include "protocol/transport/HashThread.h"
#include "protocol/transport/RequestLoop.h"
#include "protocol/transport/RequestTries.h"
#include "protocol/transport/ServerNotices.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// TUDPClient sends one request at a time to one server, reassembles the answer's datagrams
// in whatever order they arrive (a compressed or encrypted one handed on as it came: the
// answer codec decodes it), sends a heartbeat after a long silence and follows the server to a new
// address when the server announces one.
//
// It holds no lock of its own: each of its parts has one. Requests go one at a time through
// the request loop's lock (UDPRequestLoop); callers on any thread share it. While a request is
// outstanding its caller takes the answer's datagrams itself, data datagrams straight into
// their place in the answer assembly's buffers (UDPAnswerAssembly); between requests the
// listener thread takes what comes (address changes, late datagrams). The heartbeat runs on
// the timer's thread. Locks, in the order they are taken: the request loop's FRequestLock
// first; under it the server notices' FServerLock (UDPServerNotices: the server's address, let
// go at once) and the answer assembly's FStateLock (the request in flight); under FStateLock
// the drop lines' FDropLock (UDPDropLines: a dropped datagram's trace line); the hash thread's
// FLock (TUDPClientThread) last of all. FServerLock is otherwise taken alone, and nothing is
// taken under it or FDropLock.
class TUDPClient : public TObject {
 public:
  // The clock must outlive the client.
  explicit TUDPClient(UdpNetwork& network = DefaultUdpNetwork(), UDPClientTiming timing = {},
                      TickClock& clock = SystemTickClock());
  // Stops the heartbeat, says goodbye with rtDisconnect when connected and the server is not
  // known to be gone (errors ignored) and closes the socket.
  ~TUDPClient() override;
  TUDPClient(const TUDPClient&) = delete;
  TUDPClient& operator=(const TUDPClient&) = delete;

  // Remembers the server, opens the socket (once; later connects reuse it) and sends
  // rtConnect; on success the client is connected and the heartbeat runs. A host name is
  // resolved once, here. False when the server could not be resolved, the socket could not
  // be opened or rtConnect failed.
  // outcome, when given, gets how rtConnect ended (kUnreachable: nothing listens there).
  bool Connect(const std::string& ip_address, uint16_t port, RequestOutcome* outcome = nullptr);
  bool IsConnected() const;
  // Takes the source's packet size, then connects to its server; errors are swallowed.
  virtual void Assign(const TUDPClient& source);

  // The request loop's (UDPRequestLoop), where they are described.
  int32_t SendMessage(int32_t rec_type, const void* data, int32_t size, int32_t timeout_ms,
                      bool data_request = false) {
    return FRequests.SendMessage(rec_type, data, size, timeout_ms, data_request);
  }
  RequestResult Exchange(int32_t rec_type, std::span<const uint8_t> data, uint64_t timeout_us,
                         int32_t req_id = 0, AnswerTarget target = {},
                         const MissingPartAsk& ask = {}, const std::atomic<int32_t>* stop = nullptr,
                         EarlierTries* earlier = nullptr) {
    return FRequests.Exchange(rec_type, data, timeout_us, req_id, target, ask, stop, earlier);
  }
  RequestResult ExchangeWithRetries(int32_t rec_type, std::span<const uint8_t> data,
                                    uint32_t timeout_ms, bool same_id, bool paced = true) {
    return FRequests.ExchangeWithRetries(rec_type, data, timeout_ms, same_id, paced);
  }
  // The shortest time an answer to the first try of a paced request took; 0: none yet.
  uint64_t RoundTripUs() const { return FRequests.RoundTripUs(); }

  // Whether the server is there, as this client's requests found it.
  ServerPresence& Presence() { return FRequests.Presence(); }
  const ServerPresence& Presence() const { return FRequests.Presence(); }

  uint32_t MaxPacketSize() const { return FRequests.MaxPacketSize(); }
  // Asks the server with rtSetPacketSize and takes the value only when it accepted it.
  void SetMaxPacketSize(uint32_t value);
  std::string IPAddress() const { return FNotices.IPAddress(); }
  uint16_t ServerPort() const { return FPort.load(); }
  // The drive instances every heartbeat names from now on (at most kMaxHeartbeatInstances,
  // the first of them): the server counts them as used by their opener. None: the heartbeat
  // carries no data.
  void SetHeartbeatInstances(std::vector<int32_t> instances) {
    FNotices.SetHeartbeatInstances(std::move(instances));
  }
  // FIPAddr := address (resolved anew), then OnIPAddressChanged.
  void ServerAddressChanged(const std::string& address) { FNotices.ServerAddressChanged(address); }
  // The secret of a handshake this client's server answered (its client tag), which only this
  // client and its server know: an address-change notice is followed only when it is sealed
  // under one of them (SealAddressNotice). starts_session: the handshake started the client's
  // session on the server (it knew no session of this client before), whose notices are sealed
  // under its tag for as long as the session lasts; otherwise the secret joins the one given
  // before, which stays good too, for the notice of a server that has not yet seen the newer
  // handshake or seals it under the tag it took last. A handshake that was not answered gives
  // none: a secret is never pushed out by one the server may not know.
  void SetNoticeSecret(const std::string& secret, bool starts_session = false) {
    FNotices.SetNoticeSecret(secret, starts_session);
  }
  // The drive instance this client reads and its own key (none: the instance has no key, or
  // none is open). While it has a key, a notice must also carry the seal under that key for
  // that instance: the key travelled RSA-encrypted, so not even a sender who saw the handshake
  // can make that seal.
  void SetNoticeInstanceKey(int32_t instance, std::vector<uint8_t> key) {
    FNotices.SetNoticeInstanceKey(instance, std::move(key));
  }
  void SetOnIPAddressChanged(TNotifyEvent value) {
    FNotices.SetOnIPAddressChanged(std::move(value));
  }

  // The answer of the last successful SendMessage: the plain data, or the payload of a
  // compressed or encrypted answer as it came (OkHdr's CompressedTotalDataSize says which;
  // the answer codec decodes it). After an Exchange with a target, the part of the answer that is
  // not in the target. It belongs to the request's caller until the next request: a caller that
  // shares the client with other threads keeps its own lock around the request and the reading of
  // its answer, as the stream client does.
  std::span<const uint8_t> RawData() const { return FAnswer.RawData(); }
  // The header of the last answer's final datagram.
  TResponseDataHdr OkHdr() const { return FAnswer.OkHdr(); }

  // Set by the handshake of the stream client.
  void SetServerIdentity(const GuidBytes& instance);
  GuidBytes ServerInstanceId() const { return FNotices.ServerInstanceId(); }
  void SetEncrypted(bool value) { FAnswer.SetEncrypted(value); }
  bool Encrypted() const { return FAnswer.Encrypted(); }
  TUDPClientThread& HashThread() { return *FHashThread; }

  const UDPClientTiming& Timing() const { return FTiming; }
  // The heartbeat, naming the instances SetHeartbeatInstances last gave: the timer's and any
  // a user of the client sends itself are the same request.
  TRequest HeartbeatRequest() const { return FNotices.HeartbeatRequest(); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // A connected client forgets that it is: the destructor says no goodbye (a server that did
  // not answer the last request will not answer that either).
  void ForgetConnection() { FRequests.SetConnected(false); }
  // The answer assembly (tests fill its buffer by hand).
  UDPAnswerAssembly& Answer() { return FAnswer; }

 private:
  UdpNetwork& FNetwork;
  const UDPClientTiming FTiming;
  std::atomic<uint16_t> FPort{0};
  // The parts, each made after those it uses and ended before them.
  UDPDropLines FDropLines;
  UDPServerNotices FNotices;
  UDPAnswerAssembly FAnswer;
  std::unique_ptr<UdpSocket> FSocket;  // opened when the client is made
  // Reads the answer buffer under the assembly's lock, so it ends before the buffers go.
  std::unique_ptr<TUDPClientThread> FHashThread;
  UDPRequestLoop FRequests;
};

}  // namespace ds
