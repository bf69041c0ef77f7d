#pragma once
// RelayWire: the wire's figures the test relays take datagrams apart with, written here from
// the wire's description, apart from the code under test.
#include <cstddef>
#include <cstdint>

namespace ds::testing::relay_wire {

constexpr size_t kDatagramBytes = 65536;
constexpr int kBufferBytes = 16 << 20;
// Answer packet types.
constexpr int32_t kFailed = 0;
constexpr int32_t kOk = 1;
constexpr int32_t kData = 2;
// Header sizes: every answer datagram, a data datagram, the final datagram.
constexpr size_t kHeader = 12;
constexpr size_t kDataHeader = 14;
constexpr size_t kFinalHeader = 28;
// A request datagram.
constexpr size_t kRequestBytes = 272;

}  // namespace ds::testing::relay_wire
