/*
 * Tests the data-stream classes: seeking, defaults, parent chains and Assign on the base
 * TDataStream; zero-filled reads on TEmptyDataStream; delegation and ownership on
 * TWrappedDataStream; error reporting through handlers and the trace; and the saved record of each
 * class. Each test builds streams on the stack or through CreateDataStream, drives them, and
 * compares positions, sizes, handler calls and saved bytes. Module-wide state, namely the
 * change-info handler and the trace mute flag, is set and restored inside the test that uses it.
 */
#include "foundation/datastreams/DataStreams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/persistence/ClassFactory.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/trace/UDebug.h"
#include "tests/support/CountingDataStream.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

// A stream whose root coordinates lie 1000 bytes further on, and that tells when it is freed.
class TShiftedStream : public TDataStream {
 public:
  // The flag pointer may be null, and then destruction reports nothing.
  explicit TShiftedStream(bool* freed = nullptr) : FFreed(freed) {}
  // Setting the caller's flag here lets the ownership tests see whether a wrapper deleted this
  // stream.
  ~TShiftedStream() override {
    if (FFreed != nullptr) *FFreed = true;
  }
  // Adding 1000 makes it visible that a child's root position passed through this stream: position
  // 5 comes back as 1005.
  int64_t GetRootParentPosition(int64_t a_position) override { return a_position + 1000; }
  // Unlike the base class, which answers 1 and ignores SetBlockSize, this stream keeps a block
  // size that starts at 512.
  uint32_t BlockSize() override { return FBlockSize; }
  void SetBlockSize(uint32_t value) override { FBlockSize = value; }

 private:
  bool* FFreed;
  uint32_t FBlockSize = 512;
};

// Takes the target by rvalue so a caller can pass a temporary TMemoryStream or TPLSaveStream, and
// returns the bytes the save wrote.
std::vector<uint8_t> Saved(TDataStream& stream, TMemoryStream&& into) {
  stream.SaveToStream(into);
  return into.Bytes();
}

TEST(TDataStream, SeekIsNeverClamped) {
  struct Case {
    int64_t from, offset;
    SeekOrigin origin;
    int64_t expected;
  };
  // Seek applies no bounds. From 100, an offset of -200 from the current position gives -100. With
  // size 40, an offset of 0 from the end gives 40 and an offset of 60 gives 100. Positions before
  // 0 or past the size are kept as computed.
  for (const Case c :
       {Case{0, -10, SeekOrigin::kBeginning, -10}, Case{100, 5, SeekOrigin::kCurrent, 105},
        Case{100, -200, SeekOrigin::kCurrent, -100}, Case{3, 0, SeekOrigin::kEnd, 40},
        Case{3, 60, SeekOrigin::kEnd, 100}, Case{3, 1000, SeekOrigin::kBeginning, 1000}}) {
    SCOPED_TRACE(c.offset);
    TDataStream stream;
    stream.SetSize(40);
    stream.SetPosition(c.from);
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.expected);
    EXPECT_EQ(stream.Position(), c.expected);
  }
}

// A bare stream reads and writes nothing, maps positions unchanged because it has no parent, and
// keeps reporting block size 1 after SetBlockSize(4096).
TEST(TDataStream, BaseDefaults) {
  TDataStream stream;
  uint8_t byte = 1;
  EXPECT_EQ(stream.Read(&byte, 1), 0);
  EXPECT_EQ(stream.Write(&byte, 1), 0);
  EXPECT_EQ(stream.BlockSize(), 1u);
  EXPECT_EQ(stream.BufferSize(), 0u);
  EXPECT_EQ(stream.BadBlockCount(), 0);
  EXPECT_EQ(stream.RecommendedBufferSize(), 32768u);
  EXPECT_EQ(stream.GetParentPosition(77), 77);
  EXPECT_EQ(stream.GetRootParentPosition(77), 77);
  EXPECT_TRUE(TDataStream::Contiguous());
  // Contiguous is a class-level property, checked both statically and through the class
  // descriptor.
  EXPECT_TRUE(TEmptyDataStream::StaticClass().Contiguous());
  stream.SetBlockSize(4096);
  EXPECT_EQ(stream.BlockSize(), 1u);
}

