#pragma once
// ProgramActivity: TPAC, the object through which a long operation (opening an image, walking
// an archive, ...) reports its state, progress, counters, messages and log lines to one
// observer, and through which workers learn of a cancel (IsRunning). Safe from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/system/Sync.h"

namespace ds {

class TFileStream;

enum TProgressState : uint8_t {
  psIntialized,
  psRunning,
  psIdle,
  psPaused,
  psSkipped,
  psCanceling,
  psComplete
};
enum TProgressCompleteState : uint8_t { pcsSuccess, pcsSkipped, pcsFailed, pcsCanceled };
// A line of type T is logged when T is not above the object's LogType (ltInfo comes before
// ltWarning).
enum TLogType : uint8_t { ltOff, ltError, ltInfo, ltWarning, ltVerbose, ltDebug, ltTechnical };
enum TProgressUpdateType : uint8_t {
  utCreate,
  utState,
  utTitle,
  utProgressMax,
  utProgress,
  utDescription,
  utItems,
  utTime,
  utLog,
  utDestroy
};
inline constexpr int32_t kProgressUpdateTypeCount = utDestroy + 1;

// A set of TProgressUpdateType: bit n for ordinal n.
using TProgressUpdateTypes = uint16_t;
constexpr TProgressUpdateTypes UpdateTypeBit(TProgressUpdateType type) {
  return static_cast<TProgressUpdateTypes>(1u << type);
}

class TPAC;
class TChildPAC;

// The observer: (PAC, UpdateType, MsgLevel, MsgValue). Runs on the thread that made the
// change; it must not wait for that thread.
using TPACNotify = std::function<void(TPAC* PAC, TProgressUpdateType UpdateType, TLogType MsgLevel,
                                      const std::string& MsgValue)>;
// Stored for the object's users only.
using TCallbackFunction = std::function<void(int32_t ValueType, int64_t Value)>;
// The millisecond clock an object reads (GetTickCountMs unless a test gives another).
using TickCountFunction = uint64_t (*)();

inline constexpr uint64_t kPACThrottleMs = 500;          // least time between two of a kind
inline constexpr int64_t kPACProgressScale = 3600;       // steps progress is notified on
inline constexpr int64_t kPACDefaultMax = 3600;          // the maximum at creation
inline constexpr int32_t kPACLogFlushLines = 2000;       // flush after more lines than this
inline constexpr uint64_t kPACLogFlushMs = 5000;         // or after this long with a line
inline constexpr uint32_t kPACTryLockMs = 100;           // longest wait of UpdateTime(false)
inline constexpr size_t kPACLogBufferBytes = 64 * 1024;  // written out when fuller
// The display message while a cancel goes on.
inline constexpr const char* kPACCancellingMessage = "Cancelling, please wait...";

// Log lines go by level, optionally also to a log file. One observer receives every change,
// throttled to one notification per kind every 500 ms (progress only when it moves on a
// 3600-step scale). A sub-task gets a TChildPAC, which shares its parent's observer, passes
// its log lines to the parent and is cancelled with it. Workers poll IsRunning to stop after a
// cancel or a failure.
//
// Safe from any thread. The object's own lock (re-entrant) guards the state, times, texts,
// log file, children and thread list; the position, the maximum and the counters change with
// compare-exchange loops and are read without it. Notifications run on the calling thread
// after the lock is left, except the counter notification of a return to psIntialized and
// the notifications of children that a cancel causes. UpdateTime(false) gives up after
// 100 ms rather than block a worker.
//
// Log line, UTF-8: "dd mmm yyyy hh:nn:ss.zzz - " + text + CR LF (none added when the text
// ends in CR or LF), the month as the locale's short month name, in local time.
class TPAC {
 public:
  // State psIntialized, maximum 3600, position 0; number_of_counters counters at 0.
  explicit TPAC(int32_t NumberofCounters = 0, TickCountFunction clock = nullptr);
  // Notifies utDestroy, closes an open log file (read-only) and frees the children.
  virtual ~TPAC();
  TPAC(const TPAC&) = delete;
  TPAC& operator=(const TPAC&) = delete;

  // Clears the throttle, then Max := aMax, position 0 and the display message at once.
  void Initialize(int64_t aMax, const std::string& aMsg);
  void Start();
  void SetIdle();
  // Only when at least one thread was added; else nothing.
  void Pause();
  // State psCanceling (children too), then complete state pcsCanceled.
  void Cancel();
  // Complete state pcsFailed; the state stays and nothing is notified.
  void Fail();
  // Position to the maximum; the first time, logs at ltVerbose "Command Task CANCELED",
  // "... FAILED" or "... FINISHED" and "Time Taken: " + the elapsed time, enters
  // psComplete and closes the log file.
  void Completed();

