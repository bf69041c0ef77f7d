/*
 * Exercises TPAC through its public calls, using a fake millisecond clock that the tests advance
 * by hand so that throttling, busy time and log flushing are deterministic. A Recorder is attached
 * as the observer callback and captures every notification, and the tests compare the kinds,
 * levels, senders and texts it holds. Log-file tests write into a TempFolder and use LogTexts to
 * strip the time stamps before comparing lines. Later groups check counting from several threads
 * and MainThreadObserver, which queues notes from worker threads until the main thread processes
 * its pending work.
 */
#include "foundation/system/ProgramActivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/system/Utils.h"

namespace ds {
namespace {

namespace fs = std::filesystem;

// The clock the objects under test read; tests move it by hand.
std::atomic<uint64_t> g_now{1'000'000};
// Passed to each TPAC as its clock; because it reads an atomic, worker threads in the multi-thread
// tests see the same time as the main thread.
uint64_t FakeClock() { return g_now.load(); }

// One captured notification, holding the callback's four arguments in order; pac is the object
// that sent it, which for a child's log line is the parent.
struct Note {
  TPAC* pac;
  TProgressUpdateType kind;
  TLogType level;
  std::string text;
};

// Records every notification of the objects it observes.
class Recorder {
 public:
  // The returned callback captures this recorder by pointer, so the recorder must outlive every
  // object given the callback. It locks because notes also arrive from worker threads.
  TPACNotify Observer() {
    return [this](TPAC* pac, TProgressUpdateType kind, TLogType level, const std::string& text) {
      std::scoped_lock lock(FLock);
      FNotes.push_back({pac, kind, level, text});
    };
  }
  // Returns a copy made under the lock, so callers can walk it while more notes keep arriving.
  std::vector<Note> Notes() {
    std::scoped_lock lock(FLock);
    return FNotes;
  }
  std::vector<TProgressUpdateType> Kinds() {
    std::vector<TProgressUpdateType> kinds;
    for (const Note& n : Notes()) kinds.push_back(n.kind);
    return kinds;
  }
  // Counts notes of one kind in a snapshot; the comparison adds as 0 or 1.
  int Count(TProgressUpdateType kind) {
    int count = 0;
    for (const Note& n : Notes()) count += n.kind == kind;
    return count;
  }
  void Clear() {
    std::scoped_lock lock(FLock);
    FNotes.clear();
  }

 private:
  std::mutex FLock;
  std::vector<Note> FNotes;
};

class TPACTest : public testing::Test {
 protected:
  // The observer is attached before any call in the test body, so every notification the test
  // causes is captured.
  void SetUp() override {
    g_now += 1'000'000;  // the clock only moves on, past every earlier stamp
    pac.SetOnNotify(recorder.Observer());
  }
  // Moves the clock past the throttle so the next change of any kind goes out at once.
  void PassTheThrottle() { g_now += kPACThrottleMs; }

  Recorder recorder;  // outlives the object, which notifies its destruction
  // Built with two counters, so indexes 0 and 1 are valid and 2 is out of range.
  TPAC pac{2, &FakeClock};
};

// A scratch folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp replaces the X's in place, which is why it is given the writable data() buffer; on
  // failure it throws, so no test runs without a folder.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "ds_pac_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // Gives the owner full rights on the folder before the removal, and all errors are ignored so
    // the destructor never throws.
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(FPath, ignored);
  }
  // Joins a name onto the folder, so that folder / "x.log" reads like a path.
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

