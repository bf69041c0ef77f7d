/*
 * Tests TEntryReader, which opens a data entry through a chain of data readers and reads raw and
 * typed values from it. Fixture builds the entries as TByteInfo runs over one TMemoryInfo, whose
 * TMemoryInfoReader copies from a byte vector. The tests then check bound and error counting, the
 * typed accessors, reuse of the reader chain between entries, and opens that fail for lack of a
 * reader. They also cover a terminated worker thread, how passwords reach the top reader and stay
 * out of the trace, and SaveToFile. Errors are checked by their exception text, caught by ErrorOf.
 */
#include "entries/drivers/DataEntryUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"
#include "tests/entries/data/DataEntryTesting.h"
#include "tests/entries/metadata/MetaTableScope.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

// A root data info over bytes in memory, read by TMemoryInfoReader.
class TMemoryInfoReader : public TDataReader {
 public:
  // Defined after TMemoryInfo, because it reads that class's bytes.
  int32_t Read(void* buffer, int32_t count) override;
  // Class info under a test-only name, with TDataReader as the parent class.
  static const DataReaderClassInfo& StaticClass() {
    static const DataReaderClassInfo info = MakeDataReaderClassInfo<TMemoryInfoReader>(
        "EntryReaderTest.TMemoryInfoReader", "TMemoryInfoReader", &TDataReader::StaticClass());
    return info;
  }
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// An info whose data is its bytes vector; DataReaderClass returns TMemoryInfoReader's class info.
class TMemoryInfo : public TDataInfo {
 public:
  TMemoryInfo() = default;
  explicit TMemoryInfo(std::vector<uint8_t> data) : bytes(std::move(data)) {}
  std::vector<uint8_t> bytes;
  // The size is the vector's length, so a run reaching past it comes back short or empty.
  int64_t DataSize() const override { return static_cast<int64_t>(bytes.size()); }
  static const DataReaderClassInfo* DataReaderClass() { return &TMemoryInfoReader::StaticClass(); }
  static const DataInfoClassInfo& StaticClass() {
    static const DataInfoClassInfo info = MakeDataInfoClassInfo<TMemoryInfo>(
        "EntryReaderTest.TMemoryInfo", "TMemoryInfo", &TDataInfo::StaticClass());
    return info;
  }
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

// Copies up to count bytes from FPosition and advances by the number copied; with 20 bytes,
// position 15 and count 10, n = min(10, 5) = 5. It returns 0 for count <= 0 or a position outside
// [0, size).
int32_t TMemoryInfoReader::Read(void* buffer, int32_t count) {
  // The static_cast requires the reader to be bound to a TMemoryInfo.
  const auto& bytes = static_cast<TMemoryInfo*>(FDataInfo)->bytes;
  if (count <= 0 || FPosition < 0 || FPosition >= static_cast<int64_t>(bytes.size())) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, bytes.size() - FPosition));
  std::memcpy(buffer, bytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

// Entries whose data are runs of one memory info; each entry owns its byte info.
struct Fixture {
  // Root info that entries read from unless Add is given another parent.
  TMemoryInfo volume;
  // Holds the entries, so the pointers Add returns stay valid for the whole test.
  std::vector<std::unique_ptr<testing_entries::TValueEntry>> entries;

  explicit Fixture(std::vector<uint8_t> bytes) : volume(std::move(bytes)) {}
  // An entry over one run of the volume; its physical size is the run's length.
  testing_entries::TValueEntry* Add(int64_t offset, int64_t length, TDataInfo* parent = nullptr) {
    auto info = std::make_unique<TByteInfo>(parent != nullptr ? parent : &volume);
    // One run, at the given offset and length within the parent.
    info->RunInfo()->Add(offset, length);
    // Entries are named e0, e1, ... by their place in the list.
    entries.push_back(testing_entries::Entry("e" + std::to_string(entries.size())));
    entries.back()->SetDataInfo(info.release());
    entries.back()->FPhysicalSize = length;
    return entries.back().get();
  }
};

// Byte i holds i modulo 256, so in a volume under 256 bytes the byte read at offset k equals k.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Returns the message of an Exception the action throws, or an empty string if it throws none;
// exceptions of other types pass through.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return {};
}

TEST(TEntryReader, ReadsOutsideTheDataRaiseOnTheHundredAndFirst) {
  Fixture f(Counting(64));
  TEntryReader reader;
  ASSERT_TRUE(reader.OpenData(f.Add(0, 16), nullptr));
  EXPECT_EQ(reader.Size(), 16);
  uint8_t buffer[32];
  // Asking for 32 bytes of a 16-byte entry returns the 16 there are, leaving the reader at the
  // end.
  EXPECT_EQ(reader.Read(buffer, 32), 16);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(reader.Read(buffer, 1), 0);
    ASSERT_EQ(reader.Read(buffer, 0), 0);  // not counted
  }
  EXPECT_EQ(ErrorOf([&] { reader.Read(buffer, 1); }),
            "EntryReader Error - Read outside stream bounds.");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(reader.Read(buffer, 1), 0);  // counted from 0 again
  EXPECT_THROW(reader.Read(buffer, 1), ExceptionEntryReader);

