/*
 * Checks the stream utilities against in-memory and on-disk streams. TTextStream turns UTF-16LE
 * bytes into UTF-8 lines, and TUTF8TextStream reads UTF-8 lines both forward and backward. Each
 * reader sees only a window of the given byte count, starting at the stream's position when it is
 * made. Helpers turn text into bytes, read every line while checking that the end stays the end,
 * and write temporary files for the TFileStream cases. StreamFindDWord and StreamFindBytes are
 * checked for the position they report, how far their limit reaches, and where they leave the
 * stream.
 */
#include "foundation/streams/UtilsStreams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/text/Text.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

using Lines = std::vector<std::string>;

// Copies each char as one byte with no conversion, so any UTF-8 text passes through byte for byte.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Converts the UTF-8 text to UTF-16LE, then takes that string's bytes, so "ab" becomes four bytes.
std::vector<uint8_t> Utf16(std::string_view text) { return Bytes(Utf8ToUtf16LE(text)); }

// Every line up to the end, which must then stay the end.
template <typename Reader>
Lines ReadAll(Reader& reader) {
  Lines lines;
  std::string line;
  while (reader.ReadLn(line)) lines.push_back(line);
  // After the loop ends, a further ReadLn must still fail and must leave the output string empty,
  // so a failed read clears what was read before.
  EXPECT_TRUE(reader.Eof());
  EXPECT_FALSE(reader.ReadLn(line));
  EXPECT_EQ(line, "");
  return lines;
}

// The lines a reader over the whole of these bytes gives.
template <typename Reader>
Lines LinesOf(std::vector<uint8_t> bytes) {
  // The stream is a fresh memory stream, and the window is all stream.Size() bytes from its
  // current position.
  TMemoryStream stream(std::move(bytes));
  Reader reader(stream, stream.Size());
  return ReadAll(reader);
}

// A temporary file removed by the destructor.
class TempFile {
 public:
  // The name joins the process id with this object's address, so two live TempFile objects never
  // share a path, and neither do two test processes.
  explicit TempFile(const std::vector<uint8_t>& bytes)
      : FPath((std::filesystem::temp_directory_path() /
               ("ds_textstream_" + std::to_string(::getpid()) + "_" +
                std::to_string(reinterpret_cast<uintptr_t>(this))))
                  .string()) {
    // out is local to the constructor, so it is gone before any test opens the path to read it.
    TFileStream out(FPath, TFileStream::kCreate);
    out.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(FPath); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// The first line end seen decides which characters end lines after it. After a lone LF only LF
// ends a line, and after a lone CR only CR does; the other character then becomes text. After CR
// LF, both CR LF and a lone LF end lines, and LF CR gives no empty line between "b" and "c". A
// final end adds no empty line, empty input gives none, and each multi-byte sequence in the last
// case must come back unchanged after the UTF-16 round trip.
TEST(TTextStream, SplitsUtf16LinesByTheirEnds) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\r\nb\n\rc\r\n", {"a", "b", "c"}},
      {"a\nb\rc\n", {"a", "b\rc"}},  // a lone LF first: CR is text from then on
      {"a\rb\nc\r", {"a", "b\nc"}},  // a lone CR first: LF is text from then on
      {"a\n\nb", {"a", "", "b"}},
      {"\r\n\r\nb\r\n", {"", "", "b"}},
      {"a\r\r\nb", {"a", "", "\nb"}},  // the first line ends with CR CR: CR alone is kept
      {"x", {"x"}},
      {"", {}},
      {"\xef\xbb\xbfx\n", {"\xef\xbb\xbfx"}},  // a byte-order mark is text
      {"\xf0\x9f\x98\x80 \xed\xa0\x80\n\xc3\xa9", {"\xf0\x9f\x98\x80 \xed\xa0\x80", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LinesOf<TTextStream>(Utf16(c.text)), c.lines);
  }
}

TEST(TTextStream, ReadsOnlyItsWindowAndCountsLines) {
  // Four bytes of other data come before the text, so the window must start where the stream
  // stands, not at 0.
  std::vector<uint8_t> bytes = Bytes("HEAD");
  const auto text = Utf16("one\r\ntwo\r\nthree");
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back('z');  // a byte outside the window
  TMemoryStream stream(bytes);
  stream.SetPosition(4);
  // The window ends inside "three", on an odd byte, which is skipped.
  TTextStream reader(stream, static_cast<int64_t>(text.size()) - 5);
  std::string line;
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "one");
  // LineNo counts only the lines that ended with a line end.
  EXPECT_EQ(reader.LineNo(), 1u);
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "two");
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "th");
  EXPECT_EQ(reader.LineNo(), 2u);  // a line without an end is not counted
  EXPECT_FALSE(reader.ReadLn(line));
  EXPECT_TRUE(reader.Eof());
}

