/*
 * Tests an in-memory INI store and a registry-backed one through the same read and write calls.
 * MemIniFile is built from text or a file path, parsed into sections of named values matched
 * without regard to case, changed by Write calls, and rendered back by Text or saved to disk by
 * UpdateFile. Several tests parse the rendered text again and require the same bytes, so a load
 * and save cycle leaves a file unchanged. RegistryIniFile runs against a FakeRegistry, whose write
 * counter shows whether a refused write reached the store.
 */
#include "foundation/persistence/IniFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "foundation/core/Exceptions.h"
#include "platform/fake/FakeRegistry.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempFolder;

// The text mixes CRLF and LF endings, comments starting with ';' or '#', a line without '=', a
// name before any section, a repeated name and an unclosed section header, so each case shows what
// the parser keeps and what it drops.
TEST(MemIniFile, ReadsSectionsAndValuesIgnoringCaseCommentsAndDamage) {
  MemIniFile ini = MemIniFile::FromText(
      "orphan=before any section\n"
      "; comment\r\n"
      "[Configuration]\r\n"
      "  DPI = 120 \r\n"
      "# another comment\n"
      "no equals sign\n"
      "dpi=144\n"
      "[Configuration\\Sub]\n"
      "Name=a=b\n"
      "[broken\n"
      "lost=1\n"
      "[configuration]\n"
      "Hex=0x10\n"
      "Float=2.5\n"
      "Big=5000000000\n");
  // Each case is one lookup, with the answers expected from ReadString and from ReadInteger for
  // it.
  struct Case {
    const char* section;
    const char* ident;
    std::string text;  // ReadString with default "-"
    int32_t integer;   // ReadInteger with default -7
  };
  // Names after the unclosed "[broken" header belong to no section: "lost" is found neither under
  // "broken" nor under the Configuration section before it. ReadInteger takes only decimal text
  // that fits 32 bits, so "0x10", "2.5" and 5000000000 all fall back to -7.
  const Case cases[] = {
      {"CONFIGURATION", "dpi", "144", 144},  // a repeated name: the last holds
      {"Configuration\\sub", "NAME", "a=b", -7},
      {"Configuration", "Hex", "0x10", -7},  // decimal only
      {"Configuration", "Big", "5000000000", -7},
      {"Configuration", "Float", "2.5", -7},
      {"", "orphan", "-", -7},
      {"broken", "lost", "-", -7},
      {"Configuration", "lost", "-", -7},
      {"Missing", "x", "-", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.ident);
    EXPECT_EQ(ini.ReadString(c.section, c.ident, "-"), c.text);
    EXPECT_EQ(ini.ReadInteger(c.section, c.ident, -7), c.integer);
  }
  EXPECT_DOUBLE_EQ(ini.ReadFloat("Configuration", "Float", 0), 2.5);
  // ReadFloat also accepts integer text, so "144" reads as 144.0.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("Configuration", "DPI", 0), 144);
  // "Name" lives only in Configuration\Sub, so a lookup in the parent section misses it and gives
  // the default.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("Configuration", "Name", -1), -1);
  EXPECT_TRUE(ini.ReadBool("Configuration", "DPI", false));
  EXPECT_TRUE(ini.SectionExists("configuration\\SUB"));
  // A section is found only by its whole name; the part after the backslash alone does not match.
  EXPECT_FALSE(ini.SectionExists("Sub"));
}

// Each case would, if stored as given, make the rendered text hold a line that parses differently:
// a line break in a value or section, or a name that is empty, contains '=', or starts with a
// blank, '[' or ';'. WriteString must throw for each, and the final check shows no refused write
// left anything behind.
TEST(MemIniFile, RefusesNamesAndValuesThatWouldWriteLinesOfTheirOwn) {
  MemIniFile ini = MemIniFile::FromText("");
  struct Case {
    const char* section;
    const char* ident;
    const char* value;
  };
  for (const Case c : {Case{"S", "Name", "x\n[Other]\nEvil=1"}, Case{"S", "Name", "x\ry"},
                       Case{"S", "A=B", "x"}, Case{"S", "", "x"}, Case{"S", "[T]", "x"},
                       Case{"S", ";c", "x"}, Case{"S]\n[T", "Name", "x"}, Case{"S\n", "Name", "x"},
                       Case{"S", " Name", "x"}, Case{" S", "Name", "x"}}) {
    SCOPED_TRACE(c.value);
    EXPECT_THROW(ini.WriteString(c.section, c.ident, c.value), Exception);
  }
  EXPECT_EQ(ini.Text(), "");
}

