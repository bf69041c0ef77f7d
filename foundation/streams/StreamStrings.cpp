#include "foundation/streams/StreamStrings.h"

#include <cstdint>
#include <limits>
#include <span>

#include "foundation/core/Exceptions.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

void WriteCounted(TStream& stream, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EStreamError("string of " + std::to_string(bytes.size()) +
                       " bytes does not fit a 32-bit count");
  }
  const auto count = static_cast<int32_t>(bytes.size());
  stream.WriteValue<int32_t>(count);
  if (count != 0) stream.WriteBuffer(bytes.data(), count);
}

// Reads the count and the bytes it announces; empty when the count is bad (see the header).
std::string ReadCounted(TStream& stream) {
  uint8_t raw[4];
  if (stream.Read(raw, 4) != 4) return {};
  const auto count =
      static_cast<int32_t>(raw[0] | (raw[1] << 8) | (raw[2] << 16) | (uint32_t{raw[3]} << 24));
  if (count <= 0) return {};
  const int64_t left = stream.Size() - stream.Position();
  if (count > left) return {};
  std::string bytes(static_cast<size_t>(count), '\0');
  // A stream may deliver less than asked: the bytes stop at its end.
  bytes.resize(static_cast<size_t>(stream.ReadUpTo(bytes.data(), count)));
  return bytes;
}

// Reads the count and the bytes it announces; a count cut off, or one that runs past the end
// of the stream, raises.
std::string ReadCountedStrict(TStream& stream) {
  uint8_t raw[4];
  if (stream.Read(raw, 4) != 4) throw Exception(kStreamDataInvalidMessage);
  const auto count =
      static_cast<int32_t>(raw[0] | (raw[1] << 8) | (raw[2] << 16) | (uint32_t{raw[3]} << 24));
  if (count <= 0) return {};
  if (count > stream.Size() - stream.Position()) throw Exception(kStreamDataInvalidMessage);
  std::string bytes(static_cast<size_t>(count), '\0');
  if (stream.ReadUpTo(bytes.data(), count) != count) throw Exception(kStreamDataInvalidMessage);
  return bytes;
}

std::string DecodeString(const std::string& bytes, bool as_utf8) {
  if (as_utf8) return Utf16ToUtf8(Utf8ToUtf16(bytes));  // ill-formed bytes become U+FFFD
  return Utf16LEToUtf8(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

void WriteStringToStream(TStream& stream, std::string_view text, bool as_utf8) {
  if (as_utf8) {
    WriteCounted(stream, text);
  } else {
    WriteCounted(stream, Utf8ToUtf16LE(text));
  }
}

void WriteRawStringToStream(TStream& stream, std::string_view raw, bool as_utf8) {
  // Text in memory is UTF-8 already, so the raw form and the text form are written alike.
  WriteStringToStream(stream, raw, as_utf8);
}

std::string ReadUTF8StringFromStream(TStream& stream) { return ReadCounted(stream); }

std::string ReadStringFromStream(TStream& stream, bool as_utf8) {
  return DecodeString(ReadCounted(stream), as_utf8);
}

std::string ReadStoredUTF8StringFromStream(TStream& stream) { return ReadCountedStrict(stream); }

std::string ReadStoredStringFromStream(TStream& stream, bool as_utf8) {
  return DecodeString(ReadCountedStrict(stream), as_utf8);
}

}  // namespace ds
