// The item tree of AD1 images: entries, their metadata, re-parenting, contents, and broken
// trees. Fixtures come from tests/images/support/AD1Builder, written from the format tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/containers/RunLists.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/ProgramActivity.h"
#include "images/ad1/AD1ByteReader.h"
#include "images/ad1/AD1ImageStream.h"
#include "images/ad1/AD1Items.h"
#include "tests/images/support/AD1Builder.h"
#include "tests/images/support/EntryReads.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::AD1Attribute;
using testing::AD1Item;
using testing::AD1Segment;
using testing::AD1Tree;
using testing::BuildAD1Segment;
using testing::BuildAD1Tree;
using testing::LoadLE;
using testing::PatternBytes;
using testing::TempFolder;
using testing::WriteBytes;

// Attribute shorthands: (category, key, value).
AD1Attribute Attr(uint32_t category, uint32_t key, std::string value) {
  return {.category = category, .key = key, .value = std::move(value)};
}

// An image opened from a logical stream cut into segments, its items read under an image
// entry that has a data info; frees everything it made.
class Image {
 public:
  // Cuts logical into consecutive segments, writes each as usb.AD<number> with its number and the
  // segment count, then opens usb.AD1. Only the earlier sizes are honoured. The last segment takes
  // whatever is left, so with {300, 60000, 0} the third file holds logical.size() - 60300 bytes,
  // not 0.
  explicit Image(const std::vector<uint8_t>& logical, std::vector<size_t> sizes = {}) {
    // An empty size list means one segment holding the whole stream.
    if (sizes.empty()) sizes.push_back(logical.size());
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      AD1Segment segment;
      const size_t n = i + 1 == sizes.size() ? logical.size() - at : sizes[i];
      segment.data.assign(logical.begin() + static_cast<ptrdiff_t>(at),
                          logical.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
      // Segment numbers start at 1, so the first file is usb.AD1, the one Open2 is given below.
      const auto number = static_cast<uint32_t>(i + 1);
      WriteBytes((FFolder.path() / ("usb.AD" + std::to_string(number))).string(),
                 BuildAD1Segment(segment, number, static_cast<uint32_t>(sizes.size())));
    }
    FStream = CreateDataStream<TAD1ImageStream>();
    // The result is kept rather than asserted here; ReadTree asserts it before walking.
    FOpened =
        FStream->Open2((FFolder.path() / "usb.AD1").string(), nullptr, true, false, false, nullptr);
    // The entry every top-level item is hung under. Its data info is the parent info that file
    // contents report (see the report.txt and "f" checks).
    FImageEntry = NewEntry<TActualEntry>();
    FImageEntry->SetEntryNameUTF8("usb.AD1");
    FImageEntry->SetDataInfo(FImageInfo.get());
    FImageEntry->SetStatus(TDataStatuses{dstUsesOtherData});
  }
  // The list owns every entry in it, including those a test adds with release(), and frees them
  // here. The image entry and its info are freed by their own pointers afterwards.
  ~Image() { FEntries.ClearAndFreeItems(); }

