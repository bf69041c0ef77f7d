// The stream server under a flood from one outsider, as a user runs it: the shipped console
// program in a process of its own (bench/support/DriveServer), a flooder on 127.0.0.2 that
// sends requests at a steady rate from 16 ports, and this process as the real client.
//
// ReadUnderFlood/<kind>/<rate>/<addresses>/<keyed>: a keyed server (every handshake costs it
// an RSA encryption) or one without a key, flooded with forged handshakes (kind 0), requests
// of a packet size out of range (1) or reads of an instance that is not open (2), at <rate>
// per second from one socket of 127.0.0.2 (<addresses> 0), its 16 ports (1), or one port of
// each of <addresses> addresses of 127.1/16; kind 3 sends the reads of kind 2 to a socket that
// is not the server's, for what the sending alone costs this machine, and kind 4 datagrams of
// 16 bytes, too short for a request, for what the server's receiving alone costs. A client with an
// open instance reads in rounds, a second without the flood and a second in it: flood_vs_quiet is
// the ratio of the two rates of a round (median, min and max over the rounds). In the last round's
// flood newcomers on 127.0.0.1 connect with the client library's own retries: newcomers_ok of
// newcomers_tried got their handshake answered, the slowest in newcomer_max_s seconds.
//
// LogUnderFlood/<rate>/<addresses>: a server without a key, flooded at <rate> per second from
// <addresses> addresses (as above) with connects,
// requests of a packet size out of range and reads of an instance that does not exist (after
// one handshake per port): log_KBps and log_lines_per_s are what the console's log grew by
// while the flood ran, server_MiB_growth what the server's memory grew by.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/DriveServer.h"
#include "bench/support/Process.h"
#include "client/stream/UDPDataStreamClient.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {
namespace {

constexpr int64_t kFloodDiskSize = int64_t{256} << 20;
constexpr uint32_t kP = 48000;
constexpr uint32_t kFlooderIp = 0x7F000002;  // 127.0.0.2
constexpr int kFlooderPorts = 16;
constexpr int kNewcomers = 3;

using bench::BenchDrive;
using bench::ServerProcess;
using Datagram = std::array<uint8_t, kRequestSize>;

BenchDrive& FloodDrive() {
  static BenchDrive drive(kFloodDiskSize);
  return drive;
}

Datagram Encode(TRequest request, int32_t req_id) {
  request.ReqId = req_id;
  return EncodeRequest(request);
}

TRequest HandshakeRequest() {
  TRequest request;
  request.ReqType = rtHandshake;
  HandshakeArgs args;
  args.server_address = "127.0.0.1";
  args.client_tag = std::string(50, 'F');
  EncodeHandshakeRequest(args, request);
  return request;
}

// Sends datagrams in turn from kFlooderPorts sockets of 127.0.0.2 to the server at a steady
// rate on its own thread, for as long as it lives; what the server answers is never read.
class Flooder {
 public:
  // Each socket sends the datagrams of first once, at once; the flood starts with Start.
  // addresses: 0 for one socket of kFlooderIp, 1 for kFlooderPorts ports of it, more for one
  // port of each of that many addresses from 127.1.0.1 on.
  Flooder(uint16_t server_port, std::vector<Datagram> datagrams,
          const std::vector<Datagram>& first = {}, int addresses = 1)
      : FDatagrams(std::move(datagrams)) {
    FServer.sin_family = AF_INET;
    FServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FServer.sin_port = htons(server_port);
    const int sockets = addresses > 1 ? addresses : addresses == 1 ? kFlooderPorts : 1;
    for (int i = 0; i < sockets; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr =
          htonl(addresses > 1 ? 0x7F010001 + static_cast<uint32_t>(i) : kFlooderIp);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      // Answers pile up unread: a small buffer drops them.
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      FSockets.push_back(fd);
      for (const Datagram& d : first) Send(fd, d);
    }
  }
  void Start(int rate) {
    if (rate > 0 && !FSockets.empty() && !FThread.joinable())
      FThread = std::thread([this, rate] { Run(rate); });
  }
  ~Flooder() {
    Stop();
    for (const int fd : FSockets) ::close(fd);
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  // Ends the flood and waits for it; Start begins it again.
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    FStop = false;
  }
  bool Ready() const { return !FSockets.empty(); }
  // The flood sends the first `bytes` bytes of each datagram.
  void Cut(size_t bytes) { FSize = std::min(bytes, FSize); }
  int64_t Sent() const { return FSent.load(); }

