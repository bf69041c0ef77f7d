#include "images/core/FileBounds.h"

#include "foundation/text/Format.h"

namespace ds {

std::optional<FileRange> RangeInFile(uint64_t offset, uint64_t length, int64_t limit) {
  if (limit < 0) return std::nullopt;
  const auto end = static_cast<uint64_t>(limit);
  if (offset > end || length > end - offset) return std::nullopt;
  return FileRange{static_cast<int64_t>(offset), static_cast<int64_t>(length)};
}

std::optional<FileRange> CountInFile(uint64_t offset, uint64_t count, uint64_t item_size,
                                     int64_t limit) {
  uint64_t length = 0;
  if (__builtin_mul_overflow(count, item_size, &length)) return std::nullopt;
  return RangeInFile(offset, length, limit);
}

std::optional<int64_t> PositionInFile(uint64_t base, uint64_t relative, int64_t limit) {
  const auto range = RangeInFile(base, relative, limit);
  if (!range) return std::nullopt;
  return range->End();
}

std::string SizeBeyondDataText(int64_t size, const std::string& holders, int64_t from) {
  return fmt::format(
      "the file's size of {} bytes claims more than {} hold; the bytes from {} on are not read",
      size, holders, from);
}

}  // namespace ds
