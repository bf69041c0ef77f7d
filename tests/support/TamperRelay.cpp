#include "tests/support/TamperRelay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/Threads.h"
#include "tests/support/RelayWire.h"

namespace ds::testing {

namespace {

using namespace relay_wire;
constexpr uint16_t kHandshake = 4;
constexpr std::string_view kAskPrefix = "DSSealAsked@";
constexpr std::string_view kPlainPrefix = "DSClientTag@";

using Datagram = std::vector<uint8_t>;

uint32_t Get32(const Datagram& d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{d[at + i]} << (8 * i);
  return v;
}
void Put32(Datagram& d, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Flips one bit of payload byte x of the answer; false when no datagram carries it.
bool FlipPayloadByte(std::vector<Datagram>& answer, size_t x) {
  size_t e = 0;
  for (const Datagram& d : answer)
    if (d.size() >= kDataHeader && Get32(d, 8) == kData) e = d.size() - kDataHeader;
  for (Datagram& d : answer) {
    if (d.size() < kHeader) continue;
    const uint32_t type = Get32(d, 8);
    if (type == kData && d.size() >= kDataHeader) {
      const size_t k = static_cast<size_t>(d[12]) | static_cast<size_t>(d[13]) << 8;
      const size_t start = (k - 1) * e;
      if (k >= 1 && x >= start && x < start + e) {
        d[kDataHeader + x - start] ^= 0x01;
        return true;
      }
    } else if (type == kOk && d.size() >= kFinalHeader) {
      const size_t start = (Get32(d, 4) - 1) * e;
      if (x >= start && x < start + (d.size() - kFinalHeader)) {
        d[kFinalHeader + x - start] ^= 0x01;
        return true;
      }
    }
  }
  return false;
}

// Adds 1 to the int32 at the start of the answer's payload; false when no datagram carries it
// whole.
bool BumpFirstValue(std::vector<Datagram>& answer) {
  for (Datagram& d : answer) {
    if (d.size() < kHeader) continue;
    const uint32_t type = Get32(d, 8);
    size_t at = 0;
    if (type == kData && d.size() >= kDataHeader + 4 && (d[12] | d[13] << 8) == 1) {
      at = kDataHeader;
    } else if (type == kOk && d.size() >= kFinalHeader + 4 && Get32(d, 4) == 1) {
      at = kFinalHeader;
    }
    if (at != 0) {
      Put32(d, at, Get32(d, at) + 1);
      return true;
    }
  }
  return false;
}

// The payload's length as the final datagram gives it; 0 without one.
size_t PayloadSize(const std::vector<Datagram>& answer) {
  for (const Datagram& d : answer) {
    if (d.size() >= kFinalHeader && Get32(d, 8) == kOk) {
      const uint32_t compressed = Get32(d, 16) & 0x7FFFFFFFu;
      return compressed != 0 ? compressed : Get32(d, 12);
    }
  }
  return 0;
}

}  // namespace

TamperRelay::TamperRelay(uint16_t server_port, Tamper tamper, uint16_t req_type)
    : FTamper(tamper), FReqType(req_type), FSockets(server_port, kBufferBytes) {
  if (FSockets.Ok()) FSockets.Start([this] { Run(); });
}

TamperRelay::~TamperRelay() = default;

std::vector<std::vector<uint8_t>> TamperRelay::Requests() const {
  std::lock_guard lock(FLogLock);
  return FRequests;
}

void TamperRelay::Run() {
  NameCurrentThread("Tamper Relay");
  std::vector<uint8_t> buffer(kDatagramBytes);
  const sockaddr_in& server = FSockets.Server();
  sockaddr_in client{};
  bool client_known = false;
  std::map<uint32_t, uint16_t> types;              // request id -> request type
  std::map<uint32_t, std::vector<Datagram>> held;  // answers being gathered, by request id
  std::vector<Datagram> previous;                  // the last genuine answer of the type
  uint64_t answers = 0;                            // answers of the type seen

  const auto send = [&](int fd, const sockaddr_in& to, const Datagram& bytes) {
    [[maybe_unused]] const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0,
                                                reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  const auto flush = [&](uint32_t id) {
    std::vector<Datagram> answer = std::move(held[id]);
    held.erase(id);
    const auto type = types.find(id);
    const bool ours = type != types.end() && type->second == FReqType && PayloadSize(answer) > 0;
    if (ours && FTamper != Tamper::kNone && FTamper != Tamper::kStripSealAsk) {
      const std::vector<Datagram> genuine = answer;
      bool altered = false;
      // Every other answer of the type: the first try of a request is altered, the try after
      // it gets the genuine answer.
      if (++answers % 2 == 0 || FAlterEvery.load()) {
        const size_t d = PayloadSize(answer);
        switch (FTamper) {
          case Tamper::kSwap:
            if (!previous.empty()) {
              answer = previous;
              for (Datagram& g : answer) Put32(g, 0, id);
              altered = true;
            }
            break;
          case Tamper::kFlipFirst:
            altered = FlipPayloadByte(answer, 0);
            break;
          case Tamper::kFlipMiddle:
            altered = FlipPayloadByte(answer, d / 2);
            break;
          case Tamper::kFlipLast:
            altered = FlipPayloadByte(answer, d - 1);
            break;
          case Tamper::kBumpValue:
            altered = BumpFirstValue(answer);
            break;
          case Tamper::kFlipHeader:
            for (Datagram& g : answer) {
              if (g.size() >= kFinalHeader && Get32(g, 8) == kOk) {
                g[12] ^= 0x01;
                altered = true;
              }
            }
            break;
          default:
            break;
        }
        if (altered) ++FTampered;
      }
      // A swap hands on the last answer that went through whole.
      if (!altered) previous = genuine;
    }
    if (client_known)
      for (const Datagram& g : answer) send(FSockets.ClientFd(), client, g);
  };

  for (;;) {
    pollfd fds[3] = {{FSockets.ClientFd(), POLLIN, 0},
                     {FSockets.ServerFd(), POLLIN, 0},
                     {FSockets.StopFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(FSockets.ClientFd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        client = from;
        client_known = true;
        Datagram request(buffer.begin(), buffer.begin() + n);
        if (request.size() == kRequestBytes) {
          const uint16_t type = static_cast<uint16_t>(request[4] | request[5] << 8);
          if (types.size() > 4096) types.clear();
          types[Get32(request, 0)] = type;
          if (type == kHandshake && FTamper == Tamper::kStripSealAsk) {
            const auto at =
                std::search(request.begin(), request.end(), kAskPrefix.begin(), kAskPrefix.end());
            if (at != request.end()) {
              std::copy(kPlainPrefix.begin(), kPlainPrefix.end(), at);
              ++FTampered;
            }
          }
          std::lock_guard lock(FLogLock);
          FRequests.emplace_back(request.begin() + 4, request.end());
        }
        send(FSockets.ServerFd(), server, request);
      }
    }
    if (fds[1].revents != 0) {
      for (;;) {
        const ssize_t n = ::recv(FSockets.ServerFd(), buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        Datagram d(buffer.begin(), buffer.begin() + n);
        if (d.size() < kHeader) continue;
        const uint32_t id = Get32(d, 0);
        const bool last = Get32(d, 8) != kData;
        held[id].push_back(std::move(d));
        // The server sends an answer's final (or only) datagram last.
        if (last) flush(id);
      }
    }
  }
}

}  // namespace ds::testing
