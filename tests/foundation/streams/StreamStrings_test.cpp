/*
 * Tests strings stored in a stream as a 32-bit little-endian byte count followed by UTF-8 bytes or
 * UTF-16 units, low byte first. Writers and readers round-trip text, lenient readers give empty
 * text for a bad count, and the strict readers for stored records throw when a count is cut off or
 * runs past the end. Readers must also cope with streams that hand out only a few bytes per read.
 */
#include "foundation/streams/StreamStrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/Text.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

// Builds a byte vector from int literals so cases can list bytes without casts.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(StreamStrings, RoundTripsInBothEncodings) {
  const std::string lone_surrogate = "a\xED\xA0\x80z";  // a lone high surrogate, kept as is
  for (const std::string& text :
       {std::string(), std::string("a"), std::string("K\xC3\xA4se"), std::string("\xE6\x97\xA5"),
        std::string("\xF0\x9F\x98\x80 smile"), lone_surrogate}) {
    for (const bool as_utf8 : {true, false}) {
      SCOPED_TRACE(::testing::Message() << text << " utf8=" << as_utf8);
      TMemoryStream s;
      WriteStringToStream(s, text, as_utf8);
      // The count is in bytes for both encodings, two per UTF-16 unit: a four-byte UTF-8 character
      // becomes a surrogate pair and counts 4 either way.
      const int64_t count = as_utf8 ? int64_t(text.size()) : 2 * int64_t(Utf16Length(text));
      EXPECT_EQ(s.Size(), 4 + count);
      s.SetPosition(0);
      EXPECT_EQ(s.ReadValue<int32_t>(), count);
      s.SetPosition(0);
      EXPECT_EQ(ReadStringFromStream(s, as_utf8), text);
      // The reader must consume exactly the count and its text, ending at the end of the stream.
      EXPECT_EQ(s.Position(), s.Size());
    }
  }
}