// Each case puts a line or a line end exactly on the edge of a buffer fill, to show that neither
// is cut or lost.
TEST(TTextStream, LinesAndLineEndsSpanBufferFills) {
  // A buffer of kBufferBytes bytes holds half as many UTF-16 characters.
  constexpr size_t kChars = TTextStream::kBufferBytes / 2;
  struct Case {
    const char* what;
    std::string text;
    Lines lines;
  };
  // With kChars - 1 letters, the character that follows sits at the last index of the first fill.
  const std::string first(kChars - 1, 'a');
  // This line needs more than two whole fills, so the reader has to keep growing it across fills.
  const std::string longest(kChars * 2 + 10, 'b');
  const Case cases[] = {
      // The CR is the buffer's last character, its LF the next buffer's first.
      {"CR LF across the fill", first + "\r\nb\rc", {first, "b", "c"}},
      {"a line longer than two fills", "x\n" + longest + "\ny", {"x", longest, "y"}},
      {"a line end as the last character of a fill", first + "\n" + "z", {first, "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LinesOf<TTextStream>(Utf16(c.text)), c.lines);
  }
}

// SetOffset counts characters, not bytes: 4 skips "abc\n" in a UTF-16 stream, so the next line is
// "def".
TEST(TTextStream, OffsetStaysWithinTheBuffer) {
  TMemoryStream stream(Utf16("abc\ndef"));
  TTextStream reader(stream, stream.Size());
  reader.SetOffset(4);
  std::string line;
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "def");
  TMemoryStream again(Utf16("abc\ndef"));
  TTextStream clamped(again, again.Size());
  clamped.SetOffset(-5);
  EXPECT_EQ(clamped.Offset(), 0);
  // Offsets are clamped to 0 through the 7 characters of "abc\ndef"; at the end nothing is left to
  // read.
  clamped.SetOffset(1000);
  EXPECT_EQ(clamped.Offset(), 7);
  EXPECT_FALSE(clamped.ReadLn(line));
}

TEST(TTextStream, ReadsATextFile) {
  // A final CR LF ends "second" and adds no third, empty line.
  TempFile file(Utf16("first\r\nsecond\r\n"));
  TFileStream stream(file.Path(), TFileStream::kOpenRead);
  TTextStream reader(stream, stream.Size());
  EXPECT_EQ(ReadAll(reader), (Lines{"first", "second"}));
}

// A byte-order mark is skipped only at the very start; the last case keeps one in the middle.
// Unlike TTextStream, lone CR, lone LF and CR LF all end lines at any point ("a\r\rb" gives an
// empty middle line), while LF CR counts as one end.
TEST(TUTF8TextStream, SplitsLinesAndSkipsTheByteOrderMark) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"\xef\xbb\xbfx\r\n", {"x"}},
      {"\xef\xbb\xbf", {}},
      {"\xef\xbb\xbf\n", {""}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb\r", {"a", "b"}},
      {"a\r\n", {"a"}},
      {"\n", {""}},
      {"", {}},
      {"x\xef\xbb\xbf\xc3", {"x\xef\xbb\xbf\xc3"}},  // bytes come back as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LinesOf<TUTF8TextStream>(Bytes(c.text)), c.lines);
  }
}

