/*
 * Exercises the RTF document driver and the RTF-to-text converter. The driver tests go through
 * TRTFDriver's registration details, its signature check, the length ProcessFile measures, and
 * ProcessProperties, which builds an "RTF Data" property tree from the information group. The
 * Properties helpers call ProcessProperties with an empty root and hand back that tree with the
 * call's result, and Tree::Find searches only the root's direct children. The RtfText tests feed
 * RtfToText and RtfStreamToText control words, escapes, Unicode, skipped destinations, unbalanced
 * and deep nesting, and a fixture file, and compare with the unrtf tool when it is installed.
 */
#include "images/documents/RTFDriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/UtilsStrings.h"
#include "images/documents/RtfText.h"
#include "tests/images/support/ImageFixtures.h"

namespace ds {
namespace {

// Copies the view's bytes into the stream's own vector, so the caller's text need not outlive the
// stream.
TMemoryStream StreamOf(std::string_view text) {
  return TMemoryStream(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string FixturePath(const std::string& name) {
  return (std::filesystem::path(DS_TEST_DATA) / "documents" / name).string();
}

// Result of one ProcessProperties call: the tree it built and what it returned. Find returns the
// first direct child of the root with that exact name, and both Find and Count treat a missing
// root or child list as empty rather than failing.
struct Tree {
  std::unique_ptr<TPropertyNode> root;
  bool result = false;
  const TPropertyNode* Find(std::string_view name) const {
    if (!root || root->PropChildList() == nullptr) return nullptr;
    for (const auto& child : *root->PropChildList()) {
      if (child->PropName() == name) return child.get();
    }
    return nullptr;
  }
  size_t Count() const { return root && root->PropChildList() ? root->PropChildList()->size() : 0; }
};

Tree Properties(TStream& stream) {
  Tree tree;
  // The root starts empty, so any root in the result was created by the driver; the offset passed
  // is 0, so property offsets are positions in the whole stream.
  tree.result =
      TRTFDriver::ProcessProperties(nullptr, &TRTFDriver::StaticClass(), &stream, 0, tree.root);
  return tree;
}

Tree Properties(std::string_view rtf) {
  TMemoryStream stream = StreamOf(rtf);
  return Properties(stream);
}

// Fixed registration values the rest of the program looks the driver up by; a change here changes
// its number, icon, search order and size limit.
TEST(TRTFDriver, DetailsAndConstruction) {
  const TDriverInformation info = TRTFDriver::StaticClass().Details();
  EXPECT_EQ(info.GetShortDisplayName(), "RTF");
  EXPECT_FALSE(info.LongDisplayName().empty());
  EXPECT_EQ(info.DriverType, TFileDriverTypes{dtDOCUMENT});
  EXPECT_EQ(info.PreviewType, ptRTF);
  EXPECT_EQ(info.ImageNumber, 20);
  EXPECT_EQ(info.FileDriverNumber, 104u);
  EXPECT_EQ(info.SearchLevel, 29);
  EXPECT_EQ(TRTFDriver::StaticClass().GetValidExtensions(), TFileExtensionArray{"rtf"});
  auto driver = TFileDriverBase::Create(TRTFDriver::StaticClass());
  EXPECT_EQ(driver->MaxFileSize(), 1048576);
  EXPECT_TRUE(driver->Skippable());
  // The global driver-number table maps 104 back to this class.
  EXPECT_EQ(FileDriverNumbers()[104], &TRTFDriver::StaticClass());
}

TEST(TRTFDriver, RecognisesBothSignaturesOnly) {
  struct Case {
    std::string bytes;
    bool rtf;
  };
  // Only the first four bytes decide, in exactly two spellings, all lower or all upper case, so
  // the mixed-case "{\Rt" fails. Three bytes are too few, and an empty stream and an unrelated
  // header fail.
  for (const Case& c :
       {Case{"{\\rtf1\\ansi", true}, Case{"{\\RTF1", true}, Case{"{\\Rtf1", false},
        Case{"{\\rt", true}, Case{"{\\r", false}, Case{"", false}, Case{"PK\x03\x04", false}}) {
    SCOPED_TRACE(c.bytes);
    TMemoryStream stream = StreamOf(c.bytes);
    TRTFDriver driver;
    EXPECT_EQ(driver.ValidType(&stream, nullptr), c.rtf ? &TRTFDriver::StaticClass() : nullptr);
  }
  // ValidTypeBuffer treats size as in and out: with 3 bytes it answers fdrBufferTooSmall and
  // writes back the 4 bytes it needs.
  int32_t size = 3;
  EXPECT_EQ(TRTFDriver::ValidTypeBuffer(reinterpret_cast<const uint8_t*>("{\\r"), size),
            fdrBufferTooSmall);
  EXPECT_EQ(size, 4);
  size = 4;
  EXPECT_EQ(TRTFDriver::ValidTypeBuffer(reinterpret_cast<const uint8_t*>("{\\RT"), size), fdrValid);
}

TEST(TRTFDriver, ProcessFileMeasuresTheTextLikePrefix) {
  // 7 bytes of header, 89 letters, tab, CR, LF and the closing brace make exactly 100, so the NUL
  // after them is where the measured size must stop.
  std::string rtf = "{\\rtf1 " + std::string(89, 'a') + "\t\r\n}";
  ASSERT_EQ(rtf.size(), 100u);
  TMemoryStream stream = StreamOf(rtf + std::string(1, '\0') + "more data");
  TRTFDriver driver;
  driver.SetDriverStream(&stream);
  // Tab, CR and LF count as text, and the NUL and the bytes after it are left out of FileSize.
  EXPECT_TRUE(driver.ProcessFile(nullptr));
  EXPECT_EQ(driver.FileSize(), 100);
  // Past the 64 KiB read block, and to the end of a stream of text only.
  TMemoryStream long_stream = StreamOf(std::string(200000, 'x'));
  driver.SetDriverStream(&long_stream);
  driver.ProcessFile(nullptr);
  // With no non-text byte the size runs to the end of the stream, across several read blocks.
  EXPECT_EQ(driver.FileSize(), 200000);
}

// Neither input gives metadata: the first has no information group and the second has one but no
// RTF signature. Each yields only the placeholder child, with offset and length -1 and an empty
// value.
TEST(TRTFDriver, WithoutInformationGroupOneNodeOnly) {
  for (const std::string rtf : {"{\\rtf1 plain text}", "{\\info{\\author Jane}}"}) {
    SCOPED_TRACE(rtf);
    const Tree tree = Properties(rtf);
    EXPECT_TRUE(tree.result);
    EXPECT_EQ(tree.root->PropName(), "RTF Data");
    ASSERT_EQ(tree.Count(), 1u);
    const TPropertyNode* node = tree.Find("No RTF metadata available");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->PropOffset(), -1);
    EXPECT_EQ(node->PropLen(), -1);
    EXPECT_EQ(node->RawValue().ToText(), "");
  }
  // pandoc writes no information group.
  TFileStream pandoc(FixturePath("sample.rtf"), TFileStream::kOpenRead);
  const Tree from_pandoc = Properties(pandoc);
  EXPECT_EQ(from_pandoc.Count(), 1u);
  EXPECT_NE(from_pandoc.Find("No RTF metadata available"), nullptr);
}

// Keywords match in any case ("\AUTHOR"), spaces before a value are skipped, an empty value adds
// no node (Subject), whole numbers become int32 and others stay text ("12x"). A date with a valid
// year, month and day, with hour and minute when given, becomes a date value; one with month 13 or
// no day is kept as its raw control text.
TEST(TRTFDriver, ReadsTheInformationGroup) {
  const std::string head = "{\\rtf1{\\info";
  const std::string rtf = head +
                          "{\\AUTHOR Jane}{\\title   Annual report}{\\subject }{\\operator Bob}"
                          "{\\keywords alpha beta}{\\version7}{\\edmins 12x}{\\nofpages3}"
                          "{\\creatim\\yr2021\\mo3\\dy9}{\\revtim\\yr2021\\mo3}"
                          "{\\printim\\yr2021\\mo13\\dy9\\hr10\\min5}"
                          "{\\buptim\\yr2020\\mo2\\dy29\\hr23\\min59}}text}";
  const Tree tree = Properties(rtf);
  ASSERT_TRUE(tree.result);
  struct Expect {
    std::string name;
    Variant value;
    int64_t offset;
  };
  // Offsets are where the value's first byte sits in the stream, so expectations are found by
  // searching the same text.
  const auto at = [&](std::string_view s) { return static_cast<int64_t>(rtf.find(s)); };
  const std::vector<Expect> expected{
      {"Author", Variant::Text("Jane", kVarString), at("Jane")},
      {"Title", Variant::Text("Annual report", kVarString), at("Annual")},
      {"Last Modified By", Variant::Text("Bob", kVarString), at("Bob")},
      // "\keywords" carries no space of its own: the space is skipped, moving the offset.
      {"Keywords", Variant::Text("alpha beta", kVarString), at("alpha")},
      {"Revision number", Variant(int32_t{7}), at("7}")},
      {"Edit Time (mins)", Variant::Text("12x", kVarString), at("12x")},
      {"Backup Date", Variant::Date(*TryEncodeDateTime({2020, 2, 29, 23, 59, 0, 0})), 0},
      {"Created Date", Variant::Date(*TryEncodeDateTime({2021, 3, 9, 0, 0, 0, 0})), 0},
      {"Print Date", Variant::Text("\\yr2021\\mo13\\dy9\\hr10\\min5", kVarString), 0},
      {"Modified Date", Variant::Text("\\yr2021\\mo3", kVarString), 0},
      {"Pages", Variant(int32_t{3}), at("3}{\\creatim")},
  };
  EXPECT_EQ(tree.Count(), expected.size());
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    const TPropertyNode* node = tree.Find(e.name);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->RawValue(), e.value);
    // An offset of 0 marks an expectation whose offset is not checked, used for the date fields.
    if (e.offset != 0) EXPECT_EQ(node->PropOffset(), e.offset);
    EXPECT_GT(node->PropLen(), 0);
  }
  // PropLen is the value's byte count: four letters give 4.
  EXPECT_EQ(tree.Find("Author")->PropLen(), 4);
  EXPECT_EQ(tree.Find("Subject"), nullptr);  // {\subject } holds nothing
}

TEST(TRTFDriver, KeywordsWithinTheWindowOnly) {
  // The info group at I; a keyword starting at I + 4095 is found, one at I + 4096 is not.
  for (const int32_t gap : {4095, 4096}) {
    SCOPED_TRACE(gap);
    std::string rtf = "{\\rtf1 {\\info";
    const size_t info = rtf.find("{\\info");
    // Pads with spaces so the keyword's backslash sits exactly gap bytes after the start of
    // "{\info".
    rtf.resize(info + static_cast<size_t>(gap), ' ');
    rtf += "\\author Far}}}";
    const Tree tree = Properties(rtf);
    EXPECT_EQ(tree.Find("Author") != nullptr, gap == 4095);
  }
}

TEST(TRTFDriver, CharacterCountsOverlap) {
  // "{\nofchars" also matches "{\nofcharsws": when that comes first, "Characters" takes its
  // text, "ws" included.
  const Tree tree = Properties("{\\rtf1{\\info{\\nofcharsws120}{\\nofchars100}}}");
  ASSERT_NE(tree.Find("Characters"), nullptr);
  EXPECT_EQ(tree.Find("Characters")->RawValue(), Variant::Text("ws120", kVarString));
  // "Characters with spaces" matches only its own keyword, so it reads the digits after it as 120.
  EXPECT_EQ(tree.Find("Characters with spaces")->RawValue(), Variant(int32_t{120}));
}

// Without a closing brace a long value stops at 1024 bytes, and a short one at the stream's end
// keeps the bytes read so far.
TEST(TRTFDriver, ValuesAreCutAt1024BytesOrTheStreamEnd) {
  const Tree tree = Properties("{\\rtf1{\\info{\\author " + std::string(3000, 'a'));
  ASSERT_NE(tree.Find("Author"), nullptr);
  EXPECT_EQ(tree.Find("Author")->PropLen(), 1024);
  const Tree cut = Properties("{\\rtf1{\\info{\\title abc");
  EXPECT_EQ(cut.Find("Title")->RawValue(), Variant::Text("abc", kVarString));
}

// A root carrying the "TextOnly" option makes ProcessProperties return false and leave the given
// tree unchanged, with its name kept and no children added. A missing class or stream also returns
// false and leaves an empty root empty.
TEST(TRTFDriver, TextOnlyTreesAndMissingArgumentsAreLeftAlone) {
  TMemoryStream stream = StreamOf("{\\rtf1{\\info{\\author Jane}}}");
  auto root = std::make_unique<TPropertyParent>("Given", &stream);
  root->AddOption("TextOnly", "");
  std::unique_ptr<TPropertyNode> tree = std::move(root);
  EXPECT_FALSE(
      TRTFDriver::ProcessProperties(nullptr, &TRTFDriver::StaticClass(), &stream, 0, tree));
  EXPECT_EQ(tree->PropName(), "Given");
  EXPECT_FALSE(tree->HasChildren());
  std::unique_ptr<TPropertyNode> none;
  EXPECT_FALSE(TRTFDriver::ProcessProperties(nullptr, nullptr, &stream, 0, none));
  EXPECT_FALSE(
      TRTFDriver::ProcessProperties(nullptr, &TRTFDriver::StaticClass(), nullptr, 0, none));
  EXPECT_EQ(none, nullptr);
}

TEST(RtfText, TokenizerCases) {
  struct Case {
    std::string rtf;
    std::string text;
  };
  const std::vector<Case> cases{
      {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\stylesheet{x}}{\\info{\\author A}}"
       "{\\*\\generator gen;}{\\pict\\bin4 {}}{}Body}",
       "Body"},
      {"{\\rtf1 caf\\'e9 \\u233? \\uc2\\u8364\\'80\\'80 end}",
       "caf\xC3\xA9 \xC3\xA9 \xE2\x82\xAC end"},
      {"{\\rtf1 \\u-10179?\\u-8694?}", "\xF0\x9F\x98\x8A"},  // a surrogate pair, joined
      {"{\\rtf1 a\\tab b\\line c\\~d\\{\\}\\\\}",
       "a\tb\nc\xC2\xA0"
       "d{}\\"},
      {"}}}{\\rtf1 {{{ unbalanced", " unbalanced"},
      {"{\\rtf1 \\" + std::string(5000, 'x') + "123 after}", "after"},
      {"{\\rtf1 \\u99999999999999999999? big}", "\xEF\xBF\xBF big"},
      {"{\\rtf1 \\bin99999999 x}", ""},
      {"{\\rtf1 \\'zz ok\\'4}", "zz ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtf.substr(0, 80));
    EXPECT_EQ(RtfToText(c.rtf), c.text);
  }
}

TEST(RtfText, DeepNestingAndStreams) {
  const std::string deep =
      "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100000, '}') + "{\\fonttbl y}z}";
  // A hundred thousand nested groups still give their text, and the font table opened after them
  // is skipped.
  EXPECT_EQ(RtfToText(deep), "xz");
  TFileStream pandoc(FixturePath("sample.rtf"), TFileStream::kOpenRead);
  const std::string text = RtfStreamToText(pandoc);
  EXPECT_NE(text.find("The lighthouse keeper counted seventeen ships."), std::string::npos);
  EXPECT_NE(text.find("caf\xC3\xA9 & \xE2\x80\x9Cquotes\xE2\x80\x9D"), std::string::npos);
  // A font name from the fixture's font table must not leak into the text.
  EXPECT_EQ(text.find("Helvetica"), std::string::npos);
}

