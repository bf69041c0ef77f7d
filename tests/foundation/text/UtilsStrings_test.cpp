/*
 * Checks the string, path and file helpers of UtilsStrings against tables of inputs and expected
 * results, each row run in a loop under SCOPED_TRACE so that a failure names its input. Pure text
 * functions use plain TEST, while anything that touches the disk uses the TempFolder fixture. That
 * fixture gives each test a fresh folder of its own and removes it afterwards, so cases can create
 * files, folders, fifos and links without colliding. Many cases count lengths in UTF-16 units
 * rather than bytes, which is why they are built from kEmoji and the two-byte é.
 */
#include "foundation/text/UtilsStrings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/streams/Streams.h"
#include "foundation/streams/UtilsStreams.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

namespace fs = std::filesystem;

// Cases use it to check that cuts and length limits treat a surrogate pair as one piece that is
// never split.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

// Builds long inputs near the length limits, for example Repeat("a", 250) after "C:\\" gives 253
// characters; n of 0 gives an empty string.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder : public testing::Test {
 protected:
  // mkdtemp rewrites the six X's in place and creates the folder, so it needs the writable buffer
  // of pattern; the ASSERT ends the test before any case runs in a folder that does not exist.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ds_strings_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FPath = pattern + "/";
  }
  // Runs even after a failed assertion and removes links themselves rather than their targets, so
  // the dangling link and the fifo made by tests go too.
  void TearDown() override { fs::remove_all(FPath); }

  // Joins with no separator because FPath already ends with '/'; names may hold subfolders such as
  // "three/data.bin".
  std::string Path(std::string_view name) const { return FPath + std::string(name); }
  // Binary mode lets CR, LF and NUL bytes reach the file unchanged; the temporary stream is closed
  // at the end of the statement, so the file is complete before its path is returned, and an
  // existing file of that name is truncated.
  std::string Write(std::string_view name, std::string_view bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  // Reads every byte back in binary mode; a file that cannot be opened gives an empty string.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string FPath;  // ends with '/'
};

// ---- Windows-form paths ----

TEST(UtilsStrings, AddLongPathPrefix) {
  // "C:\\" plus 250 characters is 253 units and p254 one more, so the prefix threshold falls
  // between them; e254 is also 254 units but 505 bytes, which shows the limit counts UTF-16 units,
  // not bytes.
  const std::string p253 = "C:\\" + Repeat("a", 250);
  const std::string p254 = p253 + "b";
  const std::string e254 = "C:\\" + Repeat("\xC3\xA9", 251);  // é: two bytes, one unit
  const std::string e253 = "C:\\" + Repeat("\xC3\xA9", 250);
  struct Case {
    std::string path;
    bool force;
    std::string expected;
  };
  // Without force only paths of 254 units or more get the prefix; with force a short drive path
  // gets it too, while a UNC path and one already prefixed stay unchanged, and an empty path
  // becomes the bare prefix.
  const Case cases[] = {
      {p254, false, "\\\\?\\" + p254},
      {p253, false, p253},
      {e254, false, "\\\\?\\" + e254},
      {e253, false, e253},
      {"C:\\x", true, "\\\\?\\C:\\x"},
      {"\\\\server\\share\\" + Repeat("a", 300), true, "\\\\server\\share\\" + Repeat("a", 300)},
      {"\\\\?\\C:\\x", true, "\\\\?\\C:\\x"},
      {"", true, "\\\\?\\"},
  };
  for (const Case& c : cases) {
    // Only the first 20 bytes are traced because some paths here run to 300 characters.
    SCOPED_TRACE(c.path.substr(0, 20));
    EXPECT_EQ(AddLongPathPrefix(c.path, c.force), c.expected);
  }
}

