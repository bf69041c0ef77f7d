#include "images/ewf/EWLImageStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/datainfo/ClusterStream.h"
#include "foundation/containers/RunLists.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/text/Text.h"
#include "images/ewf/EWTexts.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/EntryReads.h"
#include "tests/support/SampleData.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::BuildEWSegments;
using testing::FindEWSection;
using testing::PutLE;
using testing::TempFolder;
using testing::WriteEWSegments;

// The fixed head of a tree as the writers put it, with the image size tb.
std::string TreeHead(int64_t tb) {
  return "5\nrec\ntb\tcl\tn\n" + std::to_string(tb) +
         "\t\t\n\n"
         "perm\n1\t1\np\tn\ts\tpr\tnta\tnti\n0\t1\n1\t\t\t10\t\t\n0\t3\n1\t\t\t10\t\t\n"
         "0\t0\n\tEveryone\tS-1-1-0\t2\t2032127\t\n0\t0\n\t\tS-1-5-32-544\t\t\t\n"
         "0\t0\n\t\tS-1-5-21-0-0-0-513\t1\t\t\n\n"
         "srce\n1\t1\np\tn\tid\tev\ttb\tlo\tpo\tah\tgu\taq\n0\t1\n1\t\t\t\t\t-1\t-1\t\t\t\n"
         "0\t0\n\tC\t1\tC\t4096\t-1\t-1\t\t\t0\n\n"
         "sub\n0\t1\np\tn\tid\tnu\tco\tgu\n0\t0\n\t\t\t\t1 \t\n\n"
         "entry\n";
}

constexpr const char* kEntryKeys =
    "p\tn\tid\topr\tsrc\tsub\tcid\tjq\tcr\tac\twr\tmo\tdl\taq\tha\tls\tdu\tlo\tpo\tcfi\tbe\tpm\tlpt"
    "\n";

struct Record {
  int children;
  std::string p, n, opr, cr, ls, be, du;
};

// A record: its count line and its value line in the 23-key order.
std::string RecordLines(const Record& r) {
  return "0\t" + std::to_string(r.children) + "\n" + r.p + "\t" + r.n + "\t\t" + r.opr +
         "\t1\t\t\t\t" + r.cr + "\t\t\t\t\t\t\t" + r.ls + "\t" + r.du + "\t\t\t\t" + r.be +
         "\t\t\n";
}

std::string Tree(int64_t tb, int top, const std::vector<Record>& records) {
  std::string text = TreeHead(tb) + "1\t" + std::to_string(top) + "\n" + kEntryKeys;
  for (const Record& r : records) text += RecordLines(r);
  return text;
}

std::vector<uint8_t> Utf16(const std::string& text) {
  const std::string bytes = Utf8ToUtf16LE(text);
  return {bytes.begin(), bytes.end()};
}

class EWLTree : public ::testing::Test {
 protected:
  void TearDown() override { entries.ClearAndFreeItems(); }
  TDataEntry* Named(const std::string& name) { return entries.FindEntryByName(name, false); }

  std::unique_ptr<TEWLImageStream> image = CreateDataStream<TEWLImageStream>();
  TListOfEntries entries;
};

