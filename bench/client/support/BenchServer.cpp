/*
 * Builds the stream server in this process over a temporary folder. It writes the drive image, a
 * device map naming it PHYSICALDRIVE0 and an RSA key pair. It then wires a device layer, a fake
 * machine with one loopback interface and an options file into the server and waits for it to
 * load. Parts holds everything the server points at, and the destructor stops the server before
 * deleting the folder.
 */
#include "bench/client/support/BenchServer.h"

#include <fstream>
#include <random>
#include <vector>

#include "client/startup/ClientStartUp.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/system/Modules.h"
#include "foundation/trace/UDebug.h"
#include "platform/fake/FakeAddressChanges.h"
#include "platform/fake/FakeMachine.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "protocol/crypto/SessionCrypto.h"
#include "server/stream/UDPDataStream.h"
#include "tests/support/SampleData.h"

namespace ds {

// The server is given raw pointers to layer, machine and options, so these must outlive it; the
// destructor resets server first for that reason.
struct BenchServer::Parts {
  std::unique_ptr<LinuxDeviceNamespace> names;
  std::unique_ptr<LinuxBlockDeviceProbe> probe;
  std::unique_ptr<DeviceLayer> layer;
  FakeMachine machine;
  std::unique_ptr<TOptions> options;
  std::unique_ptr<TUDPServer_StreamCollector> server;
  RsaPemPair keys;
};

BenchServer::BenchServer(size_t drive_bytes)
    : FDriveBytes(drive_bytes), FParts(std::make_unique<Parts>()) {
  // Registers and starts the modules once per process, on the first construction; later servers
  // reuse them.
  static const bool modules = [] {
    RegisterClientModules();
    InitModules();
    DebuggerMuted = true;
    return true;
  }();
  (void)modules;
  // The random suffix keeps the folders of several servers in one run apart.
  FFolder = std::filesystem::temp_directory_path() /
            ("ds_client_bench_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(FFolder);
  {
    // The shared mixed disk, 64 MiB at a time.
    std::ofstream file(FFolder / "disk0.img", std::ios::binary);
    constexpr size_t kPiece = size_t{64} << 20;
    for (size_t at = 0; at < drive_bytes; at += kPiece) {
      const size_t n = std::min(kPiece, drive_bytes - at);
      // Each 64 MiB piece gets its own seed from its index: the piece at 128 MiB (at >> 26 = 2)
      // uses seed 3. The last piece is shorter when drive_bytes is not a multiple of 64 MiB.
      const std::vector<uint8_t> piece = MixedDiskData(n, static_cast<uint32_t>(at >> 26) + 1);
      file.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    }
  }
  std::ofstream(FFolder / "devices.map") << "mode = exclusive\nPHYSICALDRIVE0 = disk0.img\n";
  FParts->keys = GenerateRsaKeyPair(2048);
  std::ofstream(PrivateKeyFile()) << FParts->keys.private_pem;
  // Owner read and write only (0600).
  std::filesystem::permissions(
      PrivateKeyFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  DeviceLayerConfig config;
  config.map_file = (FFolder / "devices.map").string();
  FParts->names = std::make_unique<LinuxDeviceNamespace>(config);
  FParts->probe = std::make_unique<LinuxBlockDeviceProbe>(config);
  FParts->layer = std::make_unique<DeviceLayer>(DeviceLayer{*FParts->names, *FParts->probe});
  NetworkInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.hardware_type = 1;
  eth.addresses.push_back({kAddressFamilyIPv4, "127.0.0.1", "255.0.0.0"});
  FParts->machine.interfaces.push_back(eth);
  FParts->options = std::make_unique<TOptions>((FFolder / "options.ini").string(), false);
  StreamServerConfig server;
  server.layer = FParts->layer.get();
  server.machine = &FParts->machine;
  server.options = FParts->options.get();
  // Named but not written here: SetKeyed decides whether this file exists.
  server.public_key_file = (FFolder / "public_key.pem").string();
  server.watch_factory = [] { return std::make_unique<FakeAddressChangeWatch>(); };
  FParts->server = std::make_unique<TUDPServer_StreamCollector>(std::move(server));
  FParts->server->Init();
  FParts->server->Load();
  FParts->server->WaitForLoad(60000);
}

BenchServer::~BenchServer() {
  FParts->server.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(FFolder, ec);
}

uint16_t BenchServer::Port() const { return FParts->server->Port(); }

void BenchServer::SetKeyed(bool keyed) {
  const auto path = FFolder / "public_key.pem";
  if (keyed) {
    std::ofstream(path) << FParts->keys.public_pem;
  } else {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

}  // namespace ds
