/*
 * Tests the stream that opens a report XML file as read-only bytes and imports its index of Image
 * and Movie elements as folders and file entries below an image entry. Helpers write fixture files
 * into a temporary folder and edit builder-made elements. Imported opens the stream, runs
 * ReadLogicalFileSystem into a list it owns, and finds entries by their slash-joined name path
 * below the image. The tests cover byte reads, timestamps and metadata fields, stored-file
 * resolution, bad numbers, the depth limit, broken XML and entity handling.
 */
#include "images/cellebrite/CellebriteImageStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/drivers/DataEntryUtils.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/system/Utils.h"
#include "images/detection/ImageDetection.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/support/CellebriteBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::CellebriteElement;
using testing::CellebriteItem;
using testing::CellebriteReport;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// Parent folders are created first, so a fixture can name a nested path such as
// "files/Image/a.jpg" in one call.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  WriteBytes(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// Walks DataParent from entry up to root, leaving root out. For example, a.jpg under Camera under
// DCIM under the image gives "DCIM/Camera/a.jpg". The walk also stops at null, so an entry that is
// not below root yields its whole chain.
std::string PathBelow(const TDataEntry* entry, const TDataEntry* root) {
  std::string path;
  for (const TDataEntry* e = entry; e != nullptr && e != root; e = e->DataParent()) {
    // Each name is prepended because the walk goes from leaf to root.
    path = path.empty() ? e->EntryName() : e->EntryName() + "/" + path;
  }
  return path;
}

// Returns at most the first 4096 bytes. When the reader cannot open the data it returns "(none)",
// so an entry without data never compares equal to empty content.
std::string Contents(TDataEntry* entry) {
  TEntryReader reader;
  if (!reader.OpenData(entry, nullptr)) return "(none)";
  std::string out(4096, '\0');
  // A negative Read result is clamped to 0, so resize never receives a huge size_t.
  out.resize(static_cast<size_t>(std::max(0, reader.Read(out.data(), 4096))));
  return out;
}

// Replaces the text of every child with that name. An absent name changes nothing, so this never
// adds a child.
void Set(CellebriteElement& e, const std::string& name, const std::string& text) {
  for (auto& [child, value] : e.children) {
    if (child == name) value = text;
  }
}

// A report in its folder, opened and imported below an image entry.
struct Imported {
  // The import runs only after Open2 succeeds; when opened is false the list stays empty. The
  // image entry named "Report.xml" is the root against which Find and CountOf measure paths.
  explicit Imported(const std::filesystem::path& report, TPAC* progress = nullptr) {
    stream = CreateDataStream<TCellebriteImageStream>();
    opened = stream->Open2(report.string(), nullptr, true, false, false, nullptr);
    image = NewEntry<TActualEntry>();
    image->SetEntryNameUTF8("Report.xml");
    if (opened) stream->ReadLogicalFileSystem(image.get(), &list, progress);
  }
  // The list owns the imported entries. The destructor body runs before any member is destroyed,
  // so these entries are freed while the image entry they hang below still exists.
  ~Imported() { list.ClearAndFreeItems(); }
  // Linear scan that returns the first entry whose path matches, or null.
  TDataEntry* Find(const std::string& path) const {
    for (int32_t i = 0; i < list.Count(); ++i) {
      if (PathBelow(list[i], image.get()) == path) return list[i];
    }
    return nullptr;
  }
  // Counts every match, so a folder created twice shows up as 2.
  int32_t CountOf(const std::string& path) const {
    int32_t n = 0;
    for (int32_t i = 0; i < list.Count(); ++i) n += PathBelow(list[i], image.get()) == path;
    return n;
  }
  std::unique_ptr<TCellebriteImageStream> stream;
  bool opened = false;
  std::unique_ptr<TActualEntry> image;
  TListOfEntries list;
};

