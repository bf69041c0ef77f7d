/*
 * Tracks the progress of a long-running task: a state machine, a position against a maximum, a set
 * of item counters, display texts, child trackers and an optional log file. Position, maximum,
 * counters and state are atomics changed by compare-and-swap loops, while texts, times, children
 * and the log file sit under FLock. Each change reaches the one observer through Notify;
 * PassThrottle holds back bursts of the same kind and records them in FDelayedUpdate, and
 * FlushDelayedUpdates, run at every state change, sends the held-back kinds. Log lines climb to
 * the topmost parent, which buffers them and writes them out in chunks.
 */
#include "foundation/system/ProgramActivity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include "foundation/streams/Streams.h"
#include "foundation/streams/UtilsStreams.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/text/UtilsStrings.h"
#include "platform/Files.h"

namespace ds {

namespace {

// Log files may name evidence: readable by the owner and the owner's group only.
constexpr uint32_t kLogFileMode = 0640;
// Write permission for the owner, the group and others; a closed log file loses all three.
constexpr uint32_t kWritePermissions = 0222;
constexpr size_t kPACLogWriteChunk = 1 << 20;  // largest single write to the log file

// The position on the 3600-step scale, rounded to nearest with ties to even.
double ScaledPosition(int64_t position, int64_t max) {
  // Two positions notify only when they land on different steps. With max 7200, positions 1 and 2
  // scale to 0.5 and 1.0, which round to 0 and 1, so a move from 1 to 2 notifies but a move from 0
  // to 1 does not.
  return std::nearbyint(static_cast<double>(position) / static_cast<double>(max) *
                        static_cast<double>(kPACProgressScale));
}

// "dd mmm yyyy hh:nn:ss.zzz" of the local time now.
std::string LocalTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same time point as the seconds, so the stamp stays consistent.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64] = {};
  // strftime returns 0 when the text does not fit, so only the returned length is used.
  const size_t length = std::strftime(text, sizeof(text), "%d %b %Y %H:%M:%S", &local);
  return Sprintf("%s.%03d", std::string(text, length), static_cast<int>(ms));
}

bool EndsWithLineBreak(const std::string& s) {
  return !s.empty() && (s.back() == '\r' || s.back() == '\n');
}

}  // namespace

// A null clock falls back to the millisecond tick count, and a count of zero or less gives no
// counters.
TPAC::TPAC(int32_t NumberofCounters, TickCountFunction clock)
    : FClock(clock != nullptr ? clock : &GetTickCountMs),
      FItemsFoundList(std::make_shared<Counters>(NumberofCounters > 0 ? NumberofCounters : 0)) {
  SetState(psIntialized);
}

TPAC::~TPAC() {
  // The observer hears utDestroy while the log and the children still exist.
  Notify(utDestroy);
  try {
    CloseLogFile();
  } catch (...) {
    // A file that cannot be closed cleanly is still released by its stream.
  }
  std::scoped_lock lock(FLock);
  FChildPACList.clear();
}

// ---- State ----

void TPAC::Initialize(int64_t aMax, const std::string& aMsg) {
  // Zeroing every last-update stamp lets the first notification of each kind pass the throttle at
  // once.
  for (auto& stamp : FLastUpdateTime) stamp.store(0);
  SetMax(aMax);
  SetCurrentPosition(0);
  SetDisplayMessageNow(aMsg);
}

void TPAC::Start() { SetState(psRunning); }
void TPAC::SetIdle() { SetState(psIdle); }

void TPAC::Pause() {
  {
    std::scoped_lock lock(FLock);
    // Without registered threads there is nothing to pause, so the state stays as it is.
    if (FThreads.empty()) return;
  }
  SetState(psPaused);
}

void TPAC::Cancel() {
  // The state change cancels every child and shows the cancelling message before the complete
  // state records the cancel.
  SetState(psCanceling);
  std::scoped_lock lock(FLock);
  FCompleteState.store(pcsCanceled);
}

void TPAC::Fail() {
  std::scoped_lock lock(FLock);
  FCompleteState.store(pcsFailed);
}

