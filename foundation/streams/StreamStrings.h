#pragma once
// Length-prefixed strings on streams: a signed 32-bit little-endian byte count, then UTF-8 or
// UTF-16LE bytes, no terminator. Readers never allocate beyond the stream; only the strict
// readers of stored records raise.
//   WriteStringToStream(stream, "Käse", /*as_utf8=*/false);   // 08 00 00 00 4B 00 E4 00 ...
//   std::string s = ReadStringFromStream(stream, false);       // "Käse"
#include <string>
#include <string_view>

#include "foundation/streams/Streams.h"

namespace ds {

// Writes text (UTF-8 in memory): as_utf8 writes its bytes with their count; otherwise the count
// is twice its number of UTF-16 code units, followed by the UTF-16LE units. Raises EStreamError
// when the encoded text does not fit a 32-bit count or the stream takes fewer bytes.
void WriteStringToStream(TStream& stream, std::string_view text, bool as_utf8);
// Writes 8-bit text holding UTF-8: as_utf8 writes the bytes as they are; otherwise the text is
// converted to UTF-16 and written as by WriteStringToStream.
void WriteRawStringToStream(TStream& stream, std::string_view raw, bool as_utf8);

// Readers never raise on a bad count: a count that is not positive, that runs past the end of
// the stream (Size - Position after the count) or that cannot be read whole gives an empty
// string, and only the count bytes are consumed. A good count is always checked against what
// the stream still holds before anything is allocated, so a string read from a stream is never
// larger than the stream itself.
//
// Reads a count and that many bytes as they are (8-bit text, not checked as UTF-8).
std::string ReadUTF8StringFromStream(TStream& stream);
// Reads a string written by WriteStringToStream with the same as_utf8. UTF-8 bytes that are not
// well formed become U+FFFD; UTF-16 takes count div 2 code units and consumes count bytes, so an
// odd last byte is consumed and dropped.
std::string ReadStringFromStream(TStream& stream, bool as_utf8);

// The strict forms, for stored records, where more fields follow a string: a count that is
// cut off, or that runs past the end of the stream, raises Exception "Stream Data Invalid"
// instead of reading as empty, so that the fields after it are never taken from the middle of
// the text. A count that is not positive still reads as empty (it announces no bytes).
std::string ReadStoredUTF8StringFromStream(TStream& stream);
std::string ReadStoredStringFromStream(TStream& stream, bool as_utf8);

}  // namespace ds