 private:
  fs::path FPath;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode means no line ends are translated; the temporary stream is closed and flushed at
  // the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

// The texts of the lines of a log, without their time stamps; each line must have one.
std::vector<std::string> LogTexts(const std::string& log) {
  // A two-digit day, three-letter month, four-digit year, a time with milliseconds, then " - " and
  // the line's text, captured as group 1.
  static const std::regex kLine(R"(^\d\d [A-Za-z]{3} \d{4} \d\d:\d\d:\d\d\.\d{3} - (.*)$)");
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // getline splits on LF only, so the CR of a CRLF ending is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
    // When a line fails to match, the whole line is kept, so the later comparison still shows it.
    texts.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return texts;
}

TEST_F(TPACTest, StartsInitialisedWithTheDefaultMaximumAndZeroCounters) {
  EXPECT_EQ(pac.State(), psIntialized);
  EXPECT_EQ(pac.CompleteState(), pcsSuccess);
  EXPECT_EQ(pac.Max(), 3600);
  EXPECT_EQ(pac.CurrentPosition(), 0);
  EXPECT_EQ(pac.NumberOfCounters(), 2);
  EXPECT_EQ(pac.StartTickCount(), 0u);
  EXPECT_FALSE(pac.IsRunning());
  // GetItems gives -1 for any index outside the counters, negative or too large, rather than
  // failing.
  for (const auto& [index, expected] : {std::pair{0, 0}, {1, 0}, {2, -1}, {-1, -1}}) {
    EXPECT_EQ(pac.GetItems(index), expected) << index;
  }
}

TEST_F(TPACTest, ProgressIsNotifiedWhenItMovesOnTheScaleRoundingHalfToEven) {
  struct Case {
    int64_t max, from, to, expected_position;
    bool notified;
  };
  const Case cases[] = {
      {1000, 0, 1, 1, true},                                    // 3.6 rounds to 4
      {1000, 1000, 1000, 1000, false}, {7200, 0, 1, 1, false},  // 0.5 rounds to 0
      {7200, 1, 2, 2, true},                                    // 0 to 1
      {7200, 2, 3, 3, true},                                    // 1 to 1.5, which rounds to 2
      {7200, 4, 5, 5, false},                                   // 2 to 2.5, which rounds to 2
      {100, 50, -5, 0, true},                                   // clamped at 0
      {100, 50, 500, 100, true},                                // clamped at the maximum
      {100, 100, 101, 100, false},                              // already at the maximum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << " of " << c.max);
    pac.SetMax(c.max);
    pac.SetCurrentPosition(c.from);
    recorder.Clear();
    pac.SetCurrentPosition(c.to);
    EXPECT_EQ(pac.CurrentPosition(), c.expected_position);
    EXPECT_EQ(recorder.Count(utProgress), c.notified ? 1 : 0);
  }
}

// A maximum of zero or less falls back to 3600. Changing the maximum leaves the raw position at
// 3000, even when 3000 is above the new maximum of 10 or 50.
TEST_F(TPACTest, MaximumOfZeroOrLessIsTheDefaultAndLeavesThePosition) {
  pac.SetCurrentPosition(3000);
  for (const auto& [value, expected] :
       {std::pair<int64_t, int64_t>{10, 10}, {0, 3600}, {50, 50}, {-7, 3600}}) {
    SCOPED_TRACE(value);
    pac.SetMax(value);
    EXPECT_EQ(pac.Max(), expected);
    EXPECT_EQ(pac.CurrentPosition(), 3000);
  }
}

// When from + step is not positive, the position becomes the step itself: 3 with a step of -5
// gives -5 rather than -2, and 7 with -7 gives -7 rather than 0. A positive sum is clamped at the
// maximum, so 98 + 5 of 100 gives 100.
TEST_F(TPACTest, IncCurrentProgressKeepsItsRuleForResultsOfZeroOrLess) {
  struct Case {
    int64_t max, from, step, expected;
  };
  const Case cases[] = {
      {3600, 3, -5, -5},  // 3 - 5 is not positive: the step itself
      {3600, 3, 2, 5},    {3600, 0, -1, -1}, {100, 98, 5, 100},
      {100, 100, 1, 100}, {3600, 7, -7, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " + " << c.step);
    pac.SetMax(c.max);
    pac.SetCurrentPosition(c.from);
    pac.IncCurrentProgress(c.step);
    EXPECT_EQ(pac.CurrentPosition(), c.expected);
  }
}

// The first message goes out at once, and one sent 100 ms later is stored but not sent. Start then
// sends the stored text ahead of the state note. SetDisplayMessageNow ignores the throttle window
// but still sends nothing when its text equals the current message.
TEST_F(TPACTest, ADisplayMessageWithinTheThrottleIsHeldBackUntilTheNextStateChange) {
  PassTheThrottle();
  pac.SetDisplayMessage("first");
  g_now += 100;
  pac.SetDisplayMessage("second");
  std::vector<Note> notes = recorder.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, utDescription);
  EXPECT_EQ(notes[0].text, "first");

