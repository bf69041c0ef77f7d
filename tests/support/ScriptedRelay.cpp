#include "tests/support/ScriptedRelay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "platform/Threads.h"
#include "tests/support/RelayWire.h"

namespace ds::testing {

namespace {

using namespace relay_wire;

uint32_t Get32(std::span<const uint8_t> d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{d[at + i]} << (8 * i);
  return v;
}
void Put32(ScriptedRelay::Datagram& d, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int32_t ScriptedRelay::Request::First() const {
  return data.size() < 4 ? 0 : static_cast<int32_t>(Get32(data, 0));
}

ScriptedRelay::Datagram ScriptedRelay::OkDatagram(int32_t id, std::span<const uint8_t> payload) {
  Datagram d(kFinalHeader + payload.size(), 0);
  Put32(d, 0, static_cast<uint32_t>(id));
  Put32(d, 4, 1);  // one datagram
  Put32(d, 8, kOk);
  Put32(d, 12, static_cast<uint32_t>(payload.size()));  // TotalDataSize
  Put32(d, 20, static_cast<uint32_t>(payload.size()));  // DataSize
  std::copy(payload.begin(), payload.end(), d.begin() + kFinalHeader);
  return d;
}

ScriptedRelay::Datagram ScriptedRelay::FailedDatagram(int32_t id) {
  Datagram d(kHeader, 0);
  Put32(d, 0, static_cast<uint32_t>(id));
  Put32(d, 4, 1);
  Put32(d, 8, kFailed);
  return d;
}

ScriptedRelay::ScriptedRelay(uint16_t server_port, OnRequest on_request, OnAnswer on_answer)
    : FOnRequest(std::move(on_request)),
      FOnAnswer(std::move(on_answer)),
      FSockets(server_port, kBufferBytes) {
  if (FSockets.Ok()) FSockets.Start([this] { Run(); });
}

ScriptedRelay::~ScriptedRelay() = default;

void ScriptedRelay::Run() {
  NameCurrentThread("Scripted Relay");
  std::vector<uint8_t> buffer(kDatagramBytes);
  const sockaddr_in& server = FSockets.Server();
  sockaddr_in client{};
  bool client_known = false;
  std::map<uint32_t, uint16_t> types;  // request id -> request type
  const auto send = [](int fd, const sockaddr_in& to, const Datagram& bytes) {
    [[maybe_unused]] const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0,
                                                reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  for (;;) {
    pollfd fds[3] = {{FSockets.ClientFd(), POLLIN, 0},
                     {FSockets.ServerFd(), POLLIN, 0},
                     {FSockets.StopFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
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
        const Datagram datagram(buffer.begin(), buffer.begin() + n);
        Verdict verdict;
        if (datagram.size() == kRequestBytes) {
          Request request;
          request.id = static_cast<int32_t>(Get32(datagram, 0));
          request.type = static_cast<uint16_t>(datagram[4] | datagram[5] << 8);
          const size_t size = std::min<size_t>(datagram[6] | datagram[7] << 8, 256);
          request.data = std::span<const uint8_t>(datagram).subspan(16, size);
          if (types.size() > 4096) types.clear();
          types[static_cast<uint32_t>(request.id)] = request.type;
          verdict = FOnRequest(request);
        }
        switch (verdict.kind) {
          case Verdict::Kind::kForward:
            if (verdict.data_size >= 0 && datagram.size() == kRequestBytes) {
              Datagram cut = datagram;
              cut[6] = static_cast<uint8_t>(verdict.data_size & 0xFF);
              cut[7] = static_cast<uint8_t>(verdict.data_size >> 8);
              send(FSockets.ServerFd(), server, cut);
            } else {
              send(FSockets.ServerFd(), server, datagram);
            }
            break;
          case Verdict::Kind::kDrop:
            break;
          case Verdict::Kind::kAnswer:
            for (const Datagram& d : verdict.answer) send(FSockets.ClientFd(), client, d);
            break;
        }
      }
    }
    if (fds[1].revents != 0) {
      for (;;) {
        const ssize_t n = ::recv(FSockets.ServerFd(), buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        Datagram d(buffer.begin(), buffer.begin() + n);
        if (d.size() >= kHeader && FOnAnswer) {
          const auto type = types.find(Get32(d, 0));
          if (type != types.end()) FOnAnswer(type->second, d);
        }
        if (client_known) send(FSockets.ClientFd(), client, d);
      }
    }
  }
}

}  // namespace ds::testing