TEST(UtilsStrings, MakeValidFileName) {
  struct Case {
    std::string name;
    std::string replacement;
    bool check_unicode;
    std::string expected;
  };
  // Each bad character becomes the whole replacement, and control codes including NUL vanish when
  // it is empty; leading spaces and one trailing dot become underscores, so "  name. ." ends
  // "name. _". A replacement ending in dots is itself caught by the trailing-dot rule, giving
  // "x__"; only with check_unicode set are U+0085, format characters, separators and unassigned
  // points replaced.
  const Case cases[] = {
      {"a:b*c.", "-", false, "a-b-c_"},
      {"\"*/:<>?\\|", "_", false, "_________"},
      {std::string("a\x01\x1F\0b", 5), "", false, "ab"},
      {"  name. .", "", false, "__name. _"},
      {"x", "..", false, "x"},
      {"x?", "..", false, "x__"},  // the replacement's trailing dots are replaced too
      {"caf\xC3\xA9 " + kEmoji, "-", true, "caf\xC3\xA9 " + kEmoji},
      // U+0085 is a control below 256 that file names may hold; U+200B is a format
      // character, U+2028 a line separator, U+2029 a paragraph separator, U+0378 unassigned.
      {"a\xC2\x85"
       "b",
       "-", false,
       "a\xC2\x85"
       "b"},
      {"a\xC2\x85"
       "b",
       "-", true, "a-b"},
      {"a\xE2\x80\x8B"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d\xCD\xB8",
       "-", true, "a-b-c-d-"},
      {"a\xE2\x80\x8B"
       "b",
       "-", false,
       "a\xE2\x80\x8B"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeValidFileName(c.name, c.replacement, c.check_unicode), c.expected);
  }
}

TEST(UtilsStrings, MakeValidFileNameCutsBeforeReplacing) {
  // Names are cut to 254 UTF-16 units first: 300 a's become 254.
  EXPECT_EQ(MakeValidFileName(Repeat("a", 300), "-", false), Repeat("a", 254));
  // The cut comes first: a bad character beyond 254 is gone, not replaced.
  EXPECT_EQ(MakeValidFileName(Repeat("a", 254) + ":", "-", false), Repeat("a", 254));
  // The cut keeps 253 a's and the colon as unit 254, and only then does the colon become "--", so
  // the result is 255 units: a replacement can push a name past the limit.
  EXPECT_EQ(MakeValidFileName(Repeat("a", 253) + ":" + Repeat("b", 10), "--", false),
            Repeat("a", 253) + "--");
  // A surrogate pair that straddles the cut is left out whole.
  EXPECT_EQ(MakeValidFileName(Repeat("a", 253) + kEmoji, "-", false), Repeat("a", 253));
  // 200 pairs are 400 units; the cut keeps 127 pairs, exactly 254 units.
  EXPECT_EQ(Utf16Length(MakeValidFileName(Repeat(kEmoji, 200), "-", true)), 254u);
  // The Ex form takes the limit: "abc:def" cut to 4 is "abc:", then the colon is replaced.
  EXPECT_EQ(MakeValidFileNameEx("abc:def", 4, "-", false), "abc-");
  // A limit of zero or below gives an empty name rather than an error.
  EXPECT_EQ(MakeValidFileNameEx("abc", 0, "-", false), "");
  EXPECT_EQ(MakeValidFileNameEx("abc", -5, "-", false), "");
}

TEST(UtilsStrings, OuterSpacesAndTrailingDots) {
  // Each space or dot is replaced one for one by '_', so the length never changes and inner spaces
  // stay.
  EXPECT_EQ(ReplaceLeadingSpaces("  a b  "), "__a b  ");
  EXPECT_EQ(ReplaceTrailingSpaces("  a b  "), "  a b__");
  EXPECT_EQ(ReplaceOuterSpaces("  a b  "), "__a b__");
  EXPECT_EQ(ReplaceOuterSpaces("   "), "___");
  EXPECT_EQ(ReplaceTrailingDots("a.b.."), "a.b__");
  // Only a run at the very end counts: the final space shields the dots before it.
  EXPECT_EQ(ReplaceTrailingDots(".. "), ".. ");
  EXPECT_EQ(ReplaceOuterSpaces(""), "");
}

