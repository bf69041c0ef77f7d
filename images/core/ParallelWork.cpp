/*
 * Runs a job's pieces on one process-wide pool built on first use. Run queues a shared Job for the
 * workers, then the caller takes pieces from the same atomic counter and waits until every piece
 * has finished. Workers take the front job, work until its counter runs out, then drop it from the
 * queue. The shared pointer keeps a Job alive for a worker still touching it after its caller has
 * returned.
 */
#include "images/core/ParallelWork.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Threads.h"

namespace ds {
namespace {

struct Job {
  const std::function<void(size_t)>* piece = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};  // the next piece to hand out
  std::mutex mutex;
  std::condition_variable finished;
  size_t done = 0;  // under mutex

  // Runs pieces until none is left to hand out.
  void Work() {
    for (;;) {
      // fetch_add gives each index to exactly one thread; indexes past count only end the loop, so
      // the counter may run beyond count without effect.
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      (*piece)(i);
      std::lock_guard lock(mutex);
      // Counting under the mutex pairs with the caller's wait, so the notify cannot fall between
      // its check and its sleep.
      if (++done == count) finished.notify_all();
    }
  }
};

class Pool {
 public:
  Pool() {
    const auto processors = static_cast<size_t>(std::max<int64_t>(OnlineProcessorCount(), 1));
    // For example, 4 processors give 3 workers, 16 give 7 (the cap), and 1 gives 0, so the caller
    // runs everything itself.
    const size_t workers = std::min(processors - 1, kMaxParallelWorkers);
    for (size_t i = 0; i < workers; ++i) {
      FThreads.emplace_back([this](std::stop_token stop) { Serve(stop); });
    }
  }
  ~Pool() {
    {
      // Stop is requested under FMutex so a worker between its predicate check and its wait cannot
      // miss the wake-up; the jthreads then join as the members are destroyed.
      std::lock_guard lock(FMutex);
      for (auto& thread : FThreads) thread.request_stop();
    }
    FWake.notify_all();
  }
  size_t Width() const { return FThreads.size() + 1; }

  void Run(size_t count, const std::function<void(size_t)>& piece) {
    auto job = std::make_shared<Job>();
    job->piece = &piece;
    job->count = count;
    // With no workers or a single piece the job is not queued, and the caller runs all of it.
    if (!FThreads.empty() && count > 1) {
      {
        std::lock_guard lock(FMutex);
        FJobs.push_back(job);
      }
      FWake.notify_all();
    }
    job->Work();
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->count; });
  }

 private:
  void Serve(const std::stop_token& stop) {
    NameCurrentThread("Image Decode");
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(FMutex);
        FWake.wait(lock, [&] { return stop.stop_requested() || !FJobs.empty(); });
        if (stop.stop_requested()) return;
        job = FJobs.front();
        // A job whose pieces are all handed out leaves the queue; its caller waits for them.
        if (job->next.load() >= job->count) {
          FJobs.pop_front();
          continue;
        }
      }
      job->Work();
      std::lock_guard lock(FMutex);
      // Only this job is popped, and only while it is still at the front, since another worker may
      // already have removed it.
      if (!FJobs.empty() && FJobs.front() == job) FJobs.pop_front();
    }
  }

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<Job>> FJobs;  // under FMutex
  std::vector<std::jthread> FThreads;      // last: they stop and join first
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

void RunInParallel(size_t count, const std::function<void(size_t)>& piece) {
  if (count == 0) return;
  ThePool().Run(count, piece);
}

size_t ParallelWidth() { return ThePool().Width(); }

}  // namespace ds
