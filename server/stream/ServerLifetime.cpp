#include "server/stream/UDPDataStream.h"

#include <thread>
#include <utility>

#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"

// The stream server's start and shutdown: its rooms and threads made, in which order they
// start, and in which they end, so that no thread of the server waits for one that has gone
// and none runs on a member already destroyed.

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
      FKey(FConfig.public_key_file,
           [this](const std::string& line) { AddServerLogMessage(line); }) {
  FDrives = std::make_unique<DriveLoader>(
      FLayer, FConfig.options, FConfig.load_wait_ms, FConfig.load_wait_tries,
      [this](const std::string& line) { AddLogMessage(line); }, [this] { SetStatus(ssIdle); });
  auto watch = FConfig.watch_factory ? FConfig.watch_factory() : NewAddressChangeWatch();
  FIPNotifyThread = std::make_unique<TIPAddrNotifyThread>(
      std::move(watch), [this] { NotifyAddressChange(); },
      [this](const std::string& message) { AddLogMessage(Sprintf("Notify Error: %s", message)); });
  // A server that hears nothing still lets the instances of vanished clients go.
  FReleaseTimer = std::make_unique<TConsoleTimer>("Instance Release", FClock);
  FReleaseTimer->SetInterval(FConfig.limits.release_check_ms);
  FReleaseTimer->SetOnTimer([this](TObject*) { ReleaseSilentInstances(); });
  FReleaseTimer->SetEnabled(true);
}

void TUDPServer_StreamCollector::Init() {
  if (!FKey.Problem().empty()) {
    AddLogMessage("Server Not Started - " + FKey.Problem());
    return;
  }
  TUDPServer::Init();
}

void TUDPServer_StreamCollector::RunWhileServingMainThread(const std::function<void()>& fn) {
  if (!IsMainThread()) return fn();
  Event done{true};
  std::thread helper([&] {
    fn();
    done.Set();
  });
  while (done.Wait(0) != WaitResult::kSignaled) ProcessPendingMainThreadWork(10);
  helper.join();
}

TUDPServer_StreamCollector::~TUDPServer_StreamCollector() {
  FStopping.Set();  // ends a notification's wait at once
  // The watcher and the loading thread may be waiting for the main thread to show a log line
  // or a status: keep its queue moving until they have ended.
  const bool main_thread = IsMainThread();
  FIPNotifyThread->Cancel();
  while (main_thread && !FIPNotifyThread->Finished()) ProcessPendingMainThreadWork(10);
  FIPNotifyThread.reset();
  RunWhileServingMainThread([this] { FReleaseTimer.reset(); });
  Shutdown();
  // Nothing starts a job any more: opens finish and ended workers are joined (a worker in a
  // speed test may wait for the main thread to show the status).
  RunWhileServingMainThread([this] { FDeviceJobs.Wait(); });
  FDrives->Stop();
  Workers workers = FInstances.TakeAll();
  // A worker in a speed test may wait for the main thread to show the status.
  RunWhileServingMainThread([&] { workers.clear(); });
  // The devices the tables held are closed on jobs.
  FDeviceJobs.Wait();
  FDrives.reset();
}

}  // namespace ds
