#pragma once
// AD1Items: the records of an AD1 image's item tree, decoded from bytes, and what an item's
// attributes do to its entry. Pure functions: the tree walk (AD1ImageStream) reads the bytes,
// tests and fuzzers call these without files.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/system/Utils.h"

namespace ds {

class TDataEntry;

inline constexpr int32_t kAD1ItemHeaderBytes = 48;
inline constexpr int32_t kAD1AttributeHeaderBytes = 20;
inline constexpr uint32_t kAD1MaxNameLength = 1024;
inline constexpr uint32_t kAD1MaxItemType = 10;
// Values longer than this are not applied (and never read).
inline constexpr uint32_t kAD1MaxValueLength = 1023;
// Item type bits.
inline constexpr uint32_t kAD1TypeContainer = 1;
inline constexpr uint32_t kAD1TypeDeleted = 2;
inline constexpr uint32_t kAD1TypeFolder = 4;

// Item header (little-endian, 48 bytes at the item's offset in the logical stream):
//    0  8  next sibling item offset (0: last of its level)
//    8  8  first child item offset (0: none)
//   16  8  first attribute offset (0: none)
//   24  8  chunk table offset (0: no contents)
//   32  8  decompressed size
//   40  4  item type (0 to 10): value 4 folder, 2 deleted, 1 container
//   44  4  name length (1 to 1024), the UTF-8 name follows at 48
struct AD1ItemHeader {
  uint64_t next = 0;
  uint64_t child = 0;
  uint64_t attributes = 0;
  uint64_t chunk_table = 0;
  uint64_t size = 0;
  uint32_t type = 0;
  uint32_t name_length = 0;
};

// Attribute record (20 bytes, then the value):
//    0  8  next attribute offset (0: last)
//    8  4  category
//   12  4  key
//   16  4  value length; the value is that many Windows-1252 characters at 20
struct AD1AttributeHeader {
  uint64_t next = 0;
  uint32_t category = 0;
  uint32_t key = 0;
  uint32_t value_length = 0;
};

// Chunk table: u64 chunk count N, then N + 1 u64 offsets (each chunk's start, last the end of
// the last chunk). Chunks are zlib streams that inflate to 65,536 bytes (the last to the rest).
//
// nullopt for fewer than 48 bytes, a name length of 0 or above 1024, or a type above 10.
std::optional<AD1ItemHeader> DecodeAD1ItemHeader(std::span<const uint8_t> bytes);
// nullopt for fewer than 20 bytes.
std::optional<AD1AttributeHeader> DecodeAD1AttributeHeader(std::span<const uint8_t> bytes);

// Whether a record's value is read and applied: a value length of 1 to 1023 and a key the
// table below knows.
bool IsAppliedAD1Attribute(const AD1AttributeHeader& header);

// Applies one attribute (its value as UTF-8 text; empty applies nothing) to entry:
//   key 2, category 2: integer 5 or 7 container, PL-assigned, forensic, free space, excluded
//       from free space; 6 the same without PL-assigned; 4, 15 or 16 system file; 10 lost
//       file; "F" or "f" (not an integer) system file
//   category 3: key 3 logical size, key 4 physical size, key 40961 record number (24 or less
//       also a system file), key 45057 record number
//   category 5: key 7 accessed, 8 created, 9 modified (date text, marked UTC)
//   category 4, value true: key 13 encrypted; attribute bits 4098 hidden (0x02), 4099 system
//       (0x04), 4100 read-only (0x01), 4101 archive (0x20)
//   keys 20481 to 20483 (hashes): nothing is kept
// Any other combination applies nothing.
void ApplyAD1Attribute(TDataEntry& entry, uint32_t category, uint32_t key, std::string_view value);

// The time of an AD1 date text, UTC; nullopt for no time. Compact form "YYYYMMDDThhmmss" ("T"
// at character 9), separated form "YYYY-MM-DDThh:mm:ss" ("T" at character 11). A text without
// all its time digits gives the date at midnight; fewer than 8 characters, another form or an
// invalid date give no time.
std::optional<TDateTime> ParseAD1Date(std::string_view text);

}  // namespace ds
