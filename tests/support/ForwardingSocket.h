#pragma once
// ForwardingSocket: a UdpSocket that hands every call on to the socket it wraps, for the tests'
// networks that watch or hold back what a client sends and receives: a test's socket derives
// from it and overrides only the calls it changes.
//   class Socket final : public testing::ForwardingSocket {
//     bool SendTo(...) override { return !down && ForwardingSocket::SendTo(...); }
//   };
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/UdpSocket.h"

namespace ds::testing {

class ForwardingSocket : public UdpSocket {
 public:
  explicit ForwardingSocket(std::unique_ptr<UdpSocket> inner) : FInner(std::move(inner)) {}

  uint16_t Port() const override { return FInner->Port(); }
  int32_t ReceiveBufferBytes() const override { return FInner->ReceiveBufferBytes(); }
  int32_t SendBufferBytes() const override { return FInner->SendBufferBytes(); }
  void Start(UdpReceiveHandler handler) override { FInner->Start(std::move(handler)); }
  void Stop() override { FInner->Stop(); }
  void RequestStop() override { FInner->RequestStop(); }
  bool Running() const override { return FInner->Running(); }
  bool ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t timeout_ms) override {
    return FInner->ReceiveOnCaller(receiver, timeout_ms);
  }
  bool SendTo(const UdpAddress& to, uint32_t from_ip, std::span<const uint8_t> datagram) override {
    return FInner->SendTo(to, from_ip, datagram);
  }
  size_t SendManyTo(const UdpAddress& to, uint32_t from_ip,
                    std::span<const UdpGather> datagrams) override {
    return FInner->SendManyTo(to, from_ip, datagrams);
  }

 private:
  std::unique_ptr<UdpSocket> FInner;
};

}  // namespace ds::testing