  reader.SetRaiseErrorOnSeekError(0);  // switched off
  // With counting off, 300 failed reads, three times the limit, pass without raising.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(reader.Read(buffer, 1), 0);
}

TEST(TEntryReader, ZeroAndShortReads) {
  // Runs beyond the volume deliver nothing; a run across its end delivers part.
  Fixture f(Counting(20));
  TEntryReader reader;
  // With this flag on, a read inside the entry's size that gets nothing raises at once; reads past
  // the end are still counted toward the limit of 100 instead, as the seek to 50 below shows.
  reader.SetRaiseErrorOnZeroRead(true);
  // The run at 1000 lies beyond the 20-byte volume, so the entry has size 10 but no byte can be
  // read.
  ASSERT_TRUE(reader.OpenData(f.Add(1000, 10), nullptr));
  uint8_t buffer[16];
  EXPECT_EQ(ErrorOf([&] { reader.Read(buffer, 4); }), "EntryReader Error - Read zero bytes.");
  reader.Seek(50, SeekOrigin::kBeginning);  // past the end: only the 101st raises
  for (int i = 0; i < 100; ++i) ASSERT_EQ(reader.Read(buffer, 1), 0);
  EXPECT_EQ(ErrorOf([&] { reader.Read(buffer, 1); }),
            "EntryReader Error - Read outside stream bounds.");

  TEntryReader shorter;
  // The run covers 15 to 24 over a 20-byte volume; only 15 to 19 exist, so 5 bytes come back and
  // Position is 5.
  ASSERT_TRUE(shorter.OpenData(f.Add(15, 10), nullptr));
  EXPECT_EQ(shorter.Read(buffer, 10), 5);
  EXPECT_EQ(shorter.Position(), 5);
  // With read errors raised, the same short read throws instead of returning 5.
  shorter.SetRaiseErrorOnReadError(true);
  shorter.Seek(0, SeekOrigin::kBeginning);
  EXPECT_EQ(ErrorOf([&] { shorter.Read(buffer, 10); }), "EntryReader Error - Read incomplete.");
}

TEST(TEntryReader, TypedReaders) {
  Fixture f({0x12, 0x34, 0x56, 0x78, 0x78, 0x56, 0x34, 0x12, 'A',  0,   'B', 0,   0,    0,   'C', 0,
             0x4D, 0x5A, 0x90, 0x41, 0x7F, 0xC9, 0x00, 0x00, 0x03, 'x', 'y', 'z', 0xFF, 0xFF});
  TEntryReader reader;
  ASSERT_TRUE(reader.OpenData(f.Add(0, 30), nullptr));
  // The first four bytes read big-endian and the next four read little-endian give the same value,
  // since the second group is stored in reverse order.
  EXPECT_EQ(reader.AsDWordBE(), 0x12345678u);
  EXPECT_EQ(reader.AsDWord(), 0x12345678u);
  EXPECT_EQ(reader.AsString(10), "AB");
  reader.SetPosition(16);
  // AsHexString puts a space before each byte.
  EXPECT_EQ(reader.AsHexString(3), " 4D 5A 90");
  EXPECT_EQ(reader.AsPrintableChar(4), "A.\xC3\x89.");
  EXPECT_EQ(reader.AsUTF8String(99), "xyz");  // 00 03 and three bytes; the size is not used
  EXPECT_EQ(reader.AsUTF8String(0), "");      // FF FF
  EXPECT_EQ(reader.Position(), 30);

  reader.SetPosition(27);
  // At 27 only three bytes remain, so AsDWord returns 0 and leaves the position at 27;
  // AsHexString(4) likewise returns an empty string, while AsBytes(10) returns the three that
  // exist.
  EXPECT_EQ(reader.AsDWord(), 0u);  // three bytes left: nothing read
  EXPECT_EQ(reader.Position(), 27);
  EXPECT_EQ(reader.AsHexString(4), "");
  EXPECT_EQ(reader.AsBytes(10), (std::vector<uint8_t>{'z', 0xFF, 0xFF}));
  reader.SetPosition(24);
  EXPECT_EQ(reader.AsString(1000), "\xE7\xA0\x83\xE7\xA9\xB9\xEF\xBF\xBF");  // 3 units at most
  reader.SetPosition(8);
  // AsNullWideString reads 16-bit units up to and including the zero unit at 12, so AsWord then
  // reads the unit at 14.
  EXPECT_EQ(reader.AsNullWideString(), "AB");
  EXPECT_EQ(reader.AsWord(), 'C');
}

