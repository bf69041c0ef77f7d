/*
 * Tests the EWF writer in two ways. Hand-built segments are written through the segment writer to
 * check section descriptors, the error section's entries and tree-text escaping. Whole E01, S01
 * and L01 sets are written with WriteWithEWWriters, reopened with the matching image stream and
 * compared byte for byte, along with the case examiner and the logical tree. ewfverify and
 * ewfexport also run, but only when they are installed. WrittenSegment gives each hand-built test
 * segment 1 on a new file, with its writer created before the segment is opened.
 */
#include "images/ewf/EWWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "foundation/streams/Streams.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWLImageStream.h"
#include "tests/images/support/EWWriteDriver.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::EWWriteOptions;
using testing::HaveTool;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteWithEWWriters;

// A segment with a writer on a new file.
struct WrittenSegment {
  // Builds segment 1 through the image's own segment class, passing the raw image pointer, then
  // creates the writer and opens the file in that order.
  explicit WrittenSegment(const std::string& path) {
    segment = image->GetSegmentClass()(image.get(), 1, path);
    segment->CreateWriter();
    segment->Open();
  }
  TEWFileImageSegmentWriter& Writer() {
    return *static_cast<TEWFileImageSegmentWriter*>(segment->Writer());
  }
  TStream& Stream() { return *segment->Stream(); }
  // Declared before segment, so it is destroyed after it: members are destroyed in reverse order,
  // and the segment was given image.get().
  std::unique_ptr<TEWImageStream> image = CreateDataStream<TEWImageStream>();
  std::unique_ptr<TFileImageSegment> segment;
};

TEST(EWWriter, DescriptorsAreCompletedWhenTheNextSectionStarts) {
  TempFolder folder;
  const std::string path = (folder.path() / "chain.E01").string();
  {
    WrittenSegment w(path);
    ASSERT_NE(w.segment->Stream(), nullptr);
    w.Stream().SetSize(0);
    ASSERT_TRUE(w.Writer().WriteFileHeaderSignature());
    // The signature plus these 5 bytes put the first section header at offset 13, where the first
    // case decodes it.
    w.Stream().WriteBuffer("\x01\x01\x00\x00\x00", 5);
    w.Writer().WriteSectionHeader("header");
    // Zero padding so the volume section starts at exactly 300; the header descriptor then reads
    // next 300 and size 300 - 13 = 287.
    const std::vector<uint8_t> gap(300 - w.Stream().Position(), 0);
    w.Stream().WriteBuffer(gap.data(), static_cast<int32_t>(gap.size()));
    w.Writer().WriteSectionHeader("volume");
    // The volume section spans 76 header bytes plus 1052 data bytes: 300 + 1128 = 1428, where the
    // done section begins.
    const std::vector<uint8_t> volume(kEWVolumeHeaderSize, 0);
    w.Stream().WriteBuffer(volume.data(), static_cast<int32_t>(volume.size()));
    w.Writer().WriteSectionHeader("done");
    w.segment->Close();
  }
  const std::vector<uint8_t> bytes = ReadBytes(path);
  struct Case {
    size_t at;
    const char* type;
    int64_t next, size;
  };
  // The done section has no section after it, so it points at itself (next 1428), and its size is
  // only its 76-byte header.
  for (const Case c : {Case{13, "header", 300, 287}, Case{300, "volume", 1428, 1128},
                       Case{1428, "done", 1428, 76}}) {
    SCOPED_TRACE(c.type);
    const auto d = DecodeSectionDescriptor(std::span(bytes).subspan(c.at));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->next, c.next);
    EXPECT_EQ(d->size, c.size);
    EXPECT_TRUE(d->crc_ok);
  }
}

TEST(EWWriter, ErrorSectionAndTreeEscapes) {
  TempFolder folder;
  const std::string path = (folder.path() / "errors.E01").string();
  {
    WrittenSegment w(path);
    w.Stream().SetSize(0);
    w.Writer().WriteFileHeaderSignature();
    w.Stream().WriteBuffer("\x01\x01\x00\x00\x00", 5);
    // Bad range {100, 108} is stored as first sector 100 and count 108 - 100 = 8, which the two
    // entry bytes below check.
    w.image->Writing().bad_blocks.push_back({100, 108});
    w.Writer().WriteErrorSection();
    w.Writer().WriteSectionHeader("done");
    w.segment->Close();
  }
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // The error section's data starts right after its section header, which follows the 13 leading
  // bytes.
  const size_t head = 13 + kEWSectionHeaderSize;
  ASSERT_GE(bytes.size(), head + kEWError2HeadSize + 12);
  EXPECT_EQ(bytes[head], 1);  // one entry
  const size_t entry = head + kEWError2HeadSize;
  EXPECT_EQ(bytes[entry], 100);
  EXPECT_EQ(bytes[entry + 4], 8);
  // A tab inside a tree value becomes 0x03, and UnescapeCaseText turns it back.
  EXPECT_EQ(EscapeTreeValue("a\tb"),
            "a\x03"
            "b");
  EXPECT_EQ(UnescapeCaseText(EscapeTreeValue("a\tb")), "a\tb");
  EXPECT_EQ(EscapeTreeValue("x\ny\nz\x01\x07"), "x y\x01z\x04 ");
}

