// The server's resident memory under churn, beside the soak (Soak_bench.cpp): the shipped
// console program serving clients at work while waves of other clients open an instance, read
// and vanish without a word (their process killed), until the server releases what they held.
// No reference: the series of the server's resident size must level (ServerChurn).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/DriveServer.h"
#include "bench/support/Process.h"
#include "client/stream/UDPDataStreamClient.h"

namespace ds {
namespace {

constexpr int64_t kChurnDiskSize = int64_t{64} << 20;
constexpr int kWorkingClients = 16;
// A wave's clients. The instances of a vanished wave stay until its silence has lasted
// kSilentPeerMs (5 minutes): with waves every 120 s three are held at once, and with the
// working clients they stay within the instances one address may hold (64): no open of a
// client at work is refused for want of room.
constexpr int kWaveClients = 12;
constexpr const char* kWaveBlock = "1048576";

int64_t EnvSeconds(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? value : fallback;
}

// A client at work: open, four window reads, close, until stop; failed counts what failed.
void WorkingClient(int id, const bench::BenchDrive& drive, uint16_t port,
                   const std::atomic<bool>& stop, std::atomic<int64_t>& failed) {
  std::vector<uint8_t> buffer;
  uint64_t spread = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(id + 1);
  while (!stop.load()) {
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", port, drive.Setup(false));
    for (int cycle = 0; client && cycle < 25 && !stop.load(); ++cycle) {
      if (!client->OpenDrive(0)) {
        ++failed;
        break;
      }
      client->SetIsHashed(id % 2 == 0);
      client->SetIsCompressed(id % 4 == 0);
      buffer.resize(client->ReadWindowBytes());
      for (int r = 0; r < 4; ++r) {
        spread = spread * 6364136223846793005ull + 1442695040888963407ull;
        const auto at = static_cast<int64_t>((spread >> 16) % kChurnDiskSize);
        bool abort = false;
        const auto size = static_cast<uint32_t>(
            std::min<int64_t>(static_cast<int64_t>(buffer.size()), kChurnDiskSize - at));
        if (client->ReadData(at, buffer.data(), size, abort) != static_cast<int32_t>(size))
          ++failed;
      }
      if (!client->CloseDrive()) ++failed;
    }
    if (!client) ++failed;
  }
}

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
  static bench::BenchDrive drive(kChurnDiskSize);
  const int64_t churn_s = EnvSeconds("DS_CHURN_SECONDS", 600);
  const int64_t wave_s = EnvSeconds("DS_CHURN_WAVE_SECONDS", 120);
  const int64_t tail_s = EnvSeconds("DS_CHURN_TAIL_SECONDS", 330);
  const int64_t sample_s = EnvSeconds("DS_CHURN_SAMPLE_SECONDS", 30);
  for (auto _ : state) {
    bench::ServerProcess server(drive, false);
    if (!server.Ready()) {
      state.SkipWithError(
          "the server program did not start (build driveserver, or DS_DRIVESERVER)");
      return;
    }
    const long rss_start = server.RssKiB();
    long peak = rss_start;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> failed{0};
    std::vector<std::thread> working;
    for (int id = 0; id < kWorkingClients; ++id) {
      working.emplace_back([&, id] { WorkingClient(id, drive, server.Port(), stop, failed); });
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
    state.counters["failed_requests"] = static_cast<double>(failed.load());
    if (failed.load() != 0) state.SetLabel("FAILED REQUESTS");
  }
}
BENCHMARK(ServerChurn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ds