TEST_F(EWLTree, RecordsBecomeEntriesWithRunsFlagsAndTimes) {
  const std::string tree = Tree(1000, 1,
                                {{6, "1", "LogicalEntries", "", "", "", "", ""},
                                 {0, "", "one", "9", "1700000000", "5000", "1 4000 1388", ""},
                                 {0, "", "two", "2097152", "", "768", "2 0 100 S 200", ""},
                                 {1, "1", "dir", "", "", "1", "1 0 1", ""},
                                 {0, "", "", "", "", "0", "", ""},
                                 {0, "",
                                  "a\x03"
                                  "b",
                                  "128", "", "10", "1 20 10", ""},
                                 {0, "", "moved", "67108864", "", "16", "1 30 10", "777"}});
  image->LTree().InitForRead(nullptr, &entries, nullptr);
  image->LTree().ParseText(Utf16(tree));
  EXPECT_EQ(image->Size(), 1024);  // tb 1000 rounded up to the block size
  EXPECT_EQ(image->LTree().Version(), 5);
  ASSERT_EQ(entries.Count(), 7);
  EXPECT_EQ(image->LTree().PermsList().size(), 1u);
  EXPECT_EQ(image->LTree().PermsList()[0].Perms.size(), 3u);
  EXPECT_EQ(image->LTree().srceArray().size(), 2u);
  EXPECT_EQ(image->LTree().subArray().size(), 1u);

  TDataEntry* one = Named("one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->DataParent(), Named("LogicalEntries"));
  EXPECT_EQ(one->LogicalSize(), 5000);
  EXPECT_EQ(one->PhysicalSize(), 5000);
  EXPECT_EQ(one->RecordLocation(), 0x4000);
  EXPECT_EQ(one->Attributes(), 0x21);
  EXPECT_NE(one->Created(), 0);
  ASSERT_NE(one->DataInfo(), nullptr);
  EXPECT_FALSE(one->DataInfo()->ClassType().InheritsFrom(TClusterInfo::StaticClass()));
  ASSERT_EQ(one->DataInfo()->RunInfo()->Count(), 1);
  EXPECT_EQ(one->DataInfo()->RunInfo()->GetPair(0).FOffset, 0x4000);
  EXPECT_EQ(one->DataInfo()->RunInfo()->GetPair(0).FLength, 0x1388);

  TDataEntry* two = Named("two");
  ASSERT_NE(two, nullptr);
  EXPECT_TRUE(two->IsFreeSpace());
  ASSERT_NE(two->DataInfo(), nullptr);
  EXPECT_TRUE(two->DataInfo()->ClassType().InheritsFrom(TClusterInfo::StaticClass()));
  ASSERT_EQ(two->DataInfo()->RunInfo()->Count(), 2);
  EXPECT_EQ(two->DataInfo()->RunInfo()->GetPair(0).FLength, 0x100);
  EXPECT_EQ(two->DataInfo()->RunInfo()->GetPair(1).FOffset, kEWLSparseOffset);
  EXPECT_EQ(two->DataInfo()->RunInfo()->GetPair(1).FLength, 0x200);

  TDataEntry* dir = Named("dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->IsDirectory());
  EXPECT_EQ(dir->DataInfo(), nullptr);  // a folder of size 1 keeps no data
  EXPECT_EQ(dir->LogicalSize(), 0);
  ASSERT_NE(Named("{EMPTY}"), nullptr);
  EXPECT_EQ(Named("{EMPTY}")->DataParent(), dir);
  ASSERT_NE(Named("a\tb"), nullptr);
  EXPECT_TRUE(Named("a\tb")->IsDeleted());
  EXPECT_EQ(Named("moved")->RecordLocation(), 777);
}

// A file whose size claims more than its extents hold reads what they hold, and the reason
// names both figures; one whose extents hold its size, sparse ones counted, says nothing.
TEST_F(EWLTree, AFileWhoseSizeClaimsMoreThanItsExtentsHoldSaysSo) {
  struct Case {
    const char* name;
    const char* ls;
    const char* be;
    const char* logged;  // null: nothing is logged
  };
  const Case cases[] = {
      {"one extent", "2098688", "1 0 100600",
       "file \"one extent\": the file's size of 2098688 bytes claims more than the 1050112 "
       "bytes of its 1 extents hold; the bytes from 1050112 on are not read"},
      {"a sparse extent among two", "2098688", "2 0 80000 S 80600",
       "the 1050112 bytes of its 2 extents"},
      {"no extents", "4096", "", "the 0 bytes of its 0 extents"},
      {"extents that hold it", "1050112", "2 0 80000 S 80600", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TraceRecorder trace;
    image->LTree().InitForRead(nullptr, &entries, nullptr);
    image->LTree().ParseText(Utf16(Tree(4 << 20, 1, {{0, "", c.name, "", "", c.ls, c.be, ""}})));
    ASSERT_NE(Named(c.name), nullptr);
    EXPECT_EQ(std::to_string(Named(c.name)->LogicalSize()), c.ls);
    bool logged = false;
    const std::vector<testing::TraceEvent> events = trace.Events();
    for (const testing::TraceEvent& e : events) {
      logged = logged || e.detail.find("claims more than") != std::string::npos;
    }
    if (c.logged == nullptr) {
      EXPECT_FALSE(logged);
    } else {
      testing::ExpectLogged(events, {c.logged});
    }
    entries.ClearAndFreeItems();
  }
}

TEST_F(EWLTree, UnarmedTreeOnlySetsTheSize) {
  image->LTree().ParseText(Utf16(Tree(4096, 1, {{0, "", "x", "", "", "5", "1 0 5", ""}})));
  EXPECT_EQ(image->Size(), 4096);
  EXPECT_EQ(entries.Count(), 0);
}

TEST_F(EWLTree, DeepAndBrokenTreesEndThereWithoutHarm) {
  // Each record claims one child, far deeper than the cap.
  std::vector<Record> chain;
  for (int i = 0; i < 5000; ++i)
    chain.push_back({1, "1", "d" + std::to_string(i), "", "", "", "", ""});
  image->LTree().InitForRead(nullptr, &entries, nullptr);
  image->LTree().ParseText(Utf16(Tree(512, 1, chain)));
  EXPECT_EQ(entries.Count(), kEWLMaxTreeDepth);
  entries.ClearAndFreeItems();
  // Counts that promise more than the text holds, an odd byte and no text at all.
  for (const std::string& text : {Tree(512, 1000000, {{7, "", "x", "", "", "", "", ""}}),
                                  std::string("5\nrec\ntb"), std::string("5\nperm\n1\t9\n")}) {
    image->LTree().ParseText(Utf16(text));
    std::vector<uint8_t> odd = Utf16(text);
    odd.push_back(0x41);
    image->LTree().ParseText(odd);
  }
  image->LTree().ParseText({});
  EXPECT_LE(entries.Count(), 2);
  EXPECT_EQ(ParseExtentList("999999999999 1 2").size(), 1u);
  EXPECT_TRUE(ParseExtentList("").empty());
}

TEST(EWLImageStream, ALogicalSetListsItsFilesAndReadsTheirBytes) {
  TempFolder folder;
  const std::vector<uint8_t> data = MixedDiskData(24 * 512, 8);
  const std::string tree = Tree(static_cast<int64_t>(data.size()), 1,
                                {{2, "1", "LogicalEntries", "", "", "", "", ""},
                                 {0, "", "first.bin", "", "1700000000", "4096", "1 0 1000", ""},
                                 {0, "", "second.txt", "", "", "3000", "1 1800 BB8", ""}});
  for (const bool md5 : {true, false}) {
    SCOPED_TRACE(md5);
    testing::EWBuildOptions o;
    o.sectors_per_chunk = 4;
    o.chunks_per_segment = 2;
    o.logical = true;
    o.ltree_text = tree.c_str();
    o.ltree_md5 = md5;
    const std::string first = WriteEWSegments((folder.path() / (md5 ? "l" : "m")).string(),
                                              BuildEWSegments(data, o), false, true);
    auto image = CreateDataStream<TEWLImageStream>();
    std::vector<std::pair<std::string, int32_t>> notes;
    image->SetOnError([&](const std::string& text, const std::string&, int32_t severity) {
      notes.emplace_back(text, severity);
    });
    ASSERT_TRUE(image->Open2(first, nullptr, true, true, false, nullptr));
    EXPECT_TRUE(image->IsLogical());
    EXPECT_EQ(image->Segments().Count(), 3);
    EXPECT_EQ(image->Size(), static_cast<int64_t>(data.size()));
    if (md5) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].first, ew_texts::kLTreeMD5Empty);
      EXPECT_EQ(notes[0].second, 1);
    }
    TListOfEntries entries;
    image->ReadLogicalFileSystem(nullptr, &entries, nullptr);
    ASSERT_EQ(entries.Count(), 3);
    TDataEntry* second = entries.FindEntryByName("second.txt", false);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second->DataInfo(), nullptr);
    const auto run = second->DataInfo()->RunInfo()->GetPair(0);
    std::vector<uint8_t> got(static_cast<size_t>(run.FLength));
    image->SetPosition(run.FOffset);
    ASSERT_EQ(image->Read(got.data(), static_cast<int32_t>(got.size())),
              static_cast<int32_t>(got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 0x1800));
    // Asked again, the tree builds the entries again.
    TListOfEntries again;
    image->ReadLogicalFileSystem(nullptr, &again, nullptr);
    EXPECT_EQ(again.Count(), 3);
    entries.ClearAndFreeItems();
    again.ClearAndFreeItems();
  }
}

