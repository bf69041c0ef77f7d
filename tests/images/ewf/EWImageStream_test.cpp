#include "images/ewf/EWImageStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/text/Format.h"
#include "images/core/RunningDigest.h"
#include "images/entries/DrvMan_Image.h"
#include "images/ewf/EWLImageStream.h"
#include "images/ewf/EWTexts.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/EntryReads.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::BuildEWSegments;
using testing::EWBuildOptions;
using testing::FindEWSection;
using testing::FixEWDescriptorChecksum;
using testing::HaveTool;
using testing::PutLE;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;
using testing::WriteEWSegments;

// The standard mixed disk: a third zeros, a third random bytes, a third text.
std::vector<uint8_t> MixedDisk(size_t size) {
  std::vector<uint8_t> data(size, 0);
  const size_t third = size / 3;
  const auto random = RandomBytes(third, 7);
  const auto text = TextBytes(size - 2 * third, 9);
  std::copy(random.begin(), random.end(), data.begin() + static_cast<std::ptrdiff_t>(third));
  std::copy(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(2 * third));
  return data;
}

std::string Md5Hex(const std::vector<uint8_t>& data) {
  RunningDigest d(RunningDigest::Kind::kMD5);
  d.Update(data.data(), data.size());
  return d.Hex();
}

template <typename Stream = TEWImageStream>
std::unique_ptr<Stream> OpenImage(const std::string& path, bool* opened = nullptr) {
  auto image = CreateDataStream<Stream>();
  const bool ok = image->Open2(path, nullptr, true, true, false, nullptr);
  if (opened != nullptr) *opened = ok;
  return image;
}

class EWToolImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("ewfacquire")) GTEST_SKIP() << "ewfacquire (ewf-tools) is not installed";
    source = MixedDisk(3 * 1024 * 1024 + 7 * 512);
    WriteBytes(Path("source.dd"), source);
  }
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }
  // Runs ewfacquire on the source with the given options into target; the first segment.
  std::string Acquire(const std::string& target, const std::string& options) {
    const bool ok = RunTool("ewfacquire -u -q " + options + " -t " + ShellQuote(Path(target)) +
                            " " + ShellQuote(Path("source.dd")));
    EXPECT_TRUE(ok);
    for (const char* ext : {".E01", ".e01", ".s01", ".S01"}) {
      if (std::filesystem::exists(Path(target + ext))) return Path(target + ext);
    }
    return Path(target + ".E01");
  }
  int SegmentFiles(const std::string& target) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
      if (e.path().stem() == target) ++n;
    }
    return n;
  }

  TempFolder folder;
  std::vector<uint8_t> source;
};

// The fourth segment file of a set ewfacquire wrote, in place of the file: nothing, a folder,
// a FIFO, a symbolic link in a loop, one that leads nowhere. Each reads as far as the absent
// file does, and the image entry's status names the segment: missing only where nothing is
// there, else the system's cause.
TEST_F(EWToolImages, ASegmentThatCannotBeOpenedIsNamedWithItsCause) {
  constexpr int32_t kChunk = 32768;
  source = MixedDisk(192 * kChunk);
  WriteBytes(Path("source.dd"), source);
  const std::string first = Acquire("set", "-f encase6 -c none -S 1048576");
  const std::string fourth = Path("set.E04");
  ASSERT_TRUE(std::filesystem::exists(fourth));
  std::filesystem::remove(fourth);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string status;
  };
  const Case cases[] = {
      {"absent", [] {}, "segment 4 (\"" + fourth + "\") is missing"},
      {"a folder", [&] { std::filesystem::create_directory(fourth); },
       "segment 4 (\"" + fourth + "\") cannot be opened: it is a folder"},
      {"a FIFO", [&] { ASSERT_TRUE(RunTool("mkfifo " + ShellQuote(fourth))); },
       "cannot be opened: it is a FIFO"},
      {"a symbolic link to itself", [&] { std::filesystem::create_symlink(fourth, fourth); },
       "cannot be opened: it is a symbolic link in a loop (Too many levels of symbolic links)"},
      {"a symbolic link that leads nowhere",
       [&] { std::filesystem::create_symlink(Path("gone.E04"), fourth); },
       "cannot be opened: it is a symbolic link to \"" + Path("gone.E04") +
           "\", which leads nowhere (No such file or directory)"},
  };
  std::optional<std::vector<int64_t>> absent_fails;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(fourth);
    c.make();
    TDriveDataEntImage entry;
    entry.SetImageName(first);
    std::unique_ptr<TDataStream> image = entry.RequestDriveStream(nullptr);
    ASSERT_NE(image, nullptr);
    const std::string said = entry.LastOpenStatus().message;
    EXPECT_NE(said.find(c.status), std::string::npos) << said;
    if (!c.status.ends_with("is missing")) EXPECT_EQ(said.find("is missing"), std::string::npos);
    const testing::PieceVerdicts v = testing::ReadPieces(*image, source, kChunk);
    EXPECT_TRUE(v.wrong_pieces.empty());
    // The chunks of the fourth segment on fail, as where the file is absent.
    if (!absent_fails) absent_fails = v.short_pieces;
    EXPECT_EQ(v.short_pieces, *absent_fails);
    EXPECT_GT(absent_fails->size(), 1u);
  }
  std::filesystem::remove_all(fourth);
}

TEST_F(EWToolImages, ReadsEveryByteOfWhatEwfacquireWrote) {
  struct Case {
    const char* name;
    const char* options;
    bool several;
  };
  const Case cases[] = {
      {"stored", "-f encase6 -c none", false},
      {"stored_split", "-f encase6 -c none -S 1048576", true},
      {"fast_split", "-f encase6 -c fast -S 1048576 -d sha1", true},
      {"best", "-f encase6 -c best -b 128", false},
      {"small_chunks", "-f encase6 -c fast -b 16 -S 1048576", true},
      {"encase5", "-f encase5 -c fast", false},
      {"linen6", "-f linen6 -c best -S 1048576", true},
      {"encase7", "-f encase7 -c best -S 1048576", true},
      {"ftk", "-f ftk -c fast", false},
      {"encase2", "-f encase2 -c fast", false},
      {"big_chunks", "-f encase6 -c fast -b 4096", false},
      {"smart", "-f smart -c none", false},
      {"smart_fast", "-f smart -c fast -S 1048576", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = Acquire(c.name, c.options);
    if (c.several) {
      EXPECT_GT(SegmentFiles(c.name), 1);
    }
    bool opened = false;
    const bool smart = std::string(c.options).find("smart") != std::string::npos;
    std::unique_ptr<TEWImageStream> image =
        smart ? OpenImage<TEWSImageStream>(first, &opened) : OpenImage(first, &opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(image->GetInitStatus(), 0u);
    EXPECT_EQ(image->Size(), static_cast<int64_t>(source.size()));
    EXPECT_EQ(image->TotalSectors(), static_cast<int64_t>(source.size() / 512));
    // Odd-sized reads cross chunk and segment boundaries.
    EXPECT_TRUE(ReadAll(*image, 100003) == source);
    EXPECT_TRUE(ReadAll(*image, 4096) == source);
    if (!smart) {
      EXPECT_EQ(image->Digests().md5, Md5Hex(source));
    }
    // The end: a read there delivers nothing.
    image->SetPosition(image->Size());
    uint8_t byte = 0;
    EXPECT_EQ(image->Read(&byte, 1), 0);
  }
}

TEST_F(EWToolImages, EveryFormatTheToolWritesReadsWhole) {
  // The original layout ("ewf", "smart") keeps the chunk data inside the table sections, with
  // no "sectors" section; the others keep it in "sectors" sections.
  const char* const formats[] = {"ewf",     "smart",   "ftk",     "encase2", "encase3",
                                 "encase4", "encase5", "encase6", "encase7", "encase7-v2",
                                 "linen5",  "linen6",  "linen7",  "ewfx"};
  for (const char* format : formats) {
    for (const char* compression : {"none", "fast"}) {
      for (const bool split : {false, true}) {
        const std::string name = std::string(format) + "_" + compression + (split ? "_split" : "");
        SCOPED_TRACE(name);
        const std::string first = Acquire(name, std::string("-f ") + format + " -c " + compression +
                                                    (split ? " -S 1048576" : ""));
        if (split) {
          EXPECT_GT(SegmentFiles(name), 1);
        }
        const bool smart = std::string(format) == "smart";
        bool opened = false;
        std::unique_ptr<TEWImageStream> image =
            smart ? OpenImage<TEWSImageStream>(first, &opened) : OpenImage(first, &opened);
        ASSERT_TRUE(opened);
        EXPECT_EQ(image->Size(), static_cast<int64_t>(source.size()));
        EXPECT_TRUE(ReadAll(*image, 65536) == source);
        // The last chunk on its own, from a fresh position.
        image->SetPosition(image->Size() - 1000);
        std::vector<uint8_t> tail(1000);
        ASSERT_EQ(image->Read(tail.data(), 1000), 1000);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), source.end() - 1000));
      }
    }
  }
}

TEST_F(EWToolImages, ReadsBackwardsAndAtRandomAcrossSegments) {
  const std::string first = Acquire("multi", "-f encase6 -c none -S 1048576 -b 64");
  ASSERT_GE(SegmentFiles("multi"), 3);
  auto image = OpenImage(first);
  ASSERT_EQ(image->GetInitStatus(), 0u);
  const int64_t c = image->BytesPerChunk();
  std::vector<int64_t> positions;
  for (int64_t p = image->Size() - 5000; p > 0; p -= 262139) positions.push_back(p);
  positions.push_back(0);
  positions.push_back(c - 1);
  positions.push_back(c);
  for (const int64_t p : positions) {
    SCOPED_TRACE(p);
    image->SetPosition(p);
    std::vector<uint8_t> got(5000);
    ASSERT_EQ(image->Read(got.data(), 5000), 5000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin() + p));
  }
}

