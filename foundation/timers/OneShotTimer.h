#pragma once
// OneShotTimer, the timers module, keeps its established name though its working class is
// periodic: TConsoleTimer, a timer that needs no window and no message loop (one named thread,
// an OnTimer call every Interval). The one-shot part the name comes from is the process-wide
// list of one-shot timer records, which nothing fills yet. Enabled, Interval, EnableAndRun and
// OnTimer are safe from any thread; OnTimer runs on the timer's own thread.
//   TConsoleTimer timer("Stats Timer");
//   timer.SetInterval(500);  timer.SetOnTimer([&](TObject*) { UpdateStatistics(); });
//   timer.SetEnabled(true);          // first run 500 ms from now
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"

namespace ds {

// TConsoleTimer owns one named thread that calls OnTimer every Interval milliseconds, the
// interval counted from the start of the previous run: a handler that runs longer than the
// interval is followed at once by the next run. The timer starts disabled.
// Intervals and run times are measured on the timer's TickClock (the system's unless the
// owner gives another). The owner destroys the timer, never the timer's own thread (from
// OnTimer): the destructor waits for the thread, and for a running handler, to end.
class TConsoleTimer : public TObject {
 public:
  // Starts the timer's thread at once, disabled, with an interval of 1000 ms. An empty
  // thread_name names the thread after the class. The clock must outlive the timer.
  explicit TConsoleTimer(std::string_view thread_name = {}, TickClock& clock = SystemTickClock());
  ~TConsoleTimer() override;
  TConsoleTimer(const TConsoleTimer&) = delete;
  TConsoleTimer& operator=(const TConsoleTimer&) = delete;

  // True while the timer is enabled.
  bool Enabled() const { return FTimerEnabledFlag.IsSet(); }
  // Enabling a disabled timer schedules its first run one full interval later; enabling an
  // enabled timer changes nothing. Disabling takes effect after the current wait: a timer
  // disabled while it waits still runs its handler once at the end of that wait.
  void SetEnabled(bool value);
  // Enables the timer and runs the handler at once.
  void EnableAndRun();

  // Milliseconds between the starts of two runs; takes effect at the next wait.
  uint32_t Interval() const { return FInterval.load(); }
  void SetInterval(uint32_t value) { FInterval.store(value); }

  // The handler, called with this timer as Sender; empty: the timer runs without effect. A
  // handler that raises is reported to the debug trace and the timer keeps running. Nothing
  // raised on the timer's thread ends the process: a timer whose thread finds the process-wide
  // lock withdrawn (module shut-down has passed) ends its thread quietly.
  TNotifyEvent OnTimer() const;
  void SetOnTimer(TNotifyEvent value);

  // The name of the timer's thread.
  const std::string& ThreadName() const { return FThreadName; }

  // Ends the timer's thread and waits for it (and for a running handler); the handler is not
  // called again. For an owner that must stop the timer before it frees what the handler
  // uses; the destructor does the same. Not from the timer's own thread (from OnTimer).
  void Stop();

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // For descendants: an empty thread_name names the thread after class_info.
  TConsoleTimer(std::string_view thread_name, const ClassInfo& class_info,
                TickClock& clock = SystemTickClock());

 private:
  void Execute();
  void RunLoop();

  // The name and the clock are fixed at construction; the events and the atomics are safe
  // from any thread; FThread is touched by the owner's thread alone.
  const std::string FThreadName;
  TickClock& FClock;             // not owned
  Event FCancelFlag;             // set only on destruction; ends every wait
  Event FTimerEnabledFlag;       // set while the timer is enabled
  Event FImmediateFlag;          // set to make the next run happen at once
  mutable Mutex FTimerProcLock;  // taken alone, never while the handler runs
  TNotifyEvent FTimerProc DS_GUARDED_BY(FTimerProcLock);
  std::atomic<uint32_t> FInterval{1000};
  std::atomic<uint64_t> FLastRuntime{0};  // duration of the previous run, milliseconds
  std::atomic<bool> FTerminated{false};
  std::mutex FStopLock;  // taken alone, by Stop; guards the join of FThread
  std::thread FThread;   // joined by Stop; started last, once every field exists
};

// One one-shot timer record. Nothing in the framework creates such timers yet; the list and
// its clean-up at shut-down exist so that they can be added.
struct TTimerEvent {
  uint64_t ID = 0;             // the timer's identifier
  int64_t Created = 0;         // GetTickCountMs when the timer was set
  TObject* Sender = nullptr;   // passed to Proc; not owned
  uint32_t ProcRef = 0;        // the caller's tag for the timer
  std::function<void()> Proc;  // owned by the record
  bool Sync = false;           // run Proc on the main thread
  bool Completed = false;      // Proc has run
};
using PTimerEvent = TTimerEvent*;

// The process-wide list of pending one-shot timers; every access holds its lock. The module
// keeps it, made at start-up and emptied at shut-down, though nothing in the product adds to
// it yet.
class TTimerEventList {
 public:
  void Add(std::unique_ptr<TTimerEvent> event);
  int32_t Count() const;
  // Drops every pending timer with its procedure.
  void Clear();

 private:
  mutable Mutex FLock;  // taken alone; the records are freed outside it
  std::vector<std::unique_ptr<TTimerEvent>> FItems DS_GUARDED_BY(FLock);
};

// The list; null before module start-up and after shut-down.
TTimerEventList* TimerEvents();

// Module start-up and shut-down: the list is made, and at shut-down every pending timer is
// dropped and the list freed.
void InitOneShotTimerModule();
void FinalizeOneShotTimerModule();

}  // namespace ds
