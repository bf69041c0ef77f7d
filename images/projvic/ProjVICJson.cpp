#include "images/projvic/ProjVICJson.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/streams/Streams.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

using Json = nlohmann::json;

// Bytes read from the stream per fill.
constexpr int32_t kReadBlockBytes = 65536;

constexpr std::string_view kMetadataMember = "\"odata.metadata\"";
constexpr std::string_view kContextMember = "\"@odata.context\"";
constexpr std::string_view kRecordMarker = "\"odata.id\"";

bool IsBlank(uint8_t b) { return b <= 0x20; }

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && IsBlank(static_cast<uint8_t>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsBlank(static_cast<uint8_t>(s.back()))) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? AsciiEqualNoCase(a, b) : a == b;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lines of a stream from its start, trimmed of leading and trailing bytes up to 20h. A line
// ends at CR, LF, CR LF or LF CR; a leading UTF-8 byte-order mark is skipped. At most
// kVicMaxRecordBytes of a line are kept; the rest is read past and the line marked too long.
class LineSource {
 public:
  explicit LineSource(TStream& stream) : FStream(stream), FBuffer(kReadBlockBytes) {}

  // The next line; false when no byte is left.
  bool Next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    if (!FStarted) {
      FStarted = true;
      SkipByteOrderMark();
    }
    if (Peek() < 0) return false;
    bool leading = true;
    for (;;) {
      if (FAt == FLength && !Fill()) break;
      const uint8_t* begin = FBuffer.data() + FAt;
      const uint8_t* end = FBuffer.data() + FLength;
      const uint8_t* hit =
          std::find_if(begin, end, [](uint8_t b) { return b == '\r' || b == '\n'; });
      const uint8_t* from = begin;
      if (leading) {
        while (from < hit && IsBlank(*from)) ++from;
        if (from < hit) leading = false;
      }
      const size_t room = kVicMaxRecordBytes - line.size();
      const auto n = static_cast<size_t>(hit - from);
      if (n > room) too_long = true;
      line.append(reinterpret_cast<const char*>(from), std::min(n, room));
      FAt = static_cast<size_t>(hit - FBuffer.data());
      if (hit != end) {
        const uint8_t eol = *hit;
        ++FAt;
        if (Peek() == (eol == '\r' ? '\n' : '\r')) ++FAt;
        break;
      }
    }
    while (!line.empty() && IsBlank(static_cast<uint8_t>(line.back()))) line.pop_back();
    return true;
  }

  // No byte is left.
  bool Exhausted() { return Peek() < 0; }
  // Bytes from the stream's start to the next byte to read.
  int64_t Position() const { return FBase + static_cast<int64_t>(FAt); }

 private:
  int Peek() {
    if (FAt == FLength && !Fill()) return -1;
    return FBuffer[FAt];
  }

  bool Fill() {
    if (FEnd) return false;
    FBase += static_cast<int64_t>(FLength);
    FAt = 0;
    const int32_t got = FStream.Read(FBuffer.data(), kReadBlockBytes);
    FLength = got > 0 ? static_cast<size_t>(got) : 0;
    if (FLength == 0) FEnd = true;
    return FLength > 0;
  }

  void SkipByteOrderMark() {
    static constexpr uint8_t kMark[3] = {0xEF, 0xBB, 0xBF};
    if (!Fill() && FLength == 0) return;
    // A block shorter than the mark at the start can only be the whole stream.
    if (FLength >= 3 && std::equal(kMark, kMark + 3, FBuffer.begin())) FAt = 3;
  }

  TStream& FStream;
  std::vector<uint8_t> FBuffer;
  size_t FAt = 0;
  size_t FLength = 0;
  int64_t FBase = 0;  // stream offset of FBuffer[0]
  bool FEnd = false;
  bool FStarted = false;
};

// Follows the JSON text byte by byte, as far as the bounds need: strings (with escapes),
// other tokens, and the nesting. Feed answers false once a bound is broken.
class JsonBounds {
 public:
  explicit JsonBounds(const VicLimits& limits) : FLimits(limits) {}