void TPAC::Completed() {
  SetCurrentPosition(Max());
  uint64_t busy_ms = 0;
  {
    std::scoped_lock lock(FLock);
    // Only the first call goes on. FCompleting blocks a second call until SetState moves to any
    // state other than psComplete.
    if (FState.load() == psComplete || FCompleting) return;
    FCompleting = true;
    if (FStartTime != 0) busy_ms = Now() - FStartTime;
  }
  // The closing line reports cancel first, then failure, else success.
  if (IsCancelled()) {
    Log(ltVerbose, "Command Task CANCELED");
  } else if (CompleteState() == pcsFailed) {
    Log(ltVerbose, "Command Task FAILED");
  } else {
    Log(ltVerbose, "Command Task FINISHED");
  }
  // The elapsed time by this object's clock, told by FormatElapsedTime as the time since the
  // matching millisecond-clock value (unsigned, so the difference comes back exactly); an
  // object that never started took no time.
  Log(ltVerbose, "Time Taken: " + FormatElapsedTime(GetTickCountMs() - busy_ms));
  SetState(psComplete);
  // Closing the log also makes the file read-only.
  CloseLogFile();
}

bool TPAC::IsRunning() const {
  const TProgressState state = FState.load();
  // A failed or cancelled complete state stops the task counting as running even while its state
  // is still running.
  return FCompleteState.load() == pcsSuccess &&
         (state == psRunning || state == psIdle || state == psPaused);
}

bool TPAC::IsCancelled() const {
  return FState.load() == psCanceling || FCompleteState.load() == pcsCanceled;
}

bool TPAC::IsFinished() const { return FState.load() == psComplete; }

void TPAC::SetState(TProgressState S) {
  // Held-back updates go out before the new state, so observers see them in order.
  FlushDelayedUpdates();
  {
    std::unique_lock lock(FLock);
    // Re-entering the current state only refreshes the time.
    if (S == FState.load()) {
      lock.unlock();
      UpdateTime(true);
      return;
    }
    const uint64_t now = Now();
    switch (S) {
      case psIntialized: {
        FStartTime = 0;
        FIdleStartTime = 0;
        FFinishedTime = 0;
        FCompleteState.store(pcsSuccess);
        // Zeroing the counters and calling IncItems(0, 0) announces the reset through the
        // throttled counter notification.
        for (auto& counter : *FItemsFoundList.load()) counter.store(0);
        IncItems(0, 0);
        break;
      }
      case psRunning:
        if (FStartTime == 0) FStartTime = now;
        // The parent records this child as the one now running.
        if (TPAC* parent = ParentPAC()) parent->FCurrentChild.store(static_cast<TChildPAC*>(this));
        break;
      case psIdle:
      case psPaused:
        if (FIdleStartTime == 0) FIdleStartTime = now;
        break;
      case psCanceling:
        FLastUpdateTime[utDescription].store(0);
        FProgressMessage = kPACCancellingMessage;
        // Children are cancelled under this object's lock.
        for (const auto& child : FChildPACList) child->Cancel();
        break;
      case psComplete:
        FFinishedTime = now;
        break;
      case psSkipped:
        break;
    }
    // Leaving idle or paused adds the idle span: idle from 1000 to 4000 adds 3000 ms to FIdleTime,
    // which ElapsedTime subtracts.
    if (S != psIdle && S != psPaused && FIdleStartTime != 0) {
      FIdleTime += now - FIdleStartTime;
      FIdleStartTime = 0;
    }
    if (S != psComplete) FCompleting = false;
    FState.store(S);
  }
  UpdateTime(true);
  // The event and the observer run after the lock is released, so a handler may call back into
  // this object.
  FStateChangeEvent.Set();
  Notify(utState);
}

