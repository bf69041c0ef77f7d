/*
 * Checks how TRawImageStream finds the files of an image and reads them as one stream. The image
 * may be a numbered set, a single file opened by its exact name, a list file naming the pieces, a
 * list given by the caller or by extents, or a huge set read under a low open-file limit. OpenRaw
 * opens with list files allowed or not and ignores Open2's result, so the tests judge each open by
 * GetInitStatus, the segments and the size. SegmentNames reduces each segment to its file name so
 * the expectations stay independent of the temporary folder.
 */
#include "images/raw/RawImageStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "images/core/SegmentFiles.h"
#include "platform/Files.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::PatternBytes;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// Open2's return value is dropped here; tests that need it call Open2 themselves.
std::unique_ptr<TRawImageStream> OpenRaw(const std::string& name, bool list_files = true) {
  auto raw = CreateDataStream<TRawImageStream>();
  raw->SetListFileAllowed(list_files);
  raw->Open2(name, nullptr, true, false, false, nullptr);
  return raw;
}

std::vector<std::string> SegmentNames(const TRawImageStream& raw) {
  std::vector<std::string> names;
  // Only the last path component is kept, in the case it has on disk.
  for (TFileImageSegment* s : raw.Segments()) names.push_back(NameOfPath(s->FileName()));
  return names;
}

// A set is followed forward only, from the opened number, with the same digit width, until a
// number is missing; names match in any letter case.
TEST(TRawImageStream, FindsNumberedSets) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made in the folder
    const char* opened;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"from .001",
       {"disk.001", "disk.002", "disk.003", "disk.005"},
       "disk.001",
       {"disk.001", "disk.002", "disk.003"}},
      {"from .000", {"disk.000", "disk.001"}, "disk.000", {"disk.000", "disk.001"}},
      {"one digit", {"disk.1", "disk.2", "disk.02"}, "disk.1", {"disk.1", "disk.2"}},
      {"four digits",
       {"disk.0001", "disk.0002", "disk.002"},
       "disk.0001",
       {"disk.0001", "disk.0002"}},
      {"not numeric", {"disk.dd", "disk.001"}, "disk.dd", {"disk.dd"}},
      {"opened in the middle", {"disk.001", "disk.002", "disk.003"}, "disk.003", {"disk.003"}},
      {"names in any case",
       {"Disk.001", "DISK.002", "disk.003"},
       "disk.001",
       {"Disk.001", "DISK.002", "disk.003"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    int64_t total = 0;
    for (size_t i = 0; i < c.files.size(); ++i) {
      // Each file has a distinct size (100 + i), so the total shows exactly which files joined;
      // for "from .001", 100 + 101 + 102 = 303, and disk.005 is left out after the gap.
      WriteBytes((folder.path() / c.files[i]).string(), PatternBytes(100 + i, 1));
    }
    auto raw = OpenRaw((folder.path() / c.opened).string());
    EXPECT_EQ(raw->GetInitStatus(), 0u);
    EXPECT_EQ(SegmentNames(*raw), c.expected);
    for (const std::string& name : c.expected) {
      total += static_cast<int64_t>(std::filesystem::file_size(folder.path() / name));
    }
    // The stream's size must equal the sum of its segments' file sizes.
    EXPECT_EQ(raw->Size(), total);
    EXPECT_EQ(raw->SegmentFileSizesTotal(), total);
  }
}

