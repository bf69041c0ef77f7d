#include "foundation/trace/UDebug.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "platform/linux/LinuxTraceTransport.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

using testing::ScopedRuntimeDir;
using testing::TraceListener;
using Message = TraceListener::Message;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound for messages that must arrive

// A record as it arrived, taken out of its window message or pipe request.
struct Received {
  std::vector<uint8_t> bytes;
  uint32_t U32(size_t offset) const { return testing::MessageLE32(bytes, offset); }
  uint16_t U16(size_t offset) const { return testing::MessageLE16(bytes, offset); }
  uint32_t id() const { return U32(2); }
  uint32_t kind() const { return U32(34); }
  uint32_t payload_size() const { return U32(678); }
  std::string Field(size_t offset) const {
    return std::string(bytes.begin() + offset + 1, bytes.begin() + offset + 1 + bytes[offset]);
  }
  std::string event() const { return Field(166); }
  std::string detail() const { return Field(422); }
  // The text body back as UTF-8, without its two zero bytes.
  std::string body() const {
    const size_t n = payload_size();
    return Utf16LEToUtf8(std::span<const uint8_t>(bytes.data() + 682, n - 2));
  }
};

// Checks the framing of a window message and returns its record.
Received FromWindow(const Message& message, uint32_t sender) {
  EXPECT_FALSE(message.from_pipe);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 0), 0x004Au);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 4), sender);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 8), 7526u);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 12), message.bytes.size() - 16);
  return {std::vector<uint8_t>(message.bytes.begin() + 16, message.bytes.end())};
}

// Checks the framing of a pipe request and returns its record.
Received FromPipe(const Message& message) {
  EXPECT_TRUE(message.from_pipe);
  const size_t size = message.bytes.size();
  EXPECT_GE(size, 697u);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 0), size);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 4), 1000u);
  EXPECT_EQ(testing::MessageLE32(message.bytes, 8), size - 14);
  EXPECT_EQ(message.bytes[size - 1], 0);
  EXPECT_EQ(message.bytes[size - 2], 0);
  return {std::vector<uint8_t>(message.bytes.begin() + 12, message.bytes.end() - 2)};
}

// Checks every stamped and fixed field of a record.
void ExpectWellFormed(const Received& r, uint32_t module_handle) {
  ASSERT_GE(r.bytes.size(), 683u);
  EXPECT_EQ(r.bytes.size(), 683u + r.payload_size());
  EXPECT_EQ(r.U16(0), 6);
  EXPECT_EQ(r.U32(6), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(r.U32(10), module_handle);
  EXPECT_EQ(r.U32(14), static_cast<uint32_t>(::gettid()));
  tm sent{};
  sent.tm_year = r.U16(18) - 1900;
  sent.tm_mon = r.U16(20) - 1;
  sent.tm_mday = r.U16(24);
  sent.tm_hour = r.U16(26);
  sent.tm_min = r.U16(28);
  sent.tm_sec = r.U16(30);
  EXPECT_LT(r.U16(32), 1000);
  const time_t when = ::timegm(&sent);
  EXPECT_LE(std::abs(static_cast<long>(when - std::time(nullptr))), 60L);
  tm check{};
  ::gmtime_r(&when, &check);
  EXPECT_EQ(r.U16(22), check.tm_wday);
  for (size_t offset = 42; offset < 166; ++offset) ASSERT_EQ(r.bytes[offset], 0) << offset;
  for (const size_t field : {size_t{166}, size_t{422}}) {
    for (size_t offset = field + 1 + r.bytes[field]; offset < field + 256; ++offset) {
      ASSERT_EQ(r.bytes[offset], 0) << offset;
    }
  }
  EXPECT_EQ(r.bytes.back(), 0);
}

std::string ProgramName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// Counts lookups and keeps the debug output; no viewer, no pipe.
class RecordingTransport : public TraceTransport {
 public:
  std::shared_ptr<TraceViewer> FindViewer() override {
    ++finds;
    return nullptr;
  }
  std::unique_ptr<TracePipe> OpenPipe(uint32_t wait_ms) override {
    ++opens;
    return nullptr;
  }
  void WriteDebugOutput(std::string_view line) override { lines.emplace_back(line); }
  int finds = 0;
  int opens = 0;
  std::vector<std::string> lines;
};

class UDebugTest : public ::testing::Test {
 protected:
  UDebugTest() : FWasMuted(DebuggerMuted.load()) { DebuggerMuted = false; }
  ~UDebugTest() override { DebuggerMuted = FWasMuted; }
  ScopedRuntimeDir runtime;

 private:
  const bool FWasMuted;
};

TEST(UDebugModule, StartupCreatesTheTraceAndLeavesItMuted) {
  EXPECT_TRUE(DebuggerMuted.load());
  TDebugger* first = &Debugger();
  std::vector<TDebugger*> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Debugger(); });
  }
  for (TDebugger* d : seen) EXPECT_EQ(d, first);
}

