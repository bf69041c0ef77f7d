#pragma once
// FileBounds: where the lengths, counts and offsets that an image's own fields give lie in the
// file that holds them, checked before any sum, product or allocation is made from them. Pure.
//   const auto table = CountInFile(header.table_offset, header.entries, 4, file_size);
//   if (!table) return Refuse("block map beyond the end of the file");
//   std::vector<uint8_t> bytes(static_cast<size_t>(table->length));   // at most the file
#include <cstdint>
#include <optional>
#include <string>

namespace ds {

// limit is the size of the file, or the end of a part of it (a section) that was itself
// checked against the file; a negative limit holds nothing.
//
// Every such value is outside input. It is taken as the unsigned number its bytes spell
// (a 64-bit field near 2^63 read into a signed variable is a huge length here, never a
// negative one) and checked against the size of what holds it before any sum, product or
// allocation is made from it. A value that passes gives a range whose end needs no further
// overflow check: offset + length <= limit <= INT64_MAX.
//
// A range of bytes inside a file: offset + length lies within the file.
struct FileRange {
  int64_t offset = 0;
  int64_t length = 0;
  int64_t End() const { return offset + length; }
};

// length bytes at offset, when they lie wholly before limit.
std::optional<FileRange> RangeInFile(uint64_t offset, uint64_t length, int64_t limit);
// count items of item_size bytes each at offset, when they lie wholly before limit; the
// product is checked as well.
std::optional<FileRange> CountInFile(uint64_t offset, uint64_t count, uint64_t item_size,
                                     int64_t limit);
// The position base + relative, when it lies at or before limit.
std::optional<int64_t> PositionInFile(uint64_t base, uint64_t relative, int64_t limit);

// Why a read of a file ends before its size: "the file's size of <size> bytes claims more than
// <holders> hold; the bytes from <from> on are not read". holders names what holds its data
// ("the 4 chunks of its table"). Every reader of files whose size and data are stated apart
// (logical images) says so in these words where the read stops.
std::string SizeBeyondDataText(int64_t size, const std::string& holders, int64_t from);

}  // namespace ds
