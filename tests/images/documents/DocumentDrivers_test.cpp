/*
 * Tests the document drivers that sit under the ZIP driver: their fixed details, the rules by
 * which the ZIP driver's sub-drivers claim a container from its members, the property trees read
 * from Office and OpenDocument metadata, text-only extraction with its chunking and memory bounds,
 * the Uyap preview and the low-level member readers. Most containers are built at run time by a
 * generated Python script that uses zipfile, so those tests skip when python3 is absent. Other
 * tests use fixtures under DS_TEST_DATA or the zip and docx2txt tools. DocumentZipDriver and
 * ZipDecision give each recognition case a fresh ZIP driver holding only the document sub-drivers.
 * MicrosoftX runs ProcessProperties, with a TextOnly root when asked, into a Tree that later tests
 * inspect through Child and Value.
 */
#include "images/documents/DocumentDrivers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/UtilsStrings.h"
#include "images/archives/zip/ZipFileList.h"
#include "images/documents/DocumentMembers.h"
#include "images/documents/DocumentXml.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;

// Fixtures live in the documents folder under DS_TEST_DATA, a macro that must be defined when this
// file is compiled.
std::string FixturePath(const std::string& name) {
  return (std::filesystem::path(DS_TEST_DATA) / "documents" / name).string();
}

// One member of a container made by Python's zipfile: prefix + data x repeat + suffix.
struct Part {
  // The defaults give a deflated member holding data once with no prefix or suffix, so a
  // two-string brace list such as {"a.txt", "hello"} is a complete member; the argument order is
  // what the brace lists in the tests rely on.
  Part(std::string n, std::string d, bool s = false, std::string pre = "", std::string suf = "",
       int64_t r = 1)
      : name(std::move(n)),
        data(std::move(d)),
        stored(s),
        prefix(std::move(pre)),
        suffix(std::move(suf)),
        repeat(r) {}
  std::string name;
  std::string data;
  bool stored;
  std::string prefix;
  std::string suffix;
  // Only data is multiplied by repeat; prefix and suffix appear once. For example, TextDocx with
  // 50000 words writes "abcd " 50000 times, 250000 characters, between one opening and one closing
  // tag string.
  int64_t repeat;
};

// Two lowercase digits per byte, high nibble first: byte 0x3c gives digit 3 from 0x3c >> 4 and
// digit c from 0x3c & 15. Hex keeps quotes, backslashes and non-ASCII bytes out of the generated
// Python source, which turns each string back into bytes with bytes.fromhex.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // The cast to uint8_t comes first so that a byte of 0x80 or more, negative where char is
    // signed, still indexes 0..15.
    hex.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return hex;
}

// Writes the container with Python's zipfile (deflated unless stored) into the folder; its
// path. Empty when python3 is missing or fails.
std::string MakeZip(const TempFolder& folder, const std::string& file,
                    const std::vector<Part>& parts) {
  // The script sits next to its output in the same folder, named after the output with ".py"
  // added.
  const std::filesystem::path script = folder.path() / (file + ".py");
  const std::filesystem::path out = folder.path() / file;
  {
    // The stream is closed at the end of this block, so the script is complete on disk before
    // python3 runs it.
    std::ofstream py(script);
    py << "import zipfile\nparts = [\n";
    for (const Part& p : parts) {
      // Each tuple holds the name, prefix, data, repeat count as a Python integer, suffix and a
      // True/False stored flag; this order must match the unpacking "for n, pre, d, r, suf, s"
      // written below.
      py << "  ('" << Hex(p.name) << "', '" << Hex(p.prefix) << "', '" << Hex(p.data) << "', "
         << p.repeat << ", '" << Hex(p.suffix) << "', " << (p.stored ? "True" : "False") << "),\n";
    }
    // Every member gets the same fixed ZipInfo timestamp, and its name is decoded from UTF-8, so
    // non-ASCII names reach the archive as text.
    py << "]\nwith zipfile.ZipFile("
       << "'" << out.string() << "', 'w') as z:\n"
       << "  for n, pre, d, r, suf, s in parts:\n"
       << "    info = zipfile.ZipInfo(bytes.fromhex(n).decode('utf-8'), (2021, 3, 9, 10, 5, 0))\n"
       << "    info.compress_type = zipfile.ZIP_STORED if s else zipfile.ZIP_DEFLATED\n"
       << "    z.writestr(info, bytes.fromhex(pre) + bytes.fromhex(d) * r + bytes.fromhex(suf))\n";
  }
  // A failed or missing python3 yields an empty path; callers check for it with
  // ASSERT_FALSE(path.empty()) before reading the file.
  if (!RunTool("python3 " + ShellQuote(script.string()))) return {};
  return out.string();
}

// Expands to a bare if statement whose GTEST_SKIP returns from the test body, so it is used as the
// first statement of a test, before any file is made.
#define REQUIRE_PYTHON() \
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed"

// A ZIP driver whose sub-drivers are the document drivers and the encrypted-ZIP driver only:
// other tests of this program may register sub-drivers of their own.
std::unique_ptr<TFileDriverBase> DocumentZipDriver() {
  // A new ZIP driver comes with its full sub-driver list, which is filtered here.
  auto made = TFileDriverBase::Create(TZIPDriver::StaticClass());
  TFileDrivers* subs = dynamic_cast<TZIPDriver&>(*made).SubDrivers();
  for (TFileDriver* d : subs->Drivers()) {
    const FileDriverClassInfo& cls = d->ClassType();
    // A sub-driver is kept when its qualified class name starts with "DocumentDrivers.", or when
    // its class info is the very object of the encrypted-ZIP class, compared by address rather
    // than by name.
    const bool ours = std::string_view(cls.qualified_name).starts_with("DocumentDrivers.") ||
                      &cls == &TZip_Encrypted_Driver::StaticClass();
    if (!ours) subs->RemoveDriver(d);
  }
  return made;
}

// The class the ZIP driver reports for the file (its sub-drivers asked with its member list).
TFileDriverClass ZipDecision(const std::string& path) {
  // Each call builds its own filtered driver, so no state from one case reaches the next.
  auto made = DocumentZipDriver();
  auto& zip = dynamic_cast<TZIPDriver&>(*made);
  TFileStream stream(path, TFileStream::kOpenRead);
  // No member list is passed, so the driver works from the stream. When no sub-driver claims the
  // file, the tests expect TZIPDriver's own class back.
  return zip.ValidType(&stream, nullptr);
}