TEST(CellebriteImageStream, OpensTheReportAsItsBytes) {
  TempFolder folder;
  const std::string xml = CellebriteReport({});
  WriteText(folder.path() / "Report.xml", xml);
  const std::string name = (folder.path() / "Report.xml").string();
  // Detection goes by the file's content or name, and the factory maps that type to this stream
  // class.
  EXPECT_EQ(DetermineImageTypefromFile(name), itCellebriteXML);
  auto stream = CreateImageReader(itCellebriteXML);
  ASSERT_NE(dynamic_cast<TCellebriteImageStream*>(stream.get()), nullptr);
  EXPECT_TRUE(stream->IsLogical());
  ASSERT_TRUE(stream->Open2(name, nullptr, false, false, false, nullptr));
  // BasePath is the report's folder with a trailing "/", which is the prefix that stored-file
  // paths are resolved against.
  EXPECT_EQ(dynamic_cast<TCellebriteImageStream&>(*stream).BasePath(),
            folder.path().string() + "/");
  // The stream's size is the byte length of the report XML itself.
  ASSERT_EQ(stream->Size(), static_cast<int64_t>(xml.size()));
  std::string read(10, '\0');
  stream->SetPosition(6);
  ASSERT_EQ(stream->Read(read.data(), 10), 10);
  EXPECT_EQ(read, xml.substr(6, 10));
  // The position advances by the bytes read: 6 + 10 = 16.
  EXPECT_EQ(stream->Position(), 16);
  // Write accepts nothing and returns 0 bytes written.
  EXPECT_EQ(stream->Write("x", 1), 0);
  // Opened for writing or not, the report is never changed.
  EXPECT_EQ(ReadBytes(name), std::vector<uint8_t>(xml.begin(), xml.end()));

  auto missing = CreateDataStream<TCellebriteImageStream>();
  std::string reported;
  // The error handler collects every reported text, so the failure message can be searched below.
  missing->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { reported += text; });
  missing->SetTestMode(true);
  EXPECT_FALSE(
      missing->Open2((folder.path() / "none.xml").string(), nullptr, true, false, false, nullptr));
  // A report file that does not exist leaves init status 2, and Open2 returns false.
  EXPECT_EQ(missing->GetInitStatus(), 2u);
  EXPECT_NE(reported.find("TCellebriteImageStream.Create: EXITing with failure, Bad init "
                          "status = 2"),
            std::string::npos)
      << reported;
}

