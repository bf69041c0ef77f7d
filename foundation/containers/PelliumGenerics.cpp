#include "foundation/containers/PelliumGenerics.h"

#include <exception>
#include <string>
#include <thread>

#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"

namespace ds {

namespace {

constexpr const char* kWorkerThreadName = "TMultiThreadedEnumerable";

// The trace is made under the process-wide lock, which raises "Error Lock" once module
// shut-down has withdrawn it; nothing raised may leave a worker (it would end the process), so
// a trace that cannot be had is left out.
template <typename Send>
void ToTrace(Send&& send) noexcept {
  try {
    send(Debugger());
  } catch (...) {
  }
}

// Names the calling worker and moves it onto the processors of mask (0: left alone).
void PrepareWorker(uint64_t mask) {
  ToTrace([](TDebugger& debugger) { debugger.NameThread(kWorkerThreadName); });
  NameCurrentThread(kWorkerThreadName);
  if (mask != 0) SetCurrentThreadAffinity(mask);
}

}  // namespace

uint16_t DefaultMaxThreads() {
  const int64_t processors = GetTotalProcessorCount();
  const int64_t threads = processors > 2 ? processors - 1 : processors;
  return static_cast<uint16_t>(std::clamp<int64_t>(threads, 1, UINT16_MAX));
}

void RunEnumerationWorkers(int64_t count, const std::function<void()>& body) {
  if (count <= 0) return;
  const uint64_t mask = GetNonGUIAffinityMask();
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(count));
  const auto worker = [&body, mask] {
    PrepareWorker(mask);
    try {
      body();
    } catch (const std::exception& e) {
      ToTrace([&e](TDebugger& debugger) { debugger.SendException(&e); });
    } catch (...) {
      ToTrace([](TDebugger& debugger) { debugger.SendException(nullptr); });
    }
  };
  try {
    for (int64_t i = 0; i < count; ++i) workers.emplace_back(worker);
  } catch (...) {
    // A thread could not be made: the ones made still finish before the failure is passed on.
    for (std::thread& t : workers) t.join();
    throw;
  }
  for (std::thread& t : workers) t.join();
}

}  // namespace ds
