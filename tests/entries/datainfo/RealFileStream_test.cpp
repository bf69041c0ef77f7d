/*
 * Tests the file-backed data info and its reader. TRealFileInfo::Create binds a path and reports
 * its size. It then makes a TDataReader, whose reads are compared with the bytes the fixture
 * wrote. The cases cover whole-file reads in pieces of many sizes, scattered reads across the
 * reader's internal buffer, names that are no regular file, rebinding a reader with SetDataInfo,
 * the long-path prefix kept in FileName, and the record layouts LoadFromStream accepts for each
 * stream kind and version. Files are written into a TempFolder owned by the fixture.
 */
#include "entries/datainfo/RealFileStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/text/Text.h"
#include "tests/support/SampleData.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a temporary folder and a helper that writes a named file into it.
class RealFileTest : public ::testing::Test {
 protected:
  // Writes in binary mode, so no newline translation alters the bytes, and returns the full path;
  // the temporary ofstream closes at the end of the statement, so the file is complete before the
  // path is used.
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = (FTemp.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  testing::TempFolder FTemp;
};

// Reads the whole file once for each piece size, from a single byte up to 200000, seeking back to
// 0 each time; then it reads 100 bytes at scattered offsets and at positions outside the file.
TEST_F(RealFileTest, ReaderDeliversTheFileInPiecesOfAnySize) {
  // Larger than the reader's buffer, and not a multiple of it.
  const Bytes content = RandomBytes(3 * TRealFileReader::kRealFileBufferSize + 1234, 5);
  const std::string path = WriteFile("evidence.bin", content);
  std::unique_ptr<TRealFileInfo> info = TRealFileInfo::Create(path);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->FileName(), path);
  EXPECT_EQ(info->DataSize(), static_cast<int64_t>(content.size()));
  // A real file is a root, so a position maps to itself: 77 comes back unchanged for both the
  // parent and the root parent.
  EXPECT_EQ(info->GetParentPosition(77), 77);
  EXPECT_EQ(info->GetRootParentPosition(77), 77);

  std::unique_ptr<TDataReader> reader = info->CreateDataReader(nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Size(), static_cast<int64_t>(content.size()));
  for (const int32_t piece : {1, 1000, 32767, 32768, 40000, 200000}) {
    SCOPED_TRACE(piece);
    reader->Seek(0, SeekOrigin::kBeginning);
    Bytes whole;
    Bytes buffer(static_cast<size_t>(piece));
    // Reads until Read returns 0 and appends only the got bytes, so a short final piece is kept at
    // its true length; the joined pieces must equal the content and leave Position at the size.
    for (int32_t got; (got = reader->Read(buffer.data(), piece)) > 0;) {
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_EQ(whole, content);
    EXPECT_EQ(reader->Position(), static_cast<int64_t>(content.size()));
  }

  // Scattered reads, backwards across the buffer's edges, and outside the file.
  const int64_t size = static_cast<int64_t>(content.size());
  // The offsets are not in ascending order, so the reader must move back as well as forward; the
  // expected count is min(100, size - at), which is 10 for size - 10 and 100 for the others.
  for (const int64_t at : {size - 10, int64_t{32760}, int64_t{5}, int64_t{65535}, size - 40000}) {
    SCOPED_TRACE(at);
    reader->Seek(at, SeekOrigin::kBeginning);
    Bytes got(100);
    const int32_t n = reader->Read(got.data(), 100);
    ASSERT_EQ(n, std::min<int64_t>(100, size - at));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, content.begin() + at));
  }
  Bytes got(10);
  // Seek accepts a negative position and one beyond the end without raising, but a read from
  // either returns 0 bytes.
  reader->Seek(-3, SeekOrigin::kBeginning);
  EXPECT_EQ(reader->Read(got.data(), 10), 0);
  reader->Seek(size + 5, SeekOrigin::kBeginning);
  EXPECT_EQ(reader->Read(got.data(), 10), 0);
}