TEST(TDataStream, RunCountFollowsTheSize) {
  struct Case {
    int64_t size;
    int32_t runs;
  };
  // RunCount is 0 for a size of 0 or below and 1 for any positive size, even 2^40, and the data
  // counts as contiguous in every case.
  for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{1, 1}, Case{int64_t{1} << 40, 1}}) {
    TDataStream stream;
    stream.SetSize(c.size);
    EXPECT_EQ(stream.RunCount(), c.runs) << c.size;
    EXPECT_TRUE(stream.IsDataContiguous());
  }
}

// GetParentPosition only looks one level up, so 5 stays 5. GetRootParentPosition walks up to the
// shifted root, giving 1005. A wrapper forwards both calls to the stream it wraps, and a wrapper
// over nothing maps 5 to 5.
TEST(TDataStream, RootPositionGoesThroughTheParent) {
  TShiftedStream root;
  TDataStream child(&root);
  EXPECT_EQ(child.ParentData(), &root);
  EXPECT_EQ(child.GetRootParentPosition(5), 1005);
  EXPECT_EQ(child.GetParentPosition(5), 5);
  TWrappedDataStream wrapper(&child, false);
  EXPECT_EQ(wrapper.GetRootParentPosition(5), 1005);
  EXPECT_EQ(wrapper.GetParentPosition(5), 5);
  TWrappedDataStream bare;
  EXPECT_EQ(bare.GetRootParentPosition(5), 5);
}

// Assign copies size and position. It also copies the source parent's size and position onto the
// target's own parent, while the target keeps its own parent pointer.
TEST(TDataStream, AssignCopiesPositionSizeAndTheParentsState) {
  TDataStream source_parent, target_parent;
  source_parent.SetSize(900);
  source_parent.SetPosition(9);
  TDataStream source(&source_parent), target(&target_parent);
  source.SetSize(100);
  source.SetPosition(42);
  target.Assign(&source);
  EXPECT_EQ(target.Size(), 100);
  EXPECT_EQ(target.Position(), 42);
  EXPECT_EQ(target.ParentData(), &target_parent);
  EXPECT_EQ(target_parent.Size(), 900);
  EXPECT_EQ(target_parent.Position(), 9);

  // Without a parent on either side the parents are left alone.
  TDataStream lone;
  // With no parent on the target side, only the stream's own fields change.
  lone.Assign(&source);
  EXPECT_EQ(lone.ParentData(), nullptr);
  EXPECT_EQ(lone.Size(), 100);
}

// The handler is static, so one registration sees events from every stream. Creating a wrapper
// over a stream reports it; a wrapper over nothing does not. The second SetInfo on `other` comes
// after the handler is cleared, so `other` appears only once.
TEST(TDataStream, ChangeInfoHandlerIsModuleWide) {
  std::vector<TObject*> senders;
  TDataStream::SetOnChangeInfo([&senders](TObject* sender) { senders.push_back(sender); });
  CountingDataStream inner(10);
  auto wrapper = CreateDataStream<TWrappedDataStream>(&inner, false);
  auto bare = CreateDataStream<TWrappedDataStream>(nullptr, false);
  TDataStream other;
  other.SetInfo();
  // Clearing the handler also keeps a lambda that captures this test's local vector from outliving
  // the test.
  TDataStream::SetOnChangeInfo(nullptr);
  other.SetInfo();
  EXPECT_EQ(senders, (std::vector<TObject*>{wrapper.get(), &other}));
}

