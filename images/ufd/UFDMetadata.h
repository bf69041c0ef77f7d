#pragma once
// UFDMetadata: the time stamps a UFD extraction keeps beside its files, in a MessagePack
// document ("metadata<N>/metadata.msgpack"): file path below "filesystem<N>" to "mtime",
// "ctime", "btime", "atime" (nanoseconds since 1970, UTC). A table is written once and then
// only read, from any number of threads.
//   std::optional<UFDTimeTable> table = ParseUFDMetadata(bytes);
//   if (table) if (const UFDTimes* t = table->Find("DCIM/a.jpg"); t && t->mtime) ...
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ds {

// The deepest nesting of maps and arrays a metadata document may have.
inline constexpr int32_t kMaxUFDMetadataDepth = 64;
// The largest metadata document read, in bytes; a larger one is skipped.
inline constexpr int64_t kMaxUFDMetadataBytes = int64_t{512} << 20;

// The times of one file; a member the document does not hold is empty.
struct UFDTimes {
  std::optional<int64_t> mtime;  // modified
  std::optional<int64_t> ctime;  // record modified
  std::optional<int64_t> btime;  // created
  std::optional<int64_t> atime;  // accessed
};

class UFDTimeTable {
 public:
  // The times stored under exactly that name (letter case counts); null when none.
  const UFDTimes* Find(std::string_view name) const;
  size_t Count() const { return FItems.size(); }

 private:
  friend class UFDMetadataBuilder;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, UFDTimes, Hash, std::equal_to<>> FItems;
};

// The document is parsed by nlohmann-json's MessagePack reader into this table only: other
// members and values are skipped, nesting deeper than kMaxUFDMetadataDepth ends the parse. A
// table is written once and then only read, from any number of threads.
//
// The table of a MessagePack document; nullopt when the bytes are no complete MessagePack
// value or nest too deep. A document whose top value is no map gives an empty table. A name
// given twice keeps the times of its last map; a time that is no integer, or an unsigned one
// beyond 2^63 - 1, is left empty.
std::optional<UFDTimeTable> ParseUFDMetadata(std::span<const uint8_t> bytes);

}  // namespace ds
