#pragma once
// Utils: the framework's free functions: date-time conversions, byte sizes, hexadecimal and
// Base32 texts, byte-order swaps and small classifiers (Utils.cpp); system figures, worker
// affinity, the main-thread queue and TSafeQueueThread (UtilsSystem.cpp); the string and path
// helpers (UtilsStrings.h). The clock, program version and progress event have headers of
// their own (TickClock.h, FileVersion.h, ProgressEvent.h) for wire and device headers.
// Unless a comment says otherwise, every function is safe from any thread and keeps no state.
#include "foundation/text/UtilsStrings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/DateTime.h"
#include "foundation/core/Exceptions.h"
#include "foundation/system/FileVersion.h"
#include "foundation/system/ProgressEvent.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "platform/Machine.h"
#include "platform/Threads.h"

namespace ds {

// ---------------------------------------------------------------------------------------
// Date-times
//
// TDateTime, its parts and the calendar arithmetic: foundation/core/DateTime.h.
// A FILETIME value counts 100-ns intervals since 1 January 1601 UTC.
constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000;  // 1601 to 1970, 100-ns units
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kFileTimeUnitsPerDay = 864000000000;
constexpr int32_t kDaysFrom1601To1899 = 109205;  // 1601-01-01 to 1899-12-30

// The millisecond-based conversions count from one millisecond after midnight, 1970-01-01
// 00:00:00.001 and 1601-01-01 00:00:00.001: UnixTimeToDateTime(0) is 00:00:00.001, while
// FileTimeToDateTime of the FILETIME of 1970 is exactly 00:00:00.000. Stored time stamps
// depend on this, so it stays.

// Seconds since 1970 to a date-time; 0 when the result is not a valid date-time.
TDateTime UnixTimeToDateTime(int64_t seconds);
// Nanoseconds since 1970 to a date-time, cut to whole milliseconds toward zero; 0 when the
// result is not a valid date-time.
TDateTime UnixNanoTimeToDateTime(int64_t nanoseconds);
// Whole seconds since 1970 (toward zero); raises EIntOverflow for a value beyond 2^63 - 1.
int64_t FileTimeToUnixTime(uint64_t file_time);
// Raises EIntOverflow when the result does not fit, or lies before 1601.
uint64_t UnixTimeToFileTime(int64_t seconds);
// 0 for a zero FILETIME; else the day count in floating point, made local time on request.
TDateTime FileTimeToDateTime(uint64_t file_time, bool to_local);
// Whole milliseconds of the value counted from the 1601 base; 0 under one millisecond, or
// when the result is not a valid date-time.
TDateTime FileTimeValueToDateTime(uint64_t file_time);
// The milliseconds between the 1601 base and the date-time (as an absolute value) in 100-ns
// units; raises EIntOverflow for a date-time outside the valid range.
uint64_t DateTimeToFileTimeValue(TDateTime value);
// The date-time, to the millisecond, as a FILETIME value counted from midnight 1601-01-01;
// no time-zone change. 0 for a date-time before 1601 or outside the valid range.
uint64_t DateTimeToFileTime(TDateTime value);
// A UTC date-time in the current local time, by the offset in force now (daylight saving
// included). A zone without daylight-saving rules gets its plain offset.
TDateTime UTCToLocalDateTime(TDateTime value);
// Seconds from 1 January of the year, 00:00, to the date-time, rounded half to even.
// Raises EConvertError for a year outside 1..9999; 0 for a date-time that is not finite.
int64_t DateTimeToSecondsSince(int32_t year, TDateTime value);
// A local date-time as UTC seconds since 1 January of the year: the zone's standard offset
// is added. An invalid date-time counts as 0; a result beyond 32 bits gives 0.
int32_t DateTimeToSecondsSinceYear(int32_t year, TDateTime value);
// "yyyy-mm-ddThh:mm:ss..." to a date-time; what follows the seconds (fractions, a zone
// letter) is ignored. Raises ds::Exception "Error in converting : " + text.
TDateTime ISOStrToDateTime(std::string_view text);
// "2024-01-31T08:05:09.123Z"; no time-zone change. Empty for an invalid date-time.
std::string DateTimeToISOStr(TDateTime value);

// ---------------------------------------------------------------------------------------
// Formatting and conversion

// The size in the largest unit (bytes, KB, MB, GB, TB; steps of 1024) that the size
// reaches and max_unit (bytes of the largest unit allowed) permits: "1023 bytes", "1.50 KB".
// A negative size is shown in bytes.
std::string FormatByteSize(int64_t size, int64_t max_unit = int64_t{1} << 40);

// The first count bytes (all of them when count is negative; never more than there are):
// upper-case hexadecimal pairs separated by single spaces ("0A FF 10").
std::string BytesToSpacedHex(std::span<const uint8_t> data, int64_t count = -1);
// The same bytes as lower-case hexadecimal without separators ("0aff10").
std::string BytesToHex(std::span<const uint8_t> data, int64_t count = -1);
// Base32 (alphabet A-Z, 2-7) without fill characters, 8 characters per group of 5 bytes; a
// short last group is right-aligned in its 8 characters: FF gives "AAAAAAH7".
std::string BytesToBase32(std::span<const uint8_t> data, int64_t count = -1);
// Each pair of hexadecimal digits (either case) to one byte; a pair holding any other
// character gives 0; a last single character is ignored. Length(hex) / 2 bytes.
std::vector<uint8_t> HexToBytes(std::string_view hex);

constexpr uint16_t SwapEndian16(uint16_t value) { return __builtin_bswap16(value); }
constexpr uint32_t SwapEndian32(uint32_t value) { return __builtin_bswap32(value); }
constexpr int32_t SwapEndianInt32(int32_t value) {
  return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value)));
}
constexpr uint64_t SwapEndian64(uint64_t value) { return __builtin_bswap64(value); }
constexpr int64_t SwapEndianInt64(int64_t value) {
  return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(value)));
}

