#pragma once
// UdpSocket: the UDP endpoint of the stream service, bound on every local IPv4 address, with
// one receive thread that hands each datagram to a handler; answers leave from the address the
// request reached. Addresses are IPv4, a 32-bit number in host byte order (127.0.0.1 =
// 0x7F000001). Start and Stop: the owner, one thread at a time; sends: any thread.
//   socket->Start([&](const UdpBinding& from, std::span<const uint8_t> datagram) { ... });
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ds {

struct UdpAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const UdpAddress&) const = default;
};

// "127.0.0.1".
std::string IpToText(uint32_t ip);
// A dotted quad ("10.0.0.5"); nullopt for anything else, host names included.
std::optional<uint32_t> IpFromText(std::string_view text);

class UdpSocket;

// Where a datagram came from and the local address it reached: what an answer needs.
struct UdpBinding {
  UdpSocket* socket = nullptr;  // the socket it came in on; not owned
  UdpAddress peer;              // the sender
  uint32_t local_ip = 0;        // the local address it reached; 0 when unknown

  // Sends datagram to the peer from the local address. False when it could not be sent.
  bool Send(std::span<const uint8_t> datagram) const;
};

// One datagram to send, gathered in order from up to three pieces (a header, a slice of a
// payload, filler), so that answers go out without being copied together first.
struct UdpGather {
  std::array<std::span<const uint8_t>, 3> pieces{};
  UdpGather() = default;
  UdpGather(std::span<const uint8_t> a, std::span<const uint8_t> b = {},
            std::span<const uint8_t> c = {})
      : pieces{a, b, c} {}
  size_t Size() const { return pieces[0].size() + pieces[1].size() + pieces[2].size(); }
};

// Called on the receive thread for every datagram, empty ones included. The bytes are valid
// only during the call.
using UdpReceiveHandler =
    std::function<void(const UdpBinding& binding, std::span<const uint8_t> datagram)>;

// Where a caller wants the next datagram put: its first head_size bytes into the socket's own
// buffer (for the caller to check), the next body.size() bytes straight into body, anything
// beyond into the socket's own buffer again. No byte lands outside these.
struct UdpReceivePlace {
  size_t head_size = 0;
  std::span<uint8_t> body;
};

// A caller that takes datagrams on its own thread (UdpSocket::ReceiveOnCaller). Every call
// comes on that thread, one at a time.
//
// The kernel writes a datagram into its place before anyone looks at it, so a place's body
// may receive any datagram at all: plan only bytes that are not needed yet, and hand none of
// them on before ReceiveOnCaller returns. Within one batch every Placed call comes before
// any Received call, so a datagram that Received copies somewhere cannot spoil the bytes of
// one that is still to be looked at.
class UdpCallerReceiver {
 public:
  virtual ~UdpCallerReceiver() = default;
  // The receive side is the caller's now: send the request whose answer is awaited. False
  // ends the receiving at once.
  virtual bool Begin() = 0;
  // Fills up to places.size() places for the next datagrams, in the order they will be taken;
  // returns how many. Datagrams beyond them go whole into the socket's own buffers.
  virtual size_t Plan(std::span<UdpReceivePlace> places) = 0;
  // A datagram taken into places[index]: head holds its first bytes (at most head_size),
  // length is its whole length. True takes it as it lies. False leaves it to the socket,
  // which gathers it whole into its own buffer and hands it to Received.
  virtual bool Placed(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
                      size_t length) = 0;
  // Any other datagram, whole, empty ones included. False: not the caller's; the receive
  // thread's handler gets it once the caller is done (a few are kept; beyond them the
  // datagram is dropped, as a full socket buffer would).
  virtual bool Received(const UdpBinding& binding, std::span<const uint8_t> datagram) = 0;
  // The peer's host reported that a datagram sent to peer found no socket on its port (ICMP
  // port unreachable from the peer's own address), on a socket opened with
  // report_unreachable; the same report from any other host is no word of the peer's and
  // does not come here. Nothing that was sent there since can be answered from that port
  // unless a socket is bound to it again. quoted holds the first bytes of the datagram the
  // report is about, as far as the report carried them (none when it quoted the UDP header
  // only): a report may come late, about a datagram sent long before.
  virtual void Unreachable(const UdpAddress& peer, std::span<const uint8_t> quoted) {}
  // True once the caller has what it waits for, or has given up waiting.
  virtual bool Done() = 0;
  // The longest the socket waits for the next datagram before asking Done() again, in
  // microseconds: a caller whose Done() turns true with time (its own deadline) keeps it
  // short.
  virtual uint32_t WakeAfterUs() { return UINT32_MAX; }
};

