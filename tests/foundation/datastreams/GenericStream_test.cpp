/*
 * Tests TGenericStream, which presents a TStream through the data-stream interface. The inner
 * stream is either borrowed, handed over as owned, or opened from a file path. The tests cover
 * reads and seeks through the inner stream, the saved record with and without a file name in both
 * record encodings, reopening a saved file only with a handler's consent, refusal of non-regular
 * files and of truncated records, Assign, and SetInfo.
 */
#include "foundation/datastreams/GenericStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <vector>

#include "foundation/datastreams/DataReader.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "tests/support/SampleData.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

// Written after a record, this value lets a test check that loading consumed exactly the record
// and no more.
constexpr uint32_t kTrailer = 0xC0FFEE;  // a field of the enclosing record after the stream

std::unique_ptr<TMemoryStream> MemoryOf(const std::vector<uint8_t>& bytes) {
  return std::make_unique<TMemoryStream>(bytes);
}

// The record streams a generic stream is saved into: the save stream writes names in UTF-8,
// a plain memory stream in UTF-16LE.
struct RecordKind {
  const char* what;
  std::unique_ptr<TMemoryStream> (*make)();
};
// Each kind builds an empty record stream; tests loop over both so that both name encodings are
// exercised.
const RecordKind kRecordKinds[] = {
    {"save stream",
     []() -> std::unique_ptr<TMemoryStream> {
       return std::make_unique<TPLSaveStream>(kCurrentFrameworkVersion);
     }},
    {"memory stream",
     []() -> std::unique_ptr<TMemoryStream> { return std::make_unique<TMemoryStream>(); }},
};

class GenericStreamTest : public ::testing::Test {
 protected:
  // Writes the bytes to a file in the temporary folder and returns its path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (FTemp.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  // A record that says the stream owned the file `name`, as a file-backed stream saves it.
  static std::unique_ptr<TMemoryStream> OwnedFileRecord(const std::string& name) {
    auto record = std::make_unique<TPLSaveStream>(kCurrentFrameworkVersion);
    record->WriteValue<int64_t>(0);
    record->WriteValue<int64_t>(0);
    record->WriteValue<uint8_t>(1);
    WriteSaveStreamString(*record, name);
    record->SetPosition(0);
    return record;
  }

  testing::TempFolder FTemp;
};

// The generic stream has no position of its own. Position reports the memory stream's, and an
// 8-byte read moves it from 10 to 18. Seeking -4 from the end of 100 bytes gives 96. Over nothing,
// the size is 0, reads return 0 and seeks stay at 0.
TEST_F(GenericStreamTest, ReadsThroughTheInnerStreamsPosition) {
  const std::vector<uint8_t> bytes = RandomBytes(100, 1);
  TMemoryStream memory(bytes);
  TGenericStream stream(&memory, false);
  EXPECT_EQ(stream.Size(), 100);
  EXPECT_FALSE(stream.OwnsStream());
  EXPECT_EQ(stream.FileName(), "");
  memory.SetPosition(10);
  EXPECT_EQ(stream.Position(), 10);
  uint8_t buffer[8];
  ASSERT_EQ(stream.Read(buffer, sizeof(buffer)), 8);
  EXPECT_TRUE(std::equal(buffer, buffer + 8, bytes.begin() + 10));
  EXPECT_EQ(memory.Position(), 18);
  EXPECT_EQ(stream.Seek(-4, SeekOrigin::kEnd), 96);

  TGenericStream none(nullptr, false);
  EXPECT_EQ(none.Size(), 0);
  EXPECT_EQ(none.Read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(none.Seek(5, SeekOrigin::kBeginning), 0);
}

// The record is the data-stream part, the owns byte and an empty name, and nothing else, also
// over a data stream: a field that follows it in the enclosing record loads from its place.
TEST_F(GenericStreamTest, ARecordWithoutAFileIsTwentyOneBytes) {
  TMemoryStream memory(RandomBytes(100, 2));
  auto empty = CreateDataStream<TEmptyDataStream>();
  empty->SetSize(300);
  struct Case {
    const char* what;
    TStream* inner;
    int64_t size;
  };
  for (const RecordKind& kind : kRecordKinds) {
    for (const Case c : {Case{"memory", &memory, 100}, Case{"data stream", empty.get(), 300}}) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      TGenericStream saved(c.inner, false);
      auto record = kind.make();
      saved.SaveToStream(*record);
      // 16 bytes of data-stream fields, 1 owns byte and 4 bytes for the empty name make 21.
      EXPECT_EQ(record->Size(), 16 + 1 + 4);
      const std::vector<uint8_t>& b = record->Bytes();
      EXPECT_EQ(b[8], uint8_t(c.size));  // the size field
      // The last five bytes are all zero: owns is false and the name is empty.
      EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.end()), std::vector<uint8_t>(5, 0));
      record->WriteValue<uint32_t>(kTrailer);

      record->SetPosition(0);
      TGenericStream loaded;
      loaded.LoadFromStream(*record);
      // The trailer is read back right after loading, so the load stopped exactly at the record's
      // end.
      EXPECT_EQ(record->ReadValue<uint32_t>(), kTrailer);
      // With no file name in the record, no stream is restored.
      EXPECT_EQ(loaded.Stream(), nullptr);
    }
  }
}