 private:
  void Send(int fd, const Datagram& d) {
    ::sendto(fd, d.data(), FSize, 0, reinterpret_cast<const sockaddr*>(&FServer), sizeof FServer);
  }
  void Run(int rate) {
    const auto start = std::chrono::steady_clock::now();
    int64_t sent = 0;
    size_t next = 0;
    while (!FStop) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Behind by more than a tenth of a second: that much is skipped, not sent in a burst.
      const auto due = static_cast<int64_t>(elapsed * rate);
      sent = std::max(sent, due - rate / 10);
      for (; sent < due; ++sent, ++next) {
        Send(FSockets[next % FSockets.size()], FDatagrams[next % FDatagrams.size()]);
        ++FSent;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  std::vector<Datagram> FDatagrams;
  size_t FSize = kRequestSize;
  sockaddr_in FServer{};
  std::vector<int> FSockets;
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FSent{0};
  std::thread FThread;
};

// Reads the drive from where the last call stopped (wrapping at its end) for `time`; the
// rate in MB/s. Reads that fail are counted and read again.
double ReadFor(TUDPClient_StreamCollector& client, int64_t& at, int64_t& failed,
               std::chrono::milliseconds time) {
  const uint32_t size = client.ReadWindowBytes();
  std::vector<uint8_t> buffer(size);
  int64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + time;
  while (std::chrono::steady_clock::now() < end) {
    bool abort = false;
    const int32_t n = client.ReadData(at, buffer.data(), size, abort);
    if (n <= 0) {
      ++failed;
      continue;
    }
    bytes += n;
    at += n;
    if (at >= kFloodDiskSize) at = 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / seconds / 1e6;
}

// What a flood sends.
enum FloodKind : int64_t {
  kHandshakes = 0,  // forged handshakes
  kBadSize = 1,     // drive counts asking for a packet size out of range
  kNoInstance = 2,  // reads of an instance that is not open (after one handshake)
  kElsewhere = 3,   // reads as kNoInstance, sent to a socket of this process's that never
                    // reads them: what the flood's sending costs the machine alone
  kShort = 4,       // 16-byte datagrams, no request at all: what the transport's receiving
                    // alone costs the server
};

// A socket of 127.0.0.1 that takes datagrams and is never read: a small buffer drops them.
class Sink {
 public:
  Sink() : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    const int small = 4096;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0)
      return;
    FPort = ntohs(local.sin_port);
  }
  ~Sink() {
    if (FFd >= 0) ::close(FFd);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  int FFd;
  uint16_t FPort = 0;
};

// The flood's datagrams, and those each socket sends once before it.
std::pair<std::vector<Datagram>, std::vector<Datagram>> FloodDatagrams(FloodKind kind) {
  switch (kind) {
    case kBadSize: {
      TRequest bad_size;
      bad_size.ReqType = rtDriveCount;
      bad_size.ResponcePacketSize = 100;
      return {{Encode(bad_size, 3)}, {Encode(HandshakeRequest(), 1)}};
    }
    case kNoInstance:
    case kElsewhere:
    case kShort: {
      TRequest unknown_instance;
      unknown_instance.ReqType = rtReadData;
      PutReqDataI32(unknown_instance, 0, 12345);
      unknown_instance.ReqDataSize = 16;
      return {{Encode(unknown_instance, 4)}, {Encode(HandshakeRequest(), 1)}};
    }
    case kHandshakes:
      break;
  }
  return {{Encode(HandshakeRequest(), 1)}, {}};
}

// ReadUnderFlood/<kind>/<rate>/<addresses>/<keyed>: kRounds rounds, each a second of reading
// without the flood and a second while it runs (after half a second for it to set in); each
// round's flood_vs_quiet is the ratio of its two rates, reported as median, min and max.
// <addresses> 0 is one socket of 127.0.0.2, 1 its 16 ports, more one port of each of that
// many addresses of 127.1/16. The last round's flood also times kNewcomers connects.
void ReadUnderFlood(benchmark::State& state) {
  const auto kind = static_cast<FloodKind>(state.range(0));
  const auto rate = static_cast<int>(state.range(1));
  const auto addresses = static_cast<int>(state.range(2));
  const bool keyed = state.range(3) != 0;
  const BenchDrive& drive = FloodDrive();
  ServerProcess server(drive, keyed);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  constexpr auto kRoundRead = std::chrono::milliseconds(1000);
  const auto [datagrams, first] = FloodDatagrams(kind);
  for (auto _ : state) {
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), drive.Setup(keyed));
    if (!client || client->Encrypted() != keyed || !client->OpenDrive(0)) {
      state.SkipWithError("the client did not open the drive of the server");
      return;
    }
    client->SetMaxPacketSize(kP);
    int64_t at = 0, failed = 0, failed_flood = 0;
    ReadFor(*client, at, failed, kRoundRead);  // the page cache and the worker warm up
    std::vector<double> quiet, flood, ratio;
    double cores = 0, sent_per_s = 0;
    int newcomers_ok = 0;
    double newcomer_max_s = 0;
    // One set of flooding sockets for every round, so that the server sees as many peers as
    // the flood has sockets.
    Sink sink;
    Flooder flooder(kind == kElsewhere ? sink.Port() : server.Port(), datagrams, first, addresses);
    if (!flooder.Ready()) {
      state.SkipWithError("no socket on 127.0.0.2 or 127.1/16 for the flooder");
      return;
    }
    if (kind == kShort) flooder.Cut(16);
    for (int round = 0; round < bench::kRounds; ++round) {
      quiet.push_back(ReadFor(*client, at, failed, kRoundRead));
      const double cpu_before = bench::ProcessCpuSeconds(server.Pid());
      flooder.Start(rate);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto flood_start = std::chrono::steady_clock::now();
      const int64_t sent_before = flooder.Sent();
      const int64_t failed_before = failed;
      flood.push_back(ReadFor(*client, at, failed, kRoundRead));
      failed_flood += failed - failed_before;
      ratio.push_back(quiet.back() > 0 ? flood.back() / quiet.back() : 0);
      if (round + 1 == bench::kRounds) {
        for (int i = 0; i < kNewcomers; ++i) {
          const auto asked = std::chrono::steady_clock::now();
          auto newcomer =
              TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), drive.Setup(keyed));
          newcomer_max_s = std::max(
              newcomer_max_s,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
          if (newcomer && newcomer->Encrypted() == keyed) ++newcomers_ok;
        }
      }
      const double flood_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
      sent_per_s += static_cast<double>(flooder.Sent() - sent_before) / flood_seconds;
      cores += (bench::ProcessCpuSeconds(server.Pid()) - cpu_before) / (flood_seconds + 0.5);
      flooder.Stop();
    }
    bench::Report(state, "MBps_quiet", bench::SpreadOf(quiet));
    bench::Report(state, "MBps_flood", bench::SpreadOf(flood));
    bench::Report(state, "flood_vs_quiet", bench::SpreadOf(ratio));
    state.counters["failed_reads_quiet"] = static_cast<double>(failed - failed_flood);
    state.counters["failed_reads_flood"] = static_cast<double>(failed_flood);
    state.counters["newcomers_ok"] = newcomers_ok;
    state.counters["newcomers_tried"] = kNewcomers;
    state.counters["newcomer_max_s"] = newcomer_max_s;
    state.counters["flood_sent_per_s"] = sent_per_s / bench::kRounds;
    state.counters["server_cores_in_flood"] = cores / bench::kRounds;
  }
}
BENCHMARK(ReadUnderFlood)
    ->ArgNames({"kind", "rate", "addresses", "keyed"})
    ->Args({kHandshakes, 3000, 1, 1})
    ->Args({kHandshakes, 10000, 1, 1})
    ->Args({kHandshakes, 10000, 64, 1})
    ->Args({kHandshakes, 10000, 1000, 1})
    ->Args({kHandshakes, 10000, 64, 0})
    ->Args({kHandshakes, 10000, 1000, 0})
    ->Args({kBadSize, 106000, 0, 1})
    ->Args({kBadSize, 106000, 0, 0})
    ->Args({kNoInstance, 106000, 0, 1})
    ->Args({kNoInstance, 106000, 0, 0})
    ->Args({kElsewhere, 106000, 0, 1})
    ->Args({kElsewhere, 106000, 0, 0})
    ->Args({kShort, 106000, 0, 1})
    ->Args({kShort, 106000, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

int64_t LineCount(const std::string& path) {
  std::ifstream in(path);
  int64_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

void LogUnderFlood(benchmark::State& state) {
  const auto rate = static_cast<int>(state.range(0));
  const auto addresses = static_cast<int>(state.range(1));
  const BenchDrive& drive = FloodDrive();
  ServerProcess server(drive, /*keyed=*/false);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  // The console's output, as ServerProcess writes it.
  const std::string log = drive.Folder(false) + "/console.txt";
  for (auto _ : state) {
    TRequest connect;
    connect.ReqType = rtConnect;
    TRequest bad_size;
    bad_size.ReqType = rtDriveCount;
    bad_size.ResponcePacketSize = 100;
    TRequest unknown_instance;
    unknown_instance.ReqType = rtReadData;
    PutReqDataI32(unknown_instance, 0, 12345);
    unknown_instance.ReqDataSize = 16;
    // Each port completes a handshake first, so that its reads reach the instance lookup.
    Flooder flooder(server.Port(),
                    {Encode(connect, 2), Encode(bad_size, 3), Encode(unknown_instance, 4)},
                    {Encode(HandshakeRequest(), 1)}, addresses);
    if (!flooder.Ready()) {
      state.SkipWithError("no socket on 127.0.0.2 for the flooder");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uintmax_t size_before = FileSize(log);
    const int64_t lines_before = LineCount(log);
    const long rss_before = server.RssKiB();
    const auto start = std::chrono::steady_clock::now();
    flooder.Start(rate);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    flooder.Stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What the server still had to write comes out in the next moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    state.counters["log_KBps"] =
        static_cast<double>(FileSize(log) - size_before) / 1024.0 / seconds;
    state.counters["log_lines_per_s"] =
        static_cast<double>(LineCount(log) - lines_before) / seconds;
    state.counters["server_MiB_growth"] =
        static_cast<double>(server.RssKiB() - rss_before) / 1024.0;
  }
}
BENCHMARK(LogUnderFlood)
    ->Args({20000, 1})
    ->Args({20000, 64})
    ->Args({20000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