  bool Feed(uint8_t b) {
    if (FInString) {
      if (FEscape) {
        FEscape = false;
      } else if (b == '\\') {
        FEscape = true;
      } else if (b == '"') {
        FInString = false;
        FRun = 0;
        return true;
      }
      return Count("a string");
    }
    switch (b) {
      case '"':
        FInString = true;
        FRun = 0;
        return true;
      case '{':
      case '[':
        FRun = 0;
        if (++FDepth > FLimits.max_depth) {
          FReason = fmt::format("nesting deeper than {} levels", FLimits.max_depth);
          return false;
        }
        return true;
      case '}':
      case ']':
        FRun = 0;
        if (FDepth > 0) --FDepth;
        return true;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ',':
      case ':':
        FRun = 0;
        return true;
      default:
        return Count("a number");
    }
  }
  // Why Feed answered false.
  const std::string& Reason() const { return FReason; }

 private:
  bool Count(std::string_view what) {
    if (++FRun <= FLimits.max_token_bytes) return true;
    FReason = fmt::format("{} longer than {} bytes", what, FLimits.max_token_bytes);
    return false;
  }

  VicLimits FLimits;
  bool FInString = false;
  bool FEscape = false;
  size_t FRun = 0;
  int32_t FDepth = 0;
  std::string FReason;
};

// The stream's bytes from its position, for the event parser, under JsonBounds: once a bound
// is broken the input ends there, and the parser reports an unexpected end.
class BoundedSource {
 public:
  BoundedSource(TStream& stream, const VicLimits& limits)
      : FStream(stream), FBuffer(kReadBlockBytes), FBounds(limits) {}

  // No byte is left: the stream ended, or the bytes end where a bound was broken.
  bool AtEnd() { return FAt >= FLength && !Refill(); }
  char Current() const { return static_cast<char>(FBuffer[FAt]); }
  void Advance() { ++FAt; }
  int64_t Position() const { return FBase + static_cast<int64_t>(FAt); }
  // Why the bytes ended early; empty unless the parser has read up to a broken bound.
  std::string CutReason() const {
    if (!FCut || FAt < FLength) return {};
    return fmt::format("{} at byte {}", FBounds.Reason(), Position() - 1);
  }

 private:
  // Reads the next block and follows the bounds over it at once, so that the parser's byte
  // loop only compares positions; a block whose bound breaks ends after the breaking byte.
  bool Refill() {
    if (FCut || FEnd) return false;
    FBase += static_cast<int64_t>(FLength);
    FAt = 0;
    const int32_t got = FStream.Read(FBuffer.data(), kReadBlockBytes);
    FLength = got > 0 ? static_cast<size_t>(got) : 0;
    if (FLength == 0) {
      FEnd = true;
      return false;
    }
    for (size_t i = 0; i < FLength; ++i) {
      if (!FBounds.Feed(FBuffer[i])) {
        FLength = i + 1;
        FCut = true;
        break;
      }
    }
    return true;
  }

  TStream& FStream;
  std::vector<uint8_t> FBuffer;
  size_t FAt = 0;
  size_t FLength = 0;  // bytes of FBuffer the parser may read
  int64_t FBase = 0;   // stream offset of FBuffer[0]
  bool FEnd = false;
  bool FCut = false;  // a bound broke at FBuffer[FLength - 1]
  JsonBounds FBounds;
};

// The input iterator nlohmann-json reads a BoundedSource through; every iterator at the
// source's end equals the default one.
class BoundedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  BoundedIterator() = default;
  explicit BoundedIterator(BoundedSource* source) : FSource(source) {}
  char operator*() const { return FSource->Current(); }
  BoundedIterator& operator++() {
    FSource->Advance();
    return *this;
  }
  BoundedIterator operator++(int) {
    BoundedIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const BoundedIterator& other) const { return AtEnd() == other.AtEnd(); }
  bool operator!=(const BoundedIterator& other) const { return !(*this == other); }

 private:
  bool AtEnd() const { return FSource == nullptr || FSource->AtEnd(); }
  BoundedSource* FSource = nullptr;
};

// One scalar JSON value, from an event or a parsed value.
struct Scalar {
  enum Kind : uint8_t { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kStructure };
  Kind kind = kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string_view text;
};