  recorder.Clear();
  pac.Start();  // delivers the held-back message before the state
  notes = recorder.Notes();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0].kind, utDescription);
  EXPECT_EQ(notes[0].text, "second");
  EXPECT_EQ(notes.back().kind, utState);

  recorder.Clear();
  pac.SetDisplayMessage("third");  // the delivery counted as a notification
  EXPECT_EQ(recorder.Count(utDescription), 0);
  pac.SetDisplayMessageNow("fourth");
  ASSERT_EQ(recorder.Count(utDescription), 1);
  EXPECT_EQ(recorder.Notes().back().text, "fourth");
  recorder.Clear();
  pac.SetDisplayMessageNow("fourth");  // unchanged: nothing
  EXPECT_EQ(recorder.Count(utDescription), 0);
}

// Two titles set at the same clock reading both go out, unlike description messages.
TEST_F(TPACTest, TitlesAreNeverThrottled) {
  pac.SetDisplayTitle("one");
  pac.SetDisplayTitle("two");
  ASSERT_EQ(recorder.Count(utTitle), 2);
  EXPECT_EQ(recorder.Notes()[1].text, "two");
  EXPECT_EQ(pac.DisplayTitle(), "two");
}

// The message and the maximum were just notified, yet Initialize sends both again within the same
// window and puts the position back to 0.
TEST_F(TPACTest, InitializeClearsTheThrottle) {
  pac.SetDisplayMessage("busy");
  pac.SetMax(10);
  recorder.Clear();
  pac.SetCurrentPosition(5);
  pac.Initialize(200, "ready");
  EXPECT_EQ(pac.Max(), 200);
  EXPECT_EQ(pac.CurrentPosition(), 0);
  EXPECT_EQ(pac.DisplayMessage(), "ready");
  EXPECT_EQ(recorder.Count(utProgressMax), 1);
  EXPECT_EQ(recorder.Count(utDescription), 1);
}

// Each step runs one action through a member pointer, then checks the state, the flags, the state
// note and the event. An action that leaves the state unchanged sends no note and does not signal
// the event. Fail after SetIdle keeps psIdle but stops IsRunning. The event is polled with a zero
// timeout, so the check never blocks.
TEST_F(TPACTest, StateChangesNotifyOnceAndSignalTheEvent) {
  struct Step {
    void (TPAC::*action)();
    TProgressState state;
    bool running, cancelled, notified;
  };
  const Step steps[] = {
      {&TPAC::Start, psRunning, true, false, true},
      {&TPAC::Start, psRunning, true, false, false},  // the same state again
      {&TPAC::Pause, psRunning, true, false, false},  // no threads were added
      {&TPAC::SetIdle, psIdle, true, false, true},
      {&TPAC::Fail, psIdle, false, false, false},  // complete state only
      {&TPAC::Cancel, psCanceling, false, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "to " << int{s.state});
    recorder.Clear();
    (pac.*s.action)();
    EXPECT_EQ(pac.State(), s.state);
    EXPECT_EQ(pac.IsRunning(), s.running);
    EXPECT_EQ(pac.IsCancelled(), s.cancelled);
    EXPECT_EQ(recorder.Count(utState), s.notified ? 1 : 0);
    EXPECT_EQ(pac.StateChangeEvent().Wait(0) == WaitResult::kSignaled, s.notified);
  }
  EXPECT_EQ(pac.CompleteState(), pcsCanceled);
  EXPECT_EQ(pac.DisplayMessage(), kPACCancellingMessage);
}

// Pause changes the state only once a thread id is registered, and a paused object still counts as
// running; Threads() lists the ids in the order they were added.
TEST_F(TPACTest, PauseNeedsARegisteredThread) {
  pac.Start();
  pac.AddThread(42);
  pac.AddThread(43);
  EXPECT_EQ(pac.Threads(), (std::vector<uint32_t>{42, 43}));
  pac.Pause();
  EXPECT_EQ(pac.State(), psPaused);
  EXPECT_TRUE(pac.IsRunning());
}

// Only the running spells are added up. The 60 s before SetIdle plus the 61 h 1 min 3 s after the
// second Start give 61:02:03; the idle hour and everything after Completed are left out, and the
// hours do not wrap at 24.
TEST_F(TPACTest, BusyTimeLeavesOutIdleSpellsAndCountsHoursWithoutLimit) {
  EXPECT_EQ(pac.ElapsedTime(), "00:00:00");  // never started
  pac.Start();
  // Start stamps the current clock reading.
  EXPECT_EQ(pac.StartTickCount(), g_now.load());
  g_now += 60'000;
  pac.SetIdle();
  g_now += 3'600'000;  // idle: not counted
  pac.Start();
  g_now += (61 * 3600 + 1 * 60 + 3) * 1000;
  pac.Completed();
  g_now += 99'000'000;  // after the finish: not counted
  EXPECT_EQ(pac.ElapsedTime(), "61:02:03");
}