// (value & mask) >> shift.
constexpr uint16_t ExtractBits(uint16_t value, int32_t shift, uint16_t mask) {
  return static_cast<uint16_t>((value & mask) >> shift);
}

// The base type of a variant type code (OLE Automation codes; flags above 0FFFh are
// dropped): 13 for the kinds without a value, 20 for integers up to 64 bits, 5 for floats,
// 258 for strings; date (7), Boolean (11) and byte (17) stay; any other code is returned.
uint16_t VariantBaseType(uint16_t var_type);

// "True"/"False" when the format is "[false|true]" in any letter case, else "Yes"/"No".
std::string BoolToDisplayStr(std::string_view format, bool value);

// ---------------------------------------------------------------------------------------
// Memory and processors

// Bytes of available and of total physical memory. Raise std::system_error when the
// system's figures cannot be read.
uint64_t GetAvailablePhysicalMemory(Machine& machine = DefaultMachine());
uint64_t GetTotalPhysicalMemory(Machine& machine = DefaultMachine());
// The "Name: value kB" figure of the memory status text in bytes; nullopt when the line is
// missing, malformed or too large.
std::optional<uint64_t> ParseMemInfoBytes(std::string_view meminfo, std::string_view name);

// Always 1: the system has no processor groups.
int32_t GetActiveProcessorGroupCount();
// Processor groups times the logical processors online.
int64_t GetTotalProcessorCount();
// The affinity mask for worker threads: every processor but the one the main thread was
// seen on. 0 means "no restriction": callers then leave the affinity alone.
uint64_t GetNonGUIAffinityMask();
// The rule behind GetNonGUIAffinityMask: 0 for two processors or fewer; from 64 on, the
// process's own mask; else one bit per processor; the main thread's bit is always cleared.
uint64_t NonGUIAffinityMask(int64_t processor_count, uint32_t main_processor,
                            uint64_t process_mask);

// ---------------------------------------------------------------------------------------
// Threads

// Milliseconds of CPU time (user and kernel) a thread has used; 0 when it cannot be read.
// The thread must not have been joined yet.
uint64_t GetThreadCPUTime(ThreadHandle thread);

// A worker's CPU-time sample and state, for SampleThreadCPUTime.
struct ThreadCPUSample {
  ThreadHandle thread{};
  std::atomic<uint64_t> cpu_time{0};  // milliseconds, from GetThreadCPUTime
  std::atomic<int64_t> state{0};
  int32_t normal_state = 0;
};
// Takes a new CPU-time sample; then stores new_state when it is not 0, else brings a state
// that differs from the normal state back to it. Null does nothing.
void SampleThreadCPUTime(ThreadCPUSample* sample, int64_t new_state);

// How deep the calling thread's stack is in use now, in bytes, rounded up to whole pages.
// Stands in for the stack the system has committed to the thread; 0 when unknown.
uint64_t GetCommittedStackSize();

// The main thread and its queue. Work for the main thread (status, log, progress and user
// interface) is handed over with RunInMainThread or QueueInMainThread from any thread. On
// the main thread it runs at once. Elsewhere it goes to the process-wide queue while the
// main thread runs a loop that drains it (a MainThreadLoopScope lives); while none does,
// it runs at once on the calling thread, so that no caller waits for a loop that never comes.

// Records the calling thread as the main thread; module start-up calls it.
void RecordMainThreadId();
bool IsMainThread();

// Runs proc on the main thread and waits for it; an exception of proc reaches the caller.
// Safe from any thread. The main thread must not wait for the caller meanwhile without
// draining its queue (TSafeQueueThread::WaitFor drains).
void RunInMainThread(const std::function<void()>& proc);
// Runs proc on the main thread without waiting for it: at once on the main thread; from a
// running TSafeQueueThread through SafeQueue (from one whose Execute has returned, waiting
// as RunInMainThread does); from any other thread queued without an owner, so it still runs
// when the caller has ended. An empty proc does nothing.
void QueueInMainThread(std::function<void()> proc);

// Marks, while it lives, that the main thread drains the queue: workers' work then waits
// for ProcessPendingMainThreadWork. Made on the main thread only (elsewhere it does
// nothing); scopes nest. The destructor runs what is still queued.
class MainThreadLoopScope {
 public:
  MainThreadLoopScope();
  ~MainThreadLoopScope();
  MainThreadLoopScope(const MainThreadLoopScope&) = delete;
  MainThreadLoopScope& operator=(const MainThreadLoopScope&) = delete;

