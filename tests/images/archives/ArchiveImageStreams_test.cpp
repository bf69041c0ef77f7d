/*
 * Checks the archive image streams: ZIP images (single, split into parts, or named .ocb) and TAR
 * images are opened with Open2, and their size, reads and logical file system are compared with
 * the files that were packed. Each test writes files into a TempFolder, packs them with the zip or
 * tar tool, and skips when that tool is missing. ExpectTreeMatches lists an image's tree under a
 * fresh root entry. It then reads every file entry through its data info and compares the bytes
 * with the files written. A TraceRecorder captures the trace lines for an end record that counts
 * too few members and for refused opens.
 */
#include "images/archives/ArchiveImageStreams.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/datastreams/DataInformation.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::ReadOnceAt;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// Reads every file entry of the image's tree through its data info and compares it.
void ExpectTreeMatches(TSegmentedFileImageStream& image,
                       const std::map<std::string, std::vector<uint8_t>>& files) {
  // A root entry with a stack-held data info and the dstUsesOtherData status is what
  // ReadLogicalFileSystem lists the image's tree under.
  auto root = NewEntry<TActualEntry>();
  TDataInfo root_info;
  root->SetDataInfo(&root_info);
  root->SetStatus({dstUsesOtherData});
  TListOfEntries list;
  image.ReadLogicalFileSystem(root.get(), &list, nullptr);
  size_t compared = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDataEntry* e = list[i];
    if (e->IsDirectory()) continue;
    SCOPED_TRACE(e->EntryName());
    ASSERT_NE(e->DataInfo(), nullptr);
    auto reader = e->DataInfo()->CreateDataReader(&image);
    // Entry names are relative to the packed folder t, so the key is rebuilt with that prefix; an
    // entry not among the files makes at() throw and fails the test.
    const auto& expected = files.at("t/" + e->EntryName());
    // Asking for 10 bytes more than the file holds exposes a reader that runs past the member's
    // end: a 2-byte file read with a 12-byte request must still return exactly its 2 bytes.
    EXPECT_EQ(ReadOnceAt(*reader, 0, static_cast<int32_t>(expected.size()) + 10), expected);
    ++compared;
  }
  // Counting the compared files catches a tree that lacks a member, which the loop alone would not
  // notice.
  EXPECT_EQ(compared, files.size());
  // The list's items are freed here, and the root is detached from root_info, which is destroyed
  // before root when the function returns, so root never holds a pointer to it.
  list.ClearAndFreeItems();
  root->SetDataInfo(nullptr);
}

TEST(ArchiveImageStreams, ReadersAreRegisteredForTheArchiveTypes) {
  // Each of the three archive image types must have a reader registered with CreateImageReader.
  for (const uint8_t type : {itZIP, itOCB, itTAR}) {
    SCOPED_TRACE(type);
    EXPECT_NE(CreateImageReader(type), nullptr);
  }
}