// Counter changes land in the values at once but are notified through the throttle, so two changes
// at one clock reading give a single utItems note. Resizing to three counters leaves every counter
// at 0.
TEST_F(TPACTest, CountersAddAndNotifyThrottled) {
  PassTheThrottle();
  pac.IncItems(0, 5);
  pac.IncItems(1, -2);
  pac.IncItems(7, 1);  // outside: ignored
  EXPECT_EQ(pac.GetItems(0), 5);
  EXPECT_EQ(pac.GetItems(1), -2);
  EXPECT_EQ(recorder.Count(utItems), 1);
  pac.SetNumberOfCounters(3);
  EXPECT_EQ(pac.NumberOfCounters(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(pac.GetItems(i), 0);
}

// A child made by NewChildPAC copies the parent's data, visibility and log level, starts with no
// counters, and is announced to the shared observer by a utCreate note that carries the child's
// pointer. A started child becomes the parent's CurrentChild. A child's log line reaches the
// observer as a note from the parent and is filtered by the parent's current level. Cancelling the
// parent cancels every child.
TEST_F(TPACTest, ChildrenShareTheObserverPassLogLinesUpAndAreCancelledWithTheParent) {
  pac.SetData(7);
  pac.SetVisible(true);
  pac.SetLogType(ltVerbose);
  TChildPAC* child = pac.NewChildPAC();
  ASSERT_EQ(recorder.Notes().back().kind, utCreate);
  EXPECT_EQ(recorder.Notes().back().pac, child);
  EXPECT_EQ(child->Parent(), &pac);
  EXPECT_EQ(child->Data(), 7u);
  EXPECT_TRUE(child->Visible());
  EXPECT_EQ(child->LogType(), ltVerbose);
  EXPECT_EQ(child->NumberOfCounters(), 0);

  EXPECT_EQ(pac.CurrentChild(), nullptr);
  child->Start();
  EXPECT_EQ(pac.CurrentChild(), child);

  recorder.Clear();
  child->Log(ltVerbose, "from the child");
  pac.SetLogType(ltInfo);
  child->Log(ltVerbose, "dropped by the parent's level");
  std::vector<Note> notes = recorder.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].pac, &pac);
  EXPECT_EQ(notes[0].text, "from the child");

  TChildPAC* other = pac.NewChildPAC();
  other->SetData(9);
  pac.SetData(8);  // only children still holding the parent's value follow
  EXPECT_EQ(child->Data(), 8u);
  EXPECT_EQ(other->Data(), 9u);

  recorder.Clear();
  pac.Cancel();
  EXPECT_TRUE(child->IsCancelled());
  EXPECT_TRUE(other->IsCancelled());
  int child_states = 0;
  // Counts only the state notes sent by the first child.
  for (const Note& n : recorder.Notes()) child_states += n.kind == utState && n.pac == child;
  EXPECT_EQ(child_states, 1);
}

// ToString shows the log file name as empty when none is set. DisplayFileName joins its label and
// the path with one space. SetLogTypeInt turns 99 into ltTechnical and -3 into ltOff.
TEST_F(TPACTest, ToStringNamesTitleLogFileAndPosition) {
  pac.SetDisplayTitle("Opening");
  pac.SetCurrentPosition(12);
  EXPECT_EQ(pac.ToString(), "Title=Opening LogFileName= CurrentPosition=12");
  pac.DisplayFileName("Reading", "/evidence/disk.img");
  EXPECT_EQ(pac.DisplayMessage(), "Reading /evidence/disk.img");
  pac.SetLogTypeInt(99);
  EXPECT_EQ(pac.LogType(), ltTechnical);
  pac.SetLogTypeInt(-3);
  EXPECT_EQ(pac.LogType(), ltOff);
}

// Without the fixture, the object's only note is utDestroy, so attaching the observer sends
// nothing.
TEST(TPAC, DestructionIsNotified) {
  Recorder recorder;
  {
    TPAC pac(0, &FakeClock);  // after the recorder, so destroyed before it
    pac.SetOnNotify(recorder.Observer());
  }
  EXPECT_EQ(recorder.Kinds(), std::vector<TProgressUpdateType>{utDestroy});
}

// ---- Log lines and the log file ----