TEST(CellebriteImageStream, ItemsBecomeFilesInTheirDevicesFolders) {
  TempFolder folder;
  WriteText(folder.path() / "files/Image/a.jpg", "AAA");
  WriteText(folder.path() / "files/Image/b.jpg", "BB");
  WriteText(folder.path() / "files/Video/c.mp4", "CCCC");
  WriteText(folder.path() / "files/Image/top.jpg", "T");
  // Element a sets every time field, plus deleted, category and hash, so each mapping can be
  // checked on item_a.
  CellebriteElement a = CellebriteItem("\\DCIM\\Camera\\a.jpg", "files\\Image\\", "a.jpg", "3");
  Set(a, "created", "1000000000");
  Set(a, "accessed", "1000000100");
  Set(a, "written", "1000000200");
  Set(a, "changed", "1000000300");
  Set(a, "deleted", "1500000000");
  Set(a, "category", "3");
  Set(a, "hash", "00112233445566778899aabbccddeeff");
  CellebriteElement b = CellebriteItem("\\DCIM\\Other\\b.jpg", "files\\Image\\", "b.jpg", "2");
  // Element names are compared without regard to case; after an item of another folder the
  // third one finds its folder again.
  CellebriteElement c =
      CellebriteItem("\\DCIM\\Camera\\c.mp4", "files\\Video\\", "c.mp4", "4", "movie");
  // Forward slashes in the stored path work as well, and a full path without "\" places the item
  // directly below the image.
  CellebriteElement top = CellebriteItem("top.jpg", "files/Image/", "top.jpg", "1", "IMAGE");
  // x.jpg was never written to disk, so this item has no stored file.
  CellebriteElement gone = CellebriteItem("\\DCIM\\Camera\\gone.jpg", "files\\Image\\", "x.jpg");
  // An element named Contact is not imported, and neither is its folder, although its stored file
  // exists.
  CellebriteElement contact =
      CellebriteItem("\\Contacts\\x.vcf", "files\\Image\\", "a.jpg", "3", "Contact");
  // An empty full path gives no entry.
  CellebriteElement no_path = CellebriteItem("", "files\\Image\\", "a.jpg");
  WriteText(folder.path() / "Report.xml", CellebriteReport({a, b, c, top, gone, contact, no_path}));

  TPAC progress;
  progress.Start();
  Imported report(folder.path() / "Report.xml", &progress);
  ASSERT_TRUE(report.opened);
  // DCIM, Camera, Other, and the five items of Image and Movie elements with a full path.
  EXPECT_EQ(report.list.Count(), 8);
  // a, c and gone all lie in Camera, and c comes after b's Other folder, yet Camera is created
  // once.
  EXPECT_EQ(report.CountOf("DCIM/Camera"), 1);
  TDataEntry* camera = report.Find("DCIM/Camera");
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(camera->IsDirectory());
  EXPECT_EQ(report.Find("Contacts"), nullptr);
  // Parents come before their children.
  for (int32_t i = 0; i < report.list.Count(); ++i) {
    for (int32_t j = i + 1; j < report.list.Count(); ++j) {
      EXPECT_FALSE(report.list[i]->IsParent(report.list[j])) << i << " " << j;
    }
  }

  TDataEntry* item_a = report.Find("DCIM/Camera/a.jpg");
  ASSERT_NE(item_a, nullptr);
  EXPECT_TRUE(item_a->Status().Contains(dstFile_FolderSearch));
  EXPECT_FALSE(item_a->IsCorrupt());
  EXPECT_EQ(Contents(item_a), "AAA");
  EXPECT_EQ(item_a->LogicalSize(), 3);
  EXPECT_EQ(item_a->PhysicalSize(), 3);
  // created, accessed, written and changed map to Created, Accessed, Modified and ModifiedRecord,
  // read as Unix seconds in UTC.
  EXPECT_EQ(item_a->Created(), UnixTimeToDateTime(1000000000));
  EXPECT_EQ(item_a->Accessed(), UnixTimeToDateTime(1000000100));
  EXPECT_EQ(item_a->Modified(), UnixTimeToDateTime(1000000200));
  EXPECT_EQ(item_a->ModifiedRecord(), UnixTimeToDateTime(1000000300));
  EXPECT_TRUE(item_a->ModifiedPL()->IsUTC());
  EXPECT_EQ(MetaFieldDeleted->ValueAsDateTime(item_a), UnixTimeToDateTime(1500000000));
  EXPECT_EQ(MetaFieldClassification->ValueAsCardinal(item_a), 3u);
  // The 32 hex characters of "hash" become 16 MD5 bytes in the same order.
  const auto md5 = MetaFieldAcquisitionHashMD5->ValueAsBytes(item_a);
  EXPECT_EQ(std::vector<uint8_t>(md5.begin(), md5.end()),
            (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                  0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));

  // The full path decides where the item sits in the tree, while path and id only locate its
  // bytes, here under files/Video.
  TDataEntry* item_c = report.Find("DCIM/Camera/c.mp4");
  ASSERT_NE(item_c, nullptr);
  EXPECT_EQ(Contents(item_c), "CCCC");
  // "deleted" and "category" of "0" store nothing; no hash stores none.
  EXPECT_TRUE(MetaFieldDeleted->IsNull(item_c));
  EXPECT_TRUE(MetaFieldClassification->IsNull(item_c));
  EXPECT_TRUE(MetaFieldAcquisitionHashMD5->IsNull(item_c));
  EXPECT_EQ(Contents(report.Find("DCIM/Other/b.jpg")), "BB");
  // Without a "\" the item lies right below the image.
  EXPECT_EQ(Contents(report.Find("top.jpg")), "T");

  TDataEntry* missing = report.Find("DCIM/Camera/gone.jpg");
  ASSERT_NE(missing, nullptr);
  // An item whose stored file is missing is still listed, marked corrupt and without DataInfo, so
  // no bytes are read for it.
  EXPECT_TRUE(missing->IsCorrupt());
  EXPECT_TRUE(missing->Status().Contains(dstFile_FolderSearch));
  EXPECT_EQ(missing->DataInfo(), nullptr);
}