TEST(UtilsStrings, SanitizePath) {
  struct Case {
    std::string path;
    bool replace_dots;
    std::string expected;
  };
  // Bad characters become spaces rather than vanishing; a colon survives only right after a drive
  // letter, at position 1 or at position 5 behind the "\\\\?\\" prefix. "C:?" loses the question
  // mark and a lone colon is replaced, and replace_dots also turns dots into spaces.
  const Case cases[] = {
      {"C:\\logs\\run.txt", false, "C:\\logs\\run.txt"},
      {"C:\\logs\\run.txt", true, "C:\\logs\\run txt"},
      {"C:\\a:b", false, "C:\\a b"},
      {"\\\\?\\C:\\a:b", false, "\\\\?\\C:\\a b"},
      {"\\\\?\\C:\\a?b", false, "\\\\?\\C:\\a b"},
      {"C:?", false, "C: "},
      {":", false, " "},
      {"\\\\?\\C", false, "\\\\?\\C"},
      {"\\\\srv:x", false, "\\\\srv:x"},  // position 5 after two backslashes, "?\\" or not
      {"\\\\sr:vx", false, "\\\\sr vx"},
      {"a\"b*c/d;e<f>g|h", false, "a b c d e f g h"},
      {std::string("a\tb\x1F"
                   "c\0d",
                   7),
       false, "a b c d"},
      {"\xC3\xA9:\\x", false, "\xC3\xA9:\\x"},  // positions count characters, not bytes
      {kEmoji + ":x", false, kEmoji + " x"},    // the pair takes positions 0 and 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SanitizePath(c.path, c.replace_dots), c.expected);
  }
}

TEST(UtilsStrings, PathAndNameParts) {
  struct Case {
    const char* s;
    const char* path_only;
    const char* name_only;
  };
  // The path part runs through the last backslash and the name is the rest; "C:run.txt" gives an
  // empty path, so the drive ends up in neither part, and '/' is not a separator, so "a/b" is all
  // name.
  for (const Case c :
       {Case{"C:\\logs\\run.txt", "C:\\logs\\", "run.txt"}, Case{"C:run.txt", "", "run.txt"},
        Case{"run.txt", "", "run.txt"}, Case{"\\\\srv\\share\\", "\\\\srv\\share\\", ""},
        Case{"", "", ""}, Case{"a/b", "", "a/b"}}) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ExtractPathOnly(c.s), c.path_only);
    EXPECT_EQ(ExtractNameOnly(c.s), c.name_only);
  }
  EXPECT_EQ(StripLeadingDot(".txt"), "txt");
  EXPECT_EQ(StripLeadingDot("txt"), "txt");
  // Only one leading dot is removed.
  EXPECT_EQ(StripLeadingDot("..x"), ".x");
  EXPECT_EQ(StripLeadingDot(""), "");
}

// ---- Texts ----

TEST(UtilsStrings, CollapseWhitespace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Runs of spaces, tabs, CRLF, LF and no-break spaces become a single space, a leading run stays
  // as one space and a trailing run is dropped, so all-blank text gives "". A CR not followed by
  // LF is kept as it is: in "a\r\r\nb" the first CR stays and the CRLF collapses.
  const Case cases[] = {
      {"  a\t\r\nb   ", " a b"},
      {"", ""},
      {"   ", ""},
      {"a\xC2\xA0\xC2\xA0"
       "b",
       "a b"},
      {"a\rb", "a\rb"},  // a lone CR stays
      {"a\r\r\nb", "a\r b"},
      {"a\n\n\tb\n", "a b"},
      {"x \xC3\xA9  y", "x \xC3\xA9 y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CollapseWhitespace(c.text), c.expected);
  }
}

TEST(UtilsStrings, TrimAsciiControlsDropsCodesUpTo32AtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Bytes 0 to 32 are cut from both ends only; bytes from 0x80 up stay, so UTF-8 sequences and a
  // lone 0xA0 are never trimmed.
  const Case cases[] = {
      {" \t\r\n name \x01", "name"},
      {std::string("\0a b\0", 5), "a b"},  // NUL is a control code too
      {"", ""},
      {" \x1F ", ""},
      {"\xC3\xA9 x \xC3\xA9", "\xC3\xA9 x \xC3\xA9"},  // UTF-8 bytes stay
      {"\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimAsciiControls(c.text), c.expected);
  }
}

TEST(UtilsStrings, SplitToStringList) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    std::string delimiter;
    Lines expected;
  };
  // Every delimiter ends a piece, so doubled or trailing delimiters give empty pieces and a
  // leading one gives an empty first piece. Control codes are cut from the end of each piece ("a
  // " becomes "a") but a leading space stays, empty text gives one empty piece, and an empty
  // delimiter leaves the text whole.
  const Case cases[] = {
      {"x\t\ty", "\t", {"x", "", "y"}},
      {"a  \nb\t\x01\n", "\n", {"a", "b", ""}},
      {"", "\n", {""}},
      {"\tx", "\t", {"", "x"}},
      {" lead", "\t", {" lead"}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a b", "", {"a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitToStringList(c.text, c.delimiter), c.expected);
  }
}