// These are the exact contents written to the "mimetype" member. The recognition cases append "x"
// to show that a near match is refused.
const std::string kOdtMime = "application/vnd.oasis.opendocument.text";
const std::string kOdsMime = "application/vnd.oasis.opendocument.spreadsheet";

// The entry_extra markup goes inside the single file-entry for content.xml: an empty string gives
// a plain manifest, and encryption-data markup makes it one that marks the document as encrypted.
std::string Manifest(const std::string& entry_extra) {
  return "<?xml version=\"1.0\"?><manifest:manifest "
         "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
         "<manifest:file-entry manifest:full-path=\"content.xml\">" +
         entry_extra + "</manifest:file-entry></manifest:manifest>";
}

TEST(DocumentDrivers, DetailsTable) {
  // One row holds the expected details of one driver class; children is what a created instance
  // reports from CanHaveChildren.
  struct Row {
    TFileDriverClass cls;
    std::string short_name;
    TFileExtensionArray extensions;
    TFileDriverTypes types;
    TPreviewType preview;
    int32_t image;
    uint32_t number;
    bool children;
  };
  // MicrosoftX reports the plain ZIP extensions instead of Office ones, as its row below shows.
  const TFileExtensionArray zip_ext{"zip", "zipx", "jar", "afz", "ipa", "ipsw"};
  const std::vector<Row> rows{
      {&TMicrosoftXDriver::StaticClass(),
       "MicrosoftX",
       zip_ext,
       {dtTEXTVIEW},
       ptFileList,
       20,
       79,
       true},
      {&TDocXDriver::StaticClass(),
       "DocX",
       {"docx"},
       {dtDOCUMENT, dtMICROSOFT, dtTEXTVIEW},
       ptWordZip,
       20,
       79,
       false},
      {&TXLSXDriver::StaticClass(),
       "XLSX",
       {"xlsx", "xlsb"},
       {dtDOCUMENT, dtMICROSOFT},
       ptXLSX,
       21,
       233,
       false},
      {&TPPTXDriver::StaticClass(),
       "PPTX",
       {"pptx"},
       {dtDOCUMENT, dtMICROSOFT, dtTEXTVIEW},
       ptPowerPoint,
       22,
       223,
       false},
      {&TODT_OpenOffice_Driver::StaticClass(),
       "Odt",
       {"odt"},
       {dtDOCUMENT, dtMICROSOFT},
       ptOpenDocumentText,
       139,
       121,
       false},
      {&TODS_OpenOffice_Driver::StaticClass(),
       "Ods",
       {"ods"},
       {dtDOCUMENT, dtMICROSOFT},
       ptOpenDocumentText,
       140,
       186,
       false},
      {&TODT_OpenOffice_Encrypted_Driver::StaticClass(),
       "Odt (Encrypted)",
       {"odt"},
       {dtDOCUMENT, dtMICROSOFT},
       ptNone,
       139,
       419,
       false},
      {&TEPUBDriver::StaticClass(), "ePub", {"epub"}, {dtDOCUMENT}, ptWordZip, 138, 221, false},
      {&TXPSDriver::StaticClass(),
       "XPS",
       {"xps", "oxps", "spl"},
       {dtDOCUMENT, dtMICROSOFT, dtWINDOWS},
       ptNone,
       20,
       242,
       false},
      {&TUyapDriver::StaticClass(), "Uyap", {"udf", "usf"}, {dtDOCUMENT}, ptUTF8, 20, 374, false},
      {&TAppleZIPDriver::StaticClass(),
       "Apple Document",
       {"pages", "numbers", "keynote"},
       {dtDOCUMENT},
       ptAppleDOC,
       150,
       379,
       true},
  };
  // Besides the row's own values, every class must report SearchLevel 1 and inherit from
  // TZIPDriver. An instance is created for each class only to ask CanHaveChildren.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.short_name);
    const TDriverInformation info = r.cls->Details();
    EXPECT_EQ(info.GetShortDisplayName(), r.short_name);
    EXPECT_EQ(r.cls->GetValidExtensions(), r.extensions);
    EXPECT_EQ(info.DriverType, r.types);
    EXPECT_EQ(info.PreviewType, r.preview);
    EXPECT_EQ(info.ImageNumber, r.image);
    EXPECT_EQ(info.FileDriverNumber, r.number);
    EXPECT_EQ(info.SearchLevel, 1);
    EXPECT_TRUE(r.cls->InheritsFrom(TZIPDriver::StaticClass()));
    auto driver = TFileDriverBase::Create(*r.cls);
    EXPECT_EQ(driver->CanHaveChildren(), r.children);
  }
  EXPECT_EQ(TMicrosoftXDriver::StaticClass().Details().LongDisplayName(), "MicrosoftX");
  const TDriverInformation encrypted = TODT_OpenOffice_Encrypted_Driver::StaticClass().Details();
  EXPECT_TRUE(encrypted.Encrypted);
  EXPECT_TRUE(encrypted.CanBeEncrypted);
  // The encrypted ODT driver's long name is the plain ODT long name with " (Encrypted)" appended.
  EXPECT_EQ(encrypted.LongDisplayName(),
            TODT_OpenOffice_Driver::StaticClass().Details().LongDisplayName() + " (Encrypted)");
  EXPECT_EQ(TAppleZIPDriver::StaticClass().Details().Probability, 32);
}

TEST(DocumentDrivers, TheZipDriverAsksThemInNameOrder) {
  auto made = DocumentZipDriver();
  auto& zip = dynamic_cast<TZIPDriver&>(*made);
  ASSERT_NE(zip.SubDrivers(), nullptr);
  std::vector<std::string> names;
  // The short class name is used here, not the qualified name that DocumentZipDriver filters on;
  // the expected list is in alphabetical order of these names.
  for (TFileDriver* d : zip.SubDrivers()->Drivers()) names.emplace_back(d->ClassType().name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "TAppleZIPDriver", "TDocXDriver", "TEPUBDriver", "TODS_OpenOffice_Driver",
                       "TODT_OpenOffice_Driver", "TODT_OpenOffice_Encrypted_Driver", "TPPTXDriver",
                       "TUyapDriver", "TXLSXDriver", "TXPSDriver", "TZip_Encrypted_Driver"}));
  // Sub-drivers have none of their own.
  auto docx = TFileDriverBase::Create(TDocXDriver::StaticClass());
  // Only the ZIP driver holds a sub-driver list; a document driver created on its own returns
  // null.
  EXPECT_EQ(dynamic_cast<TFileDriver&>(*docx).SubDrivers(), nullptr);
}

