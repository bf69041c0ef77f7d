#include "images/ad1/AD1Items.h"

#include "entries/data/DataEntry.h"
#include "entries/data/NamedEntries.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/FormatSettings.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Attribute keys.
constexpr uint32_t kKeyItemKind = 2;
constexpr uint32_t kKeyLogicalSize = 3;
constexpr uint32_t kKeyPhysicalSize = 4;
constexpr uint32_t kKeyAccessed = 7;
constexpr uint32_t kKeyCreated = 8;
constexpr uint32_t kKeyModified = 9;
constexpr uint32_t kKeyEncrypted = 13;
constexpr uint32_t kKeyHidden = 4098;
constexpr uint32_t kKeySystem = 4099;
constexpr uint32_t kKeyReadOnly = 4100;
constexpr uint32_t kKeyArchive = 4101;
constexpr uint32_t kKeyRecordNumber = 40961;
constexpr uint32_t kKeyRecordNumber2 = 45057;
// Record numbers up to this one belong to the file system's own files.
constexpr int64_t kLastSystemRecord = 24;

// Attribute categories.
constexpr uint32_t kCategoryKind = 2;
constexpr uint32_t kCategoryNumber = 3;
constexpr uint32_t kCategoryFlag = 4;
constexpr uint32_t kCategoryTime = 5;

bool IsTrue(std::string_view text) {
  if (AsciiEqualNoCase(text, "true")) return true;
  if (AsciiEqualNoCase(text, "false")) return false;
  const std::optional<double> number = TextToFloat(text);
  return number && *number != 0;
}

void Include(TDataEntry& entry, std::initializer_list<TDataStatus> bits) {
  TDataStatuses status = entry.Status();
  for (const TDataStatus s : bits) status.Include(s);
  entry.SetStatus(status);
}

void SetTime(TDataEntry& entry, TPLDateTime* (*stamp)(TActualEntry&), std::string_view text) {
  const std::optional<TDateTime> time = ParseAD1Date(text);
  auto* actual = dynamic_cast<TActualEntry*>(&entry);
  if (!time || actual == nullptr) return;
  TPLDateTime& s = *stamp(*actual);
  s.SetDateTime(*time);
  s.SetUTC(true);
}

// A piece of text (1-based first character, length) as a number; nullopt when it is not one
// or the text is too short.
std::optional<int32_t> Piece(std::string_view text, size_t first, size_t length) {
  if (first + length - 1 > text.size()) return std::nullopt;
  const std::optional<int64_t> value = TextToInt64(text.substr(first - 1, length));
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

}  // namespace

std::optional<AD1ItemHeader> DecodeAD1ItemHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  AD1ItemHeader h{.next = r.LE64(0),
                  .child = r.LE64(8),
                  .attributes = r.LE64(16),
                  .chunk_table = r.LE64(24),
                  .size = r.LE64(32),
                  .type = r.LE32(40),
                  .name_length = r.LE32(44)};
  if (!r.ok() || h.name_length == 0 || h.name_length > kAD1MaxNameLength ||
      h.type > kAD1MaxItemType) {
    return std::nullopt;
  }
  return h;
}

std::optional<AD1AttributeHeader> DecodeAD1AttributeHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  AD1AttributeHeader h{
      .next = r.LE64(0), .category = r.LE32(8), .key = r.LE32(12), .value_length = r.LE32(16)};
  if (!r.ok()) return std::nullopt;
  return h;
}

bool IsAppliedAD1Attribute(const AD1AttributeHeader& header) {
  if (header.value_length < 1 || header.value_length > kAD1MaxValueLength) return false;
  const uint32_t k = header.key;
  return (k >= 2 && k <= 9) || k == 13 || (k >= 4098 && k <= 4101) || (k >= 20481 && k <= 20483) ||
         k == 40961 || k == 45057;
}