  // Complete state pcsSuccess and state running, idle or paused.
  bool IsRunning() const;
  bool IsCancelled() const;
  bool IsFinished() const;

  // A log line (ltInfo for the second form): written to the log file and notified as utLog
  // when its type is not above LogType; a child passes it to its parent instead.
  void Log(TLogType aLogType, const std::string& S);
  void Log(const std::string& S);

  // Clamped to 0..Max; utProgress when the position moves on the 3600-step scale.
  void SetCurrentPosition(int64_t value);
  // Position + Step capped at the maximum; a result of 0 or less becomes Step itself (so a
  // negative step can leave a negative position).
  void IncCurrentProgress(int64_t Step);
  int64_t CurrentPosition() const { return FProgressPosition.load(); }
  int64_t Max() const { return FProgressMax.load(); }
  // 0 or less becomes 3600; the position is not adjusted.
  void SetMax(int64_t value);

  // Adds Step to counter index (ignored outside the counters), then utItems, throttled.
  virtual void IncItems(int32_t index, int64_t Step);
  // The counter, or -1 outside the counters.
  int64_t GetItems(int32_t Index) const;
  int32_t NumberOfCounters() const;
  // Resizes the counters and sets them all to 0.
  void SetNumberOfCounters(int32_t value);

  // A new child, owned by this object and living as long as it.
  TChildPAC* NewChildPAC();
  // The child that most recently started running, or null.
  TChildPAC* CurrentChild() const { return FCurrentChild.load(); }

  void AddThread(uint32_t Value);
  std::vector<uint32_t> Threads() const;

  std::string DisplayMessage() const;
  // Throttled utDescription.
  void SetDisplayMessage(const std::string& value);
  // Notified at once.
  void SetDisplayMessageNow(const std::string& value);
  void SetDisplayMessageS(const std::string& value) { SetDisplayMessage(value); }
  std::string DisplayTitle() const;
  // utTitle, never throttled.
  void SetDisplayTitle(const std::string& value);
  // The message preText + " " + FileName. The name is not shortened: this system has no
  // main window to measure against.
  void DisplayFileName(const std::string& preText, const std::string& FileName);

  // "Title=" + title + " LogFileName=" + log file name + " CurrentPosition=" + position.
  std::string ToString() const;
  // The busy time (running less idle, up to the finish) as "hh:mm:ss", hours unbounded.
  std::string ElapsedTime() const;

  void FlushLogFile();
  // Flushes and closes an open log file and makes the file read-only.
  void CloseLogFile();
  // Flushes the log file when due, then notifies utTime (when running) unless one went out
  // less than 500 ms ago. Without force it waits at most 100 ms for the lock.
  void UpdateTime(bool bForce);

  TProgressState State() const { return FState.load(); }
  TProgressCompleteState CompleteState() const { return FCompleteState.load(); }
  bool Visible() const { return FVisible.load(); }
  void SetVisible(bool value) { FVisible.store(value); }
  uint32_t Data() const;
  // Children holding the old value get the new one too, recursively.
  void SetData(uint32_t value);
  TLogType LogType() const { return FLogType.load(); }
  void SetLogType(TLogType value) { FLogType.store(value); }
  int32_t LogTypeInt() const { return LogType(); }
  // Clamped to ltOff..ltTechnical.
  void SetLogTypeInt(int32_t value);
  std::string LogFileName() const;
  // Ignores an empty name; closes an open log file (not made read-only) and takes the first
  // free name of the form GetUniqueFileName gives. The file is made, exclusively, with the
  // first line; when it cannot be made the name is cleared and no file is written.
  void SetLogFileName(const std::string& value);
  // The clock value when the object first started running; 0 before.
  uint64_t StartTickCount() const;
  TPACNotify OnNotify() const;
  void SetOnNotify(TPACNotify value);
  TCallbackFunction OnCallBack() const;
  void SetOnCallBack(TCallbackFunction value);
  // Signalled (auto-reset) on every state change.
  Event& StateChangeEvent() { return FStateChangeEvent; }

 protected:
  // The parent a TChildPAC passes log lines to; null for a root object.
  virtual TPAC* ParentPAC() const { return nullptr; }

 private:
  using Counters = std::vector<std::atomic<int64_t>>;

