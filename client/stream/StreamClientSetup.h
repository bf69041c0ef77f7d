#pragma once
// StreamClientSetup: how a stream client is made (StreamClientSetup, its time-outs
// StreamClientTiming) and what its parts share (the open instance's state, the session's
// events).
#include <atomic>
#include <cstdint>
#include <string>

#include "client/keys/ClientKeyring.h"
#include "client/stream/ReadPacing.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/TickClock.h"
#include "platform/UdpSocket.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/transport/RequestLoop.h"

namespace ds {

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

// The stream client (TUDPClient_StreamCollector, made by New) owns its transport, a TUDPClient
// that no caller reaches but through the client's operations, and its parts as members: the
// session (StreamSession: the handshake, the rejoin, the doubt of the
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
  // The transfer options as the server accepted them, one value: written under the client's
  // operation lock, as the reads read them; atomic for IsHashed and IsCompressed, which read
  // it without.
  std::atomic<AnswerStages> stages{AnswerStages{}};
  // The encryption option as the server last accepted it: kept for the servers that take
  // it, it does nothing (TUDPClient_StreamCollector::Encryption).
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

}  // namespace ds
