#include "images/core/ParallelWork.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/streams/Streams.h"
#include "platform/Files.h"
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
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      (*piece)(i);
      std::lock_guard lock(mutex);
      if (++done == count) finished.notify_all();
    }
  }
};

class Pool {
 public:
  Pool() {
    const auto processors = static_cast<size_t>(std::max<int64_t>(OnlineProcessorCount(), 1));
    const size_t workers = std::min(processors - 1, kMaxParallelWorkers);
    for (size_t i = 0; i < workers; ++i) {
      FThreads.emplace_back([this](std::stop_token stop) { Serve(stop); });
    }
  }
  ~Pool() {
    {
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

namespace {

bool ReadInOrder(TStream& stream, int64_t offset, uint8_t* out, int64_t count) {
  stream.SetPosition(offset);
  while (count > 0) {
    const auto part = static_cast<int32_t>(std::min<int64_t>(count, 1 << 30));
    const int32_t got = stream.Read(out, part);
    if (got <= 0) return false;
    out += got;
    count -= got;
  }
  return true;
}

}  // namespace

bool ReadAtInParallel(TStream& stream, int64_t offset, uint8_t* out, int64_t count) {
  auto* file_stream = dynamic_cast<TFileStream*>(&stream);
  const size_t width = ParallelWidth();
  if (file_stream == nullptr || count < kMinParallelRead || width < 2 || offset < 0) {
    return ReadInOrder(stream, offset, out, count);
  }
  // Pieces of at least 256 KiB, on 4 KiB boundaries of the range.
  constexpr int64_t kMinPiece = 256 * 1024;
  const auto pieces =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(width), count / kMinPiece));
  const auto share = (count + static_cast<int64_t>(pieces) - 1) / static_cast<int64_t>(pieces);
  const int64_t piece_bytes = (share + 4095) / 4096 * 4096;
  File& file = file_stream->OsFile();
  std::atomic<bool> whole{true};
  RunInParallel(pieces, [&](size_t i) {
    int64_t at = static_cast<int64_t>(i) * piece_bytes;
    const int64_t end = std::min(count, at + piece_bytes);
    while (at < end) {
      const int64_t got = file.ReadAt(
          out + at, static_cast<size_t>(std::min<int64_t>(end - at, 1 << 30)), offset + at);
      if (got <= 0) {
        whole = false;
        return;
      }
      at += got;
    }
  });
  if (!whole) return ReadInOrder(stream, offset, out, count);
  stream.SetPosition(offset + count);
  return true;
}

}  // namespace ds
