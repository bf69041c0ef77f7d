#pragma once
// ConcatDescription: the ".PLC" file that describes a concatenated image set, decoded from
// its bytes, and the rule that turns its member names into paths. Pure; re-entrant.
//   std::optional<ConcatDescription> d = DecodeConcatDescription(bytes, s);
//   if (!d) log(s.message());   // "item 3 names image 7, but the set names 2 images"
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ds {

// Bytes per sector of a set's items.
inline constexpr int64_t kConcatSectorSize = 512;
// The most member names, items and description bytes a set may have.
inline constexpr uint32_t kMaxConcatNames = 4096;
inline constexpr uint32_t kMaxConcatItems = 65536;
inline constexpr size_t kMaxConcatDescriptionSize = size_t{4} << 20;

struct ConcatItem {
  uint32_t index = 0;  // a name index, or the name count for a gap
  uint32_t first = 0;  // first sector used (images only)
  uint32_t count = 0;  // sectors
  bool operator==(const ConcatItem&) const = default;
};

struct ConcatDescription {
  std::vector<std::string> names;  // as written: UTF-8, separators untouched
  std::vector<ConcatItem> items;
  bool IsGap(const ConcatItem& item) const { return item.index == names.size(); }
};

// Layout, little-endian, from offset 0:
//    0  4  magic "PLcs"
//    4  4  reserved (not interpreted)
//    8  4  name count n
//      n names: u32 byte count c, then c bytes of UTF-16LE text. A count of 0 or less (as a
//      signed number) or one that runs past the end gives an empty name; only the count is
//      consumed then.
//       4  item count m
//      m items of three u32: index, first, count. Index n is a run of zeros of `count`
//      sectors (first not interpreted); a smaller index is `count` sectors of the image named
//      there, from sector `first`. Sectors are 512 bytes.
//
// The description in bytes; nullopt with status (code 13, a message naming the field) when
// the magic is wrong, a count is above its cap, the bytes end inside the item table or an item
// names an image past the name count, or the bytes are more than kMaxConcatDescriptionSize.
std::optional<ConcatDescription> DecodeConcatDescription(std::span<const uint8_t> bytes,
                                                         Status& status);

// The description's bytes (tests and tools).
std::vector<uint8_t> EncodeConcatDescription(const ConcatDescription& description);

// A member name as a path. Backslashes become '/'. A name that starts with '/', "X:/" or
// "//" is taken as it is; any other is relative to description_folder: each leading ".."
// moves to the folder's parent, and the rest is joined to the folder with one '/'.
//   ResolveConcatMemberName("..\\img\\b.dd", "/case/sets") == "/case/img/b.dd"
std::string ResolveConcatMemberName(std::string_view name, std::string_view description_folder);

}  // namespace ds
