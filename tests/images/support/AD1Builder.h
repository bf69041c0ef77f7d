#pragma once
// AD1Builder: the segment files of an AD1 set and the logical stream they carry (image
// header, item tree, attributes, compressed contents), written from the format's tables for
// the reader's tests. It shares no code with the reader.
//   AD1Tree tree = BuildAD1Tree({{.name = "a.txt", .contents = text}});
//   std::vector<uint8_t> file = BuildAD1Segment({.data = tree.bytes}, 1, 1);
#include <cstdint>
#include <map>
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
//
// Each file: a 512-byte header ("ADSEGMENTEDFILE" and a zero, segment number u32 @24, segment
// count u32 @28, data size u64 @32, data offset u64 @40), zeros up to the data offset, then its
// piece of the logical stream.
std::vector<uint8_t> BuildAD1Segment(const AD1Segment& segment, uint32_t number, uint32_t count);

// The logical stream's start: the 48-byte image header (signature "ADLOGICALIMAGE", root item
// offset u64 @36, name length u32 @44) and the file-system name.
std::vector<uint8_t> AD1ImageHeader(uint64_t root_offset, const std::string& file_system_name);

struct AD1Attribute {
  uint32_t category = 0;
  uint32_t key = 0;
  std::string value{};  // Windows-1252 bytes as stored
};

struct AD1Item {
  std::string name{};
  uint32_t type = 0;  // 4 folder, 2 deleted, 1 container
  std::vector<AD1Attribute> attributes{};
  // Stored in 64 KiB zlib chunks when set (a chunk table of 0 chunks when empty).
  std::optional<std::vector<uint8_t>> contents{};
  // The decompressed size written; the contents' size when not set.
  std::optional<uint64_t> size{};
  std::vector<AD1Item> children{};
};

// A logical stream and where its records lie, so that tests can break them.
struct AD1Tree {
  std::vector<uint8_t> bytes;
  std::map<std::string, uint64_t> item_offsets;         // by item name
  std::map<std::string, uint64_t> chunk_table_offsets;  // by item name
  // Writes value (little-endian, width bytes) at offset.
  void Poke(uint64_t offset, uint64_t value, size_t width = 8);
};

// The logical stream of an image whose top-level items are top; root offset 0 without items.
//
// The logical stream BuildAD1Tree writes: the 48-byte image header and the file-system name,
// then each item in tree order (a parent before its children, a level's items in order):
//   item header, 48 bytes: next sibling u64, first child u64, first attribute u64, chunk
//     table u64, decompressed size u64, type u32, name length u32; then the UTF-8 name
//   its attribute records: next u64, category u32, key u32, value length u32, the value
//   its chunk table: count N u64, N + 1 offsets u64 (chunk starts, then the end of the last)
//   its chunks: zlib streams of 65,536 bytes of contents each (the last of the rest)
AD1Tree BuildAD1Tree(const std::vector<AD1Item>& top, const std::string& file_system_name = "C:");

}  // namespace ds::testing