TEST(DocumentDrivers, RecognitionRules) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // The Blowfish manifest names only the algorithm, while the AES one also carries a checksum
  // type; both are expected to make an OpenDocument file encrypted.
  const std::string blowfish = Manifest(
      "<manifest:encryption-data><manifest:algorithm "
      "manifest:algorithm-name=\"Blowfish CFB\"/></manifest:encryption-data>");
  const std::string aes = Manifest(
      "<manifest:encryption-data manifest:checksum-type=\"urn:oasis:names:tc:opendocument:xmlns:"
      "manifest:1.0#sha256-1k\"><manifest:algorithm manifest:algorithm-name=\"http://www.w3.org/"
      "2001/04/xmlenc#aes256-cbc\"/></manifest:encryption-data>");
  // content.xml, sign.sgn and f0 to f8 make eleven members, one more than the Uyap rule accepts.
  std::vector<Part> eleven{{"content.xml", "<a/>"}, {"sign.sgn", "s"}};
  for (int i = 0; i < 9; ++i) eleven.emplace_back("f" + std::to_string(i), "x");
  // Ten members and the folder "dir", an item of its own; ten members alone.
  std::vector<Part> ten = eleven;
  // Dropping f8 leaves ten members, which the Uyap driver still accepts.
  ten.pop_back();
  std::vector<Part> eleven_items = ten;
  // Renaming f7 into "dir" keeps ten members, but the folder counts as an eleventh item, and the
  // case below expects the file to be refused as Uyap.
  eleven_items.back().name = "dir/f7";
  struct Case {
    std::string name;
    std::vector<Part> parts;
    TFileDriverClass expected;
  };
  const TFileDriverClass zip = &TZIPDriver::StaticClass();
  // The cases pin the rules: names match case-insensitively; XLSX needs docProps/app.xml but DOCX
  // does not; EPUB needs OPS as a file, not a folder; an Apple document needs a thumbnail or
  // Properties.plist; OpenDocument needs the exact mimetype and content.xml; a Blowfish or AES
  // manifest gives the encrypted ODT class, even for an ODS mimetype and a stored manifest.
  const std::vector<Case> cases{
      {"docx without app.xml",
       {{"[Content_Types].xml", "<T/>"}, {"word/document.xml", "<w/>"}},
       &TDocXDriver::StaticClass()},
      {"docx names in other case",
       {{"[content_types].XML", "<T/>"}, {"Word/Document.xml", "<w/>"}},
       &TDocXDriver::StaticClass()},
      {"xlsx",
       {{"[Content_Types].xml", "<T/>"}, {"xl/workbook.xml", "<w/>"}, {"docProps/app.xml", "<a/>"}},
       &TXLSXDriver::StaticClass()},
      {"xlsx without app.xml", {{"[Content_Types].xml", "<T/>"}, {"xl/workbook.xml", "<w/>"}}, zip},
      {"pptx",
       {{"[Content_Types].xml", "<T/>"}, {"ppt/presentation.xml", "<p/>"}},
       &TPPTXDriver::StaticClass()},
      {"xps",
       {{"[Content_Types].xml", "<T/>"}, {"FixedDocumentSequence.fdseq", "<F/>"}},
       &TXPSDriver::StaticClass()},
      {"epub with folders",
       {{"mimetype", "application/epub+zip", true},
        {"META-INF/container.xml", "<c/>"},
        {"OEBPS/content.opf", "<o/>"}},
       zip},
      {"epub with a file OPS",
       {{"META-INF/container.xml", "<c/>"}, {"OPS", "x"}},
       &TEPUBDriver::StaticClass()},
      {"uyap alone", {{"content.xml", "<template/>"}}, &TUyapDriver::StaticClass()},
      {"uyap signed",
       {{"content.xml", "<t/>"}, {"sign.sgn", "s"}, {"b", "x"}},
       &TUyapDriver::StaticClass()},
      {"uyap with 11 members", eleven, zip},
      {"uyap with 11 items", eleven_items, zip},
      {"uyap with 10 members", ten, &TUyapDriver::StaticClass()},
      {"apple without thumbnail",
       {{"MetaData/BuildVersionHistory.plist", "p"}, {"index.xml", "i"}},
       zip},
      {"apple with thumbnail",
       {{"MetaData/BuildVersionHistory.plist", "p"},
        {"index.xml", "i"},
        {"Quicklook/Thumbnail.jpg", "j"}},
       &TAppleZIPDriver::StaticClass()},
      {"apple with properties",
       {{"MetaData/BuildVersionHistory.plist", "p"}, {"MetaData/Properties.plist", "q"}},
       &TAppleZIPDriver::StaticClass()},
      {"odt",
       {{"mimetype", kOdtMime, true},
        {"content.xml", "<c/>"},
        {"META-INF/manifest.xml", Manifest("")}},
       &TODT_OpenOffice_Driver::StaticClass()},
      {"ods",
       {{"mimetype", kOdsMime, true}, {"content.xml", "<c/>"}},
       &TODS_OpenOffice_Driver::StaticClass()},
      {"odt with another mimetype",
       {{"mimetype", kOdtMime + "x", true}, {"content.xml", "<c/>"}},
       zip},
      {"odt without content.xml", {{"mimetype", kOdtMime, true}}, zip},
      {"odt with Blowfish",
       {{"mimetype", kOdtMime, true}, {"content.xml", "<c/>"}, {"META-INF/manifest.xml", blowfish}},
       &TODT_OpenOffice_Encrypted_Driver::StaticClass()},
      {"ods with Blowfish",
       {{"mimetype", kOdsMime, true},
        {"content.xml", "<c/>"},
        {"META-INF/manifest.xml", blowfish, true}},
       &TODT_OpenOffice_Encrypted_Driver::StaticClass()},
      {"odt with AES",
       {{"mimetype", kOdtMime, true}, {"content.xml", "<c/>"}, {"META-INF/manifest.xml", aes}},
       &TODT_OpenOffice_Encrypted_Driver::StaticClass()},
      {"plain zip", {{"a.txt", "hello"}}, zip},
  };
  // The counter gives each case its own file, c0.zip, c1.zip and so on, inside the same folder.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeZip(folder, "c" + std::to_string(n++) + ".zip", c.parts);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(ZipDecision(path), c.expected);
  }
}