// A name that is no regular file has no data: the reader exists, holds no file and reads
// nothing, and nothing blocks (a FIFO without a writer) or raises.
TEST_F(RealFileTest, NoRegularFileMeansNoData) {
  // The empty file is a regular file with no bytes; it must behave like the missing name, the
  // directory and the FIFO.
  std::filesystem::create_directory(FTemp.path() / "folder");
  // mkfifo returns 0 on success; ASSERT stops the test there, because the loop relies on the FIFO
  // existing.
  ASSERT_EQ(::mkfifo((FTemp.path() / "fifo").c_str(), 0600), 0);
  WriteFile("empty.bin", {});
  for (const std::string name : {"missing.bin", "folder", "fifo", "empty.bin"}) {
    SCOPED_TRACE(name);
    auto info = TRealFileInfo::Create((FTemp.path() / name).string());
    EXPECT_EQ(info->DataSize(), 0);
    std::unique_ptr<TDataReader> reader = info->CreateDataReader(nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Size(), 0);
    uint8_t byte = 0;
    EXPECT_EQ(reader->Read(&byte, 1), 0);
  }
  // An empty name still yields an info of size 0 and a reader.
  auto unnamed = TRealFileInfo::Create("");
  EXPECT_EQ(unnamed->DataSize(), 0);
  auto reader = unnamed->CreateDataReader(nullptr);
  ASSERT_NE(reader, nullptr);
  // The reference dynamic_cast throws std::bad_cast if the reader is no TRealFileReader, so this
  // also checks the reader's class, and HasFile false shows that it holds no file.
  EXPECT_FALSE(dynamic_cast<TRealFileReader&>(*reader).HasFile());
}

// After SetDataInfo, a reader made for one info reads another file; a plain TDataInfo leaves it
// reading nothing.
TEST_F(RealFileTest, ReaderFollowsTheInfoItIsBoundTo) {
  const std::string first = WriteFile("first.bin", Bytes(10, 1));
  const std::string second = WriteFile("second.bin", Bytes(20, 2));
  auto info_a = TRealFileInfo::Create(first);
  auto info_b = TRealFileInfo::Create(second);
  auto reader = info_a->CreateDataReader(nullptr);
  ASSERT_NE(reader, nullptr);
  uint8_t byte = 0;
  reader->Seek(5, SeekOrigin::kBeginning);
  ASSERT_EQ(reader->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 1);

  // After rebinding, Size is 20 and Position is 0, although the reader stood at 6 after the seek
  // to 5 and the one-byte read.
  reader->SetDataInfo(info_b.get());
  EXPECT_EQ(reader->Size(), 20);
  EXPECT_EQ(reader->Position(), 0);
  ASSERT_EQ(reader->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 2);

  // A base TDataInfo is no TRealFileInfo, so the reader bound to it finds no file and reads 0
  // bytes.
  TDataInfo not_a_file;
  reader->SetDataInfo(&not_a_file);
  EXPECT_EQ(reader->Read(&byte, 1), 0);
}

