#pragma once
// DeviceJobs: work that may block on a device (opening an instance, ending a read worker that
// may be inside a read) run off the listener, each job on a thread of its own, so that a job
// that hangs (a file system that does not answer, a dying disk) holds up nothing but itself.
// Safe from any thread.
//   jobs.Run([drive] { drive->OpenDevice(name, 0); });   // returns at once
//   jobs.Wait();                                         // every job started has ended
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/core/Mutex.h"
#include "server/workers/UDPServerThread.h"

namespace ds {

class DeviceJobs {
 public:
  DeviceJobs() = default;
  // Waits for every job.
  ~DeviceJobs();
  DeviceJobs(const DeviceJobs&) = delete;
  DeviceJobs& operator=(const DeviceJobs&) = delete;

  // Starts job on a thread of its own and returns; an exception of the job ends only the job.
  // Throws when no thread can be started (the job did not run). The threads of jobs that
  // ended are joined here.
  void Run(std::function<void()> job);
  // Waits until every job started so far has ended. Not from a job.
  void Wait();
  // The jobs running now.
  int32_t Running() const;
  // Whether the calling thread is the thread of a job (a job's own follow-up work can run
  // where it is instead of on a job of its own).
  bool OnJobThread() const;

  // Stops retired read workers on a job of their own: each answers its read in flight first,
  // which may wait for the device; then, when return_memory, gives the allocator's free
  // memory back to the system (after many workers ended at once).
  void EndWorkers(std::vector<std::shared_ptr<TUDPServerThread>> workers,
                  bool return_memory = false);
  // Frees an instance's device (closing it) on a job: the deleter of every instance, so that
  // its last holder, the listener among them, never waits for the close.
  void EndDevice(TServerPhysicalDevice* device) noexcept;

 private:
  struct Job {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of the jobs that ended (FLock held).
  void Reap() DS_REQUIRES(FLock);

  mutable Mutex FLock;
  std::condition_variable FEnded;
  std::list<Job> FJobs DS_GUARDED_BY(FLock);
};

}  // namespace ds
