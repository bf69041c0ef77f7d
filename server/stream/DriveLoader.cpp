#include "server/stream/DriveLoader.h"

#include <optional>
#include <vector>

#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"

namespace ds {

namespace {

// What the drive's log line adds for an image file that ends inside a sector: its last
// sector is served padded with zeros.
std::string PaddingNote(DeviceLayer& layer, const std::string& name) {
  const std::optional<DeviceTarget> target = layer.names.Resolve(name, nullptr);
  if (!target || !target->mapped_file) return {};
  const int64_t size = target->mapped_file->size;
  const int64_t padded = PaddedFileSize(size, FileSectorSize(*target));
  if (padded == size) return {};
  return Sprintf(
      " (the image file of %d bytes ends inside a sector: served as %d bytes, its last sector "
      "padded with %d zero bytes)",
      size, padded, padded - size);
}

}  // namespace

DriveLoader::DriveLoader(DeviceLayer& layer, TOptions* options, uint32_t wait_ms,
                         int32_t wait_tries, Log log, std::function<void()> loaded)
    : FLayer(layer),
      FWaitMs(wait_ms),
      FWaitTries(wait_tries),
      FLog(std::move(log)),
      FLoaded(std::move(loaded)),
      FManager(std::make_unique<TDriveManager>(layer, options)) {
  FManager->RegisterDeviceClass(TDriveDataEntLogical::StaticClass());
  FManager->RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  FManager->RegisterDeviceClass(TDriveDataEntShadow::StaticClass());
  FManager->SetFindShadow(true);
  FManager->SetOnFinish([this](TObject*) { FDrivesLoaded.Set(); });
}

DriveLoader::~DriveLoader() {
  Stop();
  // The manager's own thread may still be handing its finish to the main thread, which sets
  // FDrivesLoaded: the manager (which waits for that thread) goes before the events do.
  FManager.reset();
}

void DriveLoader::Start() {
  if (FThread.joinable()) return;
  FDrivesLoaded.Reset();
  FDone.Reset();
  FThread = std::thread([this] { Run(); });
}

bool DriveLoader::Wait(uint32_t timeout_ms) {
  return FDone.Wait(timeout_ms) == WaitResult::kSignaled;
}

void DriveLoader::AddDevice(const ClassInfo& stub) {
  const DriveEntryClassInfo* registered = FManager->FindClassFromStub(stub);
  if (registered != nullptr && registered->locate_local_drives != nullptr) {
    registered->LocateLocalDrives(FManager.get());
  }
}

void DriveLoader::Stop() {
  FStopping.Set();
  {
    // A thread that has not started the manager's load yet sees FStopping and never starts
    // it; one that has is cancelled here.
    MutexLock lock(FStartLock);
    FManager->Cancel();
  }
  if (!FThread.joinable()) return;
  const bool main_thread = IsMainThread();
  while (main_thread && FDone.Wait(0) != WaitResult::kSignaled) ProcessPendingMainThreadWork(10);
  FThread.join();
}

void DriveLoader::Run() {
  NameCurrentThread("TUDPServer_StreamCollector");
  try {
    FLog("Loading Drives...");
    for (const std::string& line : FLayer.names.Notices()) FLog(line);
    {
      MutexLock lock(FStartLock);
      if (FStopping.IsSet()) {
        FDone.Set();
        return;
      }
      FManager->AddDrives();
    }
    bool loaded = false;
    bool stopping = false;
    for (int32_t i = 0; i < FWaitTries && !loaded && !stopping; ++i) {
      const int which = WaitForEither(FDrivesLoaded, FStopping, FWaitMs);
      loaded = which == 0;
      stopping = which == 1;
    }
    if (stopping) {
      FDone.Set();
      return;
    }
    if (!loaded) loaded = FDrivesLoaded.Wait(50) == WaitResult::kSignaled;
    if (!loaded) {
      FLog("Drives timeout. Please restart application");
    } else {
      const auto drives = FManager->Drives();
      FLog(Sprintf("  Drives Found: %d", static_cast<int32_t>(drives.size())));
      for (const auto& d : drives) {
        std::string name = d->ddeDeviceName();
        if (name.size() < 24) name.resize(24, ' ');
        FLog(Sprintf("  Drive: %s %s%s", name, FormatByteSize(d->ddeDeviceSize()),
                     PaddingNote(FLayer, d->ddeDeviceName())));
      }
    }
  } catch (const std::exception& e) {
    Debugger().SendEvent("TUDPServer_StreamCollector", "Exception: %s", TraceArgs(e.what()));
  }
  FLoaded();
  FDone.Set();
}

}  // namespace ds
