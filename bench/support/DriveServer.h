#pragma once
// DriveServer: the remote drive as a user serves it, for the benchmarks that read it with the
// real client: the shipped console server program (ServerProgram, DS_DRIVESERVER) in a process
// of its own, its one drive a temporary file of the shared mixed disk, and beside it
// nbd-server over the same file, read by nbdcopy (the reference). Linux only.
//   bench::ServerProcess server(TheDrive(), /*keyed=*/false);   // stopped by its destructor
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/support/Rounds.h"
#include "client/stream/StreamClientSetup.h"

namespace ds::bench {

// A UDP (SOCK_DGRAM) or TCP (SOCK_STREAM) port of 127.0.0.1 that is free now.
uint16_t FreePort(int type);

// A temporary folder (removed with this) holding the drive file, `size` bytes of the shared
// mixed disk, the device map that names it PHYSICALDRIVE0, the client's private key (mode
// 0600), and the folders the servers run in: "plain", and "keyed" with the server's public
// key. Making one starts the client library's modules once (the key pair and the client need
// them) with the trace muted.
class BenchDrive {
 public:
  explicit BenchDrive(int64_t size);
  ~BenchDrive();
  BenchDrive(const BenchDrive&) = delete;
  BenchDrive& operator=(const BenchDrive&) = delete;

  int64_t Size() const { return FSize; }
  std::string File() const { return (FFolder / "disk.img").string(); }
  std::string Map() const { return (FFolder / "devices.map").string(); }
  std::string PrivateKey() const { return (FFolder / "private_key.pem").string(); }
  std::string Folder(bool keyed) const { return (FFolder / (keyed ? "keyed" : "plain")).string(); }
  // The client's setup: the private key when keyed, no key otherwise.
  StreamClientSetup Setup(bool keyed) const;

 private:
  int64_t FSize;
  std::filesystem::path FFolder;
};

// The server program: DS_DRIVESERVER, or app/driveserver of this program's build tree.
std::string ServerProgram();

// The shipped server program in a process of its own serving drive, for as long as this
// lives; stopped (SIGTERM) and waited for by the destructor. It starts in a temporary folder
// of its own with "/C /P:<port>", its one drive PHYSICALDRIVE0 named by a device map in
// DS_DEVICE_MAP; keyed, the folder holds its "public_key.pem" from the start. The calling
// process is the client.
class ServerProcess {
 public:
  ServerProcess(const BenchDrive& drive, bool keyed);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False when the program did not start or did not say it is ready within a minute.
  bool Ready() const { return FReady; }
  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // Resident memory in KiB.
  long RssKiB() const;

 private:
  uint16_t FPort = 0;
  pid_t FPid = -1;
  bool FReady = false;
};

// nbd-server over the drive's file, read only, for as long as this lives. It goes into the
// background (each connection in a process of its own, as it serves its users), so it is not
// this process's child: the destructor tells it to stop and leaves it to its own parent.
class NbdServer {
 public:
  // Nothing starts (Ready false) when nbd-server or nbdcopy is not installed. nbdcopy takes
  // powers of two only: its requests are request_bytes rounded up to one (RequestBytes), so
  // the reference never asks for less at a time than our client.
  NbdServer(const BenchDrive& drive, uint32_t request_bytes);
  uint32_t RequestBytes() const { return FRequestBytes; }
  ~NbdServer();
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  bool Ready() const { return FReady; }
  pid_t Pid() const { return FPid; }
  // nbdcopy of the whole export to its null target: one connection, one request of
  // request_bytes in flight.
  bool Copy() const;

 private:
  uint16_t FPort = 0;
  uint32_t FRequestBytes;
  pid_t FPid = -1;
  bool FReady = false;
};

// Names the reference when nbd-server or nbdcopy is missing.
inline constexpr const char* kNbdMissing =
    "reference left out: install nbd-server and nbdcopy (apt-get install nbd-server libnbd-bin)";

// One whole read of the drive through the server (ServerProcess) by this process; false on
// any failure.
using DriveRead = std::function<bool()>;

// Measures read beside nbdcopy of the same drive (block of request_bytes, one in flight)
// from a fresh nbd-server, in interleaved rounds (Compare: MBps, nbd_MBps, vs_nbd), and the
// CPU seconds per GiB of each side of each run, each as median, min and max:
// server_cpu_s_per_GiB (the server process), client_cpu_s_per_GiB (this process),
// nbd_server_cpu_s_per_GiB (nbd-server's connection processes, counted once their server has
// waited for them, so a run's may show in the next) and nbdcopy_cpu_s_per_GiB. Without
// nbd-server or nbdcopy ours is measured alone and the label says so. False when a run failed
// (the benchmark then ends with an error naming it).
bool CompareWithNbd(benchmark::State& state, const BenchDrive& drive, const ServerProcess& server,
                    uint32_t request_bytes, const DriveRead& read, int rounds = kRounds);

}  // namespace ds::bench