TEST_F(UDebugTest, WindowPathCarriesByteExactRecords) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  ASSERT_TRUE(debugger.Exists());
  struct Case {
    uint32_t kind;
    std::string event, detail, body;  // body: "" for records without a text body
    uint32_t payload_size;
  };
  const std::vector<Case> cases = {
      {2, "ev", "", "", 0},
      {2, "ev", "det", "", 0},
      {1, "memo", "", "hello\r\nworld", 2 * 12 + 2},
      {1, "blank", "", "", 2},
      {1, "memo", "d", "x", 4},
      {4, "sql", "", "select 1", 18},
      {4, "sql", "d", "select 2", 18},
      {6, "", "", "", 0},
      {6, "b", "bd", "", 0},
      {7, "e", "", "", 0},
      {3, "err", "", "# 12-data", 20},
      {3, "err", "", "# 12", 10},
      {3, "Exception", "Unknown", "", 2},
      {104, "", "", "", 8},
  };
  debugger.SendEvent("ev");
  debugger.SendEvent("ev", "det");
  debugger.SendMemo("memo", " \t\r\n hello\r\nworld \r\n\x01");
  debugger.SendMemo("blank", "   \r\n  \r\n");
  debugger.SendMemo("memo", "d", "x");
  debugger.SendSQL("sql", "select 1");
  debugger.SendSQL("sql", "d", "select 2\r\n");
  debugger.SendEventBegin(3);
  debugger.SendEventBegin(3, "b", "bd");
  debugger.SendEventEnd(3, "e");
  debugger.SendError("err", "data", 12, nullptr);
  debugger.SendError("err", 12, nullptr);
  debugger.SendException(nullptr);
  debugger.UpdateThreadMemory(-2);

  const std::vector<Message> messages = listener.WaitForMessages(cases.size(), kWait);
  ASSERT_EQ(messages.size(), cases.size());
  const uint32_t sender = testing::MessageLE32(messages[0].bytes, 4);
  EXPECT_NE(sender, 0u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const Received r = FromWindow(messages[i], sender);
    ExpectWellFormed(r, sender);
    EXPECT_EQ(r.id(), i + 1);  // consecutive from the first record of this trace
    EXPECT_EQ(r.kind(), c.kind);
    EXPECT_EQ(r.U32(38), 0u);
    EXPECT_EQ(r.event(), c.event);
    EXPECT_EQ(r.detail(), c.detail);
    ASSERT_EQ(r.payload_size(), c.payload_size);
    if (c.kind == 104) {
      EXPECT_EQ(r.U32(682), 0xFFFFFFFEu);
      EXPECT_EQ(r.U32(686), 0xFFFFFFFFu);
    } else if (c.payload_size > 0) {
      EXPECT_EQ(r.body(), c.body);
      EXPECT_EQ(r.U16(682 + c.payload_size - 2), 0);
    }
  }
}