TEST_F(EWToolImages, CaseInformationOfTheHeader) {
  const std::string first = Acquire("case",
                                    "-f encase6 -c best -C C-17 -D Laptop -E EV9 "
                                    "-e Smith -N Seized");
  const TEncaseInfo info = TEWImageStream::GetEncaseInfofromFile(first);
  EXPECT_EQ(info.CaseNo, "C-17");
  EXPECT_EQ(info.Description, "Laptop");
  EXPECT_EQ(info.EvidenceNo, "EV9");
  EXPECT_EQ(info.Examiner, "Smith");
  EXPECT_EQ(info.Note, "Seized");
  // The tool writes no "r" key.
  EXPECT_EQ(info.Compression, "Unknown");
  EXPECT_NE(info.ADate, 0);
  auto image = OpenImage(first);
  EXPECT_NE(image->HeaderInfo().find("C-17"), std::string::npos);
  EXPECT_NE(image->Header2Info().find("C-17"), std::string::npos);
}

TEST_F(EWToolImages, MissingMiddleSegmentEndsReadsWithoutZeros) {
  const std::string first = Acquire("gap", "-f encase6 -c none -S 1048576");
  ASSERT_GE(SegmentFiles("gap"), 4);
  std::filesystem::remove(Path("gap.E03"));
  auto image = OpenImage(first);
  ASSERT_EQ(image->GetInitStatus(), 0u);
  ASSERT_EQ(image->Segments().Count(), SegmentFiles("gap") + 1);
  EXPECT_TRUE(image->Segments()[2]->Status().Contains(ssMissing));
  // Segments 1 and 2 read normally; segment 4's offsets are unknown.
  const auto* second = static_cast<TEWFileImageSegment*>(image->Segments()[1]);
  const int64_t end_of_second =
      second->ByteOffset() + second->ChunkCount() * image->BytesPerChunk();
  const std::vector<uint8_t> got = ReadAll(*image, 65536);
  ASSERT_EQ(static_cast<int64_t>(got.size()), end_of_second);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));
  image->SetPosition(image->Size() - 10);
  uint8_t tail[10];
  EXPECT_EQ(image->Read(tail, 10), 0);
}

// A segment's chunks follow those of the segments before it: each file is placed by the
// number its header states, not by its name. Two renamed into each other's names read whole;
// one copied over the next is a second file saying it is segment 2, refused, and the number
// no file states is a missing segment: the read ends where the segments before it end, instead
// of giving the bytes of another part of the disk.
TEST_F(EWToolImages, EachSegmentFileIsPlacedByTheNumberItsHeaderStates) {
  const std::string first = Acquire("moved", "-f encase6 -c none -S 1048576");
  ASSERT_GE(SegmentFiles("moved"), 4);
  std::filesystem::copy_file(Path("moved.E02"), Path("second.bak"));
  std::filesystem::copy_file(Path("moved.E03"), Path("third.bak"));
  const auto place = [&](const char* from, const char* as) {
    std::filesystem::copy_file(Path(from), Path(as),
                               std::filesystem::copy_options::overwrite_existing);
  };
  {
    SCOPED_TRACE("swapped");
    place("third.bak", "moved.E02");
    place("second.bak", "moved.E03");
    auto image = OpenImage(first);
    ASSERT_EQ(image->GetInitStatus(), 0u);
    EXPECT_EQ(image->Segments()[1]->FileName(), Path("moved.E03"));
    EXPECT_EQ(image->Segments()[2]->FileName(), Path("moved.E02"));
    EXPECT_TRUE(ReadAll(*image, 65536) == source);
    EXPECT_EQ(image->RefusedSegment(), "");
  }
  {
    SCOPED_TRACE("the second copied over the third");
    place("second.bak", "moved.E02");
    place("second.bak", "moved.E03");
    auto image = OpenImage(first);
    ASSERT_EQ(image->GetInitStatus(), 0u);
    const std::vector<uint8_t> got = ReadAll(*image, 65536);
    EXPECT_TRUE(image->Segments()[2]->Status().Contains(ssMissing));
    EXPECT_EQ(image->RefusedSegment(),
              Sprintf("segment 3 (\"%s\") is missing: \"%s\" says it is segment 2",
                      Path("moved.E03").c_str(), Path("moved.E03").c_str()));
    const auto* before = static_cast<TEWFileImageSegment*>(image->Segments()[1]);
    const int64_t end = before->ByteOffset() + before->ChunkCount() * image->BytesPerChunk();
    ASSERT_EQ(static_cast<int64_t>(got.size()), end);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));
  }
  {
    SCOPED_TRACE("a copy of the last segment after it");
    place("third.bak", "moved.E03");
    const std::string last = Sprintf("moved.E%02d", SegmentFiles("moved"));
    const std::string after = Sprintf("moved.E%02d", SegmentFiles("moved") + 1);
    place(last.c_str(), after.c_str());
    auto image = OpenImage(first);
    EXPECT_TRUE(ReadAll(*image, 65536) == source);
    EXPECT_EQ(image->RefusedSegment(),
              Sprintf("segment file \"%s\" says it is segment %d, as \"%s\" does: it is not read",
                      Path(after).c_str(), SegmentFiles("moved") - 1, Path(last).c_str()));
    std::filesystem::remove(Path(after));
  }
  // Put back, the set reads whole again.
  place("second.bak", "moved.E02");
  EXPECT_TRUE(ReadAll(*OpenImage(first), 65536) == source);
}

// A table's entry count changed (its head's checksum mended or not) would place every chunk
// after it one chunk off. The table is held against its mirror "table2" and the sectors
// section it addresses: the copy that agrees is read, and where neither does the table is
// refused with the section and the two values, and the read ends before its chunks.
TEST_F(EWToolImages, ATableWhoseCountWasChangedIsReadFromItsMirrorOrRefused) {
  const std::string first = Acquire("count", "-f encase6 -c none -S 1048576");
  ASSERT_GE(SegmentFiles("count"), 4);
  const std::vector<uint8_t> second = ReadBytes(Path("count.E02"));
  const int64_t table = FindEWSection(second, "table");
  const int64_t mirror = FindEWSection(second, "table2");
  ASSERT_GT(table, 0);
  ASSERT_GT(mirror, table);
  const auto head_at = [](int64_t section) { return static_cast<size_t>(section) + 76; };
  const auto count_of = [&](int64_t section) {
    return static_cast<int64_t>(testing::GetLE(second, head_at(section), 4));
  };
  // Adds delta to the count in the head of the table at section; mends its checksum if asked.
  const auto change_count = [&](std::vector<uint8_t>& bytes, int64_t section, int64_t delta,
                                bool mend) {
    const size_t head = head_at(section);
    PutLE(bytes, head, static_cast<uint64_t>(count_of(section) + delta), 4);
    if (mend) PutLE(bytes, head + 20, EWAdler32(std::span(bytes).subspan(head, 20)), 4);
  };
  const int64_t chunks = count_of(table);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool refused;
    std::string reason;  // a part of the refused segment's reason
  };
  const Case cases[] = {
      {"count - 1, checksum mended",
       [&](std::vector<uint8_t>& b) { change_count(b, table, -1, true); },
       false,
       {}},
      {"count + 1, checksum mended",
       [&](std::vector<uint8_t>& b) { change_count(b, table, +1, true); },
       false,
       {}},
      {"count - 1, checksum left wrong",
       [&](std::vector<uint8_t>& b) { change_count(b, table, -1, false); },
       false,
       {}},
      {"only the mirror's count + 1",
       [&](std::vector<uint8_t>& b) { change_count(b, mirror, +1, true); },
       false,
       {}},
      {"a table that disagrees with its mirror only",
       [&](std::vector<uint8_t>& b) {
         // Entry 3 names entry 2's chunk: both copies agree with the sectors section, and the
         // checksum after the entries tells which copy was changed.
         const size_t entries = head_at(table) + 24;
         PutLE(b, entries + 8, testing::GetLE(b, entries + 4, 4), 4);
       },
       false,
       {}},
      {"both copies with one entry changed, each its own",
       [&](std::vector<uint8_t>& b) {
         for (const int64_t copy : {table, mirror}) {
           const size_t entries = head_at(copy) + 24;
           PutLE(b, entries + (copy == table ? 8 : 12), testing::GetLE(b, entries + 4, 4), 4);
         }
       },
       true, "the checksum after its"},
      {"count - 1 in both, checksums mended",
       [&](std::vector<uint8_t>& b) {
         change_count(b, table, -1, true);
         change_count(b, mirror, -1, true);
       },
       true, Sprintf("it names %d entries, and its last chunk", static_cast<int>(chunks - 1))},
      {"count + 1 in both, checksums mended",
       [&](std::vector<uint8_t>& b) {
         change_count(b, table, +1, true);
         change_count(b, mirror, +1, true);
       },
       true,
       Sprintf("it names %d entries, and the last places its chunk", static_cast<int>(chunks + 1))},
      {"count + 1 in both, checksums left wrong",
       [&](std::vector<uint8_t>& b) {
         change_count(b, table, +1, false);
         change_count(b, mirror, +1, false);
       },
       true, "its head's checksum is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = second;
    c.damage(bytes);
    WriteBytes(Path("count.E02"), bytes);
    auto image = OpenImage(first);
    ASSERT_EQ(image->GetInitStatus(), 0u) << image->OpenFailureReason();
    const std::vector<uint8_t> got = ReadAll(*image, 65536);
    if (!c.refused) {
      EXPECT_TRUE(got == source);
      EXPECT_EQ(image->RefusedSegment(), "");
      continue;
    }
    // What is read is the disk's own bytes up to the end of the first segment, and no read in
    // the refused table's chunks gives a byte; the volume's chunk count places the segments
    // after it, which read as the disk.
    const auto* one = static_cast<TEWFileImageSegment*>(image->Segments()[0]);
    ASSERT_EQ(static_cast<int64_t>(got.size()), one->ChunkCount() * image->BytesPerChunk());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));
    const int64_t third = static_cast<TEWFileImageSegment*>(image->Segments()[2])->ByteOffset();
    ASSERT_EQ(third, (one->ChunkCount() + chunks) * image->BytesPerChunk());
    for (const int64_t at :
         {static_cast<int64_t>(got.size()) + 40000, third - 100, image->Size() + 4096}) {
      uint8_t buffer[512];
      image->SetPosition(at);
      EXPECT_EQ(image->Read(buffer, sizeof buffer), 0) << at;
    }
    const std::vector<uint8_t> rest =
        testing::ReadRange(*image, third, static_cast<int64_t>(source.size()) - third);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), source.begin() + third, source.end()));
    EXPECT_EQ(static_cast<int64_t>(rest.size()), static_cast<int64_t>(source.size()) - third);
    const std::string refused = image->RefusedSegment();
    EXPECT_NE(refused.find(Sprintf("segment 2 (\"%s\") is refused: table at offset %d of",
                                   Path("count.E02").c_str(), static_cast<int>(table))),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
    // The image entry's status names it, opened afresh and from the records it keeps.
    TDriveDataEntImage entry;
    entry.SetImageName(first);
    for (int open = 0; open < 2; ++open) {
      ASSERT_NE(entry.RequestDriveStream(nullptr), nullptr);
      EXPECT_EQ(entry.LastOpenStatus().message,
                Sprintf("The image \"%s\" is open, but %s.", first.c_str(), refused.c_str()));
    }
  }
  WriteBytes(Path("count.E02"), second);
  EXPECT_TRUE(ReadAll(*OpenImage(first), 65536) == source);
}