// An L01 set of one file whose tree prefix poke changes (it is given the prefix's first 24
// bytes, the digest and the text size, and the text size the builder wrote), opened with a
// handler that keeps the notes it hears.
struct OpenedTree {
  std::unique_ptr<TEWLImageStream> image = CreateDataStream<TEWLImageStream>();
  bool opened = false;
  std::vector<std::pair<std::string, int32_t>> notes;
};

std::unique_ptr<OpenedTree> OpenWithPrefix(const TempFolder& folder,
                                           void (*poke)(std::vector<uint8_t>&, uint64_t)) {
  const std::vector<uint8_t> data = MixedDiskData(8 * 512, 8);
  const std::string tree = Tree(static_cast<int64_t>(data.size()), 1,
                                {{0, "", "only.bin", "", "", "4096", "1 0 1000", ""}});
  testing::EWBuildOptions o;
  o.sectors_per_chunk = 4;
  o.logical = true;
  o.ltree_text = tree.c_str();
  auto segments = BuildEWSegments(data, o);
  std::vector<uint8_t>& last = segments.back();
  const auto at = static_cast<size_t>(FindEWSection(last, "ltree")) + kEWSectionHeaderSize;
  std::vector<uint8_t> prefix(last.begin() + static_cast<std::ptrdiff_t>(at),
                              last.begin() + static_cast<std::ptrdiff_t>(at) + 24);
  uint64_t text_size = 0;  // as the builder wrote it
  for (int i = 0; i < 8; ++i) text_size |= uint64_t{prefix[16 + static_cast<size_t>(i)]} << (8 * i);
  poke(prefix, text_size);
  std::copy(prefix.begin(), prefix.end(), last.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string first = WriteEWSegments((folder.path() / "t").string(), segments, false, true);
  auto t = std::make_unique<OpenedTree>();
  t->image->SetOnError(
      [notes = &t->notes](const std::string& text, const std::string&, int32_t severity) {
        notes->emplace_back(text, severity);
      });
  t->opened = t->image->Open2(first, nullptr, true, true, false, nullptr);
  return t;
}

TEST(EWLImageStream, TheTreeDigestIsCheckedOverTheWholeStoredText) {
  TempFolder folder;
  // The prefix: the MD5 of the text (16 bytes), then the text's size (8).
  struct Case {
    const char* name;
    void (*poke)(std::vector<uint8_t>& prefix, uint64_t text_size);
    const char* note;  // the one note a handler hears; none when null
  };
  const Case cases[] = {
      {"as written", [](auto&, uint64_t) {}, nullptr},
      {"digest of another text", [](auto& b, uint64_t) { b[0] ^= 1; }, ew_texts::kLTreeMD5Mismatch},
      {"stored size past the section", [](auto& b, uint64_t n) { PutLE(b, 16, n + 1, 8); },
       ew_texts::kLTreeMD5Short},
      // The largest size a tree may have: not refused, but the section holds less.
      {"stored size at the limit",
       [](auto& b, uint64_t) { PutLE(b, 16, static_cast<uint64_t>(kEWLMaxTreeBytes), 8); },
       ew_texts::kLTreeMD5Short},
      // The digest of the text less its last byte.
      {"stored size one less", [](auto& b, uint64_t n) { PutLE(b, 16, n - 1, 8); },
       ew_texts::kLTreeMD5Mismatch},
      // Nothing is digested: the digest of no bytes is not the stored one.
      {"stored size 0", [](auto& b, uint64_t) { PutLE(b, 16, 0, 8); }, ew_texts::kLTreeMD5Mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = OpenWithPrefix(folder, c.poke);
    ASSERT_TRUE(t->opened);
    if (c.note == nullptr) {
      EXPECT_TRUE(t->notes.empty());
    } else {
      ASSERT_EQ(t->notes.size(), 1u);
      EXPECT_EQ(t->notes[0].first, c.note);
      EXPECT_EQ(t->notes[0].second, 2);
    }
  }
}

// A tree whose stored size is over the limit is refused whole with the size and the limit,
// never parsed or digested in part; the image itself still opens.
TEST(EWLImageStream, ATreeStatedOverTheLimitIsRefusedNotReadInPart) {
  TempFolder folder;
  const auto t = OpenWithPrefix(folder, [](auto& b, uint64_t) {
    PutLE(b, 16, static_cast<uint64_t>(kEWLMaxTreeBytes) + 1, 8);
  });
  ASSERT_TRUE(t->opened);
  ASSERT_EQ(t->notes.size(), 1u);
  const std::string& note = t->notes[0].first;
  EXPECT_NE(note.find(std::to_string(kEWLMaxTreeBytes + 1)), std::string::npos) << note;
  EXPECT_NE(note.find(std::to_string(kEWLMaxTreeBytes) + "-byte limit"), std::string::npos) << note;
  EXPECT_EQ(t->notes[0].second, 2);
  TListOfEntries entries;
  t->image->ReadLogicalFileSystem(nullptr, &entries, nullptr);
  EXPECT_EQ(entries.Count(), 0);
  EXPECT_EQ(t->image->Size(), 8 * 512);
  entries.ClearAndFreeItems();
}

}  // namespace
}  // namespace ds
