#include "foundation/trace/UDebug.h"

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <span>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/PLSyncObjs.h"
#include "foundation/text/AnsiCodePage.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "platform/DynamicLibrary.h"
#include "platform/Machine.h"
#include "platform/Threads.h"

namespace ds {

std::atomic<bool> DebuggerMuted{false};

namespace {

LazySingleton<TDebugger> GDebugger;

// Field offsets of the debug record.
constexpr size_t kOffFormat = 0;
constexpr size_t kOffId = 2;
constexpr size_t kOffProcess = 6;
constexpr size_t kOffModule = 10;
constexpr size_t kOffThread = 14;
constexpr size_t kOffTime = 18;
constexpr size_t kOffKind = 34;
constexpr size_t kOffAddress = 38;
constexpr size_t kOffEvent = 166;
constexpr size_t kOffDetail = 422;
constexpr size_t kOffPayloadSize = 678;
constexpr size_t kOffPayload = 682;

constexpr size_t kWindowHeaderSize = 16;
constexpr size_t kPipeHeaderSize = 12;
constexpr size_t kPipeTrailerSize = 2;
constexpr size_t kThreadMemoryPayload = 8;
constexpr size_t kMessageNameWidth = 24;

// The field byte of a character. The trace never writes the C1 control characters that
// stand in for the code page's unassigned bytes: they become '?' like any other it lacks.
uint8_t ToCp1252(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) return '?';
  return static_cast<uint8_t>(AnsiByte(cp));
}

// Writes text into a 256-byte field: a length byte, then at most 255 characters in
// Windows-1252 (one byte each; a character the code page lacks becomes '?'). The text is
// cut in UTF-16 units first, so the field can never overflow.
void PutAnsiField(uint8_t* field, std::string_view text) {
  const std::u16string units = Utf8ToUtf16(CutToUtf16Units(text, kDebugFieldMaxLength));
  size_t length = 0;
  for (size_t i = 0; i < units.size() && length < kDebugFieldMaxLength; ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;  // a pair is one character, and one '?'
      cp = 0x10000;
    }
    field[1 + length++] = ToCp1252(cp);
  }
  field[0] = static_cast<uint8_t>(length);
}

// The text of a record field, back as UTF-8, with control characters shown as '?' so that
// the debug output cannot carry terminal control sequences.
std::string AnsiFieldText(const uint8_t* field) {
  std::string out;
  for (size_t i = 0; i < field[0]; ++i) {
    char32_t cp = AnsiCharacter(field[1 + i]);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = '?';  // an unassigned byte included
    AppendUtf8(out, cp);
  }
  return out;
}

// The text with leading and trailing characters of code 32 or below removed. Bytes of a
// multi-byte UTF-8 sequence are all above 127, so trimming bytes trims characters.
std::string_view TrimControls(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<uint8_t>(text[first]) <= 32) ++first;
  while (last > first && static_cast<uint8_t>(text[last - 1]) <= 32) --last;
  return text.substr(first, last - first);
}