// Compressed chunks of text are small: a count one short leaves the last chunk's run to the
// end of its sectors section within one chunk's bounds, though it holds the next chunk too.
// Changed in both copies, with the set's last segment gone (so the tables cannot be added up
// against the volume), the segment is refused instead of reading every later chunk as the one
// before; changed in the table only, the mirror is read.
TEST_F(EWToolImages, ACompressedTableOneShortIsRefusedOrReadFromItsMirror) {
  std::string text;
  for (uint32_t line = 0; text.size() < 6 * 1024 * 1024; ++line) {
    text += Sprintf("record %08x value %u name %c%c%c\n", line * 2654435761u, line * 40503u,
                    'a' + line % 26, 'a' + line / 26 % 26, 'a' + line / 676 % 26);
  }
  source.assign(text.begin(), text.begin() + 6 * 1024 * 1024);
  WriteBytes(Path("source.dd"), source);
  const std::string first = Acquire("short", "-f encase6 -c best -S 1048576");
  ASSERT_GE(SegmentFiles("short"), 3);
  const std::vector<uint8_t> second = ReadBytes(Path("short.E02"));
  const int64_t table = FindEWSection(second, "table");
  const int64_t mirror = FindEWSection(second, "table2");
  ASSERT_GT(table, 0);
  ASSERT_GT(mirror, table);
  const auto one_short = [](std::vector<uint8_t>& bytes, int64_t section) {
    const auto head = static_cast<size_t>(section) + 76;
    PutLE(bytes, head, testing::GetLE(bytes, head, 4) - 1, 4);
    PutLE(bytes, head + 20, EWAdler32(std::span(bytes).subspan(head, 20)), 4);
  };
  {
    SCOPED_TRACE("the table only");
    std::vector<uint8_t> bytes = second;
    one_short(bytes, table);
    WriteBytes(Path("short.E02"), bytes);
    auto image = OpenImage(first);
    EXPECT_TRUE(ReadAll(*image, 65536) == source);
    EXPECT_EQ(image->RefusedSegment(), "");
  }
  SCOPED_TRACE("both copies, the last segment gone");
  std::vector<uint8_t> bytes = second;
  one_short(bytes, table);
  one_short(bytes, mirror);
  WriteBytes(Path("short.E02"), bytes);
  std::filesystem::remove(Path(Sprintf("short.E%02d", SegmentFiles("short"))));
  auto image = OpenImage(first);
  ASSERT_EQ(image->GetInitStatus(), 0u) << image->OpenFailureReason();
  const std::vector<uint8_t> got = ReadAll(*image, 65536);
  const auto* one = static_cast<TEWFileImageSegment*>(image->Segments()[0]);
  ASSERT_EQ(static_cast<int64_t>(got.size()), one->ChunkCount() * image->BytesPerChunk());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));
  // The count changed shows first in the checksum after the entries, where a table has one.
  EXPECT_NE(image->RefusedSegment().find("the checksum after its"), std::string::npos)
      << image->RefusedSegment();
}

// Two tables in one sectors section, neither with a mirror: the first one's last chunk ends
// where the second's first begins, not at the section's end, and the set reads whole.
TEST_F(EWToolImages, TwoTablesOfOneSectorsSectionWithoutMirrorsReadWhole) {
  const std::string first = Acquire("halves", "-f encase6 -c none -S 1048576");
  ASSERT_GE(SegmentFiles("halves"), 3);
  std::vector<uint8_t> bytes = ReadBytes(Path("halves.E02"));
  const int64_t table = FindEWSection(bytes, "table");
  const int64_t mirror = FindEWSection(bytes, "table2");
  ASSERT_GT(table, 0);
  ASSERT_GT(mirror, table);
  const auto head = static_cast<size_t>(table) + 76;
  const auto count = static_cast<size_t>(testing::GetLE(bytes, head, 4));
  ASSERT_GT(count, 4u);
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < count; ++i)
    entries.push_back(static_cast<uint32_t>(testing::GetLE(bytes, head + 24 + 4 * i, 4)));
  // Writes entries into the table whose head is at at: count, checksums and all.
  const auto write = [&](size_t at, std::span<const uint32_t> part) {
    PutLE(bytes, at, part.size(), 4);
    PutLE(bytes, at + 20, EWAdler32(std::span(bytes).subspan(at, 20)), 4);
    for (size_t i = 0; i < part.size(); ++i) PutLE(bytes, at + 24 + 4 * i, part[i], 4);
    const size_t end = at + 24 + 4 * part.size();
    PutLE(bytes, end, EWAdler32(std::span(bytes).subspan(at + 24, 4 * part.size())), 4);
  };
  const size_t half = count / 2;
  write(head, std::span(entries).first(half));
  // The mirror becomes the second table: its type, and its section header's checksum.
  const auto second = static_cast<size_t>(mirror);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(second),
            bytes.begin() + static_cast<std::ptrdiff_t>(second + 16), 0);
  std::memcpy(bytes.data() + second, "table", 5);
  PutLE(bytes, second + 72, EWAdler32(std::span(bytes).subspan(second, 72)), 4);
  write(second + 76, std::span(entries).subspan(half));
  WriteBytes(Path("halves.E02"), bytes);
  auto image = OpenImage(first);
  EXPECT_TRUE(ReadAll(*image, 65536) == source);
  EXPECT_EQ(image->RefusedSegment(), "");
}

// The tables of a whole set name as many chunks as the volume section says the image holds;
// where they do not, some chunk would read as another, and the set is refused with both
// values.
TEST_F(EWToolImages, ASetWhoseTablesDoNotAddUpToTheVolumeIsRefused) {
  const std::string first = Acquire("total", "-f encase6 -c none -S 1048576");
  std::vector<uint8_t> bytes = ReadBytes(first);
  const int64_t volume = FindEWSection(bytes, "volume");
  ASSERT_GT(volume, 0);
  const size_t data = static_cast<size_t>(volume) + 76;
  const uint64_t chunks = testing::GetLE(bytes, data + 4, 4);
  PutLE(bytes, data + 4, chunks + 1, 4);
  PutLE(bytes, data + 1048, EWAdler32(std::span(bytes).subspan(data, 1048)), 4);
  WriteBytes(first, bytes);
  bool opened = true;
  auto image = OpenImage(first, &opened);
  EXPECT_FALSE(opened);
  EXPECT_EQ(image->GetInitStatus(), 11u);
  EXPECT_NE(image->OpenFailureReason().find(Sprintf("name %d chunks, its volume section %d",
                                                    static_cast<int>(chunks),
                                                    static_cast<int>(chunks + 1))),
            std::string::npos)
      << image->OpenFailureReason();
}

TEST_F(EWToolImages, ReadsWhatEwfexportReads) {
  if (!HaveTool("ewfexport")) GTEST_SKIP() << "ewfexport is not installed";
  const std::string first = Acquire("cross", "-f encase6 -c fast -S 1048576");
  ASSERT_TRUE(
      RunTool("ewfexport -u -q -f raw -t " + ShellQuote(Path("export")) + " " + ShellQuote(first)));
  const std::vector<uint8_t> exported = ReadBytes(Path("export.raw"));
  auto image = OpenImage(first);
  EXPECT_TRUE(ReadAll(*image, 65536) == exported);
}