// CellebriteStoredFile joins path and id below base, turning "\" into "/". It yields a value only
// when the result exists inside base. "." parts and doubled separators collapse, and an empty path
// lets id carry the folder. Leaving base through "..", an absolute path or a symlink gives
// nothing, as do an empty id or a file that does not exist.
TEST(CellebriteImageStream, StoredFilesStayInsideTheReportsFolder) {
  TempFolder folder;
  const std::string base = (folder.path() / "report").string() + "/";
  WriteText(folder.path() / "secret.txt", "SECRET");
  WriteText(folder.path() / "report/files/a.jpg", "A");
  std::filesystem::create_directories(folder.path() / "report/links");
  // out.jpg sits inside the report folder but points outside it; in.jpg points to a file inside.
  std::filesystem::create_symlink(folder.path() / "secret.txt",
                                  folder.path() / "report/links/out.jpg");
  std::filesystem::create_symlink(folder.path() / "report/files/a.jpg",
                                  folder.path() / "report/links/in.jpg");
  struct Case {
    const char* path;
    const char* id;
    const char* expected;  // below base; nullptr: no stored file
  };
  const Case cases[] = {
      {"files\\", "a.jpg", "files/a.jpg"},
      {"files/.\\", "a.jpg", "files/a.jpg"},
      {".\\files\\\\", "a.jpg", "files/a.jpg"},
      {"", "files\\a.jpg", "files/a.jpg"},
      {"links\\", "in.jpg", "links/in.jpg"},
      {"..\\", "secret.txt", nullptr},
      {"files\\..\\..\\", "secret.txt", nullptr},
      {"files\\", "..\\..\\secret.txt", nullptr},
      {"\\", "etc/passwd", nullptr},
      {"/etc/", "passwd", nullptr},
      {"links\\", "out.jpg", nullptr},
      {"files\\", "", nullptr},
      {"files\\", "none.jpg", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.id);
    const auto stored = CellebriteStoredFile(base, c.path, c.id);
    if (c.expected == nullptr) {
      EXPECT_FALSE(stored);
    } else {
      ASSERT_TRUE(stored);
      // A link whose target lies inside base is returned as the link's own path, not as its
      // target.
      EXPECT_EQ(*stored, base + c.expected);
    }
  }

  // Through the import: the item is listed as corrupt, never with the outside file's bytes.
  WriteText(folder.path() / "report/Report.xml",
            CellebriteReport({CellebriteItem("\\x\\leak.txt", "..\\", "secret.txt", "6"),
                              CellebriteItem("\\x\\ok.jpg", "files\\", "a.jpg", "1")}));
  // The "..\\" item resolves outside base, so the import treats it like any missing stored file.
  Imported report(folder.path() / "report/Report.xml");
  TDataEntry* leak = report.Find("x/leak.txt");
  ASSERT_NE(leak, nullptr);
  EXPECT_TRUE(leak->IsCorrupt());
  EXPECT_EQ(leak->DataInfo(), nullptr);
  EXPECT_EQ(Contents(report.Find("x/ok.jpg")), "A");
}

TEST(CellebriteImageStream, NumbersThatDoNotReadCostOnlyTheirItem) {
  TempFolder folder;
  WriteText(folder.path() / "f/a", "a");
  // The size "" reads as 0 and the item is kept, unlike a size that fails to parse.
  CellebriteElement empty_numbers = CellebriteItem("\\d\\empty.jpg", "f\\", "a", "");
  for (const char* name : {"created", "accessed", "written", "deleted", "changed", "category"}) {
    Set(empty_numbers, name, "");
  }
  // A child left out reads as empty text.
  empty_numbers.children.erase(empty_numbers.children.begin() + 3);
  // Text such as "12kB", "yesterday" or "-1" in a number field drops the whole item, while its
  // siblings are still imported.
  CellebriteElement bad_size = CellebriteItem("\\d\\bad.jpg", "f\\", "a", "12kB");
  CellebriteElement bad_time = CellebriteItem("\\d\\bad2.jpg", "f\\", "a", "1");
  Set(bad_time, "written", "yesterday");
  CellebriteElement negative = CellebriteItem("\\d\\neg.jpg", "f\\", "a", "-1");
  // The spaces around the size are accepted, so " 1 " reads as 1.
  CellebriteElement late = CellebriteItem("\\d\\late.jpg", "f\\", "a", " 1 ");
  // Seconds beyond 32 bits: 2039-09-19.
  Set(late, "written", "2200000000");
  // Negative seconds give a time before the epoch.
  Set(late, "created", "-86400");
  CellebriteElement odd_hash = CellebriteItem("\\d\\hash.jpg", "f\\", "a", "1");
  // A hash of odd length stores no MD5, but the item is kept.
  Set(odd_hash, "hash", "abc");
  WriteText(folder.path() / "Report.xml",
            CellebriteReport({empty_numbers, bad_size, bad_time, negative, late, odd_hash}));
  Imported report(folder.path() / "Report.xml");
  TDataEntry* empty = report.Find("d/empty.jpg");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->LogicalSize(), 0);
  // Empty time fields read as Unix time 0.
  EXPECT_EQ(empty->Modified(), UnixTimeToDateTime(0));
  EXPECT_TRUE(MetaFieldDeleted->IsNull(empty));
  for (const char* skipped : {"d/bad.jpg", "d/bad2.jpg", "d/neg.jpg"}) {
    EXPECT_EQ(report.Find(skipped), nullptr) << skipped;
  }
  TDataEntry* after = report.Find("d/late.jpg");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->LogicalSize(), 1);
  EXPECT_EQ(after->Modified(), UnixTimeToDateTime(2200000000));
  EXPECT_EQ(after->Created(), UnixTimeToDateTime(-86400));
  // Comparing against the largest 32-bit signed value shows the seconds are not cut to 32 bits.
  EXPECT_GT(after->Modified(), UnixTimeToDateTime(2147483647));
  TDataEntry* hash = report.Find("d/hash.jpg");
  ASSERT_NE(hash, nullptr);
  EXPECT_TRUE(MetaFieldAcquisitionHashMD5->IsNull(hash));
}

