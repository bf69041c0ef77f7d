// Loopback throughput of the UDP transport: a server answering 1.5 MB reads (32 datagrams at
// P = 48000) to a client that reassembles them, one request at a time, beside a plain blaster
// that moves the same datagrams with sendmmsg and recvmmsg (what the kernel alone costs). Each
// round moves 1 GiB worth of answers through both; 5 rounds, reported each as median, min and
// max: MBps, blaster_MBps and vs_blaster (blaster time / transport time). Data and fairness:
// BM_TransportVsBlaster.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/support/Rounds.h"
#include "foundation/startup/Modules.h"
#include "protocol/transport/UDPClient.h"
#include "protocol/transport/UDPNetwork.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr uint32_t kP = 48000;
constexpr uint32_t kAnswer = 32 * kP - 462;  // the largest plain read: 32 datagrams

constexpr int kRequests = static_cast<int>((int64_t{1} << 30) / kAnswer);
// The data the answers are read from: beyond the last-level cache of any machine we run on.
constexpr size_t kDataBytes = size_t{256} << 20;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = MixedDiskData(kDataBytes, 1);
  return data;
}

// Where the answer after the one at `at` starts: the next kAnswer bytes, from the start
// again where they would run past the end.
size_t NextAnswer(size_t at) {
  at += kAnswer;
  return at + kAnswer > kDataBytes ? 0 : at;
}

// Answers every read from the listener thread with the next kAnswer bytes of the data.
class ReadServer : public TUDPServer {
 public:
  ReadServer() : TUDPServer(0) {}
  ~ReadServer() override { Shutdown(); }

 protected:
  bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override {
    if (request.ReqType == rtConnect) return ServeConnect(binding);
    if (request.ReqType != rtReadData) return false;
    TResponseDataHdr answer;
    answer.TotalDataSize = kAnswer;
    SendResponse(binding, request.ReqId, request.ResponcePacketSize,
                 std::span(Data()).subspan(FAt, kAnswer), answer, true);
    FAt = NextAnswer(FAt);
    sent = true;
    return true;
  }

 private:
  size_t FAt = 0;  // the next answer's start in the data; used by the listener thread only
};

// The timers and the trace need the process-wide modules; the benchmark main does not
// start them.
void StartModules() {
  static const bool started = (InitModules(), true);
  (void)started;
}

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

// The same datagrams, sent with one sendmmsg per request, each gathered from its headers and
// the next answer's payload where it lies in the data, and taken with recvmmsg.
class Blaster {
 public:
  Blaster()
      : FSender(Bound(0, 4 << 20)),
        FReceiver(Bound(0, 4 << 20)),
        FCut(*AnswerCut::Make(kP, kAnswer)) {
    FCount = FCut.PacketCount();
    TResponseDataHdr hdr;
    hdr.TotalDataSize = kAnswer;
    // The request id is the same for every answer, so the headers are too.
    for (int32_t k = 1; k <= FCount; ++k) {
      FHeaderBytes[k - 1] = FCut.WriteHeader(k, 1, hdr, FHeaders[k - 1]);
    }
    FTo.sin_family = AF_INET;
    FTo.sin_port = htons(PortOf(FSender));
    FTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FThread = std::thread([this] { Serve(); });
  }
  ~Blaster() {
    FStop = true;
    FThread.join();
    ::close(FSender);
    ::close(FReceiver);
  }
  Blaster(const Blaster&) = delete;
  Blaster& operator=(const Blaster&) = delete;

