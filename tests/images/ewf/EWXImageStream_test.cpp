#include "images/ewf/EWXImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "images/compression/PL_bzip2.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/RunningDigest.h"
#include "images/core/SegmentFiles.h"
#include "images/entries/DrvMan_Image.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/EWXBuilder.h"
#include "tests/images/support/EntryReads.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::BuildEWXSegments;
using testing::EWXBuildOptions;
using testing::FindEWXLink;
using testing::PutLE;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;
using testing::WriteEWXSegments;

// Zeros, random bytes and text, with a run of one repeated 8-byte value.
std::vector<uint8_t> Disk(size_t size) {
  std::vector<uint8_t> data = MixedDiskData(size, 11);
  for (size_t i = 0; i < 4096 && i < size; ++i) data[i] = static_cast<uint8_t>(1 + i % 8);
  return data;
}

class EWXImages : public ::testing::Test {
 protected:
  std::string Stem(const std::string& name) const { return (folder.path() / name).string(); }
  TempFolder folder;
};

TEST_F(EWXImages, ReadsEveryByteOfEachChunkKind) {
  const std::vector<uint8_t> data = Disk(96 * 512);
  struct Case {
    const char* name;
    EWXBuildOptions options;
  };
  const Case cases[] = {
      {"zlib", {.sectors_per_chunk = 4}},
      {"bzip2", {.sectors_per_chunk = 4, .engine = 2}},
      {"stored", {.sectors_per_chunk = 8, .compress = false}},
      {"checksums", {.sectors_per_chunk = 8, .compress = false, .checksum = true}},
      {"split", {.sectors_per_chunk = 2, .chunks_per_segment = 7}},
      {"split_bzip2", {.sectors_per_chunk = 2, .engine = 2, .chunks_per_segment = 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first =
        WriteEWXSegments(Stem(c.name), BuildEWXSegments(data, c.options), false);
    auto image = CreateDataStream<TEWXImageStream>();
    ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
    EXPECT_EQ(image->Size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(image->BytesPerChunk(), c.options.sectors_per_chunk * 512);
    EXPECT_TRUE(ReadAll(*image, 7777, image->Size() + 100) == data);  // and nothing after the end
    RunningDigest md5(RunningDigest::Kind::kMD5);
    md5.Update(data.data(), data.size());
    EXPECT_EQ(image->Digests().md5, md5.Hex());
    EXPECT_EQ(image->CaseInfo().Examiner, "Kim");
    EXPECT_NE(image->CaseInfo().TargetTime, 0);
    EXPECT_EQ(image->DevInfo().DeviceSerialNumber, "SN-1");
    EXPECT_TRUE(image->DevInfo().Physical);
  }
}

// A middle segment, opened only when a read reaches it, whose own device and case records
// name another chunk size (one of 4 GiB among them) changes nothing: the chunk size the open
// checked stays, and every byte reads as written, whatever the order of the reads.
TEST_F(EWXImages, AMiddleSegmentCannotChangeTheChunkSize) {
  const std::vector<uint8_t> data = Disk(96 * 512);
  for (const uint32_t middle : {4u, 8388608u}) {
    SCOPED_TRACE(middle);
    const EWXBuildOptions options{.sectors_per_chunk = 2,
                                  .patterns = false,
                                  .chunks_per_segment = 8,
                                  .middle_sectors_per_chunk = middle};
    const std::string first = WriteEWXSegments(Stem("middle" + std::to_string(middle)),
                                               BuildEWXSegments(data, options), false);
    auto image = CreateDataStream<TEWXImageStream>();
    ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
    std::vector<uint8_t> part(4096);
    image->SetPosition(40 * 512);  // in a middle segment: it opens now
    ASSERT_EQ(image->Read(part.data(), 4096), 4096);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 40 * 512));
    EXPECT_EQ(image->BytesPerChunk(), 2 * 512);
    EXPECT_EQ(image->Size(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadAll(*image, 7777, image->Size() + 100) == data);
  }
}

TEST_F(EWXImages, GeometryAndSegmentNames) {
  const std::vector<uint8_t> data = Disk(2048 * 512);
  const std::string first =
      WriteEWXSegments(Stem("geo"), BuildEWXSegments(data, {.sectors_per_chunk = 64}), false);
  auto image = CreateDataStream<TEWXImageStream>();
  ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
  EXPECT_EQ(image->BytesPerChunk(), 32768);
  EXPECT_EQ(image->Size(), 1048576);
  EXPECT_EQ(image->RecommendedBufferSize(), 32768u);
  EXPECT_EQ(NameOfPath(image->GetSegmentFileName(2)), "geo.Ex02");
  EXPECT_EQ(NameOfPath(image->GetSegmentFileName(100)), "geo.ExAA");
}

TEST_F(EWXImages, WithoutBZip2OnlyBZip2SetsAreRefused) {
  const std::vector<uint8_t> data = Disk(16 * 512);
  const std::string zlib =
      WriteEWXSegments(Stem("z"), BuildEWXSegments(data, {.sectors_per_chunk = 4}), false);
  const std::string bzip2 = WriteEWXSegments(
      Stem("b"), BuildEWXSegments(data, {.sectors_per_chunk = 4, .engine = 2}), false);
  SetBZip2MissingForTests(true);
  auto with_zlib = CreateDataStream<TEWXImageStream>();
  const bool zlib_opened = with_zlib->Open2(zlib, nullptr, true, true, false, nullptr);
  auto with_bzip2 = CreateDataStream<TEWXImageStream>();
  const bool bzip2_opened = with_bzip2->Open2(bzip2, nullptr, true, true, false, nullptr);
  SetBZip2MissingForTests(false);
  EXPECT_TRUE(zlib_opened);
  EXPECT_TRUE(ReadAll(*with_zlib, 7777, with_zlib->Size() + 100) == data);
  EXPECT_FALSE(bzip2_opened);
  EXPECT_EQ(with_bzip2->GetInitStatus(), 1114u);
}

// A set whose middle segment alone was written with bzip2: the open looks only at the first
// and the last segment, so without the decoder the set opens, and a read ends at the first
// chunk of that segment instead of delivering anything in its place.
TEST_F(EWXImages, WithoutBZip2AMiddleBZip2SegmentEndsTheReadThere) {
  const std::vector<uint8_t> data = Disk(48 * 1024);
  // Every chunk compressed: pattern chunks would read without a decoder.
  auto segments =
      BuildEWXSegments(data, {.sectors_per_chunk = 2, .patterns = false, .chunks_per_segment = 12});
  const auto bzip2 = BuildEWXSegments(
      data, {.sectors_per_chunk = 2, .engine = 2, .patterns = false, .chunks_per_segment = 12});
  ASSERT_EQ(segments.size(), 4u);
  segments[1] = bzip2[1];
  const std::string first = WriteEWXSegments(Stem("mixed"), segments, false);
  const int64_t segment_bytes = 12 * 1024;
  {
    auto image = CreateDataStream<TEWXImageStream>();
    ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
    EXPECT_TRUE(ReadAll(*image, 7777, image->Size() + 100) == data);
  }
  SetBZip2MissingForTests(true);
  auto image = CreateDataStream<TEWXImageStream>();
  const bool opened = image->Open2(first, nullptr, true, true, false, nullptr);
  const std::vector<uint8_t> got = ReadAll(*image, 7777, image->Size() + 100);
  std::vector<uint8_t> inside(1000);
  image->SetPosition(segment_bytes + 500);
  const int32_t inside_read = image->Read(inside.data(), 1000);
  std::vector<uint8_t> after(1000);
  image->SetPosition(2 * segment_bytes + 500);
  const int32_t after_read = image->Read(after.data(), 1000);
  SetBZip2MissingForTests(false);
  ASSERT_TRUE(opened);
  ASSERT_EQ(static_cast<int64_t>(got.size()), segment_bytes);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_EQ(inside_read, 0);
  ASSERT_EQ(after_read, 1000);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), data.begin() + 2 * segment_bytes + 500));
}