uint32_t Low32(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

// The program's module handle: the low 32 bits of the main executable's load address,
// never 0.
uint32_t ProgramModuleHandle() {
  const uintptr_t headers = ProgramHeadersAddress();
  const uint32_t handle = static_cast<uint32_t>(headers & ~static_cast<uintptr_t>(0xFFF));
  return handle != 0 ? handle : 1;
}

std::string ProgramFileName() {
  Machine& machine = DefaultMachine();
  std::string name = machine.ProgramPath();
  if (name.empty()) name = machine.InvocationName();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

// clang-format off
constexpr std::array<std::pair<uint16_t, std::string_view>, 95> kWindowMessageNames = {{
    {1, "WM_CREATE"}, {2, "WM_DESTROY"}, {3, "WM_MOVE"}, {5, "WM_SIZE"}, {6, "WM_ACTIVATE"},
    {7, "WM_SETFOCUS"}, {8, "WM_KILLFOCUS"}, {10, "WM_ENABLE"}, {11, "WM_SETREDRAW"},
    {12, "WM_SETTEXT"}, {13, "WM_GETTEXT"}, {14, "WM_GETTEXTLENGTH"}, {15, "WM_PAINT"},
    {16, "WM_CLOSE"}, {17, "WM_QUERYENDSESSION"}, {18, "WM_QUIT"}, {19, "WM_QUERYOPEN"},
    {20, "WM_ERASEBKGND"}, {21, "WM_SYSCOLORCHANGE"}, {22, "WM_ENDSESSION"}, {23, "WM_SYSTEMERROR"},
    {24, "WM_SHOWWINDOW"}, {25, "WM_CTLCOLOR"}, {26, "WM_WININICHANGE"}, {27, "WM_DEVMODECHANGE"},
    {28, "WM_ACTIVATEAPP"}, {29, "WM_FONTCHANGE"}, {30, "WM_TIMECHANGE"}, {31, "WM_CANCELMODE"},
    {36, "WM_GETMINMAXINFO"}, {39, "WM_ICONERASEBKGND"}, {40, "WM_NEXTDLGCTL"},
    {44, "WM_MEASUREITEM"}, {45, "WM_DELETEITEM"}, {46, "WM_VKEYTOITEM"}, {47, "WM_CHARTOITEM"},
    {48, "WM_SETFONT"}, {49, "WM_GETFONT"}, {57, "WM_COMPAREITEM"}, {65, "WM_COMPACTING"},
    {68, "WM_COMMNOTIFY"}, {70, "WM_WINDOWPOSCHANGING"}, {71, "WM_WINDOWPOSCHANGED"},
    {72, "WM_POWER"}, {129, "WM_NCCREATE"}, {130, "WM_NCDESTROY"}, {131, "WM_NCCALCSIZE"},
    {132, "WM_NCHITTEST"}, {133, "WM_NCPAINT"}, {134, "WM_NCACTIVATE"}, {135, "WM_GETDLGCODE"},
    {160, "WM_NCMOUSEMOVE"}, {161, "WM_NCLBUTTONDOWN"}, {162, "WM_NCLBUTTONUP"},
    {163, "WM_NCLBUTTONDBLCLK"}, {164, "WM_NCRBUTTONDOWN"}, {165, "WM_NCRBUTTONUP"},
    {166, "WM_NCRBUTTONDBLCLK"}, {167, "WM_NCMBUTTONDOWN"}, {168, "WM_NCMBUTTONUP"},
    {169, "WM_NCMBUTTONDBLCLK"}, {256, "WM_KEYDOWN"}, {257, "WM_KEYUP"}, {258, "WM_CHAR"},
    {260, "WM_SYSKEYDOWN"}, {261, "WM_SYSKEYUP"}, {262, "WM_SYSCHAR"}, {272, "WM_INITDIALOG"},
    {273, "WM_COMMAND"}, {274, "WM_SYSCOMMAND"}, {275, "WM_TIMER"}, {276, "WM_HSCROLL"},
    {277, "WM_VSCROLL"}, {278, "WM_INITMENU"}, {279, "WM_INITMENUPOPUP"}, {287, "WM_MENUSELECT"},
    {288, "WM_MENUCHAR"}, {289, "WM_ENTERIDLE"}, {513, "WM_LBUTTONDOWN"}, {514, "WM_LBUTTONUP"},
    {515, "WM_LBUTTONDBLCLK"}, {516, "WM_RBUTTONDOWN"}, {517, "WM_RBUTTONUP"},
    {518, "WM_RBUTTONDBLCLK"}, {519, "WM_MBUTTONDOWN"}, {520, "WM_MBUTTONUP"},
    {521, "WM_MBUTTONDBLCLK"}, {528, "WM_PARENTNOTIFY"}, {773, "WM_RENDERFORMAT"},
    {774, "WM_RENDERALLFORMATS"}, {782, "WM_HSCROLLCLIPBOARD"}, {783, "WM_QUERYNEWPALETTE"},
    {784, "WM_PALETTEISCHANGING"}, {785, "WM_PALETTECHANGED"}, {1024, "WM_USER"},
}};
// clang-format on

}  // namespace

// One debug record being sent, with room in front of it for the window message's header
// (16 bytes) or the pipe request's (12 bytes), and after it for the pipe's two zero bytes.
// Records with a payload of up to 8 bytes live inside the object, so event, marker and
// thread-memory records need no heap memory.
class TDebugger::Record {
 public:
  explicit Record(size_t payload_size) : FPayloadSize(payload_size) {
    const size_t total = kWindowHeaderSize + kDebugRecordSize + payload_size + kPipeTrailerSize;
    if (total <= FInline.size()) {
      FInline.fill(0);
      FData = FInline.data();
    } else {
      FHeap.assign(total, 0);
      FData = FHeap.data();
    }
    PutLE32(record() + kOffPayloadSize, static_cast<uint32_t>(payload_size));
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  uint8_t* record() { return FData + kWindowHeaderSize; }
  uint8_t* payload() { return record() + kOffPayload; }
  size_t record_size() const { return kDebugRecordSize + FPayloadSize; }

  std::span<const uint8_t> WindowMessage(uint32_t sender) {
    PutLE32(FData, kWmCopyData);
    PutLE32(FData + 4, sender);
    PutLE32(FData + 8, kDebugCopyDataTag);
    PutLE32(FData + 12, static_cast<uint32_t>(record_size()));
    return {FData, kWindowHeaderSize + record_size()};
  }

  std::span<const uint8_t> PipeMessage() {
    uint8_t* start = record() - kPipeHeaderSize;
    const size_t total = kPipeHeaderSize + record_size() + kPipeTrailerSize;
    PutLE32(start, static_cast<uint32_t>(total));
    PutLE32(start + 4, kDebugPipeCommand);
    PutLE32(start + 8, static_cast<uint32_t>(record_size()));
    return {start, total};
  }

 private:
  static constexpr size_t kInlineSize =
      kWindowHeaderSize + kDebugRecordSize + kThreadMemoryPayload + kPipeTrailerSize;
  const size_t FPayloadSize;
  std::array<uint8_t, kInlineSize> FInline;
  std::vector<uint8_t> FHeap;
  uint8_t* FData = nullptr;
};

std::string TraceArgs::Apply(TraceFormat format) const {
  try {
    return fmt::vsprintf(fmt::string_view(format.text().data(), format.text().size()),
                         fmt::basic_format_args<fmt::printf_context>(FArgs));
  } catch (const fmt::format_error&) {
    return std::string(format.text());
  }
}

TDebugger::TDebugger(TraceTransport& transport, TickClock& clock)
    : FTransport(transport), FClock(clock), FProgramName(ProgramFileName()) {
  if (!DebuggerMuted.load()) {
    hSender = ProgramModuleHandle();
    FindViewerWhenDue();
  }
}

TDebugger::~TDebugger() = default;

bool TDebugger::Exists() const { return hReceiver.load() != nullptr; }

void TDebugger::LookForViewerNow() noexcept {
  FNextViewerLookup.store(0);
  FNextPipeLookup.store(0);
}

// Threads that send at the moment a look is due may each look once; none holds another back,
// so records of concurrent senders reach a pipe that is there.
std::shared_ptr<TraceViewer> TDebugger::FindViewerWhenDue() {
  const uint64_t now = FClock.NowMs();
  if (now < FNextViewerLookup.load(std::memory_order_relaxed)) return nullptr;
  std::shared_ptr<TraceViewer> viewer = FTransport.FindViewer();
  if (viewer != nullptr) {
    hReceiver.store(viewer);
    FNextViewerLookup.store(0);
  } else {
    FNextViewerLookup.store(now + kDebugViewerLookupIntervalMs);
  }
  return viewer;
}

std::unique_ptr<TracePipe> TDebugger::OpenPipeWhenDue() {
  const uint64_t now = FClock.NowMs();
  if (now < FNextPipeLookup.load(std::memory_order_relaxed)) return nullptr;
  std::unique_ptr<TracePipe> pipe = FTransport.OpenPipe(kDebugPipeWaitMs);
  FNextPipeLookup.store(pipe != nullptr ? 0 : now + kDebugViewerLookupIntervalMs);
  return pipe;
}

bool TDebugger::Idle() const noexcept {
  if (DebuggerMuted.load(std::memory_order_relaxed)) return true;
  if (hReceiver.load() != nullptr || FOutputWinDebugString.load()) return false;
  const uint64_t now = FClock.NowMs();
  return now < FNextViewerLookup.load(std::memory_order_relaxed) &&
         now < FNextPipeLookup.load(std::memory_order_relaxed);
}

void TDebugger::SendDebugRecord(uint32_t address, Record& record) {
  if (DebuggerMuted.load(std::memory_order_relaxed)) return;
  std::shared_ptr<TraceViewer> viewer = hReceiver.load();
  if (viewer == nullptr) viewer = FindViewerWhenDue();
  uint8_t* r = record.record();
  if (FOutputWinDebugString.load()) {
    FTransport.WriteDebugOutput(FProgramName + ": " + AnsiFieldText(r + kOffEvent) + " | " +
                                AnsiFieldText(r + kOffDetail) + "\n");
  }

  std::unique_ptr<TracePipe> pipe;
  if (viewer == nullptr) {
    pipe = OpenPipeWhenDue();
    if (pipe == nullptr) return;
  }
  if (ByteReader(r + kOffId, 4).LE32(0) == 0) {
    uint32_t id = LastID.fetch_add(1) + 1;
    if (id == 0) id = LastID.fetch_add(1) + 1;  // after 2^32 records: 0 means "not stamped"
    PutLE32(r + kOffId, id);
  }
  PutLE16(r + kOffFormat, kDebugRecordFormat);
  PutLE32(r + kOffProcess, DefaultMachine().ProcessId());
  PutLE32(r + kOffModule, viewer != nullptr ? hSender : 0);
  PutLE32(r + kOffThread, CurrentThreadId());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  const uint16_t time_fields[8] = {
      static_cast<uint16_t>(utc.tm_year + 1900), static_cast<uint16_t>(utc.tm_mon + 1),
      static_cast<uint16_t>(utc.tm_wday),        static_cast<uint16_t>(utc.tm_mday),
      static_cast<uint16_t>(utc.tm_hour),        static_cast<uint16_t>(utc.tm_min),
      static_cast<uint16_t>(utc.tm_sec),         static_cast<uint16_t>(now.tv_nsec / 1000000)};
  for (size_t i = 0; i < 8; ++i) PutLE16(r + kOffTime + 2 * i, time_fields[i]);
  PutLE32(r + kOffAddress, address);

  if (viewer != nullptr) {
    // A viewer that does not take the message in time loses the record and is looked up
    // again by the next send; no sender waits longer than the time-out. One that had closed
    // its end cost no wait: the record goes to the viewer listening now (a restarted one),
    // if there is one.
    const std::span<const uint8_t> message = record.WindowMessage(hSender);
    TraceViewer::SendResult result = viewer->Send(message, kDebugViewerTimeoutMs);
    if (result == TraceViewer::SendResult::kGone) {
      hReceiver.compare_exchange_strong(viewer, nullptr);
      viewer = FindViewerWhenDue();
      if (viewer == nullptr) return;
      result = viewer->Send(message, kDebugViewerTimeoutMs);
    }
    if (result == TraceViewer::SendResult::kFailed || result == TraceViewer::SendResult::kGone) {
      hReceiver.compare_exchange_strong(viewer, nullptr);
    }
    return;
  }
  pipe->Transact(record.PipeMessage(), kDebugPipeTimeoutMs, kDebugPipeAnswerSize);
}

void TDebugger::SendFixed(TDebugRecordKind kind, std::string_view event,
                          std::string_view detail) noexcept {
  if (Idle()) return;
  try {
    Record record(0);
    PutLE32(record.record() + kOffKind, kind);
    PutAnsiField(record.record() + kOffEvent, event);
    PutAnsiField(record.record() + kOffDetail, detail);
    SendDebugRecord(0, record);
  } catch (...) {  // the trace never fails its caller
  }
}

void TDebugger::SendText(uint32_t address, std::string_view event, std::string_view detail,
                         std::string_view body, TDebugRecordKind kind) noexcept {
  if (Idle()) return;
  try {
    std::string units = Utf8ToUtf16LE(TrimControls(body));
    if (units.size() > kDebugMaxPayloadSize - 2) units.resize((kDebugMaxPayloadSize - 2) & ~1u);
    Record record(units.size() + 2);
    PutLE32(record.record() + kOffKind, kind);
    PutAnsiField(record.record() + kOffEvent, event);
    PutAnsiField(record.record() + kOffDetail, detail);
    std::copy(units.begin(), units.end(), record.payload());
    SendDebugRecord(address, record);
  } catch (...) {  // the trace never fails its caller
  }
}

void TDebugger::SendEvent(std::string_view event) noexcept { SendFixed(dkEvent, event, {}); }

void TDebugger::SendEvent(std::string_view event, std::string_view detail) noexcept {
  SendFixed(dkEvent, event, detail);
}

void TDebugger::SendEvent(TraceFormat event, const TraceArgs& args) noexcept {
  if (Idle()) return;
  try {
    SendFixed(dkEvent, args.Apply(event), {});
  } catch (...) {
  }
}

void TDebugger::SendEvent(std::string_view event, TraceFormat detail,
                          const TraceArgs& args) noexcept {
  if (Idle()) return;
  try {
    SendFixed(dkEvent, event, args.Apply(detail));
  } catch (...) {
  }
}

void TDebugger::SendEvent(TraceFormat event, const TraceArgs& event_args, TraceFormat detail,
                          const TraceArgs& detail_args) noexcept {
  if (Idle()) return;
  try {
    SendFixed(dkEvent, event_args.Apply(event), detail_args.Apply(detail));
  } catch (...) {
  }
}

void TDebugger::SendMemo(std::string_view event, std::string_view memo) noexcept {
  SendText(0, event, {}, memo, dkMemo);
}

void TDebugger::SendMemo(std::string_view event, std::string_view detail,
                         std::string_view memo) noexcept {
  SendText(0, event, detail, memo, dkMemo);
}

void TDebugger::SendSQL(std::string_view event, std::string_view sql) noexcept {
  SendText(0, event, {}, sql, dkSQL);
}

void TDebugger::SendSQL(std::string_view event, std::string_view detail,
                        std::string_view sql) noexcept {
  SendText(0, event, detail, sql, dkSQL);
}

// With an exception: "# " + number + "-" + the exception's address in eight upper-case hex
// digits + CR LF + its message [+ CR LF CR LF + data]. Without: "# " + number [+ "-" + data].
void TDebugger::SendError(std::string_view event, std::string_view data, int32_t iMsgN,
                          const std::exception* E) noexcept {
  SendErrorBody(event, iMsgN, E, data);
}

void TDebugger::SendError(std::string_view event, int32_t iMsgN, const std::exception* E) noexcept {
  SendErrorBody(event, iMsgN, E, std::nullopt);
}

void TDebugger::SendErrorBody(std::string_view event, int32_t iMsgN, const std::exception* E,
                              std::optional<std::string_view> data) noexcept {
  if (Idle()) return;
  try {
    std::string body = "# " + std::to_string(iMsgN);
    if (E != nullptr) {
      body += Sprintf("-%.8X\r\n", Low32(E));
      body += E->what();
      if (data) body += "\r\n\r\n";
    } else if (data) {
      body += "-";
    }
    if (data) body += *data;
    SendText(0, event, {}, body, dkError);
  } catch (...) {  // the trace never fails its caller
  }
}

// The record's code address is the address of the exception object: C++ exceptions do not
// carry the address they were raised at.
void TDebugger::SendException(const std::exception* E) noexcept {
  SendText(Low32(E), "Exception", E != nullptr ? E->what() : "Unknown", {}, dkError);
}

void TDebugger::SendEventBegin(uint16_t ID, std::string_view event,
                               std::string_view detail) noexcept {
  SendFixed(dkEventBegin, event, detail);
}

void TDebugger::SendEventEnd(uint16_t ID, std::string_view event,
                             std::string_view detail) noexcept {
  SendFixed(dkEventEnd, event, detail);
}

void TDebugger::UpdateThreadMemory(int64_t value) noexcept {
  if (Idle()) return;
  try {
    Record record(kThreadMemoryPayload);
    PutLE32(record.record() + kOffKind, dkThreadMemory);
    PutLE64(record.payload(), static_cast<uint64_t>(value));
    SendDebugRecord(0, record);
  } catch (...) {
  }
}

void TDebugger::PostResourceCount(int32_t count) noexcept {
  std::shared_ptr<TraceViewer> viewer = hReceiver.load();
  if (viewer == nullptr) return;
  std::array<uint8_t, 12> message{};
  PutLE32(message.data(), kDebugResourceMessage);
  PutLE32(message.data() + 4, hSender);
  PutLE32(message.data() + 8, static_cast<uint32_t>(count));
  const TraceViewer::SendResult result = viewer->Post(message);
  if (result == TraceViewer::SendResult::kFailed || result == TraceViewer::SendResult::kGone) {
    hReceiver.compare_exchange_strong(viewer, nullptr);
  }
}

void TDebugger::SendResourceAdd(const void* ptr) noexcept {
  PostResourceCount(ResourceCount.fetch_add(1) + 1);
}

void TDebugger::SendResourceRemove(const void* ptr) noexcept {
  PostResourceCount(ResourceCount.fetch_sub(1) - 1);
}

void TDebugger::DoMessage(TMsg& msg, bool& handled) noexcept {
  handled = false;
  if (Idle()) return;
  try {
    SendMemo(Sprintf("hwnd: %d, msg: %d - %s", static_cast<int32_t>(msg.hwnd),
                     static_cast<int32_t>(msg.message),
                     WindowMessageName(static_cast<uint16_t>(msg.message & 0xFFFF))),
             Sprintf("wParam: %d\rlParam: %d\r", static_cast<int32_t>(msg.wParam),
                     static_cast<int32_t>(msg.lParam)));
  } catch (...) {
  }
}

bool TDebugger::DoMessage(TMessage& message) noexcept {
  TMsg msg{.hwnd = 0, .message = message.Msg, .wParam = message.WParam, .lParam = message.LParam};
  bool handled = false;
  DoMessage(msg, handled);
  return handled;
}

void TDebugger::DoApplicationException(TObject* sender, const std::exception* E) noexcept {
  SendException(E);
}

TDebugger& Debugger() { return GDebugger.Get(); }

std::string WindowMessageName(uint16_t message) {
  for (const auto& [number, name] : kWindowMessageNames) {
    if (number == message) {
      std::string padded(name);
      padded.resize(std::max(padded.size(), kMessageNameWidth), ' ');
      return padded;
    }
  }
  return {};
}

void InitUDebug() {
  // The trace is created unmuted, so that it stamps the module handle and looks the viewer
  // up, and is muted until the program's start-up code decides.
  TDebugger& debugger = Debugger();
  DebuggerMuted.store(true);
  debugger.NameThread("Main - " + ProgramFileName());
}

void FinalizeUDebug() { GDebugger.Release(); }

}  // namespace ds