TEST(DocumentDrivers, WithoutAListTheDriverWalksItsStream) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // The ODT has a stored mimetype and a deflated content.xml, with no manifest.
  const std::string odt =
      MakeZip(folder, "a.odt", {{"mimetype", kOdtMime, true}, {"content.xml", "<c/>"}});
  TFileStream stream(odt, TFileStream::kOpenRead);
  TODT_OpenOffice_Driver driver;
  // With a null list the driver opens the container from the stream itself and claims it.
  EXPECT_EQ(driver.ValidType(&stream, nullptr), &TODT_OpenOffice_Driver::StaticClass());
  TODS_OpenOffice_Driver ods;
  // The same stream carries an ODT mimetype, which the ODS driver refuses.
  EXPECT_EQ(ods.ValidType(&stream, nullptr), nullptr);
  TDocXDriver docx;  // data that is no member list: the driver lists the stream itself
  TZIPDriver not_a_list;
  // A TZIPDriver passed where a member list is expected is not used as one; the driver lists the
  // stream, finds no DOCX members and refuses it.
  EXPECT_EQ(docx.ValidType(&stream, &not_a_list), nullptr);
  // Seven bytes of plain text are no ZIP at all, so the driver gives null instead of failing.
  TMemoryStream text(std::vector<uint8_t>{'n', 'o', 't', ' ', 'z', 'i', 'p'});
  EXPECT_EQ(driver.ValidType(&text, nullptr), nullptr);
}

TEST(DocumentDrivers, PandocDocumentsAreRecognised) {
  struct Case {
    std::string file;
    TFileDriverClass expected;
  };
  // Each fixture is run through the same filtered ZIP driver as the generated cases.
  for (const Case& c : {Case{"sample.docx", &TDocXDriver::StaticClass()},
                        Case{"sample.pptx", &TPPTXDriver::StaticClass()},
                        Case{"sample.odt", &TODT_OpenOffice_Driver::StaticClass()},
                        // Its content sits in a folder: not an EPUB by the rule.
                        Case{"sample.epub", &TZIPDriver::StaticClass()}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ZipDecision(FixturePath(c.file)), c.expected);
  }
}

TEST(DocumentDrivers, ManifestFoundThroughItsLocalHeader) {
  // Info-ZIP writes longer extra fields into local headers than into the central directory; a
  // member list read from the central directory (known size) must still find the manifest.
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder folder;
  const std::filesystem::path dir = folder.path() / "doc";
  // The folder layout mirrors the archive: mimetype and content.xml at the top and the manifest
  // under META-INF.
  std::filesystem::create_directories(dir / "META-INF");
  testing::WriteBytes((dir / "mimetype").string(),
                      std::vector<uint8_t>(kOdtMime.begin(), kOdtMime.end()));
  testing::WriteBytes((dir / "content.xml").string(), {'<', 'c', '/', '>'});
  // Here the algorithm element sits directly in the file-entry, without encryption-data; the
  // Blowfish marker alone is expected to make the file encrypted.
  const std::string manifest =
      Manifest("<manifest:algorithm manifest:algorithm-name=\"Blowfish CFB\"/>");
  testing::WriteBytes((dir / "META-INF/manifest.xml").string(),
                      std::vector<uint8_t>(manifest.begin(), manifest.end()));
  const std::string odt = (folder.path() / "a.odt").string();
  // The first zip call stores mimetype uncompressed as the first member; the second adds
  // content.xml and META-INF recursively with compression.
  ASSERT_TRUE(RunTool("cd " + ShellQuote(dir.string()) + " && zip -q -0 " + ShellQuote(odt) +
                      " mimetype && zip -q -r " + ShellQuote(odt) + " content.xml META-INF"));
  // Both ways of getting the member list must reach the manifest: without dmKnownSize, and with
  // it, when the list comes from the central directory.
  for (const bool known_size : {false, true}) {
    SCOPED_TRACE(known_size);
    auto made = DocumentZipDriver();
    auto& zip = dynamic_cast<TZIPDriver&>(*made);
    if (known_size) zip.SetModes({dmKnownSize});
    TFileStream stream(odt, TFileStream::kOpenRead);
    EXPECT_EQ(zip.ValidType(&stream, nullptr), &TODT_OpenOffice_Encrypted_Driver::StaticClass());
  }
}

TEST(DocumentDrivers, ManifestMarkersAcrossPieces) {
  const std::string text = "x algorithm-name=\"Blowfish CFB\" y";
  // Every cut from 0 to the full length is tried, including empty first and last pieces, so the
  // scan must keep a partly matched marker between Feed calls.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    ManifestScan scan;
    scan.Feed(text.substr(0, cut));
    scan.Feed(text.substr(cut));
    EXPECT_TRUE(scan.Blowfish()) << cut;
  }
  ManifestScan plain;
  // Lower case does not match, and with no marker found Encrypted stays false as well.
  plain.Feed("algorithm-name=\"blowfish cfb\"");  // the marker is case-sensitive
  EXPECT_FALSE(plain.Blowfish());
  EXPECT_FALSE(plain.Encrypted());
}

// ---- property trees

struct Tree {
  // root stays null until ProcessProperties makes it, unless MicrosoftX supplies a text-only root
  // first.
  std::unique_ptr<TPropertyNode> root;
  bool result = false;
};

// Returns the first direct child with exactly this name, or nullptr for a null node, a node
// without a child list, or no match, so calls can be chained, as in Child(Child(root, "a"), "b").
const TPropertyNode* Child(const TPropertyNode* node, std::string_view name) {
  if (node == nullptr || node->PropChildList() == nullptr) return nullptr;
  for (const auto& c : *node->PropChildList()) {
    if (c->PropName() == name) return c.get();
  }
  return nullptr;
}