// Largest datagram the receive loop delivers whole (larger than any UDP payload over IPv4).
inline constexpr size_t kUdpReceiveCapacity = 65536;
// Buffer size asked of the kernel for each direction unless the options say otherwise.
inline constexpr int32_t kUdpDefaultBufferBytes = 4 << 20;

struct UdpSocketOptions {
  uint16_t port = 0;     // 0: the system chooses
  uint32_t bind_ip = 0;  // 0: every local address
  int32_t receive_buffer_bytes = kUdpDefaultBufferBytes;
  int32_t send_buffer_bytes = kUdpDefaultBufferBytes;
  std::string thread_name;  // the receive thread's name (the system keeps 15 characters)
  // The host's "port unreachable" for a datagram sent from this socket reaches a receiving
  // caller (UdpCallerReceiver::Unreachable); a client's socket, which has one peer.
  bool report_unreachable = false;
};

// One socket serves one server or one client: it is bound to a port on every local IPv4
// address, has large kernel buffers so that a burst of answer datagrams is not lost, and runs
// one named receive thread that hands every datagram, with its sender and the local address it
// reached, to a handler (a caller that waits for an answer may take the datagrams on its own
// thread meanwhile: ReceiveOnCaller). Answers given through that binding leave from the address
// the request reached, so a multi-homed host answers from the address the client wrote to.
// Sends are batched where the kernel offers it.
//
// A bound socket. Start and Stop belong to the owner, one thread at a time; the send calls
// are safe from any thread, also while the receive loop runs.
class UdpSocket {
 public:
  // The destructor stops the receive loop. It must not run on the receive thread.
  virtual ~UdpSocket() = default;

  // The bound port.
  virtual uint16_t Port() const = 0;
  // The buffer sizes the kernel granted, in bytes as it reports them.
  virtual int32_t ReceiveBufferBytes() const = 0;
  virtual int32_t SendBufferBytes() const = 0;

  // Starts the receive thread; it calls handler for each datagram until Stop. A handler that
  // raises is caught and the loop goes on. Calling Start on a running socket does nothing.
  virtual void Start(UdpReceiveHandler handler) = 0;
  // Stops the receive thread and waits for it, so no handler runs once it returns. Returns
  // at once when the loop does not run. Called on the receive thread itself (from the
  // handler), it only asks the loop to end after the handler returns.
  virtual void Stop() = 0;
  // Asks the receive loop to end after the datagram it is handling, without waiting.
  virtual void RequestStop() = 0;
  // True while the receive loop runs.
  virtual bool Running() const = 0;

  // Takes datagrams on the calling thread until receiver.Done() or timeout_ms passed, so an
  // answer reaches the caller without a hand-over between threads; meanwhile the receive
  // thread takes none (it waits for its turn). One caller at a time; a second waits for the
  // first. Once the time is up, datagrams that are in already are still taken (one look
  // without waiting). Returns receiver.Done() at the end, false when Begin refused.
  virtual bool ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t timeout_ms) = 0;

  // Sends one datagram to `to`, from local address from_ip (0: the system chooses). False
  // when it could not be sent.
  virtual bool SendTo(const UdpAddress& to, uint32_t from_ip,
                      std::span<const uint8_t> datagram) = 0;
  // Sends the datagrams in order, as few system calls as the kernel allows; returns how many
  // were sent (the first failure ends the batch).
  virtual size_t SendManyTo(const UdpAddress& to, uint32_t from_ip,
                            std::span<const UdpGather> datagrams) = 0;
};

enum class UdpBindError {
  kNone,
  kCannotBind,  // the port is in use or not allowed to this process
  kFailed,      // any other failure (no socket, bad options)
};

struct UdpOpenResult {
  std::unique_ptr<UdpSocket> socket;  // null unless error is kNone
  UdpBindError error = UdpBindError::kNone;
  Status status;
};

// Makes sockets and resolves host names. The Linux implementation holds no state.
class UdpNetwork {
 public:
  virtual ~UdpNetwork() = default;
  // Makes a socket and binds it; the receive loop is not started.
  virtual UdpOpenResult Open(const UdpSocketOptions& options) = 0;
  // The first IPv4 address of a host name or dotted quad; nullopt when there is none.
  virtual std::optional<uint32_t> Resolve(const std::string& host) = 0;
};

UdpNetwork& DefaultUdpNetwork();

}  // namespace ds
