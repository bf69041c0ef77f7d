// The stream server as a user runs it, read by the real client over 127.0.0.1, beside
// nbd-server read by nbdcopy (one connection, one request of 256 KiB in flight) from the same
// file, in interleaved rounds (each as median, min and max: MBps, nbd_MBps and vs_nbd =
// nbd time / our time).
//
// The server is the shipped console program (driveserver, beside this program's build tree,
// or DS_DRIVESERVER) in a process of its own: started in a temporary folder of its own with
// "/C /P:<port>", its one drive PHYSICALDRIVE0 a temporary 1 GiB file of the shared mixed disk
// (MixedDiskData) named by a device map in DS_DEVICE_MAP; keyed, the folder holds its
// "public_key.pem" from the start. This process is the client: the client library's
// TUDPClient_StreamCollector::ReadData into the caller's buffer, or the remote-drive stream
// (TUDPDataStreamClient::Read), with every check the client makes. Each run connects, opens
// the drive and reads it whole; before the rounds one run is compared byte for byte with the
// file. The page cache is warm. Beside the rates, the CPU seconds per GiB of each side:
// server_cpu (the server process), client_cpu (this process), nbd_server_cpu (nbd-server's
// connection processes) and nbdcopy_cpu, each as median, min and max.
//   ServerPlainReadData/<bytes>  plain, packets of 48000 bytes, ReadData of 256 KiB, or of
//                                the client's largest request (0: ReadWindowBytes)
//   ServerPlainStream            plain, the remote-drive stream in 1 MiB reads
//   ServerAllOptionsReadData     CRC-32, SynLZ and AES-256 asked, the server's key in force,
//   ServerAllOptionsStream       ReadData of the largest request, or the stream in 1 MiB reads
//   ServerMemory16               the server process's resident memory with 16 instances open
//                                and read once, above the same server idle (no reference)
// A keyed server answers its instances with AES-256 alone: it takes the checksum and
// compression options (peers keep working) but sends hash 0 and never compresses, so that is
// what a user gets and what is measured. The counters hashed_asked and compressed_asked say
// what the client asked for, and the label says what was measured.
// Needs nbd-server (Debian nbd-server) and nbdcopy (libnbd-bin); without them the reference is
// left out with a message.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/Process.h"
#include "bench/support/Rounds.h"
#include "client/keys/ClientKeyring.h"
#include "client/startup/ClientStartUp.h"
#include "client/stream/UDPDataStreamClient.h"
#include "foundation/system/Modules.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr int64_t kDiskSize = int64_t{1} << 30;
constexpr uint32_t kP = 48000;
constexpr uint32_t kNbdRequest = 256 * 1024;
constexpr int32_t kStreamRead = 1 << 20;

namespace fs = std::filesystem;

// A UDP or TCP port of 127.0.0.1 that is free now.
uint16_t FreePort(int type) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

