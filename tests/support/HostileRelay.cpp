/*
 * Runs a relay thread that passes each client request to the server and holds the server's
 * datagrams until an answer's final one arrives. It then sends that answer back with every
 * datagram doubled, the whole set shuffled and partly delayed, mixed with junk from JunkMaker, and
 * thinned by seeded loss. Run owns all of its state on its own thread; only the atomic counters
 * are shared with callers. Packet sizes are remembered by request id, so junk data datagrams can
 * be sized against what the request asked for. RelaySockets supplies the sockets, and its stop
 * descriptor ends the loop.
 */
#include "tests/support/HostileRelay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/Threads.h"
#include "tests/support/RelayWire.h"

namespace ds::testing {

namespace {

using namespace relay_wire;

// Reads a little-endian 32-bit field at byte offset at; the caller keeps at + 4 within d.
int32_t Get32(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{d[at + i]} << (8 * i);
  return static_cast<int32_t>(v);
}
// Writes value little-endian into four bytes that must already exist; the vector is never grown.
void Put32(std::vector<uint8_t>& d, size_t at, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Writes only the low 16 bits of v, little-endian, at at and at + 1; any higher bits are dropped.
void Put16(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = static_cast<uint8_t>(v);
  d[at + 1] = static_cast<uint8_t>(v >> 8);
}

// One datagram bound for the client; stranger picks StrangerFd, so the client sees it come from
// another port.
struct Outgoing {
  std::vector<uint8_t> bytes;
  bool stranger = false;  // sent from the other port
};

// The junk of one class that goes with one datagram of an answer.
class JunkMaker {
 public:
  // The generator is held by reference, so junk draws share one seeded sequence with the relay's
  // shuffle and loss draws; it must outlive the maker.
  JunkMaker(Junk junk, std::mt19937& random) : FJunk(junk), FRandom(random) {}

  // d: a datagram of the server's answer; p: the request's packet size (0: unknown).
  void Make(const std::vector<uint8_t>& d, uint32_t p, std::vector<Outgoing>& out) {
    // A datagram shorter than a header has no id, count and type to copy, so it gets no junk.
    if (d.size() < kHeader) return;
    const int32_t id = Get32(d, 0);
    const int32_t count = Get32(d, 4);
    const int32_t type = Get32(d, 8);
    // Builds a data datagram with this answer's id and count and the given segment. A length below
    // kDataHeader is raised to it, and every byte past the header is random.
    const auto data = [&](uint32_t segment, size_t length) {
      std::vector<uint8_t> j(std::max(length, kDataHeader));
      Put32(j, 0, id);
      Put32(j, 4, count);
      Put32(j, 8, kData);
      Put16(j, 12, segment);
      Scramble(j, kDataHeader);
      out.push_back({std::move(j)});
    };
    // A copy with other bytes after the header it is given.
    const auto scrambled = [&] {
      std::vector<uint8_t> j = d;
      // The header kept depends on the type: a final (kOk) keeps kFinalHeader bytes, a data
      // datagram kDataHeader, anything else only kHeader.
      Scramble(j, type == kOk ? kFinalHeader : type == kData ? kDataHeader : kHeader);
      return j;
    };
    // A segment drawn from 1 to count - 1, or 1 when count is 1 or less. Example: count 5 gives 1
    // + Below(4), so 1 to 4.
    const uint32_t some_segment = count > 1 ? 1 + Below(static_cast<uint32_t>(count - 1)) : 1;
    switch (FJunk) {
      case Junk::kNone:
        return;
      case Junk::kSegmentZero:
        // Each size-based class needs the request's packet size; p = 0 means no request of the
        // expected size was seen for this id, and nothing is added.
        if (p != 0) data(0, p);
        return;
      case Junk::kSegmentAbove33:
        // Half the time a segment from 34 to 97, otherwise 65535, the largest value the 16-bit
        // field holds.
        if (p != 0) data(Below(2) == 0 ? 34 + Below(64) : 65535, p);
        return;
      case Junk::kSegmentIsCount:
        // The count must fit the 16-bit segment field; a count of 0, a negative one or one above
        // 65535 adds nothing.
        if (p != 0 && count > 0 && count <= 65535) data(static_cast<uint32_t>(count), p);
        return;
      case Junk::kDataShort:
        // p is nonzero here, so p - 1 cannot wrap.
        if (p != 0) data(some_segment, p - 1);
        return;
      case Junk::kDataLong:
        if (p != 0) data(some_segment, p + 1);
        return;
      case Junk::kFinalSizeWrong: {
        if (type != kOk || d.size() < kFinalHeader) return;
        // DataSize one more or one less than the bytes carried; and one byte more carried
        // than DataSize says.
        const int32_t carried = static_cast<int32_t>(d.size() - kFinalHeader);
        std::vector<uint8_t> j = scrambled();
        // A payload of zero bytes only gets +1, so DataSize never goes negative. Example: 10
        // carried bytes give 11 or 9 at random.
        Put32(j, 20, Below(2) == 0 || carried == 0 ? carried + 1 : carried - 1);
        out.push_back({std::move(j)});
        std::vector<uint8_t> longer = scrambled();
        longer.push_back(0x5A);
        out.push_back({std::move(longer)});
        return;
      }
      case Junk::kFailure: {
        // A header-only datagram: the answer's id, a count of 1 and type kFailed.
        std::vector<uint8_t> j(kHeader);
        Put32(j, 0, id);
        Put32(j, 4, 1);
        Put32(j, 8, kFailed);
        out.push_back({std::move(j)});
        return;
      }
      case Junk::kUnknownType: {
        // Below(5) picks one of these five type values uniformly.
        static constexpr int32_t kTypes[] = {3, 5, 7, -1, 1000};
        std::vector<uint8_t> j = scrambled();
        Put32(j, 8, kTypes[Below(5)]);
        out.push_back({std::move(j)});
        return;
      }
      case Junk::kOtherReqId: {
        static constexpr int32_t kShift[] = {-1, -7, 1000, 0x40000000};
        std::vector<uint8_t> j = scrambled();
        // The shift is added in unsigned arithmetic, so the id wraps instead of overflowing.
        // Example: id 5 with -1 becomes 4.
        Put32(j, 0, static_cast<int32_t>(static_cast<uint32_t>(id) + kShift[Below(4)]));
        out.push_back({std::move(j)});
        return;
      }
      case Junk::kRunts:
        // An empty datagram, then a prefix of 1 to kHeader - 1 bytes of the real one; d holds at
        // least kHeader bytes, so the prefix stays inside it.
        out.push_back({{}});
        out.push_back({std::vector<uint8_t>(d.begin(), d.begin() + 1 + Below(kHeader - 1))});
        return;
      case Junk::kBadCount: {
        // Zero, minus one and the most negative 32-bit value.
        static constexpr int32_t kCounts[] = {0, -1, std::numeric_limits<int32_t>::min()};
        std::vector<uint8_t> j = scrambled();
        Put32(j, 4, kCounts[Below(3)]);
        out.push_back({std::move(j)});
        return;
      }
      case Junk::kOtherPort:
        // The answer's datagram with its body scrambled, sent from the stranger socket.
        out.push_back({scrambled(), true});
        return;
    }
  }

 private:
  // Uniform in 0 to n - 1; n must be at least 1, which every caller here meets with a positive
  // constant or a guarded count.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(FRandom); }
  void Scramble(std::vector<uint8_t>& j, size_t from) {
    // Overwrites the bytes from from to the end with generator output; a from at or past the size
    // changes nothing.
    for (size_t i = from; i < j.size(); ++i) j[i] = static_cast<uint8_t>(FRandom());
  }

  const Junk FJunk;
  std::mt19937& FRandom;
};

}  // namespace

std::string_view JunkName(Junk junk) {
  switch (junk) {
    case Junk::kNone:
      return "shuffled and duplicated";
    case Junk::kSegmentZero:
      return "segment 0";
    case Junk::kSegmentAbove33:
      return "segment above 33";
    case Junk::kSegmentIsCount:
      return "segment = packet count";
    case Junk::kDataShort:
      return "data one byte short";
    case Junk::kDataLong:
      return "data one byte over";
    case Junk::kFinalSizeWrong:
      return "final with wrong DataSize";
    case Junk::kFailure:
      return "failure datagram";
    case Junk::kUnknownType:
      return "unknown types";
    case Junk::kOtherReqId:
      return "other request ids";
    case Junk::kRunts:
      return "runts and empty";
    case Junk::kBadCount:
      return "packet count 0 or negative";
    case Junk::kOtherPort:
      return "other bytes from another port";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}

HostileRelay::HostileRelay(uint16_t server_port, Junk junk, double loss, uint32_t seed)
    : FJunk(junk), FLoss(loss), FSockets(server_port, kBufferBytes, /*stranger=*/true) {
  // The thread starts only when the sockets opened, so a failed relay stays idle. The stranger
  // socket is what kOtherPort sends from.
  if (FSockets.Ok()) FSockets.Start([this, seed] { Run(seed); });
}

HostileRelay::~HostileRelay() = default;

void HostileRelay::Run(uint32_t seed) {
  NameCurrentThread("Hostile Relay");
  std::mt19937 random(seed);
  // One Bernoulli draw per datagram, for requests, answer copies and junk alike.
  std::bernoulli_distribution lose(FLoss);
  JunkMaker maker(FJunk, random);
  std::vector<uint8_t> buffer(kDatagramBytes);
  const sockaddr_in& server = FSockets.Server();
  sockaddr_in client{};
  bool client_known = false;
  std::unordered_map<int32_t, uint32_t> packet_sizes;  // request id -> its packet size
  std::vector<std::vector<uint8_t>> held;              // the answer being gathered

  const auto send = [&](int fd, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    // A full buffer loses the datagram, as a network would.
    [[maybe_unused]] const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0,
                                                reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  // Sends the held answer: every datagram twice, the junk beside it, all shuffled.
  const auto flush = [&] {
    if (held.empty()) return;
    std::vector<Outgoing> out;
    for (const auto& d : held) {
      out.push_back({d});
      out.push_back({d});
      const size_t before = out.size();
      // A datagram under four bytes has no id to look up and gets p = 0.
      const auto p = d.size() >= 4 ? packet_sizes.find(Get32(d, 0)) : packet_sizes.end();
      maker.Make(d, p != packet_sizes.end() ? p->second : 0, out);
      // Counts only what the maker added after the two copies.
      FInjected += out.size() - before;
    }
    held.clear();
    ++FAnswers;
    std::shuffle(out.begin(), out.end(), random);
    // Part of the answer lingers on the way: what follows a random point comes a little
    // later.
    const size_t linger = std::uniform_int_distribution<size_t>(0, out.size())(random);
    for (size_t i = 0; i < out.size(); ++i) {
      const Outgoing& o = out[i];
      if (i == linger && i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Loss is drawn after the shuffle, on each copy and each junk datagram separately.
      if (lose(random)) {
        ++FDropped;
        continue;
      }
      // Before any request has come, there is no address to send to, so the datagrams are
      // discarded; the answer is still counted.
      if (client_known)
        send(o.stranger ? FSockets.StrangerFd() : FSockets.ClientFd(), client, o.bytes);
    }
  };

  for (;;) {
    pollfd fds[3] = {{FSockets.ClientFd(), POLLIN, 0},
                     {FSockets.ServerFd(), POLLIN, 0},
                     {FSockets.StopFd(), POLLIN, 0}};
    // An answer whose final datagram does not come goes out as it is after a while.
    const int ready = ::poll(fds, 3, held.empty() ? -1 : 20);
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (ready < 0) continue;
    if (fds[2].revents != 0) return;
    if (ready == 0) flush();
    if (fds[0].revents != 0) {
      // Drains every waiting request; the loop ends only when recvfrom reports an error.
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(FSockets.ClientFd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        // The latest sender becomes the client that answers go to.
        client = from;
        client_known = true;
        std::vector<uint8_t> request(buffer.begin(), buffer.begin() + n);
        // Only a datagram of exactly kRequestBytes is read as a request: its id at offset 0 and
        // its packet size at offset 8 are remembered.
        if (request.size() == kRequestBytes) {
          // The map is cleared whole once it holds more than 4096 ids, which bounds it; answers to
          // forgotten ids then get no size-based junk.
          if (packet_sizes.size() > 4096) packet_sizes.clear();
          packet_sizes[Get32(request, 0)] = static_cast<uint32_t>(Get32(request, 8));
        }
        if (lose(random)) {
          ++FDropped;
          continue;
        }
        // Requests go out of the server-facing socket unchanged, unless dropped by loss.
        send(FSockets.ServerFd(), server, request);
      }
    }
    if (fds[1].revents != 0) {
      for (;;) {
        const ssize_t n = ::recv(FSockets.ServerFd(), buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        held.emplace_back(buffer.begin(), buffer.begin() + n);
        // The server sends an answer's final (or only) datagram last.
        if (n < static_cast<ssize_t>(kHeader) || Get32(held.back(), 8) != kData) flush();
      }
    }
  }
}

}  // namespace ds::testing