TEST(TEmptyDataStream, ReadsZerosUpToItsSize) {
  struct Case {
    int64_t size, position;
    int32_t count, expected;
    int64_t end;
  };
  // For the case {10, 4, 16}, 6 bytes remain before size 10, so 6 zeros are written and the
  // position ends at 10. A position at or past the size or before 0, a zero or negative count, or
  // a size of 0 or below reads nothing and leaves the position unchanged. The last case leaves 2
  // bytes before INT64_MAX and must not overflow position plus count.
  for (const Case c : {Case{10, 4, 16, 6, 10}, Case{10, 0, 10, 10, 10}, Case{10, 10, 1, 0, 10},
                       Case{10, 11, 4, 0, 11}, Case{10, -3, 5, 0, -3}, Case{10, 2, 0, 0, 2},
                       Case{10, 2, -1, 0, 2}, Case{0, 0, 8, 0, 0}, Case{-4, 0, 8, 0, 0},
                       Case{INT64_MAX, INT64_MAX - 2, 8, 2, INT64_MAX}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.position << " " << c.count);
    TEmptyDataStream stream;
    stream.SetSize(c.size);
    stream.SetPosition(c.position);
    std::vector<uint8_t> buffer(16, 0xAA);
    EXPECT_EQ(stream.Read(buffer.data(), c.count), c.expected);
    EXPECT_EQ(stream.Position(), c.end);
    // Bytes after those reported as read keep 0xAA, so a read never writes more than it returns.
    for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i < c.expected ? 0 : 0xAA) << i;
  }
}

// Unlike the base class, an empty stream starts at block size 0, stores whatever is set, and by
// default is not in test mode.
TEST(TEmptyDataStream, KeepsItsOwnBlockSize) {
  auto stream = CreateDataStream<TEmptyDataStream>();
  EXPECT_EQ(stream->BlockSize(), 0u);
  stream->SetBlockSize(2048);
  EXPECT_EQ(stream->BlockSize(), 2048u);
  EXPECT_FALSE(stream->TestMode());
  EXPECT_EQ(stream->TestStream("any"), 0u);
}

// With nothing wrapped, every query falls back: size 0, no bytes read, no base class and block
// size 1.
TEST(TWrappedDataStream, OverNothing) {
  TWrappedDataStream wrapper(nullptr, true);
  uint8_t byte = 0;
  EXPECT_EQ(wrapper.Size(), 0);
  EXPECT_EQ(wrapper.Read(&byte, 1), 0);
  EXPECT_EQ(wrapper.BaseClassType(), nullptr);
  EXPECT_EQ(wrapper.BlockSize(), 1u);
  wrapper.SetBlockSize(4096);  // no stream to pass it to
}

// The wrapper reads at its own position, 90, not at the inner stream's 77. It passes the full
// count of 20 through, and the inner stream returns only the 10 bytes up to its end at 100.
TEST(TWrappedDataStream, ReadsTheWrappedStreamAtItsOwnPosition) {
  CountingDataStream inner(100);
  TWrappedDataStream wrapper(&inner, false);
  EXPECT_EQ(wrapper.Size(), 100);
  inner.SetPosition(77);
  wrapper.SetPosition(90);
  uint8_t buffer[20];
  EXPECT_EQ(wrapper.Read(buffer, 20), 10);
  EXPECT_EQ(wrapper.Position(), 100);
  EXPECT_EQ(inner.Position(), 100);  // left where its read ended
  EXPECT_EQ(buffer[0], PatternByte(90));
  EXPECT_EQ(buffer[9], PatternByte(99));
  // The inner stream recorded exactly one read: 20 bytes requested at position 90.
  EXPECT_EQ(inner.calls, (std::vector<SourceRead>{{90, 20}}));

  // Nothing reaches the wrapped stream for an empty count or a position before 0.
  EXPECT_EQ(wrapper.Read(buffer, 0), 0);
  wrapper.SetPosition(-4);
  EXPECT_EQ(wrapper.Read(buffer, 4), 0);
  EXPECT_EQ(wrapper.Position(), -4);
  EXPECT_EQ(inner.calls.size(), 1u);
}

// Both getting and setting the block size go to the wrapped stream.
TEST(TWrappedDataStream, BlockSizeIsTheWrappedStreams) {
  TShiftedStream inner;
  TWrappedDataStream wrapper(&inner, false);
  EXPECT_EQ(wrapper.BlockSize(), 512u);
  wrapper.SetBlockSize(4096);
  EXPECT_EQ(inner.BlockSize(), 4096u);
}

