/*
 * Writes and reads a zone record. The four texts go through the stream string helpers, then one
 * fixed block holds the zone number, the partial zone data and the full zone data. The block is
 * built in a local array, so it goes to and comes from the stream in a single call.
 */
#include "entries/time/timezonedefs.h"

#include <array>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"

namespace ds {
namespace {

// Fields go at the offsets the TPartialTZI static_asserts pin, 44 bytes in all; the full data
// follows at 4 + 44 = 48 in the record block.
void EncodePartialTZI(const TPartialTZI& value, uint8_t* out) {
  PutLE32(out, static_cast<uint32_t>(value.Bias));
  PutLE32(out + 4, static_cast<uint32_t>(value.StdBias));
  PutLE32(out + 8, static_cast<uint32_t>(value.DltBias));
  EncodeSystemTime(value.StdDate, out + 12);
  EncodeSystemTime(value.DltDate, out + 28);
}

TPartialTZI DecodePartialTZI(std::span<const uint8_t, 44> bytes) {
  ByteReader r(bytes);
  TPartialTZI value;
  value.Bias = r.LEI32(0);
  value.StdBias = r.LEI32(4);
  value.DltBias = r.LEI32(8);
  // Each subspan is exactly 16 bytes of a 44-byte span, so the decode always has a value to take.
  value.StdDate = *DecodeSystemTime(bytes.subspan(12, 16));
  value.DltDate = *DecodeSystemTime(bytes.subspan(28, 16));
  return value;
}

}  // namespace

void TPLTimeZone::SaveToStream(TStream& in_stream) const {
  for (const std::string* text : {&TimeZoneName, &DisplayName, &DisplaySTD, &DisplayDLT}) {
    WriteStringToStream(in_stream, *text, /*as_utf8=*/true);
  }
  std::array<uint8_t, kZoneRecordFixedSize> fixed{};
  PutLE32(fixed.data(), CurrentOperatingZone);
  EncodePartialTZI(TimeZoneData, fixed.data() + 4);
  EncodeTimeZoneInformation(FullTimeZone, fixed.data() + 48);
  in_stream.WriteBuffer(fixed.data(), kZoneRecordFixedSize);
}

void TPLTimeZone::LoadFromStream(TStream& in_stream) {
  for (std::string* text : {&TimeZoneName, &DisplayName, &DisplaySTD, &DisplayDLT}) {
    *text = ReadStringFromStream(in_stream, /*as_utf8=*/true);
  }
  std::array<uint8_t, kZoneRecordFixedSize> fixed{};
  // A short read zeroes the whole block, so every field below decodes from zeros rather than from
  // part old, part new bytes.
  if (in_stream.ReadUpTo(fixed.data(), kZoneRecordFixedSize) < kZoneRecordFixedSize) fixed.fill(0);
  CurrentOperatingZone = ByteReader(fixed.data(), fixed.size()).LE32(0);
  TimeZoneData = DecodePartialTZI(std::span<const uint8_t, 44>(fixed.data() + 4, 44));
  FullTimeZone = *DecodeTimeZoneInformation(std::span<const uint8_t>(fixed).subspan(48));
}

bool IsReservedZoneName(std::string_view name) {
  return name == kZoneNameUnknown || name == kZoneNameNotSet;
}

}  // namespace ds