void ApplyAD1Attribute(TDataEntry& entry, uint32_t category, uint32_t key, std::string_view value) {
  if (value.empty()) return;
  const std::optional<int64_t> number = TextToInt64(value);
  if (key == kKeyItemKind && category == kCategoryKind) {
    if (!number) {
      if (value == "F" || value == "f") Include(entry, {dstSystemFile});
      return;
    }
    switch (*number) {
      case 5:
      case 7:
        Include(entry,
                {dstContainer, dstPLAssigned, dstForensic, dstFreeSpace, dstExcludefromFreeSpace});
        break;
      case 6:
        Include(entry, {dstContainer, dstForensic, dstFreeSpace, dstExcludefromFreeSpace});
        break;
      case 4:
      case 15:
      case 16:
        Include(entry, {dstSystemFile});
        break;
      case 10:
        Include(entry, {dstLostFile});
        break;
      default:
        break;
    }
    return;
  }
  if (category == kCategoryNumber) {
    if (!number) return;
    switch (key) {
      case kKeyLogicalSize:
        entry.SetLogicalSize(*number);
        break;
      case kKeyPhysicalSize:
        entry.SetPhysicalSize(*number);
        break;
      case kKeyRecordNumber:
        entry.SetRecordNumber(*number);
        if (*number <= kLastSystemRecord) Include(entry, {dstSystemFile});
        break;
      case kKeyRecordNumber2:
        entry.SetRecordNumber(*number);
        break;
      default:
        break;
    }
    return;
  }
  if (category == kCategoryTime) {
    switch (key) {
      case kKeyAccessed:
        SetTime(
            entry, [](TActualEntry& e) { return &e.AccessedStamp(); }, value);
        break;
      case kKeyCreated:
        SetTime(
            entry, [](TActualEntry& e) { return &e.CreatedStamp(); }, value);
        break;
      case kKeyModified:
        SetTime(
            entry, [](TActualEntry& e) { return &e.ModifiedStamp(); }, value);
        break;
      default:
        break;
    }
    return;
  }
  if (category == kCategoryFlag) {
    if (!IsTrue(value)) return;
    int64_t bit = 0;
    switch (key) {
      case kKeyEncrypted:
        Include(entry, {dstEncrypted});
        return;
      case kKeyHidden:
        bit = 0x02;
        break;
      case kKeySystem:
        bit = 0x04;
        break;
      case kKeyReadOnly:
        bit = 0x01;
        break;
      case kKeyArchive:
        bit = 0x20;
        break;
      default:
        return;
    }
    entry.SetAttributes(entry.Attributes() | bit);
  }
}

std::optional<TDateTime> ParseAD1Date(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  DateTimeParts date;
  std::optional<int32_t> year, month, day, hour, minute, second;
  if (text.size() >= 9 && text[8] == 'T') {
    year = Piece(text, 1, 4);
    month = Piece(text, 5, 2);
    day = Piece(text, 7, 2);
    if (text.size() >= 15) {
      hour = Piece(text, 10, 2);
      minute = Piece(text, 12, 2);
      second = Piece(text, 14, 2);
    }
  } else if (text.size() >= 11 && text[10] == 'T') {
    year = Piece(text, 1, 4);
    month = Piece(text, 6, 2);
    day = Piece(text, 9, 2);
    if (text.size() >= 15) {
      hour = Piece(text, 12, 2);
      minute = Piece(text, 15, 2);
      second = Piece(text, 18, 2);
    }
  } else {
    return std::nullopt;
  }
  if (!year || !month || !day) return std::nullopt;
  date.year = *year;
  date.month = *month;
  date.day = *day;
  const std::optional<TDateTime> midnight = TryEncodeDateTime(date);
  if (!midnight) return std::nullopt;
  if (!hour || !minute || !second) return midnight;
  date.hour = *hour;
  date.minute = *minute;
  date.second = *second;
  const std::optional<TDateTime> moment = TryEncodeDateTime(date);
  return moment ? moment : midnight;
}

}  // namespace ds