TEST_F(UDebugTest, ExceptionRecordsCarryMessageAndAddress) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  const std::runtime_error error("disk gone");
  const std::string address =
      Sprintf("%.8X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&error)));
  debugger.SendException(&error);
  debugger.SendError("read", "sector 7", 12, &error);
  debugger.SendError("read", 12, &error);
  debugger.DoApplicationException(nullptr, &error);

  const std::vector<Message> messages = listener.WaitForMessages(4, kWait);
  ASSERT_EQ(messages.size(), 4u);
  const uint32_t sender = testing::MessageLE32(messages[0].bytes, 4);
  const Received exception = FromWindow(messages[0], sender);
  EXPECT_EQ(exception.kind(), 3u);
  EXPECT_EQ(exception.event(), "Exception");
  EXPECT_EQ(exception.detail(), "disk gone");
  EXPECT_EQ(Sprintf("%.8X", exception.U32(38)), address);
  EXPECT_EQ(exception.payload_size(), 2u);
  EXPECT_EQ(FromWindow(messages[1], sender).body(),
            "# 12-" + address + "\r\ndisk gone\r\n\r\nsector 7");
  EXPECT_EQ(FromWindow(messages[2], sender).body(), "# 12-" + address + "\r\ndisk gone");
  EXPECT_EQ(FromWindow(messages[3], sender).detail(), "disk gone");
}

TEST_F(UDebugTest, EventAndDetailAreWindows1252CutAt255Characters) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  struct Case {
    std::string text;
    std::string expected;  // the field's bytes
  };
  const std::string e_acute = "\xC3\xA9";        // U+00E9, one byte in the field
  const std::string euro = "\xE2\x82\xAC";       // U+20AC, byte 0x80
  const std::string emoji = "\xF0\x9F\x98\x80";  // a surrogate pair: one character, one '?'
  std::string emojis;
  for (int i = 0; i < 200; ++i) emojis += emoji;
  std::string e_acutes;
  for (int i = 0; i < 300; ++i) e_acutes += e_acute;
  const std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(255, 'b'), std::string(255, 'b')},
      {e_acutes, std::string(255, '\xE9')},
      {"5 " + euro + " \xC4\x80", "5 \x80 ?"},  // U+0100 is not in the code page
      {emojis, std::string(128, '?')},          // 127 pairs and the first half of one
      {"%s%n%d {}", "%s%n%d {}"},               // outside text is never a format
  };
  for (const Case& c : cases) debugger.SendEvent(c.text, c.text);
  const std::vector<Message> messages = listener.WaitForMessages(cases.size(), kWait);
  ASSERT_EQ(messages.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Received r = FromWindow(messages[i], testing::MessageLE32(messages[i].bytes, 4));
    ExpectWellFormed(r, testing::MessageLE32(messages[i].bytes, 4));
    EXPECT_EQ(r.bytes[166], cases[i].expected.size());
    EXPECT_EQ(r.event(), cases[i].expected);
    EXPECT_EQ(r.detail(), cases[i].expected);
  }
}

