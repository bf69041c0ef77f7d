#pragma once
// timezonedefs: the time-zone record of an evidence item (TPLTimeZone), the zone in which its
// local times were recorded; extended entries carry and save one. A plain value: copy it
// whole; its texts are its own. Not synchronised.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "entries/time/ZoneRules.h"
#include "foundation/streams/Streams.h"

namespace ds {

// A zone's biases and transition dates as a zone's binary registry value holds them.
// Biases are minutes, UTC = local + Bias (+ StdBias in standard, + DltBias in daylight time).
struct TPartialTZI {
  int32_t Bias = 0;
  int32_t StdBias = 0;
  int32_t DltBias = 0;
  SYSTEMTIME StdDate;  // when standard time begins
  SYSTEMTIME DltDate;  // when daylight time begins
  bool operator==(const TPartialTZI&) const = default;
};

static_assert(sizeof(TPartialTZI) == 44);
static_assert(offsetof(TPartialTZI, StdBias) == 4);
static_assert(offsetof(TPartialTZI, DltBias) == 8);
static_assert(offsetof(TPartialTZI, StdDate) == 12);
static_assert(offsetof(TPartialTZI, DltDate) == 28);

// Bytes of the fixed part of the saved record: zone number, partial and full zone data.
inline constexpr int32_t kZoneRecordFixedSize = 4 + 44 + 172;

// Saved form, little-endian, no version of its own (the entry around it is versioned):
//     4 x [i32 n, n bytes UTF-8]   TimeZoneName, DisplayName, DisplaySTD, DisplayDLT
//                                  (n = 0: no bytes follow; UTF-8 in every stream)
//     u32                          CurrentOperatingZone
//     44 bytes                     TimeZoneData (TPartialTZI)
//     172 bytes                    FullTimeZone (TIME_ZONE_INFORMATION)
// A record with four empty texts is 236 bytes: 16 zero bytes, then 220 bytes of zone data.
struct TPLTimeZone {
  std::string TimeZoneName;  // empty when no zone is set
  std::string DisplayName;
  std::string DisplaySTD;
  std::string DisplayDLT;
  uint32_t CurrentOperatingZone = 0;  // carried and saved; nothing here reads it
  TPartialTZI TimeZoneData;
  TIME_ZONE_INFORMATION FullTimeZone;  // the zone the time conversions use

  // Writes the saved form at the stream's position. Raises EStreamError when the stream takes
  // fewer bytes.
  void SaveToStream(TStream& in_stream) const;
  // Reads the saved form from the stream's position. A text count that is not positive or runs
  // past the end reads as an empty text and consumes only its 4 bytes. When the stream ends
  // inside the 220 fixed bytes, the zone number and both zone descriptions become zero (never a
  // mix of old and new data); what was there is consumed. Never raises for short data.
  void LoadFromStream(TStream& in_stream);

  bool operator==(const TPLTimeZone&) const = default;
};

// Operations that look at a zone without copying it take one of these; null: no zone.
using PPLTimeZone = const TPLTimeZone*;

// The two reserved zone names: a zone of either name is treated like a zone without a name
// where biases and the top-most zone of a tree are worked out. Compared case-sensitively.
inline constexpr std::string_view kZoneNameUnknown = "Unknown Time Zone";
inline constexpr std::string_view kZoneNameNotSet = "Time Zone Not Set";
bool IsReservedZoneName(std::string_view name);

}  // namespace ds