// Damaged images, one change each to what ewfacquire wrote from a disk of 192 chunks of 32 KiB
// (a quarter zeros, half random bytes, a quarter text, every sector starting with its own
// number, so that a chunk read in another's place shows; compressed best it takes four
// segments of 1 MiB): every chunk reads as its own bytes or its read fails (the image entry's
// status naming the damage where the open finds it), and nothing is read past the size the
// image gives.
TEST_F(EWToolImages, EachDamagedImageGivesItsOwnBytesOrAFailedRead) {
  constexpr int64_t kChunk = 32768;
  source.assign(192 * kChunk, 0);
  const auto random = RandomBytes(96 * kChunk, 7);
  const auto text = TextBytes(48 * kChunk, 9);
  std::copy(random.begin(), random.end(), source.begin() + 48 * kChunk);
  std::copy(text.begin(), text.end(), source.begin() + 144 * kChunk);
  for (size_t sector = 0; sector < source.size() / 512; ++sector)
    PutLE(source, sector * 512, sector, 8);
  WriteBytes(Path("source.dd"), source);
  const auto head_of = [](const std::vector<uint8_t>& b, const char* type) {
    return static_cast<size_t>(FindEWSection(b, type)) + kEWSectionHeaderSize;
  };
  // The table head at head: its count changed by delta, its checksum mended if asked.
  const auto change_count = [](std::vector<uint8_t>& b, size_t head, int64_t delta, bool mend) {
    PutLE(b, head, testing::GetLE(b, head, 4) + static_cast<uint64_t>(delta), 4);
    if (mend) PutLE(b, head + 20, EWAdler32(std::span(b).subspan(head, 20)), 4);
  };
  // Entry 10 of the table whose head is at head names entry 9's chunk.
  const auto change_entry = [](std::vector<uint8_t>& b, size_t head) {
    PutLE(b, head + 24 + 40, testing::GetLE(b, head + 24 + 36, 4), 4);
  };
  // Both copies of the first table changed, each in its own entry (the table's entry 10 names
  // entry 9's chunk, the mirror's entry 21 entry 20's); the checksums after their entries
  // mended to the changed entries if asked.
  const auto change_both = [](std::vector<uint8_t>& b, bool mend) {
    for (const char* type : {"table", "table2"}) {
      const size_t head = static_cast<size_t>(FindEWSection(b, type)) + kEWSectionHeaderSize;
      const size_t entry = type == std::string("table") ? 10 : 21;
      PutLE(b, head + 24 + 4 * entry, testing::GetLE(b, head + 24 + 4 * (entry - 1), 4), 4);
      const size_t count = testing::GetLE(b, head, 4);
      if (mend) {
        PutLE(b, head + 24 + 4 * count, EWAdler32(std::span(b).subspan(head + 24, 4 * count)), 4);
      }
    }
  };
  // The set identifier of a file's volume record (its "volume" or "data" section) made 16
  // bytes of value, its checksum mended (ewfacquire leaves it zeros).
  const auto identify = [](std::vector<uint8_t>& b, uint8_t value) {
    const int64_t volume = FindEWSection(b, "volume");
    const auto data =
        static_cast<size_t>(volume >= 0 ? volume : FindEWSection(b, "data")) + kEWSectionHeaderSize;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(data + 64), 16, value);
    PutLE(b, data + 1048, EWAdler32(std::span(b).subspan(data, 1048)), 4);
  };
  std::string stem;  // the stem of the set being damaged
  // The failed chunks end with those of the changed file's first table.
  constexpr int64_t kFirstTableEnd = -1;
  // The failed chunks start after those of the set's first segment file.
  constexpr int64_t kFirstSegmentEnd = -2;
  // The segment file of the same name from another acquisition of the same disk.
  const auto acquired_again = [&](const char* options, const char* ext) {
    return [&, options, ext](std::vector<uint8_t>& b) {
      for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
        if (e.path().stem() == "again") std::filesystem::remove(e.path());
      }
      Acquire("again", options);
      b = ReadBytes(Path(std::string("again") + ext));
    };
  };
  struct Case {
    const char* what;
    const char* options;                                // ewfacquire's
    const char* changed;                                // the segment file changed (or removed)
    std::function<void(std::vector<uint8_t>&)> change;  // null: the file is removed
    int64_t failed_first, failed_end;                   // the chunks whose reads fail
    int64_t size;                                       // the size the image gives
    std::string status;                                 // a part of the entry's status; empty: none
    std::vector<std::string> logged = {};               // parts of a line the reads log
    const char* swapped = nullptr;  // with change null: the file that changed names with it
  };
  const Case cases[] = {
      // The refused table's chunks fail; the volume's count places the segments after it.
      {"S01: the second segment's table count 31 made 30, checksum mended",
       "-f smart -c none -S 1048576", ".s02",
       [&](std::vector<uint8_t>& b) { change_count(b, head_of(b, "table"), -1, true); }, 31, 62,
       192 * kChunk, "segment 2 (\""},
      {"S01: the second segment's table count 31 made 30, checksum left",
       "-f smart -c none -S 1048576", ".s02",
       [&](std::vector<uint8_t>& b) { change_count(b, head_of(b, "table"), -1, false); }, 31, 62,
       192 * kChunk, "segment 2 (\""},
      // The original layout's tables carry no checksum over their entries: the chunk whose
      // entry repeats the one before it fails, as does that one, left with no bytes.
      {"S01: the entry of chunk 100 made chunk 99's", "-f smart -c fast", ".s01",
       [&](std::vector<uint8_t>& b) {
         const size_t head = head_of(b, "table");
         PutLE(b, head + 24 + 400, testing::GetLE(b, head + 24 + 396, 4), 4);
       },
       99, 101, 192 * kChunk, ""},
      {"an entry of the first table changed, its mirror whole", "-f encase6 -c fast", ".E01",
       [&](std::vector<uint8_t>& b) { change_entry(b, head_of(b, "table")); }, 0, 0, 192 * kChunk,
       ""},
      {"an entry of the first table's mirror changed, the table whole", "-f encase6 -c fast",
       ".E01", [&](std::vector<uint8_t>& b) { change_entry(b, head_of(b, "table2")); }, 0, 0,
       192 * kChunk, ""},
      {"a byte of stored chunk 100 changed", "-f encase6 -c none", ".E01",
       [&](std::vector<uint8_t>& b) {
         const size_t head = head_of(b, "table");
         const uint64_t at = testing::GetLE(b, head + 8, 8) + testing::GetLE(b, head + 24 + 400, 4);
         b.at(at + 1000) ^= 0x5A;
       },
       100, 101, 192 * kChunk, ""},
      // A whole zlib stream of other bytes where chunk 9's was, its entry unchanged: the
      // stream ends inside the chunk's stored bytes and decodes to fewer bytes than a chunk.
      {"chunk 9 replaced by a zlib stream of 694 other bytes",
       "-f encase6 -c best",
       ".E01",
       [&](std::vector<uint8_t>& b) {
         const size_t entries = head_of(b, "table") + 24;
         const uint64_t start = testing::GetLE(b, entries + 36, 4) & 0x7FFFFFFF;
         const uint64_t end = testing::GetLE(b, entries + 40, 4) & 0x7FFFFFFF;
         const std::vector<uint8_t> stream =
             testing::ZLibCompress(std::vector<uint8_t>(694, 0xEE), 9);
         ASSERT_LE(stream.size(), end - start);
         const uint64_t at = testing::GetLE(b, entries - 24 + 8, 8) + start;
         std::copy(stream.begin(), stream.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
       },
       9,
       10,
       192 * kChunk,
       "",
       {"chunk 9 of the image", "decodes to 694 bytes, not its 32768"}},
      {"the volume's sector count lowered by 64, checksum mended", "-f encase6 -c none", ".E01",
       [&](std::vector<uint8_t>& b) {
         const size_t data = head_of(b, "volume");
         PutLE(b, data + 16, testing::GetLE(b, data + 16, 8) - 64, 8);
         PutLE(b, data + 1048, EWAdler32(std::span(b).subspan(data, 1048)), 4);
       },
       0, 0, 191 * kChunk, ""},
      {"the second segment file absent", "-f encase6 -c none -S 1048576", ".E02", nullptr, 31, 192,
       192 * kChunk, ".E02\") is missing"},
      // The set found ends with the sixth segment, whose last section is "next".
      {"the last segment file absent", "-f encase6 -c none -S 1048576", ".E07", nullptr, 186, 192,
       192 * kChunk, ".E07\") is missing: segment 6 ends with a \"next\" section"},
      // Named by the set's rule: its files are found ignoring case.
      {"the last S01 segment file absent", "-f smart -c none -S 1048576", ".s07", nullptr, 186, 192,
       192 * kChunk, ".S07\") is missing: segment 6 ends with a \"next\" section"},
      // Where the copies of a table differ, neither places its chunks; how many it holds is the
      // volume's count less what the other tables name, so the segments after it read.
      {"both copies of the first segment's table changed, each its own entry",
       "-f encase6 -c best -S 1048576", ".E01",
       [&](std::vector<uint8_t>& b) { change_both(b, false); }, 0, kFirstTableEnd, 192 * kChunk,
       "segment 1 (\""},
      {"both copies of the first segment's table changed, their checksums mended",
       "-f encase6 -c best -S 1048576", ".E01",
       [&](std::vector<uint8_t>& b) { change_both(b, true); }, 0, kFirstTableEnd, 192 * kChunk,
       "segment 1 (\""},
      // Each file is placed by the number its header states.
      {"the second and third segment files swapped by name",
       "-f encase6 -c best -S 1048576",
       ".E02",
       nullptr,
       0,
       0,
       192 * kChunk,
       "",
       {},
       ".E03"},
      // Segment 2 of a set acquired from another disk of 190 chunks, its sectors numbered on
      // from 1,000,000: its volume record is another set's.
      {"the second segment file another set's", "-f encase6 -c none -S 1048576", ".E02",
       [&](std::vector<uint8_t>& b) {
         std::vector<uint8_t> other(source.begin(), source.begin() + 190 * kChunk);
         for (size_t sector = 0; sector < other.size() / 512; ++sector)
           PutLE(other, sector * 512, 1000000 + sector, 8);
         WriteBytes(Path("source.dd"), other);
         Acquire("foreign", "-f encase6 -c none -S 1048576");
         b = ReadBytes(Path("foreign.E02"));
         WriteBytes(Path("source.dd"), source);
       },
       31, 192, 192 * kChunk, "belongs to another set"},
      // The second segment file of another acquisition of the same disk: only the set
      // identifiers tell the two apart.
      {"the second segment file another set's by its identifier", "-f encase6 -c none -S 1048576",
       ".E02",
       [&](std::vector<uint8_t>& b) {
         identify(b, 0xC3);
         std::vector<uint8_t> first = ReadBytes(Path(stem + ".E01"));
         identify(first, 0x5A);
         WriteBytes(Path(stem + ".E01"), first);
       },
       31, 192, 192 * kChunk, "set identifier c3c3"},
      // A volume record whose checksum fails was damaged, not written for another set: the
      // segments after it read.
      {"the first segment's compression level changed, its checksum left",
       "-f encase6 -c none -S 1048576", ".E01",
       [&](std::vector<uint8_t>& b) { b.at(head_of(b, "volume") + 52) = 1; }, 0, 0, 192 * kChunk,
       ""},
      {"the second segment's compression level changed, its checksum left",
       "-f encase6 -c none -S 1048576", ".E02",
       [&](std::vector<uint8_t>& b) { b.at(head_of(b, "data") + 52) = 1; }, 0, 0, 192 * kChunk, ""},
      // The same disk acquired again, compressed otherwise: its data section differs from the
      // set's volume section only in the compression level, and its chunks are other chunks.
      {"the second segment file of the same disk acquired compressed",
       "-f encase6 -c none -S 1048576", ".E02",
       acquired_again("-f encase6 -c fast -S 1048576", ".E02"), 31, 192, 192 * kChunk,
       "its data section names compression level 1, the set's 0"},
      {"the second segment file of the same disk acquired uncompressed",
       "-f encase6 -c fast -S 1048576", ".E02",
       acquired_again("-f encase6 -c none -S 1048576", ".E02"), kFirstSegmentEnd, 192, 192 * kChunk,
       "its data section names compression level 0, the set's 1"},
      // Acquired again with larger segments: the records agree, but the tables of the set
      // name more chunks than its volume section holds. Nothing of the set is read.
      {"the third segment file of the same disk acquired in larger segments",
       "-f encase6 -c none -S 1048576", ".E03",
       acquired_again("-f encase6 -c none -S 1572864", ".E03"), 0, 0, 0,
       "chunks, its volume section 192"},
      {"the third S01 segment file of the same disk acquired in larger segments",
       "-f smart -c none -S 1048576", ".s03", acquired_again("-f smart -c none -S 1572864", ".s03"),
       0, 0, 0, "chunks, its volume section 192"},
      // A last segment file cut where a section begins: every chunk reads, and the status
      // names the end of the set as missing.
      {"the last segment file cut after its table2 section", "-f encase6 -c none -S 1048576",
       ".E07",
       [&](std::vector<uint8_t>& b) { b.resize(static_cast<size_t>(FindEWSection(b, "hash"))); }, 0,
       0, 192 * kChunk,
       "ends without the \"done\" section that ends a set: the end of the set is missing, and "
       "with it the \"hash\" or \"digest\" section"},
      {"the only segment file cut after its table2 section", "-f encase6 -c best", ".E01",
       [&](std::vector<uint8_t>& b) { b.resize(static_cast<size_t>(FindEWSection(b, "hash"))); }, 0,
       0, 192 * kChunk, "the end of the set is missing, and with it the \"hash\""},
      {"the last segment file cut after its hash section", "-f encase6 -c none -S 1048576", ".E07",
       [&](std::vector<uint8_t>& b) { b.resize(static_cast<size_t>(FindEWSection(b, "done"))); }, 0,
       0, 192 * kChunk, "ends without the \"done\" section that ends a set"},
      {"the last S01 segment file cut before its done section", "-f smart -c none -S 1048576",
       ".s07",
       [&](std::vector<uint8_t>& b) { b.resize(static_cast<size_t>(FindEWSection(b, "done"))); }, 0,
       0, 192 * kChunk, "s07\""},
      // Every record of a set is a copy of the first: a file that names an identifier where
      // the first names zeros was written for another set.
      {"the second segment's set identifier set, the first's zeros",
       "-f encase6 -c none -S 1048576", ".E02", [&](std::vector<uint8_t>& b) { identify(b, 0xC3); },
       31, 192, 192 * kChunk, "set identifier c3c3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stem = "damaged" + std::to_string(++n);
    const std::string first = Acquire(stem, c.options);
    const std::string changed = Path(stem + c.changed);
    int64_t failed_end = c.failed_end;
    int64_t failed_first = c.failed_first;
    if (failed_first == kFirstSegmentEnd) {
      const std::vector<uint8_t> one = ReadBytes(first);
      failed_first = static_cast<int64_t>(testing::GetLE(one, head_of(one, "table"), 4));
    }
    if (c.change) {
      std::vector<uint8_t> bytes = ReadBytes(changed);
      if (failed_end == kFirstTableEnd) {
        failed_end = static_cast<int64_t>(testing::GetLE(bytes, head_of(bytes, "table"), 4));
      }
      c.change(bytes);
      WriteBytes(changed, bytes);
    } else if (c.swapped != nullptr) {
      ASSERT_EQ(SegmentFiles(stem), 4);
      std::filesystem::rename(changed, Path("swapping"));
      std::filesystem::rename(Path(stem + c.swapped), changed);
      std::filesystem::rename(Path("swapping"), Path(stem + c.swapped));
    } else {
      std::filesystem::remove(changed);
    }
    testing::TraceRecorder trace;
    if (c.size == 0) {
      // Nothing of the set is read: the open fails and the entry's status says why, opened
      // afresh, from the records the entry keeps, and keeping no more files open than the
      // fewest an image may (its segments' files are closed as others open).
      TDriveDataEntImage entry;
      entry.SetImageName(first);
      for (int open = 0; open < 2; ++open) {
        EXPECT_EQ(entry.RequestDriveStream(nullptr), nullptr) << open;
        EXPECT_NE(entry.LastOpenStatus().message.find(c.status), std::string::npos)
            << entry.LastOpenStatus().message;
      }
      const bool smart = std::string(c.options).find("smart") != std::string::npos;
      std::unique_ptr<TEWImageStream> image =
          smart ? CreateDataStream<TEWSImageStream>() : CreateDataStream<TEWImageStream>();
      image->SetMaxOpenSegments(kMinOpenSegmentFiles);
      EXPECT_FALSE(image->Open2(first, nullptr, true, true, false, nullptr));
      EXPECT_NE(image->OpenFailureReason().find(c.status), std::string::npos)
          << image->OpenFailureReason();
      continue;
    }
    testing::ExpectEntryReads(first, source, c.size, kChunk, failed_first, failed_end, c.status);
    testing::ExpectLogged(trace.Events(), c.logged);
  }
}

// ---- sets built from the format description ----

class EWBuiltImages : public ::testing::Test {
 protected:
  std::string Stem(const std::string& name) const { return (folder.path() / name).string(); }
  TempFolder folder;
};

TEST_F(EWBuiltImages, TenChunksInTwoSegmentsReadAcrossTheBoundary) {
  // 10 chunks of 32 KiB, 6 in the first segment and 4 in the second.
  const std::vector<uint8_t> data = MixedDisk(10 * 32768);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    EWBuildOptions o{.sectors_per_chunk = 64, .compress = compress, .chunks_per_segment = 6};
    const std::string first =
        WriteEWSegments(Stem(compress ? "z" : "s"), BuildEWSegments(data, o), false);
    auto image = OpenImage(first);
    ASSERT_EQ(image->GetInitStatus(), 0u);
    image->SetPosition(192 * 1024 - 100);
    std::vector<uint8_t> got(65536);
    ASSERT_EQ(image->Read(got.data(), 65536), 65536);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 192 * 1024 - 100));
  }
}