TEST_F(UDebugTest, FormattingOverloadsTakeOnlyConstantFormats) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  const std::string outside = "%s%n%x";
  debugger.SendEvent("read %d of %s", TraceArgs(12, std::string("x.bin")));
  debugger.SendEvent("ev", "port %u, %s", TraceArgs(3260u, outside));
  debugger.SendEvent("%d items", TraceArgs(-4), "took %0.2f s", TraceArgs(1.5));
  debugger.SendEvent("count %d", TraceArgs(outside));  // a mismatch keeps the format text
  debugger.SendEvent("%s and %s", TraceArgs("one"));   // as does a missing argument
  TMsg msg{.hwnd = 5, .message = 273, .wParam = -1, .lParam = 0x100000007};
  bool handled = true;
  debugger.DoMessage(msg, handled);
  EXPECT_FALSE(handled);
  TMessage message{.Msg = 4, .WParam = 1, .LParam = 2};
  EXPECT_FALSE(debugger.DoMessage(message));

  const std::vector<Message> messages = listener.WaitForMessages(7, kWait);
  ASSERT_EQ(messages.size(), 7u);
  std::vector<Received> r;
  for (const Message& m : messages) r.push_back(FromWindow(m, testing::MessageLE32(m.bytes, 4)));
  EXPECT_EQ(r[0].event(), "read 12 of x.bin");
  EXPECT_EQ(r[0].detail(), "");
  EXPECT_EQ(r[1].event(), "ev");
  EXPECT_EQ(r[1].detail(), "port 3260, %s%n%x");
  EXPECT_EQ(r[2].event(), "-4 items");
  EXPECT_EQ(r[2].detail(), "took 1.50 s");
  EXPECT_EQ(r[3].event(), "count %d");
  EXPECT_EQ(r[4].event(), "%s and %s");
  EXPECT_EQ(r[5].kind(), 1u);
  EXPECT_EQ(r[5].event(), "hwnd: 5, msg: 273 - WM_COMMAND              ");
  EXPECT_EQ(r[5].body(), "wParam: -1\rlParam: 7");
  EXPECT_EQ(r[6].event(), "hwnd: 0, msg: 4 - ");
  EXPECT_EQ(r[6].body(), "wParam: 1\rlParam: 2");
}

TEST(UDebug, WindowMessageNames) {
  struct Case {
    uint16_t message;
    std::string expected;
  };
  for (const Case& c : {Case{273, "WM_COMMAND              "}, Case{4, ""}, Case{0, ""},
                        Case{1, "WM_CREATE               "}, Case{1024, "WM_USER                 "},
                        Case{70, "WM_WINDOWPOSCHANGING    "}, Case{785, "WM_PALETTECHANGED       "},
                        Case{0x0111 + 0x1000, ""}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(WindowMessageName(c.message), c.expected);
  }
  int named = 0;
  for (uint32_t m = 0; m <= 0xFFFF; ++m) {
    const std::string name = WindowMessageName(static_cast<uint16_t>(m));
    if (name.empty()) continue;
    ++named;
    EXPECT_EQ(name.size(), 24u);
  }
  EXPECT_EQ(named, 95);
}

TEST_F(UDebugTest, PipePathWhenNoWindowListens) {
  TraceListener listener(runtime.path(), TraceListener::Mode::kServe, /*window=*/false);
  TDebugger debugger;
  EXPECT_FALSE(debugger.Exists());
  debugger.SendEvent("pipe", "d");
  const std::string big(300000, 'z');  // a payload far beyond one socket packet
  debugger.SendMemo("big", big);
  debugger.UpdateThreadMemory(0x0102030405060708);

  const std::vector<Message> messages = listener.WaitForMessages(3, kWait);
  ASSERT_EQ(messages.size(), 3u);
  const Received event = FromPipe(messages[0]);
  ExpectWellFormed(event, 0);  // the module handle stays 0 on the pipe path
  EXPECT_EQ(event.id(), 1u);
  EXPECT_EQ(event.kind(), 2u);
  EXPECT_EQ(event.event(), "pipe");
  EXPECT_EQ(event.detail(), "d");
  EXPECT_EQ(messages[0].bytes.size(), 683u + 14u);
  const Received memo = FromPipe(messages[1]);
  ExpectWellFormed(memo, 0);
  EXPECT_EQ(memo.id(), 2u);
  EXPECT_EQ(memo.payload_size(), 2 * big.size() + 2);
  EXPECT_EQ(memo.body(), big);
  const Received memory = FromPipe(messages[2]);
  EXPECT_EQ(memory.id(), 3u);
  EXPECT_EQ(memory.kind(), 104u);
  EXPECT_EQ(memory.U32(682), 0x05060708u);
  EXPECT_EQ(memory.U32(686), 0x01020304u);
}

TEST_F(UDebugTest, MutedTraceSendsNothingButResourceCounts) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  ASSERT_TRUE(debugger.Exists());
  DebuggerMuted = true;
  debugger.SetOutputWinDebugString(true);
  debugger.SendEvent("muted");
  debugger.SendMemo("muted", "body");
  debugger.SendException(nullptr);
  debugger.UpdateThreadMemory(1);
  debugger.SendResourceAdd(nullptr);
  debugger.SendResourceAdd(&debugger);
  debugger.SendResourceRemove(nullptr);
  DebuggerMuted = false;
  debugger.SetOutputWinDebugString(false);
  debugger.SendEvent("after");

  const std::vector<Message> messages = listener.WaitForMessages(4, kWait);
  ASSERT_EQ(messages.size(), 4u);
  const uint32_t sender = testing::MessageLE32(messages[3].bytes, 4);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].bytes.size(), 12u);
    EXPECT_EQ(testing::MessageLE32(messages[i].bytes, 0), 7527u);
    EXPECT_EQ(testing::MessageLE32(messages[i].bytes, 4), sender);
    EXPECT_EQ(testing::MessageLE32(messages[i].bytes, 8), i == 1 ? 2u : 1u);
  }
  const Received after = FromWindow(messages[3], sender);
  EXPECT_EQ(after.event(), "after");
  EXPECT_EQ(after.id(), 1u);  // muted sends took no id
}

