// A soak of the stream server as a user runs it: the shipped console program (a process of its
// own, bench/support/DriveServer) serving a 64 MiB drive to 16 client threads in cycles of
// open, reads compared with the file and close, long enough to cross the server's silent-peer
// timers. No reference: failed_requests and not_found_lines must be 0 (ServerSoak16). Its
// length comes from the environment: see ServerSoak16.
// Beside it, the server's resident memory under churn: clients at work while waves of other
// clients open an instance, read and vanish without a word (their process killed), until the
// server releases what they held. The series must level (ServerChurn).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/DriveServer.h"
#include "bench/support/Process.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr int64_t kSoakDiskSize = int64_t{64} << 20;
constexpr int kSoakClients = 16;
constexpr int kReadsPerCycle = 4;
constexpr int kCyclesPerConnection = 25;

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? value : fallback;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int64_t CountLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  int64_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != line.npos ? 1 : 0;
  return count;
}

// The server program over drive, started; null, with the benchmark skipped, when it did not
// start.
std::unique_ptr<bench::ServerProcess> StartServer(benchmark::State& state,
                                                  const bench::BenchDrive& drive) {
  auto server = std::make_unique<bench::ServerProcess>(drive, false);
  if (server->Ready()) return server;
  state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
  return nullptr;
}

struct SoakCounts {
  std::atomic<int64_t> cycles{0};
  std::atomic<int64_t> failed{0};
};

// One client's cycles until done() says stop.
void SoakClient(int id, const bench::BenchDrive& drive, uint16_t port,
                const std::vector<uint8_t>& disk, const std::function<bool(int64_t)>& done,
                SoakCounts& counts) {
  std::unique_ptr<TUDPClient_StreamCollector> client;
  std::vector<uint8_t> buffer;
  uint64_t spread = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(id + 1);
  for (int64_t cycle = 0; !done(cycle); ++cycle) {
    if (cycle % kCyclesPerConnection == 0) client.reset();
    if (!client) {
      client = TUDPClient_StreamCollector::New("127.0.0.1", port, drive.Setup(false));
      if (!client) {
        ++counts.failed;
        continue;
      }
    }
    if (!client->OpenDrive(0)) {
      ++counts.failed;
      client.reset();
      continue;
    }
    // The options are the instance's: set after each open.
    client->SetIsHashed(id % 2 == 0);
    client->SetIsCompressed(id % 4 == 0);
    const uint32_t size = client->ReadWindowBytes();
    buffer.resize(size);
    for (int r = 0; r < kReadsPerCycle; ++r) {
      spread = spread * 6364136223846793005ull + 1442695040888963407ull;
      const auto at = static_cast<int64_t>((spread >> 16) % static_cast<uint64_t>(disk.size()));
      bool abort = false;
      const int32_t n = client->ReadData(at, buffer.data(), size, abort);
      const auto expected =
          static_cast<int32_t>(std::min<int64_t>(size, static_cast<int64_t>(disk.size()) - at));
      if (n != expected ||
          std::memcmp(buffer.data(), disk.data() + at, static_cast<size_t>(n)) != 0) {
        ++counts.failed;
      }
    }
    if (!client->CloseDrive()) ++counts.failed;
    ++counts.cycles;
  }
}