TEST_F(EWBuiltImages, EveryFirstSegmentKindNamesWhyItsSignatureIsRefused) {
  // E01, S01 and L01 segments check their signature alike: the open fails naming why.
  const std::vector<uint8_t> foreign = {'N', 'O', 'T', 'E', 'W', 'F', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> cut = {'E', 'V', 'F'};
  struct Case {
    const char* ext;
    const std::vector<uint8_t>* bytes;
    const char* reason;
  };
  const Case cases[] = {
      {".E01", &foreign, "not the signature"}, {".E01", &cut, "fewer than the 8-byte signature"},
      {".S01", &foreign, "not the signature"}, {".S01", &cut, "fewer than the 8-byte signature"},
      {".L01", &foreign, "not the signature"}, {".L01", &cut, "fewer than the 8-byte signature"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + c.reason);
    const std::string path = Stem("bad" + std::to_string(n++)) + c.ext;
    WriteBytes(path, *c.bytes);
    bool opened = true;
    std::unique_ptr<TEWImageStream> image;
    if (c.ext[1] == 'S')
      image = OpenImage<TEWSImageStream>(path, &opened);
    else if (c.ext[1] == 'L')
      image = OpenImage<TEWLImageStream>(path, &opened);
    else
      image = OpenImage(path, &opened);
    EXPECT_FALSE(opened);
    EXPECT_NE(image->OpenFailureReason().find(c.reason), std::string::npos)
        << image->OpenFailureReason();
  }
}

TEST_F(EWBuiltImages, OnlyTheCurrentTableKeepsItsEntries) {
  const std::vector<uint8_t> data = MixedDisk(12 * 512);
  const std::string first = WriteEWSegments(
      Stem("tables"), BuildEWSegments(data, {.sectors_per_chunk = 1, .chunks_per_segment = 6}),
      false);
  auto image = OpenImage(first);
  ASSERT_EQ(image->Segments().Count(), 2);
  auto table = [&](int32_t segment) {
    return static_cast<TEWFileImageSegment*>(image->Segments()[segment])->Tables()[0].get();
  };
  uint8_t byte = 0;
  for (const int64_t position : {int64_t{100}, int64_t{4000}, int64_t{200}, int64_t{6000}}) {
    SCOPED_TRACE(position);
    image->SetPosition(position);
    ASSERT_EQ(image->Read(&byte, 1), 1);
    EXPECT_EQ(byte, data[static_cast<size_t>(position)]);
    const int32_t current = position < 6 * 512 ? 0 : 1;
    EXPECT_TRUE(table(current)->Loaded());
    EXPECT_FALSE(table(1 - current)->Loaded());
    EXPECT_TRUE(table(1 - current)->SectorIndexes().empty());
  }
}

TEST_F(EWBuiltImages, HashAndDigestSections) {
  const std::vector<uint8_t> data = MixedDisk(8 * 512);
  const std::string sha1 = [&] {
    RunningDigest d(RunningDigest::Kind::kSHA1);
    d.Update(data.data(), data.size());
    return d.Hex();
  }();
  {
    // A digest without a hash sets both.
    const std::string first = WriteEWSegments(
        Stem("digest"), BuildEWSegments(data, {.sectors_per_chunk = 4, .digest = true}), false);
    auto image = OpenImage(first);
    EXPECT_EQ(image->Digests().md5, Md5Hex(data));
    EXPECT_EQ(image->Digests().sha1, sha1);
  }
  {
    // With a hash first, the hash section's MD5 stays: make the digest's MD5 differ.
    auto segments = BuildEWSegments(data, {.sectors_per_chunk = 4, .hash = true, .digest = true});
    const int64_t digest = FindEWSection(segments[0], "digest");
    ASSERT_GT(digest, 0);
    segments[0][static_cast<size_t>(digest) + kEWSectionHeaderSize] ^= 0xFF;
    auto image = OpenImage(WriteEWSegments(Stem("both"), segments, false));
    EXPECT_EQ(image->Digests().md5, Md5Hex(data));
    EXPECT_EQ(image->Digests().sha1, sha1);
  }
}

// A stored chunk whose bytes do not give the checksum after them fails its read, with or
// without a handler, which hears the chunk's number; the chunks before it read.
TEST_F(EWBuiltImages, StoredChunkWhoseChecksumFailsIsAFailedRead) {
  const std::vector<uint8_t> data = MixedDisk(4 * 1024);
  auto segments = BuildEWSegments(data, {.sectors_per_chunk = 2});
  // The checksum of chunk 2 sits 4 bytes after its 1024 bytes of data.
  const int64_t sectors = FindEWSection(segments[0], "sectors");
  segments[0][static_cast<size_t>(sectors) + kEWSectionHeaderSize + 1028 + 1024] ^= 1;
  const std::string first = WriteEWSegments(Stem("adler"), segments, false);
  for (const bool handler : {false, true}) {
    for (const int32_t piece : {4096, 1000}) {
      SCOPED_TRACE(piece);
      SCOPED_TRACE(handler);
      auto image = OpenImage(first);
      std::vector<std::string> messages;
      if (handler) {
        image->SetOnError([&](const std::string& text, const std::string&, int32_t severity) {
          messages.push_back(text);
          EXPECT_EQ(severity, 2);
        });
      }
      const std::vector<uint8_t> got = ReadAll(*image, piece);
      ASSERT_EQ(got.size(), 1024u);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      EXPECT_TRUE(testing::ReadOnceAt(*image, 1024, 1024).empty());
      // The chunk after it reads.
      EXPECT_TRUE(testing::ReadOnceAt(*image, 2048, 1024) ==
                  std::vector<uint8_t>(data.begin() + 2048, data.begin() + 3072));
      if (handler) {
        ASSERT_FALSE(messages.empty());
        for (const std::string& m : messages)
          EXPECT_EQ(m, std::string(ew_texts::kChunkAdler) + "2");
      }
    }
  }
}

TEST_F(EWBuiltImages, StoredChunkAtTheEndOfTheFileFailsUnlessItsWholeChecksumAgrees) {
  // Chunk 2 is moved to the end of the file with tail bytes after it (the entries' checksum
  // mended to match). With all 4 checksum bytes there it is found wrong; with fewer the end of
  // the file cuts the checksum off, as in a truncated segment. Either way the chunk's read
  // fails: never delivered unchecked. The table has no mirror, whose entry would disagree.
  const std::vector<uint8_t> data = MixedDisk(4 * 1024);
  for (const int64_t tail : {int64_t{5}, int64_t{4}, int64_t{3}, int64_t{0}}) {
    SCOPED_TRACE(tail);
    auto segments = BuildEWSegments(data, {.sectors_per_chunk = 2, .mirror = false});
    std::vector<uint8_t>& s = segments[0];
    const auto entries =
        static_cast<size_t>(FindEWSection(s, "table")) + kEWSectionHeaderSize + kEWTableHeaderSize;
    const int64_t start = static_cast<int64_t>(s.size()) - 1024 - tail;
    PutLE(s, entries + 4, static_cast<uint64_t>(start), 4);
    PutLE(s, entries + 16, EWAdler32(std::span(s).subspan(entries, 16)), 4);
    auto image = OpenImage(WriteEWSegments(Stem("tail"), segments, false));
    std::vector<std::string> messages;
    image->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { messages.push_back(text); });
    for (const int32_t piece : {4096, 1024}) {
      SCOPED_TRACE(piece);
      EXPECT_TRUE(ReadAll(*image, piece) ==
                  std::vector<uint8_t>(data.begin(), data.begin() + 1024));
      EXPECT_TRUE(testing::ReadOnceAt(*image, 1024, 1024).empty());
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], std::string(ew_texts::kChunkAdler) + "2");
  }
}