// Reopening the same entry rewinds its top reader; opening a sibling over the same volume keeps
// the reader below and makes only a new top reader.
TEST(TEntryReader, ChainsAreReusedForTheSameEntryAndSiblings) {
  Fixture f(Counting(64));
  TEntryReader reader;
  testing_entries::TValueEntry* a = f.Add(0, 8);
  testing_entries::TValueEntry* b = f.Add(32, 8);
  ASSERT_TRUE(reader.OpenData(a, nullptr));
  // The top and lower readers are kept so their identity can be compared after the reopens.
  TDataReader* top = reader.BaseReader();
  TStream* below = top->Parent();
  reader.AsDWord();
  ASSERT_TRUE(reader.OpenData(a, nullptr));  // the same entry: rewound only
  EXPECT_EQ(reader.BaseReader(), top);
  EXPECT_EQ(reader.Position(), 0);
  ASSERT_TRUE(reader.OpenData(b, nullptr));  // a sibling: only the top reader is new
  EXPECT_EQ(reader.BaseReader()->Parent(), below);
  EXPECT_EQ(reader.CurrentEntry(), b);
  // The value is 32 because the sibling's run starts at volume offset 32, and Counting makes byte
  // k equal k.
  EXPECT_EQ(reader.AsByte(), 32);

  reader.CloseData(false);  // an ordinary chain stays for reuse
  EXPECT_NE(reader.BaseReader(), nullptr);
  EXPECT_EQ(reader.CurrentEntry(), nullptr);
  // CloseData(true) frees the chain; after that a null entry fails to open.
  reader.CloseData(true);
  EXPECT_EQ(reader.BaseReader(), nullptr);
  EXPECT_FALSE(reader.OpenData(nullptr, nullptr));
}

// A byte info whose reader cannot be made (a reader class that refuses to bind).
class TUnreadableInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;
  // Returns null for any parent, so no reader can be made for this info.
  std::unique_ptr<TDataReader> CreateDataReader(TStream* parent) override { return nullptr; }
};

TEST(TEntryReader, AnInfoWithoutAReaderOpensNothing) {
  // Neither for the entry's own info nor for one of its parents may a reader of the chain
  // stand in: the open fails and nothing is read, rather than another stream's bytes.
  Fixture f(Counting(64));
  testing_entries::TValueEntry* good = f.Add(0, 8);
  // A parent info with no reader, through which the entry below is read.
  TUnreadableInfo unreadable(&f.volume);
  unreadable.RunInfo()->Add(16, 16);
  auto own = testing_entries::Entry("own");
  // The entry own carries an unreadable info of its own, over offset 40.
  own->SetDataInfo(new TUnreadableInfo(&f.volume));
  static_cast<TByteInfo*>(own->DataInfo())->RunInfo()->Add(40, 8);
  own->FPhysicalSize = 8;
  testing_entries::TValueEntry* below = f.Add(2, 4, &unreadable);

  struct Case {
    const char* label;
    TDataEntry* first;  // opened before, so that a chain exists (or null)
    TDataEntry* entry;
  };
  for (const Case& c : {Case{"own info, fresh", nullptr, own.get()},
                        Case{"own info, sibling of an open entry", good, own.get()},
                        Case{"parent info", nullptr, below},
                        Case{"parent info, after another chain", good, below}}) {
    SCOPED_TRACE(c.label);
    TEntryReader reader;
    // Where a case asks for it, a good entry is opened first, so that a chain exists which the
    // failed open must not reuse.
    if (c.first != nullptr) {
      ASSERT_TRUE(reader.OpenData(c.first, nullptr));
    }
    // The failed open leaves no base reader and no current entry, and a following read returns 0.
    EXPECT_FALSE(reader.OpenData(c.entry, nullptr));
    EXPECT_EQ(reader.BaseReader(), nullptr);
    EXPECT_EQ(reader.CurrentEntry(), nullptr);
    uint8_t byte = 0xEE;
    EXPECT_EQ(reader.Read(&byte, 1), 0);
    ASSERT_TRUE(reader.OpenData(good, nullptr));  // and the reader works again
    // The value is 0 because good's run starts at volume offset 0.
    EXPECT_EQ(reader.AsByte(), 0);
  }
}