  void ReadTree(TPAC* progress = nullptr) {
    ASSERT_TRUE(FOpened);
    // Appends to FEntries, which may already hold entries of another source. A null progress is
    // allowed.
    FStream->ReadLogicalFileSystem(FImageEntry.get(), &FEntries, progress);
  }
  TAD1ImageStream& Stream() { return *FStream; }
  TDataEntry* Top() { return FImageEntry.get(); }
  TListOfEntries& Entries() { return FEntries; }
  // In list order, which the expectations below show is walk order: a parent, then its children,
  // then the parent's next sibling.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int32_t i = 0; i < FEntries.Count(); ++i) names.push_back(FEntries[i]->EntryName());
    return names;
  }
  // Throws instead of returning null, so a missing entry fails the test with its name. The
  // reference dynamic_cast throws std::bad_cast for an entry of another class.
  TActualEntry& Find(const std::string& name) {
    TDataEntry* e = FEntries.FindEntryByName(name, false);
    if (e == nullptr) throw std::runtime_error("no entry " + name);
    return dynamic_cast<TActualEntry&>(*e);
  }
  // count bytes of the entry's contents at position.
  std::vector<uint8_t> Contents(const std::string& name, int64_t position = 0,
                                int32_t count = 1 << 20) {
    // An entry without data info or without a reader reads as empty, so such entries compare equal
    // to an empty vector.
    TDataInfo* info = Find(name).DataInfo();
    if (info == nullptr) return {};
    std::unique_ptr<TDataReader> reader = info->CreateDataReader(FStream.get());
    if (!reader) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    reader->SetPosition(position);
    const int32_t got = reader->Read(bytes.data(), count);
    // Trimmed to what Read returned, a negative result counting as 0. Reading 10 bytes at 150000
    // of a 150000-byte file gives an empty vector.
    bytes.resize(static_cast<size_t>(std::max(got, 0)));
    return bytes;
  }

 private:
  // Declared first, so it is destroyed last, after the stream that reads its files.
  TempFolder FFolder;
  std::unique_ptr<TAD1ImageStream> FStream;
  bool FOpened = false;
  // Declared before FImageEntry, so the entry, which only points at this info, is destroyed first.
  std::unique_ptr<TDataInfo> FImageInfo = std::make_unique<TDataInfo>();
  std::unique_ptr<TActualEntry> FImageEntry;
  TListOfEntries FEntries;
};

// Callers keep at + n within bytes.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
  return {bytes.begin() + static_cast<ptrdiff_t>(at),
          bytes.begin() + static_cast<ptrdiff_t>(at + n)};
}

// Dereferences the encoded value without a check, so callers pass only valid dates.
TDateTime At(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
  return *TryEncodeDateTime(
      DateTimeParts{.year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s});
}