TEST_F(UDebugTest, MutedTraceMakesNoLookupAndWritesNoOutput) {
  RecordingTransport transport;
  DebuggerMuted = true;
  TDebugger debugger(transport);
  debugger.SetOutputWinDebugString(true);
  debugger.SendEvent("e", "d");
  debugger.SendMemo("m", "body");
  debugger.SendResourceAdd(nullptr);  // no receiver known: nothing to post to
  EXPECT_EQ(transport.finds, 0);
  EXPECT_EQ(transport.opens, 0);
  EXPECT_TRUE(transport.lines.empty());
}

TEST_F(UDebugTest, DebugOutputLineWhenEnabled) {
  RecordingTransport transport;
  testing::ManualClock clock;
  TDebugger debugger(transport, clock);
  debugger.SendEvent("quiet", "x");
  EXPECT_TRUE(transport.lines.empty());
  debugger.SetOutputWinDebugString(true);
  debugger.SendEvent("opened", "caf\xC3\xA9 \x1B[2J");
  debugger.SendEvent("again");  // written without a viewer, and without looking for one
  ASSERT_EQ(transport.lines.size(), 2u);
  // Control characters of outside text never reach the terminal.
  EXPECT_EQ(transport.lines[0], ProgramName() + ": opened | caf\xC3\xA9 ?[2J\n");
  EXPECT_EQ(transport.lines[1], ProgramName() + ": again | \n");
}

// Without a viewer a record costs no look for one: the window is looked up, and the pipe
// tried, at most once a second (on the trace's clock), or at once when the trace is told that
// a viewer listens now.
TEST_F(UDebugTest, LooksForAMissingViewerAtMostOnceASecond) {
  RecordingTransport transport;
  testing::ManualClock clock;
  TDebugger debugger(transport, clock);
  EXPECT_EQ(transport.finds, 1);  // looked up at creation
  EXPECT_EQ(transport.opens, 0);
  for (int i = 0; i < 100; ++i) debugger.SendEvent("nobody listens");
  EXPECT_EQ(transport.finds, 1);
  EXPECT_EQ(transport.opens, 1);  // the first record tried the pipe
  clock.Advance(999);
  debugger.SendEvent("still within the second");
  EXPECT_EQ(transport.finds, 1);
  EXPECT_EQ(transport.opens, 1);
  clock.Advance(1);
  debugger.SendEvent("a second on");
  debugger.SendEvent("and the next");
  EXPECT_EQ(transport.finds, 2);
  EXPECT_EQ(transport.opens, 2);
  debugger.LookForViewerNow();
  debugger.SendEvent("told");
  EXPECT_EQ(transport.finds, 3);
  EXPECT_EQ(transport.opens, 3);
  DebuggerMuted = true;
  clock.Advance(5000);
  debugger.SendEvent("muted");  // a muted trace looks for nothing
  EXPECT_EQ(transport.finds, 3);
  EXPECT_EQ(transport.opens, 3);
}