// A full path of thousands of levels would make sorting the imported tree take minutes: such
// an item is skipped, one at the depth limit is kept.
TEST(CellebriteImageStream, TooDeepAFullPathCostsOnlyItsItem) {
  TempFolder folder;
  WriteText(folder.path() / "f/a", "a");
  std::string deepest, too_deep;
  // deepest holds kMaxCellebriteFolderDepth - 1 folders, so with the item the path reaches exactly
  // the limit; too_deep holds 20000 folders.
  for (int32_t i = 1; i < kMaxCellebriteFolderDepth; ++i) deepest += "\\d";
  for (int32_t i = 0; i < 20000; ++i) too_deep += "\\e";
  WriteText(folder.path() / "Report.xml",
            CellebriteReport({CellebriteItem(too_deep + "\\x.jpg", "f\\", "a", "1"),
                              CellebriteItem(deepest + "\\ok.jpg", "f\\", "a", "1")}));
  Imported report(folder.path() / "Report.xml");
  // The folders "d" and the item.
  EXPECT_EQ(report.list.Count(), kMaxCellebriteFolderDepth);
  std::string below;
  for (int32_t i = 1; i < kMaxCellebriteFolderDepth; ++i) below += "d/";
  TDataEntry* ok = report.Find(below + "ok.jpg");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(Contents(ok), "a");
}

TEST(CellebriteImageStream, ReportsWithoutItemsOrBrokenOff) {
  TempFolder folder;
  WriteText(folder.path() / "f/a", "a");
  const std::string one = CellebriteReport({CellebriteItem("\\d\\a.jpg", "f\\", "a", "1")});
  struct Case {
    std::string xml;
    int32_t entries;
  };
  // Each case opens, because opening only reads bytes, and then imports the stated number of
  // entries. A root element other than ReportIndex, a ReportIndex nested under another root, empty
  // or non-XML text, and Image or Movie elements without children all give nothing.
  const Case cases[] = {
      {CellebriteReport({CellebriteItem("\\d\\a.jpg", "f\\", "a", "1")}, "OtherIndex"), 0},
      {"<Report><ReportIndex><Image><fullpath>a</fullpath></Image></ReportIndex></Report>", 0},
      {"", 0},
      {"not xml at all", 0},
      {"<ReportIndex/>", 0},
      {"<ReportIndex><Image/><Movie></Movie></ReportIndex>", 0},
      // Cut off after the first item: what was imported stays.
      {one.substr(0, one.find("</Image>") + 8) +
           "<Image><fullpath>\\d\\b.jpg</fullpath><id>a</id><path>f</path>",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    WriteText(folder.path() / "Report.xml", c.xml);
    Imported report(folder.path() / "Report.xml");
    ASSERT_TRUE(report.opened);
    EXPECT_EQ(report.list.Count(), c.entries);
  }
  // A document that turns malformed keeps the items before the break. The parser reads
  // ahead in pieces, so the items of the piece that holds the fault may go with it.
  std::vector<CellebriteElement> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(CellebriteItem("\\d\\" + std::to_string(i) + ".jpg", "f\\", "a", "1"));
  }
  std::string broken = CellebriteReport(many);
  // A mismatched end tag is inserted just before the closing ReportIndex, after all 40 items.
  broken.insert(broken.rfind("</ReportIndex>"), "<Image><fullpath>x</Movie>");
  WriteText(folder.path() / "Report.xml", broken);
  Imported report(folder.path() / "Report.xml");
  EXPECT_GT(report.list.Count(), 20);
  // At most the 40 items plus folder d can be kept, and the broken element's full path "x" never
  // appears.
  EXPECT_LE(report.list.Count(), 41);
  EXPECT_EQ(report.Find("x"), nullptr);
}

