#include "server/stream/UDPDataStream.h"

#include <utility>

#include "foundation/system/Utils.h"

// The stream server's start: its rooms and threads made and in which order they start. The
// order in which they end is ServerThreads::Stop's.

namespace ds {

namespace {

// A fresh instance GUID: random, with the version-4 and variant bits.
GuidBytes NewInstanceGuid() {
  GuidBytes guid{};
  RandomBytes(guid);
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);  // Data3, little-endian: high byte
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  return guid;
}

}  // namespace

TUDPServer_StreamCollector::TUDPServer_StreamCollector(StreamServerConfig config)
    : TUDPServer(config.port, config.network ? *config.network : DefaultUdpNetwork(), config.timing,
                 config.clock ? *config.clock : SystemTickClock(), config.limits.transport),
      FConfig(std::move(config)),
      FClock(FConfig.clock ? *FConfig.clock : SystemTickClock()),
      FMachine(FConfig.machine ? *FConfig.machine : DefaultMachine()),
      FLayer(FConfig.layer ? *FConfig.layer : DefaultDeviceLayer()),
      FInstanceId(NewInstanceGuid()),
      FKey(
          FConfig.public_key_file, [this](const std::string& line) { AddServerLogMessage(line); },
          FConfig.seal_answers),
      FAdapters(FMachine, FClock, FConfig.notify_delay_ms, FInstanceId, FPeers, FInstances,
                [this](const std::string& line) { AddLogMessage(line); }),
      FThreads({FAdapters, [this] { Shutdown(); }, FDeviceJobs, FDrives, FInstances}) {
  FDrives = std::make_unique<DriveLoader>(
      FLayer, FConfig.options, FConfig.load_wait_ms, FConfig.load_wait_tries,
      [this](const std::string& line) { AddLogMessage(line); }, [this] { SetStatus(ssIdle); });
  FAdapters.Watch(FConfig.watch_factory ? FConfig.watch_factory() : NewAddressChangeWatch());
  // A server that hears nothing still lets the instances of vanished clients go.
  FThreads.StartReleaseTimer(FClock, FConfig.limits.release_check_ms,
                             [this] { ReleaseSilentInstances(); });
}

void TUDPServer_StreamCollector::Load() {
  if (FLoadStarted.exchange(true)) return;
  FAdapters.Load();
  FDrives->Start();
}

void TUDPServer_StreamCollector::Init() {
  if (!FKey.Problem().empty()) {
    AddLogMessage("Server Not Started - " + FKey.Problem());
    return;
  }
  TUDPServer::Init();
}

TUDPServer_StreamCollector::~TUDPServer_StreamCollector() { FThreads.Stop(); }

}  // namespace ds