// A viewer that begins listening after the trace looked for one in vain gets the records sent
// once a second has passed since that look, by its window or by its pipe; a pipe that is there
// gets every record.
TEST_F(UDebugTest, AViewerThatBeginsListeningLaterGetsRecordsWithinASecond) {
  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "window" : "pipe");
    testing::ManualClock clock;
    TDebugger debugger(DefaultTraceTransport(), clock);
    debugger.SendEvent("before");  // none listens: dropped
    TraceListener listener(runtime.path(), TraceListener::Mode::kServe, window, !window);
    debugger.SendEvent("within the second");  // not looked for yet: dropped
    clock.Advance(kDebugViewerLookupIntervalMs);
    debugger.SendEvent("one");
    debugger.SendEvent("two");
    EXPECT_EQ(debugger.Exists(), window);
    const std::vector<Message> messages = listener.WaitForMessages(2, kWait);
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const Received r = window
                             ? FromWindow(messages[i], testing::MessageLE32(messages[i].bytes, 4))
                             : FromPipe(messages[i]);
      EXPECT_EQ(r.event(), i == 0 ? "one" : "two");
    }
  }
}

TEST_F(UDebugTest, ViewerThatVanishesIsFoundAgainAfterItsRestart) {
  testing::ManualClock clock;
  TDebugger* debugger = nullptr;
  std::unique_ptr<TDebugger> owner;
  {
    TraceListener first(runtime.path());
    owner = std::make_unique<TDebugger>(DefaultTraceTransport(), clock);
    debugger = owner.get();
    ASSERT_TRUE(debugger->Exists());
    debugger->SendEvent("one");
    ASSERT_EQ(first.WaitForMessages(1, kWait).size(), 1u);
  }
  debugger->SendEvent("lost");  // the viewer has gone and none listens: dropped, and forgotten
  EXPECT_FALSE(debugger->Exists());
  {
    TraceListener second(runtime.path());
    clock.Advance(kDebugViewerLookupIntervalMs);  // the next look for a viewer is due
    debugger->SendEvent("two");
    EXPECT_TRUE(debugger->Exists());
    const std::vector<Message> messages = second.WaitForMessages(1, kWait);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(FromWindow(messages[0], testing::MessageLE32(messages[0].bytes, 4)).event(), "two");
  }
  // Restarted between two sends: the first record after the restart is not lost.
  TraceListener third(runtime.path());
  debugger->SendEvent("three");
  EXPECT_TRUE(debugger->Exists());
  const std::vector<Message> messages = third.WaitForMessages(1, kWait);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(FromWindow(messages[0], testing::MessageLE32(messages[0].bytes, 4)).event(), "three");
}

TEST_F(UDebugTest, OversizedRecordIsDroppedAndTheViewerKept) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  debugger.SendMemo("huge", std::string(4 << 20, 'q'));  // larger than any socket packet
  EXPECT_TRUE(debugger.Exists());
  debugger.SendEvent("next");
  const std::vector<Message> messages = listener.WaitForMessages(1, kWait);
  ASSERT_EQ(messages.size(), 1u);
  const Received r = FromWindow(messages[0], testing::MessageLE32(messages[0].bytes, 4));
  EXPECT_EQ(r.event(), "next");
}