// A value with a space or tab at either end is written inside double quotes so the reader's
// trimming cannot remove it; the list also holds values that already start or end with quotes,
// unpaired quotes, inner tabs, non-ASCII text and characters that open comments or headers.
TEST(MemIniFile, ValuesWithBlanksAtEitherEndAreQuotedAndReadBackAsWritten) {
  const std::vector<std::string> values = {" Array 1 ",
                                           "Array 1 ",
                                           " /dev/sdc",
                                           "\tTab\t",
                                           "in\tside",
                                           " ",
                                           "\t",
                                           "",
                                           "\"quoted\"",
                                           "\" padded \"",
                                           "\"\" padded \"\"",
                                           "\"",
                                           "\"\"",
                                           "\" x",
                                           "x \"",
                                           "Zürich ",
                                           " 東京",
                                           "a=b",
                                           ";c",
                                           "#c",
                                           "[T]",
                                           "C:\\Images\\disk.E01 "};
  MemIniFile ini = MemIniFile::FromText("");
  for (size_t i = 0; i < values.size(); ++i) {
    ini.WriteString("S", "V" + std::to_string(i), values[i]);
  }
  const std::string text = ini.Text();
  // " Array 1 " has blanks at both ends, so it is wrapped in quotes; "\"quoted\"" has none and is
  // written as it stands, its own quotes included.
  EXPECT_NE(text.find("\nV0=\" Array 1 \"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nV8=\"quoted\"\n"), std::string::npos) << text;
  MemIniFile back = MemIniFile::FromText(text);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.ReadString("S", "V" + std::to_string(i), "missing"), values[i]);
  }
  // Rendering the parsed text again must reproduce it byte for byte.
  EXPECT_EQ(back.Text(), text);
  // Files from before quoting read as they did: blanks around a value go, and quotes around a
  // value without blanks at its ends stay.
  MemIniFile old = MemIniFile::FromText("[S]\nA=\"abc\"\nB=\"\"\nC=  plain\t\nD=\"a b\"\nE=\"\n");
  EXPECT_EQ(old.ReadString("S", "A", ""), "\"abc\"");
  EXPECT_EQ(old.ReadString("S", "B", ""), "\"\"");
  EXPECT_EQ(old.ReadString("S", "C", ""), "plain");
  EXPECT_EQ(old.ReadString("S", "D", ""), "\"a b\"");
  EXPECT_EQ(old.ReadString("S", "E", ""), "\"");
  // Only C's line changes on rendering, since its trimmed blanks are gone; the quoted lines come
  // back as read.
  EXPECT_EQ(old.Text(), "[S]\nA=\"abc\"\nB=\"\"\nC=plain\nD=\"a b\"\nE=\"\n");
}

TEST(MemIniFile, EveryValueOfBlanksQuotesAndLettersReadsBackAsWritten) {
  // Every value of up to six of: space, tab, double quote, a letter; written among others and
  // read back from the text, with the text written again unchanged.
  const std::string alphabet = " \t\"a";
  std::vector<std::string> values = {""};
  // Built breadth-first: each round appends every one of the four characters to each value of the
  // round before, giving 1 + 4 + 16 + 64 + 256 + 1024 + 4096 = 5461 values for lengths 0 through
  // 6, and the loop stops when that total is reached.
  for (size_t from = 0; values.size() < 5461;) {
    // to marks where the previous round ends before it grows, so values added in this round are
    // not extended again within it.
    const size_t to = values.size();
    for (size_t i = from; i < to; ++i) {
      for (const char c : alphabet) values.push_back(values[i] + c);
    }
    from = to;
  }
  // Spread over sections, as a search for a name goes through its section's names.
  const auto section = [](size_t i) { return "S" + std::to_string(i % 64); };
  MemIniFile ini = MemIniFile::FromText("");
  for (size_t i = 0; i < values.size(); ++i) {
    ini.WriteString(section(i), std::to_string(i), values[i]);
  }
  const std::string text = ini.Text();
  MemIniFile back = MemIniFile::FromText(text);
  for (size_t i = 0; i < values.size(); ++i) {
    // ASSERT stops at the first mismatch, so one fault does not print thousands of failures.
    ASSERT_EQ(back.ReadString(section(i), std::to_string(i), "-"), values[i]) << "value " << i;
  }
  EXPECT_EQ(back.Text(), text);
}

