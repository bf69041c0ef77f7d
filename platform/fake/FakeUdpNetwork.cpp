/*
 * Keeps UDP sockets in memory. Open hands out FakeUdpSocket objects on requested or consecutive
 * ports. SendTo and SendManyTo record outgoing datagrams for TakeSent, and Deliver feeds incoming
 * ones to the handler set by Start. Each socket's mutex guards its handler, running flag and sent
 * list.
 */
#include "platform/fake/FakeUdpNetwork.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/WinError.h"

namespace ds {

void FakeUdpSocket::Start(UdpReceiveHandler handler) {
  std::scoped_lock lock(FLock);
  // A second Start while running keeps the first handler.
  if (FRunning) return;
  FHandler = std::move(handler);
  FRunning = true;
}

void FakeUdpSocket::Stop() {
  std::scoped_lock lock(FLock);
  FRunning = false;
}

bool FakeUdpSocket::Running() const {
  std::scoped_lock lock(FLock);
  return FRunning;
}

// Begin and Done run with no datagram in between, so a waiting caller always receives nothing.
bool FakeUdpSocket::ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t) {
  if (!receiver.Begin()) return false;
  return receiver.Done();
}

bool FakeUdpSocket::SendTo(const UdpAddress& to, uint32_t from_ip,
                           std::span<const uint8_t> datagram) {
  std::scoped_lock lock(FLock);
  FSent.push_back({to, from_ip, {datagram.begin(), datagram.end()}});
  return true;
}

size_t FakeUdpSocket::SendManyTo(const UdpAddress& to, uint32_t from_ip,
                                 std::span<const UdpGather> datagrams) {
  std::scoped_lock lock(FLock);
  for (const UdpGather& d : datagrams) {
    FakeUdpDatagram sent{to, from_ip, {}};
    sent.bytes.reserve(d.Size());
    // The pieces of each gather are joined into one recorded datagram.
    for (const auto& piece : d.pieces)
      sent.bytes.insert(sent.bytes.end(), piece.begin(), piece.end());
    FSent.push_back(std::move(sent));
  }
  return datagrams.size();
}

bool FakeUdpSocket::Deliver(const UdpAddress& peer, uint32_t local_ip,
                            std::span<const uint8_t> datagram) {
  UdpReceiveHandler handler;
  {
    std::scoped_lock lock(FLock);
    if (!FRunning) return false;
    // The handler is copied under the lock and run outside it, so it can call SendTo on this
    // socket without deadlock.
    handler = FHandler;
  }
  handler(UdpBinding{this, peer, local_ip}, datagram);
  return true;
}

std::vector<FakeUdpDatagram> FakeUdpSocket::TakeSent() {
  std::scoped_lock lock(FLock);
  return std::exchange(FSent, {});
}

UdpOpenResult FakeUdpNetwork::Open(const UdpSocketOptions& options) {
  std::scoped_lock lock(FLock);
  // Port 0 takes the next counter value, which advances even when that port turns out taken. Only
  // taken_ports are refused; ports opened earlier are not.
  const uint16_t port = options.port != 0 ? options.port : FNextPort++;
  if (taken_ports.contains(port)) {
    return {nullptr, UdpBindError::kCannotBind,
            Status(kErrorBusy, fmt::format("UDP port {}: bind failed: taken", port))};
  }
  auto socket = std::make_unique<FakeUdpSocket>(port);
  FLastSocket = socket.get();
  return {std::move(socket), UdpBindError::kNone, Status::Ok()};
}

std::optional<uint32_t> FakeUdpNetwork::Resolve(const std::string& host) {
  if (host == "localhost") return 0x7F000001;
  return IpFromText(host);
}

FakeUdpSocket* FakeUdpNetwork::LastSocket() {
  std::scoped_lock lock(FLock);
  return FLastSocket;
}

}  // namespace ds