TEST(UtilsStrings, SplitByLength) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    int32_t chunk;
    Pieces expected;
  };
  // Chunk sizes count UTF-16 units: three é's with chunk 2 split two and one. "ab" plus a pair
  // with chunk 3 would split the pair at unit 3, so the first piece stops at "ab", and with chunk
  // 1 each pair forms a piece of 2 units rather than being split.
  const Case cases[] = {
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"abcdef", 3, {"abc", "def"}},
      {"", 3, {}},
      {"ab", 5, {"ab"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      {"ab" + kEmoji + "c", 3, {"ab", kEmoji + "c"}},  // the pair is not split
      {kEmoji + kEmoji, 1, {kEmoji, kEmoji}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitByLength(c.text, c.chunk), c.expected);
  }
  // A chunk size of zero or less throws, even for empty text.
  EXPECT_THROW(SplitByLength("abc", 0), Exception);
  EXPECT_THROW(SplitByLength("", -1), Exception);
}

TEST(UtilsStrings, StrInArray) {
  const std::vector<std::string> items{"Images", "Folders", ""};
  // Matching is exact and case-sensitive over the whole string; an empty string is found only if
  // the list holds one, and an empty list matches nothing.
  EXPECT_TRUE(StrInArray("Images", items));
  EXPECT_TRUE(StrInArray("", items));
  EXPECT_FALSE(StrInArray("images", items));
  EXPECT_FALSE(StrInArray("Image", items));
  EXPECT_FALSE(StrInArray("x", {}));
}

TEST(UtilsStrings, BytesToUTF8String) {
  const std::vector<uint8_t> bytes{'a', 'b', 'c', 0xC3, 0xA9};
  struct Case {
    int64_t from, count;
    std::string expected;
  };
  // Ranges are clamped to the vector: a count past the end stops at byte 5, while a zero or
  // negative count, a start at or past the end, or a negative start gives "". Start 4 with
  // INT64_MAX yields the lone second byte of é, since the bytes are returned as they are.
  for (const Case& c :
       {Case{0, 5, "abc\xC3\xA9"}, Case{1, 2, "bc"}, Case{3, 100, "\xC3\xA9"}, Case{0, 0, ""},
        Case{0, -1, ""}, Case{5, 1, ""}, Case{-1, 3, ""}, Case{4, INT64_MAX, "\xA9"}}) {
    SCOPED_TRACE(testing::Message() << c.from << "," << c.count);
    EXPECT_EQ(BytesToUTF8String(bytes, c.from, c.count), c.expected);
  }
}

