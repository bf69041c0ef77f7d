#include "images/ufd/UFDMetadata.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace ds {

const UFDTimes* UFDTimeTable::Find(std::string_view name) const {
  const auto it = FItems.find(name);
  return it == FItems.end() ? nullptr : &it->second;
}

// Builds the table from the parser's events. Depth 1 is the top map, whose keys are the file
// names; depth 2 the map of one file, whose integer members are its times.
class UFDMetadataBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Scalar(std::nullopt); }
  bool boolean(bool /*value*/) { return Scalar(std::nullopt); }
  bool number_integer(json::number_integer_t value) { return Scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Scalar(std::nullopt);
    }
    return Scalar(static_cast<int64_t>(value));
  }
  bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) {
    return Scalar(std::nullopt);
  }
  bool string(json::string_t& /*value*/) { return Scalar(std::nullopt); }
  bool binary(json::binary_t& /*value*/) { return Scalar(std::nullopt); }

  bool start_object(std::size_t /*count*/) { return Open(true); }
  bool start_array(std::size_t /*count*/) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& value) {
    if (FDepth == 1 && FTopIsMap) {
      FName = std::move(value);
    } else if (FDepth == 2 && FInItem) {
      FMember = std::move(value);
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  UFDTimeTable TakeTable() { return std::move(FTable); }

 private:
  bool Open(bool is_map) {
    if (FDepth >= kMaxUFDMetadataDepth) return false;
    if (FDepth == 0) {
      FTopIsMap = is_map;
    } else if (FDepth == 1 && FTopIsMap) {
      FInItem = is_map;
      FTimes = UFDTimes{};
      FMember.clear();
    }
    ++FDepth;
    return true;
  }

  bool Close() {
    --FDepth;
    if (FDepth == 1 && FTopIsMap) {
      // A file whose value is no map is named all the same, without times.
      FTable.FItems.insert_or_assign(std::move(FName), FInItem ? FTimes : UFDTimes{});
      FName.clear();
      FInItem = false;
    }
    return true;
  }

  bool Scalar(std::optional<int64_t> value) {
    if (FDepth == 1 && FTopIsMap) {
      FTable.FItems.insert_or_assign(std::move(FName), UFDTimes{});
      FName.clear();
    } else if (FDepth == 2 && FInItem && value) {
      if (FMember == "mtime") {
        FTimes.mtime = value;
      } else if (FMember == "ctime") {
        FTimes.ctime = value;
      } else if (FMember == "btime") {
        FTimes.btime = value;
      } else if (FMember == "atime") {
        FTimes.atime = value;
      }
    }
    return true;
  }

  UFDTimeTable FTable;
  int32_t FDepth = 0;
  bool FTopIsMap = false;
  bool FInItem = false;  // the value at depth 2 is a file's map
  std::string FName;     // the file name whose value is being read
  std::string FMember;   // the member name of the file's map being read
  UFDTimes FTimes;
};

std::optional<UFDTimeTable> ParseUFDMetadata(std::span<const uint8_t> bytes) {
  UFDMetadataBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                   nlohmann::json::input_format_t::msgpack, true)) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return builder.TakeTable();
}

}  // namespace ds