// The text holds five lines after a 3-byte byte-order mark. ReadPreviousLn gives back the line
// just before the current place, so after two ReadLn calls it returns "two", moves LineNo from 2
// to 1, and lets the next ReadLn read "two" again.
TEST(TUTF8TextStream, ReadPreviousLnWalksBack) {
  TMemoryStream stream(Bytes("\xef\xbb\xbfone\r\ntwo\n\nfour\rfive"));
  TUTF8TextStream reader(stream, stream.Size());
  std::string line;
  EXPECT_FALSE(reader.ReadPreviousLn(line));  // at the start
  ASSERT_TRUE(reader.ReadLn(line));
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(reader.LineNo(), 2);
  ASSERT_TRUE(reader.ReadPreviousLn(line));
  EXPECT_EQ(line, "two");
  EXPECT_EQ(reader.LineNo(), 1);
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "two");
  // Read to the end, then all the way back.
  Lines forward = {"one", "two"};
  while (reader.ReadLn(line)) forward.push_back(line);
  EXPECT_EQ(forward, (Lines{"one", "two", "", "four", "five"}));
  Lines backward;
  while (reader.ReadPreviousLn(line)) backward.insert(backward.begin(), line);
  EXPECT_EQ(backward, (Lines{"one", "two", "", "four", "five"}));
  EXPECT_EQ(reader.LineNo(), 0);
  // Walking back stops at byte 3, the end of the mark, so the next ReadLn starts at "one".
  EXPECT_EQ(reader.Position(), 3);  // after the byte-order mark, never before it
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "one");
}

// A source that hands out fewer bytes a read than a chunk gives the same lines both ways: a
// chunk read back is read whole, not taken as the start of the text.
TEST(TUTF8TextStream, ShortReadsOfTheSourceLoseNoLine) {
  Lines lines;
  std::string text;
  // The lengths reach past 16384 and include an empty line; each line repeats 'a' + length % 26,
  // so the 10-byte line is "kkkkkkkkkk".
  for (const size_t length : {10u, 16384u, 3u, 40000u, 0u, 5u}) {
    lines.emplace_back(length, static_cast<char>('a' + length % 26));
    text += lines.back() + "\n";
  }
  // The source that the comment above the test describes: it gives back fewer bytes per read than
  // the reader asks for.
  testing::TrickleStream stream(Bytes(text), 1000);
  TUTF8TextStream reader(stream, stream.Size());
  EXPECT_EQ(ReadAll(reader), lines);
  Lines backward;
  std::string line;
  while (reader.ReadPreviousLn(line)) backward.insert(backward.begin(), line);
  EXPECT_EQ(backward, lines);
  // This text has no byte-order mark, so walking back ends at byte 0.
  EXPECT_EQ(reader.Position(), 0);
}

TEST(TUTF8TextStream, LongLinesSpanChunksBothWays) {
  // Lines of different lengths around the 16 KiB chunk, each telling its own position.
  Lines lines;
  std::string text;
  // 16383, 16384 and 16385 sit around the chunk size, and 70000 spans several chunks.
  for (const size_t length : {10u, 16383u, 16384u, 16385u, 40000u, 0u, 3u, 70000u, 5u}) {
    std::string line;
    // Each character depends on its index and on the line length, so a chunk read at the wrong
    // place shows up as a wrong character.
    for (size_t i = 0; i < length; ++i) line += static_cast<char>('a' + (i * 7 + length) % 26);
    lines.push_back(line);
    text += line + (lines.size() % 2 ? "\r\n" : "\n");
  }
  TempFile file(Bytes(text));
  auto stream = std::make_unique<TFileStream>(file.Path(), TFileStream::kOpenRead);
  // The size is read before the stream is moved into the reader, since stream is empty after the
  // move.
  const int64_t size = stream->Size();
  TUTF8TextStream reader(std::move(stream), size);
  EXPECT_EQ(ReadAll(reader), lines);
  EXPECT_EQ(reader.Position(), size);
  Lines backward;
  std::string line;
  while (reader.ReadPreviousLn(line)) backward.insert(backward.begin(), line);
  EXPECT_EQ(backward, lines);
  EXPECT_EQ(reader.Position(), 0);
}