TEST(StreamStrings, WritesTheExactBytes) {
  struct Case {
    const char* text;
    bool as_utf8;
    std::vector<uint8_t> expected;
  };
  // The second character is two UTF-8 bytes but one UTF-16 unit, so the counts differ, 3 against
  // 4; the four-byte character becomes the surrogate pair D83D DE00, each unit low byte first.
  const Case cases[] = {
      {"K\xC3\xA4", false, Bytes({4, 0, 0, 0, 'K', 0, 0xE4, 0})},
      {"K\xC3\xA4", true, Bytes({3, 0, 0, 0, 'K', 0xC3, 0xA4})},
      {"\xF0\x9F\x98\x80", false, Bytes({4, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE})},
      {"", false, Bytes({0, 0, 0, 0})},
      {"", true, Bytes({0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TMemoryStream s;
    WriteStringToStream(s, c.text, c.as_utf8);
    EXPECT_EQ(s.Bytes(), c.expected);
    TMemoryStream raw;
    WriteRawStringToStream(raw, c.text, c.as_utf8);
    // The raw writer must produce the same bytes as WriteStringToStream for every case.
    EXPECT_EQ(raw.Bytes(), c.expected);
  }
}

// A count that is not positive or runs past the end reads as empty and consumes only the count;
// UTF-16 takes count div 2 units and consumes the odd byte too. The strict readers of stored
// records read the same, except that a count cut off or running past the end raises.
TEST(StreamStrings, BadCountsReadAsEmpty) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool as_utf8;
    std::string expected;
    int64_t position_after;
    bool refused_when_stored;
  };
  // Counts are little-endian: E8 03 is 1000 bytes with 10 left, and 00 00 00 80 is the most
  // negative 32-bit value. An odd UTF-16 count of 3 gives one unit, "A", and still moves the
  // position past all three bytes, to 7.
  const Case cases[] = {
      {"zero count", Bytes({0, 0, 0, 0, 'x'}), false, "", 4, false},
      {"negative count", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x', 0}), false, "", 4, false},
      {"most negative count", Bytes({0, 0, 0, 0x80, 'x', 0}), true, "", 4, false},
      {"count past the end", Bytes({0xE8, 3, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false, "", 4,
       true},
      {"count past the end, UTF-8", Bytes({11, 0, 0, 0, 'a', 'b'}), true, "", 4, true},
      {"count one past the end", Bytes({3, 0, 0, 0, 'a', 'b'}), true, "", 4, true},
      {"largest count", Bytes({0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}), true, "", 4, true},
      {"count exactly the rest", Bytes({2, 0, 0, 0, 'a', 'b'}), true, "ab", 6, false},
      {"odd UTF-16 count", Bytes({3, 0, 0, 0, 'A', 0, 'B', 'C'}), false, "A", 7, false},
      {"one byte of UTF-16", Bytes({1, 0, 0, 0, 'A'}), false, "", 5, false},
      {"count cut short", Bytes({5, 0}), false, "", 2, true},
      {"empty stream", Bytes({}), true, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s(c.bytes);
    EXPECT_EQ(ReadStringFromStream(s, c.as_utf8), c.expected);
    EXPECT_EQ(s.Position(), c.position_after);
    // Only UTF-8 cases apply to ReadUTF8StringFromStream, which has no UTF-16 form.
    if (c.as_utf8) {
      TMemoryStream raw(c.bytes);
      EXPECT_EQ(ReadUTF8StringFromStream(raw), c.expected);
      EXPECT_EQ(raw.Position(), c.position_after);
    }
    // Fresh streams, so the strict readers start at offset 0 untouched by the lenient reads.
    TMemoryStream stored(c.bytes);
    TMemoryStream stored_raw(c.bytes);
    if (c.refused_when_stored) {
      EXPECT_THROW(ReadStoredStringFromStream(stored, c.as_utf8), Exception);
      EXPECT_THROW(ReadStoredUTF8StringFromStream(stored_raw), Exception);
    } else {
      EXPECT_EQ(ReadStoredStringFromStream(stored, c.as_utf8), c.expected);
      EXPECT_EQ(stored.Position(), c.position_after);
      if (c.as_utf8) EXPECT_EQ(ReadStoredUTF8StringFromStream(stored_raw), c.expected);
    }
  }
}

TEST(StreamStrings, Utf8FromOutsideIsNeverTrusted) {
  // The count is 3 and the bytes are 'a', the lead byte 0xC3, and 'b', which cuts its sequence
  // off.
  const std::vector<uint8_t> bytes = Bytes({3, 0, 0, 0, 'a', 0xC3, 'b'});  // a cut sequence
  TMemoryStream raw(bytes);
  EXPECT_EQ(ReadUTF8StringFromStream(raw),
            "a\xC3"
            "b");  // 8-bit text: the bytes as stored
  TMemoryStream text(bytes);
  EXPECT_EQ(ReadStringFromStream(text, true),
            "a\xEF\xBF\xBD"
            "b");  // text: U+FFFD
}

TEST(StreamStrings, ConsecutiveStringsReadBackInOrder) {
  TMemoryStream s;
  WriteStringToStream(s, "first", false);
  WriteStringToStream(s, "", false);
  WriteStringToStream(s, "third", true);
  s.SetPosition(0);
  EXPECT_EQ(ReadStringFromStream(s, false), "first");
  EXPECT_EQ(ReadStringFromStream(s, false), "");
  EXPECT_EQ(ReadStringFromStream(s, true), "third");
  EXPECT_EQ(ReadStringFromStream(s, true), "");  // at the end: no count, empty
}

TEST(StreamStrings, AStreamHandingOutFewBytesAReadGivesTheWholeText) {
  TMemoryStream written;
  WriteStringToStream(written, "a text longer than one read", true);
  WriteStringToStream(written, "and the next", false);
  // 4 bytes a read: the count comes in one read, the text in many.
  testing::TrickleStream s(written.Bytes(), 4);
  EXPECT_EQ(ReadStringFromStream(s, true), "a text longer than one read");
  EXPECT_EQ(ReadStringFromStream(s, false), "and the next");
  // Ending exactly at the stream's size shows that neither read stopped early on a short read nor
  // took bytes past its count.
  EXPECT_EQ(s.Position(), s.Size());
}

}  // namespace
}  // namespace ds