TEST_F(EWBuiltImages, S01WalkReadsEachSectionThroughItsType) {
  const std::vector<uint8_t> data = MixedDisk(8 * 512);
  const auto rename = [](std::vector<uint8_t>& s, const char* from, const char* to) {
    const int64_t at = FindEWSection(s, from);
    ASSERT_GE(at, 0);
    std::memset(s.data() + at, 0, 16);
    std::memcpy(s.data() + at, to, std::strlen(to));
    FixEWDescriptorChecksum(s, at);
  };
  struct Case {
    const char* name;
    void (*poke)(std::vector<uint8_t>& segment,
                 void (*rename)(std::vector<uint8_t>&, const char*, const char*));
    bool opens;
    bool header;  // the case text is read
    bool done;    // the segment is marked done
  };
  // A table naming no next section marks the segment corrupt: the set is refused.
  const Case cases[] = {
      {"as built", [](auto&, auto) {}, true, true, true},
      {"volume as disk", [](auto& s, auto r) { r(s, "volume", "disk"); }, true, true, true},
      {"header not read under another type", [](auto& s, auto r) { r(s, "header", "unused"); },
       true, false, true},
      {"done as next", [](auto& s, auto r) { r(s, "done", "next"); }, true, true, false},
      {"table naming no next section",
       [](auto& s, auto) {
         const int64_t at = FindEWSection(s, "table");
         PutLE(s, static_cast<size_t>(at) + 16, 0, 8);
         FixEWDescriptorChecksum(s, at);
       },
       false, true, false},
  };
  const char* const text = "1\nmain\nc\te\nX\tY\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments =
        BuildEWSegments(data, {.sectors_per_chunk = 2, .smart = true, .case_text = text});
    c.poke(segments[0], +rename);
    bool opened = false;
    auto image = OpenImage<TEWSImageStream>(WriteEWSegments(Stem("walk"), segments, true), &opened);
    ASSERT_EQ(opened, c.opens);
    if (!c.opens) {
      EXPECT_EQ(image->GetInitStatus(), ew_texts::kBadSignature);
      continue;
    }
    EXPECT_EQ(image->HeaderInfo(), c.header ? text : "");
    ASSERT_GE(image->Segments().Count(), 1);
    EXPECT_EQ(image->Segments()[0]->Status().Contains(ssDone), c.done);
    EXPECT_TRUE(ReadAll(*image, 4096) == data);
  }
}

