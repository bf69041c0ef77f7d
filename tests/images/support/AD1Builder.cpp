/*
 * Builds AD1 test inputs by hand. BuildAD1Tree writes the image header, then WriteLevel lays out
 * each level of items in tree order. Sibling, child, attribute and chunk-table offsets are filled
 * in once their targets have been appended. BuildAD1Segment wraps any piece of the resulting bytes
 * in a segment header. The offsets kept in AD1Tree let tests overwrite single fields later through
 * Poke.
 */
#include "tests/images/support/AD1Builder.h"
#include "tests/support/StreamBytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ds::testing {
namespace {

// Grows the buffer by width bytes and writes value into exactly that new tail, so fields can be
// appended in order without tracking their offsets.
void Append(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  out.resize(out.size() + width);
  PutLE(out, out.size() - width, value, width);
}

// Makes a zlib-wrapped stream at level 6 in a buffer sized by compressBound, then shrinks it to
// the length compress2 reports; a failure throws rather than returning partial bytes.
std::vector<uint8_t> Deflate(const uint8_t* data, size_t size) {
  uLongf length = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> out(length);
  if (compress2(out.data(), &length, data, static_cast<uLong>(size), 6) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(length);
  return out;
}

constexpr size_t kChunk = 65536;

// Appends items as one level; returns the first item's offset (0 for none).
uint64_t WriteLevel(AD1Tree& tree, const std::vector<AD1Item>& items) {
  uint64_t first = 0;
  uint64_t previous = 0;
  for (const AD1Item& item : items) {
    std::vector<uint8_t>& out = tree.bytes;
    // No item can start at 0 because the 48-byte image header comes first, so 0 can stand for
    // "none yet" in first and previous.
    const uint64_t at = out.size();
    if (previous != 0) PutLE(out, previous, at, 8);  // the previous item's next sibling
    if (first == 0) first = at;
    previous = at;
    tree.item_offsets[item.name] = at;
    const uint64_t size = item.size.value_or(item.contents ? item.contents->size() : 0);
    out.resize(at + 48, 0);
    PutLE(out, at + 32, size, 8);
    PutLE(out, at + 40, item.type, 4);
    PutLE(out, at + 44, item.name.size(), 4);
    out.insert(out.end(), item.name.begin(), item.name.end());
    uint64_t previous_attribute = 0;
    for (const AD1Attribute& a : item.attributes) {
      const uint64_t a_at = out.size();
      // The first attribute is linked from the item's field at offset 16, and each later one from
      // the next field of the attribute before it; the last keeps 0.
      PutLE(out, previous_attribute == 0 ? at + 16 : previous_attribute, a_at, 8);
      previous_attribute = a_at;
      Append(out, 0, 8);
      Append(out, a.category, 4);
      Append(out, a.key, 4);
      Append(out, a.value.size(), 4);
      out.insert(out.end(), a.value.begin(), a.value.end());
    }
    if (item.contents) {
      const std::vector<uint8_t>& data = *item.contents;
      // Example: 100,000 bytes give n = 2, chunks of 65,536 and 34,464; empty contents give n = 0,
      // a table of just the count and one end offset.
      const size_t n = (data.size() + kChunk - 1) / kChunk;
      const uint64_t table = out.size();
      tree.chunk_table_offsets[item.name] = table;
      PutLE(out, at + 24, table, 8);
      Append(out, n, 8);
      out.resize(out.size() + 8 * (n + 1), 0);
      for (size_t k = 0; k < n; ++k) {
        PutLE(out, table + 8 + 8 * k, out.size(), 8);
        const size_t piece = std::min(kChunk, data.size() - k * kChunk);
        const std::vector<uint8_t> z = Deflate(data.data() + k * kChunk, piece);
        out.insert(out.end(), z.begin(), z.end());
      }
      // The extra last slot records where the last chunk ends, so consecutive entries give every
      // chunk's compressed length.
      PutLE(out, table + 8 + 8 * n, out.size(), 8);
    }
    if (!item.children.empty()) {
      // Children follow the item's attributes and contents and come before its next sibling, so
      // the tree is written depth-first.
      const uint64_t child = WriteLevel(tree, item.children);
      PutLE(tree.bytes, at + 8, child, 8);
    }
  }
  return first;
}

}  // namespace

void AD1Tree::Poke(uint64_t offset, uint64_t value, size_t width) {
  PutLE(bytes, offset, value, width);
}

AD1Tree BuildAD1Tree(const std::vector<AD1Item>& top, const std::string& file_system_name) {
  AD1Tree tree;
  tree.bytes = AD1ImageHeader(0, file_system_name);
  const uint64_t root = WriteLevel(tree, top);
  PutLE(tree.bytes, 36, root, 8);
  return tree;
}

std::vector<uint8_t> BuildAD1Segment(const AD1Segment& segment, uint32_t number, uint32_t count) {
  // The header area is at least 512 bytes; a smaller data_offset is still written to its field,
  // but the data then begins at 512.
  std::vector<uint8_t> out(std::max<uint64_t>(512, segment.data_offset), 0);
  std::memcpy(out.data(), segment.signature.data(), std::min<size_t>(segment.signature.size(), 16));
  PutLE(out, 24, segment.number.value_or(number), 4);
  PutLE(out, 28, segment.count.value_or(count), 4);
  PutLE(out, 32, segment.data_size.value_or(segment.data.size()), 8);
  PutLE(out, 40, segment.data_offset, 8);
  out.insert(out.end(), segment.data.begin(), segment.data.end());
  return out;
}

std::vector<uint8_t> AD1ImageHeader(uint64_t root_offset, const std::string& file_system_name) {
  std::vector<uint8_t> out(48, 0);
  std::memcpy(out.data(), "ADLOGICALIMAGE", 14);
  PutLE(out, 16, 3, 4);      // major version
  PutLE(out, 24, 65536, 4);  // compression block size
  PutLE(out, 36, root_offset, 8);
  PutLE(out, 44, file_system_name.size(), 4);
  out.insert(out.end(), file_system_name.begin(), file_system_name.end());
  return out;
}

}  // namespace ds::testing