// ReadSectionValues finds the section ignoring case, returns names in their stored spelling and
// order, and gives values with their quotes removed; an unknown section gives an empty list.
TEST(MemIniFile, ASectionsValuesAreListedAsStored) {
  MemIniFile ini = MemIniFile::FromText("[S]\nA=1\nb=\" two \"\n[T]\nC=3\n");
  using Values = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ini.ReadSectionValues("s"), (Values{{"A", "1"}, {"b", " two "}}));
  EXPECT_EQ(ini.ReadSectionValues("None"), Values{});
}

TEST(MemIniFile, WritesBackOnlyWhenChangedAndNeverWhenReadOnly) {
  TempFolder temp;
  const fs::path path = temp.path() / "options.ini";
  {
    MemIniFile ini(path.string());
    ini.UpdateFile();
    EXPECT_FALSE(fs::exists(path));  // nothing changed, nothing written
    ini.WriteInteger("Configuration", "DPI", -96);
    ini.WriteFloat("Configuration", "Scale", 0.1);
    ini.WriteBool("Configuration", "Dark", true);
    ini.WriteString("Feedback", "Name", "J\xC3\xBCrgen");
    ini.UpdateFile();
  }
  // Each section gets one header with a blank line between sections, a bool is written as 1, and
  // the float 0.1 as its shortest text with '.'.
  EXPECT_EQ(ReadWholeFile(path),
            "[Configuration]\nDPI=-96\nScale=0.1\nDark=1\n\n[Feedback]\nName=J\xC3\xBCrgen\n");
  // The folder holds exactly the one file after saving, so nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

  // A read-only instance lets WriteString run without throwing, but its UpdateFile must leave the
  // file as it was, which a fresh reader confirms.
  MemIniFile again(path.string(), /*read_only=*/true);
  EXPECT_EQ(again.ReadInteger("configuration", "dpi", 0), -96);
  EXPECT_EQ(again.ReadFloat("Configuration", "Scale", 0), 0.1);  // exactly, '.' always
  again.WriteString("Feedback", "Name", "changed");
  again.UpdateFile();
  EXPECT_EQ(MemIniFile(path.string()).ReadString("Feedback", "Name", ""), "J\xC3\xBCrgen");

  // The folders in this path do not exist: UpdateFile throws rather than creating them.
  MemIniFile nowhere((temp.path() / "no/such/folder/x.ini").string());
  nowhere.WriteString("S", "N", "v");
  EXPECT_THROW(nowhere.UpdateFile(), Exception);
  EXPECT_FALSE(fs::exists(temp.path() / "no"));
}

// kMaxIniFileSize bytes of comment padding after a valid section push the file over the limit, so
// the whole file is ignored, its valid first lines too.
TEST(MemIniFile, AnOversizedFileReadsAsEmpty) {
  TempFolder temp;
  const fs::path path = temp.path() / "big.ini";
  {
    std::ofstream out(path, std::ios::binary);
    out << "[S]\nN=1\n" << std::string(kMaxIniFileSize, ';');
  }
  EXPECT_FALSE(MemIniFile(path.string()).SectionExists("S"));
}

