/*
 * Checks TJCLDataReader and the JCL data info classes. A data info names a member index of an
 * archive held in its parent stream, and CreateDataReader gives a reader that lists that archive
 * and extracts the member. RAR 4 archives are built in memory with BuildRar4, and 7z archives are
 * made by the 7zz tool. The tests cover rebinding a reader to another info without listing again,
 * members that cannot be read, encrypted members, the extraction memory cap, saving and loading a
 * record, and the reader class each info class names.
 */
#include "images/archives/JCLCompressionStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"
#include "images/archives/LibarchiveArchive.h"
#include "tests/images/support/ArchiveBuilders.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadToEnd;

using testing::BuildRar4;
using testing::BuiltMember;
using testing::HaveTool;
using testing::PatternBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;

// Member i is named m<i> and holds 1000 + 100·i pattern bytes seeded by i, so m3 holds 1300 bytes
// and m5 holds 1500, the sizes the tests set.
std::vector<BuiltMember> SixMembers() {
  std::vector<BuiltMember> members;
  for (int i = 0; i < 6; ++i) {
    members.push_back({.Name = "m" + std::to_string(i), .Data = PatternBytes(1000 + 100 * i, i)});
  }
  return members;
}

TEST(TJCLDataReader, RebindingExtractsAnotherMemberWithoutListingAgain) {
  const auto members = SixMembers();
  TMemoryStream stream(BuildRar4(members));
  TDataInfo root;
  // Both infos share the parent root and differ only in member index and uncompressed size.
  TJCLRARDataInfo three(&root), five(&root);
  three.SetIndex(3);
  three.SetUncompressedSize(1300);
  five.SetIndex(5);
  five.SetUncompressedSize(1500);
  auto reader = three.CreateDataReader(&stream);
  ASSERT_NE(dynamic_cast<TJCLDataReader*>(reader.get()), nullptr);
  EXPECT_EQ(reader->Size(), 1300);
  // ReadToEnd reads 4096 bytes at a time until the reader gives no more.
  EXPECT_EQ(ReadToEnd(*reader, 4096), members[3].Data);
  auto* jcl = static_cast<TJCLDataReader*>(reader.get());
  EXPECT_EQ(jcl->ExtractResult(), ArchiveExtractResult::kExtracted);
  const IDecompressArchive* archive = jcl->Archive();
  ASSERT_NE(archive, nullptr);

  // Rebinding to another info resets the position to 0 and extracts member 5 from the archive that
  // was already listed for member 3.
  reader->SetDataInfo(&five);
  EXPECT_EQ(reader->Position(), 0);
  EXPECT_EQ(ReadToEnd(*reader, 4096), members[5].Data);
  EXPECT_EQ(jcl->Archive(), archive);  // the same archive: listed once

  // Reads are cut to Size, and a read in the middle gives the member's bytes there.
  reader->SetPosition(1490);
  // From position 1490 of a 1500-byte member only 10 bytes remain, so a 100-byte read returns 10.
  uint8_t tail[100];
  EXPECT_EQ(reader->Read(tail, 100), 10);
  EXPECT_EQ(std::vector<uint8_t>(tail, tail + 10),
            std::vector<uint8_t>(members[5].Data.end() - 10, members[5].Data.end()));
}

TEST(TJCLDataReader, MembersThatCannotBeReadGiveNothing) {
  TMemoryStream stream(BuildRar4(SixMembers()));
  TDataInfo root;
  struct Case {
    const char* what;
    std::unique_ptr<TJCLDataInfo> info;
    int64_t size_after;
  };
  // Index 6 lies past the six members 0 to 5 and -1 lies before them, while a plain TJCLDataInfo
  // names no decompression class; in all three cases the read is empty and Size stays at the 1000
  // given.
  std::vector<Case> cases;
  // No decompression class.
  cases.push_back({"a plain TJCLDataInfo", std::make_unique<TJCLDataInfo>(&root), 1000});
  cases.push_back({"an index past the list", std::make_unique<TJCLRARDataInfo>(&root), 1000});
  cases.back().info->SetIndex(6);
  cases.push_back({"a negative index", std::make_unique<TJCLRARDataInfo>(&root), 1000});
  cases.back().info->SetIndex(-1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.info->SetUncompressedSize(1000);
    auto reader = c.info->CreateDataReader(&stream);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(ReadToEnd(*reader, 4096).empty());
    EXPECT_EQ(reader->Size(), c.size_after);
  }
  // A stream that holds no archive lists no items.
  TMemoryStream garbage(PatternBytes(5000, 2));
  // A RAR 5 info is set over 5000 pattern bytes, which the archive library cannot list.
  TJCLRAR5DataInfo broken(&root);
  broken.SetUncompressedSize(1000);
  auto from_garbage = broken.CreateDataReader(&garbage);
  EXPECT_TRUE(ReadToEnd(*from_garbage, 4096).empty());
  // Said: the library's reason, and no size left that reads as nothing.
  const auto* garbage_reader = dynamic_cast<TJCLDataReader*>(from_garbage.get());
  ASSERT_NE(garbage_reader, nullptr);
  EXPECT_EQ(garbage_reader->ExtractResult(), ArchiveExtractResult::kDataError);
  EXPECT_TRUE(garbage_reader->ListingFailure().starts_with("the archive cannot be"))
      << garbage_reader->ListingFailure();
  EXPECT_EQ(from_garbage->Size(), 0);
  // Without a parent info nothing is read either.
  TJCLRARDataInfo orphan(nullptr);
  orphan.SetUncompressedSize(1000);
  auto reader = orphan.CreateDataReader(&stream);
  EXPECT_TRUE(ReadToEnd(*reader, 4096).empty());
}