TEST(UtilsStrings, EllipsizeText) {
  struct Case {
    std::string text;
    int32_t width;
    int32_t style;
    std::string expected;
  };
  // Width is in the measure's units, here UTF-16 units. The path style keeps the root and file
  // name and cuts folder text, so width 15 gives 3 + 3 + 9 characters; when the name alone is too
  // long it cuts at the end instead. "..." alone needs width 3, so width 2 gives "", as does the
  // unknown style 7, and one pair plus "..." is 5 units.
  const Case cases[] = {
      {"C:\\folder\\sub\\file.txt", 15, kEllipsisPath, "C:\\...\\file.txt"},
      {"C:\\folder\\sub\\file.txt", 18, kEllipsisPath, "C:\\fol...\\file.txt"},
      {"/home/user/logs/run.log", 16, kEllipsisPath, "/home.../run.log"},
      {"C:\\folder\\sub\\file.txt", 100, kEllipsisPath, "C:\\folder\\sub\\file.txt"},
      {"C:\\a\\averyveryverylongname.txt", 10, kEllipsisPath, "C:\\a\\av..."},  // name too long
      {"nopath", 5, kEllipsisPath, "no..."},
      {"abcdefghij", 6, kEllipsisEnd, "abc..."},
      {"abcdefghij", 10, kEllipsisEnd, "abcdefghij"},
      {"abcdefghij", 3, kEllipsisEnd, "..."},
      {"abcdefghij", 2, kEllipsisEnd, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, kEllipsisEnd, "\xC3\xA9..."},
      {kEmoji + kEmoji + kEmoji, 5, kEllipsisEnd, kEmoji + "..."},
      {"abc", 0, kEllipsisEnd, ""},
      {"", 10, kEllipsisEnd, ""},
      {"abcdef", 4, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.width));
    const std::string result = EllipsizeText(EllipsizeCharacters, c.text, c.width, c.style);
    EXPECT_EQ(result, c.expected);
    // Whatever the style, no result measures more than the width asked for.
    EXPECT_LE(EllipsizeCharacters(result), c.width);
  }
  // A null measure gives an empty result.
  EXPECT_EQ(EllipsizeText(nullptr, "abcdef", 4, kEllipsisEnd), "");
  // Any measure will do, pixels for instance: 10 per character, 4 for a dot.
  const auto pixels = [](std::string_view s) {
    return static_cast<int32_t>(
        std::count(s.begin(), s.end(), '.') * 4 +
        std::count_if(s.begin(), s.end(), [](char ch) { return ch != '.'; }) * 10);
  };
  // "abc..." measures 3 × 10 + 3 × 4 = 42, exactly the width, while "abcd..." would measure 52.
  EXPECT_EQ(EllipsizeText(pixels, "abcdefgh", 42, kEllipsisEnd), "abc...");
}

// ---- Text files ----

TEST(UtilsStrings, IsValidUTF8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only lead bytes and the count of continuation bytes that follow are checked: a sequence cut
  // off by the end, an overlong form and a surrogate all pass. A lead byte without its
  // continuation, a stray continuation byte, a five-byte lead, 0xFF and a Latin-1 é followed by a
  // space fail.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC " + kEmoji, true},
      {"cut \xE2\x82", true},  // cut off by the end: passes
      {"\xC0\xAF", true},      // overlong: not examined
      {"\xED\xA0\x80", true},  // surrogate: not examined
      {"\xC3"
       "A",
       false},          // missing continuation byte
      {"\x80", false},  // continuation byte without a start
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {"caf\xE9 latin-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUTF8(c.text), c.valid);
  }
}

TEST(UtilsStrings, DetectTextEncoding) {
  using Bytes = std::vector<uint8_t>;
  // 100 bytes that are not UTF-8 (0x80 alone), printable bytes first.
  const auto ansi = [](int printable) {
    // A lone 0x80 can never be UTF-8, so the bytes reach the ANSI test, where the share of
    // printable bytes decides: 90 of 100 is not text, 91 is.
    Bytes b(100, 0x80);
    std::fill(b.begin(), b.begin() + printable, 'x');
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool is_text;
    TextEncoding encoding;
  };
  // A byte-order mark decides at once, even with no content or with invalid bytes after it, and
  // empty input counts as UTF-8 text. In "controls" tab, CR and LF count as printable together
  // with 'a', yet 4 of 5 is still too few.
  const Case cases[] = {
      {"utf-16le", {0xFF, 0xFE}, true, TextEncoding::kUtf16LE},
      {"utf-16be", {0xFE, 0xFF, 0x00, 'a'}, true, TextEncoding::kUtf16BE},
      {"utf-8 bom", {0xEF, 0xBB, 0xBF, 0xFF}, true, TextEncoding::kUtf8},
      {"utf-8", {'a', 0xC3, 0xA9}, true, TextEncoding::kUtf8},
      {"empty", {}, true, TextEncoding::kUtf8},
      {"one ff", {0xFF}, false, TextEncoding::kAnsi},
      {"90 printable", ansi(90), false, TextEncoding::kAnsi},
      {"91 printable", ansi(91), true, TextEncoding::kAnsi},
      {"controls", {'a', '\t', '\r', '\n', 0x80}, false, TextEncoding::kAnsi},  // 4 of 5 is 0.8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to a value no case expects, so every row proves the function writes the encoding,
    // refusals included.
    TextEncoding encoding = TextEncoding::kUtf16BE;
    EXPECT_EQ(DetectTextEncoding(c.bytes, encoding), c.is_text);
    EXPECT_EQ(encoding, c.encoding);
  }
}