std::string Value(const TPropertyNode* node) { return node ? node->RawValue().ToText() : "<none>"; }

// In text-only mode a root named "tree" carries the TextOnly option, and CHUNKCOUNT when given,
// before the call; otherwise the root is left null for ProcessProperties to create. The DOCX class
// and a 0 argument are passed each time.
Tree MicrosoftX(const std::string& path, bool text_only, const std::string& chunk_count = "") {
  TFileStream stream(path, TFileStream::kOpenRead);
  Tree tree;
  if (text_only) {
    auto root = std::make_unique<TPropertyParent>("tree", &stream);
    root->AddOption("TextOnly", "");
    if (!chunk_count.empty()) root->AddOption("CHUNKCOUNT", chunk_count);
    tree.root = std::move(root);
  }
  // The result is kept even when false, so tests can check both it and whatever root was made.
  tree.result = TMicrosoftXDriver::ProcessProperties(nullptr, &TDocXDriver::StaticClass(), &stream,
                                                     0, tree.root);
  return tree;
}

TEST(DocumentProperties, OfficeCoreAndAppProperties) {
  const Tree tree = MicrosoftX(FixturePath("sample.docx"), false);
  ASSERT_TRUE(tree.result);
  EXPECT_EQ(tree.root->PropName(), "Microsoft X Data (Unknown)");
  const TPropertyNode* core = Child(tree.root.get(), "Core Properties");
  ASSERT_NE(core, nullptr);
  // The core node reports -1 for both offset and length, so it is tied to no byte range in the
  // stream.
  EXPECT_EQ(core->PropOffset(), -1);
  EXPECT_EQ(core->PropLen(), -1);
  EXPECT_EQ(Value(Child(core, "Title")), "Quarterly Harbour Report");
  EXPECT_EQ(Value(Child(core, "Creator")), "Jane Doe");
  EXPECT_EQ(Value(Child(core, "Created")), "2021-03-09T10:05:00Z");
  const TPropertyNode* app = Child(tree.root.get(), "App Properties");
  ASSERT_NE(app, nullptr);
  EXPECT_NE(Child(app, "Words"), nullptr);
  // The whole tree is expected to come from a single run of its source.
  EXPECT_EQ(tree.root->PropSourceInfo()->RunCount(), 1);
}

