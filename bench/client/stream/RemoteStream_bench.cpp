// The remote-drive stream read sequentially in 4 KiB reads through its page cache, against
// the real stream server on 127.0.0.1 over a 64 MiB file-backed drive: with read-ahead (each
// request asks for as many whole pages as one answer carries) beside a request per page, the
// reference. Reported: both rates in MB/s and their ratio (read-ahead / per page).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "client/stream/UDPDataStream.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/system/Modules.h"
#include "foundation/trace/UDebug.h"
#include "platform/fake/FakeAddressChanges.h"
#include "platform/fake/FakeMachine.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "server/stream/UDPDataStream.h"

namespace ds {
namespace {

constexpr size_t kDriveBytes = 64 << 20;
constexpr int32_t kReadBytes = 4096;

// One server for the whole run, over a drive of mixed content in a temporary folder.
class BenchServer {
 public:
  BenchServer() {
    InitModules();
    DebuggerMuted = true;
    FFolder = std::filesystem::temp_directory_path() /
              ("ds_remote_bench_" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    std::vector<uint8_t> disk(kDriveBytes);
    std::mt19937 rng(7);
    for (size_t i = 0; i < disk.size(); ++i) {
      disk[i] = (i / 65536) % 2 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 4096);
    }
    std::ofstream(FFolder / "disk0.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()),
               static_cast<std::streamsize>(disk.size()));
    std::ofstream(FFolder / "devices.map") << "mode = exclusive\nPHYSICALDRIVE0 = disk0.img\n";
    DeviceLayerConfig config;
    config.map_file = (FFolder / "devices.map").string();
    FNames = std::make_unique<LinuxDeviceNamespace>(config);
    FProbe = std::make_unique<LinuxBlockDeviceProbe>(config);
    FLayer = std::make_unique<DeviceLayer>(DeviceLayer{*FNames, *FProbe});
    NetworkInterface eth;
    eth.name = "eth0";
    eth.index = 2;
    eth.hardware_type = 1;
    eth.addresses.push_back({kAddressFamilyIPv4, "127.0.0.1", "255.0.0.0"});
    FMachine.interfaces.push_back(eth);
    FOptions = std::make_unique<TOptions>((FFolder / "options.ini").string(), false);
    StreamServerConfig server;
    server.layer = FLayer.get();
    server.machine = &FMachine;
    server.options = FOptions.get();
    server.public_key_file = (FFolder / "public_key.pem").string();
    server.watch_factory = [] { return std::make_unique<FakeAddressChangeWatch>(); };
    FServer = std::make_unique<TUDPServer_StreamCollector>(std::move(server));
    FServer->Init();
    FServer->Load();
    FServer->WaitForLoad(60000);
  }
  ~BenchServer() {
    FServer.reset();
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  uint16_t Port() const { return FServer->Port(); }

 private:
  std::filesystem::path FFolder;
  std::unique_ptr<LinuxDeviceNamespace> FNames;
  std::unique_ptr<LinuxBlockDeviceProbe> FProbe;
  std::unique_ptr<DeviceLayer> FLayer;
  FakeMachine FMachine;
  std::unique_ptr<TOptions> FOptions;
  std::unique_ptr<TUDPServer_StreamCollector> FServer;
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

// Reads the whole drive; the seconds it took, or a negative value when a read fell short.
double ReadDrive(uint32_t packet_size, bool read_ahead, bool compressed, int64_t& requests) {
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{}; };
  if (!stream->Connect("127.0.0.1", Server().Port(), "\\\\.\\PHYSICALDRIVE0", setup)) return -1;
  stream->SetReadAhead(read_ahead);
  stream->SetMaxPacketSize(packet_size);
  stream->SetIsCompressed(compressed);
  std::vector<uint8_t> buffer(kReadBytes);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  int32_t n;
  while ((n = stream->Read(buffer.data(), kReadBytes)) > 0) total += n;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  requests = stream->SourceRequests();
  return total == static_cast<int64_t>(kDriveBytes) ? elapsed.count() : -1;
}

void BM_RemoteStreamSequential(benchmark::State& state) {
  const auto packet_size = static_cast<uint32_t>(state.range(0));
  const bool compressed = state.range(1) != 0;
  double ahead_total = 0;
  double page_total = 0;
  int64_t ahead_requests = 0;
  int64_t page_requests = 0;
  for (auto _ : state) {
    const double ahead = ReadDrive(packet_size, true, compressed, ahead_requests);
    const double page = ReadDrive(packet_size, false, compressed, page_requests);
    if (ahead < 0 || page < 0) {
      state.SkipWithError("a read of the remote drive fell short");
      return;
    }
    state.SetIterationTime(ahead);
    ahead_total += ahead;
    page_total += page;
  }
  const double mb =
      static_cast<double>(kDriveBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["readahead_MBps"] = mb / ahead_total;
  state.counters["perpage_MBps"] = mb / page_total;
  state.counters["ratio"] = page_total / ahead_total;
  state.counters["readahead_requests"] = static_cast<double>(ahead_requests);
  state.counters["perpage_requests"] = static_cast<double>(page_requests);
  state.SetBytesProcessed(static_cast<int64_t>(kDriveBytes) * state.iterations());
}
BENCHMARK(BM_RemoteStreamSequential)
    ->ArgsProduct({{1500, 12000, 48000}, {0, 1}})
    ->ArgNames({"packet", "compressed"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