TEST(ArchiveImageStreams, SplitZipJoinsItsPartsAndStopsAtAMissingOne) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  std::map<std::string, std::vector<uint8_t>> files;
  files["t/big.bin"] = PatternBytes(250000, 5);
  files["t/small.txt"] = {'s', '\n'};
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes((folder.path() / name).string(), bytes);
  }
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // zip -s 64k writes split.z01, split.z02, and so on, with split.zip as the last part; -0 stores
  // without compression, so the 250000-byte file spreads over several parts. one.zip is the same
  // tree unsplit, and one.ocb is a copy of it under another extension.
  ASSERT_TRUE(RunTool(cd + "zip -q -r -0 -s 64k split.zip t && zip -q -r -0 one.zip t && "
                           "cp one.zip one.ocb"));
  const auto part = [&](const char* n) { return ReadBytes((folder.path() / n).string()); };
  std::vector<uint8_t> joined;
  int parts = 0;
  // The numbered parts are joined in order until the first missing one, then split.zip is
  // appended: this is the byte stream the image is expected to show.
  for (int i = 1; std::filesystem::exists(folder.path() / fmt::format("split.z{:02d}", i)); ++i) {
    const auto bytes = part(fmt::format("split.z{:02d}", i).c_str());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    ++parts;
  }
  ASSERT_GE(parts, 2);
  const auto last = part("split.zip");
  joined.insert(joined.end(), last.begin(), last.end());
  {
    auto zip = CreateDataStream<TZIPImageStream>();
    ASSERT_TRUE(
        zip->Open2((folder.path() / "split.zip").string(), nullptr, true, false, false, nullptr));
    EXPECT_TRUE(zip->IsSpanned());
    // The spanned stream's size is the sum of all the part sizes.
    EXPECT_EQ(zip->Size(), static_cast<int64_t>(joined.size()));
    // A read across the end of the first part returns bytes of both parts.
    const int64_t first = static_cast<int64_t>(part("split.z01").size());
    // With a first part of N bytes, a 10-byte read at N-5 must give its last 5 bytes followed by
    // the first 5 bytes of split.z02.
    EXPECT_EQ(ReadOnceAt(*zip, first - 5, 10),
              std::vector<uint8_t>(joined.begin() + first - 5, joined.begin() + first + 5));
    // A single read of the whole size returns the joined parts unchanged.
    EXPECT_EQ(ReadOnceAt(*zip, 0, static_cast<int32_t>(joined.size())), joined);
    ExpectTreeMatches(*zip, files);
  }
  // The unsplit archive opens the same way whether its name ends in .zip or .ocb, as a single
  // part.
  for (const char* n : {"one.zip", "one.ocb"}) {
    auto zip = CreateDataStream<TZIPImageStream>();
    ASSERT_TRUE(zip->Open2((folder.path() / n).string(), nullptr, true, false, false, nullptr));
    EXPECT_FALSE(zip->IsSpanned());
    EXPECT_EQ(zip->PartCount(), 1);
    ExpectTreeMatches(*zip, files);
  }
  // Without the second part the stream ends with the first: nothing of a later part shows.
  std::filesystem::remove(folder.path() / "split.z02");
  auto zip = CreateDataStream<TZIPImageStream>();
  ASSERT_TRUE(
      zip->Open2((folder.path() / "split.zip").string(), nullptr, true, false, false, nullptr));
  // With split.z02 removed only split.z01 is joined, so Size is that part's length and a read at
  // Size returns nothing.
  EXPECT_EQ(zip->Size(), static_cast<int64_t>(part("split.z01").size()));
  EXPECT_EQ(zip->PartCount(), 1);
  EXPECT_TRUE(ReadOnceAt(*zip, zip->Size(), 100).empty());
}

// An end record counting fewer members than its central directory holds, in a single archive
// and in the last part of a split one: the image's tree holds every member, read back as the
// files zipped, and the count is traced.
TEST(ArchiveImageStreams, ZipTreeHoldsMembersItsEndRecordDoesNotCount) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  std::map<std::string, std::vector<uint8_t>> files;
  files["t/big.bin"] = PatternBytes(150000, 3);
  files["t/small.txt"] = {'s', '\n'};
  files["t/third.txt"] = {'3'};
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes((folder.path() / name).string(), bytes);
  }
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // -D writes no directory entries, so the central directory holds exactly the three file records
  // that the end record counts.
  ASSERT_TRUE(RunTool(cd + "zip -q -r -D -0 -s 64k split.zip t && zip -q -r -D one.zip t"));
  for (const char* n : {"one.zip", "split.zip"}) {
    SCOPED_TRACE(n);
    const std::string path = (folder.path() / n).string();
    std::vector<uint8_t> bytes = ReadBytes(path);
    // With no archive comment, the end record is its fixed 22 bytes at the very end of the file.
    const size_t end_at = bytes.size() - 22;  // no comment
    // The end record's signature and its total member count of 3 at offset 10 confirm the offset
    // before it is patched.
    ASSERT_EQ(testing::LoadLE<uint32_t>(bytes, end_at), 0x06054B50u);
    ASSERT_EQ(testing::LoadLE<uint16_t>(bytes, end_at + 10), files.size());
    // Offsets 8 and 10 hold the members on this part and the total; both are set to 1 while the
    // central directory still holds 3 records.
    testing::StoreLE<uint16_t>(bytes, end_at + 8, 1);
    testing::StoreLE<uint16_t>(bytes, end_at + 10, 1);
    WriteBytes(path, bytes);
    auto zip = CreateDataStream<TZIPImageStream>();
    ASSERT_TRUE(zip->Open2(path, nullptr, true, false, false, nullptr));
    // The recorder starts after Open2, so it catches what is traced while the tree is being read.
    testing::TraceRecorder trace;
    ExpectTreeMatches(*zip, files);
    // The end record's offset is the joined stream's, past the parts before the last.
    const int64_t joined_end = zip->Size() - 22;
    size_t said = 0;
    for (const testing::TraceEvent& e : trace.Events()) {
      // The detail is matched by its start, which holds the joined offset, and by its end; for
      // example, a joined size of S puts the record at S-22.
      said += e.detail.starts_with(
                  fmt::format("the end record at offset {} counts 1 member, but", joined_end)) &&
              e.detail.ends_with("holds 3 records: all of them are listed");
    }
    EXPECT_GE(said, 1u);
  }
}