// BaseClassType looks through every layer of wrappers to the class of the innermost stream. The
// unique_ptr constructor makes the wrapper the owner; the pointer constructor with false only
// borrows.
TEST(TWrappedDataStream, BaseClassTypeIsTheInnermostRealStream) {
  auto empty = CreateDataStream<TEmptyDataStream>();
  TEmptyDataStream* innermost = empty.get();
  TWrappedDataStream middle(std::move(empty));
  TWrapErrorDataStream outer(&middle, false);
  EXPECT_EQ(outer.BaseClassType(), &TEmptyDataStream::StaticClass());
  EXPECT_EQ(middle.BaseClassType(), &TEmptyDataStream::StaticClass());
  EXPECT_EQ(middle.WrappedStream(), innermost);
  EXPECT_TRUE(middle.OwnsBaseStream());
  EXPECT_FALSE(outer.OwnsBaseStream());
}

// At the end of the inner scope the owner deletes its stream, while the borrower leaves its stream
// alone.
TEST(TWrappedDataStream, FreesOnlyAStreamItOwns) {
  bool owned_freed = false, borrowed_freed = false;
  auto borrowed = std::make_unique<TShiftedStream>(&borrowed_freed);
  {
    TWrappedDataStream owner(std::make_unique<TShiftedStream>(&owned_freed));
    TWrappedDataStream borrower(borrowed.get(), false);
  }
  EXPECT_TRUE(owned_freed);
  EXPECT_FALSE(borrowed_freed);
}

// Passing the current stream to SetWrappedStream changes nothing. Passing a new stream deletes the
// old owned one and takes ownership of the new one, which is then freed when the owner goes out of
// scope.
TEST(TWrappedDataStream, ReplacingAnOwnedStreamFreesTheOldOne) {
  bool first_freed = false, second_freed = false;
  {
    TWrappedDataStream owner(std::make_unique<TShiftedStream>(&first_freed));
    owner.SetWrappedStream(owner.WrappedStream());  // the same stream: nothing happens
    EXPECT_FALSE(first_freed);
    owner.SetWrappedStream(std::make_unique<TShiftedStream>(&second_freed).release());
    EXPECT_TRUE(first_freed);
    EXPECT_FALSE(second_freed);
  }
  EXPECT_TRUE(second_freed);
}

// Peek returns the same bytes a Read at that position would, but puts the position back, for the
// empty stream and both wrapper kinds alike.
TEST(DataStreamPeek, RestoresThePositionForEveryKind) {
  CountingDataStream source(400);
  TEmptyDataStream empty;
  empty.SetSize(400);
  TWrappedDataStream wrapped(&source, false);
  TWrapErrorDataStream wrap_error(&source, false);
  for (TDataStream* stream : std::initializer_list<TDataStream*>{&empty, &wrapped, &wrap_error}) {
    SCOPED_TRACE(stream->ClassName());
    stream->SetPosition(100);
    uint8_t peeked[4] = {1, 1, 1, 1}, read[4] = {2, 2, 2, 2};
    EXPECT_EQ(stream->Peek(peeked, 4), 4);
    EXPECT_EQ(stream->Position(), 100);
    EXPECT_EQ(stream->Read(read, 4), 4);
    EXPECT_EQ(std::memcmp(peeked, read, 4), 0);
    EXPECT_EQ(stream->Position(), 104);
  }
}

// The handler runs only when test mode is on and a handler is set. It gets the text with the code
// appended in decimal and no separator, an empty file name, and severity 1. The % signs pass
// through literally, and 4294967295 prints as an unsigned value.
TEST(TErrorDataStream, ReportErrorReachesTheHandlerInTestModeOnly) {
  struct Call {
    std::string message, file_name;
    int32_t severity;
  };
  for (const bool test_mode : {false, true}) {
    for (const bool with_handler : {false, true}) {
      SCOPED_TRACE(::testing::Message() << test_mode << with_handler);
      std::vector<Call> calls;
      TErrorDataStream stream;
      stream.SetTestMode(test_mode);
      if (with_handler) {
        stream.SetOnError([&calls](const std::string& m, const std::string& f, int32_t s) {
          calls.push_back({m, f, s});
        });
      }
      stream.ReportError("Cannot read segment", 5);
      stream.ReportError("100% done %s", 4294967295u);
      if (test_mode && with_handler) {
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].message, "Cannot read segment5");
        EXPECT_EQ(calls[0].file_name, "");
        EXPECT_EQ(calls[0].severity, 1);
        EXPECT_EQ(calls[1].message, "100% done %s4294967295");
      } else {
        EXPECT_TRUE(calls.empty());
      }
    }
  }
}

