/*
 * Tests the base data reader, its file export and the string fields of save streams. TBytesReader
 * serves bytes from memory and records each read count, which shows how SaveToFile splits its
 * copy; a temporary-directory fixture gives each file test its own folder. Other tests cover how
 * Seek, SetDataInfo and RootReader handle positions, sizes and parent chains.
 * WriteSaveStreamString and ReadSaveStreamString write and read a 4-byte byte count followed by
 * text. They use UTF-16LE or UTF-8 depending on the stream kind and its format version. The read
 * functions treat bad or short counts as an empty string.
 */
#include "foundation/datastreams/DataReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/datastreams/DataInformation.h"
#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {
namespace {

std::vector<uint8_t> BytesOf(TMemoryStream& stream) { return stream.Bytes(); }

// A reader over bytes in memory that records the count of every read.
class TBytesReader : public TDataReader {
 public:
  // The size is set from the vector, so the base Seek and SaveToFile see the full length.
  explicit TBytesReader(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {
    SetSize(static_cast<int64_t>(FBytes.size()));
  }
  int32_t Read(void* buffer, int32_t count) override {
    reads.push_back(count);
    // Out-of-range positions and non-positive counts read nothing, but the count is still recorded
    // first.
    if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
    // Reads stop at the end: 10 requested at position 8 of a 10-byte reader gives 2.
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
    std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  std::vector<int32_t> reads;

 private:
  std::vector<uint8_t> FBytes;
};

// Supplies only a data size, which SetDataInfo copies into the reader's size.
class TSizedInfo : public TDataInfo {
 public:
  explicit TSizedInfo(int64_t size) : FSize(size) {}
  int64_t DataSize() const override { return FSize; }

 private:
  int64_t FSize;
};

TEST(TDataReader, SeekIsNeverClamped) {
  struct Case {
    int64_t from, offset;
    SeekOrigin origin;
    int64_t expected;
  };
  for (const Case c :
       {Case{0, -10, SeekOrigin::kBeginning, -10}, Case{100, 5, SeekOrigin::kCurrent, 105},
        Case{0, 0, SeekOrigin::kEnd, 50}, Case{0, 30, SeekOrigin::kEnd, 80},
        Case{7, 1000, SeekOrigin::kBeginning, 1000}}) {
    TDataReader reader;
    reader.SetSize(50);
    reader.SetPosition(c.from);
    // The result is not clamped to 0..Size: -10 from the start stays -10, and 30 past the end of
    // 50 gives 80.
    EXPECT_EQ(reader.Seek(c.offset, c.origin), c.expected);
    EXPECT_EQ(reader.Position(), c.expected);
  }
}

TEST(TDataReader, BaseReadsAndWritesNothing) {
  TDataReader reader;
  EXPECT_EQ(reader.Size(), 0);
  EXPECT_EQ(reader.Position(), 0);
  uint8_t byte = 7;
  EXPECT_EQ(reader.Read(&byte, 1), 0);
  EXPECT_EQ(reader.Write(&byte, 1), 0);
  // Both the static function and the class info report the base reader as not stable.
  EXPECT_FALSE(TDataReader::IsStable());
  EXPECT_FALSE(TDataReader::StaticClass().IsStable());
}

TEST(TDataReader, SettingTheSameInfoKeepsThePosition) {
  TSizedInfo first(1000), second(300);
  TDataReader reader;
  reader.SetDataInfo(&first);
  EXPECT_EQ(reader.Size(), 1000);
  reader.SetPosition(123);
  // Rebinding the same info keeps the position. A different info resets it to 0 and takes its
  // size, and null resets both to 0.
  reader.SetDataInfo(&first);
  EXPECT_EQ(reader.Position(), 123);
  reader.SetDataInfo(&second);
  EXPECT_EQ(reader.Position(), 0);
  EXPECT_EQ(reader.Size(), 300);
  reader.SetPosition(9);
  reader.SetDataInfo(nullptr);
  EXPECT_EQ(reader.Size(), 0);
  EXPECT_EQ(reader.Position(), 0);
  EXPECT_EQ(reader.DataInfo(), nullptr);
}

TEST(TDataReader, RootReaderIsTheOutermostReader) {
  TMemoryStream file;
  auto middle = TDataReader::Create(TDataReader::StaticClass(), &file);
  auto inner = TDataReader::Create(TManagedDataReader::StaticClass(), middle.get());
  ASSERT_NE(middle, nullptr);
  ASSERT_NE(inner, nullptr);
  // inner's parent is the middle reader, whose own parent is a plain memory stream, so the walk up
  // the reader chain stops at middle.
  EXPECT_EQ(inner->RootReader(), middle.get());
  EXPECT_EQ(middle->RootReader(), middle.get());
  EXPECT_NE(dynamic_cast<TManagedDataReader*>(inner.get()), nullptr);
}

class TDataReaderFile : public testing::Test {
 protected:
  void SetUp() override {
    // Each process and test name gets its own directory, so concurrent runs do not share files.
    // TearDown removes it with everything in it.
    dir_ = std::filesystem::temp_directory_path() /
           ("ds_reader_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
};

TEST_F(TDataReaderFile, SaveToFileCopiesFromTheStartInMebibytePieces) {
  // Two full mebibytes and a 1000-byte remainder, so the copy needs two full pieces and a short
  // one.
  std::vector<uint8_t> bytes(2 * 1048576 + 1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  TBytesReader reader(bytes);
  // SaveToFile must copy from byte 0 whatever this position is, and restore it afterwards.
  reader.SetPosition(4242);
  const auto path = dir_ / "copy.bin";
  { std::ofstream(path) << "an older file that is replaced entirely"; }

  reader.SaveToFile(path.string());
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(reader.Position(), 4242);
  // One read per piece of at most 1048576 bytes, with no extra read after the last one.
  EXPECT_EQ(reader.reads, (std::vector<int32_t>{1048576, 1048576, 1000}));
}

TEST_F(TDataReaderFile, SaveToFileRaisesForAnUncreatableFileAndKeepsThePosition) {
  TBytesReader reader(std::vector<uint8_t>(10, 1));
  reader.SetPosition(3);
  // The parent folder does not exist, so the file cannot be created. The stream error propagates,
  // and the position is kept.
  EXPECT_THROW(reader.SaveToFile((dir_ / "missing" / "copy.bin").string()), EStreamError);
  EXPECT_EQ(reader.Position(), 3);
}

TEST_F(TDataReaderFile, SaveToFileOfAnEmptyReaderMakesAnEmptyFile) {
  TBytesReader reader({});
  const auto path = dir_ / "empty.bin";
  reader.SaveToFile(path.string());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // A zero-size reader still creates the file but never calls Read.
  EXPECT_TRUE(reader.reads.empty());
}

// ---- String fields ----

enum class Kind { kPlain, kVersion, kSave };

// All three kinds are returned as memory streams, so one test body runs over each kind.
std::unique_ptr<TMemoryStream> MakeStream(Kind kind, uint32_t version) {
  switch (kind) {
    case Kind::kPlain:
      return std::make_unique<TMemoryStream>();
    case Kind::kVersion:
      return std::make_unique<TPLVersionStream>(version);
    case Kind::kSave:
      return std::make_unique<TPLSaveStream>(version);
  }
  return nullptr;
}

TEST(SaveStreamString, EncodingFollowsTheStreamKindAndFormat) {
  // "Käse": UTF-8 4B C3 A4 73 65, UTF-16LE 4B 00 E4 00 73 00 65 00.
  const std::vector<uint8_t> utf8 = {5, 0, 0, 0, 0x4B, 0xC3, 0xA4, 0x73, 0x65};
  // The count gives bytes, not characters: 5 for the UTF-8 form and 8 for the UTF-16 form of the
  // four letters.
  const std::vector<uint8_t> utf16 = {8, 0, 0, 0, 0x4B, 0, 0xE4, 0, 0x73, 0, 0x65, 0};
  struct Case {
    Kind kind;
    uint32_t version;
    const std::vector<uint8_t>* expected;
  };
  // Plain and version streams write UTF-16. A save stream writes UTF-16 at 0x25 and 0x03000025,
  // and UTF-8 at 0x26 and 0x0300004F.
  for (const Case c : {Case{Kind::kPlain, 0, &utf16}, Case{Kind::kVersion, 0x0300004F, &utf16},
                       Case{Kind::kSave, 0x25, &utf16}, Case{Kind::kSave, 0x03000025, &utf16},
                       Case{Kind::kSave, 0x26, &utf8}, Case{Kind::kSave, 0x0300004F, &utf8}}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " version " << c.version);
    auto stream = MakeStream(c.kind, c.version);
    WriteSaveStreamString(*stream, "K\xC3\xA4se");
    EXPECT_EQ(BytesOf(*stream), *c.expected);
    stream->SetPosition(0);
    EXPECT_EQ(ReadSaveStreamString(*stream), "K\xC3\xA4se");
    // Reading consumes exactly the count and the text, and leaves nothing behind.
    EXPECT_EQ(stream->Position(), stream->Size());
  }
}

TEST(SaveStreamString, EmptyTextIsTheCountAlone) {
  TPLSaveStream stream(kCurrentFrameworkVersion);
  WriteSaveStreamString(stream, "");
  EXPECT_EQ(BytesOf(stream), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(SaveStreamString, FormatThirtySevenReadsUtf16AndThirtyEightUtf8) {
  // The same bytes under two formats: "AB" in UTF-16, and four raw bytes with embedded NULs in
  // UTF-8.
  const std::vector<uint8_t> bytes = {4, 0, 0, 0, 'A', 0, 'B', 0};
  TPLSaveStream old_stream(0x25);
  old_stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  old_stream.SetPosition(0);
  EXPECT_EQ(ReadSaveStreamString(old_stream), "AB");
  TPLSaveStream new_stream(0x26);
  new_stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  new_stream.SetPosition(0);
  EXPECT_EQ(ReadSaveStreamString(new_stream), std::string("A\0B\0", 4));
}

TEST(SaveStreamString, BadCountsReadAsEmptyAndConsumeOnlyTheCount) {
  struct Case {
    int32_t count;
    int32_t bytes_after;
  };
  for (const Case c :
       {Case{0, 10}, Case{-1, 10}, Case{INT32_MIN, 10}, Case{1000, 10}, Case{11, 10}, Case{4, 0}}) {
    SCOPED_TRACE(c.count);
    for (Kind kind : {Kind::kPlain, Kind::kSave}) {
      auto stream = MakeStream(kind, kCurrentFrameworkVersion);
      stream->WriteValue<int32_t>(c.count);
      for (int32_t i = 0; i < c.bytes_after; ++i) stream->WriteValue<uint8_t>('x');
      stream->SetPosition(0);
      EXPECT_EQ(ReadSaveStreamString(*stream), "");
      EXPECT_EQ(stream->Position(), 4);
      stream->SetPosition(0);
      EXPECT_EQ(ReadSaveStreamUTF8String(*stream), "");
      EXPECT_EQ(stream->Position(), 4);
    }
  }
}

TEST(SaveStreamString, ShortCountReadsAsEmpty) {
  // Two bytes cannot hold the 4-byte count.
  TMemoryStream stream(std::vector<uint8_t>{3, 0});
  EXPECT_EQ(ReadSaveStreamString(stream), "");
}

TEST(SaveStreamString, OddUtf16ByteIsConsumedAndDropped) {
  TMemoryStream stream(std::vector<uint8_t>{5, 0, 0, 0, 'A', 0, 'B', 0, 'C', 'z'});
  // Five bytes hold two whole UTF-16 units. The odd 'C' is consumed but dropped, so the position
  // is 4 + 5 and 'z' is left unread.
  EXPECT_EQ(ReadSaveStreamString(stream), "AB");
  EXPECT_EQ(stream.Position(), 9);
}

TEST(SaveStreamString, Utf8ReaderTakesTheBytesWhateverTheStream) {
  TMemoryStream stream(std::vector<uint8_t>{3, 0, 0, 0, 0xC3, 0xA4, '!'});
  // The UTF-8 reader copies the counted bytes as they are, even from a plain memory stream that
  // writes UTF-16.
  EXPECT_EQ(ReadSaveStreamUTF8String(stream), "\xC3\xA4!");
  EXPECT_EQ(stream.Position(), 7);
}

}  // namespace
}  // namespace ds
