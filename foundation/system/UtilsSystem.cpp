// System figures, the worker affinity mask, the main-thread queue and TSafeQueueThread.
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <system_error>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"
#include "platform/Threads.h"

namespace ds {
namespace {

// ---- System figures ---------------------------------------------------------------------

uint64_t MemInfoFigure(std::string_view name, Machine& machine) {
  int error = 0;
  const auto text = machine.MemoryStatus(error);
  if (!text) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(),
                            "cannot read /proc/meminfo");
  }
  const auto bytes = ParseMemInfoBytes(*text, name);
  if (!bytes) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "no " + std::string(name) + " figure in /proc/meminfo");
  }
  return *bytes;
}

// The processor the main thread was seen running on; 0 until learned. A race between two
// learners only repeats the lookup.
std::atomic<uint32_t> g_main_processor{0};

// ---- Main-thread queue ------------------------------------------------------------------

std::atomic<std::thread::id> g_main_thread_id{};

// How long a waiting main thread sleeps between checks of a thread it waits for, should a
// wake-up be missed; the thread's end normally wakes it at once.
constexpr uint32_t kWaitForSliceMs = 100;

// The process-wide queue of work for the main thread.
class MainThreadQueue {
 public:
  // Queues the work when the main thread runs a draining loop; false (nothing queued) when
  // none does.
  bool TryPush(std::function<void()> work) {
    {
      std::scoped_lock lock(FLock);
      if (FLoopDepth == 0) return false;
      FItems.push_back(std::move(work));
    }
    FChanged.notify_all();
    return true;
  }

  void EnterLoop() {
    std::scoped_lock lock(FLock);
    ++FLoopDepth;
  }
  // Leaves a loop; the last one out takes what is still queued for its owner to run.
  std::deque<std::function<void()>> LeaveLoop() {
    std::scoped_lock lock(FLock);
    if (--FLoopDepth > 0) return {};
    return std::exchange(FItems, {});
  }

  uint64_t WakeCount() {
    std::scoped_lock lock(FLock);
    return FWakeCount;
  }
  // Wakes a waiting main thread without queuing work.
  void Wake() {
    {
      std::scoped_lock lock(FLock);
      ++FWakeCount;
    }
    FChanged.notify_all();
  }

  // Runs what is queued; when nothing is, waits up to timeout_ms for work or a wake-up
  // after seen_wakes. Main thread only.
  bool Process(uint32_t timeout_ms, uint64_t seen_wakes) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(FLock);
      const auto ready = [&] { return !FItems.empty() || FWakeCount != seen_wakes; };
      if (timeout_ms == kInfinite) {
        FChanged.wait(lock, ready);
      } else {
        FChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
      }
      batch.swap(FItems);
    }
    const bool ran = !batch.empty();
    while (!batch.empty()) {
      auto work = std::move(batch.front());
      batch.pop_front();
      try {
        work();
      } catch (...) {
        // What was taken but not run goes back to the front, in order.
        std::scoped_lock lock(FLock);
        FItems.insert(FItems.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
        throw;
      }
    }
    return ran;
  }

 private:
  std::mutex FLock;  // guards the fields below
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FItems;
  int32_t FLoopDepth = 0;   // draining loops of the main thread now running
  uint64_t FWakeCount = 0;  // bumped by Wake
};

MainThreadQueue& MainQueue() {
  static MainThreadQueue queue;
  return queue;
}

thread_local TSafeQueueThread* t_current_safe_thread = nullptr;

}  // namespace

// ---- Memory and processors --------------------------------------------------------------

