#pragma once
// UDebug: the process's developer trace. Events, memos, SQL texts, errors and markers go, one
// debug record each, to an optional trace viewer on this machine (its window, else its pipe).
// A viewer is looked for at most once a second while none listens, so a send without one
// costs a look at the clock, and a viewer that begins listening gets records within a second.
// A send never fails and never raises. Safe from any thread.
//   Debugger().SendEvent("drive opened", name);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/args.h>
#include <fmt/printf.h>

#include "foundation/system/TickClock.h"
#include "foundation/text/Format.h"
#include "platform/TraceTransport.h"

namespace ds {

class TObject;

enum TDebugRecordKind : uint32_t {
  dkMemo = 1,
  dkEvent = 2,
  dkError = 3,
  dkSQL = 4,
  dkEventBegin = 6,
  dkEventEnd = 7,
  dkThreadMemory = 104,
};

// Debug record, packed little-endian, 683 + n bytes, zero where nothing is said:
//     0    2  format, always 6
//     2    4  message id (consecutive from 1, stamped when sent)
//     6    4  process id
//    10    4  sender's module handle (window path only; 0 on the pipe path)
//    14    4  thread id
//    18   16  time of sending, UTC, as eight 16-bit fields: year, month, day of week
//             (0 = Sunday), day, hour, minute, second, milliseconds
//    34    4  kind (TDebugRecordKind)
//    38    4  code address (exception records), else 0
//    42  120  30 call-stack slots, always 0
//   162    4  reserved
//   166  256  event: length byte (0..255), then Windows-1252 bytes
//   422  256  detail: the same form
//   678    4  payload size n
//   682    n  payload: a text body (trimmed text as UTF-16LE plus two zero bytes) or,
//             for thread memory, the 64-bit value
//   682+n  1  zero
//
// Window message: u32 0x004A, u32 sender's module handle, u32 7526, u32 683 + n, the record.
// Resource message: u32 7527, u32 sender's module handle, i32 resource count.
// Pipe request: u32 697 + n, u32 1000, u32 683 + n, the record, two zero bytes.
inline constexpr size_t kDebugRecordSize = 683;  // a record with an empty payload
inline constexpr uint16_t kDebugRecordFormat = 6;
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kDebugCopyDataTag = 7526;
inline constexpr uint32_t kDebugResourceMessage = 7527;
inline constexpr uint32_t kDebugPipeCommand = 1000;
inline constexpr size_t kDebugFieldMaxLength = 255;     // event and detail, in characters
inline constexpr uint32_t kDebugViewerTimeoutMs = 500;  // longest wait for a window send
inline constexpr uint32_t kDebugPipeWaitMs = 10;        // longest wait for the pipe
inline constexpr uint32_t kDebugPipeTimeoutMs = 500;    // longest pipe transaction
inline constexpr size_t kDebugPipeAnswerSize = 30;
inline constexpr size_t kDebugMaxPayloadSize = 64 << 20;  // longer bodies are cut
// After a look for the viewer's window, or its pipe, found none, the next look waits this long.
inline constexpr uint64_t kDebugViewerLookupIntervalMs = 1000;

// The viewer's identity; the Linux endpoints stand for this window and this pipe.
inline constexpr std::string_view kDebuggerWindowClass = "TfrmPelliumDebugger";
inline constexpr std::string_view kDebuggerWindowCaption = "Pellium Debugger";
inline constexpr std::string_view kDebuggerPipeName = "\\\\.\\pipe\\PelliumDebugger";

// While true no record leaves the process. The program's start-up code writes it.
extern std::atomic<bool> DebuggerMuted;

// A printf-style format text of the system: only a compile-time constant converts to it, so
// text from outside can never become a format.
using TraceFormat = FormatText;

// The argument list of a formatting overload: TraceArgs(count, file_name). Values are copied.
class TraceArgs {
 public:
  template <typename... T>
  explicit TraceArgs(const T&... values) {
    (Push(values), ...);
  }
  // The format applied to the arguments; a format that does not match them (a missing
  // argument, a specifier of the wrong type) gives the format text unchanged.
  std::string Apply(TraceFormat format) const;

 private:
  template <typename T>
  void Push(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      FArgs.push_back(std::string(std::string_view(value)));
    } else {
      FArgs.push_back(value);
    }
  }
  fmt::dynamic_format_arg_store<fmt::printf_context> FArgs;
};

// A window message as the message hook receives it.
struct TMsg {
  uint32_t hwnd = 0;
  uint32_t message = 0;
  intptr_t wParam = 0;
  intptr_t lParam = 0;
};

// A window message given as number and parameters.
struct TMessage {
  uint32_t Msg = 0;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
};

// The process's trace channel. Safe from any thread: records are built in the calling
// thread's memory and no lock is taken while sending.
class TDebugger {
 public:
  // Unless DebuggerMuted is set, stamps the module handle and looks the viewer up. The clock
  // spaces the looks for a viewer that is not there.
  explicit TDebugger(TraceTransport& transport = DefaultTraceTransport(),
                     TickClock& clock = SystemTickClock());
  ~TDebugger();
  TDebugger(const TDebugger&) = delete;
  TDebugger& operator=(const TDebugger&) = delete;