TEST(DocumentProperties, OpenDocumentMetaKeepsQualifiedNames) {
  TFileStream stream(FixturePath("sample.odt"), TFileStream::kOpenRead);
  std::unique_ptr<TPropertyNode> root;
  ASSERT_TRUE(TODT_OpenOffice_Driver::ProcessProperties(
      nullptr, &TODT_OpenOffice_Driver::StaticClass(), &stream, 0, root));
  EXPECT_EQ(root->PropName(), "OpenOffice Data (Unknown)");
  // OpenDocument names keep their namespace prefixes, such as dc:title, under an office:meta node,
  // unlike the stripped Office names.
  const TPropertyNode* meta = Child(Child(root.get(), "Core Properties"), "office:meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(Value(Child(meta, "dc:title")), "Quarterly Harbour Report");
  EXPECT_EQ(Value(Child(meta, "meta:initial-creator")), "Jane Doe");
}

TEST(DocumentProperties, NotAZipOrNoArguments) {
  // The bytes begin an RTF file, so neither driver finds a ZIP and both return false without
  // creating a root.
  TMemoryStream text(std::vector<uint8_t>{'{', '\\', 'r', 't', 'f'});
  std::unique_ptr<TPropertyNode> root;
  EXPECT_FALSE(
      TMicrosoftXDriver::ProcessProperties(nullptr, &TDocXDriver::StaticClass(), &text, 0, root));
  EXPECT_FALSE(TODT_OpenOffice_Driver::ProcessProperties(nullptr, &TDocXDriver::StaticClass(),
                                                         &text, 0, root));
  EXPECT_EQ(root, nullptr);
  // A null class gives true but still creates no root.
  EXPECT_TRUE(TMicrosoftXDriver::ProcessProperties(nullptr, nullptr, &text, 0, root));
  EXPECT_EQ(root, nullptr);
}

TEST(DocumentProperties, HostileXmlIsRefused) {
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
      "<cp:coreProperties><dc:title>&lol3;</dc:title></cp:coreProperties>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<cp:coreProperties><dc:title>&x;</dc:title></cp:coreProperties>";
  // The entity expansion and the external entity are both expected to make the call return false
  // and add no child at all.
  for (const std::string& xml : {bomb, external}) {
    TPropertyParent root("r", nullptr);
    EXPECT_FALSE(AddXmlPropertyNodes(xml, std::string("Core Properties"), 0, true, root));
    EXPECT_FALSE(root.HasChildren());
  }
  // Undeclared entities are left as they are, never looked up.
  TPropertyParent root("r", nullptr);
  // An undeclared entity is kept as literal text, while &amp; and the numeric reference are
  // expanded.
  ASSERT_TRUE(AddXmlPropertyNodes("<a><b>&x; &amp; &#233;</b></a>", std::nullopt, 1, false, root));
  EXPECT_EQ(Value(Child(Child(&root, "a"), "b")), "&x; & \xC3\xA9");
  // Deep nesting does not recurse.
  std::string deep;
  // Twenty thousand nested elements, far deeper than the kept depth.
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  for (int i = 0; i < 20000; ++i) deep += "</a>";
  TPropertyParent deep_root("r", nullptr);
  EXPECT_TRUE(AddXmlPropertyNodes(deep, std::nullopt, 1, false, deep_root));
  int32_t depth = 0;
  // Depth is counted by following the first "a" child down; nodes stop after kMaxPropertyXmlDepth
  // + 1 levels while the call still succeeds.
  for (const TPropertyNode* n = Child(&deep_root, "a"); n != nullptr; n = Child(n, "a")) ++depth;
  EXPECT_EQ(depth, kMaxPropertyXmlDepth + 1);
}

TEST(DocumentProperties, StrippedNames) {
  struct Case {
    std::string in, out;
  };
  // Everything up to the first colon is dropped and the first remaining letter is upper-cased:
  // "a:b:c" becomes "B:c", and "x:1b" keeps its digit as "1b". A name with nothing after its
  // colon, "a:", and a name with no colon, "Words", come back unchanged.
  for (const Case& c :
       {Case{"dc:title", "Title"}, Case{"cp:lastModifiedBy", "LastModifiedBy"},
        Case{"Words", "Words"}, Case{"a:", "a:"}, Case{"x:1b", "1b"}, Case{"a:b:c", "B:c"}}) {
    EXPECT_EQ(StrippedXmlName(c.in), c.out) << c.in;
  }
}

// ---- text-only mode

TEST(DocumentText, ChunkSizesAndTimestamps) {
  struct Size {
    int64_t length, chunk;
  };
  // The pairs pin the chunk size at each boundary: lengths up to 10485760 (10 MiB) give 102400
  // (100 KiB); one byte more gives 1048576 (1 MiB); 52428800 (50 MiB) gives 5242880 (5 MiB); and
  // one byte more drops to 2621440 (2.5 MiB).
  for (const Size s : {Size{1, 102400}, Size{10485760, 102400}, Size{10485761, 1048576},
                       Size{52428800, 5242880}, Size{52428801, 2621440}}) {
    EXPECT_EQ(TextChunkSize(s.length), s.chunk) << s.length;
  }
  EXPECT_EQ(CorePropertiesTimestamp("2021-03-09T10:05:00Z"), 1615284300);
  EXPECT_EQ(CorePropertiesTimestamp("1970-01-01T00:00:00Z"), 0);
  // A date with no time of day counts from midnight UTC, so the second day of 1970 is 86400
  // seconds.
  EXPECT_EQ(CorePropertiesTimestamp("1970-01-02"), 86400);
  // Month 13 and free text both give no value rather than a clamped or zero time.
  EXPECT_EQ(CorePropertiesTimestamp("2021-13-09T10:05:00Z"), std::nullopt);
  EXPECT_EQ(CorePropertiesTimestamp("yesterday"), std::nullopt);
}

TEST(DocumentText, PandocDocxInTextOnlyMode) {
  const Tree tree = MicrosoftX(FixturePath("sample.docx"), true);
  ASSERT_TRUE(tree.result);
  const TPropertyNode* root = tree.root.get();
  EXPECT_EQ(root->PropName(), "tree");
  // In text-only mode the core properties are placed directly on the root instead of under their
  // own node.
  EXPECT_EQ(Child(root, "CoreProperties"), nullptr);  // flattened
  EXPECT_EQ(Value(Child(root, "Title")), "Quarterly Harbour Report");
  EXPECT_EQ(Child(root, "Keywords"), nullptr);  // empty values are deleted
  ASSERT_NE(Child(root, "Created_timestamp"), nullptr);
  // A Created or Modified value that parses gets a _timestamp companion holding the epoch seconds
  // as an int64 Variant.
  EXPECT_EQ(Child(root, "Created_timestamp")->RawValue(), Variant(int64_t{1615284300}));
  EXPECT_EQ(Child(root, "Modified_timestamp")->RawValue(), Variant(int64_t{1615284300}));
  const std::string text = Value(Child(root, "text0"));
  EXPECT_NE(text.find("The lighthouse keeper counted seventeen ships."), std::string::npos);
  EXPECT_NE(text.find("caf\xC3\xA9 & "), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // white space collapsed
  // The text is also set as an option named after its node, while CHUNKCOUNT stays unset when the
  // text fits in one chunk.
  EXPECT_TRUE(root->HasOption("text0"));
  EXPECT_EQ(Child(root, "text1"), nullptr);
  EXPECT_FALSE(root->HasOption("CHUNKCOUNT"));
  EXPECT_EQ(root->GetOption("CHUNKCOUNT"), "");
}

TEST(DocumentText, PandocPptxSlidesInOrder) {
  const Tree tree = MicrosoftX(FixturePath("sample.pptx"), true);
  const std::string text = Value(Child(tree.root.get(), "text0"));
  // Slide text must come out in presentation order, so the title slide's text comes before the
  // body slide's.
  const size_t title = text.find("Quarterly Harbour Report");
  const size_t body = text.find("The lighthouse keeper counted seventeen ships.");
  ASSERT_NE(title, std::string::npos);
  ASSERT_NE(body, std::string::npos);
  EXPECT_LT(title, body);
}

TEST(DocumentText, AgreesWithDocx2txt) {
  if (!HaveTool("docx2txt")) GTEST_SKIP() << "docx2txt is not installed";
  TempFolder folder;
  const std::string out = (folder.path() / "out.txt").string();
  ASSERT_TRUE(
      RunTool("docx2txt " + ShellQuote(FixturePath("sample.docx")) + " " + ShellQuote(out)));
  // The reference output is collapsed the same way as ours, so only the words, not the line
  // breaks, are compared.
  const std::string reference = CollapseWhitespace(testing::ReadWholeFile(out));
  const Tree tree = MicrosoftX(FixturePath("sample.docx"), true);
  const std::string ours = Value(Child(tree.root.get(), "text0"));
  for (const std::string sentence :
       {"The lighthouse keeper counted seventeen ships.", "Quarterly Harbour Report"}) {
    EXPECT_NE(reference.find(sentence), std::string::npos) << sentence;
    EXPECT_NE(ours.find(sentence), std::string::npos) << sentence;
  }
}

// A DOCX whose text is `words` repetitions of "abcd " in one paragraph.
std::string TextDocx(const TempFolder& folder, const std::string& name, int64_t words) {
  // xml:space="preserve" keeps the spaces between the repeated words in the text.
  return MakeZip(folder, name,
                 {{"[Content_Types].xml", "<T/>"},
                  {"word/document.xml", "abcd ", false,
                   "<w:document><w:body><w:p><w:r><w:t xml:space=\"preserve\">",
                   "</w:t></w:r></w:p></w:body></w:document>", words}});
}

TEST(DocumentText, ChunkCountOption) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // 250,000 characters: three chunks (102,400, 102,400, 45,200); collapsing drops the last
  // blank, so one fewer character.
  const std::string three = TextDocx(folder, "three.docx", 50000);
  const std::string two = TextDocx(folder, "two.docx", 30000);
  const std::string one = TextDocx(folder, "one.docx", 10);
  struct Case {
    std::string path;
    std::string option;
    std::vector<std::string> empty_nodes;
    int32_t text_nodes;
    std::string option_after;
  };
  // CHUNKCOUNT "5" on a three-chunk text adds empty text3 to text5 and keeps 5. With no option,
  // the real count is set, except for a single chunk, where none is set. A smaller count such as
  // "1", or non-numeric "abc", is replaced by the real 3.
  for (const Case& c :
       {Case{three, "5", {"text3", "text4", "text5"}, 3, "5"}, Case{three, "", {}, 3, "3"},
        Case{two, "", {}, 2, "2"}, Case{one, "", {}, 1, ""}, Case{three, "1", {}, 3, "3"},
        Case{three, "abc", {}, 3, "3"}}) {
    SCOPED_TRACE(c.path + " CHUNKCOUNT=" + c.option);
    const Tree tree = MicrosoftX(c.path, true, c.option);
    ASSERT_TRUE(tree.result);
    const TPropertyNode* root = tree.root.get();
    int64_t total = 0;
    for (int32_t i = 0; i < c.text_nodes; ++i) {
      const TPropertyNode* node = Child(root, "text" + std::to_string(i));
      ASSERT_NE(node, nullptr);
      EXPECT_FALSE(node->RawValue().ToText().empty());
      total += static_cast<int64_t>(node->RawValue().ToText().size());
    }
    // 3 x 102400 = 307200 would be too much; 102400 + 102400 + 45200 = 250000, less the dropped
    // final blank, gives 249999.
    if (c.path == three) EXPECT_EQ(total, 249999);
    for (const std::string& name : c.empty_nodes) {
      ASSERT_NE(Child(root, name), nullptr) << name;
      EXPECT_EQ(Value(Child(root, name)), "");
    }
    // The node after the last text or padding node must not exist; for the "5" case that is text6.
    EXPECT_EQ(Child(root, "text" + std::to_string(c.text_nodes + c.empty_nodes.size())), nullptr);
    EXPECT_EQ(root->GetOption("CHUNKCOUNT"), c.option_after);
  }
}

// MicrosoftX of path, and how far the process's peak resident memory grew meanwhile (KiB).
Tree ReadWithPeakGrowth(const std::string& path, long& grew_kib) {
  // ru_maxrss is the process's peak so far, so the difference shows how far this one read pushed
  // that peak up.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  Tree tree = MicrosoftX(path, true);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  grew_kib = after.ru_maxrss - before.ru_maxrss;
  return tree;
}

TEST(DocumentText, LargePartsInBoundedMemory) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // 64 MiB of markup around a short text, and an oversized core.xml: the text is found,
  // core.xml is not parsed, and neither is held in memory whole. Each KiB of the markup is a
  // run without text and a bookmark whose long name the reader skips in one step, so that the
  // time goes into reading the part rather than into a tag every few bytes.
  const std::string filler = "<w:r><w:rPr><w:b/></w:rPr></w:r><w:bookmarkStart w:name=\"" +
                             std::string(964, 'n') + "\"/>";  // 1 KiB, no text
  ASSERT_EQ(filler.size(), 1024u);
  // core.xml repeats a 10-byte string 2 << 20 = 2097152 times, about 20 MiB; document.xml repeats
  // the 1 KiB filler 64 << 10 = 65536 times, 64 MiB, between the two needle paragraphs.
  const std::string path = MakeZip(
      folder, "large.docx",
      {{"[Content_Types].xml", "<T/>"},
       {"docProps/core.xml", "<x>pad</x>", false, "<cp:coreProperties><dc:title>",
        "</dc:title></cp:coreProperties>", 2 << 20},
       {"word/document.xml", filler, false,
        "<w:document><w:body><w:p><w:r><w:t>needle one</w:t></w:r></w:p><w:p>",
        "</w:p><w:p><w:r><w:t>needle two</w:t></w:r></w:p></w:body></w:document>", 64 << 10}});
  ASSERT_FALSE(path.empty());
  long grew_kib = 0;
  const Tree tree = ReadWithPeakGrowth(path, grew_kib);
  EXPECT_EQ(Value(Child(tree.root.get(), "text0")), "needle one needle two");
  // No Title node shows that the oversized core.xml was skipped, not parsed.
  EXPECT_EQ(Child(tree.root.get(), "Title"), nullptr);
  // The peak grew by far less than the 64 MiB part (ru_maxrss counts KiB).
  EXPECT_LT(grew_kib, 32 * 1024);
}