TEST_F(TPACTest, LinesAreWrittenAndNotifiedUpToTheLogLevel) {
  TempFolder folder;
  pac.SetLogFileName(folder / "task.log");
  // At the level this test runs with, error, info and off lines pass while warning and verbose
  // lines are dropped from both the file and the observer; an empty text is notified but writes no
  // line.
  struct Case {
    TLogType type;
    const char* text;
    bool written, notified;
  };
  const Case cases[] = {
      {ltError, "error line", true, true},       {ltInfo, "info line", true, true},
      {ltWarning, "warning line", false, false}, {ltVerbose, "verbose line", false, false},
      {ltOff, "off line", true, true},           {ltInfo, "", false, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    recorder.Clear();
    pac.Log(c.type, c.text);
    if (c.written) expected.emplace_back(c.text);
    ASSERT_EQ(recorder.Count(utLog), c.notified ? 1 : 0);
    if (c.notified) {
      // The note carries the line's own level.
      EXPECT_EQ(recorder.Notes().back().level, c.type);
    }
  }
  // Closing flushes the file, so the read sees every written line.
  pac.CloseLogFile();
  EXPECT_EQ(LogTexts(ReadFile(folder / "task.log")), expected);
}

// A line ends in CRLF unless its text already ends in LF or CR, in which case that ending is kept
// on its own; non-ASCII text is written as UTF-8 bytes.
TEST_F(TPACTest, LogLinesAreUtf8WithCrLfUnlessTheTextEndsALine) {
  TempFolder folder;
  pac.SetLogFileName(folder / "lines.log");
  pac.Log("Größe ✓");
  pac.Log("ends in LF\n");
  pac.Log("ends in CR\r");
  pac.CloseLogFile();
  const std::string log = ReadFile(folder / "lines.log");
  // regex_match must cover the whole file, so no other bytes or lines may appear.
  static const std::regex kLog(R"(\d\d [A-Za-z]{3} \d{4} \d\d:\d\d:\d\d\.\d{3} - Größe ✓\r\n)"
                               R"(\d\d [A-Za-z]{3} \d{4} \d\d:\d\d:\d\d\.\d{3} - ends in LF\n)"
                               R"(\d\d [A-Za-z]{3} \d{4} \d\d:\d\d:\d\d\.\d{3} - ends in CR\r)");
  EXPECT_TRUE(std::regex_match(log, kLog)) << log;
}

// A taken name gets _0001 before the extension. The check is made again when the file is first
// opened, so a file made in between pushes the name to _0001_0001. Each suffix is appended to the
// current name rather than counted up.
TEST_F(TPACTest, ALogFileNameCollisionNeverReplacesAnExistingFile) {
  TempFolder folder;
  WriteFile(folder / "run.log", "kept");
  pac.SetLogFileName(folder / "run.log");
  EXPECT_EQ(pac.LogFileName(), folder / "run_0001.log");
  // Another program takes the chosen name before the first line.
  WriteFile(folder / "run_0001.log", "also kept");
  pac.Log("first line");
  EXPECT_EQ(pac.LogFileName(), folder / "run_0001_0001.log");
  pac.CloseLogFile();
  EXPECT_EQ(ReadFile(folder / "run.log"), "kept");
  EXPECT_EQ(ReadFile(folder / "run_0001.log"), "also kept");
  EXPECT_EQ(LogTexts(ReadFile(folder / "run_0001_0001.log")),
            std::vector<std::string>{"first line"});

  // A line after the close starts a new file rather than reopening the closed one.
  pac.Log("after the close");
  EXPECT_EQ(pac.LogFileName(), folder / "run_0001_0001_0001.log");
  EXPECT_EQ(LogTexts(ReadFile(folder / "run_0001_0001.log")),
            std::vector<std::string>{"first line"});
}

// When the file cannot be created, the log file name is cleared but the line still reaches the
// observer.
TEST_F(TPACTest, AFileThatCannotBeMadeEndsFileLoggingButNotTheLines) {
  TempFolder folder;
  pac.SetLogFileName(folder / "missing/folder/task.log");
  pac.Log("still notified");
  EXPECT_EQ(pac.LogFileName(), "");
  EXPECT_EQ(recorder.Count(utLog), 1);
}

// Three rules decide flushing: the first line is flushed at once; later lines wait until more than
// kPACLogFlushMs has passed and UpdateTime runs, or until more than kPACLogFlushLines lines are
// pending.
TEST_F(TPACTest, TheLogFileIsFlushedAfterManyLinesOrAfterAWhile) {
  TempFolder folder;
  const std::string path = folder / "flush.log";
  pac.SetLogFileName(path);
  pac.Log("first");  // nothing was flushed before: it goes out at once
  EXPECT_EQ(LogTexts(ReadFile(path)).size(), 1u);
  for (int i = 0; i < 10; ++i) pac.Log("held");
  EXPECT_EQ(LogTexts(ReadFile(path)).size(), 1u);
  // One millisecond past the interval; nothing is written until UpdateTime(false) notices the
  // time.
  g_now += kPACLogFlushMs + 1;
  pac.UpdateTime(false);
  EXPECT_EQ(LogTexts(ReadFile(path)).size(), 11u);

  // Short lines, so that the 2000 stay within the writer's buffer.
  for (int i = 0; i < kPACLogFlushLines; ++i) pac.Log("b");
  EXPECT_EQ(LogTexts(ReadFile(path)).size(), 11u);
  pac.Log("one more");  // more than 2000 unflushed lines
  // The 11 earlier lines, the 2000 held lines and the one more.
  EXPECT_EQ(LogTexts(ReadFile(path)).size(), 11u + kPACLogFlushLines + 1);
  pac.Log("last");
  pac.FlushLogFile();
  EXPECT_EQ(LogTexts(ReadFile(path)).back(), "last");
}

// For finished, failed and cancelled runs, Completed writes the closing line and the time taken,
// moves the position to the maximum and sets the file mode to 0440. A second call writes nothing.
// 3'723'000 ms is 1 h 2 min 3 s, hence 01:02:03.
TEST_F(TPACTest, CompletedLogsItsClosingLinesOnceAndLeavesTheFileReadOnly) {
  struct Case {
    void (TPAC::*before)();
    const char* closing;
  };
  for (const Case& c :
       {Case{&TPAC::Start, "Command Task FINISHED"}, Case{&TPAC::Fail, "Command Task FAILED"},
        Case{&TPAC::Cancel, "Command Task CANCELED"}}) {
    SCOPED_TRACE(c.closing);
    TempFolder folder;
    // A fresh object for each case, so each case has its own state and its own log file.
    TPAC task(0, &FakeClock);
    task.SetLogType(ltVerbose);
    task.SetLogFileName(folder / "task.log");
    task.SetMax(50);
    task.Start();
    (task.*c.before)();
    g_now += 3'723'000;
    task.Completed();
    task.Completed();
    EXPECT_TRUE(task.IsFinished());
    EXPECT_EQ(task.CurrentPosition(), 50);
    const std::vector<std::string> lines = LogTexts(ReadFile(folder / "task.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.closing);
    EXPECT_EQ(lines[1], "Time Taken: 01:02:03");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "task.log").c_str(), &info), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0440u);
  }
}