// The committed fixture: a hand-written report with its folder of stored files.
TEST(CellebriteImageStream, CommittedReport) {
  // DS_TEST_DATA names the folder of test fixtures that holds this report and its stored files.
  Imported report(std::filesystem::path(DS_TEST_DATA) / "cellebrite/Report.xml");
  ASSERT_TRUE(report.opened);
  // Phone, DCIM, Camera and Video, then the three items.
  EXPECT_EQ(report.list.Count(), 7);
  TDataEntry* photo = report.Find("Phone/DCIM/Camera/a.jpg");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(Contents(photo), "JPG");
  EXPECT_EQ(photo->Modified(), UnixTimeToDateTime(1600000200));
  EXPECT_EQ(MetaFieldClassification->ValueAsCardinal(photo), 4u);
  const auto md5 = MetaFieldAcquisitionHashMD5->ValueAsBytes(photo);
  EXPECT_EQ(std::vector<uint8_t>(md5.begin(), md5.end()),
            HexToBytes("0cc175b9c0f1b6a831c399e269772661"));
  TDataEntry* movie = report.Find("Phone/DCIM/Video/b.mp4");
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(Contents(movie), "MP4!");
  // Seconds beyond 32 bits are kept here as well.
  EXPECT_EQ(movie->Created(), UnixTimeToDateTime(2300000000));
  EXPECT_EQ(movie->Accessed(), UnixTimeToDateTime(0));
  EXPECT_EQ(MetaFieldDeleted->ValueAsDateTime(movie), UnixTimeToDateTime(1700000000));
  TDataEntry* missing = report.Find("Phone/DCIM/Camera/missing.jpg");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->IsCorrupt());
  // The size comes from the report even though the item has no stored file.
  EXPECT_EQ(missing->LogicalSize(), 10);
}

TEST(CellebriteImageStream, ExternalEntitiesAreNeverLoaded) {
  TempFolder folder;
  WriteText(folder.path() / "secret.txt", "LEAKED");
  WriteText(folder.path() / "f/a", "a");
  const std::string secret = (folder.path() / "secret.txt").string();
  // The full path refers to an external entity naming secret.txt and to an internal one. If both
  // read as nothing, the name is "x.jpg".
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE ReportIndex [\n<!ENTITY ext SYSTEM \"file://" + secret +
      "\">\n<!ENTITY inner \"in\">\n]>\n<ReportIndex><Image><fullpath>\\d\\&ext;x&inner;.jpg"
      "</fullpath><id>a</id><path>f/</path><fileSize>1</fileSize></Image></ReportIndex>\n";
  WriteText(folder.path() / "Report.xml", xml);
  Imported report(folder.path() / "Report.xml");
  // The item is still imported; entity references, inside or outside, read as nothing.
  EXPECT_NE(report.Find("d/x.jpg"), nullptr);
  for (int32_t i = 0; i < report.list.Count(); ++i) {
    EXPECT_EQ(report.list[i]->EntryName().find("LEAKED"), std::string::npos);
  }
  // A DTD that lives outside is not fetched either.
  WriteText(folder.path() / "outer.dtd", "<!ENTITY ext \"LEAKED\">");
  // Here the entity is declared only in an external DTD file. If that file is not read, the full
  // path leaves a name of ".jpg".
  WriteText(folder.path() / "Report.xml",
            "<?xml version=\"1.0\"?>\n<!DOCTYPE ReportIndex SYSTEM \"" +
                (folder.path() / "outer.dtd").string() +
                "\">\n<ReportIndex><Image><fullpath>\\d\\&ext;.jpg</fullpath><id>a</id>"
                "<path>f/</path></Image></ReportIndex>\n");
  Imported outer(folder.path() / "Report.xml");
  EXPECT_NE(outer.Find("d/.jpg"), nullptr);
  for (int32_t i = 0; i < outer.list.Count(); ++i) {
    EXPECT_EQ(outer.list[i]->EntryName().find("LEAKED"), std::string::npos);
  }
}

}  // namespace
}  // namespace ds