std::optional<uint64_t> ParseMemInfoBytes(std::string_view meminfo, std::string_view name) {
  size_t line_start = 0;
  while (line_start < meminfo.size()) {
    const size_t line_end = std::min(meminfo.find('\n', line_start), meminfo.size());
    std::string_view line = meminfo.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t value = 0;
    size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
      const auto next = CheckedMul<uint64_t>(value, 10);
      if (!next) return std::nullopt;
      const auto sum = CheckedAdd<uint64_t>(*next, line[digits] - '0');
      if (!sum) return std::nullopt;
      value = *sum;
    }
    if (digits == 0) return std::nullopt;
    line.remove_prefix(digits);
    if (line == " kB") return CheckedMul<uint64_t>(value, 1024);
    if (line.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

uint64_t GetAvailablePhysicalMemory(Machine& machine) {
  return MemInfoFigure("MemAvailable", machine);
}

uint64_t GetTotalPhysicalMemory(Machine& machine) { return MemInfoFigure("MemTotal", machine); }

int32_t GetActiveProcessorGroupCount() { return 1; }

int64_t GetTotalProcessorCount() {
  return int64_t{GetActiveProcessorGroupCount()} * OnlineProcessorCount();
}

uint64_t NonGUIAffinityMask(int64_t processor_count, uint32_t main_processor,
                            uint64_t process_mask) {
  const uint64_t main_bit = main_processor < 64 ? uint64_t{1} << main_processor : 0;
  if (processor_count >= 64) return process_mask & ~main_bit;
  if (processor_count <= 2) return 0;
  return ((uint64_t{1} << processor_count) - 1) & ~main_bit;
}

uint64_t GetNonGUIAffinityMask() {
  if (g_main_processor.load(std::memory_order_relaxed) == 0) {
    try {
      RunInMainThread([] {
        // Where no loop drains the queue this runs on the caller: learn nothing then.
        const int32_t cpu = CurrentProcessor();
        if (IsMainThread() && cpu > 0) {
          g_main_processor.store(static_cast<uint32_t>(cpu), std::memory_order_relaxed);
        }
      });
    } catch (...) {
      // Not learned: the mask then keeps processor 0 free.
    }
  }
  const int64_t count = GetTotalProcessorCount();
  return NonGUIAffinityMask(count, g_main_processor.load(std::memory_order_relaxed),
                            count >= 64 ? ProcessAffinityMask() : 0);
}

// ---- Threads ----------------------------------------------------------------------------

uint64_t GetThreadCPUTime(ThreadHandle thread) { return ThreadCpuTimeMs(thread); }

void SampleThreadCPUTime(ThreadCPUSample* sample, int64_t new_state) {
  if (sample == nullptr) return;
  sample->cpu_time.store(GetThreadCPUTime(sample->thread));
  if (new_state != 0) {
    sample->state.store(new_state);
    return;
  }
  int64_t state = sample->state.load();
  while (state != sample->normal_state &&
         !sample->state.compare_exchange_weak(state, sample->normal_state)) {
  }
}

uint64_t GetCommittedStackSize() {
  uintptr_t low = 0;
  size_t size = 0;
  if (!CurrentThreadStack(low, size)) return 0;
  // The stack grows down from low + size; the frame address is how far it reaches now.
  const uintptr_t high = low + size;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here > high || here < low) return 0;
  const uint64_t page = MemoryPageSize();
  return (high - here + page - 1) / page * page;
}

// ---- Main thread ------------------------------------------------------------------------

void RecordMainThreadId() { g_main_thread_id.store(std::this_thread::get_id()); }

bool IsMainThread() { return g_main_thread_id.load() == std::this_thread::get_id(); }

void RunInMainThread(const std::function<void()>& proc) {
  if (!proc) return;
  if (IsMainThread()) {
    proc();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The caller waits below, so proc outlives the queued work.
  const bool queued = MainQueue().TryPush([&proc, done] {
    try {
      proc();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!queued) {
    proc();  // no loop drains the queue: run here rather than wait forever
    return;
  }
  finished.get();
}

void QueueInMainThread(std::function<void()> proc) {
  if (!proc) return;
  if (IsMainThread()) {
    proc();
    return;
  }
  if (TSafeQueueThread* thread = TSafeQueueThread::Current()) {
    if (thread->ExecuteDone()) {
      RunInMainThread(proc);
    } else {
      TSafeQueueThread::SafeQueue(thread, std::move(proc));
    }
    return;
  }
  // Queued without an owner: it runs even when the caller has ended.
  auto work = std::make_shared<std::function<void()>>(std::move(proc));
  if (!MainQueue().TryPush([work] { (*work)(); })) (*work)();
}

MainThreadLoopScope::MainThreadLoopScope() {
  if (!IsMainThread()) return;
  MainQueue().EnterLoop();
  FActive = true;
}

MainThreadLoopScope::~MainThreadLoopScope() {
  if (!FActive) return;
  // Work queued before the loop ended still runs; from now on callers run their own work.
  for (auto& work : MainQueue().LeaveLoop()) {
    try {
      work();
    } catch (...) {
      // A destructor cannot pass it on; the work's own waiter (if any) has it already.
    }
  }
}

bool ProcessPendingMainThreadWork(uint32_t timeout_ms) {
  if (!IsMainThread()) return false;
  MainThreadQueue& queue = MainQueue();
  return queue.Process(timeout_ms, queue.WakeCount());
}

// ---- TSafeQueueThread -------------------------------------------------------------------

TSafeQueueThread::TSafeQueueThread() = default;

TSafeQueueThread::~TSafeQueueThread() {
  Terminate();
  WaitFor();
}

std::unique_ptr<TSafeQueueThread> TSafeQueueThread::CreateAnonymousThread(
    std::function<void()> thread_proc) {
  auto thread = std::make_unique<TSafeQueueThread>();
  thread->FProc = std::move(thread_proc);
  return thread;
}

TSafeQueueThread* TSafeQueueThread::Current() { return t_current_safe_thread; }

void TSafeQueueThread::SafeQueue(TSafeQueueThread* thread, std::function<void()> method) {
  if (!method) return;
  std::shared_ptr<CountdownEvent> queued;
  std::unique_lock<Monitor> lock;
  if (thread != nullptr) {
    lock = std::unique_lock(thread->FMonitor);
    queued = thread->FQueuedEvents;
    if (queued) queued->AddCount(1);  // from zero (signalled) this makes it 1
  }
  auto work = [method = std::move(method), queued] {
    // Signals even when the method raises, so its thread can end.
    struct SignalOnExit {
      CountdownEvent* event;
      ~SignalOnExit() {
        if (event != nullptr) event->Signal();
      }
    } signal{queued.get()};
    method();
  };
  if (!MainQueue().TryPush(work)) work();
}

void TSafeQueueThread::Start() {
  if (FThread.joinable() || FFinished.IsSet()) return;
  FThread = std::thread([this] { Run(); });
}

void TSafeQueueThread::WaitFor() {
  if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
  if (IsMainThread()) {
    // The thread may wait for work it queued to this thread: keep running it.
    MainThreadQueue& queue = MainQueue();
    for (;;) {
      const uint64_t seen = queue.WakeCount();
      if (FFinished.IsSet()) break;
      queue.Process(kWaitForSliceMs, seen);
    }
  }
  FThread.join();
}

void TSafeQueueThread::Execute() {
  if (FProc) FProc();
}

void TSafeQueueThread::DoTerminate() {
  if (FOnTerminate) RunInMainThread(FOnTerminate);
  std::shared_ptr<CountdownEvent> queued;
  {
    std::scoped_lock lock(FMonitor);
    queued = FQueuedEvents;
  }
  if (queued) queued->Wait(kInfinite);
  std::scoped_lock lock(FMonitor);
  FQueuedEvents.reset();
}

void TSafeQueueThread::Run() {
  NameCurrentThread("SafeQueueThread");
  t_current_safe_thread = this;
  {
    std::scoped_lock lock(FMonitor);
    FQueuedEvents = std::make_shared<CountdownEvent>(0);
  }
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  FExecuteDone = true;
  try {
    DoTerminate();
  } catch (...) {
    if (!FFatalException) FFatalException = std::current_exception();
  }
  t_current_safe_thread = nullptr;
  FFinished.Set();
  MainQueue().Wake();
}

// ---- Small helpers ----------------------------------------------------------------------

std::string GetConsoleFontName() { return "Consolas"; }

void DebugBreakIf(bool condition, Machine& machine) {
  if (condition && machine.DebuggerAttached()) RaiseBreakpoint();
}

bool ExecuteDialog(TObject* dialog, uintptr_t parent_window) { return false; }

TObject* ValidObjectOrNil(TObject* object) { return object; }

int32_t CompareUInt64Ref(const uint64_t* a, const uint64_t* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  if (*a < *b) return -1;
  return *a > *b ? 1 : 0;
}

}  // namespace ds
