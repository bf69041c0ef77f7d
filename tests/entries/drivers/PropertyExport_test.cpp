/*
 * Checks how a property tree renders to JSON, CSV and HTML text, and how those texts reach files
 * and streams. Each test builds a TPropertyParent over a memory stream and adds nodes with
 * AddNodeProperty. Some tests also set per-node flags. Each export string is then compared byte
 * for byte with the expected text. JSON cases also confirm that the result parses, and a few call
 * JsonWriter directly, expecting EJsonWriterError for any call sequence that cannot form JSON.
 * File cases write into a temporary folder and read the result back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "entries/drivers/JsonWriter.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "tests/support/JsonCheck.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

// The small tree: a root "ZIP Data" with size (integer 10) and name (text abc).
struct ZipTree {
  // The stream is declared before root so that it already exists when root is built with its
  // address, since members are constructed in declaration order.
  TMemoryStream stream;
  TPropertyParent root{"ZIP Data", &stream};
  ZipTree() {
    root.AddNodeProperty("size", int32_t{10}, "", 0, -1, false, 0);
    root.AddNodeProperty("name", "abc", "", 0, -1, false, 0);
  }
};

// The root name is lowercased into the JSON key, so "ZIP Data" becomes "zip data". The option
// picks which values appear: pwoText keeps only the text value and pwoNumber only the integer.
TEST(PropertyExport, JsonOfTheSmallTreeUnderEachWriteOption) {
  struct Case {
    TPropertyWriteOptions options;
    const char* json;
  };
  const Case cases[] = {
      {{pwoAll}, R"({"zip data":{"size":10,"name":"abc"}})"},
      {{pwoText}, R"({"zip data":{"name":"abc"}})"},
      {{pwoNumber}, R"({"zip data":{"size":10}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh tree per case means no case sees a tree touched by an earlier export, which matters
    // because the HTML export below renames the root.
    ZipTree tree;
    const std::string json = tree.root.JSONString(true, c.options);
    EXPECT_EQ(json, c.json);
    EXPECT_TRUE(testing::IsJson(json));
  }
  ZipTree bates;
  // batesid is kept under pwoText even though its value is a number, as the expected text shows.
  bates.root.AddNodeProperty("batesid", int64_t{7}, "", 0, -1, false, 0);
  EXPECT_EQ(bates.root.JSONString(true, {pwoText}), R"({"zip data":{"name":"abc","batesid":7}})");

  TMemoryStream none;
  // A root with an empty name and no nodes exports as an empty object rather than as a named one.
  TPropertyParent empty("", &none);
  EXPECT_EQ(empty.JSONString(true, {pwoAll}), "{}");
}

TEST(PropertyExport, JsonFiltersByKindOfValue) {
  TMemoryStream stream;
  TPropertyParent root("Doc", &stream);
  // "Latitude" is the only node that survives the last filter below. pwoGEOLocation lets it
  // through, pwoExcludeEmpty drops "empty", and the flag keeps "hidden" out of every output.
  root.AddNodeProperty("Latitude", 51.5, "", 0, -1, false, 0);
  root.AddNodeProperty("pages", 1.5, "", 0, -1, false, 0);
  root.AddNodeProperty("empty", "", "", 0, -1, false, 0);
  root.AddNodeProperty("flag", true, "", 0, -1, false, 0);
  root.AddNodeProperty("price", Variant::Currency(12345), "", 0, -1, false, 0);  // a number too
  TPropertyNode* hidden = root.AddNodeProperty("hidden", "x", "", 0, -1, false, 0);
  hidden->SetPropFlags({ppfDoNotIncludeJSON});
  // Currency 12345 is written as 1.2345, so the stored value is scaled down by 10000. Under
  // pwoNumber the boolean counts as a number as well.
  EXPECT_EQ(root.JSONString(true, {pwoAll}),
            R"({"doc":{"latitude":51.5,"pages":1.5,"empty":"","flag":true,"price":1.2345}})");
  EXPECT_EQ(root.JSONString(true, {pwoNumber}),
            R"({"doc":{"latitude":51.5,"pages":1.5,"flag":true,"price":1.2345}})");
  EXPECT_EQ(root.JSONString(true, {pwoText, pwoGEOLocation, pwoExcludeEmpty}),
            R"({"doc":{"latitude":51.5}})");
}

TEST(PropertyExport, JsonDatesAreIsoTextsAndPassTheDateFilter) {
  TMemoryStream stream;
  TPropertyParent root("Doc", &stream);
  root.AddNodeProperty("Created", Variant::Date(45000.5), "", 0, -1, false, 0);
  root.AddNodeProperty("count", 2.0, "", 0, -1, false, 0);
  // Local time as it is (no zone), and only dates and batesid under pwoText with pwoDate.
  EXPECT_EQ(root.JSONString(false, {pwoText, pwoDate}),
            R"({"doc":{"created":"2023-03-15T12:00:00.000"}})");
  // With the first argument true, dates are written in UTC, marked by a Z just before the closing
  // quote.
  const std::string utc = root.JSONString(true, {pwoAll});
  EXPECT_TRUE(testing::IsJson(utc));
  EXPECT_NE(utc.find("Z\""), std::string::npos);

  // A date no ISO text can hold (from a file's raw date field) is written as its display text.
  TPropertyParent odd("Doc", &stream);
  // Three nodes share the name "when", and the writer repeats the key rather than merging them.
  // Their day counts are huge, hugely negative and NaN.
  for (const double day : {1e300, -1e300, std::nan("")}) {
    odd.AddNodeProperty("when", Variant::Date(day), "", 0, -1, false, 0);
  }
  // The fallback text is the same whether or not UTC was asked for.
  for (const bool zone_utc : {true, false}) {
    const std::string json = odd.JSONString(zone_utc, {pwoAll});
    EXPECT_EQ(json, R"j({"doc":{"when":"(Conversion error)","when":"(Conversion error)",)j"
                    R"j("when":"(Conversion error)"}})j");
  }
}

TEST(PropertyExport, JsonIsSafeForAnyNameOrValue) {
  TMemoryStream stream;
  TPropertyParent root("Evil \"root\"\n", &stream);
  root.AddNodeProperty("quote\"back\\slash", "line\nbreak\ttab\x01", "", 0, -1, false, 0);
  root.AddNodeProperty("caf\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80", "", 0, -1, false, 0);
  root.AddNodeProperty("lone", "a\xED\xA0\x80z", "", 0, -1, false, 0);  // a lone high surrogate
  root.AddNodeProperty("bad\xFF", "\xC3", "", 0, -1, false, 0);         // no UTF-8 at all
  root.AddNodeProperty("braces", "}10{", "", 0, -1, false, 0);
  const std::string json = root.JSONString(true, {pwoAll});
  EXPECT_EQ(json,
            "{\"evil \\\"root\\\"\\u000a\":{"
            "\"quote\\\"back\\\\slash\":\"line\\u000abreak\\u0009tab\\u0001\","
            "\"caf\\u00e9\":\"\\u20ac \\ud83d\\ude00\","
            "\"lone\":\"a\\ud800z\","
            "\"bad\\u00ff\":\"Not valid UTF8 convertion\","
            "\"braces\":\"}10{\"}}");
  // Parsing the output back restores the original root name and values, so the escaping
  // round-trips.
  const auto parsed = testing::ParseJson(json);
  EXPECT_EQ(parsed["evil \"root\"\n"]["quote\"back\\slash"], "line\nbreak\ttab\x01");
  EXPECT_EQ(parsed["evil \"root\"\n"]["braces"], "}10{");
}

TEST(PropertyExport, JsonArraysAndObjectsFromMarkers) {
  TMemoryStream stream;
  // A root named "@TAG" contributes no key of its own, so its children become the top-level
  // members.
  TPropertyParent root("@TAG", &stream);
  // "@ARRAY" opens a JSON array under the node's name, and "@ENDOBJECT" closes the object being
  // filled. As a result "a" lands in one object and "b" and "c" in the next.
  TPropertyNode* list = root.AddNodeProperty("items", Variant(), "@ARRAY", 0, -1, false, 0);
  list->AddNodeProperty("a", int32_t{1}, "", 0, -1, false, 0);
  list->AddNodeProperty("b", int32_t{2}, "@ENDOBJECT", 0, -1, false, 0);
  list->AddNodeProperty("c", int32_t{3}, "", 0, -1, false, 0);
  // Objects in an array are separated by the number 10, with the commas the writer puts.
  const std::string json = root.JSONString(true, {pwoAll});
  EXPECT_EQ(json, R"({"items":[{"a":1},10,{"b":2,"c":3}]})");
  EXPECT_TRUE(testing::IsJson(json));

  // A marker that cannot form JSON is refused by the writer, not written.
  TPropertyParent bad("Root", &stream);
  bad.AddNodeProperty("a", int32_t{1}, "", 0, -1, false, 0);
  bad.AddNodeProperty("b", int32_t{2}, "@ENDOBJECT", 0, -1, false, 0);
  EXPECT_THROW(bad.JSONString(true, {pwoAll}), EJsonWriterError);
}

TEST(JsonWriter, RefusesSequencesThatAreNoJson) {
  {
    JsonWriter w;
    w.WriteStartObject();
    EXPECT_THROW(w.WriteValue(int64_t{1}), EJsonWriterError);  // no name
  }
  {
    JsonWriter w;
    // Output with no top-level object is refused, and so is closing an object that was never
    // opened.
    EXPECT_THROW(w.WriteStartArray(), EJsonWriterError);  // could not be wrapped in braces
    EXPECT_THROW(w.WriteEndObject(), EJsonWriterError);
  }
  {
    JsonWriter w;
    w.WritePropertyName("n");
    // Infinity has no JSON number form, so writing it throws.
    EXPECT_THROW(w.WriteValue(std::numeric_limits<double>::infinity()), EJsonWriterError);
  }
}

TEST(PropertyExport, CsvOfTheSmallTree) {
  ZipTree tree;
  // CSV starts with a header row and a BatesID row, which is 0 by default. Then comes one row per
  // node, starting with the root, whose value columns are empty. Every cell is quoted and rows end
  // in CRLF.
  EXPECT_EQ(tree.root.CSVString(),
            "\"Name\",\"Value\",\"Display Value\"\r\n"
            "\"BatesID\",\"0\",\"0\"\r\n"
            "\"ZIP Data\",\"\",\"\"\r\n"
            "\"size\",\"10\",\"10\"\r\n"
            "\"name\",\"abc\",\"abc\"\r\n");
}

TEST(PropertyExport, CsvDoublesQuotesAndDropsExcludedSubtrees) {
  TMemoryStream stream;
  TPropertyParent root("R", &stream);
  root.SetBatesID(42);
  // Embedded double quotes are doubled, so the value a","b becomes "a"",""b" in both value
  // columns.
  root.AddNodeProperty("say \"hi\"", "a\",\"b", "", 0, -1, false, 0);
  // Setting ppfDoNotIncludeCSV on a child list drops it together with its "inner" child.
  TPropertyNode* skipped = root.AddChildListProperty("skip", 0, -1);
  skipped->SetPropFlags({ppfDoNotIncludeCSV});
  skipped->AddNodeProperty("inner", 1, "", 0, -1, false, 0);
  EXPECT_EQ(root.CSVString(),
            "\"Name\",\"Value\",\"Display Value\"\r\n"
            "\"BatesID\",\"42\",\"42\"\r\n"
            "\"R\",\"\",\"\"\r\n"
            "\"say \"\"hi\"\"\",\"a\"\",\"\"b\",\"a\"\",\"\"b\"\r\n");
}

// This fixed preamble opens every HTML table export: an inline table style and a bold first
// column.
constexpr const char* kTableHead =
    "<style> table, th, td, table:hover, th:hover, td:hover { border: none; padding: "
    "2px}</style> <table><colgroup> <col style=\"font-weight: bold;\" /><col /></colgroup>";

TEST(PropertyExport, HtmlOfTheSmallTree) {
  ZipTree tree;
  // The root gets no row of its own; each node becomes one row with a name cell and a value cell.
  EXPECT_EQ(tree.root.HTMLString(false, "", true),
            std::string(kTableHead) +
                "<tr><td>size</td><td>10</td></tr><tr><td>name</td><td>abc</td></tr></table>");
  // After HTML export the root's name reads "@TABLE", so the export renames the root.
  EXPECT_EQ(tree.root.Name(), "@TABLE");
  // With the first argument true, the table is wrapped in an html document whose head holds the
  // given text verbatim.
  EXPECT_EQ(tree.root.HTMLString(true, "<title>t</title>", true),
            "<html><head><title>t</title></head><body>" + std::string(kTableHead) +
                "<tr><td>size</td><td>10</td></tr><tr><td>name</td><td>abc</td></tr></table>"
                "</body></html>");
  // With the last argument false, nothing is rendered.
  EXPECT_EQ(tree.root.HTMLString(false, "", false), "");
}

TEST(PropertyExport, HtmlShowsMarkupInNamesAndValuesAsText) {
  TMemoryStream stream;
  TPropertyParent root("R", &stream);
  // The characters <, >, ', " and & in names and values are turned into entities, so no markup
  // from the data reaches the page.
  root.AddNodeProperty("<b>'x'</b>", "<script>alert(\"&\")</script>", "", 0, -1, false, 0);
  TPropertyNode* hidden = root.AddNodeProperty("hidden", "x", "", 0, -1, false, 0);
  // The hidden node still yields a row, but an empty one.
  hidden->SetPropFlags({ppfDoNotIncludeHTML});
  EXPECT_EQ(root.HTMLString(false, "", true),
            std::string(kTableHead) +
                "<tr><td>&lt;b&gt;&#39;x&#39;&lt;/b&gt;</td>"
                "<td>&lt;script&gt;alert(&quot;&amp;&quot;)&lt;/script&gt;</td></tr>"
                "<tr></tr></table>");
}

TEST(PropertyExport, SavedFilesHoldTheExportAndAnExistingFileIsLeftAlone) {
  testing::TempFolder folder;
  struct Case {
    TPropertyTreeExportType type;
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {pteJSON, "tree.json", R"({"zip data":{"size":10,"name":"abc"}})"},
      {pteCSV, "tree.csv",
       "\"Name\",\"Value\",\"Display Value\"\r\n\"BatesID\",\"0\",\"0\"\r\n"
       "\"ZIP Data\",\"\",\"\"\r\n\"size\",\"10\",\"10\"\r\n\"name\",\"abc\",\"abc\"\r\n"},
      {pteHTML, "tree.html",
       std::string(kTableHead) +
           "<tr><td>size</td><td>10</td></tr><tr><td>name</td><td>abc</td></tr></table>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ZipTree tree;
    const std::string path = (folder.path() / c.file).string();
    // Each export type writes exactly the text of the matching string export, with no byte-order
    // mark.
    EXPECT_TRUE(tree.root.SaveToFile(path, c.type));
    EXPECT_EQ(testing::ReadWholeFile(path), c.expected);
  }
  const std::string existing = (folder.path() / "existing.json").string();
  std::ofstream(existing) << "keep me";
  ZipTree tree;
  // SaveToFile reports false and leaves an existing file's contents untouched instead of
  // overwriting it.
  EXPECT_FALSE(tree.root.SaveToFile(existing, pteJSON));
  EXPECT_EQ(testing::ReadWholeFile(existing), "keep me");

  // A tree the JSON writer refuses creates no file, so a later export may still take the name.
  TPropertyParent refused("Root", nullptr);
  refused.AddNodeProperty("a", int32_t{1}, "", 0, -1, false, 0);
  refused.AddNodeProperty("b", int32_t{2}, "@ENDOBJECT", 0, -1, false, 0);
  const std::string never = (folder.path() / "refused.json").string();
  // The writer's exception passes out of SaveToFile, and no partial file is left behind.
  EXPECT_THROW(refused.SaveToFile(never, pteJSON), EJsonWriterError);
  EXPECT_FALSE(std::filesystem::exists(never));

  TMemoryStream out;
  // Writing one byte first shows that SaveToStream appends at the stream's current position.
  out.WriteBuffer("x", 1);
  tree.root.SaveToStream(&out, pteJSON);  // at the position, no byte-order mark
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()),
            std::string("x") + R"({"zip data":{"size":10,"name":"abc"}})");
  // Passing no stream is expected to return without throwing.
  tree.root.SaveToStream(nullptr, pteJSON);
}

}  // namespace
}  // namespace ds