TEST(AD1FileSystem, ItemsBecomeEntriesWithTheirMetadataAndContents) {
  const std::vector<uint8_t> data = PatternBytes(150000, 3);
  // Keys 3/3 and 3/4 give the logical and physical sizes. 4/4098 (0x02) and 4/4101 (0x20) together
  // give attributes 0x22. 3/45057 gives record number 77. Both dated texts name 2020-01-02
  // 03:04:05, so created and modified both compare equal to it.
  AD1Item file{.name = "report.txt",
               .attributes = {Attr(3, 3, "150000"), Attr(3, 4, "151552"),
                              Attr(5, 8, "20200102T030405"), Attr(5, 9, "2020-01-02T03:04:05"),
                              Attr(5, 7, "20200102"), Attr(4, 4098, "true"), Attr(4, 4101, "1"),
                              Attr(3, 45057, "77"), Attr(1, 20481, "abcd")},
               .contents = data};
  // Type 2 comes out as a deleted entry, with its contents still readable.
  AD1Item deleted{.name = "gone.bin", .type = 2, .contents = std::vector<uint8_t>{1, 2, 3}};
  AD1Item docs{.name = "docs", .type = 4, .children = {file, deleted}};
  // Type 1 gives a folder that is also a container; type 5 below gives a plain folder.
  AD1Item container_folder{.name = "box", .type = 1};
  AD1Item plain_folder{.name = "five", .type = 5};
  // Key 2/2 with "4" would mark a system file (see the table test), but the root item drops that
  // mark.
  AD1Item root{.name = "[ROOT]",
               .type = 4,
               .attributes = {Attr(2, 2, "4")},
               .children = {docs, container_folder, plain_folder}};
  // The second argument comes back as the stream's file system name at the end.
  const AD1Tree tree = BuildAD1Tree({root}, "C:\\");
  // Three segments, the contents crossing from one into the next.
  Image image(tree.bytes, {300, 60000, 0});
  image.ReadTree();
  EXPECT_EQ(image.Names(),
            (std::vector<std::string>{"[ROOT]", "docs", "report.txt", "gone.bin", "box", "five"}));

  TActualEntry& top = image.Find("[ROOT]");
  EXPECT_EQ(top.Parent(), image.Top());
  EXPECT_EQ(top.Status(), TDataStatuses{dstFolder});  // "[root]" loses the system mark
  EXPECT_EQ(top.Attributes(), 0x10);
  EXPECT_EQ(top.RecordLocation(), static_cast<int64_t>(tree.item_offsets.at("[ROOT]")));
  EXPECT_EQ(image.Find("docs").Parent(), &top);

  TActualEntry& report = image.Find("report.txt");
  EXPECT_EQ(report.Parent(), &image.Find("docs"));
  EXPECT_EQ(report.Status(), TDataStatuses{});
  EXPECT_EQ(report.LogicalSize(), 150000);
  EXPECT_EQ(report.PhysicalSize(), 151552);
  EXPECT_EQ(report.Attributes(), 0x22);
  EXPECT_EQ(report.RecordNumber(), 77);
  EXPECT_EQ(report.CreatedStamp().AsDateTime(), At(2020, 1, 2, 3, 4, 5));
  EXPECT_EQ(report.ModifiedStamp().AsDateTime(), At(2020, 1, 2, 3, 4, 5));
  EXPECT_TRUE(report.CreatedStamp().IsUTC());
  EXPECT_EQ(report.AccessedStamp().AsDateTime(), 0);  // 8 digits without "T": no time
  ASSERT_NE(report.DataInfo(), nullptr);
  EXPECT_EQ(report.DataInfo()->ParentInfo(), image.Top()->DataInfo());
  // Contents are cut into 65536-byte chunks, one run each: 150000 bytes need 3. Chunk 1 ends at
  // byte 131071, so position 131070 straddles it and chunk 2.
  EXPECT_EQ(report.DataInfo()->RunCount(), 3);
  EXPECT_EQ(image.Contents("report.txt"), data);
  // The last 2 bytes of chunk 1 and the first 8 of chunk 2.
  EXPECT_EQ(image.Contents("report.txt", 131070, 10), Slice(data, 131070, 10));
  EXPECT_TRUE(image.Contents("report.txt", 150000, 10).empty());

  TActualEntry& gone = image.Find("gone.bin");
  EXPECT_EQ(gone.Status(), TDataStatuses{dstDeleted});
  EXPECT_EQ(image.Contents("gone.bin"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(image.Find("box").Status(), (TDataStatuses{dstFolder, dstContainer}));
  EXPECT_EQ(image.Find("box").Attributes(), 0x10);
  EXPECT_EQ(image.Find("five").Status(), TDataStatuses{dstFolder});
  EXPECT_EQ(image.Stream().AD1FileSystemName(), "C:\\");
}

TEST(AD1FileSystem, LostFilesAndFilesInContainersMoveUpRenamed) {
  // Status value 10 marks a lost file, 6 a free-space container and 7 an assigned one, as in the
  // table test.
  AD1Item lost{.name = "orphan", .attributes = {Attr(2, 2, "10")}};
  AD1Item inner{.name = "inner.doc"};
  AD1Item marked{.name = "marked.doc", .type = 2};
  AD1Item container{.name = "mail.pst", .attributes = {Attr(2, 2, "6")}, .children = {inner}};
  AD1Item folder{.name = "dir", .type = 4, .children = {lost, container}};
  AD1Item packed{.name = "pack", .attributes = {Attr(2, 2, "7")}, .children = {marked}};
  AD1Item top_lost{.name = "stray", .attributes = {Attr(2, 2, "10")}};
  Image image(BuildAD1Tree({folder, packed, top_lost}).bytes);
  image.ReadTree();

  TActualEntry& dir = image.Find("dir");
  // A lost file goes beside its parent, named after it.
  TActualEntry& orphan = image.Find("dir~orphan");
  EXPECT_EQ(orphan.Parent(), image.Top());
  EXPECT_FALSE(orphan.IsCarved());
  // A file without status inside a container that is not a folder goes beside the container,
  // which is then no longer a container.
  TActualEntry& pst = image.Find("mail.pst");
  EXPECT_EQ(pst.Parent(), &dir);
  EXPECT_EQ(image.Find("mail.pst~inner.doc").Parent(), &dir);
  // Matches the free-space set of the table test without dstContainer, which moving its file out
  // removed.
  EXPECT_EQ(pst.Status(), (TDataStatuses{dstForensic, dstFreeSpace, dstExcludefromFreeSpace}));
  // A file with any status stays inside; its container keeps its mark.
  EXPECT_EQ(image.Find("marked.doc").Parent(), &image.Find("pack"));
  EXPECT_EQ(image.Find("pack").Status(), (TDataStatuses{dstContainer, dstPLAssigned, dstForensic,
                                                        dstFreeSpace, dstExcludefromFreeSpace}));
  // A lost file at the top is renamed but stays inside the image's tree.
  TActualEntry& stray = image.Find("usb.AD1~stray");
  EXPECT_EQ(stray.Parent(), image.Top());
}

// By the rule above, a file without status in a non-folder container would move out. These entries
// belong to another source, so ReadTree must leave their parent and data info untouched.
TEST(AD1FileSystem, EntriesAlreadyInTheListAreLeftAsTheyAre) {
  TDataInfo other_volume;
  Image image(BuildAD1Tree({AD1Item{.name = "f", .contents = std::vector<uint8_t>{9}}}).bytes);
  // Another source's container (not a folder) and a file in it, listed before the image's.
  auto container = NewEntry<TActualEntry>();
  container->SetEntryNameUTF8("other.zip");
  container->SetStatus(TDataStatuses{dstContainer});
  auto member = NewEntry<TActualEntry>();
  member->SetEntryNameUTF8("member");
  member->SetParent(container.get());
  member->SetDataInfo(std::make_unique<TByteInfo>(&other_volume).release());
  TDataEntry* c = container.get();
  TDataEntry* m = member.get();
  // Ownership passes to the list; c and m keep raw pointers for the checks after the walk.
  image.Entries().Add(container.release());
  image.Entries().Add(member.release());
  image.ReadTree();
  EXPECT_EQ(image.Names(), (std::vector<std::string>{"other.zip", "member", "f"}));
  EXPECT_EQ(m->Parent(), c);
  EXPECT_EQ(m->DataInfo()->ParentInfo(), &other_volume);
  EXPECT_TRUE(c->IsContainer());
  EXPECT_EQ(image.Find("f").DataInfo()->ParentInfo(), image.Top()->DataInfo());
}

TEST(AD1FileSystem, AttributesByKeyAndCategory) {
  struct Case {
    uint32_t category, key;
    const char* value;
    TDataStatuses status;
    int64_t attributes;
    int64_t record;
  };
  // Values 5 and 7 give this set plus dstPLAssigned; value 6 gives it alone.
  const TDataStatuses freespace{dstContainer, dstForensic, dstFreeSpace, dstExcludefromFreeSpace};
  TDataStatuses assigned = freespace;
  assigned.Include(dstPLAssigned);
  // Record -1 is what an entry keeps when no record attribute applies. With key 40961, value 24
  // also marks a system file and 25 does not. Boolean texts compare without case, and 4100 takes
  // "-1" as set and "0" as clear.
  const Case cases[] = {
      {2, 2, "5", assigned, 0, -1},
      {2, 2, "7", assigned, 0, -1},
      {2, 2, "6", freespace, 0, -1},
      {2, 2, "4", {dstSystemFile}, 0, -1},
      {2, 2, "15", {dstSystemFile}, 0, -1},
      {2, 2, "16", {dstSystemFile}, 0, -1},
      {2, 2, "10", {dstLostFile}, 0, -1},
      {2, 2, "F", {dstSystemFile}, 0, -1},
      {2, 2, "f", {dstSystemFile}, 0, -1},
      {2, 2, "3", {}, 0, -1},
      {2, 2, "x", {}, 0, -1},
      {3, 2, "4", {}, 0, -1},  // the key needs its category
      {3, 40961, "24", {dstSystemFile}, 0, 24},
      {3, 40961, "25", {}, 0, 25},
      {3, 45057, "3", {}, 0, 3},
      {4, 13, "True", {dstEncrypted}, 0, -1},
      {4, 13, "false", {}, 0, -1},
      {4, 4098, "true", {}, 0x02, -1},
      {4, 4099, "true", {}, 0x04, -1},
      {4, 4100, "-1", {}, 0x01, -1},
      {4, 4101, "TRUE", {}, 0x20, -1},
      {4, 4100, "0", {}, 0, -1},
      {5, 4100, "true", {}, 0, -1},
      {1, 20482, "00ff", {}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.category) + " " + c.value);
    auto entry = NewEntry<TActualEntry>();
    ApplyAD1Attribute(*entry, c.category, c.key, c.value);
    EXPECT_EQ(entry->Status(), c.status);
    EXPECT_EQ(entry->Attributes(), c.attributes);
    EXPECT_EQ(entry->RecordNumber(), c.record);
  }
  // Which records are applied at all.
  EXPECT_TRUE(IsAppliedAD1Attribute({.key = 2, .value_length = 1}));
  EXPECT_FALSE(IsAppliedAD1Attribute({.key = 2, .value_length = 0}));
  EXPECT_FALSE(IsAppliedAD1Attribute({.key = 2, .value_length = 1024}));
  EXPECT_TRUE(IsAppliedAD1Attribute({.key = 45057, .value_length = 1023}));
  for (const uint32_t key : {0u, 1u, 10u, 4097u, 4102u, 40960u}) {
    EXPECT_FALSE(IsAppliedAD1Attribute({.key = key, .value_length = 4})) << key;
  }
}

TEST(AD1FileSystem, DateTexts) {
  struct Case {
    const char* text;
    TDateTime expected;  // 0: no time
  };
  const Case cases[] = {
      {"20211231T235958", At(2021, 12, 31, 23, 59, 58)},
      {"2021-12-31T23:59:58", At(2021, 12, 31, 23, 59, 58)},
      {"2021/12/31T23.59.58Z", At(2021, 12, 31, 23, 59, 58)},
      {"20211231", 0},                  // no "T"
      {"20211231T", At(2021, 12, 31)},  // no time digits: midnight
      {"20211231T2359", At(2021, 12, 31)},
      {"2021-12-31T23:59", At(2021, 12, 31)},  // the seconds are missing
      {"20211231T256000", At(2021, 12, 31)},   // an invalid time keeps the date
      {"20211331T000000", 0},                  // month 13
      {"2021-02-30T00:00:00", 0},
      {"2021123", 0},
      {"2021-12-31 23:59:58", 0},
      {"", 0},
  };
  // value_or(0) turns a text that yields no date into 0, matching the table's "no time".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAD1Date(c.text).value_or(0), c.expected);
  }
}

