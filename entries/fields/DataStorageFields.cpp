/*
 * Describes typed fields of data entries and turns their values into text, comparisons and stream
 * contents. TDataStoreField is the base class: its typed readers and writers raise until a
 * subclass overrides them, and its PlainStr uses a static per-type table of text forms to choose
 * between a format function, a format string and plain text. TDataEntryField reads values through
 * one getter held in a variant, checked against the field type, and writes only through a few
 * matching setters. TDataStoreFields is a locked collection indexed by upper-cased name; it owns
 * the fields it creates, holds shared metadata fields without owning them, and asks the global
 * metadata table when a lookup finds nothing locally. The free functions at the end turn variants
 * and error codes into display text.
 */
#include "entries/fields/DataStorageFields.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "entries/data/DataEntry.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Base64.h"
#include "foundation/text/GuidText.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// Maps only a–z to A–Z. Every other byte, including UTF-8 lead and trail bytes, passes through
// unchanged, so the helpers built on it ignore case for ASCII letters only.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when the lengths match and each pair of bytes is equal after AsciiUpper. For example,
// "Name" and "NAME" match, but two non-ASCII letters that differ only in case do not.
bool SameAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Orders by unsigned byte value after lowering ASCII letters, so '_' (below 'a') sorts before any
// letter. When one text is a prefix of the other, the shorter one comes first: "ab" against "ABC"
// gives -1.
int32_t CompareAsciiIgnoreCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<uint8_t>(AsciiLower(a[i]));
    const auto cb = static_cast<uint8_t>(AsciiLower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Needs only operator< on T; the values are equal when neither is less than the other.
template <typename T>
int32_t ThreeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Equal within the resolution of the type: the larger of resolution and resolution times the
// smaller magnitude. NaN sorts after every number and equals NaN, so the order stays total.
int32_t CompareTolerant(long double a, long double b, long double resolution) {
  // NaN is handled first because every ordered comparison with NaN is false and would otherwise
  // fall through to return 1.
  const bool nan_a = std::isnan(a);
  const bool nan_b = std::isnan(b);
  if (nan_a || nan_b) return nan_a == nan_b ? 0 : (nan_a ? 1 : -1);
  if (a == b) return 0;
  // The floor of one resolution keeps values near zero comparable. With the single resolution
  // 1e-4, comparing 1000 and 1000.05 gives epsilon = max(1000*1e-4, 1e-4) = 0.1, so they are
  // equal; comparing 0 and 0.00005 gives epsilon 1e-4, so they are equal too.
  const long double epsilon =
      std::max(std::min(std::fabs(a), std::fabs(b)) * resolution, resolution);
  if (std::fabs(a - b) <= epsilon) return 0;
  return a < b ? -1 : 1;
}

// These are the resolutions Compare passes to CompareTolerant: 1e-4 for single, 1e-12 for double
// and for all date types, and 1e-16 for extended.
constexpr long double kSingleResolution = 1e-7L * 1000;
constexpr long double kDoubleResolution = 1e-15L * 1000;
constexpr long double kExtendedResolution = 1e-19L * 1000;

// Two nulls count as the same class and are related; a single null is related to nothing.
// CreateField and FindFieldForClass use this to decide whether two fields with the same name
// belong to one class line.
bool RelatedClasses(const ClassInfo* a, const ClassInfo* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->InheritsFrom(*b) || b->InheritsFrom(*a);
}

Variant ByteArrayVariant(const TBytes& bytes) {
  // The bounds are 0..size-1 with one element per byte, so an empty input gives an array with
  // bounds 0..-1.
  Variant array = Variant::Array(kVarByte, 0, static_cast<int32_t>(bytes.size()) - 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    array.SetElement(static_cast<int32_t>(i), Variant(bytes[i]));
  }
  return array;
}

// The bytes of a byte-array variant; nullopt for any other value.
std::optional<TBytes> VariantBytes(const Variant& value) {
  // Elements are read from the variant's own low bound to its high bound, so arrays that do not
  // start at 0 are accepted too.
  if (!value.IsArray() || (value.VarType() & kVarTypeMask) != kVarByte) return std::nullopt;
  TBytes bytes;
  bytes.reserve(static_cast<size_t>(value.ArrayCount()));
  for (int32_t i = value.ArrayLowBound(); i <= value.ArrayHighBound(); ++i) {
    bytes.push_back(static_cast<uint8_t>(value.GetElement(i).ToInt64()));
  }
  return bytes;
}

// Bytes as text by a format name: Base32, Base64 (broken into lines or not), lower-case hex.
std::string BytesByFormat(std::span<const uint8_t> bytes, std::string_view format,
                          bool base64_lines) {
  // Format names match without regard to case, so "%x64" also selects Base64. Any other name,
  // "%XNS" included, gives hex.
  if (SameAsciiIgnoreCase(format, "%X32")) return BytesToBase32(bytes);
  if (SameAsciiIgnoreCase(format, "%X64")) return BytesToBase64(bytes, base64_lines);
  return BytesToHex(bytes);
}

// The 100-ns count since 1601 of a date-time; nullopt when it has none.
std::optional<int64_t> FileTimeCount(TDateTime value) {
  try {
    // An EIntOverflow from DateTimeToFileTimeValue and a count above INT64_MAX both become
    // nullopt. Callers show that result as "Bad" or as 0.
    const uint64_t count = DateTimeToFileTimeValue(value);
    return count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::nullopt
               : std::optional<int64_t>(static_cast<int64_t>(count));
  } catch (const EIntOverflow&) {
    return std::nullopt;
  }
}

// A date-time as text in a format; "Bad" for a value that is no valid date-time.
std::string DateTimeText(std::string_view format, TDateTime value) {
  // Finiteness is checked before decoding, so NaN or infinity never reaches FormatDateTime.
  if (!std::isfinite(value) || !DecodeDateTime(value)) return "Bad";
  return FormatDateTime(format, value);
}

// The name an object shows: the entry name of a data entry, else its class name.
std::string ObjectName(TObject* object) {
  // dynamic_cast picks the entry name only for data entries; any other object shows its class
  // name.
  if (auto* entry = dynamic_cast<TDataEntry*>(object)) return entry->EntryName();
  return std::string(object->ClassName());
}

// A date as a format function's value; nullopt for a date of 0, which has no text.
std::optional<Variant> DateArgument(TDateTime value) {
  // Exactly 0 means "no date" here, so a date of 0 never reaches a format function.
  if (value == 0) return std::nullopt;
  return Variant::Date(value);
}

// A date in format; empty for a date of 0.
std::string DateText(TDateTime value, std::string_view format) {
  return value == 0 ? std::string() : DateTimeText(format, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Field types

TFieldTypeDefaults FieldTypeDefaults(TDataStorageFieldType type, const FormatSettings& settings) {
  // This is room for a date, one separator and a time. For example, a short date format
  // "dd.mm.yyyy" (10 units) and a long time format "hh:nn:ss" (8 units) give 19. Lengths are
  // counted in UTF-16 units.
  const auto date_time_size = static_cast<int32_t>(Utf16Length(settings.short_date_format) + 1 +
                                                   Utf16Length(settings.long_time_format));
  // Each case yields the format, the width and the size, in that order. Types not listed, such as
  // ftUnknown, ftWord, ftSmallint and ftShortint, get an empty format, width 200 and size 0.
  switch (type) {
    case ftBoolean:
      return {"[NO|YES]", 40, 3};
    case ftBytes:
    case ftVarBytes:
      return {"0x%x", 200, 255};
    case ftByte:
      return {"0x%x", 40, 16};
    case ftLongWord:
    case ftInteger:
    case ftLargeInt:
    case ftFlagInteger:
    case ftUint64:
      return {"%d", 100, 16};
    case ftString:
    case ftUTF8String:
    case ftObject:
      return {"%s", 200, 255};
    case ftSingle:
      return {"%2.2n", 100, 16};
    case ftFloat:
      return {"%2.4n", 100, 16};
    case ftExtended:
      return {"%2.6n", 100, 16};
    case ftDateTime:
    case ftPLDateTime:
      // Date-times use the format "c" and the combined size computed above. A time or a date alone
      // takes its format and its size from the matching settings format.
      return {"c", 135, date_time_size};
    case ftTime:
      return {std::string(settings.long_time_format), 100,
              static_cast<int32_t>(Utf16Length(settings.long_time_format))};
    case ftDate:
      return {std::string(settings.short_date_format), 100,
              static_cast<int32_t>(Utf16Length(settings.short_date_format))};
    case ftGuid:
      return {"%s", 135, 38};
    case ftGraphic:
    case ftStream:
      return {"", 100, 0};
    case ftVariant:
    case ftVariantArray:
    case ftIntegerArray:
    case ftSingleArray:
      return {"", 50, 0};
    default:
      return {"", 200, 0};
  }
}

std::string_view FieldTypeName(TDataStorageFieldType type) {
  // The table is indexed by the enum value, so its order must follow the declaration of
  // TDataStorageFieldType.
  static constexpr std::string_view kNames[kFieldTypeCount] = {
      "ftUnknown",  "ftBoolean",  "ftBytes",        "ftByte",         "ftVarBytes",
      "ftWord",     "ftLongWord", "ftSmallint",     "ftShortint",     "ftInteger",
      "ftLargeInt", "ftString",   "ftUTF8String",   "ftSingle",       "ftFloat",
      "ftExtended", "ftDateTime", "ftTime",         "ftDate",         "ftGuid",
      "ftGraphic",  "ftObject",   "ftStream",       "ftPLDateTime",   "ftFlagInteger",
      "ftUint64",   "ftVariant",  "ftVariantArray", "ftIntegerArray", "ftSingleArray"};
  // Any value at or past kFieldTypeCount yields "ftUnknown" instead of reading past the table.
  return type < kFieldTypeCount ? kNames[type] : kNames[0];
}

TDataStorageFieldType ConvertLegacyFieldType(uint8_t code) {
  // Maps stored one-byte codes to field types. Any code not listed, such as 0 or 7, gives
  // ftUnknown.
  switch (code) {
    case 1:
      return ftString;
    case 2:
      return ftSmallint;
    case 3:
      return ftInteger;
    case 4:
      return ftWord;
    case 5:
      return ftBoolean;
    case 6:
      return ftFloat;
    case 9:
      return ftDate;
    case 10:
      return ftTime;
    case 11:
      return ftDateTime;
    case 12:
      return ftBytes;
    case 13:
      return ftVarBytes;
    case 17:
      return ftGraphic;
    case 25:
      return ftLargeInt;
    case 32:
      return ftGuid;
    case 42:
      return ftLongWord;
    case 43:
      return ftShortint;
    case 44:
      return ftByte;
    case 45:
      return ftExtended;
    case 48:
      return ftStream;
    case 50:
      return ftObject;
    case 51:
      return ftSingle;
    default:
      return ftUnknown;
  }
}

int32_t CompareBytesPrefix(std::span<const uint8_t> L, std::span<const uint8_t> R) {
  // An empty side sorts first, and two empty sides are equal. Otherwise only the common prefix is
  // compared, so {1,2} and {1,2,3} compare equal.
  if (L.empty() || R.empty()) return L.empty() == R.empty() ? 0 : (L.empty() ? -1 : 1);
  const size_t n = std::min(L.size(), R.size());
  for (size_t i = 0; i < n; ++i) {
    if (L[i] != R[i]) return L[i] < R[i] ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// TDataStoreField

TDataStoreField::TDataStoreField() { HiddenSetFieldType(ftUnknown); }

bool TDataStoreField::IsArrayType() const {
  // Only the integer and single array types count here; ftVariantArray does not.
  return FFieldType == ftIntegerArray || FFieldType == ftSingleArray;
}

void TDataStoreField::HiddenSetFieldType(TDataStorageFieldType value) {
  // Resets the format, width and size to the type's defaults and discards any custom format set
  // earlier. A custom format must therefore be set after the type.
  FFieldType = value;
  TFieldTypeDefaults defaults = FieldTypeDefaults(value);
  FFormatStr = std::move(defaults.format);
  FWidth = defaults.width;
  FSize = defaults.size;
}

std::string TDataStoreField::FieldDescription() const {
  // For example: Field "Size" (ftInteger).
  return "Field \"" + FFieldName + "\" (" + std::string(FieldTypeName(FFieldType)) + ")";
}

void TDataStoreField::RaiseWrongType(std::string_view what) const {
  throw EFieldWrongType(FieldDescription() + ": " + std::string(what));
}

std::string TDataStoreField::FormatValue(std::string_view FormatStr,
                                         std::initializer_list<FormatArg> args) const {
  try {
    // Conversion errors are rethrown as EDataStoreFieldError with this field's description in
    // front, so a bad format names the field it came from.
    return FormatChecked(FormatStr, args);
  } catch (const EConvertError& error) {
    throw EDataStoreFieldError(FieldDescription() + ": " + error.what());
  }
}

// Every typed reader, writer, stream method, Clear and IsNull of the base class raises
// EAbstractError. A subclass overrides the ones its storage supports.
uint8_t TDataStoreField::ValueAsByte(TDataEntry*) { throw EAbstractError(); }
TBytes TDataStoreField::ValueAsBytes(TDataEntry*) { throw EAbstractError(); }
bool TDataStoreField::ValueAsBoolean(TDataEntry*) { throw EAbstractError(); }
TGUID TDataStoreField::ValueAsGuid(TDataEntry*) { throw EAbstractError(); }
std::string TDataStoreField::ValueAsString(TDataEntry*) { throw EAbstractError(); }
std::string TDataStoreField::ValueAsUTF8String(TDataEntry*) { throw EAbstractError(); }
int32_t TDataStoreField::ValueAsInteger(TDataEntry*) { throw EAbstractError(); }
int64_t TDataStoreField::ValueAsInt64(TDataEntry*) { throw EAbstractError(); }
uint64_t TDataStoreField::ValueAsUInt64(TDataEntry*) { throw EAbstractError(); }
uint32_t TDataStoreField::ValueAsCardinal(TDataEntry*) { throw EAbstractError(); }
long double TDataStoreField::ValueAsExtended(TDataEntry*) { throw EAbstractError(); }
double TDataStoreField::ValueAsDouble(TDataEntry*) { throw EAbstractError(); }
float TDataStoreField::ValueAsSingle(TDataEntry*) { throw EAbstractError(); }
TDateTime TDataStoreField::ValueAsDateTime(TDataEntry*) { throw EAbstractError(); }
TPLDateTime TDataStoreField::ValueAsPLDateTime(TDataEntry*) { throw EAbstractError(); }
TDateTime TDataStoreField::ValueAsDate(TDataEntry*) { throw EAbstractError(); }
TDateTime TDataStoreField::ValueAsTime(TDataEntry*) { throw EAbstractError(); }
TObject* TDataStoreField::ValueAsObject(TDataEntry*, bool) { throw EAbstractError(); }
Variant TDataStoreField::ValueAsVariant(TDataEntry*) { throw EAbstractError(); }
int32_t TDataStoreField::ValueAsIntegerArray(TDataEntry*, int32_t) { throw EAbstractError(); }
float TDataStoreField::ValueAsSingleArray(TDataEntry*, int32_t) { throw EAbstractError(); }
Variant TDataStoreField::ValueAsVariantArray(TDataEntry*, int32_t) { throw EAbstractError(); }
void TDataStoreField::SetAsByte(TDataEntry*, uint8_t) { throw EAbstractError(); }
void TDataStoreField::SetAsBytes(TDataEntry*, std::span<const uint8_t>) { throw EAbstractError(); }
void TDataStoreField::SetAsBoolean(TDataEntry*, bool) { throw EAbstractError(); }
void TDataStoreField::SetAsGuid(TDataEntry*, const TGUID&) { throw EAbstractError(); }
void TDataStoreField::SetAsString(TDataEntry*, const std::string&) { throw EAbstractError(); }
void TDataStoreField::SetAsUTF8String(TDataEntry*, const std::string&) { throw EAbstractError(); }
void TDataStoreField::SetAsInteger(TDataEntry*, int32_t) { throw EAbstractError(); }
void TDataStoreField::SetAsInt64(TDataEntry*, int64_t) { throw EAbstractError(); }
void TDataStoreField::SetAsUInt64(TDataEntry*, uint64_t) { throw EAbstractError(); }
void TDataStoreField::SetAsCardinal(TDataEntry*, uint32_t) { throw EAbstractError(); }
void TDataStoreField::SetAsExtended(TDataEntry*, long double) { throw EAbstractError(); }
void TDataStoreField::SetAsDouble(TDataEntry*, double) { throw EAbstractError(); }
void TDataStoreField::SetAsSingle(TDataEntry*, float) { throw EAbstractError(); }
void TDataStoreField::SetAsDateTime(TDataEntry*, TDateTime) { throw EAbstractError(); }
void TDataStoreField::SetAsPLDateTime(TDataEntry*, TPLDateTime) { throw EAbstractError(); }
void TDataStoreField::SetAsDate(TDataEntry*, TDateTime) { throw EAbstractError(); }
void TDataStoreField::SetAsTime(TDataEntry*, TDateTime) { throw EAbstractError(); }
void TDataStoreField::SetAsVariant(TDataEntry*, const Variant&) { throw EAbstractError(); }
void TDataStoreField::SetAsObject(TDataEntry*, TObject*, bool) { throw EAbstractError(); }
uint32_t TDataStoreField::WriteValueFromStream(TDataEntry*, TStream&) { throw EAbstractError(); }
uint32_t TDataStoreField::ReadValueToStream(TDataEntry*, TStream&) { throw EAbstractError(); }
void TDataStoreField::Clear(TDataEntry*) { throw EAbstractError(); }
bool TDataStoreField::IsNull(TDataEntry*) { throw EAbstractError(); }
void TDataStoreField::SetIntegerArray(TDataEntry*, std::span<const int32_t>) {
  throw EAbstractError();
}
void TDataStoreField::SetSingleArray(TDataEntry*, std::span<const float>) {
  throw EAbstractError();
}

// RaiseWrongType always throws, so these raw text readers never return in the base class.
// TDataEntryField overrides them with its getters.
std::string TDataStoreField::StringValue(TDataEntry*) { RaiseWrongType("has no text value"); }
std::string TDataStoreField::UTF8StringValue(TDataEntry*) { RaiseWrongType("has no text value"); }

std::string TDataStoreField::ValueAsStr(TDataEntry* Entry, std::string_view FormatStr) {
  std::string text = PlainStr(Entry, FormatStr);
  // Only non-empty text is masked, so a null or empty value still shows as empty and can be told
  // apart from a masked one.
  if (FMasked && !text.empty()) return std::string(kMaskedText);
  return text;
}

std::string TDataStoreField::ValueAsUTF8Str(TDataEntry* Entry, std::string_view FormatStr) {
  std::string text = PlainUTF8Str(Entry, FormatStr);
  if (FMasked && !text.empty()) return std::string(kMaskedText);
  return text;
}

// How each field type becomes text: the value a format function is given (nullopt: the
// text is empty, as for a date of 0), the text for a format and the text without one. A
// missing form: the type has none (a format function or a format raises; without a format
// the text is empty). A variant shows its value one way, whatever the field's function.
struct TDataStoreField::TextForms {
  // Builds the value handed to FFormatFunct. A result of nullopt makes PlainStr return empty text
  // without calling the function.
  std::optional<Variant> (*argument)(TDataStoreField&, TDataEntry*) = nullptr;
  // Used when a non-empty format string is given.
  std::string (*formatted)(TDataStoreField&, TDataEntry*, const std::string&) = nullptr;
  // Used when no format is given.
  std::string (*plain)(TDataStoreField&, TDataEntry*) = nullptr;
  // When false, PlainStr skips FFormatFunct for this type even when one is set.
  bool uses_function = true;
};

const TDataStoreField::TextForms& TDataStoreField::TextFormsOf(TDataStorageFieldType type) {
  using F = TDataStoreField;
  using E = TDataEntry*;
  // Built once, on first use, by the lambda; C++ initialises a function-local static only once
  // even if threads race to it. Types given no entry keep all their forms null.
  static const std::array<TextForms, kFieldTypeCount> kTable = [] {
    std::array<TextForms, kFieldTypeCount> t{};
    t[ftString] = {
        .argument = [](F& f, E e) -> std::optional<Variant> { return Variant(f.StringValue(e)); },
        .formatted =
            [](F& f, E e, const std::string& format) {
              std::string text = f.StringValue(e);
              // The default format "%s" is skipped, since it would return the text unchanged. Any
              // other format gets the raw text as its only argument.
              return format != "%s" ? f.FormatValue(format, {text}) : text;
            },
        .plain = [](F& f, E e) { return f.StringValue(e); }};
    t[ftUTF8String] = {.argument = [](F& f, E e) -> std::optional<Variant> {
                         return Variant(f.UTF8StringValue(e));
                       },
                       .formatted =
                           [](F& f, E e, const std::string& format) {
                             // UTF-8 text always passes through FormatValue, "%s" included.
                             return f.FormatValue(format, {f.UTF8StringValue(e)});
                           },
                       .plain = [](F& f, E e) { return f.UTF8StringValue(e); }};
    t[ftGuid] = {
        .argument = [](F& f, E e) -> std::optional<Variant> {
          // A GUID ignores the format: every form gives GUIDToString of the value.
          return Variant(GUIDToString(f.ValueAsGuid(e)));
        },
        .formatted = [](F& f, E e, const std::string&) { return GUIDToString(f.ValueAsGuid(e)); },
        .plain = [](F& f, E e) { return GUIDToString(f.ValueAsGuid(e)); }};
    // A variant has no argument form, and uses_function is false, so PlainStr never takes the
    // format-function branch that would raise for it. Both remaining forms give the same display
    // text.
    t[ftVariant] = {
        .formatted = [](F& f, E e,
                        const std::string&) { return VariantToDisplayText(f.ValueAsVariant(e)); },
        .plain = [](F& f, E e) { return VariantToDisplayText(f.ValueAsVariant(e)); },
        .uses_function = false};
    t[ftBoolean] = {
        .argument = [](F& f, E e) -> std::optional<Variant> {
          return Variant(f.ValueAsBoolean(e));
        },
        .formatted =
            [](F& f, E e, const std::string& format) {
              // The format, such as the default "[NO|YES]", goes to BoolToDisplayStr. The plain
              // form shows true as "-1" and false as "0".
              return BoolToDisplayStr(format, f.ValueAsBoolean(e));
            },
        .plain = [](F& f, E e) -> std::string { return f.ValueAsBoolean(e) ? "-1" : "0"; }};
    // This argument form is shared by both byte types: the bytes become a variant byte array for
    // the format function.
    const auto bytes_argument = [](F& f, E e) -> std::optional<Variant> {
      return ByteArrayVariant(f.ValueAsBytes(e));
    };
    t[ftBytes] = {.argument = bytes_argument,
                  .formatted =
                      [](F& f, E e, const std::string& format) {
                        const TBytes bytes = f.ValueAsBytes(e);
                        // Only "%X32", "%X64" and "%XNS" (in any case) avoid spaced hex. The first
                        // two give Base32 or Base64 with line breaks, and "%XNS" falls through
                        // BytesByFormat to unspaced hex. Any other format, including the default
                        // "0x%x", gives spaced hex.
                        if (SameAsciiIgnoreCase(format, "%X32") ||
                            SameAsciiIgnoreCase(format, "%X64") ||
                            SameAsciiIgnoreCase(format, "%XNS")) {
                          return BytesByFormat(bytes, format, true);
                        }
                        return BytesToSpacedHex(bytes);
                      },
                  .plain = [](F& f, E e) { return BytesToSpacedHex(f.ValueAsBytes(e)); }};
    t[ftVarBytes] = {
        .argument = bytes_argument,
        .formatted = [](F& f, E e, const std::string&) { return BytesToHex(f.ValueAsBytes(e)); },
        .plain = [](F& f, E e) { return BytesToHex(f.ValueAsBytes(e)); }};
    // A byte has no text of its own without a format.
    t[ftByte] = {
        .argument = [](F& f, E e) -> std::optional<Variant> { return Variant(f.ValueAsInt64(e)); },
        .formatted =
            [](F& f, E e, const std::string& format) {
              // The value is read through ValueAsInt64, so the format always receives a 64-bit
              // integer, whatever width is stored.
              return f.FormatValue(format, {f.ValueAsInt64(e)});
            }};
    // The integer types copy the byte forms and add decimal plain text. ftWord, ftSmallint and
    // ftShortint get no entry, so they raise when a format is given and show empty text when none
    // is.
    for (const TDataStorageFieldType each : {ftLongWord, ftInteger, ftLargeInt, ftFlagInteger}) {
      t[each] = t[ftByte];
      t[each].plain = [](F& f, E e) { return std::to_string(f.ValueAsInt64(e)); };
    }
    // The value is read as unsigned 64-bit, so values above INT64_MAX reach the format and
    // to_string without turning negative.
    t[ftUint64] = {
        .argument = [](F& f, E e) -> std::optional<Variant> { return Variant(f.ValueAsUInt64(e)); },
        .formatted =
            [](F& f, E e, const std::string& format) {
              return f.FormatValue(format, {f.ValueAsUInt64(e)});
            },
        .plain = [](F& f, E e) { return std::to_string(f.ValueAsUInt64(e)); }};
    // All three float types read through ValueAsExtended. The format function and the plain form
    // get the value narrowed to double, while a format string gets the full long double.
    for (const TDataStorageFieldType each : {ftSingle, ftFloat, ftExtended}) {
      t[each] = {.argument = [](F& f, E e) -> std::optional<Variant> {
                   return Variant(static_cast<double>(f.ValueAsExtended(e)));
                 },
                 .formatted =
                     [](F& f, E e, const std::string& format) {
                       return f.FormatValue(format, {f.ValueAsExtended(e)});
                     },
                 .plain =
                     [](F& f, E e) {
                       return FormatGeneralFloat(static_cast<double>(f.ValueAsExtended(e)));
                     }};
    }
    // Dates: a date of 0 has no text; a date and time counts FILETIME ticks for "%n".
    t[ftDateTime] = {.argument = [](F& f, E e) { return DateArgument(f.ValueAsDateTime(e)); },
                     .formatted = [](F& f, E e, const std::string& format) -> std::string {
                       const TDateTime date_time = f.ValueAsDateTime(e);
                       // Only "%n" yields the FILETIME count: a date of 0 stays "0", and a date
                       // whose count overflows shows "Bad". Any other format goes to DateText,
                       // which gives empty text for 0.
                       if (!SameAsciiIgnoreCase(format, "%n")) return DateText(date_time, format);
                       if (date_time == 0) return "0";
                       const std::optional<int64_t> count = FileTimeCount(date_time);
                       return count ? std::to_string(*count) : "Bad";
                     },
                     .plain = [](F& f, E e) { return DateText(f.ValueAsDateTime(e), "c"); }};
    t[ftTime] = {
        .argument = [](F& f, E e) { return DateArgument(f.ValueAsTime(e)); },
        .formatted = [](F& f, E e,
                        const std::string& format) { return DateText(f.ValueAsTime(e), format); },
        .plain = [](F& f, E e) { return DateText(f.ValueAsTime(e), "c"); }};
    t[ftDate] = {
        .argument = [](F& f, E e) { return DateArgument(f.ValueAsDate(e)); },
        .formatted = [](F& f, E e,
                        const std::string& format) { return DateText(f.ValueAsDate(e), format); },
        .plain = [](F& f, E e) { return DateText(f.ValueAsDate(e), "c"); }};
    t[ftObject] = {.argument = [](F& f, E e) -> std::optional<Variant> {
                     // The format function receives the object's address as a 64-bit integer. The
                     // object is fetched with Lock set to false.
                     return Variant(static_cast<int64_t>(
                         reinterpret_cast<uintptr_t>(f.ValueAsObject(e, false))));
                   },
                   .formatted = [](F& f, E e, const std::string& format) -> std::string {
                     TObject* object = f.ValueAsObject(e, false);
                     // A null object gives empty text, and the format is not applied.
                     if (object == nullptr) return {};
                     return f.FormatValue(format, {ObjectName(object)});
                   },
                   .plain = [](F& f, E e) -> std::string {
                     TObject* object = f.ValueAsObject(e, false);
                     return object == nullptr ? std::string() : ObjectName(object);
                   }};
    return t;
  }();
  // An out-of-range type uses the ftUnknown entry, whose forms are all null.
  return type < kFieldTypeCount ? kTable[type] : kTable[ftUnknown];
}

std::string TDataStoreField::CallFormatFunction(const Variant& value, const std::string& format) {
  // A format function's own format mismatch names this field, as FormatValue does.
  try {
    return FFormatFunct(value, format);
  } catch (const EConvertError& error) {
    throw EDataStoreFieldError(FieldDescription() + ": " + error.what());
  }
}

std::string TDataStoreField::PlainStr(TDataEntry* Entry, std::string_view FormatStr) {
  // The order matters. A null value gives empty text first; then an error code; then the format
  // function; then the format string; and last the plain form.
  if (IsNull(Entry)) return {};
  if (const int32_t code = ValueAsError(Entry); code != 0) {
    // A non-zero error code replaces the value. FErrorFunct turns it into text when set; otherwise
    // code 5, for example, shows as "!ERROR! = 5".
    if (FErrorFunct != nullptr) return FErrorFunct(code);
    return "!ERROR! = " + std::to_string(code);
  }
  const TextForms& forms = TextFormsOf(FFieldType);
  const std::string format(FormatStr);
  // FFormatFunct takes precedence over the format string for every type except ftVariant.
  if (FFormatFunct != nullptr && forms.uses_function) {
    // A type with no argument form, such as ftWord or ftStream, raises instead of passing nothing
    // to the function.
    if (forms.argument == nullptr) RaiseWrongType("has no text form");
    const std::optional<Variant> value = forms.argument(*this, Entry);
    return value ? CallFormatFunction(*value, format) : std::string();
  }
  if (!format.empty()) {
    if (forms.formatted == nullptr) RaiseWrongType("has no text form");
    return forms.formatted(*this, Entry, format);
  }
  // Without a format, a type that has no plain form gives empty text instead of raising.
  return forms.plain != nullptr ? forms.plain(*this, Entry) : std::string();
}

std::string TDataStoreField::PlainUTF8Str(TDataEntry* Entry, std::string_view FormatStr) {
  if (IsNull(Entry)) return {};
  // Only ftUTF8String takes its own path; every other type goes through PlainStr unchanged. Its
  // text goes to the format function if one is set, otherwise to FormatValue, even for "%s".
  if (FFieldType != ftUTF8String) return PlainStr(Entry, FormatStr);
  std::string text = UTF8StringValue(Entry);
  const std::string format(FormatStr);
  if (FFormatFunct != nullptr) return CallFormatFunction(Variant(text), format);
  if (!format.empty()) return FormatValue(format, {text});
  return text;
}

int32_t TDataStoreField::Compare(TDataEntry* L, TDataEntry* R) {
  // A sort function replaces all the built-in ordering, including the handling of nulls and
  // errors.
  if (FSortFunct != nullptr) return FSortFunct(L, R);
  const int32_t null_l = IsNull(L) ? 1 : 0;
  const int32_t null_r = IsNull(R) ? 1 : 0;
  // Nulls sort after values: L null with R not null gives 1. Two nulls give 0 without any value
  // being read.
  if (null_l != 0 || null_r != 0) return null_l - null_r;
  const int32_t error_l = IsError(L) ? 1 : 0;
  const int32_t error_r = IsError(R) ? 1 : 0;
  // Error values likewise sort after good ones. When both sides are errors, they fall through and
  // are compared by value.
  if (error_l != error_r) return error_l - error_r;
  switch (FFieldType) {
    case ftBoolean:
      // Booleans and bytes are widened to int32 so that ThreeWay gets a single type.
      return ThreeWay<int32_t>(ValueAsBoolean(L), ValueAsBoolean(R));
    case ftByte:
      return ThreeWay<int32_t>(ValueAsByte(L), ValueAsByte(R));
    case ftWord:
      return ThreeWay(ValueAsInt64(L), ValueAsInt64(R));
    case ftInteger:
      return ThreeWay(ValueAsInteger(L), ValueAsInteger(R));
    case ftLongWord:
    case ftLargeInt:
      return ThreeWay(ValueAsInt64(L), ValueAsInt64(R));
    case ftString:
    case ftGuid:
      // Compares the text that ValueAsString returns, so the format, the format function and
      // masking all shape the order. Case is ignored for ASCII letters.
      return CompareAsciiIgnoreCase(ValueAsString(L), ValueAsString(R));
    case ftBytes: {
      const TBytes left = ValueAsBytes(L);
      const TBytes right = ValueAsBytes(R);
      // The bytes are held in locals so the spans passed on stay valid for the whole comparison.
      return CompareBytesPrefix(left, right);
    }
    case ftSingle:
      // Floats and dates compare with tolerance, so values within the type's resolution count as
      // equal.
      return CompareTolerant(ValueAsSingle(L), ValueAsSingle(R), kSingleResolution);
    case ftFloat:
      return CompareTolerant(ValueAsDouble(L), ValueAsDouble(R), kDoubleResolution);
    case ftExtended:
      return CompareTolerant(ValueAsExtended(L), ValueAsExtended(R), kExtendedResolution);
    case ftDateTime:
      // Date types use the double resolution. Two date-times 1e-13 days apart compare equal.
      return CompareTolerant(ValueAsDateTime(L), ValueAsDateTime(R), kDoubleResolution);
    case ftTime:
      return CompareTolerant(ValueAsTime(L), ValueAsTime(R), kDoubleResolution);
    case ftDate:
      return CompareTolerant(ValueAsDate(L), ValueAsDate(R), kDoubleResolution);
    case ftVariant: {
      // A variant that holds no number compares as 0.
      const auto as_float = [](const Variant& value) -> long double {
        try {
          // EVariantError is caught so that one unconvertible value cannot abort a whole sort.
          return value.ToDouble();
        } catch (const EVariantError&) {
          return 0;
        }
      };
      return CompareTolerant(as_float(ValueAsVariant(L)), as_float(ValueAsVariant(R)),
                             kDoubleResolution);
    }
    default:
      // Types not listed, such as ftUint64, ftVarBytes, ftUTF8String, ftObject and ftPLDateTime,
      // always compare as equal here.
      return 0;
  }
}

int32_t TDataStoreField::CompareBase(TBaseEntry* LO, TBaseEntry* RO) {
  // Each base entry is unwrapped. A null side, or one whose BaseEntry is not a TDataEntry, becomes
  // null, and Compare then passes that null to IsNull.
  TDataEntry* left = LO == nullptr ? nullptr : dynamic_cast<TDataEntry*>(LO->BaseEntry());
  TDataEntry* right = RO == nullptr ? nullptr : dynamic_cast<TDataEntry*>(RO->BaseEntry());
  return Compare(left, right);
}

const ClassInfo& TDataStoreField::StaticClass() {
  // The parent pointer links this class to TObject; InheritsFrom walks that chain.
  static const ClassInfo info{"DataStorageFields.TDataStoreField", "TDataStoreField",
                              &TObject::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// TDataEntryField

TDataEntryField::TDataEntryField() {
  // New entry fields start as read-only, internal and hidden. CreateField later makes the fields
  // it builds visible.
  FReadOnly = true;
  FIsInternal = true;
  FVisible = false;
}

template <typename F>
F TDataEntryField::Getter() const {
  // FGetFunct holds exactly one getter kind. The getter is returned only if it is of kind F and is
  // set, so a field whose getter kind does not match the reader raises, even when the field type
  // is right.
  if (const F* getter = std::get_if<F>(&FGetFunct); getter != nullptr && *getter != nullptr) {
    return *getter;
  }
  RaiseWrongType("has no getter of this kind");
}

void TDataEntryField::RaiseNotImplemented() const {
  // Unlike RaiseWrongType, this message does not name the field.
  throw EDataStoreFieldError(std::string(kSetValueNotImplemented));
}

bool TDataEntryField::SupportsFieldType(TDataStorageFieldType field_type) const {
  // The range ftInteger..ftDateTime relies on the enum order that FieldTypeName's table follows:
  // ftInteger, ftLargeInt, ftString, ftUTF8String, ftSingle, ftFloat, ftExtended, ftDateTime.
  return field_type == ftBoolean || field_type == ftLongWord ||
         (field_type >= ftInteger && field_type <= ftDateTime) || field_type == ftGuid ||
         field_type == ftGraphic || field_type == ftFlagInteger;
}

int64_t TDataEntryField::IntegerGetterValue(TDataEntry* Entry) {
  // Accepts any integer getter kind and widens its result to int64. Any other kind held in the
  // variant raises.
  return std::visit(
      [&](auto getter) -> int64_t {
        using G = decltype(getter);
        if constexpr (std::is_same_v<G, TfuncEntryValueAsByte> ||
                      std::is_same_v<G, TfuncEntryValueAsWord> ||
                      std::is_same_v<G, TfuncEntryValueAsSmallint> ||
                      std::is_same_v<G, TfuncEntryValueAsShortint> ||
                      std::is_same_v<G, TfuncEntryValueAsInteger> ||
                      std::is_same_v<G, TfuncEntryValueAsCardinal> ||
                      std::is_same_v<G, TfuncEntryValueAsInt64>) {
          // A getter of the right kind that is still unset raises with its own message.
          if (getter == nullptr) RaiseWrongType("has no getter");
          return static_cast<int64_t>(getter(Entry));
        } else {
          RaiseWrongType("has no integer getter");
        }
      },
      FGetFunct);
}

uint8_t TDataEntryField::ValueAsByte(TDataEntry* Entry) {
  // A Boolean reads as 1 or 0; only ftByte uses the byte getter.
  if (FFieldType == ftBoolean) return Getter<TfuncEntryValueAsBoolean>()(Entry) ? 1 : 0;
  if (FFieldType == ftByte) return Getter<TfuncEntryValueAsByte>()(Entry);
  RaiseWrongType("cannot be read as a byte");
}

TBytes TDataEntryField::ValueAsBytes(TDataEntry* Entry) {
  if (FFieldType == ftBytes || FFieldType == ftVarBytes) {
    return Getter<TfuncEntryValueAsBytes>()(Entry);
  }
  RaiseWrongType("cannot be read as bytes");
}

bool TDataEntryField::ValueAsBoolean(TDataEntry* Entry) {
  if (FFieldType == ftBoolean) return Getter<TfuncEntryValueAsBoolean>()(Entry);
  RaiseWrongType("cannot be read as a Boolean");
}

TGUID TDataEntryField::ValueAsGuid(TDataEntry* Entry) {
  if (FFieldType == ftGuid) return Getter<TfuncEntryValueAsGuid>()(Entry);
  RaiseWrongType("cannot be read as a GUID");
}

std::string TDataEntryField::ValueAsString(TDataEntry* Entry) {
  // Goes through ValueAsStr with the field's own format, so the result is formatted and masked.
  // The text-form table calls StringValue instead, which keeps the two paths from calling each
  // other.
  return ValueAsStr(Entry, FFormatStr);
}

std::string TDataEntryField::ValueAsUTF8String(TDataEntry* Entry) {
  return ValueAsUTF8Str(Entry, FFormatStr);
}

std::string TDataEntryField::StringValue(TDataEntry* Entry) {
  // Returns the getter's raw text without a format or mask.
  return Getter<TfuncEntryValueAsString>()(Entry);
}

std::string TDataEntryField::UTF8StringValue(TDataEntry* Entry) {
  // Returns only the text member of the UTF-8 getter's result.
  return Getter<TfuncEntryValueAsUTF8String>()(Entry).text;
}

int32_t TDataEntryField::ValueAsInteger(TDataEntry* Entry) {
  switch (FFieldType) {
    case ftBoolean:
      return Getter<TfuncEntryValueAsBoolean>()(Entry) ? 1 : 0;
    case ftByte:
    case ftWord:
    case ftLongWord:
    case ftSmallint:
    case ftInteger:
    case ftFlagInteger:
      // These types share IntegerGetterValue and narrow its result to int32 without clamping,
      // unlike ftLargeInt below.
      return static_cast<int32_t>(IntegerGetterValue(Entry));
    case ftLargeInt:
      // ftLargeInt is clamped instead: 5,000,000,000, for example, gives 2,147,483,647.
      return static_cast<int32_t>(std::clamp<int64_t>(Getter<TfuncEntryValueAsInt64>()(Entry),
                                                      std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
    default:
      RaiseWrongType("cannot be read as an integer");
  }
}

int64_t TDataEntryField::ValueAsInt64(TDataEntry* Entry) {
  switch (FFieldType) {
    case ftBoolean:
      return Getter<TfuncEntryValueAsBoolean>()(Entry) ? 1 : 0;
    case ftByte:
    case ftWord:
    case ftLongWord:
    case ftSmallint:
    case ftInteger:
    case ftFlagInteger:
    case ftLargeInt:
      return IntegerGetterValue(Entry);
    case ftDateTime:
    case ftPLDateTime:
      // A date-time yields its FILETIME count, or 0 when the date has none.
      return FileTimeCount(ValueAsDateTime(Entry)).value_or(0);
    default:
      RaiseWrongType("cannot be read as a 64-bit integer");
  }
}

uint64_t TDataEntryField::ValueAsUInt64(TDataEntry* Entry) {
  // Reuses the signed reader, so a negative value wraps: -1 becomes 2^64-1.
  return static_cast<uint64_t>(ValueAsInt64(Entry));
}

uint32_t TDataEntryField::ValueAsCardinal(TDataEntry* Entry) {
  if (FFieldType == ftBoolean) return Getter<TfuncEntryValueAsBoolean>()(Entry) ? 1 : 0;
  // Only ftLongWord uses the cardinal getter; other integer types raise here.
  if (FFieldType == ftLongWord) return Getter<TfuncEntryValueAsCardinal>()(Entry);
  RaiseWrongType("cannot be read as a 32-bit unsigned integer");
}

long double TDataEntryField::ValueAsExtended(TDataEntry* Entry) {
  // Each float type uses its own getter kind, and the result is widened to long double.
  if (FFieldType == ftSingle) return Getter<TfuncEntryValueAsSingle>()(Entry);
  if (FFieldType == ftFloat) return Getter<TfuncEntryValueAsDouble>()(Entry);
  if (FFieldType == ftExtended) return Getter<TfuncEntryValueAsExtended>()(Entry);
  RaiseWrongType("cannot be read as a float");
}

double TDataEntryField::ValueAsDouble(TDataEntry* Entry) {
  // Only single and double are accepted; ftExtended raises here instead of being narrowed.
  if (FFieldType == ftSingle) return Getter<TfuncEntryValueAsSingle>()(Entry);
  if (FFieldType == ftFloat) return Getter<TfuncEntryValueAsDouble>()(Entry);
  RaiseWrongType("cannot be read as a double");
}

float TDataEntryField::ValueAsSingle(TDataEntry* Entry) {
  if (FFieldType == ftSingle) return Getter<TfuncEntryValueAsSingle>()(Entry);
  RaiseWrongType("cannot be read as a single");
}

TDateTime TDataEntryField::ValueAsDateTime(TDataEntry* Entry) {
  // ftDate shares the date-time getter, while ftPLDateTime converts its stamp with AsDateTime.
  if (FFieldType == ftDateTime || FFieldType == ftDate) {
    return Getter<TfuncEntryValueAsDateTime>()(Entry);
  }
  if (FFieldType == ftPLDateTime) return Getter<TfuncEntryValueAsPLDateTime>()(Entry).AsDateTime();
  RaiseWrongType("cannot be read as a date-time");
}

TPLDateTime TDataEntryField::ValueAsPLDateTime(TDataEntry* Entry) {
  if (FFieldType == ftDateTime || FFieldType == ftDate) {
    // A plain date or date-time is wrapped in a new stamp through SetDateTime.
    TPLDateTime stamp;
    stamp.SetDateTime(ValueAsDateTime(Entry));
    return stamp;
  }
  if (FFieldType == ftPLDateTime) return Getter<TfuncEntryValueAsPLDateTime>()(Entry);
  RaiseWrongType("cannot be read as a time stamp");
}

TDateTime TDataEntryField::ValueAsDate(TDataEntry* Entry) {
  if (FFieldType == ftDateTime || FFieldType == ftPLDateTime) {
    // Drops the fraction of the day: 45000.75 becomes 45000.
    return std::trunc(ValueAsDateTime(Entry));
  }
  if (FFieldType == ftDate) return Getter<TfuncEntryValueAsDateTime>()(Entry);
  RaiseWrongType("cannot be read as a date");
}

TDateTime TDataEntryField::ValueAsTime(TDataEntry* Entry) {
  // Only ftTime is accepted; a date-time field does not yield its time part here.
  if (FFieldType == ftTime) return Getter<TfuncEntryValueAsDateTime>()(Entry);
  RaiseWrongType("cannot be read as a time");
}

TObject* TDataEntryField::ValueAsObject(TDataEntry* Entry, bool Lock) {
  // Lock is passed through to the getter unchanged.
  if (FFieldType == ftObject) return Getter<TfuncEntryValueAsObject>()(Entry, Lock);
  RaiseWrongType("cannot be read as an object");
}

Variant TDataEntryField::ValueAsVariant(TDataEntry* Entry) {
  // A null value returns a null variant before any typed reader can raise. After that, the switch
  // picks the variant kind for each type.
  if (IsNull(Entry)) return Variant::Null();
  switch (FFieldType) {
    case ftBoolean:
      return Variant(ValueAsBoolean(Entry));
    case ftBytes:
    case ftGraphic:
      // ftBytes and ftGraphic give an empty text variant, not their content.
      return Variant(std::string_view());
    case ftByte:
      return Variant(ValueAsByte(Entry));
    case ftLongWord:
      return Variant(ValueAsCardinal(Entry));
    case ftInteger:
    case ftFlagInteger:
      return Variant(ValueAsInteger(Entry));
    case ftLargeInt:
      return Variant(ValueAsInt64(Entry));
    case ftString:
    case ftUTF8String:
    case ftGuid:
      return Variant(ValueAsString(Entry));
    case ftSingle:
      return Variant(ValueAsSingle(Entry));
    case ftFloat:
      return Variant(ValueAsDouble(Entry));
    case ftExtended:
      // Extended values are narrowed to double, the widest float a variant holds here.
      return Variant(static_cast<double>(ValueAsExtended(Entry)));
    case ftDateTime:
      return Variant::Date(ValueAsDateTime(Entry));
    default:
      // Every other type, ftObject and ftTime among them, gives a null variant.
      return Variant::Null();
  }
}

int32_t TDataEntryField::ValueAsIntegerArray(TDataEntry* Entry, int32_t aIndex) {
  // The array readers skip the type check and rely only on the getter kind; aIndex is passed to
  // the getter as it is.
  return Getter<TfuncEntryValueAsIntegerArray>()(Entry, aIndex);
}

float TDataEntryField::ValueAsSingleArray(TDataEntry* Entry, int32_t aIndex) {
  return Getter<TfuncEntryValueAsSingleArray>()(Entry, aIndex);
}

Variant TDataEntryField::ValueAsVariantArray(TDataEntry* Entry, int32_t aIndex) {
  return Getter<TfuncEntryValueAsVariantArray>()(Entry, aIndex);
}

void TDataEntryField::SetAsBoolean(TDataEntry* Entry, bool Value) {
  // Setting needs both the matching field type and a set setter of the matching kind. If either is
  // missing, EDataStoreFieldError is raised.
  const auto* setter = std::get_if<TprocEntrySetBoolean>(&FSetFunct);
  if (FFieldType != ftBoolean || setter == nullptr || *setter == nullptr) {
    throw EDataStoreFieldError(FieldDescription() + ": cannot be set as a Boolean");
  }
  (*setter)(Entry, Value);
}

void TDataEntryField::SetAsString(TDataEntry* Entry, const std::string& Value) {
  const auto* setter = std::get_if<TprocEntrySetString>(&FSetFunct);
  if (FFieldType != ftString || setter == nullptr || *setter == nullptr) {
    throw EDataStoreFieldError(FieldDescription() + ": cannot be set as text");
  }
  (*setter)(Entry, Value);
}

void TDataEntryField::SetAsCardinal(TDataEntry* Entry, uint32_t Value) {
  const auto* setter = std::get_if<TprocEntrySetCardinal>(&FSetFunct);
  if (FFieldType != ftLongWord || setter == nullptr || *setter == nullptr) {
    throw EDataStoreFieldError(FieldDescription() + ": cannot be set as a 32-bit unsigned value");
  }
  (*setter)(Entry, Value);
}

// All other setters raise, whatever the field type.
void TDataEntryField::SetAsByte(TDataEntry*, uint8_t) { RaiseNotImplemented(); }
void TDataEntryField::SetAsBytes(TDataEntry*, std::span<const uint8_t>) { RaiseNotImplemented(); }
void TDataEntryField::SetAsGuid(TDataEntry*, const TGUID&) { RaiseNotImplemented(); }
void TDataEntryField::SetAsUTF8String(TDataEntry*, const std::string&) { RaiseNotImplemented(); }
void TDataEntryField::SetAsInteger(TDataEntry*, int32_t) { RaiseNotImplemented(); }
void TDataEntryField::SetAsInt64(TDataEntry*, int64_t) { RaiseNotImplemented(); }
void TDataEntryField::SetAsUInt64(TDataEntry*, uint64_t) { RaiseNotImplemented(); }
void TDataEntryField::SetAsExtended(TDataEntry*, long double) { RaiseNotImplemented(); }
void TDataEntryField::SetAsDouble(TDataEntry*, double) { RaiseNotImplemented(); }
void TDataEntryField::SetAsSingle(TDataEntry*, float) { RaiseNotImplemented(); }
void TDataEntryField::SetAsDateTime(TDataEntry*, TDateTime) { RaiseNotImplemented(); }
void TDataEntryField::SetAsPLDateTime(TDataEntry*, TPLDateTime) { RaiseNotImplemented(); }
void TDataEntryField::SetAsDate(TDataEntry*, TDateTime) { RaiseNotImplemented(); }
void TDataEntryField::SetAsTime(TDataEntry*, TDateTime) { RaiseNotImplemented(); }
void TDataEntryField::SetAsVariant(TDataEntry*, const Variant&) { RaiseNotImplemented(); }

void TDataEntryField::SetAsObject(TDataEntry*, TObject* Value, bool OwnsObject) {
  // An object handed over that cannot be kept is freed.
  std::unique_ptr<TObject> handed(OwnsObject ? Value : nullptr);
  // RaiseNotImplemented throws, and during unwinding the unique_ptr deletes Value when OwnsObject
  // is true. When OwnsObject is false, the caller keeps the object.
  RaiseNotImplemented();
}

uint32_t TDataEntryField::WriteValueFromStream(TDataEntry* Entry, TStream& Value) {
  // A null object loads nothing, and an object that is not streamable raises. The result is the
  // size of the whole stream, not the number of bytes read.
  if (FFieldType == ftGraphic) {
    TObject* object = Getter<TfuncEntryValueAsObject>()(Entry, false);
    auto* streamable = dynamic_cast<TStreamableObject*>(object);
    if (object != nullptr && streamable == nullptr) RaiseWrongType("object cannot be loaded");
    if (streamable != nullptr) streamable->LoadFromStream(Value);
    return static_cast<uint32_t>(Value.Size());
  }
  // ftStream uses the getter of kind TfuncEntryReadValueToStream and returns its count.
  if (FFieldType == ftStream) return Getter<TfuncEntryReadValueToStream>()(Entry, Value);
  RaiseWrongType("cannot be written from a stream");
}

uint32_t TDataEntryField::ReadValueToStream(TDataEntry* Entry, TStream& Value) {
  if (FFieldType == ftGraphic) {
    TObject* object = Getter<TfuncEntryValueAsObject>()(Entry, false);
    auto* streamable = dynamic_cast<TStreamableObject*>(object);
    if (object != nullptr && streamable == nullptr) RaiseWrongType("object cannot be saved");
    if (streamable != nullptr) streamable->SaveToStream(Value);
    return static_cast<uint32_t>(Value.Size());
  }
  if (FFieldType == ftStream) return Getter<TfuncEntryReadValueToStream>()(Entry, Value);
  RaiseWrongType("cannot be read into a stream");
}

void TDataEntryField::Clear(TDataEntry* Entry) {
  // Calls the setter when it is of kind S.
  const auto set = [&](auto value, auto kind_tag) {
    using S = decltype(kind_tag);
    // The setter runs only if it is of kind S and is set. Otherwise Clear does nothing and raises
    // nothing.
    if (const S* setter = std::get_if<S>(&FSetFunct); setter != nullptr && *setter != nullptr) {
      (*setter)(Entry, value);
    }
  };
  switch (FFieldType) {
    case ftBoolean:
      set(false, TprocEntrySetBoolean{});
      break;
    case ftLongWord:
      set(uint32_t{0}, TprocEntrySetCardinal{});
      break;
    case ftInteger:
    case ftFlagInteger:
      set(int32_t{0}, TprocEntrySetInteger{});
      break;
    case ftLargeInt:
      set(int64_t{0}, TprocEntrySetInt64{});
      break;
    case ftString:
      set(std::string(), TprocEntrySetString{});
      break;
    case ftUTF8String:
      set(Utf8Text{}, TprocEntrySetUTF8String{});
      break;
    case ftSingle:
      set(0.0f, TprocEntrySetSingle{});
      break;
    case ftFloat:
    case ftDateTime:
      set(0.0, TprocEntrySetDouble{});
      break;
    case ftExtended:
      set(0.0L, TprocEntrySetExtended{});
      break;
    case ftGuid:
      set(TGUID{}, TprocEntrySetGuid{});
      break;
    case ftPLDateTime:
      set(TPLDateTime{}, TprocEntrySetPLDateTime{});
      break;
    case ftUint64:
      set(uint64_t{0}, TprocEntrySetUInt64{});
      break;
    // Other types, such as ftByte, ftBytes, ftObject and ftTime, are left unchanged.
    default:
      break;
  }
}

bool TDataEntryField::IsNull(TDataEntry* Entry) {
  // Null here also means the field does not apply to the entry. An unknown type, a missing entry,
  // a missing class, or an entry of an unrelated class all count as null.
  if (FFieldType == ftUnknown) return true;
  // When a null function is set, it alone decides, even for a null entry.
  if (FGetIsNullFunct != nullptr) return FGetIsNullFunct(Entry);
  if (Entry == nullptr || FEntryClass == nullptr) return true;
  const ClassInfo& entry_class = Entry->ClassType();
  if (entry_class.InheritsFrom(*FEntryClass)) return false;
  // Alternate classes let one field serve entries outside FEntryClass's line; null alternates are
  // skipped.
  for (const ClassInfo* alternate : FAlternateClasses) {
    if (alternate != nullptr && entry_class.InheritsFrom(*alternate)) return false;
  }
  return true;
}

const ClassInfo& TDataEntryField::StaticClass() {
  static const ClassInfo info{"DataStorageFields.TDataEntryField", "TDataEntryField",
                              &TDataStoreField::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// TDataStoreFields

void TDefaultDataStoreField::Init(std::string_view field_name, TDefaultFieldOptions options,
                                  const ClassInfo* column_class) {
  // Copies the three values with no checks.
  FieldName = field_name;
  Options = options;
  ColumnClass = column_class;
}

TDataStoreFields::TDataStoreFields() = default;

// The qualified call runs this class's ClearFields rather than any override, since a subclass part
// is already destroyed at this point.
TDataStoreFields::~TDataStoreFields() { TDataStoreFields::ClearFields(); }

void TDataStoreFields::ClearFields() {
  // FIndex and FList hold raw pointers, some into FOwned, so they are emptied first and the owned
  // fields are freed last. Metadata fields were added without ownership and are not freed here.
  std::scoped_lock lock(FLock);
  FIndex.clear();
  FList.clear();
  FOwned.clear();
}

uint32_t TDataStoreFields::HashFieldName(std::string_view aName) {
  uint32_t hash = 0;
  // Works on UTF-16 units, upper-casing only a–z, and rotates the hash left by 5 before each XOR.
  // For "ab": 0 becomes 0x41, then rotl(0x41,5) = 0x820, and 0x820 ^ 0x42 = 0x862. "AB" hashes the
  // same.
  for (char16_t unit : Utf8ToUtf16(aName)) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    hash = std::rotl(hash, 5) ^ unit;
  }
  return hash;
}

std::string TDataStoreFields::FieldKey(std::string_view name) {
  std::string key(name);
  // Keys are upper-cased for ASCII letters only, so lookups by name ignore case just for ASCII.
  for (char& c : key) c = AsciiUpper(c);
  return key;
}

TDataStoreField* TDataStoreFields::FindLocal(std::string_view key) const {
  const auto it = FIndex.find(key);
  // FIndex maps a key to a position in FList, which must stay valid because slots are only
  // appended until ClearFields.
  return it == FIndex.end() ? nullptr : FList[it->second].field;
}

void TDataStoreFields::AddField(TDataStoreField* field, std::unique_ptr<TDataStoreField> owned) {
  // This takes FLock again while CreateField or AddMetaData already hold it, which relies on FLock
  // being re-entrant.
  std::scoped_lock lock(FLock);
  std::string key = FieldKey(field->FieldName());
  // The stored position is FList's size before push_back, which is exactly the index of the new
  // slot.
  FIndex.emplace(key, FList.size());
  FList.push_back(Slot{std::move(key), field});
  // Metadata fields come with a null owner and are not kept in FOwned.
  if (owned) FOwned.push_back(std::move(owned));
}

TDataEntryField* TDataStoreFields::CreateField(const ClassInfo* aClass, std::string_view aName,
                                               std::string_view anAlias,
                                               TDataStorageFieldType aFieldType) {
  std::scoped_lock lock(FLock);
  const std::string key = FieldKey(aName);
  // The same name may be registered for unrelated classes; only a related class raises
  // EFieldDuplicateName.
  const auto [first, last] = FIndex.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (RelatedClasses(FList[it->second].field->EntryClass(), aClass)) {
      throw EFieldDuplicateName("Field \"" + std::string(aName) +
                                "\" is already registered for this entry class");
    }
  }
  auto field = std::make_unique<TDataEntryField>();
  field->FEntryClass = aClass;
  field->FFieldName = aName;
  // An empty alias falls back to the field name, and its hash is computed once here for
  // GetFieldByAlias.
  field->FAlias = anAlias.empty() ? std::string(aName) : std::string(anAlias);
  field->FAliasNameHash = HashFieldName(field->FAlias);
  // The type is set here, which fills in the type's default format, width and size.
  field->HiddenSetFieldType(aFieldType);
  field->FVisible = true;
  field->FIsInternal = true;
  field->FReadOnly = true;
  TDataEntryField* result = field.get();
  // Ownership moves into FOwned, and the raw pointer stays valid until ClearFields.
  AddField(result, std::move(field));
  return result;
}

TMetaDataField* TDataStoreFields::AddCustom(std::string_view FieldName, std::string_view Alias,
                                            TDataStorageFieldType FieldType) {
  TGlobalMetaDataFields* global = GlobalMetaDataFields();
  if (global == nullptr) {
    throw EDataStoreFieldError("Field \"" + std::string(FieldName) +
                               "\": there is no table of metadata fields");
  }
  // The global monitor is held across both the lookup and the add, so the check and the creation
  // of a metadata field happen as one step.
  std::scoped_lock lock(global->ObjectMonitor());
  TMetaDataField* meta = nullptr;
  // GetFieldByName looks locally and then in the global table. A hit must be a metadata field with
  // the same type and exactly the same spelling.
  if (TDataStoreField* found = GetFieldByName(FieldName)) {
    meta = dynamic_cast<TMetaDataField*>(found);
    if (meta == nullptr) {
      throw EFieldNotMetaData(found->FieldDescription() + " is no metadata field");
    }
    if (meta->FieldType() != FieldType) {
      throw EFieldTypeClash(meta->FieldDescription() + " exists with another type than " +
                            std::string(FieldTypeName(FieldType)));
    }
    // Lookup ignores ASCII case, so this check is what catches "size" against an existing "Size".
    if (meta->FieldName() != FieldName) {
      throw EFieldCaseClash(meta->FieldDescription() + " exists in other letter case than \"" +
                            std::string(FieldName) + "\"");
    }
  } else {
    meta = global->AddCustom(FieldName, Alias, FieldType);
  }
  // Either way, the field is added to this collection without ownership, unless a field with that
  // name is already here.
  AddMetaData(meta);
  return meta;
}

void TDataStoreFields::AddMetaData(TMetaDataField* Field) {
  if (Field == nullptr) return;
  std::scoped_lock lock(FLock);
  // A name already present makes this call do nothing, without raising.
  if (FindLocal(FieldKey(Field->FieldName())) != nullptr) return;
  AddField(Field, nullptr);
}

TDataStoreField* TDataStoreFields::GetFieldByName(std::string_view FieldName) const {
  {
    // The lock covers only the local lookup; it is released before the global table is asked.
    std::scoped_lock lock(FLock);
    if (TDataStoreField* field = FindLocal(FieldKey(FieldName))) return field;
  }
  // The global table stops here, so it never asks itself.
  if (IsGlobalTable()) return nullptr;
  TGlobalMetaDataFields* global = GlobalMetaDataFields();
  return global == nullptr ? nullptr : global->GetFieldByName(FieldName);
}

TDataStoreField* TDataStoreFields::GetFieldByAlias(std::string_view Alias) const {
  // The hash rejects most slots cheaply. The text check then confirms a match, and the first match
  // in insertion order wins.
  const uint32_t hash = HashFieldName(Alias);
  {
    std::scoped_lock lock(FLock);
    for (const Slot& slot : FList) {
      if (slot.field->AliasNameHash() == hash && SameAsciiIgnoreCase(slot.field->Alias(), Alias)) {
        return slot.field;
      }
    }
  }
  if (IsGlobalTable()) return nullptr;
  TGlobalMetaDataFields* global = GlobalMetaDataFields();
  return global == nullptr ? nullptr : global->GetFieldByAlias(Alias);
}

TMetaDataField* TDataStoreFields::GetFieldByID(int32_t ID) const {
  {
    std::scoped_lock lock(FLock);
    for (const Slot& slot : FList) {
      // Only metadata fields carry an ID, and the search is a linear scan in insertion order.
      auto* meta = dynamic_cast<TMetaDataField*>(slot.field);
      if (meta != nullptr && meta->ID() == ID) return meta;
    }
  }
  if (IsGlobalTable()) return nullptr;
  TGlobalMetaDataFields* global = GlobalMetaDataFields();
  return global == nullptr ? nullptr : global->GetFieldByID(ID);
}

TDataStoreField* TDataStoreFields::GetFieldByIndex(int32_t Index) const {
  std::scoped_lock lock(FLock);
  // Any index outside 0..Count()-1 gives null instead of raising.
  if (Index < 0 || static_cast<size_t>(Index) >= FList.size()) return nullptr;
  return FList[static_cast<size_t>(Index)].field;
}

TDataStoreField* TDataStoreFields::FindFieldForClass(std::string_view FieldName,
                                                     const ClassInfo* aClass) const {
  std::scoped_lock lock(FLock);
  // Returns the first field with this name whose entry class is related to aClass, or null if none
  // is.
  const auto [first, last] = FIndex.equal_range(FieldKey(FieldName));
  for (auto it = first; it != last; ++it) {
    if (RelatedClasses(FList[it->second].field->EntryClass(), aClass)) {
      return FList[it->second].field;
    }
  }
  return nullptr;
}

int32_t TDataStoreFields::Count() const {
  std::scoped_lock lock(FLock);
  return static_cast<int32_t>(FList.size());
}

namespace {

// Walks a collection's fields by position; the collection is locked by the enumerator that
// owns this one.
class FieldEnumerator : public TEnumerator<TDataStoreField*> {
 public:
  explicit FieldEnumerator(std::function<TDataStoreField*(size_t)> at) : FAt(std::move(at)) {}
  bool MoveNext() override {
    // A null answer ends the walk; FIndex advances only after a field is returned.
    FCurrent = FAt(FIndex);
    if (FCurrent == nullptr) return false;
    ++FIndex;
    return true;
  }
  TDataStoreField* Current() const override { return FCurrent; }

 private:
  std::function<TDataStoreField*(size_t)> FAt;  // the field at a position; null past the end
  size_t FIndex = 0;
  TDataStoreField* FCurrent = nullptr;
};

}  // namespace

std::unique_ptr<TEnumerator<TDataStoreField*>> TDataStoreFields::GetEnumerator() {
  // The lambda reads FList without taking its own lock, since the owning TLockedEnumerator holds
  // FLock. It captures this, so the enumerator must not outlive the collection.
  auto at = [this](size_t index) -> TDataStoreField* {
    return index < FList.size() ? FList[index].field : nullptr;
  };
  return std::make_unique<TLockedEnumerator<TDataStoreField*>>(
      &FLock, std::make_unique<FieldEnumerator>(at));
}

std::vector<TDataStoreField*> TDataStoreFields::GetCompleteFieldList() const {
  // Returns a snapshot taken under the lock; fields added later do not appear in it.
  std::scoped_lock lock(FLock);
  std::vector<TDataStoreField*> list;
  list.reserve(FList.size());
  for (const Slot& slot : FList) list.push_back(slot.field);
  return list;
}

std::vector<TMetaDataField*> TDataStoreFields::GetMetaFieldList() const {
  std::scoped_lock lock(FLock);
  std::vector<TMetaDataField*> list;
  for (const Slot& slot : FList) {
    // Keeps only the metadata fields, in insertion order.
    if (auto* meta = dynamic_cast<TMetaDataField*>(slot.field)) list.push_back(meta);
  }
  return list;
}

void TDataStoreFields::AddDefault(const TDefaultDataStoreField& Value) {
  std::scoped_lock lock(FLock);
  // Defaults are appended without any check for duplicates.
  FDefaultList.push_back(Value);
}

std::vector<TDefaultDataStoreField> TDataStoreFields::DefaultFields() const {
  std::scoped_lock lock(FLock);
  // Returns a copy, so the caller can use it without holding FLock.
  return FDefaultList;
}

int32_t TDataStoreFields::DefaultFieldCount() const {
  std::scoped_lock lock(FLock);
  return static_cast<int32_t>(FDefaultList.size());
}

TDefaultDataStoreField TDataStoreFields::DefaultFieldByName(std::string_view FieldName) const {
  std::scoped_lock lock(FLock);
  for (const TDefaultDataStoreField& field : FDefaultList) {
    // Matches names exactly, with case, unlike the field lookups. When nothing matches, a
    // default-constructed value is returned.
    if (field.FieldName == FieldName) return field;
  }
  return {};
}

TDefaultDataStoreField TDataStoreFields::PrimaryDefaultField() const {
  std::scoped_lock lock(FLock);
  for (const TDefaultDataStoreField& field : FDefaultList) {
    // The first default with dfPrimary wins; when none has it, a default-constructed value is
    // returned.
    if (field.Options.Contains(dfPrimary)) return field;
  }
  return {};
}

const ClassInfo& TDataStoreFields::StaticClass() {
  static const ClassInfo info{"DataStorageFields.TDataStoreFields", "TDataStoreFields",
                              &TObject::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// Format and error functions

std::string FormatByteArray(const Variant& value, const std::string& format) {
  const std::optional<TBytes> bytes = VariantBytes(value);
  // Any value that is not a byte array gives empty text. Base64 output is not broken into lines
  // here.
  if (!bytes) return {};
  return BytesByFormat(*bytes, format, false);
}

std::string FormatReversedInt32Bytes(const Variant& value, const std::string& format) {
  std::optional<TBytes> bytes = VariantBytes(value);
  // Only exactly four bytes are shown. Their order is reversed, so {0x01,0x02,0x03,0x04} in hex
  // gives "04030201".
  if (!bytes || bytes->size() != 4) return {};
  std::reverse(bytes->begin(), bytes->end());
  return BytesByFormat(*bytes, format, false);
}

std::string FormatPositiveInt64(const Variant& value, const std::string& format) {
  const int64_t number = value.ToInt64();
  // Zero and negative numbers give empty text.
  if (number <= 0) return {};
  return FormatChecked(format, {number});
}

std::string FormatUnsignedCount(const Variant& value, const std::string& format) {
  // The value is truncated to 32 bits, and 0 gives empty text. An empty format or "%d" gives the
  // digits with grouping; any other format receives the uint32.
  const auto number = static_cast<uint32_t>(value.ToInt64());
  if (number == 0) return {};
  if (format.empty() || format == "%d") return FormatGrouped(uint64_t{number});
  return FormatChecked(format, {number});
}

std::string PhotoDNAErrorText(int32_t code) {
  // Known codes map to fixed texts. Any other code, 7 for example, gives the prefix followed by
  // "Error 7".
  switch (code) {
    case 14:
      return "PhotoDNA: Out of memory";
    case 512:
      return "PhotoDNA: Hashing failed";
    case 514:
      return "PhotoDNA: No hash calculated";
    case 531:
      return "PhotoDNA: Image too small";
    case 532:
      return "PhotoDNA: Image flat";
    case -4:
      return "PhotoDNA: Image empty";
    case -3:
      return "PhotoDNA: Hashing failed";
    case -2:
      return "PhotoDNA: Image data corrupt";
    case -1:
      return "PhotoDNA: Not processed";
    default:
      return "PhotoDNA: Error " + std::to_string(code);
  }
}

std::string DifferentialErrorText(int32_t code) {
  // Known codes map to fixed texts. Any other code gives the prefix followed by "Error" and the
  // number.
  switch (code) {
    case -4:
      return "Differential: Image empty";
    case -3:
      return "Differential: Hashing failed";
    case -2:
      return "Differential: Image data corrupt";
    default:
      return "Differential: Error " + std::to_string(code);
  }
}

}  // namespace ds
