// The stream server under a flood from one outsider, as a user runs it: the shipped console
// program in a process of its own (bench/support/DriveServer), a flooder on 127.0.0.2 that
// sends requests at a steady rate from 16 ports, and this process as the real client.
//
// ReadUnderHandshakeFlood/<rate>/<addresses>/<keyed>: a keyed server (every handshake costs it
// an RSA encryption) or one without a key; the flood comes from 16 ports of 127.0.0.2 (one
// address) or from one port of each of <addresses> addresses of 127.1/16.
// A client with an open instance reads for a few seconds without a flood (MBps_quiet), then
// while the flooder sends forged handshakes at <rate> per second (MBps_flood); flood_vs_quiet
// is their ratio. Meanwhile newcomers on 127.0.0.1 connect with the client library's own
// retries: newcomers_ok of newcomers_tried got their handshake answered, the slowest of them
// connected (connect and handshake) in newcomer_max_s seconds.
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
constexpr auto kReadTime = std::chrono::seconds(3);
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
  // addresses: 1 for kFlooderPorts ports of kFlooderIp, more for one port of each of that many
  // addresses from 127.1.0.1 on.
  Flooder(uint16_t server_port, std::vector<Datagram> datagrams,
          const std::vector<Datagram>& first = {}, int addresses = 1)
      : FDatagrams(std::move(datagrams)) {
    FServer.sin_family = AF_INET;
    FServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FServer.sin_port = htons(server_port);
    const int sockets = addresses > 1 ? addresses : kFlooderPorts;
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

  // Ends the flood and waits for it.
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  bool Ready() const { return !FSockets.empty(); }
  int64_t Sent() const { return FSent.load(); }

 private:
  void Send(int fd, const Datagram& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&FServer),
             sizeof FServer);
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
  sockaddr_in FServer{};
  std::vector<int> FSockets;
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FSent{0};
  std::thread FThread;
};

// Reads the drive from where the last call stopped (wrapping at its end) for kReadTime; the
// rate in MB/s. Reads that fail are counted and read again.
double ReadFor(TUDPClient_StreamCollector& client, int64_t& at, int64_t& failed) {
  const uint32_t size = client.ReadWindowBytes();
  std::vector<uint8_t> buffer(size);
  int64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + kReadTime;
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

void ReadUnderHandshakeFlood(benchmark::State& state) {
  const auto rate = static_cast<int>(state.range(0));
  const auto addresses = static_cast<int>(state.range(1));
  const bool keyed = state.range(2) != 0;
  const BenchDrive& drive = FloodDrive();
  ServerProcess server(drive, keyed);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  for (auto _ : state) {
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), drive.Setup(keyed));
    if (!client || client->Encrypted() != keyed || !client->OpenDrive(0)) {
      state.SkipWithError("the client did not open the drive of the server");
      return;
    }
    client->SetMaxPacketSize(kP);
    int64_t at = 0, failed = 0;
    ReadFor(*client, at, failed);  // the page cache and the worker warm up
    const double quiet = ReadFor(*client, at, failed);
    const int64_t failed_quiet = failed;
    const double cpu_before = bench::ProcessCpuSeconds(server.Pid());
    Flooder flooder(server.Port(), {Encode(HandshakeRequest(), 1)}, {}, addresses);
    if (!flooder.Ready()) {
      state.SkipWithError("no socket on 127.0.0.2 for the flooder");
      return;
    }
    flooder.Start(rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto flood_start = std::chrono::steady_clock::now();
    const int64_t sent_before = flooder.Sent();
    const double flood = ReadFor(*client, at, failed);
    int newcomers_ok = 0;
    double newcomer_max_s = 0;
    for (int i = 0; i < kNewcomers; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      auto newcomer =
          TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), drive.Setup(keyed));
      newcomer_max_s =
          std::max(newcomer_max_s,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
      if (newcomer && newcomer->Encrypted() == keyed) ++newcomers_ok;
    }
    const double flood_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    state.counters["MBps_quiet"] = quiet;
    state.counters["MBps_flood"] = flood;
    state.counters["flood_vs_quiet"] = quiet > 0 ? flood / quiet : 0;
    state.counters["failed_reads_quiet"] = static_cast<double>(failed_quiet);
    state.counters["failed_reads_flood"] = static_cast<double>(failed - failed_quiet);
    state.counters["newcomers_ok"] = newcomers_ok;
    state.counters["newcomers_tried"] = kNewcomers;
    state.counters["newcomer_max_s"] = newcomer_max_s;
    state.counters["flood_sent_per_s"] =
        static_cast<double>(flooder.Sent() - sent_before) / flood_seconds;
    state.counters["server_cores_in_flood"] =
        (bench::ProcessCpuSeconds(server.Pid()) - cpu_before) / (flood_seconds + 0.5);
  }
}
BENCHMARK(ReadUnderHandshakeFlood)
    ->Args({0, 1, 1})
    ->Args({3000, 1, 1})
    ->Args({10000, 1, 1})
    ->Args({10000, 64, 1})
    ->Args({10000, 1000, 1})
    ->Args({0, 1, 0})
    ->Args({10000, 64, 0})
    ->Args({10000, 1000, 0})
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
    std::this_thread::sleep_for(kReadTime);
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
