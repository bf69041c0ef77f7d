#include "server/stream/ServerThreads.h"

#include <thread>
#include <utility>

#include "foundation/system/Sync.h"
#include "foundation/system/Utils.h"

namespace ds {

namespace {

// Runs fn on a helper thread while this (the main) thread keeps its queue moving: workers
// and timers may wait for the main thread to show a status or a log line.
void RunWhileServingMainThread(const std::function<void()>& fn) {
  if (!IsMainThread()) return fn();
  Event done{true};
  std::thread helper([&] {
    fn();
    done.Set();
  });
  while (done.Wait(0) != WaitResult::kSignaled) ProcessPendingMainThreadWork(10);
  helper.join();
}

}  // namespace

void ServerThreads::StartReleaseTimer(TickClock& clock, uint32_t interval_ms,
                                      std::function<void()> release) {
  FReleaseTimer = std::make_unique<TConsoleTimer>("Instance Release", clock);
  FReleaseTimer->SetInterval(interval_ms);
  FReleaseTimer->SetOnTimer([release = std::move(release)](TObject*) { release(); });
  FReleaseTimer->SetEnabled(true);
}

void ServerThreads::Stop() {
  if (FStopped) return;
  FStopped = true;
  // The watcher and the loading thread may be waiting for the main thread to show a log line
  // or a status: their stops keep its queue moving until they have ended. A notification's
  // wait ends at once.
  FOwners.adapters.StopWatch();
  RunWhileServingMainThread([this] { FReleaseTimer.reset(); });
  FOwners.shutdown_transport();
  // Nothing starts a job any more: opens finish and ended workers are joined (a worker in a
  // speed test may wait for the main thread to show the status).
  RunWhileServingMainThread([this] { FOwners.jobs.Wait(); });
  FOwners.drives->Stop();
  Workers workers = FOwners.instances.TakeAll();
  // A worker in a speed test may wait for the main thread to show the status.
  RunWhileServingMainThread([&] { workers.clear(); });
  // The devices the tables held are closed on jobs.
  FOwners.jobs.Wait();
  FOwners.drives.reset();
}

}  // namespace ds
