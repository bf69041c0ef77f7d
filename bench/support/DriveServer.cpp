/*
 * Builds the benchmark's served drive and the processes that serve it. BenchDrive writes a
 * temporary folder holding the mixed-disk file, the device map and an RSA key pair. ServerProcess
 * spawns the server program in one of its subfolders on a free UDP port and waits for its ready
 * line. NbdServer starts a background nbd-server on a free TCP port over the same file and probes
 * it with nbdcopy. CompareWithNbd times a caller's read against nbdcopy in rounds and records each
 * process's CPU seconds per GiB.
 */
#include "bench/support/DriveServer.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/Process.h"
#include "client/keys/ClientKeyring.h"
#include "client/startup/ClientStartUp.h"
#include "foundation/startup/Modules.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "tests/support/SampleData.h"

namespace ds::bench {

namespace fs = std::filesystem;

// Binding port 0 lets the kernel choose a port, and getsockname reads it back. The socket is then
// closed, so the port is free only at that moment. Returns 0 when socket, bind or getsockname
// fails.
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

BenchDrive::BenchDrive(int64_t size) : FSize(size) {
  // A function-local static runs once per process, so a second BenchDrive does not register or
  // start the modules again.
  static const bool modules = [] {
    RegisterClientModules();
    InitModules();
    DebuggerMuted = true;
    return true;
  }();
  (void)modules;
  // The random suffix gives each drive a folder of its own.
  FFolder = fs::temp_directory_path() / ("dsbench-drive-" + std::to_string(std::random_device()()));
  // Only this user may write the folders: the server serves no file of a folder others can.
  for (const char* sub : {"", "plain", "keyed"}) {
    fs::create_directories(FFolder / sub);
    fs::permissions(FFolder / sub, fs::perms::owner_all);
  }
  {
    // 64 MiB at a time, each piece of its own seed.
    std::ofstream out(File(), std::ios::binary);
    constexpr int64_t kPiece = int64_t{64} << 20;
    for (int64_t at = 0; at < size; at += kPiece) {
      const auto n = static_cast<size_t>(std::min(kPiece, size - at));
      // The seed is the 64 MiB piece index plus one (at >> 26), so a 1 GiB drive gets seeds 1 to
      // 16. The last piece is shorter when size is not a multiple of 64 MiB.
      const std::vector<uint8_t> piece = MixedDiskData(n, static_cast<uint32_t>(at >> 26) + 1);
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    }
  }
  // The server finds this file through DS_DEVICE_MAP, which ServerProcess sets.
  std::ofstream(Map()) << "mode = exclusive\nPHYSICALDRIVE0 = " << File() << "\n";
  const RsaPemPair keys = GenerateRsaKeyPair(2048);
  // Only the keyed folder gets the public key; the private key stays at the top for Setup.
  std::ofstream(FFolder / "keyed" / "public_key.pem") << keys.public_pem;
  std::ofstream(PrivateKey()) << keys.private_pem;
  fs::permissions(FFolder / "keyed" / "public_key.pem",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(PrivateKey(), fs::perms::owner_read | fs::perms::owner_write);
}

BenchDrive::~BenchDrive() {
  std::error_code ec;
  fs::remove_all(FFolder, ec);
}

StreamClientSetup BenchDrive::Setup(bool keyed) const {
  StreamClientSetup setup;
  const std::string key = PrivateKey();
  // The keyring is loaded when the client calls keys, not here; unkeyed, an empty KeyringLoad is
  // returned.
  setup.keys = [keyed, key] { return keyed ? LoadClientKeyring(key) : KeyringLoad{}; };
  return setup;
}

std::string ServerProgram() {
  if (const char* p = std::getenv("DS_DRIVESERVER")) return p;
  return OwnFolder() + "/../app/driveserver";
}

ServerProcess::ServerProcess(const BenchDrive& drive, bool keyed) {
  FPort = FreePort(SOCK_DGRAM);
  const std::string log = drive.Folder(keyed) + "/console.txt";
  FPid = Spawn({ServerProgram(), "/C", "/P:" + std::to_string(FPort)}, drive.Folder(keyed),
               {"DS_DEVICE_MAP=" + drive.Map()}, log);
  // Ready only if the spawn gave a process id and the console log showed "Ready on Port" within 60
  // s.
  FReady = FPid > 0 && WaitForText(FPid, log, "Ready on Port", std::chrono::milliseconds(60000));
}

ServerProcess::~ServerProcess() { Stop(FPid); }

long ServerProcess::RssKiB() const {
  std::ifstream f("/proc/" + std::to_string(FPid) + "/statm");
  long total = 0, resident = 0;
  // The second field of statm is resident pages, converted to KiB by the page size. An unreadable
  // file leaves resident 0, so the result is 0.
  f >> total >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

NbdServer::NbdServer(const BenchDrive& drive, uint32_t request_bytes)
    : FRequestBytes(std::bit_ceil(std::max<uint32_t>(request_bytes, 4096))) {
  if (!Have("nbd-server") || !Have("nbdcopy")) return;
  FPort = FreePort(SOCK_STREAM);
  const std::string folder = drive.Folder(false);
  const std::string config = folder + "/nbd.conf";
  std::ofstream(config) << "[generic]\n    listenaddr = 127.0.0.1\n    port = " << FPort
                        << "\n[disk]\n    exportname = " << drive.File()
                        << "\n    readonly = true\n";
  // It goes into the background and leaves its process id in the file.
  const std::string pid_file = folder + "/nbd.pid";
  std::error_code ec;
  // Removing any old pid file keeps the loop below from reading a stale process id.
  fs::remove(pid_file, ec);
  if (!Run({"nbd-server", "-C", config, "-p", pid_file}, folder)) return;
  // Polls up to 100 times at 20 ms, about 2 s, for the pid file.
  for (int i = 0; i < 100 && FPid <= 0; ++i) {
    std::ifstream(pid_file) >> FPid;
    if (FPid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // It listens within moments; until then nbdcopy's connection is refused.
  for (int i = 0; i < 100 && FPid > 0 && !FReady; ++i) {
    // A probe succeeds only after a whole copy of the export, so readiness also reads the file
    // once. Up to 100 tries, 50 ms apart.
    FReady = Copy();
    if (!FReady) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

NbdServer::~NbdServer() {
  if (FPid > 0) ::kill(FPid, SIGTERM);
}

bool NbdServer::Copy() const {
  return Run({"nbdcopy", "--connections=1", "--requests=1",
              "--request-size=" + std::to_string(FRequestBytes),
              "nbd://127.0.0.1:" + std::to_string(FPort) + "/disk", "null:"});
}

bool CompareWithNbd(benchmark::State& state, const BenchDrive& drive, const ServerProcess& server,
                    uint32_t request_bytes, const DriveRead& read, int rounds) {
  NbdServer nbd(drive, request_bytes);
  std::vector<double> server_cpu, client_cpu, nbd_server_cpu, nbdcopy_cpu;
  // Turns the drive's size into GiB, so CPU deltas become seconds per GiB; a 1 GiB drive divides
  // by 1.
  const double gib = static_cast<double>(drive.Size()) / static_cast<double>(int64_t{1} << 30);
  std::vector<Side> references;
  if (nbd.Ready()) {
    state.counters["nbd_request_bytes"] = nbd.RequestBytes();
    // The reference's CPU is the delta of the nbd-server process and of this process's children,
    // which include nbdcopy.
    references.push_back({"nbd", [&] {
                            const double s0 = ProcessCpuSeconds(nbd.Pid());
                            const double c0 = ChildrenCpuSeconds();
                            const bool ok = nbd.Copy();
                            nbd_server_cpu.push_back((ProcessCpuSeconds(nbd.Pid()) - s0) / gib);
                            nbdcopy_cpu.push_back((ChildrenCpuSeconds() - c0) / gib);
                            return ok;
                          }});
  } else {
    state.SetLabel(kNbdMissing);
  }
  const auto ours = [&] {
    const double s0 = ProcessCpuSeconds(server.Pid());
    const double c0 = OwnCpuSeconds();
    const bool ok = read();
    server_cpu.push_back((ProcessCpuSeconds(server.Pid()) - s0) / gib);
    client_cpu.push_back((OwnCpuSeconds() - c0) / gib);
    return ok;
  };
  // Compare runs ours and the references in interleaved rounds. Its failure skips the CPU reports.
  if (!Compare(state, static_cast<double>(drive.Size()), ours, references, "MBps", rounds)) {
    return false;
  }
  Report(state, "server_cpu_s_per_GiB", SpreadOf(server_cpu));
  Report(state, "client_cpu_s_per_GiB", SpreadOf(client_cpu));
  // The nbd figures are reported only when the reference ran.
  if (!nbd_server_cpu.empty()) {
    Report(state, "nbd_server_cpu_s_per_GiB", SpreadOf(nbd_server_cpu));
    Report(state, "nbdcopy_cpu_s_per_GiB", SpreadOf(nbdcopy_cpu));
  }
  return true;
}

}  // namespace ds::bench
