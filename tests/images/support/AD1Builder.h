#pragma once
// AD1Builder: the segment files of an AD1 set written from the format's tables, for the
// reader's tests. It shares no code with the reader.
//
// Each file: a 512-byte header ("ADSEGMENTEDFILE" and a zero, segment number u32 @24, segment
// count u32 @28, data size u64 @32, data offset u64 @40), zeros up to the data offset, then its
// piece of the logical stream.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ds::testing {

struct AD1Segment {
  std::vector<uint8_t> data;  // its piece of the logical stream
  uint64_t data_offset = 512;
  // Written instead of the true values when set (broken sets).
  std::optional<uint32_t> number, count;
  std::optional<uint64_t> data_size;
  std::string signature = "ADSEGMENTEDFILE";
};

// One file's bytes; count is the set's segment count.
std::vector<uint8_t> BuildAD1Segment(const AD1Segment& segment, uint32_t number, uint32_t count);

// The logical stream's start: the 48-byte image header (signature "ADLOGICALIMAGE", root item
// offset u64 @36, name length u32 @44) and the file-system name.
std::vector<uint8_t> AD1ImageHeader(uint64_t root_offset, const std::string& file_system_name);

}  // namespace ds::testing