void TPAC::FlushDelayedUpdates() {
  TProgressUpdateTypes taken = 0;
  std::string message;
  {
    std::scoped_lock lock(FLock);
    // exchange takes and clears the held-back set in one step; each taken kind is stamped now, so
    // a fresh notification of it right after is throttled.
    taken = FDelayedUpdate.exchange(0);
    const uint64_t now = Now();
    for (int32_t kind = 0; kind < kProgressUpdateTypeCount; ++kind) {
      if (taken & (1u << kind)) FLastUpdateTime[kind].store(now);
    }
    message = FProgressMessage;
  }
  UpdateTime(true);
  for (int32_t kind = 0; kind < kProgressUpdateTypeCount; ++kind) {
    if (!(taken & (1u << kind))) continue;
    const auto type = static_cast<TProgressUpdateType>(kind);
    Notify(type, ltInfo, type == utDescription ? message : std::string());
  }
}

void TPAC::UpdateTime(bool bForce) {
  // A forced update waits for the lock; otherwise it tries for kPACTryLockMs and skips the update
  // when the lock is busy.
  std::unique_lock lock(FLock, std::defer_lock);
  if (bForce) {
    lock.lock();
  } else if (!lock.try_lock_for(std::chrono::milliseconds(kPACTryLockMs))) {
    return;
  }
  const uint64_t now = Now();
  const int32_t unflushed = FNumberWriten.load();
  // The log is flushed after more than kPACLogFlushLines unflushed lines, or when at least one
  // line has waited longer than kPACLogFlushMs.
  if (unflushed > kPACLogFlushLines || (unflushed >= 1 && now - FLogFlush > kPACLogFlushMs)) {
    FlushLogFileLocked();
  }
  bool notify = false;
  if (bForce || now - FLastUpdateTime[utTime].load() >= kPACThrottleMs) {
    FDelayedUpdate.fetch_and(static_cast<TProgressUpdateTypes>(~UpdateTypeBit(utTime)));
    FLastUpdateTime[utTime].store(now);
    // The time notification is sent only while running; in any other state the stamp still moves.
    notify = FState.load() == psRunning;
  } else {
    FDelayedUpdate.fetch_or(UpdateTypeBit(utTime));
  }
  lock.unlock();
  if (notify) Notify(utTime);
}

// ---- Notifications ----

bool TPAC::PassThrottle(TProgressUpdateType kind, bool clear_held_back) {
  const uint64_t now = Now();
  uint64_t last = FLastUpdateTime[kind].load();
  do {
    // A kind notified less than kPACThrottleMs ago is marked held back and refused. Otherwise the
    // stamp moves to now by compare-and-swap, so of two racing threads only one passes.
    if (last + kPACThrottleMs > now) {
      FDelayedUpdate.fetch_or(UpdateTypeBit(kind));
      return false;
    }
  } while (!FLastUpdateTime[kind].compare_exchange_weak(last, now));
  // Clearing the held-back bit stops the kind from being sent again at the next flush.
  if (clear_held_back) {
    FDelayedUpdate.fetch_and(static_cast<TProgressUpdateTypes>(~UpdateTypeBit(kind)));
  }
  return true;
}

void TPAC::Notify(TProgressUpdateType kind, TLogType level, const std::string& text, TPAC* pac) {
  // Loading a shared pointer keeps the observer alive even if SetOnNotify replaces it during the
  // call.
  const std::shared_ptr<const TPACNotify> observer = FOnNotify.load();
  // pac names a different source, as when a new child is reported through this object's observer.
  if (observer && *observer) (*observer)(pac != nullptr ? pac : this, kind, level, text);
}

// ---- Position, maximum and counters ----

void TPAC::NotifyProgressMove(int64_t old_position, int64_t new_position, int64_t max) {
  if (ScaledPosition(old_position, max) != ScaledPosition(new_position, max)) Notify(utProgress);
}

void TPAC::SetMax(int64_t value) {
  // A maximum of zero or less becomes kPACDefaultMax, so positions are never clamped to a
  // non-positive range.
  if (value <= 0) value = kPACDefaultMax;
  int64_t old = FProgressMax.load();
  do {
    if (old == value) return;
  } while (!FProgressMax.compare_exchange_weak(old, value));
  if (PassThrottle(utProgressMax)) Notify(utProgressMax);
}