TEST(RtfText, AgreesWithUnrtfOnKnownSentences) {
  if (!testing::HaveTool("unrtf")) GTEST_SKIP() << "unrtf is not installed";
  // The process id in the temporary name keeps concurrent runs from writing the same file.
  const std::string out =
      (std::filesystem::temp_directory_path() / ("ds_unrtf_" + std::to_string(getpid()))).string();
  ASSERT_TRUE(testing::RunTool("unrtf --text " + testing::ShellQuote(FixturePath("sample.rtf")) +
                               " > " + testing::ShellQuote(out)));
  const std::vector<uint8_t> bytes = testing::ReadBytes(out);
  std::filesystem::remove(out);
  const std::string reference(bytes.begin(), bytes.end());
  TFileStream pandoc(FixturePath("sample.rtf"), TFileStream::kOpenRead);
  // Only our text is collapsed, so a sentence our converter breaks over lines or extra spaces
  // still matches the reference.
  const std::string ours = CollapseWhitespace(RtfStreamToText(pandoc));
  for (const std::string sentence :
       {"The lighthouse keeper counted seventeen ships.", "Quarterly Harbour Report"}) {
    EXPECT_NE(reference.find(sentence), std::string::npos) << sentence;
    EXPECT_NE(ours.find(sentence), std::string::npos) << sentence;
  }
}

}  // namespace
}  // namespace ds