  uint64_t Now() const { return FClock(); }
  void SetState(TProgressState S);
  void FlushDelayedUpdates();
  void WriteLog(TLogType aLogType, const std::string& S);
  void FlushLogFileLocked();
  // Writes the buffered lines to the file and empties the buffer.
  void WriteOutLocked();
  void CloseLogFileLocked(bool make_read_only);
  // Stamps now as the last notification of kind and gives true, or marks kind held back
  // and gives false when the last one went out less than 500 ms ago.
  bool PassThrottle(TProgressUpdateType kind, bool clear_held_back = true);
  void Notify(TProgressUpdateType kind, TLogType level = ltInfo, const std::string& text = {},
              TPAC* pac = nullptr);
  void NotifyProgressMove(int64_t old_position, int64_t new_position, int64_t max);
  // Replaces the position by next(old position, maximum) with a compare-exchange loop, then
  // notifies a move on the 3600-step scale; an unchanged position ends it quietly.
  template <typename NextPosition>
  void MovePosition(NextPosition next);

  const TickCountFunction FClock;
  mutable std::recursive_timed_mutex FLock;  // the object's lock

  std::vector<uint32_t> FThreads;  // guarded by FLock
  std::string FTitle;              // guarded by FLock
  std::atomic<bool> FVisible{false};
  uint32_t FData = 0;           // guarded by FLock
  uint64_t FStartTime = 0;      // guarded by FLock
  uint64_t FIdleStartTime = 0;  // guarded by FLock
  uint64_t FIdleTime = 0;       // guarded by FLock
  uint64_t FFinishedTime = 0;   // guarded by FLock
  std::atomic<TLogType> FLogType{ltInfo};
  std::string FLogFileName;               // guarded by FLock; empty: no log file
  uint64_t FLogFlush = 0;                 // guarded by FLock
  std::unique_ptr<TFileStream> FLogFile;  // guarded by FLock; null until the first line
  std::string FLogBuffer;                 // guarded by FLock; lines not yet in the file
  std::atomic<int32_t> FNumberWriten{0};  // lines since the last flush
  std::vector<std::unique_ptr<TChildPAC>> FChildPACList;  // guarded by FLock; owned
  std::atomic<TChildPAC*> FCurrentChild{nullptr};
  // Replaced whole, so that readers without the lock never see a resize.
  std::atomic<std::shared_ptr<Counters>> FItemsFoundList;
  std::atomic<TProgressUpdateTypes> FDelayedUpdate{0};
  std::array<std::atomic<uint64_t>, kProgressUpdateTypeCount> FLastUpdateTime{};
  std::atomic<int64_t> FProgressMax{kPACDefaultMax};
  std::atomic<int64_t> FProgressPosition{0};
  std::string FProgressMessage;  // guarded by FLock
  Event FStateChangeEvent{false, false};
  std::atomic<TProgressState> FState{psIntialized};                // written under FLock
  std::atomic<TProgressCompleteState> FCompleteState{pcsSuccess};  // written under FLock
  bool FCompleting = false;  // guarded by FLock; set by the first Completed of a run
  std::atomic<std::shared_ptr<const TPACNotify>> FOnNotify;
  TCallbackFunction FOnCallback;  // guarded by FLock
};

// A sub-task's progress object: made by TPAC::NewChildPAC, owned by its parent.
class TChildPAC : public TPAC {
 public:
  TChildPAC(TPAC* parent, TickCountFunction clock) : TPAC(0, clock), FParent(parent) {}
  TPAC* Parent() const { return FParent; }

 protected:
  TPAC* ParentPAC() const override { return FParent; }

 private:
  TPAC* FParent;  // not owned
};

// What a shell shows of one notification: the object's values at the moment of the change,
// so that the main thread never reads an object a worker may have freed meanwhile.
struct TPACUpdate {
  const TPAC* PAC = nullptr;  // identity only: it may be freed by the time the update runs
  TProgressUpdateType UpdateType = utCreate;
  TLogType MsgLevel = ltInfo;
  std::string MsgValue;
  TProgressState State = psIntialized;
  TProgressCompleteState CompleteState = pcsSuccess;
  int64_t Max = 0;
  int64_t Position = 0;
  std::string Title;
  std::string Message;
};
using TPACUpdateHandler = std::function<void(const TPACUpdate& update)>;

// An observer for shells: each notification becomes a TPACUpdate that runs handler on the
// main thread (QueueInMainThread): at once when notified there, queued without waiting when
// notified on any other thread.
TPACNotify MainThreadObserver(TPACUpdateHandler handler);

}  // namespace ds