TEST(TRawImageStream, AFileOpensByItsOwnNameBlanksAndAllAsItIsOnDisk) {
  // Names a list file's lines would lose: blanks at either end, a tab, a leading '#' or ';',
  // and a set whose name ends in a blank before its number.
  struct Case {
    std::vector<std::string> files;  // made in the folder, in segment order
    const char* opened;
  };
  const Case cases[] = {
      {{"trail.dd "}, "trail.dd "},
      {{" lead.dd"}, " lead.dd"},
      {{"in side.dd"}, "in side.dd"},
      {{"tab\t.dd"}, "tab\t.dd"},
      {{"#hash.dd"}, "#hash.dd"},
      {{";semi.dd"}, ";semi.dd"},
      {{"d"}, "d"},
      {{"set .001", "set .002"}, "set .001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened);
    TempFolder folder;
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < c.files.size(); ++i) {
      // Each file gets a different length and fill, so the bytes read back show both the order and
      // the boundaries of the segments.
      const std::vector<uint8_t> bytes = PatternBytes(65536 + i, static_cast<uint8_t>(i + 1));
      WriteBytes((folder.path() / c.files[i]).string(), bytes);
      whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    const std::string opened = (folder.path() / c.opened).string();
    auto raw = OpenRaw(opened);
    EXPECT_EQ(raw->GetInitStatus(), 0u);
    EXPECT_EQ(SegmentNames(*raw), c.files);
    ASSERT_GT(raw->Segments().Count(), 0);
    // The first segment keeps the opened path exactly as given, with no trimming of blanks or
    // tabs.
    EXPECT_EQ(raw->Segments().First()->FileName(), opened);
    EXPECT_EQ(ReadAll(*raw, 100000), whole);
  }
  // Opened by a name relative to the working folder, a leading '#' is part of the name too.
  TempFolder folder;
  WriteBytes((folder.path() / "#rel.dd").string(), PatternBytes(4096, 9));
  // The working folder is changed only for the open and restored at once, so later tests see the
  // folder they started in.
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  auto raw = OpenRaw("#rel.dd");
  std::filesystem::current_path(was);
  EXPECT_EQ(raw->GetInitStatus(), 0u);
  EXPECT_EQ(raw->Size(), 4096);
}

// The segments are 1000, 500 and 1500 bytes long, so they start at 0, 1000 and 1500.
TEST(TRawImageStream, ReadsAcrossSegmentsInOneCall) {
  TempFolder folder;
  const std::vector<uint8_t> whole = PatternBytes(3000, 7);
  WriteBytes((folder.path() / "d.001").string(), {whole.begin(), whole.begin() + 1000});
  WriteBytes((folder.path() / "d.002").string(), {whole.begin() + 1000, whole.begin() + 1500});
  WriteBytes((folder.path() / "d.003").string(), {whole.begin() + 1500, whole.end()});
  auto raw = OpenRaw((folder.path() / "d.001").string());
  ASSERT_EQ(raw->Size(), 3000);
  std::vector<uint8_t> buffer(2000);
  raw->SetPosition(900);
  // A read from 900 for 1000 bytes crosses both boundaries and ends at 1900, inside d.003.
  ASSERT_EQ(raw->Read(buffer.data(), 1000), 1000);
  EXPECT_EQ(std::memcmp(buffer.data(), whole.data() + 900, 1000), 0);
  EXPECT_EQ(raw->Position(), 1900);
  raw->SetPosition(100);
  ASSERT_EQ(raw->Read(buffer.data(), 2000), 2000);  // through all three
  EXPECT_EQ(std::memcmp(buffer.data(), whole.data() + 100, 2000), 0);
  raw->SetPosition(2900);
  // From 2900 only 100 bytes remain, so 200 requested give 100; at the end and at a negative
  // position nothing is read.
  EXPECT_EQ(raw->Read(buffer.data(), 200), 100);  // what exists
  raw->SetPosition(3000);
  EXPECT_EQ(raw->Read(buffer.data(), 10), 0);
  raw->SetPosition(-5);
  EXPECT_EQ(raw->Read(buffer.data(), 10), 0);
}

TEST(TRawImageStream, MissingBaseAndUnreadableFirstSegment) {
  TempFolder folder;
  auto missing = OpenRaw((folder.path() / "none.001").string());
  // Status 2 stands for a base that cannot be found, and the size is then 0.
  EXPECT_EQ(missing->GetInitStatus(), 2u);
  EXPECT_EQ(missing->Size(), 0);

  // A folder named like a segment is no segment.
  std::filesystem::create_directories(folder.path() / "dir.001");
  auto raw = CreateDataStream<TRawImageStream>();
  // Open2 still returns true here; the failure shows only in the status.
  EXPECT_TRUE(
      raw->Open2((folder.path() / "dir.001").string(), nullptr, true, false, false, nullptr));
  EXPECT_EQ(raw->GetInitStatus(), 2u);

  // A first segment that cannot be opened: its code, and Open2 fails.
  const std::string locked = (folder.path() / "locked.dd").string();
  WriteBytes(locked, PatternBytes(10, 1));
  // Removing all permissions makes the file unopenable for an ordinary user; a user who can still
  // read it skips the rest of the test.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  auto refused = CreateDataStream<TRawImageStream>();
  const bool opened = refused->Open2(locked, nullptr, true, false, false, nullptr);
  if (refused->GetInitStatus() == 0) {
    GTEST_SKIP() << "this user reads files without read permission (root)";
  }
  EXPECT_FALSE(opened);
  // An unreadable first segment gives status 5, and Open2 returns false.
  EXPECT_EQ(refused->GetInitStatus(), 5u);
}

// Shows whether the base still takes the stream for one being opened.
class OpenStateRaw : public TRawImageStream {
 public:
  using TSegmentedFileImageStream::Opening;
};

TEST(TRawImageStream, AWritableOpenEndsTheOpen) {
  TempFolder folder;
  const std::string name = (folder.path() / "none.001").string();
  auto raw = CreateDataStream<OpenStateRaw>();
  // A read-only open that finds nothing leaves status 2; a writable open after it ends as a
  // successful one: no open in progress and the status back at 0.
  EXPECT_TRUE(raw->Open2(name, nullptr, true, false, false, nullptr));
  ASSERT_EQ(raw->GetInitStatus(), 2u);
  EXPECT_FALSE(raw->Opening());
  // The second open runs on the same object after the failed read-only one.
  EXPECT_TRUE(raw->Open2(name, nullptr, false, false, false, nullptr));
  EXPECT_FALSE(raw->Opening());
  EXPECT_EQ(raw->GetInitStatus(), 0u);
  EXPECT_EQ(raw->Size(), 0);
}

TEST(TRawImageStream, ASegmentThatVanishedCountsAsEmpty) {
  TempFolder folder;
  const std::string a = (folder.path() / "a.raw").string();
  const std::string b = (folder.path() / "b.raw").string();
  const std::string c = (folder.path() / "c.raw").string();
  WriteBytes(a, PatternBytes(100, 1));
  WriteBytes(c, PatternBytes(50, 3));
  auto raw = CreateDataStream<TRawImageStream>();
  raw->SetFileList({a, b, c});  // the caller's list: b does not exist
  raw->Open2(a, nullptr, true, false, false, nullptr);
  // The caller's three and the base found again: a, b, c, a.
  EXPECT_EQ(raw->Segments().Count(), 4);
  // 100 + 0 + 50 + 100 = 250, because the missing b counts as an empty segment.
  EXPECT_EQ(raw->Size(), 250);
  std::vector<uint8_t> buffer(50);
  // Because b is empty, offset 100 falls at the very start of c.
  raw->SetPosition(100);  // c starts right after a
  ASSERT_EQ(raw->Read(buffer.data(), 50), 50);
  EXPECT_EQ(buffer, PatternBytes(50, 3));
}

TEST(TRawImageStream, AListFileNamesItsPiecesRelativeOrAbsolute) {
  TempFolder folder;
  const auto dir = folder.path() / "case";
  std::filesystem::create_directories(dir / "parts");
  std::filesystem::create_directories(dir / "folder.bin");
  const std::vector<uint8_t> a = PatternBytes(64, 1), b = PatternBytes(32, 2),
                             c = PatternBytes(16, 3), d = PatternBytes(8, 4);
  WriteBytes((dir / "a.bin").string(), a);
  WriteBytes((dir / "parts" / "b.bin").string(), b);
  WriteBytes((folder.path() / "outside.bin").string(), c);
  const std::string absolute = (folder.path() / "abs.bin").string();
  WriteBytes(absolute, d);
  // The link points at the list before the list exists; once it is written, again.txt names the
  // list under another name.
  std::filesystem::create_symlink(dir / "set.txt", dir / "again.txt");
  // The list has a CRLF ending, comment lines, an empty line, a missing name, blanks around a
  // backslash path, a parent-folder path, a one-letter line, an absolute path, a folder, the list
  // itself and the link to it.
  const std::string list =
      "a.bin\r\n; comment\n# comment\n\nmissing.bin\n  parts\\b.bin  \n../outside.bin\nx\n" +
      absolute + "\nfolder.bin\nset.txt\nagain.txt\n";
  const std::string list_path = (dir / "set.txt").string();
  WriteBytes(list_path, std::vector<uint8_t>(list.begin(), list.end()));

  // Comments, short lines, missing names, a folder and the list itself (by any name) are
  // left out; the rest is read in list order.
  auto listed = OpenRaw(list_path, /*list_files=*/true);
  EXPECT_EQ(listed->GetInitStatus(), 0u);
  EXPECT_EQ(SegmentNames(*listed),
            (std::vector<std::string>{"a.bin", "b.bin", "outside.bin", "abs.bin"}));
  // The expected bytes are the four pieces in list order: 64 + 32 + 16 + 8 = 120.
  std::vector<uint8_t> whole = a;
  for (const auto* part : {&b, &c, &d}) whole.insert(whole.end(), part->begin(), part->end());
  EXPECT_TRUE(ReadAll(*listed) == whole);

  // Readers that hand it their own data files turn lists off: the text is the data.
  auto plain = OpenRaw(list_path, /*list_files=*/false);
  EXPECT_EQ(SegmentNames(*plain), std::vector<std::string>{"set.txt"});
  EXPECT_EQ(plain->Size(), static_cast<int64_t>(list.size()));
}

// A long list beside many files: the names are found with one listing of their folder (in
// any case), and each kind of name left out is one line of the log, whatever their number.
TEST(TRawImageStream, ALongListIsFoundInOneListingAndLogsOneLinePerKind) {
  TempFolder folder;
  constexpr int kFiles = 300;
  std::vector<uint8_t> whole;
  for (int i = 0; i < kFiles; ++i) {
    // Piece sizes run from 16 to 22 bytes, so the boundaries differ from piece to piece.
    const std::vector<uint8_t> piece = PatternBytes(16 + i % 7, static_cast<uint32_t>(i));
    WriteBytes((folder.path() / ("piece" + std::to_string(i) + ".bin")).string(), piece);
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  std::filesystem::create_directories(folder.path() / "sub.bin");
  std::string list = "sub.bin\n";
  for (int i = 0; i < 10 * kFiles; ++i) {
    // Every tenth line names a piece in upper case, for example i = 10 gives "PIECE1.BIN"; the
    // other 2700 lines name files that do not exist, starting with "missing1.bin".
    list += i % 10 == 0 ? "PIECE" + std::to_string(i / 10) + ".BIN\n"
                        : "missing" + std::to_string(i) + ".bin\n";
  }
  const std::string list_path = (folder.path() / "set.txt").string();
  WriteBytes(list_path, std::vector<uint8_t>(list.begin(), list.end()));

  // The recorder captures the trace events raised while the list is opened.
  testing::TraceRecorder trace;
  auto raw = OpenRaw(list_path);
  const std::vector<testing::TraceEvent> events = trace.Events();
  EXPECT_EQ(raw->GetInitStatus(), 0u);
  ASSERT_EQ(raw->Segments().Count(), kFiles);
  EXPECT_EQ(SegmentNames(*raw)[7], "piece7.bin");
  EXPECT_TRUE(ReadAll(*raw) == whole);
  std::vector<std::string> lines;
  for (const testing::TraceEvent& e : events) {
    if (e.event == "DataStreams Error") lines.push_back(e.detail);
  }
  // However many names are missing, they share one line, and the folder gets another; the missing
  // names come first even though "sub.bin" is the list's first line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("The list \"" + list_path +
                                   "\" names \"missing1.bin\", "
                                   "\"missing2.bin\""))
      << lines[0];
  EXPECT_NE(lines[1].find("names \"sub.bin\", which cannot be a piece of the image."),
            std::string::npos)
      << lines[1];
}