// The path constructor opens the file, owns the stream and keeps the name.
TEST_F(GenericStreamTest, AFileIsOpenedReadOnlyAndOwned) {
  const std::vector<uint8_t> bytes = RandomBytes(5000, 3);
  const std::string path = WriteFile("evidence.bin", bytes);
  TGenericStream stream(path);
  EXPECT_TRUE(stream.OwnsStream());
  EXPECT_EQ(stream.FileName(), path);
  EXPECT_EQ(stream.Size(), 5000);
  auto* file = dynamic_cast<TFileStream*>(stream.Stream());
  ASSERT_NE(file, nullptr);
  // Masking the access mode together with O_NONBLOCK and comparing with O_RDONLY checks that the
  // file is open read-only and in blocking mode.
  EXPECT_EQ(::fcntl(file->Handle(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
  std::vector<uint8_t> back(5000);
  EXPECT_EQ(stream.Read(back.data(), 5000), 5000);
  EXPECT_EQ(back, bytes);
}

// A missing file, a folder, a FIFO and a device node are all refused with EStreamError. The
// message starts with Cannot open file "path". and includes the reason.
TEST_F(GenericStreamTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = (FTemp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    const char* reason;
  };
  for (const Case& c : {Case{"missing", (FTemp.path() / "missing").string(), "No such file"},
                        Case{"folder", FTemp.path().string(), "Not a regular file"},
                        Case{"FIFO without a writer", fifo, "Not a regular file"},
                        Case{"device node", "/dev/null", "Not a regular file"}}) {
    SCOPED_TRACE(c.what);
    try {
      TGenericStream stream(c.path);
      ADD_FAILURE() << "opened";
    } catch (const EStreamError& e) {
      const std::string message = e.what();
      // rfind starting at offset 0 returns 0 only when the message starts with this prefix.
      EXPECT_EQ(message.rfind("Cannot open file \"" + c.path + "\". ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
}

// Saving a file-backed stream stores its name. Loading asks the consent handler once with that
// name, reopens the file as owned and reads the same 777 bytes. The non-ASCII name must survive
// both the UTF-8 and the UTF-16LE encoding.
TEST_F(GenericStreamTest, ASavedFileIsOpenedAgainWithTheLoadersConsent) {
  const std::vector<uint8_t> bytes = RandomBytes(777, 4);
  const std::string path = WriteFile("Ünïcode name.bin", bytes);
  for (const RecordKind& kind : kRecordKinds) {
    SCOPED_TRACE(kind.what);
    auto record = kind.make();
    TGenericStream(path).SaveToStream(*record);
    record->WriteValue<uint32_t>(kTrailer);
    record->SetPosition(0);

    std::vector<std::string> asked;
    TGenericStream loaded;
    loaded.SetOnAllowReopen([&asked](const std::string& name) {
      asked.push_back(name);
      return true;
    });
    loaded.LoadFromStream(*record);
    EXPECT_EQ(record->ReadValue<uint32_t>(), kTrailer);
    EXPECT_EQ(asked, std::vector<std::string>{path});
    EXPECT_TRUE(loaded.OwnsStream());
    EXPECT_EQ(loaded.FileName(), path);
    EXPECT_EQ(loaded.Size(), 777);
    std::vector<uint8_t> back(777);
    EXPECT_EQ(loaded.Read(back.data(), 777), 777);
    EXPECT_EQ(back, bytes);
  }
}

// A record naming a file opens nothing without consent; the stream keeps what it had.
TEST_F(GenericStreamTest, ALoadedFileNameIsRefusedWithoutConsent) {
  const std::string path = WriteFile("elsewhere.bin", RandomBytes(10, 5));
  const std::string fifo = (FTemp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string name;
    bool set_consent;
    bool consent;
  };
  // Every case throws EStreamError: no handler set, consent refused, or consent given for a FIFO
  // or a missing file. In each case the borrowed memory stream stays in place with no name and
  // size 40.
  for (const Case& c :
       {Case{"no consent asked", path, false, false}, Case{"consent refused", path, true, false},
        Case{"FIFO with consent", fifo, true, true},
        Case{"missing file with consent", path + ".gone", true, true}}) {
    SCOPED_TRACE(c.what);
    TMemoryStream memory(RandomBytes(40, 6));
    TGenericStream stream(&memory, false);
    if (c.set_consent) stream.SetOnAllowReopen([&c](const std::string&) { return c.consent; });
    auto record = OwnedFileRecord(c.name);
    EXPECT_THROW(stream.LoadFromStream(*record), EStreamError);
    EXPECT_EQ(stream.Stream(), &memory);
    EXPECT_FALSE(stream.OwnsStream());
    EXPECT_EQ(stream.FileName(), "");
    EXPECT_EQ(stream.Size(), 40);
  }
}

// A record with owns set to 1 and an empty name opens nothing and never asks for consent. The
// handed memory stream stays borrowed.
TEST_F(GenericStreamTest, ALoadedOwnsFlagNeverTakesOverAHandedStream) {
  TMemoryStream memory(RandomBytes(40, 7));  // on the stack: freeing it would be caught
  TGenericStream stream(&memory, false);
  bool asked = false;
  stream.SetOnAllowReopen([&asked](const std::string&) { return asked = true; });
  auto record = OwnedFileRecord("");
  stream.LoadFromStream(*record);
  EXPECT_FALSE(asked);
  EXPECT_EQ(stream.Stream(), &memory);
  EXPECT_FALSE(stream.OwnsStream());
}

// A record cut anywhere is refused, the name field included (read as no name, its bytes
// would be left to whatever the loader reads next).
TEST_F(GenericStreamTest, ARecordCutShortRaises) {
  auto full = OwnedFileRecord("x");  // 16 + 1 + 4 + 1 bytes
  // Cuts of 0, 10 and 16 bytes fall within the data-stream fields and raise EStreamError. Cuts of
  // 17, 20 and 21 end in the owns byte or the name and raise an exception with the text "Stream
  // Data Invalid". In every case consent is never asked and no stream is set.
  for (const int64_t cut : {0, 10, 16, 17, 20, 21}) {
    SCOPED_TRACE(cut);
    TPLSaveStream cut_record(kCurrentFrameworkVersion);
    // Copies only the first `cut` bytes of the 22-byte record.
    cut_record.WriteBuffer(full->Bytes().data(), int32_t(cut));
    cut_record.SetPosition(0);
    TGenericStream stream;
    bool asked = false;
    stream.SetOnAllowReopen([&asked](const std::string&) { return asked = true; });
    if (cut <= 16) {
      EXPECT_THROW(stream.LoadFromStream(cut_record), EStreamError);
    } else {
      try {
        stream.LoadFromStream(cut_record);
        ADD_FAILURE() << "loaded";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Stream Data Invalid");
      }
    }
    EXPECT_FALSE(asked);
    EXPECT_EQ(stream.Stream(), nullptr);
  }
}

// Assigning from an unnamed source shares the source's stream as borrowed, and the copy's own
// owned stream is deleted. Assigning from a named source copies the file name but leaves the
// target's stream pointer as it was.
TEST_F(GenericStreamTest, AssignSharesAnUnnamedStreamAndCopiesAName) {
  auto memory = MemoryOf(RandomBytes(60, 8));
  TGenericStream source(memory.get(), false);
  {
    TGenericStream copy(MemoryOf(RandomBytes(5, 9)));  // owned, freed by the Assign
    copy.Assign(&source);
    EXPECT_EQ(copy.Stream(), memory.get());
    EXPECT_FALSE(copy.OwnsStream());
    EXPECT_EQ(copy.Size(), 60);
  }  // does not free the shared stream
  EXPECT_EQ(source.Size(), 60);

  const std::string path = WriteFile("named.bin", RandomBytes(30, 10));
  TGenericStream named(path);
  TGenericStream copy(memory.get(), false);
  copy.Assign(&named);
  EXPECT_EQ(copy.FileName(), path);
  EXPECT_EQ(copy.Stream(), memory.get());
}

// SetInfo is forwarded only when the inner stream is a TDataStream, so the handler records the
// empty stream and nothing for the plain memory stream.
TEST_F(GenericStreamTest, SetInfoReachesOnlyAnInnerDataStream) {
  std::vector<TObject*> senders;
  TDataStream::SetOnChangeInfo([&senders](TObject* sender) { senders.push_back(sender); });
  auto empty = CreateDataStream<TEmptyDataStream>();
  TMemoryStream memory;
  TGenericStream(empty.get(), false).SetInfo();
  TGenericStream(&memory, false).SetInfo();
  // Clears the module-wide handler, which captures a local vector, before the test ends.
  TDataStream::SetOnChangeInfo(nullptr);
  EXPECT_EQ(senders, std::vector<TObject*>{empty.get()});
}

}  // namespace
}  // namespace ds
