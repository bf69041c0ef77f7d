/*
 * Turns a sequence of write calls into compact JSON text held in one string, checking each call
 * against a stack of open containers. The top level acts as an implicit object: property names and
 * their values may stand there directly, or one object may stand there alone. BeginValue places
 * commas and consumes a pending name for every value, while WritePropertyName writes the name, its
 * colon and the comma before it. Strings pass through JsonQuote, which decodes with DecodeWtf8 and
 * escapes everything outside printable ASCII as UTF-16 code units.
 */
#include "entries/drivers/JsonWriter.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace ds {
namespace {

// The length of the well-formed sequence at text[i] (encoded surrogates allowed) and its code
// point; 0 when the bytes there are no such sequence.
size_t DecodeWtf8(std::string_view text, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = b(i);
  // Callers keep i below text.size(), so left is at least 1; it keeps each longer sequence from
  // reading past the end.
  const size_t left = text.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Leads 0xC0 and 0xC1 are refused, since they could only encode code points below 0x80.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && (b(i + 1) & 0xC0) == 0x80) {
    cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    // Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Surrogates 0xD800 to 0xDFFF pass;
    // overlong forms below 0x800 return 0.
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return cp >= 0x800 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
         (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // Overlong results below 0x10000 and results above 0x10FFFF return 0.
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

void AppendUnit(std::string& out, uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

}  // namespace

bool IsValidWtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = DecodeWtf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = DecodeWtf8(text, i, cp);
    if (n == 0) {  // not UTF-8: the byte itself
      AppendUnit(out, static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    i += n;
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      AppendUnit(out, 0xD800 + (v >> 10));
      AppendUnit(out, 0xDC00 + (v & 0x3FF));
    } else {
      // Code points up to 0xFFFF, lone surrogates included, take one escape.
      AppendUnit(out, cp);
    }
  }
  out += '"';
  return out;
}

// Called by every value-writing method: in an object it consumes the pending name, and in an array
// it puts a comma before each item but the first.
void JsonWriter::BeginValue() {
  Level& level = Current();
  switch (level.kind) {
    case Kind::kTop:
      // A value after a top-level name is that property's value and leaves the top open for more
      // names.
      if (level.after_name) {
        level.after_name = false;
        return;
      }
      // A bare value at the top only as the first and only token.
      if (level.has_items) throw EJsonWriterError("JSON writer: a second value at the top level");
      level.has_items = true;
      // Once set, WritePropertyName refuses any further name at the top.
      FTopHasBareValue = true;
      return;
    case Kind::kObject:
      if (!level.after_name) throw EJsonWriterError("JSON writer: a value without a property name");
      level.after_name = false;
      return;
    case Kind::kArray:
      if (level.has_items) FText += ',';
      level.has_items = true;
      return;
  }
}

// Refused inside an array, straight after another name, or at a top that already holds a bare
// object.
void JsonWriter::WritePropertyName(std::string_view name) {
  Level& level = Current();
  if (level.kind == Kind::kArray || level.after_name ||
      (level.kind == Kind::kTop && FTopHasBareValue)) {
    throw EJsonWriterError("JSON writer: a property name where none can stand");
  }
  if (level.has_items) FText += ',';
  level.has_items = true;
  level.after_name = true;
  FText += JsonQuote(name);
  FText += ':';
}

void JsonWriter::WriteStartObject() {
  BeginValue();
  // Only an object may stand alone at the top: anything else could not be wrapped in braces.
  FStack.push_back(Level{Kind::kObject});
  FText += '{';
}

void JsonWriter::WriteEndObject() {
  // A pending name also blocks the end, so an object never closes right after a colon.
  if (!InsideObject() || FStack.back().after_name) {
    throw EJsonWriterError("JSON writer: no object to end");
  }
  FStack.pop_back();
  FText += '}';
}

void JsonWriter::WriteStartArray() {
  // Checked before BeginValue, so a refused call leaves the text and state unchanged.
  if (Current().kind == Kind::kTop && !Current().after_name) {
    throw EJsonWriterError("JSON writer: an array at the top level");
  }
  BeginValue();
  FStack.push_back(Level{Kind::kArray});
  FText += '[';
}

void JsonWriter::WriteEndArray() {
  if (FStack.empty() || FStack.back().kind != Kind::kArray) {
    throw EJsonWriterError("JSON writer: no array to end");
  }
  FStack.pop_back();
  FText += ']';
}

namespace {
// At the top, a scalar may only be the value of a top-level name.
void CheckScalarPlace(bool top_without_name) {
  if (top_without_name) throw EJsonWriterError("JSON writer: a plain value at the top level");
}
}  // namespace

void JsonWriter::WriteValue(int64_t value) {
  CheckScalarPlace(Current().kind == Kind::kTop && !Current().after_name);
  BeginValue();
  FText += std::to_string(value);
}

void JsonWriter::WriteValue(uint64_t value) {
  CheckScalarPlace(Current().kind == Kind::kTop && !Current().after_name);
  BeginValue();
  FText += std::to_string(value);
}

void JsonWriter::WriteValue(double value) {
  // Checked first, so a NaN raises even where no value could stand.
  if (!std::isfinite(value)) throw EJsonWriterError("JSON writer: a number that is not finite");
  CheckScalarPlace(Current().kind == Kind::kTop && !Current().after_name);
  BeginValue();
  // fmt's default gives the shortest text that reads back as the same double, e.g. 0.1 as 0.1.
  FText += fmt::format("{}", value);
}

void JsonWriter::WriteValue(bool value) {
  CheckScalarPlace(Current().kind == Kind::kTop && !Current().after_name);
  BeginValue();
  FText += value ? "true" : "false";
}

void JsonWriter::WriteValue(std::string_view value) {
  CheckScalarPlace(Current().kind == Kind::kTop && !Current().after_name);
  BeginValue();
  FText += JsonQuote(value);
}

std::string JsonWriter::DateText(TDateTime value, bool utc) {
  if (!std::isfinite(value)) return {};
  if (utc) {
    // Local to UTC by the offset in force now: the offset UTC-to-local gives, taken back.
    value -= UTCToLocalDateTime(value) - value;
  }
  std::string text = DateTimeToISOStr(value);
  // Without utc the trailing Z is dropped, so the text carries no zone.
  if (!utc && !text.empty() && text.back() == 'Z') text.pop_back();
  return text;
}

void JsonWriter::WriteDate(TDateTime value, bool utc) {
  const std::string text = DateText(value, utc);
  if (text.empty()) throw EJsonWriterError("JSON writer: a date outside the years 1 to 9999");
  WriteValue(std::string_view(text));
}

}  // namespace ds
