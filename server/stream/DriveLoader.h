#pragma once
// DriveLoader: the stream server's drive manager (logical, physical and shadow kinds) and the
// thread that loads its drive list once, logging what it found. Requests during the load see
// the drives loaded so far. Safe from any thread.
//   DriveLoader drives(layer, options, timing, log, [] { /* loaded */ });
//   drives.Start();  ...  drives.Stop();   // before the server's tables go
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devices/drives/DriveManager.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/Sync.h"

namespace ds {

class DriveLoader {
 public:
  using Log = std::function<void(const std::string&)>;
  // The load waits wait_tries x wait_ms for the manager's drives, then logs "Drives timeout";
  // log writes the server's lines; loaded runs on the loading thread when it is done.
  DriveLoader(DeviceLayer& layer, TOptions* options, uint32_t wait_ms, int32_t wait_tries, Log log,
              std::function<void()> loaded);
  ~DriveLoader();
  DriveLoader(const DriveLoader&) = delete;
  DriveLoader& operator=(const DriveLoader&) = delete;

  // Starts the loading thread; nothing when it was started before.
  void Start();
  // Waits until the loading thread has ended; false when timeout_ms passed first.
  bool Wait(uint32_t timeout_ms);
  // Lets the class registered for the drive kind stub append its entries to the drive list;
  // nothing when no class of that kind is registered.
  void AddDevice(const ClassInfo& stub);
  TDriveManager& Manager() { return *FManager; }
  // A load not started yet never starts, one under way is cancelled, and the thread is joined;
  // on the main thread its queue keeps moving meanwhile (the thread may wait for it to show a
  // log line). Safe to call twice.
  void Stop();

 private:
  void Run();

  DeviceLayer& FLayer;
  const uint32_t FWaitMs;
  const int32_t FWaitTries;
  const Log FLog;
  const std::function<void()> FLoaded;
  std::unique_ptr<TDriveManager> FManager;
  Event FDrivesLoaded{true};  // the manager's load finished
  Event FDone{true};          // the thread has done its work
  Event FStopping{true};      // Stop: a wait for the drives ends
  // Held while the thread starts the manager's load and while Stop cancels it, so that a
  // cancel is never lost to a load that had not started yet.
  Mutex FStartLock;
  std::thread FThread;
};

}  // namespace ds