using LoadTextFileTest = TempFolder;

TEST_F(LoadTextFileTest, LinesInEveryEncoding) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string bytes;
    Lines expected;
  };
  // CRLF, LF and CR each end a line, and a final line ending adds no empty line; BOMs are stripped
  // and UTF-16 becomes UTF-8 with pairs joined. A dangling odd byte is dropped, a lone surrogate
  // is written out as three bytes, and ANSI text is read as Windows-1252.
  const Case cases[] = {
      {"empty", "", {}},
      {"endings", "a\r\nb\nc\rd\n", {"a", "b", "c", "d"}},
      {"blank lines", "\n\r\n\nx", {"", "", "", "x"}},
      {"utf-8 bom",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9\r\n",
       {"caf\xC3\xA9"}},
      {"utf-8", "\xE2\x82\xAC 5\n" + kEmoji, {"\xE2\x82\xAC 5", kEmoji}},
      {"utf-16le",
       std::string("\xFF\xFE"
                   "a\0\r\0\n\0\xE9\0=\xD8\0\xDE",
                   14),
       {"a", "\xC3\xA9" + kEmoji}},
      {"utf-16le odd byte",
       std::string("\xFF\xFE"
                   "a\0b",
                   5),
       {"a"}},
      {"utf-16le lone surrogate", std::string("\xFF\xFE\x00\xD8x\0", 6), {"\xED\xA0\x80x"}},
      {"utf-16be", std::string("\xFE\xFF\0a\0\n\0\xE9", 8), {"a", "\xC3\xA9"}},
      // Windows-1252: 0x80 is the euro sign; 0x81 is undefined and stands for U+0081.
      {"ansi",
       "caf\xE9 costs 5\x80 plain text\r\nline two \x81",
       {"caf\xC3\xA9 costs 5\xE2\x82\xAC plain text", "line two \xC2\x81"}},
      // Passes the sniffer, but is decoded with replacement of what is ill-formed.
      {"overlong",
       "a\xC0\xAF"
       "b",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD"
        "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so that the check after loading proves success clears the error text.
    std::string error = "stale";
    const auto lines = LoadTextFile(Write("file.txt", c.bytes), error);
    ASSERT_TRUE(lines.has_value()) << error;
    EXPECT_EQ(*lines, c.expected);
    EXPECT_EQ(error, "");
  }
}

TEST_F(LoadTextFileTest, DecidesOnTheFirst4096Bytes) {
  // Text first, then bytes that are not UTF-8: loaded, the bad bytes replaced.
  std::string error;
  // 4095 a's and the LF fill the 4096-byte sample exactly, so the 0xFF and the broken sequence
  // after it are never sniffed; the file loads as UTF-8 and each ill-formed byte becomes a
  // replacement character.
  auto lines = LoadTextFile(Write("late.txt", Repeat("a", 4095) + "\n\xFF\xC3"
                                                                  "A"),
                            error);
  ASSERT_TRUE(lines.has_value()) << error;
  EXPECT_EQ(*lines, (std::vector<std::string>{Repeat("a", 4095),
                                              "\xEF\xBF\xBD\xEF\xBF\xBD"
                                              "A"}));
  // A multi-byte sequence cut by the 4096-byte sample still counts as UTF-8.
  lines = LoadTextFile(Write("cut.txt", Repeat("a", 4095) + "\xC3\xA9"), error);
  ASSERT_TRUE(lines.has_value()) << error;
  EXPECT_EQ(*lines, std::vector<std::string>{Repeat("a", 4095) + "\xC3\xA9"});
}

