#pragma once
// HostileRelay: a UDP relay on 127.0.0.1 between one client and one server that delivers the
// server's answers as a hostile network and a careless peer would: shuffled, doubled, split in
// time, mixed with junk a careful client drops, and losing datagrams by a seeded chance. The
// client sends to Port(). Written on the socket calls, apart from the code under test.
// Counters are safe from any thread.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "tests/support/RelaySockets.h"

namespace ds::testing {

// The datagrams mixed into every answer, one class per relay.
enum class Junk {
  kNone,            // shuffled and duplicated only
  kSegmentZero,     // a data datagram numbered 0
  kSegmentAbove33,  // a data datagram numbered 34 and more
  kSegmentIsCount,  // a data datagram numbered as the answer's datagram count
  kDataShort,       // a data datagram one byte short of the packet size
  kDataLong,        // a data datagram one byte over the packet size
  kFinalSizeWrong,  // a final datagram whose DataSize disagrees with what it carries
  kFailure,         // a failure datagram with the request's id
  kUnknownType,     // datagrams of unknown types with the request's id
  kOtherReqId,      // the answer's datagrams with other request ids and other bytes
  kRunts,           // empty datagrams and datagrams shorter than a header
  kBadCount,        // the answer's datagrams with packet counts of 0 or below
  kOtherPort,       // the same answer with other bytes, from another port
};
inline constexpr Junk kAllJunk[] = {
    Junk::kNone,        Junk::kSegmentZero, Junk::kSegmentAbove33, Junk::kSegmentIsCount,
    Junk::kDataShort,   Junk::kDataLong,    Junk::kFinalSizeWrong, Junk::kFailure,
    Junk::kUnknownType, Junk::kOtherReqId,  Junk::kRunts,          Junk::kBadCount,
    Junk::kOtherPort};
std::string_view JunkName(Junk junk);

// It holds each answer's datagrams until its final datagram, then sends them shuffled, each
// twice, the part after a random point a little later than the rest, mixed with datagrams of
// one class that a careful client drops (Junk), and may lose datagrams both ways by a seeded
// chance. Requests reach the server from a socket of the relay's own.
class HostileRelay {
 public:
  // loss: the chance that a datagram (request, answer or junk) is dropped, 0 to 1.
  HostileRelay(uint16_t server_port, Junk junk, double loss, uint32_t seed);
  ~HostileRelay();
  HostileRelay(const HostileRelay&) = delete;
  HostileRelay& operator=(const HostileRelay&) = delete;

  // False when the sockets could not be made; nothing is relayed then.
  bool Ok() const { return FSockets.Ok(); }
  uint16_t Port() const { return FSockets.ClientPort(); }
  uint64_t Answers() const { return FAnswers.load(); }    // answers relayed
  uint64_t Injected() const { return FInjected.load(); }  // junk datagrams sent
  uint64_t Dropped() const { return FDropped.load(); }    // datagrams lost on purpose

 private:
  void Run(uint32_t seed);

  const Junk FJunk;
  const double FLoss;
  std::atomic<uint64_t> FAnswers{0};
  std::atomic<uint64_t> FInjected{0};
  std::atomic<uint64_t> FDropped{0};
  // Its stranger socket is another port facing the client. Last: its thread ends before the
  // members above go.
  RelaySockets FSockets;
};

}  // namespace ds::testing