template <typename NextPosition>
void TPAC::MovePosition(NextPosition next) {
  int64_t old = FProgressPosition.load();
  int64_t max = 0;
  int64_t position = 0;
  do {
    max = FProgressMax.load();
    // next is computed again with the current maximum on each retry.
    position = next(old, max);
    if (position == old) return;
  } while (!FProgressPosition.compare_exchange_weak(old, position));
  NotifyProgressMove(old, position, max);
}

void TPAC::SetCurrentPosition(int64_t value) {
  MovePosition([value](int64_t, int64_t max) { return std::clamp<int64_t>(value, 0, max); });
}

void TPAC::IncCurrentProgress(int64_t Step) {
  MovePosition([Step](int64_t old, int64_t max) {
    int64_t position = 0;
    // An overflowing sum saturates at the largest int64 for a positive step. A result of zero or
    // less is replaced by Step itself, then capped at max; for example, old 90, Step 20 and max
    // 100 give 100.
    if (__builtin_add_overflow(old, Step, &position)) {
      position = Step > 0 ? std::numeric_limits<int64_t>::max() : Step;
    }
    if (position <= 0) position = Step;
    return position > max ? max : position;
  });
}

void TPAC::IncItems(int32_t index, int64_t Step) {
  const std::shared_ptr<Counters> counters = FItemsFoundList.load();
  if (index < 0 || index >= static_cast<int32_t>(counters->size())) return;
  std::atomic<int64_t>& counter = (*counters)[static_cast<size_t>(index)];
  int64_t old = counter.load();
  // The sum goes through unsigned arithmetic, so an overflow wraps.
  while (!counter.compare_exchange_weak(
      old, static_cast<int64_t>(static_cast<uint64_t>(old) + static_cast<uint64_t>(Step)))) {
  }
  // An immediate counter notification leaves a held-back one standing: the kind may go out
  // once more at the next state change.
  if (PassThrottle(utItems, false)) Notify(utItems);
}

int64_t TPAC::GetItems(int32_t Index) const {
  const std::shared_ptr<Counters> counters = FItemsFoundList.load();
  // -1 marks an index outside the counters.
  if (Index < 0 || Index >= static_cast<int32_t>(counters->size())) return -1;
  return (*counters)[static_cast<size_t>(Index)].load();
}

int32_t TPAC::NumberOfCounters() const {
  return static_cast<int32_t>(FItemsFoundList.load()->size());
}

void TPAC::SetNumberOfCounters(int32_t value) {
  // A new zeroed array replaces the old one; readers holding the old array keep it, and its counts
  // are not carried over.
  FItemsFoundList.store(std::make_shared<Counters>(value > 0 ? value : 0));
}

// ---- Children and threads ----

TChildPAC* TPAC::NewChildPAC() {
  TChildPAC* child = nullptr;
  {
    std::scoped_lock lock(FLock);
    // The child shares the clock and takes the data, observer, log level and visibility in force
    // now; later observer changes on the parent do not reach it.
    auto made = std::make_unique<TChildPAC>(this, FClock);
    made->FData = FData;
    made->SetOnNotify(OnNotify());
    made->SetLogType(LogType());
    made->SetVisible(Visible());
    child = made.get();
    FChildPACList.push_back(std::move(made));
  }
  // The creation is reported outside the lock, through this object's observer, with the child as
  // source.
  Notify(utCreate, ltInfo, {}, child);
  return child;
}

void TPAC::AddThread(uint32_t Value) {
  std::scoped_lock lock(FLock);
  FThreads.push_back(Value);
}

std::vector<uint32_t> TPAC::Threads() const {
  std::scoped_lock lock(FLock);
  return FThreads;
}

uint32_t TPAC::Data() const {
  std::scoped_lock lock(FLock);
  return FData;
}

void TPAC::SetData(uint32_t value) {
  std::scoped_lock lock(FLock);
  for (const auto& child : FChildPACList) {
    // Only children whose data still equals the parent's old value follow the new one; a child
    // given its own value keeps it.
    if (child->Data() == FData) child->SetData(value);
  }
  FData = value;
}