TEST_F(LoadTextFileTest, Refusals) {
  std::string binary(200, '\0');
  // Bytes run 0x80 to 0xE3 and the first is a stray continuation byte, so the data is neither
  // UTF-8 nor printable enough for ANSI.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(0x80 + i % 100);
  // A fifo opened for reading blocks until a writer appears, so the case shows the loader refuses
  // it instead of hanging.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  struct Case {
    std::string path;
    std::string error_start;
  };
  const Case cases[] = {
      {Write("binary.bin", binary), "File does not appear to be a valid text file"},
      {Path("missing.txt"),
       "Error opening file: Cannot open file \"" + Path("missing.txt") + "\". "},
      {Path("folder"), "Error opening file: "},
      {Path("fifo"), "Error opening file: "},  // refused without waiting for a writer
      {std::string("a\0b", 3), "Error opening file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(LoadTextFile(c.path, error).has_value());
    // Only the start is compared, since a system message may follow.
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
  }
}

// ---- Local file system ----

using UniqueFileTest = TempFolder;

TEST_F(UniqueFileTest, GetUniqueFileNameCountsPastExistingNames) {
  // A free name is returned unchanged.
  EXPECT_EQ(GetUniqueFileName(Path("run.txt"), false), Path("run.txt"));
  Write("run.txt", "");
  Write("run_0001.txt", "");
  // Numbering counts past every taken name: run_0001 exists, so run_0002 follows.
  EXPECT_EQ(GetUniqueFileName(Path("run.txt"), false), Path("run_0002.txt"));
  fs::create_directory(Path("run_0002.txt"));                 // a folder takes the name as well
  fs::create_symlink(Path("nowhere"), Path("run_0003.txt"));  // and so does a dangling link
  // Folders and dangling links both block a name, so a name counts as taken even when a link
  // points nowhere.
  EXPECT_EQ(GetUniqueFileName(Path("run.txt"), true), Path("run_0004.txt"));

  Write("log", "");
  EXPECT_EQ(GetUniqueFileName(Path("log"), false), Path("log_0001"));
  Write("a.tar.gz", "");
  // The number goes before the last extension only.
  EXPECT_EQ(GetUniqueFileName(Path("a.tar.gz"), false), Path("a.tar_0001.gz"));
  // The name part loses what a file name may not hold; the folder part stays as it is.
  fs::create_directory(Path("x:y"));
  // Characters such as '|' and ';' in the name part become spaces, while the colon in the folder
  // part is kept.
  EXPECT_EQ(GetUniqueFileName(Path("x:y/a|b;c.txt"), false), Path("x:y/a b c.txt"));
}

TEST_F(UniqueFileTest, CreateUniqueFileNeverReplacesAFile) {
  Write("run.txt", "first");
  // The name is taken, so the stream opens run_0001.txt and run.txt keeps its content.
  auto stream = CreateUniqueFile(Path("run.txt"), false);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->FileName(), Path("run_0001.txt"));
  stream->WriteBuffer("second", 6);
  // Closing the stream flushes it before the file is read back.
  stream.reset();
  EXPECT_EQ(ReadAll(Path("run.txt")), "first");
  EXPECT_EQ(ReadAll(Path("run_0001.txt")), "second");

  // A missing folder raises EStreamError rather than returning null.
  EXPECT_THROW(CreateUniqueFile(Path("missing/run.txt"), false), EStreamError);
}

TEST_F(UniqueFileTest, CreateUniqueFileFromManyThreadsGivesDistinctFiles) {
  constexpr int kThreads = 8;
  std::vector<std::string> names(kThreads);
  {
    // The jthreads join when the block ends, so every name and file is final before the checks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto stream = CreateUniqueFile(Path("race.log"), false);
        const std::string id = std::to_string(i);
        stream->WriteBuffer(id.data(), static_cast<int32_t>(id.size()));
        names[i] = stream->FileName();
      });
    }
  }
  // Eight distinct names mean no two threads got the same file, and each file holds its own
  // thread's number, so none was overwritten.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), size_t{kThreads});
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ReadAll(names[i]), std::to_string(i));
}

using FileSystemTest = TempFolder;