// Poke writes an integer into the built bytes, 8 bytes wide unless a width is given. The cases use
// these offsets of an item: +0 next sibling, +8 first child, +16 first attribute, +40 type, +44
// name length. In the stream header they use 28 for the image attribute chain and 36 for the root.
TEST(AD1FileSystem, BrokenTreesEndTheirWalk) {
  AD1Item leaf{.name = "leaf", .contents = std::vector<uint8_t>(100, 7)};
  AD1Item second{.name = "second"};
  AD1Item third{.name = "third"};
  AD1Item folder{.name = "folder",
                 .type = 4,
                 .attributes = {Attr(3, 40961, "30"), Attr(4, 4098, "1")},
                 .children = {leaf}};
  const AD1Tree base = BuildAD1Tree({folder, second, third});
  const uint64_t folder_at = base.item_offsets.at("folder");
  const uint64_t second_at = base.item_offsets.at("second");
  const uint64_t third_at = base.item_offsets.at("third");
  const uint64_t leaf_at = base.item_offsets.at("leaf");
  struct Case {
    const char* name;
    std::function<void(AD1Tree&)> poke;
    std::vector<std::string> names;
  };
  const std::vector<std::string> all{"folder", "leaf", "second", "third"};
  // A bad item ends only its own sibling chain. Breaking "second" loses it and "third", while a
  // leaf with a 1025-byte name is dropped and the walk goes on to "second". A revisited item is
  // not listed twice: a child pointing at "third" lists it under "folder", and it does not come
  // back after "second".
  const std::vector<Case> cases = {
      {"intact", [](AD1Tree&) {}, all},
      {"sibling loop", [&](AD1Tree& t) { t.Poke(third_at, folder_at); }, all},
      {"sibling points at itself",
       [&](AD1Tree& t) { t.Poke(second_at, second_at); },
       {"folder", "leaf", "second"}},
      {"child points at its parent", [&](AD1Tree& t) { t.Poke(leaf_at + 8, folder_at); }, all},
      {"child points at a later item",
       [&](AD1Tree& t) { t.Poke(folder_at + 8, third_at); },
       {"folder", "third", "second"}},
      {"attribute loop",
       [&](AD1Tree& t) {
         // The folder's first attribute record, made to name itself as its next one.
         const uint64_t first = LoadLE<uint64_t>(t.bytes, folder_at + 16);
         t.Poke(first, first);
       },
       all},
      {"item type 11", [&](AD1Tree& t) { t.Poke(second_at + 40, 11, 4); }, {"folder", "leaf"}},
      {"name length 0", [&](AD1Tree& t) { t.Poke(second_at + 44, 0, 4); }, {"folder", "leaf"}},
      {"name length 1025",
       [&](AD1Tree& t) { t.Poke(leaf_at + 44, 1025, 4); },
       {"folder", "second", "third"}},
      {"sibling beyond the stream",
       [&](AD1Tree& t) { t.Poke(second_at, uint64_t{1} << 62); },
       {"folder", "leaf", "second"}},
      {"sibling at the last byte",
       [&](AD1Tree& t) { t.Poke(second_at, t.bytes.size() - 1); },
       {"folder", "leaf", "second"}},
      {"offset near the top of 64 bits",
       [&](AD1Tree& t) { t.Poke(second_at, ~uint64_t{0} - 10); },
       {"folder", "leaf", "second"}},
      {"root beyond the stream", [&](AD1Tree& t) { t.Poke(36, t.bytes.size() + 1); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AD1Tree tree = base;
    c.poke(tree);
    Image image(tree.bytes);
    image.ReadTree();
    EXPECT_EQ(image.Names(), c.names);
    // Contents and the record number are checked only where the whole tree survived.
    if (c.names == all) {
      EXPECT_EQ(image.Contents("leaf"), std::vector<uint8_t>(100, 7));
      EXPECT_EQ(image.Find("folder").RecordNumber(), 30);
    }
  }
}

TEST(AD1FileSystem, DeepNestingStopsAtTheDepthLimit) {
  // A chain of nested folders one deeper than the limit, written by hand: each folder's
  // child is the next item.
  AD1Tree tree = BuildAD1Tree({AD1Item{.name = "d", .type = 4}});
  const uint64_t first = tree.item_offsets.at("d");
  const uint64_t item_bytes = tree.bytes.size() - first;
  const std::vector<uint8_t> item(tree.bytes.begin() + static_cast<ptrdiff_t>(first),
                                  tree.bytes.end());
  // Each pass makes the last item's child field point at the end of the stream, then appends a
  // copy of the item there. Starting from one item, this gives kAD1MaxTreeDepth + 1 nested
  // folders.
  for (int32_t i = 1; i <= kAD1MaxTreeDepth; ++i) {
    tree.Poke(tree.bytes.size() - item_bytes + 8, tree.bytes.size());
    tree.bytes.insert(tree.bytes.end(), item.begin(), item.end());
  }
  Image image(tree.bytes);
  image.ReadTree();
  // One more than the limit was built, so only the deepest item is missing.
  ASSERT_EQ(image.Entries().Count(), kAD1MaxTreeDepth);
  int32_t depth = 0;
  // Walks up from the deepest entry listed, counting one step per parent until the image entry.
  for (const TBaseEntry* e = image.Entries()[kAD1MaxTreeDepth - 1]; e != image.Top();
       e = e->Parent()) {
    ++depth;
  }
  EXPECT_EQ(depth, kAD1MaxTreeDepth);
}

TEST(AD1FileSystem, BrokenContentsEndTheRead) {
  // 200000 bytes fill chunks 0 to 2 (196608 bytes) and 3392 bytes of chunk 3.
  const std::vector<uint8_t> data = PatternBytes(200000, 5);  // chunks 0..3
  const AD1Tree base = BuildAD1Tree({AD1Item{.name = "f", .contents = data}});
  const uint64_t table = base.chunk_table_offsets.at("f");
  // Read from the chunk table at +16: the table starts with the count at +0, then chunk 0's offset
  // at +8 and chunk 1's at +16.
  const uint64_t chunk1 = LoadLE<uint64_t>(base.bytes, table + 16);
  struct Case {
    const char* name;
    std::function<void(AD1Tree&)> poke;
    size_t readable;  // bytes read from position 0
    int32_t runs;
    std::vector<std::string> logged = {};  // parts of a line the read logs
  };
  // A chunk ends where the next one starts. A bad offset for chunk 2 therefore already breaks
  // chunk 1, and only chunk 0's 65536 bytes remain, in one run. A damaged or short-decoding chunk
  // 1 keeps all 4 runs, but the read stops after chunk 0. A count of 0 leaves no data info at all,
  // counted as -1 runs.
  const std::vector<Case> cases = {
      {"intact", [](AD1Tree&) {}, 200000, 4},
      // The size claims more than the chunks hold: the read ends with the last chunk's bytes,
      // and says why.
      {"size beyond the chunks",
       [&](AD1Tree& t) { t.Poke(base.item_offsets.at("f") + 32, 1 << 20); },
       200000,
       4,
       {"size of 1048576 bytes claims more than the 4 chunks of its table hold", "from 200000 on"}},
      {"chunk 2 does not increase",
       [&](AD1Tree& t) { t.Poke(table + 8 + 16, LoadLE<uint64_t>(t.bytes, table + 8)); }, 65536, 1},
      {"chunk 2 beyond the stream", [&](AD1Tree& t) { t.Poke(table + 8 + 16, 1ull << 40); }, 65536,
       1},
      // The end of chunk 3 is then the start of a chunk 4 at the stream's end: no chunk.
      {"chunk count of 2^40", [&](AD1Tree& t) { t.Poke(table, 1ull << 40); }, 196608, 3},
      {"chunk count 1",
       [&](AD1Tree& t) { t.Poke(table, 1); },
       65536,
       1,
       {"size of 200000 bytes claims more than the 1 chunks of its table hold", "from 65536 on"}},
      {"chunk count 0", [&](AD1Tree& t) { t.Poke(table, 0); }, 0, -1},
      {"chunk 1 damaged", [&](AD1Tree& t) { t.Poke(chunk1, 0xFFFFFFFFFFFFFFFFull); }, 65536, 4},
      // A whole stream of 694 other bytes written over chunk 1's: fewer than a chunk.
      {"chunk 1 decodes short",
       [&](AD1Tree& t) {
         const auto other = testing::ZLibCompress(std::vector<uint8_t>(694, 0xEE), 9);
         std::copy(other.begin(), other.end(), t.bytes.begin() + static_cast<long>(chunk1));
       },
       65536, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AD1Tree tree = base;
    c.poke(tree);
    Image image(tree.bytes);
    image.ReadTree();
    TDataInfo* info = image.Find("f").DataInfo();
    // A null info stands for -1 runs, which the chunk-count-0 case expects.
    EXPECT_EQ(info == nullptr ? -1 : info->RunCount(), c.runs);
    // Set up right before the read whose log lines the case lists.
    testing::TraceRecorder trace;
    const std::vector<uint8_t> got = image.Contents("f");
    EXPECT_EQ(got, Slice(data, 0, c.readable));
    testing::ExpectLogged(trace.Events(), c.logged);
    // Chunk 2 read on its own gives the same bytes as within a whole read.
    if (c.readable == data.size()) {
      EXPECT_EQ(image.Contents("f", 140000, 100), Slice(data, 140000, 100));
    }
  }
}

TEST(AD1FileSystem, AProgressThatIsNotRunningStopsTheWalk) {
  std::vector<AD1Item> items;
  // Enough items to pass the 500 entries that a stopped progress leaves below.
  for (int i = 0; i < 600; ++i) items.push_back({.name = "f" + std::to_string(i)});
  const AD1Tree tree = BuildAD1Tree(items);
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running);
    TPAC progress;
    if (running) progress.Start();
    Image image(tree.bytes);
    image.ReadTree(&progress);
    // With a progress that was never started, the walk stops at exactly 500 entries.
    EXPECT_EQ(image.Entries().Count(), running ? 600 : 500);
  }
}

TEST(AD1FileSystem, ContentsInfoKeepsItsSize) {
  TAD1ByteInfo info;
  // The data size comes from this call, not from the runs, which cover only 520 bytes.
  info.SetDecompressedSize(150000);
  info.RunInfo()->Add(1000, 500);
  // This run overlaps the first by one byte (1000 + 500 > 1499) and is still kept as a second
  // pair.
  info.RunInfo()->Add(1499, 20);
  TAD1ByteInfo copy;
  copy.Assign(&info);
  EXPECT_EQ(copy.DataSize(), 150000);
  EXPECT_EQ(copy.RunCount(), 2);
  EXPECT_EQ(TAD1ByteInfo::DataReaderClass(), &TAD1ByteReader::StaticClass());
  // The record: the byte-info record, then the size.
  TMemoryStream saved;
  info.SaveToStream(saved);
  saved.SetPosition(0);
  TAD1ByteInfo loaded;
  loaded.LoadFromStream(saved);
  EXPECT_EQ(loaded.DataSize(), 150000);
  EXPECT_EQ(loaded.RunInfo()->GetPair(1), (TRunPair{1499, 20}));
  // The loaded record consumes exactly the saved bytes.
  EXPECT_EQ(saved.Position(), saved.Size());
}

TEST(AD1FileSystem, TheImageAttributeChainIsWalkedOnceWhenItLoops) {
  AD1Item folder{.name = "folder", .type = 4, .attributes = {Attr(3, 40961, "30")}};
  AD1Tree tree = BuildAD1Tree({folder});
  const uint64_t record = LoadLE<uint64_t>(tree.bytes, tree.item_offsets.at("folder") + 16);
  // The image's own attribute chain is pointed at the folder's first attribute record, which then
  // names itself as its next.
  tree.Poke(28, record);  // the image's attribute chain starts there
  tree.Poke(record, record);
  Image image(tree.bytes);
  EXPECT_EQ(image.Stream().AttributesOffset(), record);
  image.ReadTree();
  EXPECT_EQ(image.Names(), std::vector<std::string>{"folder"});
  // The loop in the image's chain does not stop the folder from getting record 30 from its own
  // chain.
  EXPECT_EQ(image.Find("folder").RecordNumber(), 30);
}

}  // namespace
}  // namespace ds
