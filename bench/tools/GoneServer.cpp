// gone_server: what the client's reads cost when the server it reads from stops answering.
// It reads a served drive with the stream client in 1 MiB reads from 127.0.0.1, at the packet
// size a remote-drive entry starts with (1500 bytes: a read is some 23 requests), and, 2 ms
// into a read, stops the server program (process pid) with a signal:
//
//   gone_server <port> <pid> <file> kill
//     SIGKILL mid-read; then prints the seconds of the failing read (from the signal), of
//     each of the next three reads, of a CloseDrive from another thread one second into a
//     fourth read (and of that read), and of freeing the client.
//   gone_server <port> <pid> <file> stop
//     The same with SIGSTOP for good: a server gone where the host reports nothing.
//   gone_server <port> <pid> <file> pause <seconds>
//     SIGSTOP mid-read and SIGCONT after that many seconds; reads at the same offset until
//     the bytes come, and prints the seconds until they came (from the signal), how many
//     reads failed before, and whether the bytes match the file.
//
// Every byte delivered is compared with the drive's file. Ends with 0 when the run went as
// described (2: bad arguments, no session, or the drive not open; 1: wrong bytes).
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/keys/ClientKeyring.h"
#include "client/startup/ClientStartUp.h"
#include "client/stream/UDPDataStreamClient.h"
#include "foundation/startup/Modules.h"
#include "foundation/trace/UDebug.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReadBytes = 1 << 20;
// Reads that come back whole before the server is stopped.
constexpr int kReadsBefore = 8;

