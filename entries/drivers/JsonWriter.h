#pragma once
// JsonWriter: a small streaming JSON writer for the property-tree export: compact text, commas
// and colons put in, always valid JSON (a sequence that cannot form JSON raises
// EJsonWriterError). One writer is used by one thread at a time.
//   JsonWriter w;
//   w.WritePropertyName("size"); w.WriteValue(int64_t{10});
//   w.Text();                                   // "size":10
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/system/Utils.h"

namespace ds {

class EJsonWriterError : public Exception {
 public:
  using Exception::Exception;
};

// True when text is UTF-8 in which encoded surrogates (the way the framework carries lone
// UTF-16 surrogates) are allowed.
bool IsValidWtf8(std::string_view text);
// text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

// Strings are written with every character outside printable ASCII as \u escapes of its
// UTF-16 code units (a lone surrogate carried in the text becomes its own escape); bytes that
// are no UTF-8 at all are written as \u00XX of the byte, so the output is always valid JSON.
// One writer is used by one thread at a time.
class JsonWriter {
 public:
  void WritePropertyName(std::string_view name);
  void WriteStartObject();
  void WriteEndObject();
  void WriteStartArray();
  void WriteEndArray();
  void WriteValue(int64_t value);
  void WriteValue(uint64_t value);
  // A finite number; raises for infinities and NaN, which JSON cannot hold.
  void WriteValue(double value);
  void WriteValue(bool value);
  void WriteValue(std::string_view value);
  // ISO 8601 text of the date-time: turned from local time to UTC (ending in "Z") when utc,
  // else local time without a zone. Raises for a date outside the years 1 to 9999.
  void WriteDate(TDateTime value, bool utc);
  // The text WriteDate writes; empty for a date outside the years 1 to 9999 (or not finite).
  static std::string DateText(TDateTime value, bool utc);

  // True when the innermost open container is an object.
  bool InsideObject() const { return !FStack.empty() && FStack.back().kind == Kind::kObject; }
  const std::string& Text() const { return FText; }

 private:
  enum class Kind { kTop, kObject, kArray };
  struct Level {
    Kind kind;
    bool has_items = false;
    bool after_name = false;  // a property name waits for its value
  };
  // Before a value (scalar or container start): commas, and the checks.
  void BeginValue();
  Level& Current() { return FStack.empty() ? FTop : FStack.back(); }

  std::string FText;
  std::vector<Level> FStack;
  Level FTop{Kind::kTop};
  bool FTopHasBareValue = false;  // the top level holds a value without a name
};

}  // namespace ds