TEST_F(FileSystemTest, FindFileInPaths) {
  fs::create_directories(Path("one"));
  fs::create_directories(Path("two/data.bin"));  // a folder of that name does not count
  fs::create_directories(Path("three"));
  const std::string in_three = Write("three/data.bin", "x");
  Write("one/data.bin2", "x");
  const std::vector<std::string> folders{Path("one"), Path("two/"), "", Path("three")};
  // A path that exists is returned as given.
  EXPECT_EQ(FindFileInPaths(in_three, folders), in_three);
  // Otherwise the name part is looked up folder by folder, with or without a trailing slash; the
  // empty entry, the folder named data.bin and data.bin2 do not match.
  EXPECT_EQ(FindFileInPaths("/elsewhere/data.bin", folders), in_three);
  EXPECT_EQ(FindFileInPaths("data.bin", folders), in_three);
  // Without folders a missing path gives "".
  EXPECT_EQ(FindFileInPaths("/elsewhere/data.bin"), "");
  EXPECT_EQ(FindFileInPaths("/elsewhere/other.bin", folders), "");
  // A NUL inside the name raises EPathError.
  EXPECT_THROW(FindFileInPaths(std::string("data\0.bin", 9), folders), EPathError);
}

TEST_F(FileSystemTest, GetFileSize64) {
  Write("b.bin", std::string(1234, 'x'));
  Write("a.bin", std::string(10, 'x'));
  Write("a[1].txt", std::string(7, 'x'));
  Write("c.txt", "");
  fs::create_directory(Path("sub"));
  struct Case {
    std::string path;
    int64_t size;
  };
  // A folder counts as size 0 and a missing path as -1. With '*' or '?' the size of the lowest
  // matching name is returned, so "*.bin" matches a.bin and b.bin and gives a.bin's 10, while
  // brackets match only themselves.
  const Case cases[] = {
      {Path("b.bin"), 1234},
      {Path("c.txt"), 0},
      {Path("sub"), 0},
      {Path("missing"), -1},
      {Path("*.bin"), 10},  // the lowest name of the matches
      {Path("?.bin"), 10},
      {Path("b*"), 1234},
      {Path("a[1].txt"), 7},  // brackets are plain
                              // characters
      {Path("a[1]*"), 7},
      {Path("*.none"), -1},
      {Path("missing/*"), -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetFileSize64(c.path), c.size);
  }
}

TEST(UtilsStrings, GetModuleFileNameStr) {
  const std::string program = GetModuleFileNameStr();
  // With no handle the result is the running program's absolute path, as the kernel reports it.
  EXPECT_EQ(program, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(fs::path(program).is_absolute());

  // dlopen with a null name returns a handle to the main program, which maps to the same path.
  void* main_program = ::dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(main_program, nullptr);
  EXPECT_EQ(GetModuleFileNameStr(main_program), program);
  ::dlclose(main_program);

  // RTLD_NOLOAD returns a handle only when the library is already loaded and loads nothing itself.
  void* library = ::dlopen("libpcre2-16.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "linked in through the regular-expression module";
  const std::string path = GetModuleFileNameStr(library);
  EXPECT_NE(path.find("libpcre2-16.so"), std::string::npos) << path;
  EXPECT_TRUE(fs::exists(path));
  ::dlclose(library);
}

TEST(UtilsStrings, UpperCaseTable) {
  const auto& table = UpperCaseTable();
  struct Case {
    char16_t unit, upper;
  };
  // Each UTF-16 unit maps to its single-unit upper case or to itself: 0xFF maps outside Latin-1 to
  // 0x178, while sharp s, surrogates and 0xFFFF are unchanged.
  for (const Case c : {Case{u'a', u'A'}, Case{u'Z', u'Z'}, Case{u'1', u'1'}, Case{0xE9, 0xC9},
                       Case{0xFF, 0x178}, Case{0xDF, 0xDF} /* sharp s: no one-unit form */,
                       Case{0x3B1, 0x391}, Case{0xD800, 0xD800}, Case{0xFFFF, 0xFFFF}}) {
    SCOPED_TRACE(static_cast<int>(c.unit));
    EXPECT_EQ(table[c.unit], c.upper);
  }
  // The same address on each call shows the table is built once and kept.
  EXPECT_EQ(&UpperCaseTable(), &table) << "built once";
}

}  // namespace
}  // namespace ds