TEST(TUTF8TextStream, ReadsOnlyItsWindow) {
  TMemoryStream stream(Bytes("xx\nab\ncd\nef"));
  stream.SetPosition(3);
  // The window starts at byte 3 and covers the five bytes "ab\ncd"; the "xx" line before it and
  // the "ef" line after it are outside.
  TUTF8TextStream reader(stream, 5);  // "ab\ncd"
  std::string line;
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "ab");
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "cd");
  EXPECT_FALSE(reader.ReadLn(line));
  ASSERT_TRUE(reader.ReadPreviousLn(line));
  EXPECT_EQ(line, "cd");
  ASSERT_TRUE(reader.ReadPreviousLn(line));
  EXPECT_EQ(line, "ab");
  EXPECT_FALSE(reader.ReadPreviousLn(line));
  // Walking back stops at the start of the window, not at byte 0 of the stream.
  EXPECT_EQ(reader.Position(), 3);
}

// The value is matched as the bytes 1, 2, 3, 4 in that order; the reversed order never matches. A
// hit returns its absolute offset and leaves the stream just past the four bytes. The limit counts
// the start offsets tried from the stream's position: from 0, limit 1 tries only offset 0 and
// misses the value at 1, while limit 2 finds it. A negative limit finds nothing, and INT64_MAX
// works without trouble.
TEST(StreamFindDWord, FindsTheValueWithinTheLimit) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t value;
    int64_t start, limit, found;
  };
  const std::vector<uint8_t> spec = {1, 1, 2, 3, 4};
  const Case cases[] = {
      {spec, 0x04030201, 0, 100, 1},
      {spec, 0x04030201, 0, 1, -1},  // the limit ends before the value
      {spec, 0x04030201, 0, 2, 1},
      {spec, 0x04030201, 1, 1, 1},
      {spec, 0x04030201, 2, 100, -1},
      {{1, 2, 1, 2, 3, 4}, 0x04030201, 0, 100, 2},
      {{1, 2, 3, 1, 2, 3, 4}, 0x04030201, 0, 100, 3},
      {{9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 4}, 0x04030201, 0, 100, 7},
      {{4, 3, 2, 1, 4, 3, 2}, 0x04030201, 0, 100, -1},
      {{1, 2, 3}, 0x04030201, 0, 100, -1},
      {{}, 0x04030201, 0, 100, -1},
      {spec, 0x04030201, 0, INT64_MAX, 1},
      {spec, 0x04030201, 0, -5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "start " << c.start << " limit " << c.limit << " size " << c.bytes.size());
    TMemoryStream stream(c.bytes);
    stream.SetPosition(c.start);
    EXPECT_EQ(StreamFindDWord(stream, c.value, c.limit), c.found);
    if (c.found >= 0) {
      EXPECT_EQ(stream.Position(), c.found + 4);
    }
  }
}

