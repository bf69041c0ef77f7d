#pragma once
// ServerLimits: the stream server's limits in one table: what one address may take (a row
// each, served by one AddressBudget), the caps on its tables, and the time-outs after which
// it releases what silent or idle peers hold. StreamServerConfig carries it.
//   StreamServerConfig config;
//   config.limits.misses.burst = 2;      // a test's narrower limit
#include <cstddef>
#include <cstdint>

#include "protocol/transport/AddressBudget.h"
#include "protocol/transport/UDPNetwork.h"

namespace ds {

// Answers larger than their request sent to an address that has not named an instance it
// opened (so has not shown that it receives the server's answers: its address may be forged)
// take at most this many bytes in any one second for that address, the first included: the
// budget holds kUnprovenAnswerBurst at once and refills by the rest each second.
inline constexpr int64_t kUnprovenAnswerBytesPerSecond = 64 << 10;
inline constexpr int64_t kUnprovenAnswerBurst = kUnprovenAnswerBytesPerSecond * 3 / 4;
inline constexpr int64_t kUnprovenAnswerRefill =
    kUnprovenAnswerBytesPerSecond - kUnprovenAnswerBurst;
// Such an answer (handshake, drive details, open with a key) is sent only while the budget is
// not spent; otherwise nothing is sent, the client's next try finds the budget refilled, and
// the log says so once for each time the budget runs out ("Answer Held Back - ..."). So a
// sender forging one victim's address makes the server send it that much a second at most.
// Requests of one address that name an instance it did not open (a number not open, or
// another's) are answered and logged this many at once, then one every kMissRefillMs; the
// rest are dropped unanswered and unlogged, and while none is left the address's own
// instances named meanwhile prove nothing. With kMaxInstancesPerAddress numbers of 2^31 to
// hit, a sender guessing from a forged address needs more than two years on average.
// (An instance named while its address has none of that budget left does not prove the
// address: AddressProven.) A request refused before a handshake is always answered, and not
// logged: it is how a forgotten client learns to hand-shake again.
inline constexpr int32_t kMissBurst = 8;
inline constexpr uint64_t kMissRefillMs = 2000;

// A speed test runs at most this long, and its answer saturates at 2^31 - 1. A test beyond
// the limits below fails and is logged with its reason ("Speed Test Refused - ...").
inline constexpr int32_t kMaxSpeedTestMs = 10000;
// Speed tests running at once: for one client address (its IP address, any port), and on the
// whole server (the defaults of max_address_speed_tests and max_speed_tests). A test keeps a
// core reading, so these bound what clients can take.
inline constexpr int32_t kMaxSpeedTestsPerAddress = 1;
inline constexpr int32_t kMaxSpeedTests = 2;
// Test time one client address may take: kSpeedTestBudgetMs in every kSpeedTestBudgetWindowMs,
// refilled evenly, so that a few addresses cannot keep the server's tests to themselves.
inline constexpr int32_t kSpeedTestBudgetMs = 10000;
inline constexpr uint64_t kSpeedTestBudgetWindowMs = 60 * 1000;

inline constexpr size_t kMaxClients = 4096;
// Client-list entries of one address, all its ports together.
inline constexpr size_t kMaxClientsPerAddress = 64;
// Instances open at once, and of one address (all its ports together, so that one host leaves
// room for others): the defaults of max_open_instances and max_address_instances. A refused
// open is logged with its reason ("Open Refused - ..."); the wire carries only the failure.
inline constexpr int32_t kMaxOpenInstances = 256;
inline constexpr int32_t kMaxInstancesPerAddress = 64;
// Closes remembered so that a close asked again under its id (its answer was lost) succeeds.
inline constexpr size_t kRecentCloses = 64;

// A peer not heard from this long is silent: its instances and workers are released as a
// close releases them (the worker answers its read in flight first, the device is freed), by
// a timer every kReleaseCheckMs whether requests come or not. A peer heard from at any time in
// the last kSilentPeerMs keeps them, whichever thread saw the time first.
inline constexpr uint64_t kSilentPeerMs = 5 * 60 * 1000;
// A client-list entry heard from this recently is not dropped to make room for a newcomer.
inline constexpr uint64_t kRecentPeerMs = 60 * 1000;
// An instance whose opener has not named it in a request (a read, an option, a speed test, a
// close, a heartbeat) this long after the open gives its place to an open that finds the
// table or its address's share full: a sender that forged its address never learnt the number.
// The oldest such instance of any address goes when the table is full, of the opener's
// address when its share is full ("Instance Released - ..."); a client that opens and reads
// later keeps its instance as long as nobody needs the place (this project's client names an
// instance in a heartbeat as soon as it is opened, and in every heartbeat).
inline constexpr uint64_t kUnusedInstanceMs = 30 * 1000;
// The release of silent peers' instances runs this often, whether requests come or not.
inline constexpr uint32_t kReleaseCheckMs = 10000;

struct ServerLimits {
  // What one address may take, a bucket each.
  LimitRow unproven_answers{.name = "answer bytes to an address not proven",
                            .burst = kUnprovenAnswerBurst,
                            .refill = kUnprovenAnswerRefill,
                            .refill_ms = 1000,
                            .unit = "bytes"};
  LimitRow misses{.name = "requests naming no instance of the address",
                  .burst = kMissBurst,
                  .refill = 1,
                  .refill_ms = kMissRefillMs};
  LimitRow speed_test_time{.name = "speed-test time",
                           .burst = kSpeedTestBudgetMs,
                           .refill = kSpeedTestBudgetMs,
                           .refill_ms = kSpeedTestBudgetWindowMs,
                           .unit = "ms"};
  TransportLimits transport;  // refused requests and log lines, the transport's own
  // The tables' caps.
  size_t max_clients = kMaxClients;                            // entries of the client list
  size_t max_address_clients = kMaxClientsPerAddress;          // entries of one address in the list
  int32_t max_open_instances = kMaxOpenInstances;              // open instances on the server
  int32_t max_address_instances = kMaxInstancesPerAddress;     // open instances of one address
  int32_t max_speed_tests = kMaxSpeedTests;                    // speed tests running at once
  int32_t max_address_speed_tests = kMaxSpeedTestsPerAddress;  // of one address, at once
  // The release of what peers hold.
  uint64_t silent_peer_ms = kSilentPeerMs;
  uint64_t unused_instance_ms = kUnusedInstanceMs;
  uint32_t release_check_ms = kReleaseCheckMs;
};

}  // namespace ds