// Only a regular file is read: a FIFO without a writer (which would block a read), a folder
// and a device read as empty at once.
TEST(MemIniFile, AnythingButARegularFileReadsAsEmpty) {
  TempFolder temp;
  const fs::path fifo = temp.path() / "fifo.ini";
  // mkfifo must succeed, or the loop would test a missing path instead of a FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(temp.path() / "folder.ini");
  for (const std::string& path :
       {fifo.string(), (temp.path() / "folder.ini").string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const MemIniFile ini(path, /*read_only=*/true);
    EXPECT_EQ(ini.Text(), "");
  }
}

TEST(MemIniFile, TextWithManyNamesParsesWhole) {
  // Half a megabyte of values in one section, and as many sections: a parser that searched
  // its lists per line took minutes here.
  std::string values = "[Big]\n";
  std::string sections;
  int32_t count = 0;
  // About 2^19 bytes of value lines; the section text grows alongside, one section for each value.
  while (values.size() < (size_t{1} << 19)) {
    values += fmt::format("Name{}={}\n", count, count);
    sections += fmt::format("[S{}]\nv={}\n", count, count);
    ++count;
  }
  // Repeated names, ignoring case: the first spelling stays, the last value holds.
  const MemIniFile ini =
      MemIniFile::FromText(values + sections + "[big]\nNAME0=last\n[s0]\nV=again\n");
  const std::string text = ini.Text();
  // The first 17 characters are "[Big]\nName0=last\n": section and name keep their first spelling,
  // while the value is the last one given.
  EXPECT_EQ(text.substr(0, 17), "[Big]\nName0=last\n");
  EXPECT_NE(text.find(fmt::format("\nName{}={}\n", count - 1, count - 1)), std::string::npos);
  EXPECT_NE(text.find("\n[S0]\nv=again\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("\n[S{}]\nv={}\n", count - 1, count - 1)), std::string::npos);
  EXPECT_EQ(MemIniFile::FromText(text).Text(), text);
}

// Values are read by their stored type: a DWORD reads as an integer but not as a string, text
// reads as an integer only when it is decimal, and binary data reads as a float only when it is
// eight bytes long.
TEST(RegistryIniFile, ReadsByStoredTypeAndNeverWritesWhenReadOnly) {
  FakeRegistry registry;
  const auto user = RegistryRoot::kCurrentUser;
  const std::string key = "Software\\Pellium\\test";
  ASSERT_TRUE(registry.WriteValue(user, key + "\\S", "Dword", RegistryValue::Integer(-1)).ok());
  ASSERT_TRUE(registry.WriteValue(user, key + "\\S", "Text", RegistryValue::Text("12")).ok());
  ASSERT_TRUE(registry.WriteValue(user, key + "\\S", "Word", RegistryValue::Text("x")).ok());
  ASSERT_TRUE(registry.WriteValue(user, key + "\\S", "Short", RegistryValue::Binary({1, 2})).ok());
  RegistryIniFile ini(registry, user, key, /*read_only=*/true);
  EXPECT_EQ(ini.ReadInteger("S", "Dword", 5), -1);
  EXPECT_EQ(ini.ReadInteger("S", "Text", 5), 12);
  EXPECT_EQ(ini.ReadInteger("S", "Word", 5), 5);
  EXPECT_EQ(ini.ReadInteger("S", "Short", 5), 5);
  EXPECT_EQ(ini.ReadString("S", "Dword", "d"), "d");
  EXPECT_EQ(ini.ReadFloat("S", "Short", 2.5), 2.5);  // not 8 bytes
  EXPECT_EQ(ini.ValueType("S", "Text"), RegistryType::kString);
  EXPECT_EQ(ini.ValueType("S", "None"), std::nullopt);
  EXPECT_TRUE(ini.SectionExists("s"));
  // The empty section name stands for the root key itself.
  EXPECT_TRUE(ini.SectionExists(""));
  // The count is taken before the refused write, so equality afterwards shows the read-only
  // instance never reached the registry.
  const int32_t writes = registry.WriteCount();
  EXPECT_THROW(ini.WriteInteger("S", "Dword", 1), Exception);
  EXPECT_EQ(registry.WriteCount(), writes);

  RegistryIniFile writable(registry, user, key, /*read_only=*/false);
  // WriteFloat stores the double as eight bytes of binary data, low byte first, and the read-only
  // instance on the same key reads it back at once.
  writable.WriteFloat("S", "Float", 1.5);
  EXPECT_EQ(registry.ReadBinary(user, key + "\\S", "Float"),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  EXPECT_EQ(ini.ReadFloat("S", "Float", 0), 1.5);
}

}  // namespace
}  // namespace ds