// With the check on, the first read on a terminated thread raises one message, the following seek
// raises another and a write a third; CloseData still runs without raising.
TEST(TEntryReader, ATerminatedWorkerIsStoppedAndCloseDataStillCleansUp) {
  Fixture f(Counting(64));
  testing_entries::TValueEntry* a = f.Add(0, 8);
  testing_entries::TValueEntry* b = f.Add(8, 8);
  TEntryReader reader;
  reader.SetCheckforTermination(true);
  std::string first, second, write, after_close;
  bool reopened = false;
  // The worker opens a, marks its own thread terminated, then records the error text of each call.
  auto thread = TSafeQueueThread::CreateAnonymousThread([&] {
    reader.OpenData(a, nullptr);
    TSafeQueueThread::Current()->Terminate();
    uint8_t byte = 0;
    first = ErrorOf([&] { reader.Read(&byte, 1); });
    second = ErrorOf([&] { reader.Seek(0, SeekOrigin::kBeginning); });
    write = ErrorOf([&] { reader.Write(&byte, 1); });
    after_close = ErrorOf([&] { reader.CloseData(false); });  // never raises
    reader.SetCheckforTermination(false);
    // With the check off, b opens again, and AsByte giving 8 shows that b's run at offset 8 is
    // read.
    reopened = reader.OpenData(b, nullptr) && reader.AsByte() == 8;
  });
  thread->Start();
  // WaitFor returns after the worker ends, so the captured strings are set before the checks read
  // them.
  thread->WaitFor();
  EXPECT_EQ(first, "Read/Seek after thread termination protection.");
  EXPECT_EQ(second, "Read/Seek previous error protection.");
  EXPECT_EQ(write, "Write after thread termination.");
  EXPECT_EQ(after_close, "");
  EXPECT_TRUE(reopened);
  // The main thread is never stopped this way.
  reader.SetCheckforTermination(true);
  EXPECT_EQ(reader.Read(nullptr, 0), 0);
}

// A password set on the encrypted parent info reaches the top reader; CloseData(false) keeps that
// reader but clears its password.
TEST(TEntryReader, PasswordsReachOnlyTheTopReaderAndAreClearedOnClose) {
  Fixture f(Counting(64));
  TInjectedEncryptedParentInfo encrypted(&f.volume);
  encrypted.RunInfo()->Add(0, 64);
  encrypted.SetPasswordAsString("s3cret");
  testing_entries::TValueEntry* member = f.Add(0, 8, &encrypted);
  testing_entries::TValueEntry* plain = f.Add(8, 8);

  TEntryReader reader;
  ASSERT_TRUE(reader.OpenData(member, nullptr));
  EXPECT_EQ(reader.BaseReader()->Password(), "s3cret");
  reader.CloseData(false);
  ASSERT_NE(reader.BaseReader(), nullptr);
  EXPECT_EQ(reader.BaseReader()->Password(), "");

  // A field reader installed with SetEntryPasswordFieldReader supplies the password for a plain
  // entry; once it is removed, the password is empty.
  SetEntryPasswordFieldReader([](TDataEntry& entry) { return std::string("from field"); });
  ASSERT_TRUE(reader.OpenData(plain, nullptr));
  EXPECT_EQ(reader.BaseReader()->Password(), "from field");
  SetEntryPasswordFieldReader(nullptr);
  ASSERT_TRUE(reader.OpenData(plain, nullptr));
  EXPECT_EQ(reader.BaseReader()->Password(), "");

  // With no reader installed, the entry's "Password" metadata value is handed over.
  testing_entries::ScopedMetaTable table;
  MetaFieldPassword->SetAsString(plain, "from metadata");
  ASSERT_TRUE(reader.OpenData(plain, nullptr));
  EXPECT_EQ(reader.BaseReader()->Password(), "from metadata");
}

