// Loopback throughput of the UDP transport: a server answering 1.5 MB reads (32 datagrams
// at P = 48000) to a client that reassembles them, one request at a time, beside a plain
// blaster that moves the same datagrams with sendmmsg and recvmmsg after the same 272-byte
// request. The ratio of the two byte rates is what the transport costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/system/Modules.h"
#include "protocol/transport/UDPNetwork.h"

namespace ds {
namespace {

constexpr uint32_t kP = 48000;
constexpr uint32_t kAnswer = 32 * kP - 462;  // the largest plain read: 32 datagrams

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> bytes(kAnswer);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  return bytes;
}

// Answers every read with the same payload from the listener thread.
class ReadServer : public TUDPServer {
 public:
  ReadServer() : TUDPServer(0), FPayload(Payload()) {}
  ~ReadServer() override { Shutdown(); }

 protected:
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override {
    if (TUDPServer::ProcessRequest(binding, request, sent, hdr)) return true;
    if (request.ReqType != rtReadData) return false;
    TResponseDataHdr answer;
    answer.TotalDataSize = kAnswer;
    SendResponse(binding, request.ReqId, request.ResponcePacketSize, FPayload, answer, true);
    sent = true;
    return true;
  }

 private:
  const std::vector<uint8_t> FPayload;
};

// The timers and the trace need the process-wide modules; the benchmark main does not
// start them.
void StartModules() {
  static const bool started = (InitModules(), true);
  (void)started;
}

void BM_TransportLoopback(benchmark::State& state) {
  StartModules();
  ReadServer server;
  server.Init();
  TUDPClient client;
  if (!client.Connect("127.0.0.1", server.Port())) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::array<uint8_t, 16> read{2};
  int64_t failed = 0;
  for (auto _ : state) {
    if (client.SendMessage(rtReadData, read.data(), 16, 5000) != 1 ||
        client.RawData().size() != kAnswer) {
      ++failed;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kAnswer});
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_TransportLoopback)->UseRealTime()->MinTime(2.0);

int Bound(uint16_t port, int buffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    throw std::runtime_error("bind");
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// The same 32 datagrams, sent with one sendmmsg per request and taken with recvmmsg.
void BM_RawBlaster(benchmark::State& state) {
  const int sender = Bound(0, 4 << 20);
  const int receiver = Bound(0, 4 << 20);
  const uint16_t sender_port = PortOf(sender);
  const std::vector<uint8_t> payload = Payload();
  const auto cut = AnswerCut::Make(kP, kAnswer);
  std::vector<std::vector<uint8_t>> datagrams(cut->PacketCount(), std::vector<uint8_t>(kP));
  TResponseDataHdr hdr;
  hdr.TotalDataSize = kAnswer;
  for (int32_t k = 1; k <= cut->PacketCount(); ++k) {
    datagrams[k - 1].resize(cut->Write(k, 1, hdr, payload, datagrams[k - 1]));
  }
  const int count = cut->PacketCount();

  std::atomic<bool> stop{false};
  std::thread blaster([&] {
    std::vector<iovec> iovs(count);
    std::vector<mmsghdr> messages(count);
    std::array<uint8_t, 512> request;
    while (!stop) {
      pollfd p{sender, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      if (::recvfrom(sender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &length) != 272) {
        continue;
      }
      for (int i = 0; i < count; ++i) {
        iovs[i] = {datagrams[i].data(), datagrams[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from;
        messages[i].msg_hdr.msg_namelen = sizeof(from);
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      for (int sent = 0; sent < count;) {
        const int n = ::sendmmsg(sender, messages.data() + sent, count - sent, 0);
        if (n <= 0) break;
        sent += n;
      }
    }
  });

  constexpr unsigned kBatch = 8;
  std::vector<uint8_t> buffers(kBatch * 65536);
  std::array<iovec, kBatch> iovs;
  std::array<mmsghdr, kBatch> messages;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sender_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::array<uint8_t, 272> request{};
  int64_t failed = 0;
  for (auto _ : state) {
    ::sendto(receiver, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
    int received = 0;
    while (received < count) {
      pollfd p{receiver, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        ++failed;
        break;
      }
      for (unsigned i = 0; i < kBatch; ++i) {
        iovs[i] = {buffers.data() + i * 65536, 65536};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(receiver, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) received += n;
    }
  }
  stop = true;
  blaster.join();
  ::close(sender);
  ::close(receiver);
  state.SetBytesProcessed(state.iterations() * int64_t{kAnswer});
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_RawBlaster)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace ds