TEST(TRealFileInfo, LongPathPrefixOnlyForLongDriveLetterPaths) {
  const std::string long_tail(260, 'a');
  struct Case {
    std::string given, stored;
  };
  const Case cases[] = {
      {"C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"C:\\short\\name.txt", "C:\\short\\name.txt"},
      {"\\\\?\\C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"\\\\server\\share\\" + long_tail, "\\\\server\\share\\" + long_tail},
      {"/cases/" + long_tail, "/cases/" + long_tail},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters are traced, since the full names run past 260.
    SCOPED_TRACE(c.given.substr(0, 20));
    EXPECT_EQ(TRealFileInfo::Create(c.given)->FileName(), c.stored);
  }
}

// The prefixed name, loaded from a record and copied with Assign, stays verbatim in FileName; size
// 33 shows that the file behind it was still found.
TEST_F(RealFileTest, PrefixedNameOpensTheFileWithoutThePrefix) {
  const std::string path = WriteFile("plain.bin", Bytes(33, 7));
  TRealFileInfo info;
  TRealFileInfo source;
  // A name loaded from a record may carry the prefix whatever its form.
  TMemoryStream record;
  const std::string prefixed = "\\\\?\\" + path;
  // The record is a 32-bit count followed by the raw name bytes, the layout a plain TMemoryStream
  // is loaded with.
  record.WriteValue<int32_t>(static_cast<int32_t>(prefixed.size()));
  record.WriteBuffer(prefixed.data(), static_cast<int32_t>(prefixed.size()));
  // Rewinds so that LoadFromStream starts at the count.
  record.SetPosition(0);
  source.LoadFromStream(record);
  info.Assign(&source);
  EXPECT_EQ(info.FileName(), prefixed);
  EXPECT_EQ(info.DataSize(), 33);
  auto reader = info.CreateDataReader(nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Size(), 33);
}

// The record is written as raw UTF-8 with its count; older records hold a string field, UTF-16LE
// in streams up to format 37.
TEST(TRealFileInfo, RecordFormsByStreamAndVersion) {
  const std::string name = "C:\\Fälle\\bild.jpg";
  const std::string utf16 = Utf8ToUtf16LE(name);
  // Writes the length as four bytes, lowest first (n shifted by 0, 8, 16 and 24), then the bytes
  // themselves; a 5-byte name gets 05 00 00 00 in front.
  auto with_count = [](const std::string& bytes) {
    Bytes out(4);
    const auto n = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };

  auto info = TRealFileInfo::Create(name);
  // A save stream at the current version writes the raw UTF-8 form with its count.
  TPLSaveStream saved(kCurrentFrameworkVersion);
  info->SaveToStream(saved);
  EXPECT_EQ(saved.Bytes(), with_count(name));

  struct Case {
    const char* what;
    std::unique_ptr<TMemoryStream> stream;
    Bytes record;
  };
  // Each case writes one record into a stream of the given kind and version and loads it back; the
  // name must match and the whole record must be consumed.
  Case cases[] = {
      {"plain stream", std::make_unique<TMemoryStream>(), with_count(name)},
      {"format 51 with bit 25", std::make_unique<TPLVersionStream>(0x02000033), with_count(name)},
      {"format 79 save stream", std::make_unique<TPLSaveStream>(0x0300004F), with_count(name)},
      {"format 50 save stream", std::make_unique<TPLSaveStream>(0x02000032), with_count(name)},
      {"format 36 save stream", std::make_unique<TPLSaveStream>(0x00000024), with_count(utf16)},
      {"format 51 version stream without bit 25", std::make_unique<TPLVersionStream>(0x00000033),
       with_count(utf16)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.stream->WriteBuffer(c.record.data(), static_cast<int32_t>(c.record.size()));
    c.stream->SetPosition(0);
    TRealFileInfo loaded;
    loaded.LoadFromStream(*c.stream);
    EXPECT_EQ(loaded.FileName(), name);
    // Position equal to Size shows the load read exactly the record's bytes and no more.
    EXPECT_EQ(c.stream->Position(), c.stream->Size());
  }

  // A name cut off by the end of the stream is refused in either layout: read as empty, it
  // would leave its bytes to be read as whatever follows the record.
  const Bytes cut{0x10, 0x27, 0, 0, 'a', 'b'};
  // A plain stream and an old save stream, so the check for a short name runs in both layouts.
  std::vector<std::unique_ptr<TMemoryStream>> streams;
  streams.push_back(std::make_unique<TMemoryStream>());
  streams.push_back(std::make_unique<TPLSaveStream>(0x24));
  for (const auto& stream : streams) {
    stream->WriteBuffer(cut.data(), static_cast<int32_t>(cut.size()));
    stream->SetPosition(0);
    TRealFileInfo loaded;
    // The count in the first four bytes asks for more than the two bytes that follow, so
    // LoadFromStream must throw.
    EXPECT_THROW(loaded.LoadFromStream(*stream), Exception);
  }
  // A count that announces no bytes is an empty name.
  TMemoryStream none(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a'});
  TRealFileInfo loaded;
  // Only the four count bytes are consumed; the trailing 'a' is left unread, as Position 4 shows.
  loaded.LoadFromStream(none);
  EXPECT_EQ(loaded.FileName(), "");
  EXPECT_EQ(none.Position(), 4);
}

}  // namespace
}  // namespace ds