TEST_F(EWXImages, TestImageReportsEachStep) {
  const std::vector<uint8_t> data = Disk(16 * 512);
  const std::string first = WriteEWXSegments(
      Stem("test"), BuildEWXSegments(data, {.sectors_per_chunk = 2, .chunks_per_segment = 3}),
      false);
  auto image = CreateDataStream<TEWXImageStream>();
  EXPECT_EQ(image->TestImage(first), 1u);  // nothing to report to
  std::vector<std::string> messages;
  image->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { messages.push_back(text); });
  EXPECT_EQ(image->TestImage(first), 0u);
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "Inherited Open OK.");
  // The segments report their own opening in between.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Number LX segments = 3"), messages.end());
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "Opening segment: " + Stem("test") + ".Ex02"),
      messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "X01 Header = OK"), messages.end());
  // Each link record is listed with the label of its tag.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Device Information"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Sector Table"), messages.end());
  EXPECT_NE(
      std::find_if(messages.begin(), messages.end(),
                   [](const std::string& m) { return m.starts_with("Section: Position = "); }),
      messages.end());
  EXPECT_EQ(messages.back(), "INIT OK.");
}

TEST_F(EWXImages, UncoveredPositionsFailTheirReadsUpToTheSize) {
  const std::vector<uint8_t> data = Disk(32 * 512);
  auto segments = BuildEWXSegments(data, {.sectors_per_chunk = 2, .chunks_per_segment = 4});
  ASSERT_EQ(segments.size(), 4u);
  // Segment 3 goes missing: a read ends at its 4 chunks; the rest reads as written, and
  // nothing past the size.
  const std::string first = WriteEWXSegments(Stem("gap"), segments, false);
  std::filesystem::remove(Stem("gap") + ".Ex03");
  auto image = CreateDataStream<TEWXImageStream>();
  ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
  const std::vector<uint8_t> got = ReadAll(*image, 7777, image->Size() + 100);
  ASSERT_EQ(got.size(), 16u * 512);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_TRUE(testing::ReadOnceAt(*image, 20 * 512, 512).empty());
  const std::vector<uint8_t> after = testing::ReadRange(*image, 24 * 512, 8 * 512 + 100);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), data.begin() + 24 * 512, data.end()));
}