TEST(TJCLDataReader, EncryptedMembers) {
  // The archive holds one encrypted member of 500 bytes, and the same info makes a fresh reader
  // for each password.
  TMemoryStream stream(BuildRar4({{.Name = "s", .Data = PatternBytes(500, 1), .Encrypted = true}}));
  TDataInfo root;
  TJCLRARDataInfo info(&root);
  info.SetIndex(0);
  info.SetUncompressedSize(500);
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(password);
    auto reader = info.CreateDataReader(&stream);
    reader->SetPassword(password);
    EXPECT_TRUE(ReadToEnd(*reader, 4096).empty());
    const auto* jcl = static_cast<TJCLDataReader*>(reader.get());
    if (std::string(password).empty()) {
      // Not tried without a password: the size stays.
      EXPECT_EQ(jcl->ExtractResult(), ArchiveExtractResult::kNoPassword);
      EXPECT_EQ(reader->Size(), 500);
    } else {
      // Tried, and reported as not extractable rather than as an empty member.
      EXPECT_EQ(jcl->ExtractResult(), ArchiveExtractResult::kEncryptionNotSupported);
      EXPECT_EQ(reader->Size(), 0);
    }
  }
}

TEST(TJCLDataReader, SevenZipMembersAndTheMemoryCap) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempFolder folder;
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  testing::WriteBytes((folder.path() / "small.bin").string(), PatternBytes(70000, 4));
  // A member of zeros just past the cap, packed small, and the small one after it.
  ASSERT_TRUE(RunTool(cd + "head -c 104857700 /dev/zero | 7zz a -bd -y -sizeros big.7z"));
  ASSERT_TRUE(RunTool(cd + "7zz a -bd -y big.7z small.bin"));
  TFileStream stream((folder.path() / "big.7z").string(), TFileStream::kOpenRead);
  auto listing = OpenLibarchiveArchive(stream, ArchiveFormat::k7z);
  listing->ListFiles();
  ASSERT_EQ(listing->ItemCount(), 2);
  // The zeros member may be listed first or second, and the small file takes the other index.
  const int32_t zeros = listing->Item(0).PackedName == "zeros" ? 0 : 1;

  TDataInfo root;
  TZip7DataInfo info(&root);
  info.SetIndex(1 - zeros);
  info.SetUncompressedSize(70000);
  auto reader = info.CreateDataReader(&stream);
  EXPECT_EQ(ReadToEnd(*reader, 4096), PatternBytes(70000, 4));

  TZip7DataInfo big(&root);
  big.SetIndex(zeros);
  big.SetUncompressedSize(104857700);
  reader->SetDataInfo(&big);
  // first[0] starts at 1, so finding 0 there shows that the read wrote it.
  uint8_t first[16] = {1};
  EXPECT_EQ(reader->Read(first, 16), 16);
  EXPECT_EQ(first[0], 0);
  // Extraction stops at kJCLExtractLimit with kWriteError: Size becomes the limit, and the bytes
  // before it can still be read.
  EXPECT_EQ(reader->Size(), kJCLExtractLimit);
  EXPECT_EQ(static_cast<TJCLDataReader*>(reader.get())->ExtractResult(),
            ArchiveExtractResult::kWriteError);
}

TEST(TJCLDataInfo, RecordRoundTrip) {
  TZip7DataInfo info(nullptr);
  // The run (100, 50) gives parent position 100 for offset 0, while a size wider than 32 bits and
  // a negative index check the widths and signs of the record's fields.
  info.RunInfo()->Add(100, 50);
  info.SetUncompressedSize(0x123456789A);
  info.SetIndex(-7);
  TMemoryStream record;
  info.SaveToStream(record);
  record.SetPosition(0);
  TZip7DataInfo loaded(nullptr);
  loaded.LoadFromStream(record);
  EXPECT_EQ(loaded.UncompressedSize(), 0x123456789A);
  EXPECT_EQ(loaded.DataSize(), 0x123456789A);
  EXPECT_EQ(loaded.Index(), -7);
  EXPECT_EQ(loaded.GetParentPosition(0), 100);
  // Loading consumes exactly the saved record and nothing past it.
  EXPECT_EQ(record.Position(), record.Size());
  // The class names the reader and the archive kind.
  EXPECT_EQ(TZip7DataInfo::StaticClass().DataReaderClass(), &TJCLDataReader::StaticClass());
  EXPECT_EQ(TJCLArchiveDataInfo::StaticClass().DataReaderClass(),
            &TJCLArchiveDataReader::StaticClass());
  EXPECT_EQ(TCompressedDataInfo::StaticClass().DataReaderClass(),
            &TCompressedReader::StaticClass());
  // A plain TJCLDataInfo names no decompression class, which is why its reader read nothing in
  // MembersThatCannotBeReadGiveNothing; a RAR 5 info names one.
  EXPECT_EQ(TJCLDataInfo(nullptr).DeCompressionClass(), nullptr);
  EXPECT_NE(TJCLRAR5DataInfo(nullptr).DeCompressionClass(), nullptr);
}

TEST(TCompressedReader, ReadsItsRunOfTheParent) {
  std::vector<uint8_t> bytes = PatternBytes(1000, 8);
  TMemoryStream parent(bytes);
  TDataInfo root;
  TJCLArchiveDataInfo info(&root);
  // The run maps offsets 0 to 299 onto parent bytes 200 to 499, so the reader returns exactly that
  // slice.
  info.RunInfo()->Add(200, 300);
  auto reader = info.CreateDataReader(&parent);
  ASSERT_NE(dynamic_cast<TJCLArchiveDataReader*>(reader.get()), nullptr);
  EXPECT_EQ(ReadToEnd(*reader, 4096),
            std::vector<uint8_t>(bytes.begin() + 200, bytes.begin() + 500));
}

}  // namespace
}  // namespace ds