// A soak of the stream server as a user runs it: the shipped console program (driveserver, in a
// process of its own, bench/support/DriveServer) serving a 64 MiB drive, and 16 clients of the
// client library, each on its own thread, in cycles of open, four reads of the client's largest
// request at spread offsets (every byte compared with the file), and close; each client
// hand-shakes anew every 25 cycles. It runs long enough to cross the server's timers: the
// silent-peer release checks every 10 s and releases after 5 minutes of silence, and no
// client that keeps talking may lose a request to it.
//
//   ServerSoak16   counters: cycles (all clients), failed_requests (connects, opens, reads and
//                  closes that failed or read wrong bytes: must be 0), not_found_lines (the
//                  server's "Drive Instance ... Not Found?" lines: must be 0), seconds,
//                  rss_start_KiB (the server, idle before the clients) and rss_end_KiB (after
//                  the last close)
//
// Its length, from the environment (a benchmark takes no flags of its own):
//   DS_SOAK_CYCLES=<n>    cycles per client (default 100)
//   DS_SOAK_SECONDS=<s>   run for s seconds instead; each client finishes its cycle
// DS_SOAK_SECONDS=330 crosses more than 30 release checks and a whole silent period.
void ServerSoak16(benchmark::State& state) {
  static bench::BenchDrive drive(kSoakDiskSize);
  const std::vector<uint8_t> disk = FileBytes(drive.File());
  const int64_t cycles = EnvNumber("DS_SOAK_CYCLES", 100);
  const int64_t seconds = EnvNumber("DS_SOAK_SECONDS", 0);
  for (auto _ : state) {
    const auto started = StartServer(state, drive);
    if (!started) return;
    bench::ServerProcess& server = *started;
    const long rss_start = server.RssKiB();
    const auto start = std::chrono::steady_clock::now();
    const auto done = [&](int64_t cycle) {
      if (seconds == 0) return cycle >= cycles;
      return std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds);
    };
    SoakCounts counts;
    std::vector<std::thread> threads;
    for (int id = 0; id < kSoakClients; ++id) {
      threads.emplace_back([&, id] { SoakClient(id, drive, server.Port(), disk, done, counts); });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cycles"] = static_cast<double>(counts.cycles.load());
    state.counters["failed_requests"] = static_cast<double>(counts.failed.load());
    state.counters["not_found_lines"] =
        static_cast<double>(CountLines(drive.Folder(false) + "/console.txt", "Not Found?"));
    state.counters["seconds"] = elapsed;
    state.counters["rss_start_KiB"] = static_cast<double>(rss_start);
    state.counters["rss_end_KiB"] = static_cast<double>(server.RssKiB());
    if (counts.failed.load() != 0) state.SetLabel("FAILED REQUESTS");
  }
}
BENCHMARK(ServerSoak16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A wave's clients. The instances of a vanished wave stay until its silence has lasted
// kSilentPeerMs (5 minutes): with waves every 120 s three are held at once, and with the
// working clients they stay within the instances one address may hold (64): no open of a
// client at work is refused for want of room.
constexpr int kWaveClients = 12;
constexpr const char* kWaveBlock = "1048576";

// One wave: kWaveClients programs of the client library (bench random_reads) that hand-shake,
// open the drive and read 1 MiB blocks, killed after a few seconds: they never close, and the
// server learns of their end only from their silence.
void VanishingWave(uint16_t port) {
  std::vector<pid_t> wave;
  const std::string reader = bench::OwnFolder() + "/random_reads";
  for (int i = 0; i < kWaveClients; ++i)
    wave.push_back(bench::Spawn({reader, std::to_string(port), "1000000", kWaveBlock}));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (const pid_t pid : wave) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// The server's resident size while 16 clients work and a wave of 12 vanishing clients comes
// every DS_CHURN_WAVE_SECONDS (default 120) for DS_CHURN_SECONDS (default 600), then while it
// is left alone for DS_CHURN_TAIL_SECONDS (default 330: past the release of silent peers).
//   ServerChurn   counters: rss_<seconds>s_KiB every DS_CHURN_SAMPLE_SECONDS (default 30)
//                 from the start, rss_start_KiB, rss_peak_KiB, rss_end_KiB, waves,
//                 failed_requests (of the clients at work: must be 0)
void ServerChurn(benchmark::State& state) {
  static bench::BenchDrive drive(kSoakDiskSize);
  const std::vector<uint8_t> disk = FileBytes(drive.File());
  const int64_t churn_s = EnvNumber("DS_CHURN_SECONDS", 600);
  const int64_t wave_s = EnvNumber("DS_CHURN_WAVE_SECONDS", 120);
  const int64_t tail_s = EnvNumber("DS_CHURN_TAIL_SECONDS", 330);
  const int64_t sample_s = EnvNumber("DS_CHURN_SAMPLE_SECONDS", 30);
  for (auto _ : state) {
    const auto started = StartServer(state, drive);
    if (!started) return;
    bench::ServerProcess& server = *started;
    const long rss_start = server.RssKiB();
    long peak = rss_start;
    // The clients at work are the soak's: every byte they read is compared with the file.
    std::atomic<bool> stop{false};
    SoakCounts counts;
    const auto done = [&](int64_t) { return stop.load(); };
    std::vector<std::thread> working;
    for (int id = 0; id < kSoakClients; ++id) {
      working.emplace_back([&, id] { SoakClient(id, drive, server.Port(), disk, done, counts); });
    }
    int waves = 0;
    for (int64_t s = 0; s < churn_s + tail_s; ++s) {
      if (s < churn_s && s % wave_s == 0) {
        VanishingWave(server.Port());
        ++waves;
        s += 4;
      }
      if (s == churn_s) {
        stop = true;
        for (std::thread& t : working) t.join();
        working.clear();
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long rss = server.RssKiB();
      peak = std::max(peak, rss);
      if ((s + 1) % sample_s == 0) {
        char name[32];
        std::snprintf(name, sizeof name, "rss_%04llds_KiB", static_cast<long long>(s + 1));
        state.counters[name] = static_cast<double>(rss);
      }
    }
    stop = true;
    for (std::thread& t : working) t.join();
    state.counters["rss_start_KiB"] = static_cast<double>(rss_start);
    state.counters["rss_peak_KiB"] = static_cast<double>(peak);
    state.counters["rss_end_KiB"] = static_cast<double>(server.RssKiB());
    state.counters["waves"] = waves;
    state.counters["cycles"] = static_cast<double>(counts.cycles.load());
    state.counters["failed_requests"] = static_cast<double>(counts.failed.load());
    if (counts.failed.load() != 0) state.SetLabel("FAILED REQUESTS");
  }
}
BENCHMARK(ServerChurn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ds