// Two million empty runs: whatever the reader keeps for a run it has passed shows in the peak
// (8 bytes a run would be 16 MiB).
TEST(DocumentText, ManySmallRunsInBoundedMemory) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // 2 << 20 copies of the six-byte "<w:r/>" make 12 MiB of markup between the two needles.
  const std::string path = MakeZip(
      folder, "runs.docx",
      {{"[Content_Types].xml", "<T/>"},
       {"word/document.xml", "<w:r/>", false,
        "<w:document><w:body><w:p><w:r><w:t>needle one</w:t></w:r></w:p><w:p>",
        "</w:p><w:p><w:r><w:t>needle two</w:t></w:r></w:p></w:body></w:document>", 2 << 20}});
  ASSERT_FALSE(path.empty());
  long grew_kib = 0;
  const Tree tree = ReadWithPeakGrowth(path, grew_kib);
  EXPECT_EQ(Value(Child(tree.root.get(), "text0")), "needle one needle two");
  EXPECT_LT(grew_kib, 16 * 1024);
}

TEST(DocumentText, PartsAreReadOnlyAsTheZipPathsReadThem) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // Python's zipfile writes the document, then the stated sizes or the method of its parts
  // are changed in both headers, as a damaged or hostile file would have them.
  const std::string script = R"(
import struct, sys, zipfile
core = b"<cp:coreProperties><dc:title>Harbour</dc:title></cp:coreProperties>"
body = (b"<w:document><w:body><w:p><w:r><w:t>needle one</w:t></w:r></w:p>" +
        b"<w:p><w:r><w:t>needle two</w:t></w:r></w:p></w:body></w:document>")