bool ParseNumber(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

double Seconds(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

class Run {
 public:
  Run(ds::TUDPClient_StreamCollector& client, const std::string& file)
      : FClient(client), FFile(file, std::ios::binary), FBuffer(kReadBytes) {}

  bool FileOk() const { return static_cast<bool>(FFile); }

  // One read of count bytes (at most 1 MiB) at offset: the bytes delivered; -1 when they
  // differ from the file.
  int64_t Read(int64_t offset, uint32_t count = kReadBytes) {
    bool abort = false;
    const int32_t n = FClient.ReadData(offset, FBuffer.data(), count, abort);
    if (n <= 0) return n;
    std::vector<uint8_t> expected(static_cast<size_t>(n));
    FFile.clear();
    FFile.seekg(offset);
    FFile.read(reinterpret_cast<char*>(expected.data()), n);
    if (!FFile || std::memcmp(expected.data(), FBuffer.data(), static_cast<size_t>(n)) != 0) {
      return -1;
    }
    return n;
  }

 private:
  ds::TUDPClient_StreamCollector& FClient;
  std::ifstream FFile;
  std::vector<uint8_t> FBuffer;
};

// Reads whole until the signal goes out mid-read (from another thread, a little into the
// read after kReadsBefore reads), and SIGCONT resume_s seconds after it when resume_s is not
// 0; returns the offset of the read in flight then, and what it delivered in got, or -1 when
// a read before it fell short. The signals go out whether that read has ended or not.
int64_t ReadUntilSignal(Run& run, pid_t pid, int signal, int64_t resume_s, Clock::time_point& sent,
                        int64_t& got, std::thread& signaller) {
  int64_t offset = 0;
  for (int i = 0; i < kReadsBefore; ++i, offset += kReadBytes) {
    if (run.Read(offset) != kReadBytes) return -1;
  }
  std::atomic<bool> reading{false};
  std::atomic<bool> signalled{false};
  signaller = std::thread([&sent, &reading, &signalled, pid, signal, resume_s] {
    while (!reading.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sent = Clock::now();
    ::kill(pid, signal);
    signalled = true;
    if (resume_s == 0) return;
    std::this_thread::sleep_until(sent + std::chrono::seconds(resume_s));
    ::kill(pid, SIGCONT);
  });
  reading = true;
  got = run.Read(offset);
  while (!signalled.load()) std::this_thread::yield();
  return offset;
}

int Kill(ds::TUDPClient_StreamCollector& client, Run& run, pid_t pid, int signal) {
  Clock::time_point sent;
  int64_t got = 0;
  std::thread signaller;
  int64_t offset = ReadUntilSignal(run, pid, signal, 0, sent, got, signaller);
  if (signaller.joinable()) signaller.join();
  if (offset < 0) return 1;
  // A read that came whole before the signal took effect: the next one is the failing one.
  if (got == kReadBytes) got = run.Read(offset += kReadBytes);
  std::printf("failing read: %.3f s (delivered %lld bytes)\n", Seconds(sent),
              static_cast<long long>(got));
  for (int i = 1; i <= 3; ++i) {
    const Clock::time_point start = Clock::now();
    got = run.Read(offset);
    std::printf("next read %d: %.3f s (delivered %lld bytes)\n", i, Seconds(start),
                static_cast<long long>(got));
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point read_end;
  std::thread reader([&] {
    run.Read(offset);
    read_end = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Clock::time_point close_start = Clock::now();
  const bool closed = client.CloseDrive();
  std::printf("CloseDrive 1 s into a read: %.3f s (%s)\n", Seconds(close_start),
              closed ? "closed" : "failed");
  reader.join();
  std::printf("that read: %.3f s\n", Seconds(start, read_end));
  return 0;
}

int Pause(Run& run, pid_t pid, int64_t pause_s) {
  Clock::time_point sent;
  int64_t got = 0;
  std::thread resume;
  int64_t offset = ReadUntilSignal(run, pid, SIGSTOP, pause_s, sent, got, resume);
  if (offset < 0) {
    if (resume.joinable()) resume.join();
    return 1;
  }
  // A read that came whole before the signal took effect: the next one meets the pause.
  int64_t done = std::max<int64_t>(got, 0);
  if (done == kReadBytes) {
    done = 0;
    offset += kReadBytes;
  }
  // The rest of the read in flight, read again until it came.
  int failed = 0;
  bool wrong = got < 0;
  while (!wrong && done < kReadBytes && Seconds(sent) < static_cast<double>(pause_s) + 120) {
    const int64_t n = run.Read(offset + done, static_cast<uint32_t>(kReadBytes - done));
    if (n <= 0) ++failed;
    wrong = n < 0;
    done += std::max<int64_t>(n, 0);
  }
  const double came = Seconds(sent);
  if (resume.joinable()) resume.join();
  std::printf("paused %lld s: the read's bytes all came after %.3f s, %d reads failed before, %s\n",
              static_cast<long long>(pause_s), came, failed,
              wrong                ? "WRONG BYTES"
              : done == kReadBytes ? "right bytes"
                                   : "no bytes");
  return !wrong && done == kReadBytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t port = 0;
  int64_t pid = 0;
  int64_t pause_s = 0;
  const std::string mode = argc >= 5 ? argv[4] : "";
  if (argc < 5 || !ParseNumber(argv[1], port) || port == 0 || port > 65535 ||
      !ParseNumber(argv[2], pid) || pid <= 1 ||
      (mode != "kill" && mode != "stop" && mode != "pause") ||
      (mode == "pause" && (argc != 6 || !ParseNumber(argv[5], pause_s)))) {
    std::fprintf(stderr, "usage: gone_server <port> <pid> <file> kill | stop | pause <seconds>\n");
    return 2;
  }
  ds::RegisterClientModules();
  ds::InitModules();
  ds::DebuggerMuted = true;
  int result = 2;
  {
    ds::StreamClientSetup setup;
    setup.keys = [] { return ds::KeyringLoad{}; };  // a plain session, whatever lies here
    auto client =
        ds::TUDPClient_StreamCollector::New("127.0.0.1", static_cast<int32_t>(port), setup);
    if (client != nullptr) client->SetMaxPacketSize(1500);
    if (client == nullptr || !client->OpenDrive("\\\\.\\PHYSICALDRIVE0")) {
      std::fprintf(stderr, "gone_server: no session, or the drive did not open\n");
    } else {
      Run run(*client, argv[3]);
      if (run.FileOk()) {
        result = mode == "pause" ? Pause(run, static_cast<pid_t>(pid), pause_s)
                                 : Kill(*client, run, static_cast<pid_t>(pid),
                                        mode == "kill" ? SIGKILL : SIGSTOP);
      }
      const Clock::time_point start = Clock::now();
      client.reset();
      std::printf("freeing the client: %.3f s\n", Seconds(start));
    }
  }
  ds::FinalizeModules();
  return result;
}