// The trace, unmuted for one test and sent to a stand-in viewer.
class DataStreamTrace : public ::testing::Test {
 protected:
  // Unmutes the debugger trace so ReportError output reaches the listener, and remembers the
  // earlier state so the destructor can restore it.
  DataStreamTrace() : FWasMuted(DebuggerMuted.load()) { DebuggerMuted = false; }
  ~DataStreamTrace() override { DebuggerMuted = FWasMuted; }

  // Event and detail of every record that arrived, in order.
  std::vector<std::pair<std::string, std::string>> Events(size_t count) {
    std::vector<std::pair<std::string, std::string>> events;
    // Collects up to `count` messages from the listener, waiting at most ten seconds.
    for (const auto& message : listener.WaitForMessages(count, std::chrono::seconds(10))) {
      // A window message: 16 bytes of framing, then the record with its event at 166 and
      // its detail at 422, each a length byte and the text.
      const auto field = [&message](size_t offset) {
        const size_t at = 16 + offset;
        // A message too short to hold the field gives an empty string instead of reading past the
        // end.
        if (message.bytes.size() <= at) return std::string();
        return std::string(message.bytes.begin() + at + 1,
                           message.bytes.begin() + at + 1 + message.bytes[at]);
      };
      events.emplace_back(field(166), field(422));
    }
    return events;
  }

  // Members are built in declaration order, so the runtime folder exists before the listener that
  // is given its path.
  testing::ScopedRuntimeDir runtime;
  testing::TraceListener listener{runtime.path(), testing::TraceListener::Mode::kServe, true,
                                  false};

 private:
  const bool FWasMuted;
};

// Only the two messages from the plain stream and from LogDataStreamError are traced. Each is
// recorded as event "DataStreams Error" with detail made of the message, " Code: " and the code in
// decimal.
TEST_F(DataStreamTrace, ErrorsOfAPlainStreamGoToTheTraceWithTheCode) {
  TErrorDataStream error_stream;
  error_stream.SetTestMode(true);
  error_stream.ReportError("never traced", 1);  // an error data stream does not trace
  TDataStream stream;
  stream.ReportError("TEWImageStream.ReadChunk(): Cannot read file.", 5);
  LogDataStreamError("segment 100%.E01 %s %n", 4294967295u);  // the message is never a format
  EXPECT_EQ(Events(2),
            (std::vector<std::pair<std::string, std::string>>{
                {"DataStreams Error", "TEWImageStream.ReadChunk(): Cannot read file. Code: 5"},
                {"DataStreams Error", "segment 100%.E01 %s %n Code: 4294967295"}}));
}

// Without an event set, FatalReadError does nothing. Once an event is set, each stream passes
// itself as the sender. A fatal read leaves ErrorCode at 0.
TEST(FatalReadError, CallsTheEventWithTheStream) {
  std::vector<TObject*> senders;
  const auto record = [&senders](TObject* sender) { senders.push_back(sender); };
  TErrorDataStream error_stream;
  TWrapErrorDataStream wrap_error(nullptr, false);
  error_stream.FatalReadError();  // no event: nothing happens
  wrap_error.FatalReadError();
  error_stream.SetOnDataStreamFatalDriveReadError(record);
  wrap_error.SetOnDataStreamFatalDriveReadError(record);
  error_stream.FatalReadError();
  wrap_error.FatalReadError();
  EXPECT_EQ(senders, (std::vector<TObject*>{&error_stream, &wrap_error}));
  EXPECT_EQ(error_stream.ErrorCode(), 0);
}

