#include "server/workers/DeviceJobs.h"

#include <algorithm>

#include "foundation/trace/UDebug.h"
#include "platform/PageMemory.h"
#include "platform/Threads.h"

namespace ds {

DeviceJobs::~DeviceJobs() { Wait(); }

void DeviceJobs::Reap() {
  for (auto it = FJobs.begin(); it != FJobs.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // The job's thread set done as its last step under the lock: it ends at once.
    it->thread.join();
    it = FJobs.erase(it);
  }
}

void DeviceJobs::Run(std::function<void()> job) {
  MutexLock lock(FLock);
  Reap();
  Job& entry = FJobs.emplace_back();
  try {
    // The thread marks its entry done under the lock, which this call holds until the entry
    // has its thread.
    entry.thread = std::thread([this, &entry, job = std::move(job)] {
      NameCurrentThread("Device Job");
      try {
        job();
      } catch (const std::exception& e) {
        Debugger().SendEvent("DeviceJobs", "Exception: %s", TraceArgs(e.what()));
      } catch (...) {
        Debugger().SendEvent("DeviceJobs", "Exception: %s", TraceArgs("unknown"));
      }
      {
        MutexLock done(FLock);
        entry.done = true;
      }
      FEnded.notify_all();
    });
  } catch (...) {
    FJobs.pop_back();
    throw;
  }
}

void DeviceJobs::Wait() {
  MutexLock lock(FLock);
  lock.Wait(FEnded, [&]() DS_REQUIRES(FLock) {
    return std::all_of(FJobs.begin(), FJobs.end(), [](const Job& j) { return j.done; });
  });
  Reap();
}

int32_t DeviceJobs::Running() const {
  MutexLock lock(FLock);
  return static_cast<int32_t>(
      std::count_if(FJobs.begin(), FJobs.end(), [](const Job& j) { return !j.done; }));
}

bool DeviceJobs::OnJobThread() const {
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(FLock);
  return std::any_of(FJobs.begin(), FJobs.end(),
                     [&](const Job& j) { return j.thread.get_id() == self; });
}

void DeviceJobs::EndWorkers(std::vector<std::shared_ptr<TUDPServerThread>> workers,
                            bool return_memory) {
  const auto end = [return_memory](std::vector<std::shared_ptr<TUDPServerThread>>& all) {
    for (const auto& worker : all) worker->Stop();
    all.clear();
    if (return_memory) ReturnFreeMemory();
  };
  try {
    Run([end, workers]() mutable { end(workers); });
  } catch (...) {
    // No thread for the job: they end here.
    end(workers);
  }
}

void DeviceJobs::EndDevice(TServerPhysicalDevice* device) noexcept {
  try {
    // A job that let the device go (a worker it ended) closes it itself.
    if (OnJobThread()) {
      delete device;
      return;
    }
    Run([device] { delete device; });
  } catch (...) {
    // No thread for the job: it is closed here.
    delete device;
  }
}

}  // namespace ds