TEST(ArchiveImageStreams, TarImageOpensOnlyATarFile) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  std::map<std::string, std::vector<uint8_t>> files;
  files["t/a.bin"] = PatternBytes(3000, 2);
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    WriteBytes((folder.path() / name).string(), bytes);
  }
  const std::string cd = "cd " + ShellQuote(folder.path().string()) + " && ";
  // x.TAR checks an upper-case extension; x.tar.gz holds the same tar bytes under a name that the
  // stream refuses.
  ASSERT_TRUE(RunTool(cd + "tar -cf x.TAR t && cp x.TAR x.tar.gz"));
  auto refused = CreateDataStream<TTARImageStream>();
  EXPECT_FALSE(
      refused->Open2((folder.path() / "x.tar.gz").string(), nullptr, true, false, false, nullptr));
  EXPECT_FALSE(refused->Open2((folder.path() / "missing.tar").string(), nullptr, true, false, false,
                              nullptr));
  auto tar = CreateDataStream<TTARImageStream>();
  ASSERT_TRUE(tar->Open2((folder.path() / "x.TAR").string(), nullptr, true, false, false, nullptr));
  // The image's size is the whole tar file's size.
  EXPECT_EQ(tar->Size(),
            static_cast<int64_t>(ReadBytes((folder.path() / "x.TAR").string()).size()));
  ExpectTreeMatches(*tar, files);
}

// A refused open keeps init status 0 (the image entry goes by the result) and gives its reason
// to the trace only.
TEST(ArchiveImageStreams, RefusedOpensKeepStatusZeroAndTraceTheReason) {
  TempFolder folder;
  const std::string plain = (folder.path() / "x.tar.gz").string();
  // These are 100 pattern bytes under a .tar.gz name, neither tar nor gzip data, so the refusal
  // comes from the missing .tar extension.
  WriteBytes(plain, PatternBytes(100, 1));
  const std::string gone_zip = (folder.path() / "gone.zip").string();
  const std::string gone_tar = (folder.path() / "gone.tar").string();
  // A compressed TAR is said to be one.
  const std::string tgz = (folder.path() / "x.tgz").string();
  const bool have_tar = HaveTool("tar");
  // x.tgz really is gzip data, and it is made only when tar is available; its case is skipped
  // otherwise.
  if (have_tar) {
    ASSERT_TRUE(
        RunTool("cd " + ShellQuote(folder.path().string()) + " && tar -czf x.tgz x.tar.gz"));
  }
  struct Case {
    bool zip;
    std::string name;
    std::string line;  // the trace line
  };
  const Case cases[] = {
      {true, gone_zip,
       "TZIPImageStream: reason: \"" + gone_zip + "\" cannot be opened: " + std::strerror(ENOENT) +
           " Code: 2"},
      {false, gone_tar,
       "TTARImageStream: reason: \"" + gone_tar + "\" cannot be opened: " + std::strerror(ENOENT) +
           " Code: 2"},
      {false, plain,
       "TTARImageStream: reason: \"" + plain + "\" has no extension \".tar\" Code: 11"},
      {false, tgz,
       "TTARImageStream: reason: \"" + tgz +
           "\" is gzip-compressed (a compressed TAR), which is not read: only an uncompressed "
           "\".tar\" file opens Code: 11"},
  };
  testing::TraceRecorder trace;
  for (const Case& c : cases) {
    if (c.name == tgz && !have_tar) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<TArchiveImageStream> stream;
    if (c.zip) {
      stream = CreateDataStream<TZIPImageStream>();
    } else {
      stream = CreateDataStream<TTARImageStream>();
    }
    std::vector<std::string> reported;
    // Errors reported through OnError are collected to check that a refused open reports none
    // there.
    stream->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { reported.push_back(text); });
    stream->SetTestMode(true);
    EXPECT_FALSE(stream->Open2(c.name, nullptr, true, false, false, nullptr));
    // Status 0, an empty OpenFailureReason and no OnError call together mean the reason appears
    // only as a DataStreams Error trace event.
    EXPECT_EQ(stream->GetInitStatus(), 0u);
    EXPECT_EQ(stream->OpenFailureReason(), "");
    EXPECT_TRUE(reported.empty());
    std::vector<std::string> lines;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "DataStreams Error") lines.push_back(e.detail);
    }
    // The traced detail holds at most the first 255 characters of the message, so the expected
    // line is cut the same way.
    EXPECT_EQ(lines, std::vector<std::string>{c.line.substr(0, 255)});
  }
}

}  // namespace
}  // namespace ds
