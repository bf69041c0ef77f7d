#pragma once
// TamperRelay: a UDP relay on 127.0.0.1 between one client and one server that alters the
// answers of one request type as an outsider on the path would: every other answer of that
// type (the first, the third, ...) is swapped for the last answer of the type that went through
// whole (its request id put in), or has one bit of its payload flipped; the answers between go
// through whole, so that a client that asks again gets a genuine one. It can also rewrite the
// prefix of the client tag in handshake requests. It logs the requests it relays. The client sends
// to Port(). Written on the socket calls, apart from the code under test. Counters and the log are
// safe from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/RelaySockets.h"

namespace ds::testing {

enum class Tamper {
  kNone,          // every answer goes through whole
  kSwap,          // the last answer of the type that went through whole, under this request's id
  kFlipFirst,     // one bit of the payload's first byte (an initialisation vector, a nonce)
  kFlipMiddle,    // one bit of the payload's middle byte (the ciphertext)
  kFlipLast,      // one bit of the payload's last byte (the padding, or a seal's tag)
  kFlipHeader,    // one bit of the final datagram's TotalDataSize
  kStripSealAsk,  // handshake requests: the tag's prefix replaced by another of 12 characters
  kBumpValue,     // 1 added to the int32 the payload starts with (a drive index, a drive count)
};

class TamperRelay {
 public:
  // Alters the answers to requests of req_type (kStripSealAsk: the handshake requests).
  TamperRelay(uint16_t server_port, Tamper tamper, uint16_t req_type);
  ~TamperRelay();
  TamperRelay(const TamperRelay&) = delete;
  TamperRelay& operator=(const TamperRelay&) = delete;

  bool Ok() const { return FSockets.Ok(); }
  uint16_t Port() const { return FSockets.ClientPort(); }
  uint64_t Tampered() const { return FTampered.load(); }  // answers (or requests) altered
  // From now on every answer of the type is altered, not every other one: a client that asks
  // again never gets a genuine one.
  void AlterEvery(bool value) { FAlterEvery = value; }
  // The requests relayed so far, each without its request id (bytes 4..271).
  std::vector<std::vector<uint8_t>> Requests() const;

 private:
  void Run();

  const Tamper FTamper;
  const uint16_t FReqType;
  std::atomic<uint64_t> FTampered{0};
  std::atomic<bool> FAlterEvery{false};
  mutable std::mutex FLogLock;
  std::vector<std::vector<uint8_t>> FRequests;
  RelaySockets FSockets;  // last: its thread ends before the members above go
};

}  // namespace ds::testing
