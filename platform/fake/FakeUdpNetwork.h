#pragma once
// FakeUdpNetwork: UDP in memory, for tests and fuzzing. Sockets bind any port not marked
// taken; nothing leaves the process. A test hands a socket datagrams with Deliver, which runs
// the receive handler on the calling thread, and reads back what the socket sent.
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "platform/UdpSocket.h"

namespace ds {

struct FakeUdpDatagram {
  UdpAddress to;
  uint32_t from_ip = 0;
  std::vector<uint8_t> bytes;
};

// Safe from any thread. No datagram reaches a caller in ReceiveOnCaller: a waiting client
// only sends its request and gets nothing back.
class FakeUdpSocket final : public UdpSocket {
 public:
  explicit FakeUdpSocket(uint16_t port) : FPort(port) {}

  uint16_t Port() const override { return FPort; }
  int32_t ReceiveBufferBytes() const override { return kUdpDefaultBufferBytes; }
  int32_t SendBufferBytes() const override { return kUdpDefaultBufferBytes; }
  void Start(UdpReceiveHandler handler) override;
  void Stop() override;
  void RequestStop() override { Stop(); }
  bool Running() const override;
  bool ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t timeout_ms) override;
  bool SendTo(const UdpAddress& to, uint32_t from_ip, std::span<const uint8_t> datagram) override;
  size_t SendManyTo(const UdpAddress& to, uint32_t from_ip,
                    std::span<const UdpGather> datagrams) override;

  // Runs the handler on this thread with datagram as if it came from peer and reached
  // local_ip. False (nothing runs) unless the socket was started and not stopped.
  bool Deliver(const UdpAddress& peer, uint32_t local_ip, std::span<const uint8_t> datagram);
  // Every datagram sent since the last call, in order.
  std::vector<FakeUdpDatagram> TakeSent();

 private:
  const uint16_t FPort;
  mutable std::mutex FLock;  // guards the three fields below; never held while the handler runs
  UdpReceiveHandler FHandler;
  bool FRunning = false;
  std::vector<FakeUdpDatagram> FSent;
};

// Opens FakeUdpSockets. Safe from any thread.
class FakeUdpNetwork final : public UdpNetwork {
 public:
  // Binds the port asked for, or from 40000 on for port 0; a port in taken_ports fails with
  // kCannotBind.
  UdpOpenResult Open(const UdpSocketOptions& options) override;
  // A dotted quad, or "localhost" (127.0.0.1).
  std::optional<uint32_t> Resolve(const std::string& host) override;
  // The socket opened last; null before the first. Owned by whoever opened it.
  FakeUdpSocket* LastSocket();

  std::set<uint16_t> taken_ports;  // set before sockets are opened

 private:
  std::mutex FLock;  // guards the two fields below
  uint16_t FNextPort = 40000;
  FakeUdpSocket* FLastSocket = nullptr;
};

}  // namespace ds