TEST_F(EWBuiltImages, BrokenSetsAreRefusedAtOpen) {
  const std::vector<uint8_t> data = MixedDisk(8 * 512);
  struct Case {
    const char* name;
    void (*poke)(std::vector<uint8_t>& segment);
    uint32_t status;
  };
  const Case cases[] = {
      {"signature", [](std::vector<uint8_t>& s) { s[1] = 'X'; }, ew_texts::kBadSignature},
      {"fields end", [](std::vector<uint8_t>& s) { s[12] = 1; }, ew_texts::kBadSignature},
      {"cut in the file header", [](std::vector<uint8_t>& s) { s.resize(10); },
       ew_texts::kBadSignature},
      {"chunk size 0",
       [](std::vector<uint8_t>& s) {
         PutLE(s, static_cast<size_t>(FindEWSection(s, "volume")) + 76 + 8, 0, 4);
       },
       ew_texts::kBadSignature},
      {"largest sectors per chunk and bytes per sector",
       [](std::vector<uint8_t>& s) {
         const auto at = static_cast<size_t>(FindEWSection(s, "volume")) + 76;
         PutLE(s, at + 4, 0xFFFFFFFF, 4);
         PutLE(s, at + 8, 0xFFFFFFFF, 4);
         PutLE(s, at + 12, 0xFFFFFFFF, 4);
       },
       ew_texts::kBadSignature},
      {"chunk size above 128 MiB",
       [](std::vector<uint8_t>& s) {
         PutLE(s, static_cast<size_t>(FindEWSection(s, "volume")) + 76 + 8, 0x80000, 4);
       },
       ew_texts::kBadSignature},
      {"no volume section",
       [](std::vector<uint8_t>& s) {
         const auto at = static_cast<size_t>(FindEWSection(s, "volume"));
         std::memcpy(s.data() + at, "unused\0\0", 8);
         FixEWDescriptorChecksum(s, static_cast<int64_t>(at));
       },
       ew_texts::kBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = BuildEWSegments(data, {.sectors_per_chunk = 2});
    c.poke(segments[0]);
    bool opened = true;
    auto image = OpenImage(WriteEWSegments(Stem("broken"), segments, false), &opened);
    EXPECT_FALSE(opened);
    EXPECT_EQ(image->GetInitStatus(), c.status);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(image->Read(buffer.data(), 4096), 0);
  }
  bool opened = true;
  auto none = OpenImage(Stem("absent") + ".E01", &opened);
  EXPECT_FALSE(opened);
  EXPECT_EQ(none->GetInitStatus(), ew_texts::kNoSegments);
}

TEST_F(EWBuiltImages, RefusedOpenTellsATestModeHandlerAtSeverityTwo) {
  auto segments = BuildEWSegments(MixedDisk(8 * 512), {.sectors_per_chunk = 2});
  segments[0][1] = 'X';
  const std::string first = WriteEWSegments(Stem("refused"), segments, false);
  auto image = CreateDataStream<TEWImageStream>();
  std::vector<std::pair<std::string, int32_t>> notes;
  image->SetTestMode(true);
  image->SetOnError([&](const std::string& text, const std::string&, int32_t severity) {
    notes.emplace_back(text, severity);
  });
  EXPECT_FALSE(image->Open2(first, nullptr, true, true, false, nullptr));
  const std::string line =
      std::string(ew_texts::kBadInit) + std::to_string(ew_texts::kBadSignature);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, line);
  EXPECT_EQ(notes[0].second, 2);
}

TEST_F(EWBuiltImages, CraftedChainsAndCountsEndCleanly) {
  const std::vector<uint8_t> data = MixedDisk(16 * 512);
  struct Case {
    const char* name;
    bool smart;
    void (*poke)(std::vector<uint8_t>& segment);
    int64_t readable;  // bytes a whole read delivers
  };
  const Case cases[] = {
      // The table's descriptor points back to the volume descriptor: the walk stops there.
      {"E01 chain back to the start", false,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "table");
         PutLE(s, static_cast<size_t>(at) + 16, kEWFileHeaderSize, 8);
         FixEWDescriptorChecksum(s, at);
       },
       0},
      // A descriptor that names itself as the next.
      {"E01 self loop", false,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "sectors");
         PutLE(s, static_cast<size_t>(at) + 16, static_cast<uint64_t>(at), 8);
         FixEWDescriptorChecksum(s, at);
       },
       0},
      // A cycle of two: the table goes back to the volume, which leads to the table again.
      {"S01 cycle of two", true,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "table");
         PutLE(s, static_cast<size_t>(at) + 16, kEWFileHeaderSize, 8);
         FixEWDescriptorChecksum(s, at);
       },
       15 * 512},
      // Four billion entries in a table of a few hundred bytes.
      {"huge chunk count", false,
       [](std::vector<uint8_t>& s) {
         const auto at = static_cast<size_t>(FindEWSection(s, "table")) + kEWSectionHeaderSize;
         PutLE(s, at, 0xFFFFFFFF, 4);
         PutLE(s, at + 20, EWAdler32(std::span(s).subspan(at, 20)), 4);
       },
       0},
      // The changed entry no longer gives the checksum after the entries, and no mirror stands
      // for them: the table is refused.
      {"entries beyond the file", false,
       [](std::vector<uint8_t>& s) {
         const auto at = static_cast<size_t>(FindEWSection(s, "table")) + kEWSectionHeaderSize;
         PutLE(s, at + kEWTableHeaderSize + 4, 0x7FFFFFF0, 4);
       },
       0},
      {"cut inside the chunks", false, [](std::vector<uint8_t>& s) { s.resize(s.size() / 2); }, 0},
      // Sizes near 2^63 are no negative sizes: a size beyond the file is read up to the next
      // section, so the set reads whole.
      {"table size 2^63", false,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "table");
         PutLE(s, static_cast<size_t>(at) + 24, uint64_t{1} << 63, 8);
         FixEWDescriptorChecksum(s, at);
       },
       16 * 512},
      {"sectors size 2^64 - 1", false,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "sectors");
         PutLE(s, static_cast<size_t>(at) + 24, UINT64_MAX, 8);
         FixEWDescriptorChecksum(s, at);
       },
       16 * 512},
      {"S01 table size 2^63 - 1", true,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "table");
         PutLE(s, static_cast<size_t>(at) + 24, uint64_t{INT64_MAX}, 8);
         FixEWDescriptorChecksum(s, at);
       },
       16 * 512},
      // With four billion entries as well, the entries do not fit the section: nothing is
      // allocated for them and the table cannot be read.
      {"table size 2^63 and four billion entries", false,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "table");
         PutLE(s, static_cast<size_t>(at) + 24, uint64_t{1} << 63, 8);
         FixEWDescriptorChecksum(s, at);
         const auto head = static_cast<size_t>(at) + kEWSectionHeaderSize;
         PutLE(s, head, 0xFFFFFFFF, 4);
         PutLE(s, head + 20, EWAdler32(std::span(s).subspan(head, 20)), 4);
       },
       0},
      {"S01 four billion entries", true,
       [](std::vector<uint8_t>& s) {
         const auto head = static_cast<size_t>(FindEWSection(s, "table")) + kEWSectionHeaderSize;
         PutLE(s, head, 0xFFFFFFFF, 4);
         PutLE(s, head + 20, EWAdler32(std::span(s).subspan(head, 20)), 4);
       },
       0},
      {"base offset near 2^64", false,
       [](std::vector<uint8_t>& s) {
         const auto head = static_cast<size_t>(FindEWSection(s, "table")) + kEWSectionHeaderSize;
         PutLE(s, head + 8, UINT64_MAX - 16, 8);
         PutLE(s, head + 20, EWAdler32(std::span(s).subspan(head, 20)), 4);
       },
       0},
      // Size 0 and the lowest Int64 as the next descriptor: no arithmetic on it may overflow.
      {"size 0 before the start of the file", false,
       [](std::vector<uint8_t>& s) {
         const int64_t at = FindEWSection(s, "sectors");
         PutLE(s, static_cast<size_t>(at) + 16, uint64_t{1} << 63, 8);
         PutLE(s, static_cast<size_t>(at) + 24, 0, 8);
         FixEWDescriptorChecksum(s, at);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a mirror of the table, which would stand for a table poked here.
    auto segments =
        BuildEWSegments(data, {.sectors_per_chunk = 1, .smart = c.smart, .mirror = false});
    c.poke(segments[0]);
    const std::string first = WriteEWSegments(Stem("crafted"), segments, c.smart);
    std::unique_ptr<TEWImageStream> image =
        c.smart ? OpenImage<TEWSImageStream>(first) : OpenImage(first);
    const std::vector<uint8_t> got = ReadAll(*image, 4096, static_cast<int64_t>(data.size()));
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.readable);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    std::filesystem::remove(first);
  }
}

TEST_F(EWBuiltImages, CaseSearchStepsOnlyForward) {
  // The header comes after a pair of sections whose sizes lead back and forth.
  const std::vector<uint8_t> data = MixedDisk(4 * 512);
  auto segments =
      BuildEWSegments(data, {.sectors_per_chunk = 1, .case_text = "1\nmain\nc\te\nX\tY\n\n"});
  std::vector<uint8_t>& s = segments[0];
  const int64_t header = FindEWSection(s, "header");
  ASSERT_EQ(header, kEWFileHeaderSize);
  // The header first: found. Then renamed, the search steps on to "volume", whose size is
  // made to lead back to the start.
  EXPECT_EQ(TEWImageStream::GetEncaseInfofromFile(WriteEWSegments(Stem("found"), segments, false))
                .Examiner,
            "Y");
  std::memcpy(s.data() + header, "unused\0\0", 8);
  const int64_t volume = FindEWSection(s, "volume");
  PutLE(s, static_cast<size_t>(volume) + 24, static_cast<uint64_t>(kEWFileHeaderSize - volume), 8);
  const TEncaseInfo info =
      TEWImageStream::GetEncaseInfofromFile(WriteEWSegments(Stem("loop"), segments, false));
  EXPECT_TRUE(info.Examiner.empty());
}

TEST_F(EWBuiltImages, SectionSizeZeroIsTakenFromTheNextDescriptor) {
  const std::vector<uint8_t> data = MixedDisk(4 * 512);
  auto segments = BuildEWSegments(data, {.sectors_per_chunk = 1});
  const int64_t at = FindEWSection(segments[0], "table");
  PutLE(segments[0], static_cast<size_t>(at) + 24, 0, 8);
  FixEWDescriptorChecksum(segments[0], at);
  auto image = OpenImage(WriteEWSegments(Stem("zero"), segments, false));
  EXPECT_TRUE(ReadAll(*image, 4096) == data);
}

