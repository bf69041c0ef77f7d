/*
 * A file driver for RTF. It recognizes a file by its first four bytes, takes the length of the
 * leading text-like bytes as the file size, and turns the document's info group into property
 * nodes. Static initialization enters the class in the driver table at number 104.
 * ProcessProperties finds "{\info" by a case-insensitive scan in 64 KiB blocks. For each entry of
 * the keyword table it then searches a window after that point, reads the bytes up to the closing
 * brace, and stores them as text, or as an integer or date when they convert. Every read is
 * positional, so no scan depends on or moves the stream position.
 */
#include "images/documents/RTFDriver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/AnsiCodePage.h"

namespace ds {
namespace {

constexpr uint32_t kRtfDriverNumber = 104;
// The comma expression performs the registration during static initialization and yields true.
const bool kRtfNumbered =
    (FileDriverNumbers()[kRtfDriverNumber] = &TRTFDriver::StaticClass(), true);

constexpr int32_t kScanBlock = 65536;

enum class RtfValueKind : uint8_t { kText, kInteger, kDate };

struct RtfKeyword {
  // Entries beginning "{\" have no trailing space; ReadRtfKeywordValue skips leading spaces either
  // way.
  std::string_view keyword;  // the bytes searched, a trailing space included
  std::string_view property;
  RtfValueKind kind;
};

// Table order is the order of the nodes added under the root.
constexpr std::array<RtfKeyword, 24> kRtfKeywords{{
    {"\\author ", "Author", RtfValueKind::kText},
    {"\\title ", "Title", RtfValueKind::kText},
    {"\\subject ", "Subject", RtfValueKind::kText},
    {"\\manager ", "Manager", RtfValueKind::kText},
    {"\\company ", "Company", RtfValueKind::kText},
    {"\\operator ", "Last Modified By", RtfValueKind::kText},
    {"\\category ", "Category", RtfValueKind::kText},
    {"\\comment ", "Comment", RtfValueKind::kText},
    {"\\doccomm ", "Comments", RtfValueKind::kText},
    {"\\hlinkbase ", "HyperlinkBase", RtfValueKind::kText},
    {"\\password ", "Password", RtfValueKind::kText},
    {"{\\id", "Internal ID number", RtfValueKind::kInteger},
    {"\\keywords", "Keywords", RtfValueKind::kText},
    {"{\\vern", "Internal version number", RtfValueKind::kInteger},
    {"{\\version", "Revision number", RtfValueKind::kInteger},
    {"{\\edmins", "Edit Time (mins)", RtfValueKind::kInteger},
    {"{\\buptim", "Backup Date", RtfValueKind::kDate},
    {"{\\creatim", "Created Date", RtfValueKind::kDate},
    {"{\\printim", "Print Date", RtfValueKind::kDate},
    {"{\\revtim", "Modified Date", RtfValueKind::kDate},
    {"{\\nofchars", "Characters", RtfValueKind::kInteger},
    {"{\\nofcharsws", "Characters with spaces", RtfValueKind::kInteger},
    {"{\\nofpages", "Pages", RtfValueKind::kInteger},
    {"{\\nofwords", "Words", RtfValueKind::kInteger},
}};

// Only ASCII letters fold, so matching is case-insensitive for ASCII alone.
uint8_t LowerAscii(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// A decimal integer (an optional sign, then digits only) that fits 32 bits.
std::optional<int32_t> DecimalInteger(std::string_view text) {
  // from_chars accepts '-' but not '+', so the '+' is removed first. "+" alone is empty and
  // refused, and values outside int32 fail as out of range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Variant EightBitText(std::string_view bytes) {
  // Value bytes are taken as 8-bit ANSI and converted to UTF-8.
  return Variant::Text(AnsiToUtf8(bytes), kVarString);
}

}  // namespace

std::optional<int64_t> FindRtfKeyword(TStream& stream, std::string_view keyword, int64_t start,
                                      int64_t window) {
  if (keyword.empty() || start < 0) return std::nullopt;
  const auto key_size = static_cast<int32_t>(keyword.size());
  // A negative window scans to the end of the stream; otherwise a match has to start before start
  // + window.
  const int64_t last_start = window < 0 ? INT64_MAX : start + window;  // exclusive
  std::vector<uint8_t> block(kScanBlock);
  for (int64_t position = start; position < last_start;) {
    const int32_t n = static_cast<int32_t>(stream.ReadUpToAt(position, block.data(), kScanBlock));
    // Fewer bytes than the key is long are left, so no match is possible.
    if (n < key_size) return std::nullopt;
    // Start positions where the whole key fits in this block. The next read begins at the first
    // untested start, so a key that straddles two blocks is still found: a 6-byte key in 65536
    // bytes tests 65531 starts.
    const int32_t starts = n - key_size + 1;
    for (int32_t i = 0; i < starts && position + i < last_start; ++i) {
      int32_t k = 0;
      while (k < key_size &&
             LowerAscii(block[i + k]) == LowerAscii(static_cast<uint8_t>(keyword[k]))) {
        ++k;
      }
      if (k == key_size) return position + i;
    }
    // A short read means the stream has ended.
    if (n < kScanBlock) return std::nullopt;
    position += starts;
  }
  return std::nullopt;
}

RtfKeywordValue ReadRtfKeywordValue(TStream& stream, int64_t at) {
  // Offset starts at at and moves past leading spaces, so it ends up on the first value byte.
  RtfKeywordValue value{.Bytes = {}, .Offset = at};
  std::vector<uint8_t> block(kScanBlock);
  int64_t position = at;
  bool taking = false;
  while (true) {
    const int32_t n = static_cast<int32_t>(stream.ReadUpToAt(position, block.data(), kScanBlock));
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t c = block[i];
      if (!taking && c == ' ') {
        ++value.Offset;
        continue;
      }
      taking = true;
      // The value ends at '}' or at kRtfMaxValueBytes; control words inside it, such as "\yr2020",
      // are kept as bytes.
      if (c == '}' || value.Bytes.size() >= static_cast<size_t>(kRtfMaxValueBytes)) return value;
      value.Bytes.push_back(static_cast<char>(c));
    }
    // A value also ends at the end of the stream.
    if (n < kScanBlock) return value;
    position += n;
  }
}

std::optional<TDateTime> DecodeRtfDate(std::string_view value) {
  // Every "\" separates, empty parts included; the first part that begins with a name wins.
  std::vector<std::string_view> parts;
  // "\yr2020\mo3\dy5\hr14\min7" splits into "", "yr2020", "mo3", "dy5", "hr14", "min7".
  for (size_t from = 0;;) {
    const size_t at = value.find('\\', from);
    parts.push_back(value.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  auto number = [&](std::string_view name) -> std::optional<int32_t> {
    for (std::string_view part : parts) {
      // The first part with the name as prefix gives the number: "yr2020" gives 2020, and a part
      // like "yrX" gives nullopt.
      if (part.starts_with(name)) return DecimalInteger(part.substr(name.size()));
    }
    return std::nullopt;
  };
  const auto year = number("yr");
  const auto month = number("mo");
  const auto day = number("dy");
  // Year, month and day are required; hour and minute default to 0.
  if (!year || !month || !day) return std::nullopt;
  // A date group that names no real date (month 13, hour 25) keeps its text, like any other
  // date that does not convert: one bad field never ends the whole tree.
  return TryEncodeDateTime(DateTimeParts{.year = *year,
                                         .month = *month,
                                         .day = *day,
                                         .hour = number("hr").value_or(0),
                                         .minute = number("min").value_or(0)});
}

const FileDriverClassInfo& TRTFDriver::StaticClass() {
  static const FileDriverClassInfo info = MakeFileDriverClassInfo<TRTFDriver>(
      "RTFDriver.TRTFDriver", "TRTFDriver", &TFileDriver::StaticClass());
  return info;
}

TRTFDriver::TRTFDriver() {
  FMaxFileSize = 1048576;
  FStreamType = true;  // Skippable
}

TDriverInformation TRTFDriver::Details() {
  TDriverInformation info = TFileDriver::Details();
  info.SetShortDisplayName("RTF");
  info.LongDisplayName = [] { return std::string("Rich Text Format document"); };
  info.DriverType = {dtDOCUMENT};
  info.PreviewType = ptRTF;
  info.ImageNumber = 20;
  info.FileDriverNumber = kRtfDriverNumber;
  info.SearchLevel = 29;
  return info;
}

TFileExtensionArray TRTFDriver::GetValidExtensions() { return {"rtf"}; }

TFDValidResult TRTFDriver::ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
  // Sets buffer_size to the 4 bytes a decision needs.
  if (buffer == nullptr || buffer_size < 4) {
    buffer_size = 4;
    return fdrBufferTooSmall;
  }
  const std::string_view head(reinterpret_cast<const char*>(buffer), 4);
  // Only "{\rt" or "{\RT"; mixed case such as "{\Rt" is not recognized.
  return head == "{\\rt" || head == "{\\RT" ? fdrValid : fdrNotValid;
}

TFileDriverClass TRTFDriver::ValidType() {
  TStream* stream = DriverStream();
  if (stream == nullptr) return nullptr;
  uint8_t head[4] = {};
  // Read at offset 0 whatever the stream position.
  int32_t size = static_cast<int32_t>(stream->ReadUpToAt(0, head, 4));
  if (size < 4) return nullptr;
  return ValidTypeBuffer(head, size) == fdrValid ? &StaticClass() : nullptr;
}

bool TRTFDriver::ProcessFile(TProcessMetaDataList* process_meta_data_list) {
  ResetFile();
  TStream* stream = DriverStream();
  if (stream == nullptr) return true;
  std::vector<uint8_t> block(kScanBlock);
  int64_t count = 0;
  while (true) {
    const int32_t n = static_cast<int32_t>(stream->ReadUpToAt(count, block.data(), kScanBlock));
    // Tab, LF, CR and bytes 32..127 count as text.
    const auto text_like = [](uint8_t c) {
      return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 127);
    };
    const auto end = std::find_if_not(block.begin(), block.begin() + n, text_like);
    count += end - block.begin();
    // Stops at the first other byte, at a short read or at an empty read. FFileSize is then the
    // offset of the first non-text byte, or the stream size.
    if (end != block.begin() + n || n < kScanBlock) break;
  }
  FFileSize = count;
  return true;
}

bool TRTFDriver::ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                   TStream* in_stream, int64_t record_location,
                                   std::unique_ptr<TPropertyNode>& a_property_list) {
  if (an_entry_class == nullptr || in_stream == nullptr) return false;
  // Under the TextOnly option no properties are produced.
  if (a_property_list && a_property_list->HasOption("TextOnly")) return false;
  if (a_property_list) {
    a_property_list->SetPropName("RTF Data");
  } else {
    a_property_list = std::make_unique<TPropertyParent>("RTF Data", in_stream);
  }
  TPropertyNode* root = a_property_list.get();
  // The whole stream is recorded as the root's source.
  if (TByteInfo* source = root->PropSourceInfo()) source->RunInfo()->Add(0, in_stream->Size());

  const std::optional<int64_t> info = FindRtfKeyword(*in_stream, "{\\info", 0, -1);
  // A match at offset 0 cannot follow an RTF header, so it counts as no metadata.
  if (!info || *info == 0) {
    root->AddNodeProperty("No RTF metadata available", Variant(""), "", -1, -1, false, 0);
    return true;
  }
  for (const RtfKeyword& k : kRtfKeywords) {
    const std::optional<int64_t> at =
        FindRtfKeyword(*in_stream, k.keyword, *info, kRtfKeywordWindow);
    if (!at) continue;
    const RtfKeywordValue value =
        ReadRtfKeywordValue(*in_stream, *at + static_cast<int64_t>(k.keyword.size()));
    if (value.Bytes.empty()) continue;
    // Text first, replaced only when the integer or date converts, so a failed conversion keeps
    // the text.
    Variant stored = EightBitText(value.Bytes);
    if (k.kind == RtfValueKind::kInteger) {
      if (const auto number = DecimalInteger(value.Bytes)) stored = Variant(*number);
    } else if (k.kind == RtfValueKind::kDate) {
      if (const auto date = DecodeRtfDate(value.Bytes)) stored = Variant::Date(*date);
    }
    // The node's offset and length point at the value's bytes in the stream, leading spaces
    // excluded.
    root->AddNodeProperty(k.property, stored, "", value.Offset,
                          static_cast<int32_t>(value.Bytes.size()), false, 0);
  }
  return true;
}

}  // namespace ds