// ---- Texts ----

std::string TPAC::DisplayMessage() const {
  std::scoped_lock lock(FLock);
  return FProgressMessage;
}

void TPAC::SetDisplayMessage(const std::string& value) {
  bool notify = false;
  {
    std::scoped_lock lock(FLock);
    if (FProgressMessage == value) return;
    FProgressMessage = value;
    notify = PassThrottle(utDescription);
  }
  // A non-forced time update, which gives up if the lock is busy.
  UpdateTime(false);
  if (notify) Notify(utDescription, ltInfo, value);
}

void TPAC::SetDisplayMessageNow(const std::string& value) {
  // Zeroing the stamp makes the message pass the throttle.
  FLastUpdateTime[utDescription].store(0);
  SetDisplayMessage(value);
}

std::string TPAC::DisplayTitle() const {
  std::scoped_lock lock(FLock);
  return FTitle;
}

void TPAC::SetDisplayTitle(const std::string& value) {
  {
    std::scoped_lock lock(FLock);
    FTitle = value;
  }
  Notify(utTitle, ltInfo, value);
}

void TPAC::DisplayFileName(const std::string& preText, const std::string& FileName) {
  SetDisplayMessage(preText + " " + FileName);
}

std::string TPAC::ToString() const {
  std::scoped_lock lock(FLock);
  return "Title=" + FTitle + " LogFileName=" + FLogFileName +
         " CurrentPosition=" + std::to_string(CurrentPosition());
}