cut = body.index(b"needle two")
def make(path, changes):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", b"<Types/>")
        z.writestr("docProps/core.xml", core)
        z.writestr("word/document.xml", body)
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        infos = {i.filename: i for i in z.infolist()}
    for name, (field, value) in changes.items():
        local = infos[name].header_offset
        at = data.find(b"PK\x01\x02")
        while at >= 0:
            n = struct.unpack_from("<H", data, at + 28)[0]
            if data[at + 46:at + 46 + n] == name.encode():
                break
            at = data.find(b"PK\x01\x02", at + 4)
        if field == "size":
            struct.pack_into("<I", data, local + 22, value)
            struct.pack_into("<I", data, at + 24, value)
        else:
            struct.pack_into("<H", data, local + 8, value)
            struct.pack_into("<H", data, at + 10, value)
    open(path, "wb").write(bytes(data))
folder = sys.argv[1]
make(folder + "/plain.docx", {})
make(folder + "/stated.docx", {"docProps/core.xml": ("size", len(core) - 5),
                               "word/document.xml": ("size", cut)})
# Deflate64 (9) is not deflate: its length code 285 and its distances differ.
make(folder + "/deflate64.docx", {"docProps/core.xml": ("method", 9),
                                  "word/document.xml": ("method", 9)})
)";
  // The script writes three DOCX files. Size changes patch the uncompressed-size field at offset
  // 22 of the local header and 24 of the central header. Method changes patch offset 8 and offset
  // 10. The central header is found by scanning for its signature and comparing the name stored at
  // offset 46.
  testing::WriteBytes((folder.path() / "make.py").string(),
                      std::vector<uint8_t>(script.begin(), script.end()));
  // The folder is passed as the script's only argument and read back as sys.argv[1].
  ASSERT_TRUE(RunTool("python3 " + ShellQuote((folder.path() / "make.py").string()) + " " +
                      ShellQuote(folder.path().string())));
  struct Case {
    std::string file;
    std::string title;  // "<none>": no title node
    std::string text;   // "<none>": no text node
  };
  for (const Case& c : {Case{"plain.docx", "Harbour", "needle one needle two"},
                        // Data that run past the stated size are broken: nothing past it is
                        // read, and the core properties, not whole, give no title.
                        Case{"stated.docx", "<none>", "needle one"},
                        // A method the ZIP paths cannot decode gives nothing, never its bytes
                        // read as something else.
                        Case{"deflate64.docx", "<none>", "<none>"}}) {
    SCOPED_TRACE(c.file);
    const Tree tree = MicrosoftX((folder.path() / c.file).string(), true);
    ASSERT_TRUE(tree.result);
    EXPECT_EQ(Value(Child(tree.root.get(), "Title")), c.title);
    EXPECT_EQ(Value(Child(tree.root.get(), "text0")), c.text);
  }
}

// ---- Uyap

TEST(UyapDriver, PreviewIsTheContentText) {
  REQUIRE_PYTHON();
  TempFolder folder;
  const std::string path =
      MakeZip(folder, "a.udf",
              {{"content.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><template format_id=\"1.8\">"
                "<content><![CDATA[Merhaba d\xC3\xBCnya]]></content><styles/></template>"},
               {"sign.sgn", "sig"}});
  TFileStream stream(path, TFileStream::kOpenRead);
  TUyapDriver driver;
  // The same driver is pointed at each new stream before PreviewFile, which reads content.xml from
  // the container behind it.
  driver.SetDriverStream(&stream);
  TProcessMetaDataList list;
  EXPECT_TRUE(driver.PreviewFile(&list));
  TObject* obj = nullptr;
  ASSERT_TRUE(list.GetObj(obj));
  auto* preview = dynamic_cast<TMemoryStream*>(obj);
  ASSERT_NE(preview, nullptr);
  // The preview is the text of the content element's CDATA, without the surrounding XML.
  EXPECT_EQ(std::string(preview->Bytes().begin(), preview->Bytes().end()), "Merhaba d\xC3\xBCnya");

  const std::string none = MakeZip(folder, "b.udf", {{"content.xml", "<template/>"}});
  TFileStream none_stream(none, TFileStream::kOpenRead);
  driver.SetDriverStream(&none_stream);
  TProcessMetaDataList empty;
  // A template without a content element still succeeds but puts no object in the list.
  EXPECT_TRUE(driver.PreviewFile(&empty));
  EXPECT_FALSE(empty.GetObj(obj));
}

// ---- member data

TEST(DocumentMembers, InflateStopsCleanlyOnDamage) {
  REQUIRE_PYTHON();
  TempFolder folder;
  // "0123456789" repeated 1000 times gives 10000 bytes, deflated.
  const std::string path = MakeZip(folder, "m.zip", {{"a.xml", "0123456789", false, "", "", 1000}});
  TFileStream stream(path, TFileStream::kOpenRead);
  const ZipDirectory dir = ReadZipDirectory(stream);
  ASSERT_EQ(dir.Members.size(), 1u);
  const auto member = ToDocumentMember(stream, dir.Members[0]);
  ASSERT_TRUE(member);
  // The cap of 1 << 20 is well above 10000, so the whole member comes back.
  EXPECT_EQ(ReadZipMemberWhole(stream, *member, 1 << 20)->size(), 10000u);
  // A cap of 9999, one byte under the member's size, gives no value at all rather than a truncated
  // string.
  EXPECT_EQ(ReadZipMemberWhole(stream, *member, 9999), std::nullopt);  // over the cap
  std::string got;
  // The sink collects every piece handed to it and returns true to ask for more.
  const auto sink = [&](std::string_view p) {
    got.append(p);
    return true;
  };
  // Cut short, and read as raw deflate from a wrong offset: no crash, what came is kept.
  EXPECT_FALSE(ReadZipMemberData(stream, member->DataOffset, member->CompressedSize / 2, true,
                                 1 << 20, sink));
  EXPECT_LT(got.size(), 10000u);
  got.clear();
  // The whole file from offset 0 is not deflate data; its result is ignored, and the call only has
  // to return.
  ReadZipMemberData(stream, 0, stream.Size(), true, 1 << 20, sink);
  // A start past the end of the stream and a negative start are both refused with false.
  EXPECT_FALSE(ReadZipMemberData(stream, stream.Size() + 10, 100, true, 1 << 20, sink));
  EXPECT_FALSE(ReadZipMemberData(stream, -1, 100, false, 1 << 20, sink));
}

}  // namespace
}  // namespace ds