// Damaged sets of 192 chunks of 32 KiB in three segments of 72, 72 and 48 chunks, one change
// each: a chunk no table places, or whose segment is missing or broken, fails its read instead
// of reading as zeros, and the image entry's status names the segment. The logical set's tree
// lies in its last segment.
TEST_F(EWXImages, EachDamagedSetGivesItsOwnBytesOrAFailedRead) {
  constexpr int64_t kChunk = 32768;
  const std::vector<uint8_t> data = Disk(192 * kChunk);
  const EWXBuildOptions options{.sectors_per_chunk = 64, .chunks_per_segment = 72};
  struct Case {
    const char* what;
    std::function<void(std::vector<std::vector<uint8_t>>&)> change;
    const char* absent;                    // the extension of the segment file removed; null: none
    int64_t failed_first, failed_end;      // the chunks whose reads fail
    std::string status;                    // a part of the entry's status; empty: none
    bool logical = false;                  // an Lx01 set
    bool stored = false;                   // chunks stored, each with its checksum after it
    std::vector<std::string> logged = {};  // parts of a line the reads log
  };
  const std::string tree =
      "5\nrec\ntb\tcl\tn\n6291456\t\t\n\nentry\n1\t1\np\tn\tls\tbe\n0\t1\n1\tLogicalEntries\t\t\n"
      "0\t0\n\tfile.bin\t100\t1 10 64\n";
  // Each segment's set identifier made 16 bytes of its value (0 leaves the zeros the builder
  // writes).
  const auto identify = [](std::vector<std::vector<uint8_t>>& s,
                           const std::vector<uint8_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) std::fill_n(s[i].begin() + 16, 16, values[i]);
  };
  const Case cases[] = {
      {"the second segment absent", [](auto&) {}, ".Ex02", 72, 144, ".Ex02\") is missing"},
      // The set found ends with the second segment, whose last section is "next".
      {"the last segment absent", [](auto&) {}, ".Ex03", 144, 192,
       ".Ex03\") is missing: segment 2 ends with a \"next\" section"},
      {"the last segment of a logical set absent", [](auto&) {}, ".Lx03", 144, 192,
       ".Lx03\") is missing: segment 2 ends with a \"next\" section", true},
      {"the second segment cut in half", [](auto& s) { s[1].resize(s[1].size() / 2); }, nullptr, 72,
       144, "segment 2 (\""},
      {"the second segment's last link record names itself",
       [](auto& s) { PutLE(s[1], s[1].size() - 64 + 8, s[1].size() - 64, 8); }, nullptr, 72, 144,
       "names the one before it"},
      // The head's count one short: its checksum tells, and none of the table's chunks is read.
      {"the last table one entry short",
       [](auto& s) {
         const auto link = static_cast<size_t>(FindEWXLink(s[2], kEWXTagSectorTable));
         const size_t count_at = link - 16 - 16 * 48 - 32 + 8;
         PutLE(s[2], count_at, 47, 4);
       },
       nullptr, 144, 192, "its head's checksum is"},
      // One entry's flags all ones (unknown bits and a pattern fill): the table's checksum tells,
      // and the table's chunks fail; with its checksums written again, only that chunk fails.
      {"an entry's flags all ones",
       [](auto& s) {
         const auto link = static_cast<size_t>(FindEWXLink(s[1], kEWXTagSectorTable));
         PutLE(s[1], link - 16 - 16 * 72 + 31 * 16 + 12, 0xFFFFFFFF, 4);
       },
       nullptr, 72, 144, "the checksum after its 72 entries is"},
      {"an entry's flags all ones, the table sealed again",
       [](auto& s) {
         const auto link = static_cast<size_t>(FindEWXLink(s[1], kEWXTagSectorTable));
         PutLE(s[1], link - 16 - 16 * 72 + 31 * 16 + 12, 0xFFFFFFFF, 4);
         testing::SealEWXTables(s[1]);
       },
       nullptr,
       72 + 31,
       72 + 32,
       "",
       false,
       false,
       {"chunk 103 of the image", "its flags ffffffff hold bits fffffff8"}},
      // A table's head names another first chunk: no chunk it names can be trusted.
      {"a table's first chunk changed",
       [](auto& s) {
         const auto link = static_cast<size_t>(FindEWXLink(s[1], kEWXTagSectorTable));
         PutLE(s[1], link - 16 - 16 * 72 - 32, 0, 8);
       },
       nullptr, 72, 144, "its head's checksum is"},
      {"a byte of stored chunk 100 changed, its checksum after it",
       [](auto& s) {
         // Chunk 100 is entry 29 of the second segment's table.
         const int64_t link = FindEWXLink(s[1], kEWXTagSectorTable);
         ByteReader r(s[1]);
         const auto table = static_cast<size_t>(
             link - static_cast<int64_t>(r.LE64(static_cast<size_t>(link) + 16)));
         const size_t entry = table + kEWXTableHeaderSize + 28 * 16;
         ASSERT_EQ(r.LE32(entry + 12), kEWXEntryChecksum);
         s[1].at(r.LE64(entry) + 1000) ^= 0x5A;
       },
       nullptr,
       100,
       101,
       "",
       false,
       true,
       {"chunk 100 of the image", "carries checksum"}},
      // The last file cut before its "Done" record: its chain ends in the record before, every
      // chunk reads, and the status names the end of the set as missing.
      {"the last segment cut before its Done record",
       [](auto& s) { s[2].resize(s[2].size() - 64); }, nullptr, 0, 0,
       ".Ex03\") ends without the \"Done\" section that ends a set"},
      {"the last segment of a logical set cut before its Done record",
       [](auto& s) { s[2].resize(s[2].size() - 64); }, nullptr, 0, 0,
       ".Lx03\") ends without the \"Done\" section that ends a set", true},
      // Each file is placed by the number its header states.
      {"the second and third segment files swapped by name", [](auto& s) { std::swap(s[1], s[2]); },
       nullptr, 0, 0, ""},
      // A segment written for another image in the set's place: its geometry fits, its set
      // identifier does not.
      {"the second segment file another set's by its identifier",
       [&](auto& s) {
         identify(s, {0x5A, 0xC3, 0x5A});
       },
       nullptr, 72, 144, ".Ex02\" belongs to another set: its set identifier is c3c3"},
      // Zeros are compared as any identifier: the second and the third differ from the first.
      {"the second segment's identifier zeros, the third another set's",
       [&](auto& s) {
         identify(s, {0x5A, 0, 0xC3});
       },
       nullptr, 72, 192, ".Lx02\" belongs to another set: its set identifier is 0000", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EWXBuildOptions o = options;
    o.logical = c.logical;
    if (c.logical) o.tree_text = tree.c_str();
    if (c.stored) {
      o.compress = false;
      o.checksum = true;
    }
    auto segments = BuildEWXSegments(data, o);
    ASSERT_EQ(segments.size(), 3u);
    c.change(segments);
    const std::string stem = Stem("damaged" + std::to_string(++n));
    const std::string first = WriteEWXSegments(stem, segments, c.logical);
    if (c.absent != nullptr) std::filesystem::remove(stem + c.absent);
    testing::TraceRecorder trace;
    testing::ExpectEntryReads(first, data, 192 * kChunk, kChunk, c.failed_first, c.failed_end,
                              c.status);
    testing::ExpectLogged(trace.Events(), c.logged);
  }
}