  // One request and its whole answer; false when a datagram did not come within a second.
  bool Exchange() {
    const std::array<uint8_t, 272> request{};
    ::sendto(FReceiver, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&FTo),
             sizeof(FTo));
    int received = 0;
    while (received < FCount) {
      pollfd p{FReceiver, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      for (unsigned i = 0; i < kBatch; ++i) {
        FIovs[i] = {FBuffers.data() + i * 65536, 65536};
        FMessages[i] = {};
        FMessages[i].msg_hdr.msg_iov = &FIovs[i];
        FMessages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(FReceiver, FMessages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) received += n;
    }
    return true;
  }

 private:
  static constexpr unsigned kBatch = 8;

  void Serve() {
    static const std::array<uint8_t, kP> kFiller{};
    std::vector<std::array<iovec, 3>> iovs(static_cast<size_t>(FCount));
    std::vector<mmsghdr> messages(static_cast<size_t>(FCount));
    std::array<uint8_t, 512> request;
    size_t at = 0;
    while (!FStop) {
      pollfd p{FSender, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      if (::recvfrom(FSender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &length) != 272) {
        continue;
      }
      uint8_t* const payload = const_cast<uint8_t*>(Data().data() + at);
      for (int32_t k = 1; k <= FCount; ++k) {
        const size_t bytes = FCut.PayloadBytes(k);
        const size_t filler = FCut.DatagramSize(k) - FHeaderBytes[k - 1] - bytes;
        auto& iov = iovs[static_cast<size_t>(k - 1)];
        iov[0] = {FHeaders[k - 1].data(), FHeaderBytes[k - 1]};
        iov[1] = {payload + FCut.PayloadOffset(k), bytes};
        iov[2] = {const_cast<uint8_t*>(kFiller.data()), filler};
        mmsghdr& m = messages[static_cast<size_t>(k - 1)];
        m = {};
        m.msg_hdr.msg_name = &from;
        m.msg_hdr.msg_namelen = sizeof(from);
        m.msg_hdr.msg_iov = iov.data();
        m.msg_hdr.msg_iovlen = filler > 0 ? 3 : 2;
      }
      at = NextAnswer(at);
      for (int sent = 0; sent < FCount;) {
        const int n = ::sendmmsg(FSender, messages.data() + sent, FCount - sent, 0);
        if (n <= 0) break;
        sent += n;
      }
    }
  }

  const int FSender, FReceiver;
  const AnswerCut FCut;
  int32_t FCount = 0;
  std::array<std::array<uint8_t, kFinalHdrSize>, kMaxAnswerPackets> FHeaders{};
  std::array<size_t, kMaxAnswerPackets> FHeaderBytes{};
  sockaddr_in FTo{};
  std::vector<uint8_t> FBuffers = std::vector<uint8_t>(kBatch * 65536);
  std::array<iovec, kBatch> FIovs{};
  std::array<mmsghdr, kBatch> FMessages{};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The blaster sends the same 272-byte request first; its receiver only takes the datagrams
// in, while the transport's client places every payload into its answer. The answers are read
// from 256 MiB of the shared mixed disk (MixedDiskData), far more than the processor's caches
// hold, walked through answer after answer by both, so every payload comes from memory as a
// server's would; the transport neither compresses nor checks, so the content does not change
// its cost, but the place it lies does. Both gather the datagrams from their headers and the
// payload where it lies, as the transport's sender does. A round is 688 requests through the
// transport, then through the blaster.
void BM_TransportVsBlaster(benchmark::State& state) {
  StartModules();
  Data();
  ReadServer server;
  server.Init();
  TUDPClient client;
  if (!client.Connect("127.0.0.1", server.Port())) {
    state.SkipWithError("connect failed");
    return;
  }
  Blaster blaster;
  const std::array<uint8_t, 16> read{2};
  bench::Compare(state, static_cast<double>(int64_t{kRequests} * kAnswer),
                 [&] {
                   for (int i = 0; i < kRequests; ++i) {
                     if (client.SendMessage(rtReadData, read.data(), 16, 5000) != 1 ||
                         client.RawData().size() != kAnswer) {
                       return false;
                     }
                   }
                   return true;
                 },
                 {{"blaster", [&] {
                     for (int i = 0; i < kRequests; ++i) {
                       if (!blaster.Exchange()) return false;
                     }
                     return true;
                   }}});
}
BENCHMARK(BM_TransportVsBlaster)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