std::string TPAC::ElapsedTime() const {
  std::scoped_lock lock(FLock);
  // A completed task measures up to its finish time; any other measures up to now.
  const uint64_t end = FState.load() == psComplete ? FFinishedTime : Now();
  // Not started, or a clock that went back: no busy time.
  const uint64_t spent = FStartTime != 0 && end > FStartTime ? end - FStartTime : 0;
  const uint64_t busy_ms = spent > FIdleTime ? spent - FIdleTime : 0;
  const uint64_t seconds = busy_ms / 1000;
  // Hours do not wrap: 90061 seconds print as "25:01:01".
  return Sprintf("%2.2d:%2.2d:%2.2d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

// ---- Log ----

void TPAC::Log(TLogType aLogType, const std::string& S) {
  // Lines whose level is above the configured one are dropped.
  if (aLogType > LogType()) return;
  // A child forwards its lines to its parent, which filters them again by its own level.
  if (TPAC* parent = ParentPAC()) {
    parent->Log(aLogType, S);
    return;
  }
  WriteLog(aLogType, S);
  UpdateTime(false);
  Notify(utLog, aLogType, S);
}

void TPAC::Log(const std::string& S) { Log(ltInfo, S); }

void TPAC::WriteLog(TLogType aLogType, const std::string& S) {
  if (aLogType > LogType() || S.empty()) return;
  std::scoped_lock lock(FLock);
  if (FLogFile == nullptr && !FLogFileName.empty()) {
    // Made exclusively under the first free name, so no existing file is ever replaced.
    try {
      // The file is made on the first line written, not when the name is set.
      FLogFile = CreateUniqueFile(FLogFileName, false);
      FLogFileName = FLogFile->FileName();
      FLogFile->OsFile().SetPermissions(kLogFileMode);
    } catch (const std::exception&) {
      // A file that cannot be made ends file logging by clearing the name, so it is not tried
      // again.
      FLogFile.reset();
      FLogFileName.clear();
    }
  }
  if (FLogFile == nullptr) return;
  FLogBuffer += LocalTimeStamp();
  FLogBuffer += " - ";
  FLogBuffer += S;
  if (!EndsWithLineBreak(S)) FLogBuffer += "\r\n";
  // The buffer is written out once it grows beyond kPACLogBufferBytes.
  if (FLogBuffer.size() > kPACLogBufferBytes) WriteOutLocked();
  const int32_t unflushed = ++FNumberWriten;
  if (unflushed > kPACLogFlushLines || Now() - FLogFlush > kPACLogFlushMs) FlushLogFileLocked();
}

void TPAC::FlushLogFile() {
  std::scoped_lock lock(FLock);
  FlushLogFileLocked();
}

void TPAC::FlushLogFileLocked() {
  FLogFlush = Now();
  FNumberWriten.store(0);
  WriteOutLocked();
}

void TPAC::WriteOutLocked() {
  const char* data = FLogBuffer.data();
  size_t left = FLogBuffer.size();
  // The loop keeps writing after partial writes until the buffer is done.
  while (FLogFile != nullptr && left > 0) {
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(left, kPACLogWriteChunk));
    const int32_t written = FLogFile->Write(data, chunk);
    if (written <= 0) {
      // A full or failing disk ends file logging as a file that cannot be made does; the
      // lines still reach the observer.
      FLogFile.reset();
      FLogFileName.clear();
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  FLogBuffer.clear();
}

void TPAC::CloseLogFile() {
  std::scoped_lock lock(FLock);
  CloseLogFileLocked(true);
}

void TPAC::CloseLogFileLocked(bool make_read_only) {
  if (FLogFile == nullptr) return;
  FlushLogFileLocked();
  // The flush may have dropped the file after a failed write.
  if (make_read_only && FLogFile != nullptr) {
    File& file = FLogFile->OsFile();
    if (const std::optional<FileStatus> status = file.Status()) {
      // Removing the write bits turns 0640 into 0440.
      file.SetPermissions(status->permissions & ~kWritePermissions);
    }
  }
  FLogFile.reset();
}

std::string TPAC::LogFileName() const {
  std::scoped_lock lock(FLock);
  return FLogFileName;
}

void TPAC::SetLogFileName(const std::string& value) {
  if (value.empty()) return;
  std::scoped_lock lock(FLock);
  // The old file is closed without being made read-only, and the new name is reserved as a unique
  // one.
  CloseLogFileLocked(false);
  FLogFileName = GetUniqueFileName(value, true);
}

// ---- Properties ----

void TPAC::SetLogTypeInt(int32_t value) {
  // Out-of-range integers are clamped to the valid levels.
  SetLogType(static_cast<TLogType>(std::clamp<int32_t>(value, ltOff, ltTechnical)));
}

uint64_t TPAC::StartTickCount() const {
  std::scoped_lock lock(FLock);
  return FStartTime;
}

TPACNotify TPAC::OnNotify() const {
  const std::shared_ptr<const TPACNotify> observer = FOnNotify.load();
  return observer ? *observer : TPACNotify();
}

void TPAC::SetOnNotify(TPACNotify value) {
  // An empty function is stored as null, so Notify skips it.
  FOnNotify.store(value ? std::make_shared<const TPACNotify>(std::move(value)) : nullptr);
}

TCallbackFunction TPAC::OnCallBack() const {
  std::scoped_lock lock(FLock);
  return FOnCallback;
}

void TPAC::SetOnCallBack(TCallbackFunction value) {
  std::scoped_lock lock(FLock);
  FOnCallback = std::move(value);
}

// ---- Shells ----

TPACNotify MainThreadObserver(TPACUpdateHandler handler) {
  auto shared = std::make_shared<const TPACUpdateHandler>(std::move(handler));
  return [shared](TPAC* pac, TProgressUpdateType kind, TLogType level, const std::string& text) {
    // The values are captured on the calling thread, because the handler runs later on the main
    // thread, when the object may have moved on.
    TPACUpdate update{.PAC = pac,
                      .UpdateType = kind,
                      .MsgLevel = level,
                      .MsgValue = text,
                      .State = pac->State(),
                      .CompleteState = pac->CompleteState(),
                      .Max = pac->Max(),
                      .Position = pac->CurrentPosition(),
                      .Title = pac->DisplayTitle(),
                      .Message = pac->DisplayMessage()};
    // The lambda keeps a copy of the shared pointer, so the handler outlives every queued call.
    QueueInMainThread([shared, update = std::move(update)] {
      if (*shared) (*shared)(update);
    });
  };
}

}  // namespace ds