// Reads that jump between segments and between the tables of a segment: to the last segment,
// back to the first, to the middle, then down the image and at random. Each read is compared
// with the disk; a table walk that turns the wrong way or stops early reads zeros instead.
TEST_F(EWXImages, ReadsBackwardsAndAtRandomAcrossSegmentsAndTables) {
  const std::vector<uint8_t> data = Disk(96 * 1024);
  struct Case {
    const char* name;
    EWXBuildOptions options;
  };
  // 96 chunks of 1 KiB: 8 segments of 12 chunks, each in 3 tables of 4.
  const Case cases[] = {
      {"zlib", {.sectors_per_chunk = 2, .chunks_per_segment = 12, .chunks_per_table = 4}},
      {"stored",
       {.sectors_per_chunk = 2,
        .compress = false,
        .checksum = true,
        .chunks_per_segment = 12,
        .chunks_per_table = 4}},
      {"bzip2",
       {.sectors_per_chunk = 2, .engine = 2, .chunks_per_segment = 12, .chunks_per_table = 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segments = BuildEWXSegments(data, c.options);
    ASSERT_EQ(segments.size(), 8u);
    const std::string first = WriteEWXSegments(Stem(c.name), segments, false);
    auto image = CreateDataStream<TEWXImageStream>();
    ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
    ASSERT_EQ(image->Size(), static_cast<int64_t>(data.size()));
    // The open reads every segment, so that a broken one is named before a read meets it.
    for (TFileImageSegment* segment : image->Segments()) EXPECT_TRUE(segment->IsOpen());

    const int64_t segment_bytes = 12 * 1024;
    std::vector<int64_t> positions = {7 * segment_bytes + 5000, 100, 4 * segment_bytes - 700,
                                      3 * segment_bytes + 4096 + 17};
    for (int64_t p = image->Size() - 3000; p > 0; p -= 7919) positions.push_back(p);
    std::mt19937 rng(5);
    for (int i = 0; i < 60; ++i)
      positions.push_back(static_cast<int64_t>(rng() % (data.size() - 1)));
    for (const int64_t p : positions) {
      SCOPED_TRACE(p);
      const int64_t want = std::min<int64_t>(3000, image->Size() - p);
      std::vector<uint8_t> got(static_cast<size_t>(want));
      image->SetPosition(p);
      ASSERT_EQ(image->Read(got.data(), static_cast<int32_t>(want)), want);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + p));
    }
  }
}

// The caller's list of segment files names the set: its files carry names of their own, and
// the files next to the first that the naming rule would take belong to another image.
TEST_F(EWXImages, AnExplicitSegmentListNamesTheSet) {
  const std::vector<uint8_t> data = Disk(48 * 1024);
  const std::vector<uint8_t> other = MixedDiskData(48 * 1024, 99);
  const EWXBuildOptions options{
      .sectors_per_chunk = 2, .chunks_per_segment = 12, .chunks_per_table = 4};
  const auto segments = BuildEWXSegments(data, options);
  ASSERT_EQ(segments.size(), 4u);
  // Segments 2 to 4 of another image stand where the rule looks.
  WriteEWXSegments(Stem("case"), BuildEWXSegments(other, options), false);
  std::filesystem::create_directory(folder.path() / "more");
  const std::vector<std::string> names = {Stem("case.Ex01"), Stem("more/second part.bin"),
                                          Stem("third.dat"), Stem("more/LAST")};
  for (size_t i = 0; i < names.size(); ++i) WriteBytes(names[i], segments[i]);

  auto image = CreateDataStream<TEWXImageStream>();
  image->SetFileList(names);
  ASSERT_TRUE(image->Open2(names[0], nullptr, true, true, false, nullptr));
  ASSERT_EQ(image->Segments().Count(), 4);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(image->Segments()[i]->FileName(), names[i]);
  EXPECT_EQ(image->Size(), static_cast<int64_t>(data.size()));
  // Backwards from the end, then the whole image from the start.
  for (int64_t p = image->Size() - 1500; p > 0; p -= 5003) {
    SCOPED_TRACE(p);
    std::vector<uint8_t> got(1500);
    image->SetPosition(p);
    ASSERT_EQ(image->Read(got.data(), 1500), 1500);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + p));
  }
  EXPECT_TRUE(ReadAll(*image, 7777, image->Size() + 100) == data);
  RunningDigest md5(RunningDigest::Kind::kMD5);
  md5.Update(data.data(), data.size());
  EXPECT_EQ(image->Digests().md5, md5.Hex());

  // Without the list the rule's files make the other image.
  auto by_rule = CreateDataStream<TEWXImageStream>();
  ASSERT_TRUE(by_rule->Open2(names[0], nullptr, true, true, false, nullptr));
  const std::vector<uint8_t> mixed = ReadAll(*by_rule, 7777, by_rule->Size());
  ASSERT_EQ(mixed.size(), data.size());
  EXPECT_TRUE(std::equal(mixed.begin() + 12 * 1024, mixed.end(), other.begin() + 12 * 1024));
}