 private:
  bool FActive = false;
};

// Runs the work queued for the main thread; when none is queued, waits up to timeout_ms
// for some first. Called by the main thread's loops ("sleep and process pending messages").
// Returns true when it ran anything; false at once on any other thread. An exception of a
// queued procedure reaches the caller; the work queued after it stays queued.
bool ProcessPendingMainThreadWork(uint32_t timeout_ms);

// A thread that does not end before the work it queued to the main thread has run, so that
// queued methods are never dropped with their thread. Execute runs the procedure given to
// CreateAnonymousThread, or what a derived class puts there. Start, WaitFor and Terminate
// are for the owner, one thread at a time; SafeQueue is safe from any thread.
// The owner frees the thread; the destructor asks the thread to end and waits for it. A
// derived class whose Execute uses its own members calls Terminate and WaitFor in its own
// destructor, before those members go.
class TSafeQueueThread {
 public:
  // A thread that starts when Start is called.
  TSafeQueueThread();
  virtual ~TSafeQueueThread();
  TSafeQueueThread(const TSafeQueueThread&) = delete;
  TSafeQueueThread& operator=(const TSafeQueueThread&) = delete;

  // Makes a T and starts it unless create_suspended.
  template <typename T = TSafeQueueThread, typename... Args>
  static std::unique_ptr<T> Create(bool create_suspended = false, Args&&... args) {
    auto thread = std::make_unique<T>(std::forward<Args>(args)...);
    if (!create_suspended) thread->Start();
    return thread;
  }
  // A suspended thread that runs thread_proc; the caller starts and owns it.
  static std::unique_ptr<TSafeQueueThread> CreateAnonymousThread(std::function<void()> thread_proc);

  // Queues method to the main thread on behalf of thread, counted so that thread does not
  // end before the method has run. A null thread, or one not running, just queues.
  static void SafeQueue(TSafeQueueThread* thread, std::function<void()> method);

  void Start();  // a second call does nothing
  // Asks Execute to stop: Terminated() becomes true.
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }
  // Waits until the thread has ended; on the main thread it drains the main-thread queue
  // meanwhile. Does nothing for a thread never started or already waited for.
  void WaitFor();
  // True once the thread has ended, its queued work included.
  bool Finished() const { return FFinished.IsSet(); }
  // The exception that ended Execute, if any; read it after WaitFor.
  std::exception_ptr FatalException() const { return FFatalException; }
  // Runs on the main thread (waited for) when the thread ends.
  void SetOnTerminate(std::function<void()> handler) { FOnTerminate = std::move(handler); }

  // The TSafeQueueThread the calling thread runs, or null.
  static TSafeQueueThread* Current();
  // True once Execute has returned (the thread is in its end-of-thread handling).
  bool ExecuteDone() const { return FExecuteDone; }

 protected:
  virtual void Execute();
  // End-of-thread handling on the thread itself: runs the terminate handler on the main
  // thread, then waits until all work this thread queued has run. Overrides call it.
  virtual void DoTerminate();

 private:
  void Run();

  std::function<void()> FProc;  // the body run by Execute; may be empty
  Monitor FMonitor;             // guards FQueuedEvents
  // Methods queued to the main thread and not run yet. Made when the thread starts, freed
  // by DoTerminate; shared with the queued wrappers, which signal it.
  std::shared_ptr<CountdownEvent> FQueuedEvents;
  std::function<void()> FOnTerminate;
  std::exception_ptr FFatalException;  // written by the thread before FFinished is set
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FExecuteDone{false};
  Event FFinished{true, false};
  std::thread FThread;  // joined by WaitFor
};

// ---------------------------------------------------------------------------------------
// Small helpers

// The font for console-like text views.
std::string GetConsoleFontName();
// Stops in the debugger when condition holds and a debugger is attached; else nothing.
void DebugBreakIf(bool condition, Machine& machine = DefaultMachine());

// The message shown when a dialog fails to run.
inline constexpr const char* kErrorLoadingDialogMessage =
    "Error loading dialog.  Please try again.";
// Runs a platform dialog modally. This system has no platform dialogs outside its window
// shell, so it always answers false (nothing ran).
bool ExecuteDialog(TObject* dialog, uintptr_t parent_window);

// Returns the object. C++ cannot tell a live object from a stale pointer, so this cannot
// check more than null; callers must hold live references.
TObject* ValidObjectOrNil(TObject* object);

// Hands the reference held by a variable to the caller and clears the variable.
template <typename T>
T* ExtractAndNil(T*& reference) {
  return std::exchange(reference, nullptr);
}
template <typename T>
std::unique_ptr<T> ExtractAndNil(std::unique_ptr<T>& reference) {
  return std::move(reference);
}

// Three-way comparison of two values by pointer: null sorts first, two nulls are equal.
int32_t CompareUInt64Ref(const uint64_t* a, const uint64_t* b);

}  // namespace ds