TEST(TEntryReader, NoPasswordReachesTheTrace) {
  // The trace unmuted and sent to a stand-in viewer while a reader opens an encrypted member,
  // reads it, runs into its protections and closes it. A marker event sent last shows that
  // everything before it has arrived.
  struct Unmuted {
    // exchange returns the earlier muted state; the destructor restores it and removes the field
    // reader, even when an assertion leaves the test early.
    const bool was_muted = DebuggerMuted.exchange(false);
    ~Unmuted() {
      DebuggerMuted = was_muted;
      SetEntryPasswordFieldReader(nullptr);
    }
  } unmuted;
  testing::ScopedRuntimeDir runtime;
  testing::TraceListener listener(runtime.path(), testing::TraceListener::Mode::kServe, true,
                                  false);
  const std::string password = "Pa55-w0rd-only-here";
  Fixture f(Counting(64));
  TInjectedEncryptedParentInfo encrypted(&f.volume);
  encrypted.RunInfo()->Add(0, 64);
  encrypted.SetPasswordAsString(password);
  testing_entries::TValueEntry* member = f.Add(0, 8, &encrypted);
  SetEntryPasswordFieldReader([&](TDataEntry&) { return password; });
  {
    TEntryReader reader;
    // Errors are switched on so that the reads below run into the reader's protections and their
    // messages reach the trace.
    reader.SetRaiseErrorOnSeekError(2);
    reader.SetRaiseErrorOnReadError(true);
    ASSERT_TRUE(reader.OpenData(member, nullptr));
    uint8_t buffer[16];
    reader.Read(buffer, 16);
    // ErrorOf swallows each raised error, so the test goes on to the later steps.
    for (int i = 0; i < 3; ++i) ErrorOf([&] { reader.Read(buffer, 4); });
    reader.SaveToFile(runtime.path() + "/copy.bin");
    reader.CloseData(true);
    ASSERT_TRUE(reader.OpenData(f.Add(8, 8), nullptr));  // the field's password
  }
  const std::string marker = "entry reader trace check done";
  // The marker is sent last; the loop waits for one more message at a time, up to 10 seconds per
  // wait, until the latest one contains it.
  Debugger().SendEvent(marker);
  std::vector<testing::TraceListener::Message> messages;
  for (size_t count = 1;; ++count) {
    messages = listener.WaitForMessages(count, std::chrono::seconds(10));
    ASSERT_GE(messages.size(), count) << "the marker never arrived";
    const auto& last = messages.back().bytes;
    if (std::search(last.begin(), last.end(), marker.begin(), marker.end()) != last.end()) break;
  }
  std::u16string wide;
  // Widens each character to 16 bits, so the password is also searched for in its native-order
  // UTF-16 form.
  for (const char c : password) wide += static_cast<char16_t>(c);
  const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  for (const auto& message : messages) {
    const std::string bytes(message.bytes.begin(), message.bytes.end());
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find(utf16), std::string::npos);
  }
}

// SaveToFile writes the entry's 90000 bytes, taken from volume offset 10 onward, so the copy must
// equal big[10] to big[90009].
TEST(TEntryReader, SaveToFileCopiesTheWholeData) {
  std::vector<uint8_t> big(100000);
  // i * 7 is truncated to a byte, so neighbouring bytes differ and a shifted copy would not
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  TMemoryInfo volume(big);
  auto info = std::make_unique<TByteInfo>(&volume);
  info->RunInfo()->Add(10, 90000);
  auto entry = testing_entries::Entry("big");
  entry->SetDataInfo(info.release());
  entry->FPhysicalSize = 90000;
  TEntryReader reader;
  ASSERT_TRUE(reader.OpenData(entry.get(), nullptr));
  testing::TempFolder folder;
  const std::string path = (folder.path() / "copy.bin").string();
  reader.SaveToFile(path);
  const std::string copy = testing::ReadWholeFile(path);
  ASSERT_EQ(copy.size(), 90000u);
  EXPECT_EQ(std::memcmp(copy.data(), big.data() + 10, copy.size()), 0);
}

}  // namespace
}  // namespace ds