// A wrapped stream's fatal read may say why; the handler reads it from its sender, and a
// fatal read without a reason leaves none of the one before.
TEST(FatalReadError, TheSenderKeepsTheReasonForTheHandler) {
  TWrapErrorDataStream stream(nullptr, false);
  std::vector<std::string> reasons;
  stream.SetOnDataStreamFatalDriveReadError([&reasons](TObject* sender) {
    reasons.push_back(static_cast<TWrapErrorDataStream*>(sender)->FatalReadReason());
  });
  // The reason can be read while the handler runs. A later call without a reason shows an empty
  // reason, and no reason remains afterwards.
  stream.FatalReadError("the server went away");
  stream.FatalReadError();
  EXPECT_EQ(reasons, (std::vector<std::string>{"the server went away", ""}));
  EXPECT_EQ(stream.FatalReadReason(), "");
}

// ---- Persistence ----

TEST(DataStreamRecord, LayoutsAreFixedFieldsOnly) {
  // The record of a stream with a parent holds only fixed fields, with nothing about the parent,
  // and is byte-identical in a plain memory stream and in a save stream.
  TDataStream parent;
  TDataStream base(&parent);
  base.SetSize(0x0102030405060708);
  base.SetPosition(-2);
  const std::vector<uint8_t> base_bytes = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           8,    7,    6,    5,    4,    3,    2,    1};
  EXPECT_EQ(Saved(base, TMemoryStream()), base_bytes);
  EXPECT_EQ(Saved(base, TPLSaveStream(kCurrentFrameworkVersion)), base_bytes);

  TErrorDataStream error_stream;
  // An error stream's record is the same 16 bytes; its error state adds no field.
  EXPECT_EQ(Saved(error_stream, TPLSaveStream(kCurrentFrameworkVersion)).size(), 16u);

  CountingDataStream inner(300);
  TWrappedDataStream wrapped(&inner, false);
  wrapped.SetPosition(5);
  // A wrapper's record is one byte longer than the base record. The byte is 0 for this borrowing
  // wrapper and 1 for the owner below.
  std::vector<uint8_t> wrapped_bytes = {5, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Saved(wrapped, TMemoryStream()), wrapped_bytes);
  TWrappedDataStream owner(std::make_unique<CountingDataStream>(1));
  EXPECT_EQ(Saved(owner, TPLSaveStream(kCurrentFrameworkVersion)).back(), 1);

  TEmptyDataStream empty;
  empty.SetSize(10);
  empty.SetBlockSize(512);
  // The empty stream's record is 20 bytes: the base 16 plus 4 more. The round-trip test below
  // shows those 4 bytes carry the block size.
  EXPECT_EQ(Saved(empty, TMemoryStream()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
}

// Loading restores size, position and block size, and consumes exactly the 20 saved bytes.
TEST(DataStreamRecord, RoundTrips) {
  TEmptyDataStream empty;
  empty.SetSize(1 << 20);
  empty.SetPosition(4096);
  empty.SetBlockSize(2048);
  TPLSaveStream saved(kCurrentFrameworkVersion);
  empty.SaveToStream(saved);
  saved.SetPosition(0);
  auto loaded = CreateDataStream<TEmptyDataStream>();
  loaded->LoadFromStream(saved);
  EXPECT_EQ(loaded->Size(), 1 << 20);
  EXPECT_EQ(loaded->Position(), 4096);
  EXPECT_EQ(loaded->BlockSize(), 2048u);
  EXPECT_EQ(saved.Position(), 20);

  TWrappedDataStream wrapper(std::make_unique<CountingDataStream>(64));
  wrapper.SetPosition(3);
  TMemoryStream plain;
  wrapper.SaveToStream(plain);
  plain.SetPosition(0);
  // A fresh wrapper loads size, position and the owns flag, but gets no stream, because the record
  // holds no reference to one.
  TWrappedDataStream fresh;
  fresh.LoadFromStream(plain);
  EXPECT_EQ(fresh.Size(), 64);
  EXPECT_EQ(fresh.Position(), 3);
  EXPECT_TRUE(fresh.OwnsBaseStream());
  EXPECT_EQ(fresh.WrappedStream(), nullptr);  // references are not persisted
}

// The full record comes from an empty stream (20 bytes). Each truncated copy must throw
// EStreamError and leave the size 7 and position 3 set before loading, so every field is read
// before anything is assigned.
TEST(DataStreamRecord, ARecordCutShortRaisesAndChangesNothing) {
  TEmptyDataStream full;
  full.SetSize(1000);
  full.SetBlockSize(512);
  TMemoryStream record;
  full.SaveToStream(record);
  struct Case {
    int64_t kept;
    std::unique_ptr<TDataStream> (*make)();
  };
  const auto make_base = []() -> std::unique_ptr<TDataStream> {
    return std::make_unique<TDataStream>();
  };
  const auto make_wrapped = []() -> std::unique_ptr<TDataStream> {
    return std::make_unique<TWrappedDataStream>();
  };
  const auto make_empty = []() -> std::unique_ptr<TDataStream> {
    return std::make_unique<TEmptyDataStream>();
  };
  for (const Case c : {Case{0, make_base}, Case{15, make_base}, Case{16, make_wrapped},
                       Case{8, make_wrapped}, Case{19, make_empty}, Case{16, make_empty}}) {
    SCOPED_TRACE(c.kept);
    // Keeps only the first `kept` bytes of the saved record.
    std::vector<uint8_t> cut(record.Bytes().begin(), record.Bytes().begin() + c.kept);
    TMemoryStream source(cut);
    std::unique_ptr<TDataStream> stream = c.make();
    stream->SetSize(7);
    stream->SetPosition(3);
    EXPECT_THROW(stream->LoadFromStream(source), EStreamError);
    EXPECT_EQ(stream->Size(), 7);
    EXPECT_EQ(stream->Position(), 3);
  }
}

// The loaded owns flag never changes ownership. A borrower keeps borrowing and does not delete its
// stream; an owner keeps owning and deletes its stream.
TEST(DataStreamRecord, ALoadedOwnsFlagNeverChangesWhoFreesThePresentStream) {
  // The flag of a record saved by an owner, loaded into a wrapper that borrows its stream.
  TWrappedDataStream owner(std::make_unique<CountingDataStream>(8));
  TMemoryStream owned_record;
  owner.SaveToStream(owned_record);
  bool borrowed_freed = false;
  TShiftedStream borrowed(&borrowed_freed);
  {
    TWrappedDataStream borrower(&borrowed, false);
    owned_record.SetPosition(0);
    borrower.LoadFromStream(owned_record);
    EXPECT_FALSE(borrower.OwnsBaseStream());
    EXPECT_EQ(borrower.WrappedStream(), &borrowed);
  }
  EXPECT_FALSE(borrowed_freed);

  // And the other way round: an owner keeps freeing its stream (no leak).
  TWrappedDataStream borrower(&borrowed, false);
  TMemoryStream borrowed_record;
  borrower.SaveToStream(borrowed_record);
  bool owned_freed = false;
  {
    TWrappedDataStream second_owner(std::make_unique<TShiftedStream>(&owned_freed));
    borrowed_record.SetPosition(0);
    second_owner.LoadFromStream(borrowed_record);
    EXPECT_TRUE(second_owner.OwnsBaseStream());
  }
  EXPECT_TRUE(owned_freed);
}

// Creating through the class descriptor gives a TEmptyDataStream with default settings. Every
// listed name is registered and descends from TDataStream.
TEST(DataStreamClasses, MadeThroughTheirDescriptorsAndFoundByName) {
  std::unique_ptr<TObject> made = TEmptyDataStream::StaticClass().create();
  ASSERT_NE(dynamic_cast<TEmptyDataStream*>(made.get()), nullptr);
  EXPECT_FALSE(static_cast<TEmptyDataStream&>(*made).TestMode());
  for (const char* name :
       {"DataStreams.TDataStream", "DataStreams.TErrorDataStream", "DataStreams.TWrappedDataStream",
        "DataStreams.TWrapErrorDataStream", "DataStreams.TEmptyDataStream"}) {
    const ClassInfo* found = FindRegisteredClass(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_TRUE(found->InheritsFrom(TDataStream::StaticClass()));
  }
}

}  // namespace
}  // namespace ds