TEST_F(EWBuiltImages, ThousandsOfSegmentsOpenWithoutNesting) {
  // One chunk per segment: opening the last segment works out every offset before it.
  constexpr int32_t kSegments = 3000;
  const std::vector<uint8_t> data = MixedDisk(kSegments * 512);
  const auto segments = BuildEWSegments(data, {.sectors_per_chunk = 1, .chunks_per_segment = 1});
  ASSERT_EQ(static_cast<int32_t>(segments.size()), kSegments);
  auto image = OpenImage(WriteEWSegments(Stem("many"), segments, false));
  ASSERT_EQ(image->GetInitStatus(), 0u);
  ASSERT_EQ(image->Segments().Count(), kSegments);
  EXPECT_LE(image->OpenSegmentCount(), image->MaxOpenSegments());
  image->SetPosition(image->Size() - 700);
  std::vector<uint8_t> got(700);
  ASSERT_EQ(image->Read(got.data(), 700), 700);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.end() - 700));
  EXPECT_TRUE(ReadAll(*image, 65536) == data);
}

TEST_F(EWBuiltImages, TestModeListsADescriptorWithoutTypeInDetail) {
  const std::vector<uint8_t> data = MixedDisk(4 * 512);
  auto segments = BuildEWSegments(data, {.sectors_per_chunk = 1});
  const int64_t table = FindEWSection(segments[0], "table");
  ASSERT_GT(table, 0);
  std::fill_n(segments[0].begin() + table, 16, uint8_t{0});
  FixEWDescriptorChecksum(segments[0], table);
  auto image = OpenImage(WriteEWSegments(Stem("notype"), segments, false));
  auto* segment = static_cast<TEWFileImageSegment*>(image->Segments()[0]);
  std::vector<std::string> notes;
  segment->SetOnErrorSeg(
      [&](const std::string& msg, const std::string&, int32_t) { notes.push_back(msg); });
  segment->SetTestModeSeg(true);
  segment->AfterOpen(true);
  EXPECT_EQ(segment->ErrorCodeSeg(), static_cast<int32_t>(ew_texts::kFileCorrupt));
  const std::string at = std::to_string(table);
  for (const std::string& expected : {ew_texts::kShortTypeHead + at,
                                      std::string(ew_texts::kShortTypeBytes) + std::string(32, '0'),
                                      ew_texts::kInvalidSection + at}) {
    EXPECT_NE(std::find(notes.begin(), notes.end(), expected), notes.end()) << expected;
  }
}

TEST_F(EWBuiltImages, ThePasswordNeverReachesTheHandler) {
  const std::string text =
      "1\nmain\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\tr\n"
      "7\t2\tdisk\tKim\tnone\t6.1\tLinux\t2026 2 30 10 0 0\t1765000000\tHunter2Secret\tb\n\n";
  const std::vector<uint8_t> data = MixedDisk(4 * 512);
  const std::string first = WriteEWSegments(
      Stem("secret"), BuildEWSegments(data, {.sectors_per_chunk = 1, .case_text = text.c_str()}),
      false);
  const TEncaseInfo info = TEWImageStream::GetEncaseInfofromFile(first);
  EXPECT_EQ(info.Password, "Hunter2Secret");
  EXPECT_EQ(info.ADate, 0);  // 30 February is no date
  EXPECT_NE(info.SystemDate, 0);
  EXPECT_EQ(info.Compression, "Best");
  auto image = CreateDataStream<TEWImageStream>();
  std::vector<std::string> messages;
  image->SetOnError([&](const std::string& msg, const std::string& file, int32_t) {
    messages.push_back(msg + file);
  });
  image->SetTestMode(true);
  EXPECT_EQ(image->TestStream(first), 0u);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), std::string(ew_texts::kInitOK) + first);
  for (const std::string& m : messages) EXPECT_EQ(m.find("Hunter2Secret"), std::string::npos);

  // The segment's own test-mode listing shows the case text without the password.
  auto listed = CreateDataStream<TEWImageStream>();
  ASSERT_TRUE(listed->Open2(first, nullptr, true, true, false, nullptr));
  auto* segment = static_cast<TEWFileImageSegment*>(listed->Segments()[0]);
  std::vector<std::string> notes;
  segment->SetOnErrorSeg(
      [&](const std::string& msg, const std::string&, int32_t) { notes.push_back(msg); });
  segment->SetTestModeSeg(true);
  segment->AfterOpen(true);
  bool header_listed = false;
  for (const std::string& n : notes) {
    EXPECT_EQ(n.find("Hunter2Secret"), std::string::npos);
    header_listed = header_listed || n.rfind("Header = ", 0) == 0;
  }
  EXPECT_TRUE(header_listed);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "ReadVolumeSection BytesPerSector = 512"),
            notes.end());
  EXPECT_EQ(CaseTextWithoutPassword("1\nmain\nc\tp\tr\n7\tpw\tb\r\n\n"),
            "1\nmain\nc\tp\tr\n7\t\tb\r\n\n");
}

// ---- the format layer ----

TEST(EWFormat, SegmentExtensions) {
  struct Case {
    char first;
    int32_t number;
    const char* ext;
  };
  for (const Case c : {Case{'E', 1, ".E01"}, Case{'E', 2, ".E02"}, Case{'E', 99, ".E99"},
                       Case{'E', 100, ".EAA"}, Case{'E', 101, ".EAB"}, Case{'E', 126, ".EBA"},
                       Case{'E', 14971, ".ZZZ"}, Case{'S', 1, ".S01"}, Case{'L', 42, ".L42"},
                       Case{'S', 100, ".SAA"}, Case{'S', 14971, ".hZZ"}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(EWSegmentExtension(c.first, c.number), c.ext);
  }
}

TEST(EWFormat, DiscoveryAllowsOneGap) {
  struct Case {
    std::vector<int32_t> files;
    std::vector<std::pair<int32_t, bool>> expected;
  };
  const Case cases[] = {
      {{1, 2, 4}, {{1, true}, {2, true}, {3, false}, {4, true}}},
      {{1, 2, 5}, {{1, true}, {2, true}}},
      {{2, 3}, {{1, false}, {2, true}, {3, true}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const auto set = DiscoverSegments(
        [&](int32_t n) { return std::find(c.files.begin(), c.files.end(), n) != c.files.end(); });
    std::vector<std::pair<int32_t, bool>> got;
    for (const auto& s : set) got.emplace_back(s.number, s.present);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(EWFormat, ChunkExtentsOfATable) {
  // Chunk 8000h; entries 0, 80008004h, 8100h from 1000h; the sectors end at 10100h.
  const std::vector<uint32_t> entries = {0, 0x80008004, 0x8100};
  const int64_t file_size = 0x20000;
  const auto one = LocateChunkExtent(entries, 1, 0x1000, 0x10100, 0x8000, file_size);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->start, 0x1000);
  EXPECT_EQ(one->size, 0x8000u);
  EXPECT_FALSE(one->compressed);
  const auto two = LocateChunkExtent(entries, 2, 0x1000, 0x10100, 0x8000, file_size);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->start, 0x9004);
  EXPECT_EQ(two->size, 0x9100u - 0x9004u);
  EXPECT_TRUE(two->compressed);
  const auto three = LocateChunkExtent(entries, 3, 0x1000, 0x10100, 0x8000, file_size);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->start, 0x9100);
  EXPECT_EQ(three->size, 0x6FFCu);
  // Outside the table, past the file, or running backwards: no extent.
  EXPECT_FALSE(LocateChunkExtent(entries, 4, 0x1000, 0x10100, 0x8000, file_size));
  EXPECT_FALSE(LocateChunkExtent(entries, 1, 0x1000, 0x10100, 0x8000, 0x2000));
  EXPECT_FALSE(LocateChunkExtent(entries, 3, 0x1000, 0x9000, 0x8000, file_size));
}

TEST(EWFormat, DescriptorWithSizeZero) {
  const auto bytes = EncodeSectionDescriptor("Sectors", 200, 0);
  const auto d = DecodeSectionDescriptor(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "sectors");
  EXPECT_TRUE(d->crc_ok);
  EXPECT_EQ(d->next, 200);
  EXPECT_EQ(d->size, 0);
  EXPECT_FALSE(DecodeSectionDescriptor(std::span(bytes).first(75)));
}

TEST(EWFormat, CaseTextKeysEscapesAndDates) {
  const std::string text =
      "3\nmain\nc\tr\ta\tm\n"
      "A\x01"
      "B1\tz\tone\x03two\t1970 1 2 0 0 0\n";
  const TEncaseInfo info = ParseCaseText(std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(info.CaseNo, "A\nB1");
  EXPECT_EQ(info.Description, "one\ttwo");
  EXPECT_EQ(info.Compression, "Unknown");
  EXPECT_EQ(info.ADate, 25570.0);  // 1970-01-02 counted from 1899-12-30
  EXPECT_EQ(UnescapeCaseText("\x04\x05\x06"
                             "456"),
            std::string("\x01\x02\x03"
                        "456"));
  EXPECT_EQ(ConvertDate("0"), 0);
  EXPECT_EQ(ConvertDate("12x"), 0);
  EXPECT_EQ(ConvertDate("2024 2 30 0 0 0"), 0);
  EXPECT_EQ(ConvertDate("2024  2 0 0 0"), 0);  // an empty part is 0: month 0
  EXPECT_NE(ConvertDate("2024 2 29"), 0);
}

}  // namespace
}  // namespace ds
