/*
 * Relays UDP datagrams between one client and a server on a thread of its own, dropping each by a
 * seeded chance; what passes keeps its order and is never doubled. Run polls the client-facing,
 * server-facing and stop descriptors. The relay lambda moves waiting datagrams in batches with
 * recvmmsg and sendmmsg. The last client sender becomes the address answers go to, and answers
 * that arrive before any client is known are discarded.
 */
#include "tests/support/LossProxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <random>
#include <vector>

#include "platform/Threads.h"

namespace ds::testing {

namespace {

// Up to 64 datagrams per system call, each buffer large enough for any UDP datagram, with 8 MiB
// socket buffers.
constexpr size_t kBatch = 64;
constexpr size_t kDatagramBytes = 65536;
constexpr int kBufferBytes = 8 << 20;

}  // namespace

LossProxy::LossProxy(uint16_t server_port, double loss, uint32_t seed)
    : FLoss(loss), FSockets(server_port, kBufferBytes) {
  if (FSockets.Ok()) FSockets.Start([this, seed] { Run(seed); });
}

LossProxy::~LossProxy() = default;

void LossProxy::Run(uint32_t seed) {
  NameCurrentThread("Loss Proxy");
  std::mt19937 random(seed);
  std::bernoulli_distribution drop(FLoss);
  // One contiguous buffer sliced into batch slots; outgoing iovecs point into it, so each batch is
  // sent before the next receive reuses it.
  std::vector<uint8_t> buffers(kBatch * kDatagramBytes);
  std::array<iovec, kBatch> iovs;
  std::array<mmsghdr, kBatch> in;
  std::array<sockaddr_in, kBatch> from;
  std::array<mmsghdr, kBatch> out;
  std::array<iovec, kBatch> out_iovs;
  sockaddr_in server = FSockets.Server();
  sockaddr_in client{};
  bool client_known = false;

  // Moves what waits on from_fd to `to` through to_fd, dropping by chance.
  const auto relay = [&](int from_fd, int to_fd, bool to_server) {
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        iovs[i] = {buffers.data() + i * kDatagramBytes, kDatagramBytes};
        in[i].msg_hdr = msghdr{};
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof(from[i]);
        in[i].msg_hdr.msg_iov = &iovs[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_DONTWAIT makes this return at once when nothing waits, which ends the drain.
      const int got = ::recvmmsg(from_fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      if (to_server) {
        // The last sender in the batch becomes the client.
        client = from[static_cast<size_t>(got) - 1];
        client_known = true;
      }
      size_t n = 0;
      for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
        if (drop(random)) {
          ++FDropped;
          continue;
        }
        // The outgoing entry reuses the received bytes, with the received length.
        out_iovs[n] = {iovs[i].iov_base, in[i].msg_len};
        out[n].msg_hdr = msghdr{};
        out[n].msg_hdr.msg_name = to_server ? &server : &client;
        out[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        out[n].msg_hdr.msg_iov = &out_iovs[n];
        out[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      // Without a client address, answers are dropped here, after loss has already been drawn for
      // them.
      if (!to_server && !client_known) continue;
      size_t sent = 0;
      while (sent < n) {
        const int k = ::sendmmsg(to_fd, out.data() + sent, static_cast<unsigned>(n - sent), 0);
        if (k <= 0) break;  // a full buffer loses the rest, as a network would
        sent += static_cast<size_t>(k);
      }
      FForwarded += sent;
      // A short batch means the queue is drained; a full batch loops for more.
      if (static_cast<size_t>(got) < kBatch) return;
    }
  };

  for (;;) {
    pollfd fds[3] = {{FSockets.ClientFd(), POLLIN, 0},
                     {FSockets.ServerFd(), POLLIN, 0},
                     {FSockets.StopFd(), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) relay(FSockets.ClientFd(), FSockets.ServerFd(), true);
    if (fds[1].revents != 0) relay(FSockets.ServerFd(), FSockets.ClientFd(), false);
  }
}

}  // namespace ds::testing