// A new name closes the old file, and the old file keeps mode 0640, so the read-only mode comes
// from Completed alone; an empty name is ignored.
TEST_F(TPACTest, NewLogFileNameClosesTheOpenFileWithoutMakingItReadOnly) {
  TempFolder folder;
  pac.SetLogFileName(folder / "a.log");
  pac.Log("into a");
  pac.SetLogFileName(folder / "b.log");
  pac.Log("into b");
  pac.SetLogFileName("");  // ignored
  EXPECT_EQ(pac.LogFileName(), folder / "b.log");
  pac.FlushLogFile();
  EXPECT_EQ(LogTexts(ReadFile(folder / "a.log")), std::vector<std::string>{"into a"});
  EXPECT_EQ(LogTexts(ReadFile(folder / "b.log")), std::vector<std::string>{"into b"});
  struct stat info {};
  ASSERT_EQ(::stat((folder / "a.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// ---- Several threads ----

TEST(TPAC, PositionsAndCountersFromSeveralThreadsLoseNoStep) {
  // Eight threads each add 5000 steps to the position and 2 per step to counter 0, so any lost
  // update leaves the totals short.
  constexpr int kThreads = 8;
  constexpr int kSteps = 5000;
  // Declared before the pac: its destructor still notifies, and the callback counts into it.
  std::atomic<int> progress_notes{0};
  TPAC pac(1, &FakeClock);
  // Counts only progress notes, in an atomic because the notes come from every worker.
  pac.SetOnNotify([&](TPAC*, TProgressUpdateType kind, TLogType, const std::string&) {
    progress_notes += kind == utProgress;
  });
  // The maximum equals the total of 40000 steps, so the final position reaches it exactly and the
  // scale passes all 3600 of its steps.
  pac.SetMax(kThreads * kSteps);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        pac.IncCurrentProgress(1);
        pac.IncItems(0, 2);
        (void)pac.IsRunning();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(pac.CurrentPosition(), kThreads * kSteps);
  EXPECT_EQ(pac.GetItems(0), 2 * kThreads * kSteps);
  // One note for each step of the 3600-step scale the position passed.
  EXPECT_EQ(progress_notes.load(), 3600);

  // Concurrent absolute positions always leave one of the values asked for.
  workers.clear();
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&pac, t] {
      // Thread t writes t*1000 through t*1000+999, so whichever thread writes last leaves a value
      // ending in 999.
      for (int i = 0; i < 1000; ++i) pac.SetCurrentPosition(t * 1000 + i);
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(pac.CurrentPosition() % 1000, 999);
}

// Cancel called from the main thread must end a worker that loops on IsRunning while it updates
// and logs; otherwise the join never returns. Waiting for ten rounds makes sure the worker is
// inside its loop when the cancel comes.
TEST(TPAC, CancelFromAnotherThreadStopsAPollingWorker) {
  TPAC pac(0, &FakeClock);
  pac.Start();
  std::atomic<int64_t> rounds{0};
  std::thread worker([&] {
    while (pac.IsRunning()) {
      pac.IncCurrentProgress(1);
      pac.Log(ltInfo, "working");
      ++rounds;
    }
  });
  while (rounds.load() < 10) std::this_thread::yield();
  pac.Cancel();
  worker.join();
  EXPECT_TRUE(pac.IsCancelled());
}

// ---- Shells ----

TEST(MainThreadObserver, UpdatesFromAWorkerRunOnTheMainThreadWithTheValuesOfTheirMoment) {
  // Notes from the worker are queued, so nothing runs until ProcessPendingMainThreadWork drains
  // the queue on the main thread. Each update carries the values of its moment: the state update
  // shows max 3600 and position 0 because it was taken before SetMax(10). The object's pointer is
  // only compared, since the object is destroyed before its updates run.
  ASSERT_TRUE(IsMainThread());
  MainThreadLoopScope loop;
  std::vector<TPACUpdate> updates;
  bool all_on_main = true;
  const auto observer = MainThreadObserver([&](const TPACUpdate& update) {
    all_on_main = all_on_main && IsMainThread();
    updates.push_back(update);
  });
  const TPAC* walked = nullptr;
  std::thread worker([&] {
    TPAC pac(0, &FakeClock);
    walked = &pac;
    pac.SetOnNotify(observer);
    pac.SetDisplayTitle("Walking");
    pac.Start();
    pac.SetMax(10);
    pac.SetCurrentPosition(10);
  });  // the object is gone before its updates run
  worker.join();
  EXPECT_TRUE(updates.empty());
  // Repeats while a call still processes queued work.
  while (ProcessPendingMainThreadWork(0)) {
  }
  EXPECT_TRUE(all_on_main);
  std::vector<TProgressUpdateType> kinds;
  for (const TPACUpdate& u : updates) {
    // utTime updates are skipped, and the remaining kinds are compared in order.
    if (u.UpdateType != utTime) kinds.push_back(u.UpdateType);
    EXPECT_EQ(u.PAC, walked);
    EXPECT_EQ(u.Title, "Walking");
  }
  EXPECT_EQ(kinds, (std::vector<TProgressUpdateType>{utTitle, utState, utProgressMax, utProgress,
                                                     utDestroy}));
  for (const TPACUpdate& u : updates) {
    if (u.UpdateType == utState) {
      EXPECT_EQ(u.State, psRunning);
      EXPECT_EQ(u.Max, 3600);
      EXPECT_EQ(u.Position, 0);
    }
    if (u.UpdateType == utProgress) {
      EXPECT_EQ(u.Position, 10);
    }
  }

  // Notified on the main thread itself, the update runs at once.
  updates.clear();
  // On the main thread, the callback runs inside the notifying call, so the update is there at
  // once.
  TPAC here(0, &FakeClock);
  here.SetOnNotify(observer);
  here.SetDisplayTitle("Here");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].MsgValue, "Here");
  here.SetOnNotify(nullptr);
}

}  // namespace
}  // namespace ds