TEST(TRawImageStream, AnImageThatLooksLikeTextIsReadAsItself) {
  TempFolder folder;
  WriteBytes((folder.path() / "a.bin").string(), PatternBytes(64, 1));
  std::string big;
  while (big.size() <= static_cast<size_t>(kMaxRawListFileSize)) big += "a.bin\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case looks like text but names nothing usable, or exceeds the list size limit, so the
  // file is opened as the single image.
  const Case cases[] = {
      {"lines that name nothing", "The quick brown fox\njumps over the lazy dog.\n"},
      {"zeros", std::string(8192, '\0')},
      {"a text larger than a list may be", big},
      {"only comments", "# a.bin\n; a.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder.path() / "image.dd").string();
    WriteBytes(path, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    auto raw = OpenRaw(path, /*list_files=*/true);
    EXPECT_EQ(raw->GetInitStatus(), 0u);
    EXPECT_EQ(SegmentNames(*raw), std::vector<std::string>{"image.dd"});
    EXPECT_EQ(raw->Size(), static_cast<int64_t>(c.bytes.size()));
  }
}

TEST(TRawImageStream, AnImageHoldingTextFilesIsNoList) {
  if (!testing::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
  // A small CD image starts with 32 KiB of zeros, so its start looks like text; the text
  // files inside it, one naming a file that lies beside the image, must not make it a list.
  TempFolder folder;
  const auto content = folder.path() / "content";
  std::filesystem::create_directories(content);
  // The second text file holds the line "a.bin", and a.bin really exists beside the ISO.
  WriteBytes((content / "first.txt").string(), std::vector<uint8_t>{'h', 'i', '\n'});
  WriteBytes((content / "second.txt").string(),
             std::vector<uint8_t>{'a', '.', 'b', 'i', 'n', '\n'});
  WriteBytes((folder.path() / "a.bin").string(), PatternBytes(64, 1));
  const std::string iso = (folder.path() / "image.iso").string();
  ASSERT_TRUE(testing::RunTool("genisoimage -quiet -o " + testing::ShellQuote(iso) + " " +
                               testing::ShellQuote(content.string())));
  // The ISO must fit under the list size limit, so that its size alone does not keep it from being
  // taken as a list.
  ASSERT_LE(std::filesystem::file_size(iso), static_cast<uintmax_t>(kMaxRawListFileSize));
  auto raw = OpenRaw(iso, /*list_files=*/true);
  EXPECT_EQ(raw->GetInitStatus(), 0u);
  EXPECT_EQ(SegmentNames(*raw), std::vector<std::string>{"image.iso"});
  EXPECT_EQ(raw->Size(), static_cast<int64_t>(std::filesystem::file_size(iso)));
}

TEST(TRawImageStream, ExtentNamesStayInsideTheImagesFolder) {
  TempFolder folder;
  const auto dir = folder.path() / "vm";
  std::filesystem::create_directories(dir);
  WriteBytes((dir / "disk-f001.vmdk").string(), PatternBytes(100, 1));
  WriteBytes((dir / "disk-f002.vmdk").string(), PatternBytes(60, 2));
  WriteBytes((folder.path() / "secret").string(), PatternBytes(10, 3));
  auto raw = OpenRaw((dir / "disk-f001.vmdk").string());
  ASSERT_EQ(raw->Size(), 100);
  TArrayExtentDescription extents;
  // Names differing only in case still match files in the image's folder, while the parent-folder
  // and absolute names are dropped.
  for (const char* name : {"disk-f001.vmdk", "DISK-F002.vmdk", "../secret", "/etc/passwd"}) {
    extents.emplace_back();
    extents.back().Name = name;
  }
  raw->SetFileListExtent(extents);
  EXPECT_EQ(SegmentNames(*raw), (std::vector<std::string>{"disk-f001.vmdk", "disk-f002.vmdk"}));
  // The first two extents give 100 + 60 = 160 bytes.
  EXPECT_EQ(raw->Size(), 160);
}

TEST(TRawImageStream, ThousandsOfSegmentsWithFewFileHandles) {
  TempFolder folder;
  constexpr int kSegments = 3000;
  constexpr size_t kSegmentBytes = 64;
  const std::vector<uint8_t> whole = PatternBytes(kSegments * kSegmentBytes, 11);
  for (int i = 0; i < kSegments; ++i) {
    char name[32];
    // Names run from big.001 to big.3000; past big.999 the number takes four digits, and the test
    // expects the set to continue into them.
    std::snprintf(name, sizeof name, "big.%03d", i + 1);
    WriteBytes((folder.path() / name).string(),
               {whole.begin() + i * kSegmentBytes, whole.begin() + (i + 1) * kSegmentBytes});
  }
  const std::optional<uint64_t> saved = OpenFileLimit();
  ASSERT_TRUE(saved);
  // With the open-file limit at 256, 3000 segments cannot all stay open at the same time.
  ASSERT_EQ(SetOpenFileLimit(256), 0);
  std::vector<uint8_t> read;
  int64_t size = 0;
  uint32_t status = 99;
  {
    auto raw = OpenRaw((folder.path() / "big.001").string());
    status = raw->GetInitStatus();
    size = raw->Size();
    // The count of files held open must stay within the stream's own maximum.
    EXPECT_LE(raw->OpenSegmentCount(), raw->MaxOpenSegments());
    read = ReadAll(*raw);
    // Backwards, so that every read reopens a file closed long ago.
    std::vector<uint8_t> piece(kSegmentBytes);
    // Stepping back by 7 from segment 2999 reaches segments whose files were closed long before.
    for (int i = kSegments - 1; i >= 0; i -= 7) {
      raw->SetPosition(static_cast<int64_t>(i) * kSegmentBytes);
      ASSERT_EQ(raw->Read(piece.data(), kSegmentBytes), static_cast<int32_t>(kSegmentBytes));
      ASSERT_EQ(std::memcmp(piece.data(), whole.data() + i * kSegmentBytes, kSegmentBytes), 0);
    }
  }
  // The saved limit is restored before the checks, so a failed expectation cannot leave the low
  // limit in place.
  SetOpenFileLimit(*saved);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(size, static_cast<int64_t>(whole.size()));
  EXPECT_TRUE(read == whole);
}

TEST(TRawImageStream, ReadsASetMadeBySplit) {
  if (!testing::HaveTool("split")) GTEST_SKIP() << "split (coreutils) is not installed";
  TempFolder folder;
  const std::vector<uint8_t> whole = PatternBytes(1 << 20, 5);
  const std::string source = (folder.path() / "source.dd").string();
  WriteBytes(source, whole);
  ASSERT_TRUE(testing::RunTool("cd " + testing::ShellQuote(folder.path().string()) +
                               " && split -d -a 3 --numeric-suffixes=1 -b 300000 source.dd part."));
  auto raw = OpenRaw((folder.path() / "part.001").string());
  EXPECT_EQ(raw->Segments().Count(), 4);
  EXPECT_TRUE(ReadAll(*raw) == whole);
}

}  // namespace
}  // namespace ds