TEST_F(UDebugTest, ListenerOfAnotherUserGetsNothing) {
  TraceListener listener(runtime.path());
  LinuxTraceTransport other_user(::geteuid() + 1);
  TDebugger refused(other_user);
  EXPECT_FALSE(refused.Exists());
  refused.SendEvent("secret");
  refused.SendResourceAdd(nullptr);
  TDebugger allowed;
  allowed.SendEvent("sentinel");
  const std::vector<Message> messages = listener.WaitForMessages(1, kWait);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(FromWindow(messages[0], testing::MessageLE32(messages[0].bytes, 4)).event(),
            "sentinel");
}

// What lies at the endpoints' paths without a listener behind it is no viewer and no pipe:
// nothing, a regular file, a folder, or a socket file its viewer left behind.
TEST_F(UDebugTest, EndpointsWithoutAListenerAreNoViewer) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(runtime.path()) / kTraceFolderName;
  fs::create_directories(folder);
  const fs::path window = folder / kTraceViewerSocketName;
  const fs::path pipe = folder / kTracePipeSocketName;
  LinuxTraceTransport transport;
  EXPECT_EQ(transport.FindViewer(), nullptr);
  EXPECT_EQ(transport.OpenPipe(0), nullptr);
  std::ofstream(window) << "x";
  fs::create_directory(pipe);
  EXPECT_EQ(transport.FindViewer(), nullptr);
  EXPECT_EQ(transport.OpenPipe(0), nullptr);
  fs::remove(window);
  fs::remove(pipe);
  // A viewer that ended without cleaning up leaves its socket files, bound once and closed.
  for (const fs::path& path : {window, pipe}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    ASSERT_LT(text.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, text.data(), text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(window));
  ASSERT_TRUE(fs::is_socket(pipe));
  EXPECT_EQ(transport.FindViewer(), nullptr);
  EXPECT_EQ(transport.OpenPipe(0), nullptr);
  // A listener there now is found.
  TraceListener listener(runtime.path());
  EXPECT_NE(transport.FindViewer(), nullptr);
  EXPECT_NE(transport.OpenPipe(0), nullptr);
}

TEST_F(UDebugTest, IdsStayUniqueAcrossThreads) {
  TraceListener listener(runtime.path());
  TDebugger debugger;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;  // all fit in the socket buffer, so none can time out
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) debugger.SendEvent("tick");
      });
    }
  }
  const std::vector<Message> messages = listener.WaitForMessages(kThreads * kPerThread, kWait);
  ASSERT_EQ(messages.size(), size_t{kThreads * kPerThread});
  std::set<uint32_t> ids;
  for (const Message& m : messages) ids.insert(testing::MessageLE32(m.bytes, 16 + 2));
  EXPECT_EQ(ids.size(), messages.size());
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), uint32_t{kThreads * kPerThread});
}

