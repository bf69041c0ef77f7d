#pragma once
// The UDP socket layer on Linux: an AF_INET datagram socket with IP_PKTINFO, large kernel
// buffers, a receive thread (poll on the socket and an eventfd that Stop writes, recvmmsg)
// and batched sends (sendmmsg).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"
#include "platform/UniqueFd.h"

namespace ds {

// Datagrams taken from the kernel per receive call, and sent per send call.
inline constexpr unsigned kUdpReceiveBatch = 8;
inline constexpr unsigned kUdpSendBatch = 64;
// Longest a send waits for room in a full send buffer before it fails.
inline constexpr int kUdpSendTimeoutMs = 2000;
// Datagrams a receiving caller leaves to the receive thread, at most.
inline constexpr size_t kUdpDeferredMax = 8;
// The host's reports on datagrams sent earlier (ICMP errors) taken at one look, at most.
inline constexpr int kUdpReportsMax = 16;
// While callers receive, the receive thread looks at the socket again after this long.
inline constexpr int kUdpParkMs = 20;
// A receiver about to sleep (the receive thread, or a caller) may first keep looking at the
// socket for up to this long: on loopback or a fast network, waking a sleeping thread is a
// large part of a read's time.
inline constexpr int kUdpSpinUs = 100;

// Whether a receiver looks at the socket before it sleeps: a score of its recent waits, one
// up for each that ended with a datagram within kUdpSpinUs and four down for each longer one,
// so it looks only while about four waits in five are that short (an idle socket, or a peer
// that answers slowly, costs no looking).
class UdpSpinJudge {
 public:
  bool Spins() const { return FScore >= kOn; }
  void Waited(bool within_spin) {
    FScore = within_spin ? std::min(FScore + 1, kMax) : std::max(FScore - 4, 0);
  }

 private:
  static constexpr int kOn = 4, kMax = 16;
  int FScore = 0;
};

// The receive side has one owner at a time, the receive thread or a caller receiving on its
// own thread (ReceiveOnCaller); the turn is handed over under FTurnLock, and the owner uses
// the one set of receive buffers. While callers receive, the receive thread parks: it stops
// watching the socket and looks again now and then, so a stream of requests does not wake it.
class LinuxUdpSocket final : public UdpSocket {
 public:
  // Takes ownership of the bound socket fd and the eventfd wake_fd.
  LinuxUdpSocket(UniqueFd fd, UniqueFd wake_fd, uint16_t port, std::string thread_name);
  ~LinuxUdpSocket() override;
  LinuxUdpSocket(const LinuxUdpSocket&) = delete;
  LinuxUdpSocket& operator=(const LinuxUdpSocket&) = delete;

  uint16_t Port() const override { return FPort; }
  int32_t ReceiveBufferBytes() const override;
  int32_t SendBufferBytes() const override;
  void Start(UdpReceiveHandler handler) override;
  void Stop() override;
  void RequestStop() override;
  bool Running() const override { return FRunning.load(); }
  bool ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t timeout_ms) override;
  bool SendTo(const UdpAddress& to, uint32_t from_ip, std::span<const uint8_t> datagram) override;
  size_t SendManyTo(const UdpAddress& to, uint32_t from_ip,
                    std::span<const UdpGather> datagrams) override;

 private:
  struct Batch;
  struct Deferred {
    UdpBinding binding;
    std::vector<uint8_t> bytes;
  };

  void ReceiveLoop();
  bool Dispatch(const UdpBinding& binding, std::span<const uint8_t> datagram);
  // Takes one batch without waiting and hands it to receiver, or to the handler when
  // receiver is null (go_on turns false when the loop should end). Returns how many
  // datagrams it took. The caller owns the receive side.
  int ReceiveBatch(UdpCallerReceiver* receiver, bool& go_on);
  // Takes the host's pending reports on datagrams sent earlier (the socket's error queue),
  // telling receiver of each port unreachable; with receiver null they are let go. The
  // caller owns the receive side.
  void TakeReports(UdpCallerReceiver* receiver);
  void Defer(const UdpBinding& binding, std::span<const uint8_t> datagram);
  void RunDeferred();
  void Wake();

  const UniqueFd FFd;
  const UniqueFd FWakeFd;
  const uint16_t FPort;
  const std::string FThreadName;
  std::mutex FOwnerLock;       // guards FThread and FHandler against concurrent Start/Stop
  std::thread FThread;         // the receive loop; joined by Stop
  UdpReceiveHandler FHandler;  // written before the thread starts, read only by it
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FNoSendmmsg{false};        // the kernel refused sendmmsg once
  std::atomic<std::thread::id> FLoopThread{};  // the receive thread while it runs

  std::mutex FTurnLock;                  // guards the three fields below; taken after FOwnerLock
  std::condition_variable FTurnChanged;  // a caller waits here for the turn
  bool FLoopDraining = false;            // the receive thread is taking datagrams
  bool FCallerReceiving = false;         // a caller owns the receive side
  UdpSpinJudge FCallerSpin;              // the waits of callers, used by the owner of the turn
  std::vector<Deferred> FDeferred;
  std::atomic<bool> FHasDeferred{false};  // FDeferred holds datagrams (written under FTurnLock)
  std::unique_ptr<Batch> FBatch;          // the receive buffers, used by the owner of the turn
};

class LinuxUdpNetwork final : public UdpNetwork {
 public:
  UdpOpenResult Open(const UdpSocketOptions& options) override;
  std::optional<uint32_t> Resolve(const std::string& host) override;
};

}  // namespace ds