Scalar ScalarOf(const Json& v) {
  Scalar s;
  if (v.is_null()) return s;
  if (v.is_boolean()) {
    s.kind = Scalar::kBoolean;
    s.boolean = v.get<bool>();
  } else if (v.is_number_unsigned()) {
    s.kind = Scalar::kUnsigned;
    s.unsigned_integer = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    s.kind = Scalar::kInteger;
    s.integer = v.get<int64_t>();
  } else if (v.is_number_float()) {
    s.kind = Scalar::kFloat;
  } else if (v.is_string()) {
    s.kind = Scalar::kString;
    s.text = v.get_ref<const std::string&>();
  } else {
    s.kind = Scalar::kStructure;
  }
  return s;
}

std::optional<int64_t> AsInt64(const Scalar& s) {
  if (s.kind == Scalar::kInteger) return s.integer;
  if (s.kind == Scalar::kUnsigned &&
      s.unsigned_integer <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(s.unsigned_integer);
  }
  return std::nullopt;
}

std::optional<int32_t> AsInt32(const Scalar& s) {
  const auto v = AsInt64(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<std::string_view> AsText(const Scalar& s, size_t limit) {
  if (s.kind != Scalar::kString || s.text.size() > limit) return std::nullopt;
  return s.text;
}

// Stores a medium's member; false when the value is of the wrong type (a null is no value).
bool SetMediumValue(VicMedium& m, std::string_view name, const Scalar& v, bool ignore_case) {
  if (v.kind == Scalar::kNull) return true;
  const auto is = [&](std::string_view n) { return SameName(name, n, ignore_case); };
  if (is("MediaSize")) {
    const auto size = AsInt64(v);
    if (size) m.MediaSize = *size;
    return size.has_value();
  }
  if (is("MD5") || is("SHA1")) {
    const auto text = AsText(v, kVicMaxHashDigits);
    if (text) (is("MD5") ? m.MD5 : m.SHA1) = VicHexBytes(*text);
    return text.has_value();
  }
  if (is("RelativeFilePath")) {
    const auto text = AsText(v, kVicMaxRelativePathBytes);
    if (text) m.RelativeFilePath = *text;
    return text.has_value();
  }
  if (is("Category")) {
    const auto category = AsInt32(v);
    if (category) m.Category = *category;
    return category.has_value();
  }
  // A scalar where the array of files belongs.
  return !is("MediaFiles");
}

// Stores a media file's member; false when the value is of the wrong type or a date does not
// parse.
bool SetFileValue(VicMediaFile& f, std::string_view name, const Scalar& v, bool ignore_case) {
  if (v.kind == Scalar::kNull) return true;
  const auto is = [&](std::string_view n) { return SameName(name, n, ignore_case); };
  if (is("FileName") || is("FilePath")) {
    const auto text = AsText(v, kVicMaxNameBytes);
    if (text) (is("FileName") ? f.FileName : f.FilePath) = *text;
    return text.has_value();
  }
  TDateTime* date = is("Created")    ? &f.Created
                    : is("Written")  ? &f.Written
                    : is("Accessed") ? &f.Accessed
                                     : nullptr;
  if (date != nullptr) {
    const auto text = AsText(v, kVicMaxNameBytes);
    const auto value = text ? VicISODateTime(*text) : std::nullopt;
    if (value) *date = *value;
    return value.has_value();
  }
  bool* flag = is("Deleted") ? &f.Deleted : is("Unallocated") ? &f.Unallocated : nullptr;
  if (flag != nullptr) {
    if (v.kind != Scalar::kBoolean) return false;
    if (v.boolean) *flag = true;
    return true;
  }
  return true;
}

// The event handlers of versions 0.1 and 2.0, as one machine over a stack of frames: what
// each object or array is decides what its members and elements are.
class EventHandler {
 public:
  EventHandler(BoundedSource& source, const VicMediumSink& sink, const VicKeepGoing& keep_going,
               VicReadResult& result)
      : FSource(source), FSink(sink), FKeepGoing(keep_going), FResult(result) {}

  bool null() { return Value(Scalar{}); }
  bool boolean(bool v) {
    Scalar s;
    s.kind = Scalar::kBoolean;
    s.boolean = v;
    return Value(s);
  }
  bool number_integer(Json::number_integer_t v) {
    Scalar s;
    s.kind = Scalar::kInteger;
    s.integer = v;
    return Value(s);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Scalar s;
    s.kind = Scalar::kUnsigned;
    s.unsigned_integer = v;
    return Value(s);
  }
  bool number_float(Json::number_float_t /*v*/, const Json::string_t& /*text*/) {
    Scalar s;
    s.kind = Scalar::kFloat;
    return Value(s);
  }
  bool string(Json::string_t& v) {
    Scalar s;
    s.kind = Scalar::kString;
    s.text = v;
    return Value(s);
  }
  bool binary(Json::binary_t& /*v*/) {
    Scalar s;
    s.kind = Scalar::kStructure;
    return Value(s);
  }
  bool key(Json::string_t& name) {
    if (!FFrames.empty()) FFrames.back().key = name;
    return true;
  }
  bool start_object(std::size_t /*count*/) { return Start(true); }
  bool start_array(std::size_t /*count*/) { return Start(false); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    const std::string cut = FSource.CutReason();
    FResult.error = cut.empty() ? std::string(e.what()) : cut;
    return false;
  }

 private:
  enum Role : uint8_t {
    kIgnored,
    kDocument,   // the top-level object
    kCases,      // its "value" array
    kCase,       // an object of that array
    kMediaList,  // a case's "Media" array
    kMedium,     // an object of that array
    kFilesList,  // a medium's "MediaFiles" array
    kMediaFile,  // an object of that array
  };
  struct Frame {
    Role role = kIgnored;
    std::string key;  // objects: the name of the member being read
  };

  bool Start(bool object) {
    Role role = kIgnored;
    if (FFrames.empty()) {
      role = object ? kDocument : kIgnored;
    } else {
      const Frame& parent = FFrames.back();
      switch (parent.role) {
        case kDocument:
          if (!object && parent.key == "value") role = kCases;
          break;
        case kCases:
          if (object) role = kCase;
          break;
        case kCase:
          if (!object && parent.key == "Media") role = kMediaList;
          break;
        case kMediaList:
          if (object) role = kMedium;
          break;
        case kMedium:
          if (AsciiEqualNoCase(parent.key, "MediaFiles")) {
            if (object) ++FResult.ignored_members;
            if (!object) role = kFilesList;
          } else if (IsMediumMember(parent.key)) {
            ++FResult.ignored_members;
          }
          break;
        case kFilesList:
          if (object) role = kMediaFile;
          break;
        case kMediaFile:
          if (IsFileMember(parent.key)) ++FResult.ignored_members;
          break;
        case kIgnored:
          break;
      }
    }
    if (role == kMedium) {
      if (FKeepGoing && !FKeepGoing(FSource.Position())) return Stop();
      FMedium = VicMedium{};
    } else if (role == kMediaFile) {
      if (FFiles >= kVicMaxMediaFiles) {
        FResult.error = fmt::format("more than {} media files", kVicMaxMediaFiles);
        return false;
      }
      ++FFiles;
      FMedium.Files.emplace_back();
    }
    FFrames.push_back(Frame{.role = role, .key = {}});
    return true;
  }

  bool End() {
    if (FFrames.empty()) return true;
    const Role role = FFrames.back().role;
    FFrames.pop_back();
    if (role == kMedium) {
      ++FResult.media;
      if (!FSink(FMedium)) return Stop();
      FMedium = VicMedium{};
    }
    return true;
  }

  bool Value(const Scalar& v) {
    if (FFrames.empty()) return true;
    const Frame& frame = FFrames.back();
    bool ok = true;
    if (frame.role == kMedium) {
      ok = SetMediumValue(FMedium, frame.key, v, true);
    } else if (frame.role == kMediaFile) {
      ok = SetFileValue(FMedium.Files.back(), frame.key, v, true);
    }
    if (!ok) ++FResult.ignored_members;
    return true;
  }

  static bool IsMediumMember(std::string_view key) {
    for (const std::string_view n : {"MediaSize", "MD5", "SHA1", "RelativeFilePath", "Category"})
      if (AsciiEqualNoCase(key, n)) return true;
    return false;
  }
  static bool IsFileMember(std::string_view key) {
    for (const std::string_view n :
         {"FileName", "FilePath", "Created", "Written", "Accessed", "Deleted", "Unallocated"})
      if (AsciiEqualNoCase(key, n)) return true;
    return false;
  }

  bool Stop() {
    FResult.stopped = true;
    return false;
  }

  BoundedSource& FSource;
  const VicMediumSink& FSink;
  const VicKeepGoing& FKeepGoing;
  VicReadResult& FResult;
  std::vector<Frame> FFrames;  // as deep as the source's bounds let the document go
  VicMedium FMedium;           // the medium being read
  int64_t FFiles = 0;          // media files read so far
};

void ReadEvents(TStream& stream, const VicMediumSink& sink, const VicKeepGoing& keep_going,
                const VicLimits& limits, VicReadResult& result) {
  stream.SetPosition(0);
  BoundedSource source(stream, limits);
  EventHandler handler(source, sink, keep_going, result);
  Json::sax_parse(BoundedIterator(&source), BoundedIterator(), &handler);
}

// Cuts the text after its last "}" that is not its final character; a text without one
// stays whole.
void CutAfterLastInnerBrace(std::string& text) {
  if (text.size() < 2) return;
  const size_t at = text.rfind('}', text.size() - 2);
  if (at != std::string::npos) text.resize(at + 1);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void ReadRecords(LineSource& lines, int32_t lines_read, const VicMediumSink& sink,
                 const VicKeepGoing& keep_going, VicReadResult& result) {
  std::string current;
  bool current_too_long = false;
  // The first record starts at the first empty or marker line.
  for (;;) {
    if (lines_read >= kVicVersionLines) return;
    if (!lines.Next(current, current_too_long)) return;
    ++lines_read;
    if (current.empty() || StartsWith(current, kRecordMarker)) break;
  }
  int64_t files = 0;
  std::string record;
  std::string line;
  bool too_long = false;
  while (!lines.Exhausted()) {
    if (keep_going && !keep_going(lines.Position())) {
      result.stopped = true;
      return;
    }
    record = current;
    bool oversized = current_too_long;
    bool next_found = false;
    while (lines.Next(line, too_long)) {
      if (!line.empty() && StartsWith(line, kRecordMarker)) {
        current.swap(line);
        current_too_long = too_long;
        next_found = true;
        break;
      }
      if (too_long || record.size() + line.size() > kVicMaxRecordBytes) oversized = true;
      if (!oversized) record += line;
    }
    if (oversized) {
      ++result.skipped_records;
      continue;
    }
    const std::string_view trimmed = TrimBlank(record);
    std::string text;
    if (trimmed.empty() || trimmed.front() != '{') text = "{";
    text += trimmed;
    CutAfterLastInnerBrace(text);
    if (!next_found) CutAfterLastInnerBrace(text);
    std::optional<VicMedium> medium = ReadVicRecord(text, result.ignored_members);
    if (!medium) {
      ++result.skipped_records;
      continue;
    }
    files += static_cast<int64_t>(medium->Files.size());
    if (files > kVicMaxMediaFiles) {
      result.error = fmt::format("more than {} media files", kVicMaxMediaFiles);
      return;
    }
    ++result.media;
    if (!sink(*medium)) {
      result.stopped = true;
      return;
    }
  }
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int32_t& year, int32_t& month, int32_t& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int32_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int32_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = static_cast<int32_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::string VicVersionOfLine(std::string_view line) {
  const std::string lower = AsciiLowerCopy(line);
  const std::string base(kVicDataModelBase);
  if (lower.find(base + "0.1.xml#media") != std::string::npos) return "0.1";
  if (lower.find(base + "1.3.xml#cases") != std::string::npos) return "1.3";
  if (lower.find("\"" + base + "2.0.xml/us/$metadata#cases") != std::string::npos) return "2.0";
  return {};
}

std::vector<uint8_t> VicHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) break;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::optional<TDateTime> VicISODateTime(std::string_view text) {
  size_t at = 0;
  // count digits as a number; false when they are not all there.
  const auto number = [&](size_t count, int32_t& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += count;
    return true;
  };
  const auto take = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  DateTimeParts p;
  if (!number(4, p.year) || !take('-') || !number(2, p.month) || !take('-') || !number(2, p.day))
    return std::nullopt;
  int32_t offset_minutes = 0;
  if (at < text.size()) {
    if (!take('T') && !take('t') && !take(' ')) return std::nullopt;
    if (!number(2, p.hour) || !take(':') || !number(2, p.minute)) return std::nullopt;
    if (take(':')) {
      if (!number(2, p.second)) return std::nullopt;
      if (take('.') || take(',')) {
        int32_t scale = 100;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          p.millisecond += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
          ++digits;
        }
        if (digits == 0) return std::nullopt;
      }
    }
    if (take('Z') || take('z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int32_t sign = text[at] == '-' ? -1 : 1;
      ++at;
      int32_t hours = 0;
      int32_t minutes = 0;
      if (!number(2, hours)) return std::nullopt;
      if (at < text.size()) {
        take(':');
        if (!number(2, minutes)) return std::nullopt;
      }
      if (hours > 23 || minutes > 59) return std::nullopt;
      offset_minutes = sign * (hours * 60 + minutes);
    }
    if (at != text.size()) return std::nullopt;
  }
  const auto local = TryEncodeDateTime(p);
  if (!local || offset_minutes == 0) return local;
  // The offset moves the parts, not the date-time number: before 1900 that number counts the
  // time of day away from the day, not along it.
  const int64_t minutes =
      DaysFromCivil(p.year, p.month, p.day) * 1440 + p.hour * 60 + p.minute - offset_minutes;
  const int64_t days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
  const int64_t minute_of_day = minutes - days * 1440;
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int32_t>(minute_of_day / 60);
  p.minute = static_cast<int32_t>(minute_of_day % 60);
  return TryEncodeDateTime(p);
}

std::optional<VicMedium> ReadVicRecord(std::string_view record, int64_t& ignored_members) {
  if (record.size() > kVicMaxRecordBytes) return std::nullopt;
  JsonBounds bounds{VicLimits{}};
  for (const char c : record)
    if (!bounds.Feed(static_cast<uint8_t>(c))) return std::nullopt;
  const Json value = Json::parse(record, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  VicMedium m;
  for (const char* name : {"RelativeFilePath", "MediaSize", "MD5", "SHA1", "Category"}) {
    const auto it = value.find(name);
    if (it != value.end() && !SetMediumValue(m, name, ScalarOf(*it), false)) ++ignored_members;
  }
  const auto files = value.find("MediaFiles");
  if (files == value.end() || files->is_null()) return m;
  if (!files->is_array()) {
    ++ignored_members;
    return m;
  }
  for (const Json& file : *files) {
    if (!file.is_object()) continue;
    VicMediaFile& f = m.Files.emplace_back();
    for (const auto& [name, v] : file.items()) {
      if (!SetFileValue(f, name, ScalarOf(v), false)) ++ignored_members;
    }
  }
  return m;
}

VicReadResult ReadVicDocument(TStream& stream, const VicMediumSink& sink,
                              const VicKeepGoing& keep_going, const VicLimits& limits) {
  VicReadResult result;
  stream.SetPosition(0);
  LineSource lines(stream);
  std::string line;
  bool too_long = false;
  int32_t lines_read = 0;
  for (;;) {
    if (lines_read >= kVicVersionLines) return result;
    if (!lines.Next(line, too_long)) {
      line.clear();  // the end of the stream gives an empty version line
      break;
    }
    ++lines_read;
    if (line.empty() || StartsWith(line, kMetadataMember) || StartsWith(line, kContextMember))
      break;
  }
  result.version_line_found = true;
  result.version = VicVersionOfLine(line);
  if (result.version.empty()) return result;
  if (result.version == "1.3") {
    ReadRecords(lines, lines_read, sink, keep_going, result);
  } else {
    ReadEvents(stream, sink, keep_going, limits, result);
  }
  return result;
}

}  // namespace ds
