/*
 * Tests property nodes, which turn a Variant into display, value, hex and data-type texts and an
 * icon number. Raw nodes carry a null value and instead read their length of bytes at an offset
 * from the stream of their TPropertyParent tree. Nodes are added under a tree and then found by
 * name, listed and given option lines that are kept on the tree. Loose nodes made by the static
 * Create functions have no tree, so they have no stream and no options. IntArray and DoubleArray
 * build the array values that the cases use.
 */
#include "entries/metadata/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/FormatSettings.h"

namespace ds {
namespace {

// Builds a zero-based integer array whose upper bound is size - 1, so an empty vector gives the
// bounds 0..-1.
Variant IntArray(std::vector<int32_t> values) {
  Variant a = Variant::Array(kVarInteger, 0, static_cast<int32_t>(values.size()) - 1);
  for (size_t i = 0; i < values.size(); ++i) a.SetElement(static_cast<int32_t>(i), values[i]);
  return a;
}

Variant DoubleArray(std::vector<double> values) {
  Variant a = Variant::Array(kVarDouble, 0, static_cast<int32_t>(values.size()) - 1);
  for (size_t i = 0; i < values.size(); ++i) a.SetElement(static_cast<int32_t>(i), values[i]);
  return a;
}

// Each case makes a loose node from one value and checks all six derived texts, so one table
// covers every value kind.
TEST(TPropertyNode, TextsOfValues) {
  struct Case {
    const char* label;
    Variant value;
    std::string display;
    std::string value_string;
    std::string hex;
    const char* data_type;
    int32_t icon;
    bool can_hex;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Example from the first row: 1234 gives the grouped display "1,234", the plain text "1234" and
  // the hex "0x4D2". The int16 -2 shows in hex as sixteen digits, and only integer kinds and
  // integer arrays report CanShowasHex.
  const Case cases[] = {
      {"int32", int32_t{1234}, "1,234", "1234", "0x4D2", "Int32", 101, true},
      {"int64", int64_t{-1234567}, "-1,234,567", "-1234567", "0xFFFFFFFFFFED2979", "Int64", 101,
       true},
      {"uint64", uint64_t{18446744073709551615u}, "18,446,744,073,709,551,615",
       "18446744073709551615", "0xFFFFFFFFFFFFFFFF", "UInt64", 101, true},
      {"int16", int16_t{-2}, "-2", "-2", "0xFFFFFFFFFFFFFFFE", "SmallInt", 101, true},
      {"byte", uint8_t{200}, "200", "200", "0xC8", "Byte", 101, true},
      {"double", 0.1, "0.1", "0.1", "0.1", "Double", 142, false},
      {"zero", 0.0, "0.0", "0", "0", "Double", 142, false},
      // The display shows any subnormal as 0.0; the other texts are the general float text.
      {"subnormal", 1.0e-310, "0.0", FormatGeneralFloat(1.0e-310), FormatGeneralFloat(1.0e-310),
       "Double", 142, false},
      {"infinite", inf, "(Infinite}", "INF", "INF", "Double", 142, false},
      {"neg infinite", -inf, "(Neg. Infinite}", "-INF", "-INF", "Double", 142, false},
      {"single", 2.5f, "2.5", "2.5", "2.5", "Single", 142, false},
      {"text", "abc", "abc", "abc", "abc", "UString", 82, false},
      {"empty text", "", "", "", "", "Binary", 142, false},
      {"boolean", true, "True", "True", "True", "Boolean", 141, false},
      {"empty", Variant(), "", "", "", "", -1, false},
      {"error", Variant::Error(5), "(Conversion error)", "(Conversion error)", "(Conversion error)",
       "Error", -1, false},
      {"text array", Variant::Array(kVarOleStr, 0, 1), "", "<empty array>", "", "OleStr (2)", -1,
       false},
      {"int array", IntArray({1, 2000, 3}), "1 2,000 3", "1 2000 3", "1 2000 3", "Int32 (3)", 101,
       true},
      {"double array", DoubleArray({0.5, 1e20}), "0.5 1E20", "0.5 1E20", "0.5 1E20", "Double (2)",
       142, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The value is passed with an empty display text, offset 0 and length -1, the same positions
    // the raw tests use for offset and length.
    auto node = TPropertyNode::CreateNodeProperty("n", c.value, "", 0, -1, false, 0);
    EXPECT_EQ(node->PropDisplayValue(), c.display);
    EXPECT_EQ(node->PropValueString(), c.value_string);
    EXPECT_EQ(node->PropValueStringHex(), c.hex);
    EXPECT_EQ(node->PropDataType(), c.data_type);
    EXPECT_EQ(node->IconNumber(), c.icon);
    EXPECT_EQ(node->CanShowasHex(), c.can_hex);
  }
}

// A non-empty display text is shown as given, and it makes the data type "GUID" even though the
// value is an empty text, which alone gives "Binary".
TEST(TPropertyNode, DisplayTextWinsAndNamesTheGuidKind) {
  auto node = TPropertyNode::CreateNodeProperty("id", "", "{1234}", 0, -1, false, 0);
  EXPECT_EQ(node->PropDisplayValue(), "{1234}");
  EXPECT_EQ(node->PropDataType(), "GUID");
  // BaseVarType's codes for kinds the table does not cover are pinned here as they stand.
  EXPECT_EQ(BaseVarType(Variant::Text("x", kVarString)), 258);
  EXPECT_EQ(BaseVarType(Variant::Currency(1)), 13);
  EXPECT_EQ(BaseVarType(uint32_t{1}), 20);
  EXPECT_EQ(BaseVarType(Variant::Date(1)), 7);
}

// A root over a stream whose bytes start with one filler byte.
struct RawTree {
  // Declared before root: members are built in declaration order, and root keeps the stream's
  // address.
  TMemoryStream stream;
  TPropertyParent root;
  explicit RawTree(std::vector<uint8_t> bytes) : stream(std::move(bytes)), root("Raw", &stream) {}
};

// A raw node reads len bytes at offset from the tree's stream, and any read it cannot make yields
// empty texts. For example, "past the end" asks for bytes 5..14 of a 12-byte stream, and the int64
// maximum plus 10 must not wrap into a valid range.
TEST(TPropertyNode, RawNodesShowTheirBytes) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;  // the stream
    int64_t offset;
    int32_t len;
    const char* display;
    const char* value;
  };
  const std::vector<uint8_t> mz = {0xFF, 0x4D, 0x5A, 0x90, 0x00, 0x03,
                                   0x00, 0x00, 0x00, 0x04, 0x00, 0xFF};
  const std::vector<uint8_t> name = {0xFF, 'N', 0, 'A', 0, 'M', 0, 'E', 0};
  const Case cases[] = {
      {"MZ header", mz, 1, 10, "MZ 0x90  0x00  0x03  0x00 ...", "4D 5A 90 00 03 00 ..."},
      {"UTF-16 text", name, 1, 8, "NAME", "4E 00 41 00 4D 00 ..."},
      {"three bytes", mz, 1, 3, "MZ 0x90 ", "4D 5A 90 "},
      {"offset 0", mz, 0, 3, "", ""},
      {"no length", mz, 1, 0, "", ""},
      {"past the end", mz, 5, 10, "", ""},
      {"offset overflows", mz, std::numeric_limits<int64_t>::max(), 10, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawTree tree(c.bytes);
    TPropertyNode* node =
        tree.root.AddNodeProperty("raw", Variant::Null(), "", c.offset, c.len, false, 0);
    EXPECT_EQ(node->PropDisplayValue(), c.display);
    const Variant value = node->PropValue();
    EXPECT_EQ(value.IsNull() ? std::string() : value.ToText(), c.value);
    // When the raw value text is empty, PropValueString falls back to "<empty value>".
    EXPECT_EQ(node->PropValueString(), *c.value ? c.value : "<empty value>");
    EXPECT_EQ(node->PropDataType(), "Raw");
  }
  // A loose node has no tree and therefore no stream, so its raw display is "<empty>" rather than
  // empty.
  auto loose = TPropertyNode::CreateNodeProperty("raw", Variant::Null(), "", 1, 4, false, 0);
  EXPECT_EQ(loose->PropDisplayValue(), "<empty>");
}

TEST(TPropertyNode, RawBytesAreReadAtTheSourceStartInEveryText) {
  // The tree's data starts at 4 in the stream: every text reads offset + 4.
  RawTree tree({0, 0, 0, 0, 0xFF, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
  // With the data starting at 4, offset 1 reads stream bytes 5..12: 'A' to 'H'.
  tree.root.PropSourceInfo()->RunInfo()->Add(4, 9);
  TPropertyNode* node = tree.root.AddNodeProperty("raw", Variant::Null(), "", 1, 8, false, 0);
  EXPECT_EQ(node->PropDisplayValue(), "ABCDEFGH");
  EXPECT_EQ(node->PropValueString(), "41 42 43 44 45 46 ...");
  EXPECT_EQ(node->PropValueStringHex(), "41 42 43 44 45 46 ...");
  // Unlike the value texts, which stop after six bytes and add "...", the full hex lists all eight
  // bytes, each followed by a space.
  EXPECT_EQ(node->PropBinaryHexFull(), "41 42 43 44 45 46 47 48 ");
  char buffer[3] = {};
  // ReadSource applies the same start shift and returns the number of bytes it read.
  EXPECT_EQ(node->ReadSource(buffer, 1, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "ABC");
}

// The claimed length is 10 past the cap. The text holds kMaxBinaryHexBytes entries of "11 " (3
// chars each), followed by a 3-char "...", which is why the size is cap * 3 + 3.
TEST(TPropertyNode, BinaryHexFullIsCappedForHugeClaimedLengths) {
  std::vector<uint8_t> bytes(kMaxBinaryHexBytes + 100, 0x11);
  RawTree tree(bytes);
  TPropertyNode* node =
      tree.root.AddNodeProperty("raw", Variant::Null(), "", 1, kMaxBinaryHexBytes + 10, false, 0);
  const std::string text = node->PropBinaryHexFull();
  EXPECT_EQ(text.size(), static_cast<size_t>(kMaxBinaryHexBytes) * 3 + 3);
  EXPECT_EQ(text.substr(text.size() - 6), "11 ...");
}

// Adding an existing name with a false last flag returns the existing node and marks it "@ARRAY".
// A true flag forces a separate node.
TEST(TPropertyNode, AddingFindingAndListing) {
  TMemoryStream stream;
  TPropertyParent root("Root", &stream);
  TPropertyNode* first = root.AddNodePropertyText("tag", "a", "", false);
  EXPECT_EQ(root.AddNodePropertyText("tag", "b", "", false), first);
  EXPECT_EQ(first->RawDisplayValue(), "@ARRAY");
  TPropertyNode* second = root.AddNodePropertyText("tag", "c", "", true);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->PropOffset(), 0);
  EXPECT_EQ(second->PropLen(), -1);

  // FindNodesByName trims the name and ignores case. It does not look below a matching node but
  // does descend into groups that do not match, so upper and inner are found while upper's child
  // is not.
  TPropertyNode* upper = root.AddChildListProperty("SIZE", 0, -1);
  upper->AddNodeProperty("Size", 1, "", 0, -1, false, 0);  // inside a match: not searched
  TPropertyNode* group = root.AddChildListProperty("group", 0, -1);
  TPropertyNode* inner = group->AddNodeProperty("Size", 2, "", 0, -1, false, 0);
  std::vector<TPropertyNode*> found;
  root.FindNodesByName(" size ", &found);
  EXPECT_EQ(found, (std::vector<TPropertyNode*>{upper, inner}));
  // GetFirstNodeByName returns the first node in that same search order.
  EXPECT_EQ(root.GetFirstNodeByName("size"), upper);
  root.FindNodesByName("size", nullptr);  // nothing happens without a list
  EXPECT_EQ(root.ListAllNodes().size(), 6u);
  EXPECT_EQ(inner->PropParentTree(), &root);

  int64_t offset = 10;
  // Each Inc call adds its length to offset: 10 + 4 + 2 = 16.
  root.AddNodePropertyInc("inc", 5, offset, 4, false);
  root.AddNodeRAWPropertyInc("raw", offset, 2, false);
  EXPECT_EQ(offset, 16);
  EXPECT_EQ(root.ColorMap().Count(), 4);  // one pair per AddNodeProperty under the tree
}

// Options live on the tree, so a child's AddOption is seen at the root. AddOption upper-cases
// names and values, and in this sequence only the first line for "mode" fired the callback.
TEST(TPropertyParent, Options) {
  TMemoryStream stream;
  TPropertyParent root("Root", &stream);
  std::vector<std::string> fired;
  root.SetOptionsChanged([&](const std::string& name, const std::string& value) {
    fired.push_back(name + "=" + value);
  });
  TPropertyNode* child = root.AddChildListProperty("child", 0, -1);
  child->AddOption("Mode", "fast");
  EXPECT_EQ(root.OptionString(), "MODE=FAST");
  root.AddOption("mode", "slow");
  EXPECT_EQ(fired, (std::vector<std::string>{"MODE=FAST"}));
  EXPECT_EQ(child->GetOption(" mode "), "SLOW");
  // HasOption is true only for a bare line with no value, and "mode" has one.
  EXPECT_FALSE(root.HasOption("mode"));
  root.AddOption("flag", "");
  root.AddOption("flag", "");  // a bare line is never found as a name: a second line
  EXPECT_TRUE(root.HasOption("FLAG"));
  EXPECT_EQ(root.OptionString(), "MODE=SLOW|FLAG|FLAG");
  root.AddOption("mode", "");  // an empty value removes the line
  EXPECT_EQ(root.GetOption("mode"), "");

  // SetOptionString splits on '|' and on spaces outside quotes, and a doubled quote inside quotes
  // stands for one quote. Its values keep their case, unlike AddOption's. OptionString quotes such
  // values again and joins the lines with '|'.
  root.SetOptionString("A=1|\"B=two words\"|\"C=q\"\"x\" D");
  EXPECT_EQ(root.GetOption("A"), "1");
  EXPECT_EQ(root.GetOption("B"), "two words");
  EXPECT_TRUE(root.HasOption("D"));
  EXPECT_EQ(root.GetOption("C"), "q\"x");
  EXPECT_EQ(root.OptionString(), "A=1|\"B=two words\"|\"C=q\"\"x\"|D");

  // A node with no tree ignores options and reports BatesID 0.
  auto loose = TPropertyNode::CreateChildListProperty("x", 0, -1);
  loose->AddOption("a", "b");  // no tree: nothing
  EXPECT_EQ(loose->GetOption("a"), "");
  EXPECT_EQ(loose->BatesID(), 0);
}

}  // namespace
}  // namespace ds
