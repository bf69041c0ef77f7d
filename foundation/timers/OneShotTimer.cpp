#include "foundation/timers/OneShotTimer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"

namespace ds {
namespace {

std::unique_ptr<TTimerEventList>& TimerEventListSlot() {
  static std::unique_ptr<TTimerEventList> list;
  return list;
}

// The name the thread is given: the class name when none is asked for.
std::string TimerThreadName(std::string_view thread_name, const ClassInfo& class_info) {
  return std::string(thread_name.empty() ? class_info.name : thread_name);
}

}  // namespace

TConsoleTimer::TConsoleTimer(std::string_view thread_name, TickClock& clock)
    : TConsoleTimer(thread_name, StaticClass(), clock) {}

TConsoleTimer::TConsoleTimer(std::string_view thread_name, const ClassInfo& class_info,
                             TickClock& clock)
    : FThreadName(TimerThreadName(thread_name, class_info)),
      FClock(clock),
      FThread([this] { Execute(); }) {}

TConsoleTimer::~TConsoleTimer() { Stop(); }

void TConsoleTimer::Stop() {
  FTimerEnabledFlag.Reset();
  FTerminated.store(true);
  FCancelFlag.Set();
  FImmediateFlag.Set();
  std::scoped_lock lock(FStopLock);
  if (FThread.joinable()) FThread.join();
}

const ClassInfo& TConsoleTimer::StaticClass() {
  static const ClassInfo info{"OneShotTimer.TConsoleTimer", "TConsoleTimer",
                              &TObject::StaticClass(), nullptr};
  return info;
}

void TConsoleTimer::SetEnabled(bool value) {
  if (!value) {
    FTimerEnabledFlag.Reset();
    return;
  }
  if (!FTimerEnabledFlag.IsSet()) FLastRuntime.store(0);
  FTimerEnabledFlag.Set();
}

void TConsoleTimer::EnableAndRun() {
  if (!FTimerEnabledFlag.IsSet()) FLastRuntime.store(FInterval.load());
  FImmediateFlag.Set();
  FTimerEnabledFlag.Set();
}

TNotifyEvent TConsoleTimer::OnTimer() const {
  MutexLock lock(FTimerProcLock);
  return FTimerProc;
}

void TConsoleTimer::SetOnTimer(TNotifyEvent value) {
  MutexLock lock(FTimerProcLock);
  FTimerProc = std::move(value);
}

void TConsoleTimer::Execute() {
  NameCurrentThread(FThreadName);
  // Nothing may leave the thread: an exception there ends the process. The trace is made
  // under the process-wide lock, which module shut-down withdraws ("Error Lock"); a timer
  // whose owner keeps it past shut-down then ends here, quietly, with nothing left to report
  // to.
  try {
    Debugger().NameThread(FThreadName);
    RunLoop();
  } catch (...) {
  }
}

void TConsoleTimer::RunLoop() {
  while (!FTerminated.load()) {
    // The cancel flag comes first, so that it wins when both are set.
    if (FClock.WaitForEither(FCancelFlag, FTimerEnabledFlag, kInfinite) != 1) break;
    const int64_t wait = std::max<int64_t>(
        0, static_cast<int64_t>(FInterval.load()) - static_cast<int64_t>(FLastRuntime.load()));
    const uint32_t wait_ms = static_cast<uint32_t>(std::min<int64_t>(wait, kInfinite));
    if (FClock.WaitForEither(FCancelFlag, FImmediateFlag, wait_ms) == 0) break;
    FImmediateFlag.Reset();
    const uint64_t started = FClock.NowMs();
    // A handler that raises is reported and the timer keeps running: a statistics timer or
    // a heartbeat must not stop for one failed run.
    try {
      if (const TNotifyEvent handler = OnTimer()) handler(this);
    } catch (const std::exception& e) {
      Debugger().SendException(&e);
    } catch (...) {
      Debugger().SendException(nullptr);
    }
    FLastRuntime.store(FClock.NowMs() - started);
  }
}

void TTimerEventList::Add(std::unique_ptr<TTimerEvent> event) {
  MutexLock lock(FLock);
  FItems.push_back(std::move(event));
}

int32_t TTimerEventList::Count() const {
  MutexLock lock(FLock);
  return static_cast<int32_t>(FItems.size());
}

void TTimerEventList::Clear() {
  std::vector<std::unique_ptr<TTimerEvent>> pending;
  {
    MutexLock lock(FLock);
    pending.swap(FItems);
  }
  // The records, with their procedures, are freed outside the lock: a procedure's
  // captured objects may take locks of their own when they go.
}

TTimerEventList* TimerEvents() { return TimerEventListSlot().get(); }

void InitOneShotTimerModule() { TimerEventListSlot() = std::make_unique<TTimerEventList>(); }

void FinalizeOneShotTimerModule() {
  if (TTimerEventList* list = TimerEvents()) list->Clear();
  TimerEventListSlot().reset();
}

}  // namespace ds
