#pragma once
// ServerThreads: the stream server's release timer and the one order in which the server's
// long-lived threads end (see Stop), so that none waits for a thread that has gone, none runs
// on a member already destroyed and none is left waiting for the main thread's queue. The
// threads' owners are the server's rooms; this class holds them by reference and stops each
// in turn. Made, started and stopped by the thread that makes and destroys the server.
//   ServerThreads threads({adapters, [this] { Shutdown(); }, jobs, drives, instances});
//   threads.StartReleaseTimer(clock, 1000, [this] { ReleaseSilentInstances(); });
//   threads.Stop();   // first thing in the server's destructor
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "server/stream/DriveLoader.h"
#include "server/stream/InstanceTable.h"
#include "server/stream/ServerAdapters.h"
#include "server/workers/DeviceJobs.h"

namespace ds {

class ServerThreads {
 public:
  // The owners of the server's threads, each outliving this.
  struct Owners {
    ServerAdapters& adapters;                  // the address-change watcher
    std::function<void()> shutdown_transport;  // the listener, deferred requests, statistics
    DeviceJobs& jobs;                          // opens and the ends of workers and devices
    std::unique_ptr<DriveLoader>& drives;      // the loading thread and the drive manager's
    InstanceTable& instances;                  // the read workers
  };
  explicit ServerThreads(Owners owners) : FOwners(std::move(owners)) {}
  ServerThreads(const ServerThreads&) = delete;
  ServerThreads& operator=(const ServerThreads&) = delete;

  // Starts the release timer: release runs on its thread every interval_ms, so that a server
  // that hears nothing still lets the instances of vanished clients go.
  void StartReleaseTimer(TickClock& clock, uint32_t interval_ms, std::function<void()> release);
  // Ends the server's threads, in this order: the watcher, the release timer, the transport's
  // (no handler runs after it), the device jobs, the loading thread, the read workers, the jobs
  // that close the devices the tables held, and last the drive manager. Safe to call twice.
  void Stop();

 private:
  Owners FOwners;
  std::unique_ptr<TConsoleTimer> FReleaseTimer;  // releases silent peers' instances
  bool FStopped = false;
};

}  // namespace ds