// A viewer that stops reading, or a pipe that never answers, is given up: the window path
// fills the socket buffer until a send times out and the viewer is dropped; the pipe path
// waits for an answer on the first record already. How long each wait may last is checked
// with a scripted transport below; a sender that blocked would hang here.
TEST_F(UDebugTest, HungViewerIsGivenUp) {
  struct Case {
    TraceListener::Mode mode;
    bool window;
  };
  for (const Case c :
       {Case{TraceListener::Mode::kNeverRead, true}, Case{TraceListener::Mode::kNeverAccept, true},
        Case{TraceListener::Mode::kNeverRead, false},
        Case{TraceListener::Mode::kNeverAccept, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 2 + c.window);
    TraceListener listener(runtime.path(), c.mode, c.window, /*pipe=*/true);
    TDebugger debugger;
    EXPECT_EQ(debugger.Exists(), c.window);
    for (int i = 0; i < 5000 && debugger.Exists() == c.window; ++i) {
      debugger.SendMemo("hung", std::string(1000, 'h'));
      if (!c.window && i == 1) break;  // the second meets a busy or refused pipe
    }
    EXPECT_FALSE(debugger.Exists());
  }
}

// A viewer and a pipe that answer as scripted and keep the waits they were allowed.
class ScriptedViewer : public TraceViewer {
 public:
  explicit ScriptedViewer(SendResult result) : FResult(result) {}
  SendResult Send(std::span<const uint8_t> message, uint32_t timeout_ms) override {
    timeouts.push_back(timeout_ms);
    return FResult;
  }
  SendResult Post(std::span<const uint8_t> message) override { return FResult; }
  std::vector<uint32_t> timeouts;

 private:
  const SendResult FResult;
};

class ScriptedPipe : public TracePipe {
 public:
  explicit ScriptedPipe(std::vector<uint32_t>& timeouts) : FTimeouts(timeouts) {}
  bool Transact(std::span<const uint8_t> request, uint32_t timeout_ms,
                size_t answer_capacity) override {
    FTimeouts.push_back(timeout_ms);
    return false;
  }

 private:
  std::vector<uint32_t>& FTimeouts;
};

// Hands out its viewers in order, one per lookup, then none; a pipe to every open.
class ScriptedTransport : public TraceTransport {
 public:
  std::shared_ptr<TraceViewer> FindViewer() override {
    ++finds;
    if (viewers.empty()) return nullptr;
    std::shared_ptr<TraceViewer> next = viewers.front();
    viewers.erase(viewers.begin());
    return next;
  }
  std::unique_ptr<TracePipe> OpenPipe(uint32_t wait_ms) override {
    pipe_waits.push_back(wait_ms);
    return std::make_unique<ScriptedPipe>(pipe_timeouts);
  }
  void WriteDebugOutput(std::string_view line) override {}
  std::vector<std::shared_ptr<ScriptedViewer>> viewers;
  int finds = 0;
  std::vector<uint32_t> pipe_waits;
  std::vector<uint32_t> pipe_timeouts;
};

// Each wait a send may make is bounded by its time-out. A viewer that does not take a record
// in time is dropped, and the record with it; one that had closed its end (a restarted viewer)
// costs no wait, and the record goes to the viewer listening now.
TEST_F(UDebugTest, SendsWaitAtMostTheirTimeOutsAndARestartedViewerGetsTheRecord) {
  using R = TraceViewer::SendResult;
  {
    ScriptedTransport transport;
    auto slow = std::make_shared<ScriptedViewer>(R::kFailed);
    transport.viewers = {slow};
    TDebugger debugger(transport);
    debugger.SendEvent("slow");
    EXPECT_EQ(slow->timeouts, std::vector<uint32_t>{kDebugViewerTimeoutMs});
    EXPECT_FALSE(debugger.Exists());
    EXPECT_EQ(transport.finds, 1);  // no second lookup within the send
  }
  {
    ScriptedTransport transport;
    auto gone = std::make_shared<ScriptedViewer>(R::kGone);
    auto restarted = std::make_shared<ScriptedViewer>(R::kSent);
    transport.viewers = {gone, restarted};
    TDebugger debugger(transport);
    debugger.SendEvent("after the restart");
    EXPECT_EQ(gone->timeouts, std::vector<uint32_t>{kDebugViewerTimeoutMs});
    EXPECT_EQ(restarted->timeouts, std::vector<uint32_t>{kDebugViewerTimeoutMs});
    EXPECT_TRUE(debugger.Exists());
    EXPECT_TRUE(transport.pipe_waits.empty());
  }
  {
    ScriptedTransport transport;  // no viewer: the pipe
    TDebugger debugger(transport);
    debugger.SendEvent("piped");
    EXPECT_EQ(transport.pipe_waits, std::vector<uint32_t>{kDebugPipeWaitMs});
    EXPECT_EQ(transport.pipe_timeouts, std::vector<uint32_t>{kDebugPipeTimeoutMs});
  }
}

}  // namespace
}  // namespace ds