  void Clear() {}
  // True while a viewer window is connected.
  bool Exists() const;
  // The next record looks for the viewer's window and pipe even when a look found none
  // within the last second: for a caller that knows a viewer has just begun listening.
  void LookForViewerNow() noexcept;
  // Callers name their threads here; it has no effect.
  void NameThread(std::string_view value) {}

  bool OutputWinDebugString() const { return FOutputWinDebugString.load(); }
  // When true every record of the unmuted channel is also written to the debug output.
  void SetOutputWinDebugString(bool value) { FOutputWinDebugString.store(value); }

  void SendEvent(std::string_view event) noexcept;
  void SendEvent(std::string_view event, std::string_view detail) noexcept;
  void SendEvent(TraceFormat event, const TraceArgs& args) noexcept;
  void SendEvent(std::string_view event, TraceFormat detail, const TraceArgs& args) noexcept;
  void SendEvent(TraceFormat event, const TraceArgs& event_args, TraceFormat detail,
                 const TraceArgs& detail_args) noexcept;
  void SendMemo(std::string_view event, std::string_view memo) noexcept;
  void SendMemo(std::string_view event, std::string_view detail, std::string_view memo) noexcept;
  void SendSQL(std::string_view event, std::string_view sql) noexcept;
  void SendSQL(std::string_view event, std::string_view detail, std::string_view sql) noexcept;
  // E may be null.
  void SendError(std::string_view event, std::string_view data, int32_t iMsgN,
                 const std::exception* E) noexcept;
  void SendError(std::string_view event, int32_t iMsgN, const std::exception* E) noexcept;
  // Event "Exception", detail the message of E ("Unknown" when E is null).
  void SendException(const std::exception* E) noexcept;
  // The ID is not carried by the record.
  void SendEventBegin(uint16_t ID, std::string_view event = {},
                      std::string_view detail = {}) noexcept;
  void SendEventEnd(uint16_t ID, std::string_view event = {},
                    std::string_view detail = {}) noexcept;
  void UpdateThreadMemory(int64_t value) noexcept;
  // Adjust the resource count and post it to a connected viewer, muted or not. The pointer
  // is not transmitted.
  void SendResourceAdd(const void* ptr) noexcept;
  void SendResourceRemove(const void* ptr) noexcept;
  // Message hooks: send the message as a memo and leave it unhandled.
  void DoMessage(TMsg& msg, bool& handled) noexcept;
  bool DoMessage(TMessage& message) noexcept;
  void DoApplicationException(TObject* sender, const std::exception* E) noexcept;

 private:
  class Record;
  void SendText(uint32_t address, std::string_view event, std::string_view detail,
                std::string_view body, TDebugRecordKind kind) noexcept;
  void SendFixed(TDebugRecordKind kind, std::string_view event, std::string_view detail) noexcept;
  void SendErrorBody(std::string_view event, int32_t iMsgN, const std::exception* E,
                     std::optional<std::string_view> data) noexcept;
  void SendDebugRecord(uint32_t address, Record& record);
  // True while a record would reach nobody: muted, or no viewer window, no pipe and no debug
  // output, and neither is due to be looked for. Records are then not even built, so that a
  // busy caller pays no formatting for a trace nobody reads.
  bool Idle() const noexcept;
  // Looks the viewer window up unless a look found none within the last second; a found
  // viewer becomes hReceiver.
  std::shared_ptr<TraceViewer> FindViewerWhenDue();
  // Connects to the viewer's pipe unless a try found none within the last second.
  std::unique_ptr<TracePipe> OpenPipeWhenDue();
  void PostResourceCount(int32_t count) noexcept;

  TraceTransport& FTransport;
  TickClock& FClock;
  // The clock's time from which the next look for the window, or the pipe, may be made: 0
  // while the last look found it.
  std::atomic<uint64_t> FNextViewerLookup{0};
  std::atomic<uint64_t> FNextPipeLookup{0};
  uint32_t hSender = 0;  // the module handle; 0 when created muted
  // The connected viewer window; null until found, and again after a failed send so that
  // the next send looks the viewer up anew.
  std::atomic<std::shared_ptr<TraceViewer>> hReceiver;
  std::atomic<int32_t> ResourceCount{0};
  [[maybe_unused]] bool FSendingMemEvent = false;  // nothing reads or writes it
  std::atomic<uint32_t> LastID{0};
  const std::string FPipeName{kDebuggerPipeName};
  std::atomic<bool> FOutputWinDebugString{false};
  const std::string FProgramName;  // the executable's file name without folder
};

// The process-wide trace, created on first use.
TDebugger& Debugger();

// The symbolic name of a window message, padded with blanks to 24 characters; "" when unknown.
std::string WindowMessageName(uint16_t message);

// Module start-up and shut-down.
void InitUDebug();
void FinalizeUDebug();

}  // namespace ds