// The drive, the key pair, and the folders the servers run in; made on first use.
class Drive {
 public:
  Drive() {
    static const bool modules = [] {
      RegisterClientModules();
      InitModules();
      DebuggerMuted = true;
      return true;
    }();
    (void)modules;
    FFolder =
        fs::temp_directory_path() / ("dsbench-server-" + std::to_string(std::random_device()()));
    // Only this user may write the folders: the server serves no file of a folder others can.
    for (const char* sub : {"", "plain", "keyed"}) {
      fs::create_directories(FFolder / sub);
      fs::permissions(FFolder / sub, fs::perms::owner_all);
    }
    {
      std::ofstream out(File(), std::ios::binary);
      constexpr size_t kPiece = size_t{64} << 20;
      for (int64_t at = 0; at < kDiskSize; at += static_cast<int64_t>(kPiece)) {
        const std::vector<uint8_t> piece =
            MixedDiskData(kPiece, static_cast<uint32_t>(at >> 26) + 1);
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(kPiece));
      }
    }
    std::ofstream(Map()) << "mode = exclusive\nPHYSICALDRIVE0 = " << File() << "\n";
    const RsaPemPair keys = GenerateRsaKeyPair(2048);
    std::ofstream(FFolder / "keyed" / "public_key.pem") << keys.public_pem;
    std::ofstream(PrivateKey()) << keys.private_pem;
    fs::permissions(FFolder / "keyed" / "public_key.pem",
                    fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(PrivateKey(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ~Drive() {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }
  std::string File() const { return (FFolder / "disk.img").string(); }
  std::string Map() const { return (FFolder / "devices.map").string(); }
  std::string PrivateKey() const { return (FFolder / "private_key.pem").string(); }
  std::string Folder(bool keyed) const { return (FFolder / (keyed ? "keyed" : "plain")).string(); }

 private:
  fs::path FFolder;
};

Drive& TheDrive() {
  static Drive drive;
  return drive;
}

std::string ServerProgram() {
  if (const char* p = std::getenv("DS_DRIVESERVER")) return p;
  return bench::OwnFolder() + "/../app/driveserver";
}

// The shipped server program in a process of its own, for as long as this lives.
class ServerProcess {
 public:
  explicit ServerProcess(bool keyed) {
    Drive& drive = TheDrive();
    FPort = FreePort(SOCK_DGRAM);
    FLog = drive.Folder(keyed) + "/console.txt";
    FPid = bench::Spawn({ServerProgram(), "/C", "/P:" + std::to_string(FPort)}, drive.Folder(keyed),
                        {"DS_DEVICE_MAP=" + drive.Map()}, FLog);
    FReady = FPid > 0 &&
             bench::WaitForText(FPid, FLog, "Ready on Port", std::chrono::milliseconds(60000));
  }
  ~ServerProcess() { bench::Stop(FPid); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool Ready() const { return FReady; }
  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // Resident memory in KiB.
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(FPid) + "/statm");
    long total = 0, resident = 0;
    f >> total >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
  }

 private:
  uint16_t FPort = 0;
  std::string FLog;
  pid_t FPid = -1;
  bool FReady = false;
};

// nbd-server over the same file, for as long as this lives.
class NbdServer {
 public:
  NbdServer() {
    if (!bench::Have("nbd-server") || !bench::Have("nbdcopy")) return;
    FPort = FreePort(SOCK_STREAM);
    const std::string folder = TheDrive().Folder(false);
    const std::string config = folder + "/nbd.conf";
    std::ofstream(config) << "[generic]\n    listenaddr = 127.0.0.1\n    port = " << FPort
                          << "\n[disk]\n    exportname = " << TheDrive().File()
                          << "\n    readonly = true\n";
    // It goes into the background and leaves its process id in the file; each connection
    // gets a process of its own, as nbd-server serves its users.
    const std::string pid_file = folder + "/nbd.pid";
    if (!bench::Run({"nbd-server", "-C", config, "-p", pid_file}, folder)) return;
    for (int i = 0; i < 100 && FPid <= 0; ++i) {
      std::ifstream(pid_file) >> FPid;
      if (FPid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It listens within moments; until then nbdcopy's connection is refused.
    for (int i = 0; i < 100 && FPid > 0 && !FReady; ++i) {
      FReady = Copy();
      if (!FReady) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~NbdServer() {
    // Not this process's child: it is told to stop and left to its own parent.
    if (FPid > 0) ::kill(FPid, SIGTERM);
  }
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;
  bool Ready() const { return FReady; }
  pid_t Pid() const { return FPid; }
  // nbdcopy of the whole export to its null target.
  bool Copy() const {
    return bench::Run({"nbdcopy", "--connections=1", "--requests=1",
                       "--request-size=" + std::to_string(kNbdRequest),
                       "nbd://127.0.0.1:" + std::to_string(FPort) + "/disk", "null:"});
  }

 private:
  uint16_t FPort = 0;
  pid_t FPid = -1;
  bool FReady = false;
};

StreamClientSetup Setup(bool keyed) {
  StreamClientSetup setup;
  const std::string key = TheDrive().PrivateKey();
  setup.keys = [keyed, key] { return keyed ? LoadClientKeyring(key) : KeyringLoad{}; };
  return setup;
}

// What the client settled on with the server, for the counters.
struct Settled {
  bool encrypted = false, hashed = false, compressed = false;
};

// Reads the whole drive with ReadData, `chunk` bytes at a time (0: the client's largest
// request); false on any failure. With check, every byte is compared with the file.
bool ReadAllData(const ServerProcess& server, bool keyed, uint32_t chunk, Settled* settled,
                 bool check = false) {
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), Setup(keyed));
  if (!client || client->Encrypted() != keyed || !client->OpenDrive(0)) return false;
  client->SetMaxPacketSize(kP);
  client->SetIsHashed(keyed);
  client->SetIsCompressed(keyed);
  if (settled) *settled = {client->Encrypted(), client->IsHashed(), client->IsCompressed()};
  const uint32_t size = chunk != 0 ? chunk : client->ReadWindowBytes();
  std::vector<uint8_t> buffer(size), expected(check ? size : 0);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  for (int64_t at = 0; at < kDiskSize;) {
    bool abort = false;
    const int32_t n = client->ReadData(at, buffer.data(), size, abort);
    if (n <= 0) return false;
    if (check) {
      file.read(reinterpret_cast<char*>(expected.data()), n);
      if (!file || std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0)
        return false;
    }
    at += n;
  }
  bool abort = false;
  // At the end: nothing more.
  if (client->ReadData(kDiskSize, buffer.data(), size, abort) != 0) return false;
  return client->CloseDrive();
}

// Reads the whole drive through the remote-drive stream in 1 MiB reads.
bool ReadAllStream(const ServerProcess& server, bool keyed, Settled* settled = nullptr,
                   bool check = false) {
  auto stream = CreateDataStream<TUDPDataStreamClient>();
  if (!stream->Connect("127.0.0.1", server.Port(), "\\\\.\\PHYSICALDRIVE0", Setup(keyed)) ||
      stream->Client()->Encrypted() != keyed) {
    return false;
  }
  stream->SetMaxPacketSize(kP);
  stream->SetIsHashed(keyed);
  stream->SetIsCompressed(keyed);
  if (settled) {
    *settled = {stream->Client()->Encrypted(), stream->IsHashed(), stream->IsCompressed()};
  }
  std::vector<uint8_t> buffer(kStreamRead), expected(check ? kStreamRead : 0);
  std::ifstream file;
  if (check) file.open(TheDrive().File(), std::ios::binary);
  int64_t total = 0;
  for (int32_t n; (n = stream->Read(buffer.data(), kStreamRead)) > 0;) {
    if (check) {
      file.read(reinterpret_cast<char*>(expected.data()), n);
      if (!file || std::memcmp(expected.data(), buffer.data(), static_cast<size_t>(n)) != 0)
        return false;
    }
    total += n;
  }
  return total == kDiskSize;
}

// One measure: the server started, the reads checked once, then the rounds beside nbdcopy.
void Measure(benchmark::State& state, bool keyed,
             const std::function<bool(const ServerProcess&)>& read,
             const std::function<bool(const ServerProcess&)>& check, const Settled& settled) {
  ServerProcess server(keyed);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  // Into the page cache, and every byte as in the file.
  if (!check(server)) {
    state.SkipWithError("the client's read of the drive failed or differs from the file");
    return;
  }
  NbdServer nbd;
  // CPU seconds per GiB of each side of each run: the server process and this one (the
  // client); nbd-server's connection processes (counted once their server has waited for
  // them, so a run's may show in the next) and nbdcopy.
  std::vector<double> server_cpu, client_cpu, nbd_server_cpu, nbdcopy_cpu;
  const double gib = static_cast<double>(kDiskSize) / static_cast<double>(int64_t{1} << 30);
  std::vector<bench::Side> references;
  if (nbd.Ready()) {
    references.push_back({"nbd", [&] {
                            const double s0 = bench::ProcessCpuSeconds(nbd.Pid());
                            const double c0 = bench::ChildrenCpuSeconds();
                            const bool ok = nbd.Copy();
                            nbd_server_cpu.push_back((bench::ProcessCpuSeconds(nbd.Pid()) - s0) /
                                                     gib);
                            nbdcopy_cpu.push_back((bench::ChildrenCpuSeconds() - c0) / gib);
                            return ok;
                          }});
  } else {
    state.SetLabel(
        "reference left out: install nbd-server and nbdcopy (apt-get install nbd-server "
        "libnbd-bin)");
  }
  const auto ours = [&] {
    const double s0 = bench::ProcessCpuSeconds(server.Pid());
    const double c0 = bench::OwnCpuSeconds();
    const bool ok = read(server);
    server_cpu.push_back((bench::ProcessCpuSeconds(server.Pid()) - s0) / gib);
    client_cpu.push_back((bench::OwnCpuSeconds() - c0) / gib);
    return ok;
  };
  if (!bench::Compare(state, static_cast<double>(kDiskSize), ours, references)) return;
  bench::Report(state, "server_cpu_s_per_GiB", bench::SpreadOf(server_cpu));
  bench::Report(state, "client_cpu_s_per_GiB", bench::SpreadOf(client_cpu));
  if (!nbd_server_cpu.empty()) {
    bench::Report(state, "nbd_server_cpu_s_per_GiB", bench::SpreadOf(nbd_server_cpu));
    bench::Report(state, "nbdcopy_cpu_s_per_GiB", bench::SpreadOf(nbdcopy_cpu));
  }
  if (keyed) {
    state.counters["encrypted"] = settled.encrypted;
    state.counters["hashed_asked"] = settled.hashed;
    state.counters["compressed_asked"] = settled.compressed;
    // The server takes the checksum and compression options for a keyed instance (peers keep
    // working) but answers it with hash 0 and never compressed: its clear header then holds
    // only sizes. What is measured is AES-256 alone, whatever was asked.
    std::string asked;
    for (const auto& [on, name] :
         {std::pair{settled.hashed, "CRC-32"}, {settled.compressed, "SynLZ"}}) {
      if (on) asked += std::string(asked.empty() ? "" : " + ") + name;
    }
    state.SetLabel(
        "key in force; measured: AES-256 alone" +
        (asked.empty() ? std::string() : " (asked " + asked + ": keyed instances send neither)"));
  }
}

void ServerPlainReadData(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  Measure(
      state, false,
      [chunk](const ServerProcess& s) { return ReadAllData(s, false, chunk, nullptr); },
      [chunk](const ServerProcess& s) { return ReadAllData(s, false, chunk, nullptr, true); }, {});
}
BENCHMARK(ServerPlainReadData)
    ->Arg(kNbdRequest)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void ServerPlainStream(benchmark::State& state) {
  Measure(
      state, false, [](const ServerProcess& s) { return ReadAllStream(s, false); },
      [](const ServerProcess& s) { return ReadAllStream(s, false, nullptr, true); }, {});
}
BENCHMARK(ServerPlainStream)->Iterations(1)->Unit(benchmark::kMillisecond);

void ServerAllOptionsReadData(benchmark::State& state) {
  Settled settled;
  Measure(
      state, true, [](const ServerProcess& s) { return ReadAllData(s, true, 0, nullptr); },
      [&settled](const ServerProcess& s) { return ReadAllData(s, true, 0, &settled, true); },
      settled);
}
BENCHMARK(ServerAllOptionsReadData)->Iterations(1)->Unit(benchmark::kMillisecond);

void ServerAllOptionsStream(benchmark::State& state) {
  Settled settled;
  Measure(
      state, true, [](const ServerProcess& s) { return ReadAllStream(s, true); },
      [&settled](const ServerProcess& s) { return ReadAllStream(s, true, &settled, true); },
      settled);
}
BENCHMARK(ServerAllOptionsStream)->Iterations(1)->Unit(benchmark::kMillisecond);

void ServerMemory16(benchmark::State& state) {
  ServerProcess server(false);
  if (!server.Ready()) {
    state.SkipWithError("the server program did not start (build driveserver, or DS_DRIVESERVER)");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<TUDPClient_StreamCollector>> clients;
    for (int i = 0; i < 16; ++i) {
      auto c = TUDPClient_StreamCollector::New("127.0.0.1", server.Port(), Setup(false));
      if (!c || !c->OpenDrive(0)) {
        state.SkipWithError("a client did not open the drive");
        return;
      }
      c->SetMaxPacketSize(kP);
      c->SetIsHashed(true);
      c->SetIsCompressed(true);
      clients.push_back(std::move(c));
    }
    const long idle = server.RssKiB();
    // Every instance reads one largest answer of random bytes (compression fails there).
    std::vector<uint8_t> buffer(ResponseMaxBytesFor(kP));
    for (int i = 0; i < 16; ++i) {
      bool abort = false;
      const int64_t at = kDiskSize / 3 + int64_t{i} * (16 << 20);
      clients[static_cast<size_t>(i)]->ReadData(at, buffer.data(),
                                                static_cast<uint32_t>(buffer.size()), abort);
    }
    state.counters["MiB_per_instance"] =
        static_cast<double>(server.RssKiB() - idle) / 1024.0 / 16.0;
    state.counters["server_MiB"] = static_cast<double>(server.RssKiB()) / 1024.0;
  }
}
BENCHMARK(ServerMemory16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ds