TEST_F(EWXImages, CraftedRecordsEndCleanly) {
  const std::vector<uint8_t> data = Disk(16 * 512);
  struct Case {
    const char* name;
    void (*poke)(std::vector<uint8_t>& s);
    bool opens;
    size_t readable;
  };
  const Case cases[] = {
      // The last record names itself as the one before: the walk must not read it for ever.
      {"record names itself",
       [](std::vector<uint8_t>& s) { PutLE(s, s.size() - 64 + 8, s.size() - 64, 8); }, false, 0},
      {"record inside its own section",
       [](std::vector<uint8_t>& s) { PutLE(s, s.size() - 64 + 8, s.size() - 100, 8); }, false, 0},
      {"section larger than its offset",
       [](std::vector<uint8_t>& s) { PutLE(s, s.size() - 64 + 16, s.size(), 8); }, false, 0},
      {"bad signature", [](std::vector<uint8_t>& s) { s[3] = 'X'; }, false, 0},
      // A checksum chunk of 2 bytes: the read ends there instead of asking for 4 GiB.
      {"checksum size below 4",
       [](std::vector<uint8_t>& s) {
         const auto table = static_cast<size_t>(FindEWXLink(s, kEWXTagSectorTable));
         const size_t entries = table - 16 - 16 * 16;
         PutLE(s, entries + 8, 2, 4);
         PutLE(s, entries + 12, 2, 4);
         testing::SealEWXTables(s);
       },
       true, 0},
      // A key section is read through and set aside: the set still opens and reads.
      {"key section",
       [](std::vector<uint8_t>& s) {
         PutLE(s, static_cast<size_t>(FindEWXLink(s, kEWXTagMD5)), kEWXTagEncryption, 4);
       },
       true, 16 * 512},
      // The table names more entries than its section holds: its entries' checksum cannot be
      // found, and none of its chunks is read (the set opens).
      {"entry count beyond the section",
       [](std::vector<uint8_t>& s) {
         const auto table = static_cast<size_t>(FindEWXLink(s, kEWXTagSectorTable));
         PutLE(s, table - 16 - 16 * 16 - 32 + 8, 0xFFFFFFF0, 4);
         testing::SealEWXTables(s);
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments =
        BuildEWXSegments(data, {.sectors_per_chunk = 1, .compress = false, .patterns = false});
    c.poke(segments[0]);
    const std::string first = WriteEWXSegments(Stem("crafted"), segments, false);
    auto image = CreateDataStream<TEWXImageStream>();
    EXPECT_EQ(image->Open2(first, nullptr, true, true, false, nullptr), c.opens);
    const std::vector<uint8_t> got = ReadAll(*image, 7777, image->Size() + 100);
    EXPECT_EQ(got.size(), c.readable);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  }
}

// Every byte of a table section (head, entries, their checksum) of an Ex01 and of an Lx01 set
// changed in turn, to all ones and to its complement: the set opens or not, and every
// piece it reads is its own bytes or a failed read, never other bytes. Where the change breaks
// the head's or the entries' checksum, the status names the table.
TEST_F(EWXImages, EveryChangedTableByteGivesTheChunksOwnBytesOrAFailedRead) {
  constexpr size_t kChunk = 512;
  constexpr size_t kChunks = 12;
  std::vector<uint8_t> data = Disk(kChunks * kChunk);
  // A pattern chunk (the first), stored and compressed chunks.
  for (const bool logical : {false, true}) {
    for (const bool compress : {true, false}) {
      SCOPED_TRACE(Sprintf("%s, %s", logical ? "Lx01" : "Ex01", compress ? "zlib" : "stored"));
      const std::string tree =
          "5\nrec\ntb\tcl\tn\n6144\t\t\n\nentry\n1\t1\np\tn\tls\tbe\n0\t1\n1\tLogicalEntries"
          "\t\t\n0\t0\n\tfile.bin\t100\t1 10 64\n";
      EWXBuildOptions o{.sectors_per_chunk = 1, .compress = compress, .checksum = !compress};
      o.logical = logical;
      if (logical) o.tree_text = tree.c_str();
      const std::vector<uint8_t> whole = BuildEWXSegments(data, o)[0];
      const int64_t link = FindEWXLink(whole, kEWXTagSectorTable);
      ASSERT_GT(link, 0);
      const int64_t section = static_cast<int64_t>(ByteReader(whole).LE64(link + 16));
      ASSERT_EQ(section, kEWXTableHeaderSize + 16 * int64_t{kChunks} + 16);
      int64_t opened = 0, refused = 0, failed = 0;
      for (int64_t at = link - section; at < link; ++at) {
        for (const bool all_ones : {true, false}) {
          std::vector<uint8_t> s = whole;
          const auto i = static_cast<size_t>(at);
          const uint8_t before = s[i];
          s[i] = all_ones ? 0xFF : static_cast<uint8_t>(~before);
          if (s[i] == before) continue;
          SCOPED_TRACE(Sprintf("byte %lld of the table to %02x", static_cast<long long>(at), s[i]));
          const std::string first = WriteEWXSegments(Stem("sweep"), {s}, logical);
          TDriveDataEntImage entry;
          entry.SetImageName(first);
          std::unique_ptr<TDataStream> image = entry.RequestDriveStream(nullptr);
          if (image == nullptr) continue;
          ++opened;
          const std::string said = entry.LastOpenStatus().message;
          const testing::PieceVerdicts v = testing::ReadPieces(*image, data, kChunk);
          EXPECT_TRUE(v.wrong_pieces.empty()) << v.wrong_pieces.size() << " chunks read as others";
          const bool sums = at - (link - section) < 20 ||
                            (at >= link - section + kEWXTableHeaderSize &&
                             at < link - section + kEWXTableHeaderSize + 16 * int64_t{kChunks} + 4);
          if (sums) {
            EXPECT_NE(said.find("the table at offset"), std::string::npos)
                << said << " at " << at - (link - section);
            ++refused;
          }
          failed += static_cast<int64_t>(v.short_pieces.size());
        }
      }
      EXPECT_GT(opened, 0);
      EXPECT_GT(refused, 0);
      EXPECT_GT(failed, 0);
    }
  }
}

// An entry changed and its table's checksums written again, as a writer that wrote it so would:
// the entry itself is judged. Flags with bits no writer sets, a pattern fill of another size or
// with a checksum, a stored chunk of another size than a chunk, a compressed chunk of no bytes:
// that chunk fails with the reason, and every other chunk of the table reads.
TEST_F(EWXImages, AnEntryThatDoesNotFitItsKindFailsItsChunkAlone) {
  constexpr size_t kChunk = 4096;
  const std::vector<uint8_t> data = Disk(24 * kChunk);
  struct Case {
    const char* what;
    bool compress;
    size_t entry;  // from 0; entry 0 is the pattern chunk
    size_t field;  // 8 size, 12 flags
    uint32_t value;
    const char* logged;
  };
  const Case cases[] = {
      {"flags all ones", true, 5, 12, 0xFFFFFFFF, "its flags ffffffff hold bits fffffff8"},
      {"flags with the top bit", true, 5, 12, 0x80000001, "hold bits 80000000"},
      {"a compressed chunk's flags 0", true, 5, 12, 0, "mark a stored chunk, yet it stores"},
      {"a compressed chunk of no bytes", true, 5, 8, 0, "yet it stores 0 bytes"},
      {"a compressed chunk larger than any chunk compresses to", true, 5, 8, 8000,
       "more than the 5632 a chunk of 4096"},
      {"a pattern fill of 8680 bytes", true, 0, 8, 8680, "yet it stores 8680 bytes"},
      {"a pattern fill with a checksum", true, 0, 12, 7, "give a pattern fill a checksum"},
      {"a stored chunk one byte short", false, 5, 8, kChunk + 4 - 1,
       "yet it stores 4095 bytes, not the chunk's 4096"},
      {"a stored chunk one byte long", false, 5, 8, kChunk + 4 + 1, "yet it stores 4097 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto segments = BuildEWXSegments(
        data, {.sectors_per_chunk = 8, .compress = c.compress, .checksum = !c.compress});
    std::vector<uint8_t>& s = segments[0];
    const int64_t link = FindEWXLink(s, kEWXTagSectorTable);
    const auto entries = static_cast<size_t>(link - 16 - 16 * 24);
    ASSERT_EQ(ByteReader(s).LE32(entries + 12), 5u);  // entry 0: the pattern
    PutLE(s, entries + c.entry * 16 + c.field, c.value, 4);
    testing::SealEWXTables(s);
    const std::string first =
        WriteEWXSegments(Stem("entry" + std::to_string(++n)), segments, false);
    testing::TraceRecorder trace;
    testing::ExpectEntryReads(first, data, 24 * kChunk, kChunk, static_cast<int64_t>(c.entry),
                              static_cast<int64_t>(c.entry) + 1, "");
    testing::ExpectLogged(trace.Events(), {c.logged});
  }
}

TEST_F(EWXImages, LogicalSetTakesItsSizeAndFilesFromTheTree) {
  const std::vector<uint8_t> data = Disk(12 * 512);
  const std::string tree =
      "5\nrec\ntb\tcl\tn\n6000\t\t\n\nentry\n1\t1\np\tn\tls\tbe\n0\t1\n1\tLogicalEntries\t\t\n"
      "0\t0\n\tfile.bin\t100\t1 10 64\n";
  EWXBuildOptions o{.sectors_per_chunk = 2, .chunks_per_segment = 3, .logical = true};
  o.tree_text = tree.c_str();
  const std::string first = WriteEWXSegments(Stem("lx"), BuildEWXSegments(data, o), true);
  auto image = CreateDataStream<TEWLXImageStream>();
  ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
  EXPECT_TRUE(image->IsLogical());
  EXPECT_EQ(image->Size(), 6144);  // tb 6000 rounded up to the block size
  TListOfEntries entries;
  image->ReadLogicalFileSystem(nullptr, &entries, nullptr);
  ASSERT_EQ(entries.Count(), 2);
  EXPECT_NE(entries.FindEntryByName("file.bin", false), nullptr);
  entries.ClearAndFreeItems();
}

// A logical set in one or several segments, with one or several tables each, read whole
// and listed, opened directly and through the image entry (once walking its sections, once
// from the records the entry keeps). The last segment, which holds the tree, opens before
// the first has given the chunk size: its chunks must still read as written.
TEST_F(EWXImages, LogicalSetsReadWholeAndListTheirFilesHoweverOpened) {
  const std::vector<uint8_t> data = Disk(24 * 512);
  const std::string tree =
      "5\nrec\ntb\tcl\tn\n12288\t\t\n\nentry\n1\t1\np\tn\tls\tbe\n0\t1\n1\tLogicalEntries\t\t\n"
      "0\t0\n\tfile.bin\t100\t1 10 64\n";
  struct Case {
    const char* name;
    EWXBuildOptions options;
    int32_t segments;
  };
  const Case cases[] = {
      {"one segment", {.sectors_per_chunk = 2}, 1},
      {"two segments", {.sectors_per_chunk = 2, .chunks_per_segment = 6}, 2},
      {"three segments of two tables",
       {.sectors_per_chunk = 2, .chunks_per_segment = 4, .chunks_per_table = 2},
       3},
      {"two bzip2 segments", {.sectors_per_chunk = 4, .engine = 2, .chunks_per_segment = 3}, 2},
  };
  auto lists_the_file = [](TSegmentedFileImageStream& stream) {
    TListOfEntries entries;
    stream.ReadLogicalFileSystem(nullptr, &entries, nullptr);
    const bool found = entries.Count() == 2 && entries.FindEntryByName("file.bin", false);
    entries.ClearAndFreeItems();
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EWXBuildOptions o = c.options;
    o.logical = true;
    o.tree_text = tree.c_str();
    const auto segments = BuildEWXSegments(data, o);
    ASSERT_EQ(static_cast<int32_t>(segments.size()), c.segments);
    const std::string first = WriteEWXSegments(Stem(c.name), segments, true);
    auto direct = CreateDataStream<TEWLXImageStream>();
    ASSERT_TRUE(direct->Open2(first, nullptr, true, true, false, nullptr));
    EXPECT_EQ(direct->Size(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadAll(*direct, 5000, direct->Size() + 100) == data);
    EXPECT_TRUE(lists_the_file(*direct));

    auto entry = TDriveDataEntImage::CreatewData(first, nullptr);
    for (int request = 0; request < 2; ++request) {
      SCOPED_TRACE(request);
      std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
      ASSERT_NE(stream, nullptr);
      ASSERT_TRUE(stream->ClassType().InheritsFrom(TEWLXImageStream::StaticClass()));
      EXPECT_TRUE(ReadAll(*stream, 5000, stream->Size() + 100) == data);
      EXPECT_TRUE(lists_the_file(static_cast<TSegmentedFileImageStream&>(*stream)));
    }
  }
}

// What a read of one range gives: the count and the bytes.
struct RangeRead {
  int32_t count = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RangeRead&) const = default;
};

RangeRead ReadRange(TDataStream& image, int64_t position, int32_t count) {
  RangeRead r;
  r.bytes.assign(static_cast<size_t>(count), 0xEE);
  image.SetPosition(position);
  r.count = image.Read(r.bytes.data(), count);
  r.bytes.resize(static_cast<size_t>(std::max(r.count, 0)));
  return r;
}

// Sets whose segments stand out of file order, or whose tables were damaged. Each range is
// read once by a freshly opened stream; one stream then reads every range forwards,
// backwards and at random, and must give each range what the fresh read gave, whatever the
// read before it was. Ranges whose chunks no damage touches read as written.
TEST_F(EWXImages, TheSameRangeGivesTheSameBytesWhateverWasReadBefore) {
  const std::vector<uint8_t> data = Disk(48 * 1024);
  // 48 chunks of 1 KiB: 4 segments of 12 chunks, each in 3 tables of 4.
  const EWXBuildOptions options{
      .sectors_per_chunk = 2, .chunks_per_segment = 12, .chunks_per_table = 4};
  const int64_t chunk = 1024;
  // The n-th table section (from 0) of a segment: its data offset and its link record.
  auto table_at = [](const std::vector<uint8_t>& s, int n) {
    std::vector<int64_t> links;
    int64_t d = static_cast<int64_t>(s.size()) - kEWXLinkRecordSize;
    while (d >= kEWXFileHeaderSize) {
      const auto link = DecodeLinkRecord(std::span(s).subspan(static_cast<size_t>(d)));
      if (link->Tag == kEWXTagSectorTable) links.insert(links.begin(), d);
      if (link->NextSection == 0) break;
      d = link->NextSection;
    }
    const int64_t link = links.at(static_cast<size_t>(n));
    ByteReader r(s);
    return std::pair{link - static_cast<int64_t>(r.LE64(static_cast<size_t>(link) + 16)), link};
  };
  struct Case {
    const char* name;
    void (*change)(std::vector<std::vector<uint8_t>>& segments, std::vector<int32_t>& order,
                   decltype(table_at)& table);
    int64_t damaged_first, damaged_end;  // chunks that need not read as written
  };
  const Case cases[] = {
      {"in order", [](auto&, auto&, auto&) {}, 0, 0},
      {"two files swapped", [](auto& s, auto&, auto&) { std::swap(s[1], s[2]); }, 0, 0},
      {"a segment list in another order",
       [](auto&, auto& order, auto&) {
         order = {0, 2, 3, 1};
       },
       0, 0},
      // The second table of segment 3 (chunks 28 to 31) names chunk 12 as its first: it
      // overlaps a table of segment 2 and leaves its own chunks without a table.
      {"a flipped first-chunk byte",
       [](auto& s, auto&, auto& table) { s[2][static_cast<size_t>(table(s[2], 1).first)] ^= 0x10; },
       12, 32},
      // The same the other way: a table of segment 2 (chunks 16 to 19) names chunk 32.
      {"a flipped byte claiming a later segment",
       [](auto& s, auto&, auto& table) { s[1][static_cast<size_t>(table(s[1], 1).first)] ^= 0x30; },
       16, 36},
      // The first table of segment 3 says its section holds no bytes.
      {"a table section of size 0",
       [](auto& s, auto&, auto& table) {
         PutLE(s[2], static_cast<size_t>(table(s[2], 0).second) + 16, 0, 8);
       },
       24, 36},
      {"a chunk count beyond the section",
       [](auto& s, auto&, auto& table) {
         PutLE(s[1], static_cast<size_t>(table(s[1], 2).first) + 8, 0x7FFFFFF0, 4);
       },
       20, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = BuildEWXSegments(data, options);
    ASSERT_EQ(segments.size(), 4u);
    std::vector<int32_t> order = {0, 1, 2, 3};
    c.change(segments, order, table_at);
    const std::string stem = Stem(std::string("order ") + c.name);
    WriteEWXSegments(stem, segments, false);
    std::vector<std::string> names;
    for (const int32_t i : order) names.push_back(stem + fmt::format(".Ex{:02d}", i + 1));
    auto open = [&] {
      auto image = CreateDataStream<TEWXImageStream>();
      image->SetFileList(names);
      EXPECT_TRUE(image->Open2(names[0], nullptr, true, true, false, nullptr));
      return image;
    };
    std::vector<std::pair<int64_t, int32_t>> ranges;
    for (int64_t p = 0; p < static_cast<int64_t>(data.size()); p += 2300)
      ranges.emplace_back(p, static_cast<int32_t>(std::min<int64_t>(3000, data.size() - p)));
    std::vector<RangeRead> fresh;
    for (const auto& [p, n] : ranges) {
      auto image = open();
      fresh.push_back(ReadRange(*image, p, n));
      const bool intact = p + n <= c.damaged_first * chunk || p >= c.damaged_end * chunk;
      if (intact) {
        SCOPED_TRACE(p);
        ASSERT_EQ(fresh.back().count, n);
        EXPECT_TRUE(
            std::equal(fresh.back().bytes.begin(), fresh.back().bytes.end(), data.begin() + p));
      }
    }
    std::vector<size_t> forwards(ranges.size());
    for (size_t i = 0; i < forwards.size(); ++i) forwards[i] = i;
    std::vector<size_t> backwards(forwards.rbegin(), forwards.rend());
    std::vector<size_t> shuffled = forwards;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto* sequence : {&forwards, &backwards, &shuffled}) {
      auto image = open();
      for (const size_t i : *sequence) {
        SCOPED_TRACE(ranges[i].first);
        EXPECT_TRUE(ReadRange(*image, ranges[i].first, ranges[i].second) == fresh[i]);
      }
    }
  }
}

// A segment written by a script of its own from the format's description with Python's bz2 (not
// by the builder above): every chunk and both text headers are bzip2 streams stored without
// their "BZh9" head. Every byte of every chunk comes out, through the stream and through a
// segment's decoder alike.
TEST_F(EWXImages, HeadlessBZip2ChunksWrittenByPythonReadWhole) {
  const std::string image = Stem("py.Ex01");
  const std::string raw = Stem("py.raw");
  ASSERT_TRUE(RunTool("/usr/bin/python3 " + ShellQuote(DS_TEST_DATA "/ewf/make_bzip2_ex01.py") +
                      " " + ShellQuote(image) + " " + ShellQuote(raw)));
  const std::vector<uint8_t> data = ReadBytes(raw);
  ASSERT_EQ(data.size(), 9u * 2048);

  auto stream = CreateDataStream<TEWXImageStream>();
  ASSERT_TRUE(stream->Open2(image, nullptr, true, true, false, nullptr));
  EXPECT_EQ(stream->BytesPerChunk(), 2048);
  EXPECT_EQ(stream->Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(stream->CaseInfo().Examiner, "Kim");
  EXPECT_TRUE(ReadAll(*stream, 3000, stream->Size()) == data);
  RunningDigest md5(RunningDigest::Kind::kMD5);
  md5.Update(data.data(), data.size());
  EXPECT_EQ(stream->Digests().md5, md5.Hex());

  // The first chunk's entry, decoded by the segment form of the chunk decoder.
  const std::vector<uint8_t> file = ReadBytes(image);
  const int64_t link = FindEWXLink(file, kEWXTagSectorTable);
  ASSERT_GT(link, 0);
  ByteReader r(file);
  const int64_t table = link - static_cast<int64_t>(r.LE64(static_cast<size_t>(link) + 16));
  const auto entry = static_cast<size_t>(table + kEWXTableHeaderSize);
  const auto offset = static_cast<int64_t>(r.LE64(entry));
  const uint32_t size = r.LE32(entry + 8);
  TFileImageSegment segment(stream.get(), 1, image);
  ASSERT_EQ(segment.Open(), 0u);
  segment.Stream()->SetPosition(offset);
  ASSERT_EQ(segment.ReadStream(size, 2048, kChunkBZip2Stripped, 0), 2048u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, stream->ReadBufferPtr()));
}

// A chunk whose stored size was cut (its stream ends before the chunk's bytes do) is a failed
// chunk: the read ends before it, alone or after the chunk before it, instead of giving zeros
// or the chunk decoded before as its bytes. bzip2 (stored without its head) and zlib alike.
TEST_F(EWXImages, AChunkCutShortEndsTheReadBeforeIt) {
  constexpr size_t kChunk = 8192;
  const std::vector<uint8_t> data = TextBytes(40 * kChunk, 23);
  for (const uint16_t engine : {uint16_t{2}, uint16_t{1}}) {
    auto segments = BuildEWXSegments(data, {.sectors_per_chunk = 16, .engine = engine});
    std::vector<uint8_t>& s = segments[0];
    const int64_t link = FindEWXLink(s, kEWXTagSectorTable);
    ASSERT_GT(link, 0);
    ByteReader r(s);
    const int64_t table = link - static_cast<int64_t>(r.LE64(static_cast<size_t>(link) + 16));
    // Chunk 23 (from 1): its entry's stored size.
    const auto size_at = static_cast<size_t>(table + kEWXTableHeaderSize) + 22 * 16 + 8;
    const uint32_t stored = r.LE32(size_at);
    for (const uint32_t cut : {stored * 89 / 100, stored / 2}) {
      SCOPED_TRACE(Sprintf("engine %d, stored size %u cut to %u", engine, stored, cut));
      std::vector<uint8_t> bytes = s;
      PutLE(bytes, size_at, cut, 4);
      testing::SealEWXTables(bytes);
      const std::string first =
          WriteEWXSegments(Stem(Sprintf("cut%d_%u", engine, cut)), {bytes}, false);
      auto image = CreateDataStream<TEWXImageStream>();
      ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
      std::vector<uint8_t> buffer(2 * kChunk, 0xEE);
      // Alone: nothing.
      image->SetPosition(22 * kChunk);
      EXPECT_EQ(image->Read(buffer.data(), static_cast<int32_t>(kChunk)), 0);
      // After the chunk before it: that chunk's bytes, and no more.
      image->SetPosition(21 * kChunk);
      ASSERT_EQ(image->Read(buffer.data(), static_cast<int32_t>(2 * kChunk)),
                static_cast<int32_t>(kChunk));
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kChunk, data.begin() + 21 * kChunk));
      // From the start: the 22 chunks before it.
      const std::vector<uint8_t> got = ReadAll(*image, 3 * kChunk);
      ASSERT_EQ(got.size(), 22 * kChunk);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      // The chunk after it reads as it is.
      image->SetPosition(23 * kChunk);
      ASSERT_EQ(image->Read(buffer.data(), static_cast<int32_t>(kChunk)),
                static_cast<int32_t>(kChunk));
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kChunk, data.begin() + 23 * kChunk));
    }
  }
}

}  // namespace
}  // namespace ds