class EWWrittenImages : public ::testing::Test {
 protected:
  std::string Stem(const std::string& name) const { return (folder.path() / name).string(); }
  TempFolder folder;
  // 3 MiB plus 9 sectors: with 64-sector (32 KiB) chunks that is 96 full chunks and a partial
  // 97th.
  const std::vector<uint8_t> data = MixedDiskData(3 * 1024 * 1024 + 512 * 9, 5);
  // Tab-separated case text whose examiner field, Kim, is checked again after reading back.
  const std::string case_text =
      "1\nmain\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\tr\n7\t2\tdisk\tKim\tnone\t1\tLinux\t"
      "2026 1 2 3 4 5\t2026 1 2 3 4 5\t0\tb\n\n";
};

TEST_F(EWWrittenImages, E01SetsPassEwfverifyAndReadBackByteExact) {
  struct Case {
    const char* name;
    TCompression compression;
    uint32_t spc, per_segment;
  };
  // With 20 chunks per segment, the fast case's 97 chunks spread over several segment files.
  for (const Case c : {Case{"stored", cmpNo, 64, 0}, Case{"fast", cmpFast, 64, 20},
                       Case{"best", cmpBest, 32, 0}}) {
    SCOPED_TRACE(c.name);
    EWWriteOptions o;
    o.compression = c.compression;
    o.sectors_per_chunk = c.spc;
    o.chunks_per_segment = c.per_segment;
    o.case_text = case_text;
    // An empty path is treated as a failed write.
    const std::string first = WriteWithEWWriters(Stem(c.name), data, o);
    ASSERT_FALSE(first.empty());
    auto image = CreateDataStream<TEWImageStream>();
    ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
    EXPECT_TRUE(ReadAll(*image) == data);
    EXPECT_EQ(TEWImageStream::GetEncaseInfofromFile(first).Examiner, "Kim");
    // The external tools are optional; without them only the in-process read-back is checked.
    if (HaveTool("ewfverify")) {
      EXPECT_TRUE(RunTool("ewfverify -q " + ShellQuote(first)));
    }
    if (HaveTool("ewfexport")) {
      const std::string raw = Stem(std::string(c.name) + "_export");
      ASSERT_TRUE(
          RunTool("ewfexport -u -q -f raw -t " + ShellQuote(raw) + " " + ShellQuote(first)));
      EXPECT_TRUE(ReadBytes(raw + ".raw") == data);
    }
  }
}

TEST_F(EWWrittenImages, S01SetsReadBack) {
  EWWriteOptions o;
  o.member = 'S';
  o.compression = cmpFast;
  o.chunks_per_segment = 30;
  o.case_text = case_text;
  const std::string first = WriteWithEWWriters(Stem("smart"), data, o);
  auto image = CreateDataStream<TEWSImageStream>();
  ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
  // Several segments confirm the 30-chunk cap split the set.
  EXPECT_GT(image->Segments().Count(), 1);
  EXPECT_TRUE(ReadAll(*image) == data);
}

TEST_F(EWWrittenImages, L01SetsListTheirTree) {
  // A whole number of 256 KiB blocks: the L01 digests cover the data padded to them.
  const std::vector<uint8_t> logical_data = MixedDiskData(3 * 1024 * 1024, 6);
  EWWriteOptions o;
  o.member = 'L';
  o.compression = cmpBest;
  o.chunks_per_segment = 40;
  // The tree's image size must equal the data length, which Size() is checked against after
  // opening.
  o.tree.image_size = static_cast<int64_t>(logical_data.size());
  EWLTreeEntry folder_entry;
  folder_entry.folder = true;
  folder_entry.name = "docs";
  folder_entry.children = 1;
  folder_entry.extent_start = 0;
  folder_entry.extent_size = 1;
  EWLTreeEntry file;
  // The tab in the name goes through the tree escaping and must come back unchanged by name
  // lookup.
  file.name = "notes\ttab.txt";
  file.size = 5000;
  // The file's extent starts 0x4000 (16384) bytes into the data and covers its 5000 bytes.
  file.extent_start = 0x4000;
  file.extent_size = 5000;
  file.written = 1700000000;
  file.attributes = 0x21;
  o.tree.entry_text = EWLEntryLines(folder_entry) + EWLEntryLines(file);
  o.tree.top_level = 1;
  o.tree.drive = "C:";
  const std::string first = WriteWithEWWriters(Stem("logical"), logical_data, o);
  auto image = CreateDataStream<TEWLImageStream>();
  std::vector<std::string> notes;
  // Collects every error message; none while opening shows the tree's stored MD5 agreed with its
  // text.
  image->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { notes.push_back(text); });
  ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
  EXPECT_TRUE(notes.empty());  // the tree's MD5 matches its text
  EXPECT_EQ(image->Size(), static_cast<int64_t>(logical_data.size()));
  TListOfEntries entries;
  image->ReadLogicalFileSystem(nullptr, &entries, nullptr);
  // Three entries: the LogicalEntries root, the docs folder and the file inside it.
  ASSERT_EQ(entries.Count(), 3);
  TDataEntry* read_back = entries.FindEntryByName("notes\ttab.txt", false);
  ASSERT_NE(read_back, nullptr);
  EXPECT_EQ(read_back->LogicalSize(), 5000);
  EXPECT_EQ(read_back->Attributes(), 0x21);
  EXPECT_EQ(read_back->DataParent(), entries.FindEntryByName("docs", false));
  EXPECT_EQ(entries.FindEntryByName("docs", false)->DataParent(),
            entries.FindEntryByName("LogicalEntries", false));
  EXPECT_TRUE(ReadAll(*image) == logical_data);
  // The list's items are freed here, since they are not freed automatically when the list goes out
  // of scope.
  entries.ClearAndFreeItems();
  if (HaveTool("ewfverify")) {
    EXPECT_TRUE(RunTool("ewfverify -q " + ShellQuote(first)));
  }
}

}  // namespace
}  // namespace ds