// A hit returns one more than the zero-based offset where it starts: "abc" starts at index 2 of
// "xxABCxx", so the result is 3, and "XX" at index 5 gives 6. Going forward from 0, limit 3 still
// reaches that match and limit 2 does not. Going backward from 6, the match at index 2 needs a
// limit of at least 4, and from start 2 a limit of 0 is enough. An empty pattern, or one longer
// than the stream, finds nothing. With different set, the search reports the first place that does
// not match instead. The stream position is always restored.
TEST(StreamFindBytes, FindsForwardAndBackward) {
  struct Case {
    const char* what;
    std::string pattern;
    bool case_sensitive;
    int64_t start, limit;
    bool backward, different;
    int64_t found;
  };
  const std::string text = "xxABCxx";
  const Case cases[] = {
      {"case-insensitive", "abc", false, 0, 100, false, false, 3},
      {"case-sensitive miss", "abc", true, 0, 100, false, false, -1},
      {"case-sensitive hit", "ABC", true, 0, 100, false, false, 3},
      {"mixed pattern", "aBc", false, 0, 100, false, false, 3},
      {"from past the match", "abc", false, 3, 100, false, false, -1},
      {"limit before the match", "abc", false, 0, 2, false, false, -1},
      {"limit just after the match start", "abc", false, 0, 3, false, false, 3},
      {"at the end", "XX", false, 2, 100, false, false, 6},
      {"longer than the stream", "xxABCxxx", true, 0, 100, false, false, -1},
      {"empty pattern", "", true, 0, 100, false, false, -1},
      {"the first different byte", "x", true, 0, 100, false, true, 3},
      {"the first different pair", "xx", false, 0, 100, false, true, 3},
      {"backward", "abc", false, 6, 100, true, false, 3},
      {"backward from the match", "abc", false, 2, 0, true, false, 3},
      {"backward limit too short", "abc", false, 6, 3, true, false, -1},
      {"backward limit enough", "abc", false, 6, 4, true, false, 3},
      {"backward different", "x", false, 6, 100, true, true, 5},
      {"backward before the match", "abc", false, 1, 100, true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(Bytes(text));
    stream.SetPosition(c.start);
    EXPECT_EQ(StreamFindBytes(stream, c.pattern, c.case_sensitive, c.limit, nullptr, c.backward,
                              c.different),
              c.found);
    EXPECT_EQ(stream.Position(), c.start);
  }
}

// Only ASCII letters fold. '[' and '{', '@' and '`', and the two high bytes all differ by 0x20
// like a letter pair does, yet none of them match each other; a high byte still matches itself.
TEST(StreamFindBytes, CaseFoldingTouchesAsciiLettersOnly) {
  struct Case {
    std::string text, pattern;
    int64_t found;
  };
  for (const Case& c :
       {Case{"[", "{", -1}, Case{"{", "[", -1}, Case{"@", "`", -1}, Case{"z", "Z", 1},
        Case{"Z", "z", 1}, Case{"\xe9", "\xc9", -1}, Case{"\xc9", "\xc9", 1}}) {
    SCOPED_TRACE(c.pattern);
    TMemoryStream stream(Bytes(c.text));
    EXPECT_EQ(StreamFindBytes(stream, c.pattern, false, 100), c.found);
  }
}

TEST(StreamFindBytes, MatchesAcrossReadChunksOfALargeFile) {
  std::vector<uint8_t> bytes(300000, '.');
  const std::string pattern = "needle";
  // Each copy of the pattern crosses a multiple of 65536 (65533 to 65538, 131070 to 131075), and
  // the last copy ends at the final byte of the file.
  for (const size_t at : {65533u, 131070u, 299994u}) {
    std::copy(pattern.begin(), pattern.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
  }
  TempFile file(bytes);
  TFileStream stream(file.Path(), TFileStream::kOpenRead);
  EXPECT_EQ(StreamFindBytes(stream, "NEEDLE", false, INT64_MAX), 65534);
  stream.SetPosition(65534);
  // The search starts at 65534, inside the first copy, which begins at 65533, so it skips that
  // copy and reports the next one.
  EXPECT_EQ(StreamFindBytes(stream, "NEEDLE", false, INT64_MAX), 131071);
  stream.SetPosition(299999);
  EXPECT_EQ(StreamFindBytes(stream, "needle", true, INT64_MAX, nullptr, true), 299995);
  stream.SetPosition(299993);
  // Going backward from 299993, the copy that starts at 299994 lies past the start point and is
  // skipped, so the middle copy is found.
  EXPECT_EQ(StreamFindBytes(stream, "needle", true, INT64_MAX, nullptr, true), 131071);
  EXPECT_EQ(stream.Position(), 299993);
}

// With 200000 bytes and no match, the callback sees 0 first and 99 last, never going down, and is
// called 200 times in all. A callback that returns false stops the search after its first call;
// the search then returns -1 and restores the position.
TEST(StreamFindBytes, ReportsProgressAndStopsWhenAsked) {
  TMemoryStream stream(std::vector<uint8_t>(200000, '.'));
  std::vector<int> reported;
  EXPECT_EQ(StreamFindBytes(stream, "x", true, INT64_MAX,
                            [&](uint8_t percent) {
                              reported.push_back(percent);
                              return true;
                            }),
            -1);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), 0);
  EXPECT_EQ(reported.back(), 99);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  // Each percent once (every 2000 bytes), plus a repeat at every other multiple of 1000.
  EXPECT_EQ(reported.size(), 100u + 100u);
  int calls = 0;
  stream.SetPosition(10);
  EXPECT_EQ(StreamFindBytes(
                stream, ".", true, INT64_MAX,
                [&](uint8_t) {
                  ++calls;
                  return false;
                },
                false, true),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stream.Position(), 10);
}

}  // namespace
}  // namespace ds
