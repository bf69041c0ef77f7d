#include "images/ewf/EWFormat.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "images/core/FileBounds.h"

namespace ds {
namespace {

uint32_t LE32At(std::span<const uint8_t> bytes, size_t offset) {
  ByteReader r(bytes);
  return r.LE32(offset);
}

std::string Hex(std::span<const uint8_t> bytes) { return BytesToHex(bytes); }

// A decimal number of at most 18 digits; nullopt for anything else (an empty text is 0 when
// empty_is_zero).
std::optional<int64_t> Decimal(std::string_view text, bool empty_is_zero) {
  if (text.empty()) return empty_is_zero ? std::optional<int64_t>(0) : std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

int32_t Number32(std::string_view text) {
  const int64_t v = EWNumber(text);
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

std::string Short(std::string_view text) { return std::string(text.substr(0, 255)); }

// The key and value lines of a text header: the low byte of each UTF-16 unit, lines at LF,
// trimmed at their right end. False without lines 2 and 3.
bool KeysAndValues(std::span<const uint8_t> utf16, std::string& text,
                   std::vector<std::string>& keys, std::vector<std::string>& values) {
  text.clear();
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) text += static_cast<char>(utf16[i]);
  std::vector<std::string_view> lines = Split(text, '\n');
  for (std::string_view& line : lines) {
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
  }
  if (lines.size() < 4) return false;
  keys = EWSplitFields(lines[2], '\t');
  values = EWSplitFields(lines[3], '\t');
  return true;
}

}  // namespace

int64_t EWNumber(std::string_view text) {
  if (text.empty() || text.size() > 19) return 0;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return 0;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return 0;
  return text[0] == '-' ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::vector<std::string> EWSplitFields(std::string_view line, char separator) {
  const std::vector<std::string_view> parts = Split(line, separator);
  return std::vector<std::string>(parts.begin(), parts.end());
}

uint32_t EWAdler32(std::span<const uint8_t> bytes, uint32_t adler) {
  // libdeflate's Adler-32 (zlib's checksum, vectorised): every stored chunk read is checked.
  return libdeflate_adler32(adler, bytes.data(), bytes.size());
}

bool EWFieldsValid(std::span<const uint8_t> five_bytes) {
  return five_bytes.size() >= 5 && five_bytes[0] == 1 && five_bytes[3] == 0 && five_bytes[4] == 0;
}

int32_t EWFieldsSegmentNumber(std::span<const uint8_t> five_bytes) {
  if (five_bytes.size() < 3) return 0;
  return five_bytes[1] | (five_bytes[2] << 8);
}

std::optional<EW_SECTION_HEADER> DecodeSectionDescriptor(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEWSectionHeaderSize) return std::nullopt;
  ByteReader r(bytes);
  EW_SECTION_HEADER h;
  const std::string_view type = r.Text(0, 16);
  h.type.assign(type.substr(0, std::min(type.find('\0'), type.size())));
  std::transform(h.type.begin(), h.type.end(), h.type.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  h.next = r.LEI64(16);
  h.size = r.LEI64(24);
  h.crc = r.LE32(72);
  h.crc_ok = h.crc == EWAdler32(bytes.first(72));
  return h;
}

int64_t SectionSizeInFile(const EW_SECTION_HEADER& h, int64_t position, int64_t file_size) {
  if (position < 0 || position > file_size) return 0;
  if (h.size != 0 && RangeInFile(position, h.size, file_size)) return h.size;
  const int64_t repaired = RepairedSectionSize(h, position);
  return RangeInFile(position, repaired, file_size) ? repaired : file_size - position;
}

std::array<uint8_t, kEWSectionHeaderSize> EncodeSectionDescriptor(std::string_view type,
                                                                  int64_t next, int64_t size) {
  std::array<uint8_t, kEWSectionHeaderSize> b{};
  std::memcpy(b.data(), type.data(), std::min<size_t>(type.size(), 16));
  for (int i = 0; i < 8; ++i) {
    b[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(next) >> (8 * i));
    b[24 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  }
  const uint32_t crc = EWAdler32(std::span(b).first(72));
  for (int i = 0; i < 4; ++i) b[72 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return b;
}

uint32_t EW_VOLUME_HEADER::DiskType() const { return LE32At(raw, 0); }
uint32_t EW_VOLUME_HEADER::ChunkCount() const { return LE32At(raw, 4); }
uint32_t EW_VOLUME_HEADER::SectorsPerChunk() const { return LE32At(raw, 8); }
uint32_t EW_VOLUME_HEADER::BytesPerSector() const { return LE32At(raw, 12); }
uint64_t EW_VOLUME_HEADER::SectorCount() const {
  ByteReader r(raw);
  return r.LE64(16);
}
uint32_t EW_VOLUME_HEADER::Mediaflag() const { return LE32At(raw, 36); }
uint32_t EW_VOLUME_HEADER::CompressionLevel() const { return LE32At(raw, 52); }
uint8_t EW_VOLUME_HEADER::ErrorGranularity() const { return raw[56]; }
uint32_t EW_VOLUME_HEADER::CRCPrev() const { return LE32At(raw, 1048); }
bool EW_VOLUME_HEADER::CrcOk() const { return CRCPrev() == EWAdler32(std::span(raw).first(1048)); }

EW_VOLUME_HEADER DecodeVolumeHeader(std::span<const uint8_t> bytes) {
  EW_VOLUME_HEADER v;
  std::memcpy(v.raw.data(), bytes.data(), std::min<size_t>(bytes.size(), v.raw.size()));
  return v;
}

uint32_t EW_TABLE_HEADER::ChunkCount() const { return LE32At(raw, 0); }
uint64_t EW_TABLE_HEADER::BaseOffset() const {
  ByteReader r(raw);
  return r.LE64(8);
}
uint32_t EW_TABLE_HEADER::Padding1() const { return LE32At(raw, 4); }
uint32_t EW_TABLE_HEADER::CRCPrev() const { return LE32At(raw, 20); }
bool EW_TABLE_HEADER::CrcOk() const { return CRCPrev() == EWAdler32(std::span(raw).first(20)); }

EW_TABLE_HEADER DecodeTableHeader(std::span<const uint8_t> bytes) {
  EW_TABLE_HEADER t;
  std::memcpy(t.raw.data(), bytes.data(), std::min<size_t>(bytes.size(), t.raw.size()));
  return t;
}

std::optional<EWDigests> DecodeHashData(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEWHashDataSize) return std::nullopt;
  EWDigests d;
  d.md5 = Hex(bytes.first(16));
  d.crc_ok = LE32At(bytes, 32) == EWAdler32(bytes.first(32));
  return d;
}

std::optional<EWDigests> DecodeDigestData(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEWDigestDataSize) return std::nullopt;
  EWDigests d;
  d.md5 = Hex(bytes.first(16));
  d.sha1 = Hex(bytes.subspan(16, 20));
  d.crc_ok = LE32At(bytes, 76) == EWAdler32(bytes.first(76));
  return d;
}

std::optional<EWChunkExtent> LocateChunkExtent(std::span<const uint32_t> entries, uint32_t k,
                                               uint64_t base, int64_t sectors_end,
                                               int64_t chunk_size, int64_t file_size) {
  if (k == 0 || k > entries.size() || chunk_size <= 0) return std::nullopt;
  // A table's chunks follow one another in its file: an entry whose offset does not lie after
  // the one before it names another chunk's bytes, or none.
  if (k > 1 && (entries[k - 1] & ~kEWChunkCompressed) <= (entries[k - 2] & ~kEWChunkCompressed))
    return std::nullopt;
  const auto in_file = PositionInFile(base, entries[k - 1] & ~kEWChunkCompressed, file_size);
  if (!in_file) return std::nullopt;
  const int64_t start = *in_file;
  const bool last = k == entries.size();
  int64_t end = sectors_end;
  if (!last) {
    // An end beyond the file is cut to it below.
    end = PositionInFile(base, entries[k] & ~kEWChunkCompressed, file_size).value_or(file_size);
  }
  EWChunkExtent e;
  e.start = start;
  e.compressed = (entries[k - 1] & kEWChunkCompressed) != 0;
  if (e.compressed) {
    if (end < start) return std::nullopt;
    // A zlib stream cannot run past the end of its file.
    const int64_t length = std::min(end, file_size) - start;
    if (length <= 0) return std::nullopt;
    e.size = static_cast<uint32_t>(std::min<int64_t>(length, chunk_size + (chunk_size >> 2) + 64));
    return e;
  }
  int64_t length = chunk_size;
  if (last) {
    if (end <= start + 4) return std::nullopt;
    length = std::min(chunk_size, end - start - 4);
  }
  if (length > file_size - start) return std::nullopt;
  e.size = static_cast<uint32_t>(length);
  e.has_checksum = file_size - start - length >= 4;
  return e;
}

std::optional<EWChunkExtent> LocateChunkExtent(std::span<const uint8_t> entry_bytes, uint32_t k,
                                               uint64_t base, int64_t sectors_end,
                                               int64_t chunk_size, int64_t file_size) {
  const size_t n = entry_bytes.size() / 4;
  if (k == 0 || k > n) return std::nullopt;
  // Chunk k needs the entry before its own, where there is one, its own, and the next one,
  // where there is one.
  const size_t first = k > 1 ? size_t{k} - 2 : size_t{k} - 1;
  const size_t last = k < n ? size_t{k} : size_t{k} - 1;
  uint32_t near[3] = {};
  for (size_t i = first; i <= last; ++i) near[i - first] = LE32At(entry_bytes, i * 4);
  return LocateChunkExtent(std::span<const uint32_t>(near, last - first + 1),
                           static_cast<uint32_t>(size_t{k} - first), base, sectors_end, chunk_size,
                           file_size);
}

std::string EWVolumeDisagreement(const EW_VOLUME_HEADER& own, const EW_VOLUME_HEADER& set) {
  struct Field {
    const char* name;
    std::string own, set;
  };
  const Field fields[] = {
      {"disk type", std::to_string(own.DiskType()), std::to_string(set.DiskType())},
      {"chunk count", std::to_string(own.ChunkCount()), std::to_string(set.ChunkCount())},
      {"sectors per chunk", std::to_string(own.SectorsPerChunk()),
       std::to_string(set.SectorsPerChunk())},
      {"bytes per sector", std::to_string(own.BytesPerSector()),
       std::to_string(set.BytesPerSector())},
      {"sector count", std::to_string(own.SectorCount()), std::to_string(set.SectorCount())},
      {"media flags", std::to_string(own.Mediaflag()), std::to_string(set.Mediaflag())},
      {"compression level", std::to_string(own.CompressionLevel()),
       std::to_string(set.CompressionLevel())},
      {"error granularity", std::to_string(own.ErrorGranularity()),
       std::to_string(set.ErrorGranularity())},
      {"set identifier", Hex(own.GUID()), Hex(set.GUID())},
  };
  std::string differ;
  bool beyond_count = false;
  for (const Field& f : fields) {
    if (f.own == f.set) continue;
    if (!differ.empty()) differ += ", ";
    differ += fmt::format("{} {}, the set's {}", f.name, f.own, f.set);
    beyond_count = beyond_count || f.name != std::string_view("chunk count");
  }
  return beyond_count ? differ : std::string();
}

namespace {

// EWTableDisagreement without the entries' checksum.
std::string TableLayoutDisagreement(const EW_TABLE_HEADER& header,
                                    std::span<const uint8_t> entry_bytes, int64_t sectors_start,
                                    int64_t sectors_end, bool last_ends_sectors,
                                    int64_t chunk_size) {
  if (!header.CrcOk()) {
    return fmt::format("its head's checksum is {:08x}, its bytes give {:08x}", header.CRCPrev(),
                       EWAdler32(std::span(header.raw).first(20)));
  }
  const uint64_t count = header.ChunkCount();
  if (entry_bytes.size() / 4 < count) {
    return fmt::format("it names {} entries, its section holds {}", count, entry_bytes.size() / 4);
  }
  if (sectors_start >= sectors_end || count == 0) return {};
  // The count shows in the last entry: one too many is whatever follows the entries, one too
  // few leaves the last chunk running over the next. A single entry gone wrong elsewhere
  // fails its own chunk when it is read.
  const uint64_t base = header.BaseOffset();
  const auto place = [&](uint64_t k) {
    return base + (LE32At(entry_bytes, k * 4) & ~kEWChunkCompressed);
  };
  const uint64_t last = place(count - 1);
  if (base > static_cast<uint64_t>(INT64_MAX / 2) || last < static_cast<uint64_t>(sectors_start) ||
      last >= static_cast<uint64_t>(sectors_end)) {
    return fmt::format(
        "it names {} entries, and the last places its chunk at {}, outside the "
        "sectors section's data at {} to {}",
        count, last, sectors_start, sectors_end);
  }
  if (count > 1 && place(count - 2) >= last) {
    return fmt::format(
        "it names {} entries, and the last places its chunk at {}, not after the "
        "one before at {}",
        count, last, place(count - 2));
  }
  if (!last_ends_sectors || chunk_size <= 0 || chunk_size > kEWMaxChunkSize) return {};
  const bool compressed = (LE32At(entry_bytes, (count - 1) * 4) & kEWChunkCompressed) != 0;
  const int64_t most = compressed ? chunk_size + chunk_size / 8 + 1024 : chunk_size + 4;
  const int64_t run = sectors_end - static_cast<int64_t>(last);
  if (run > most) {
    return fmt::format(
        "it names {} entries, and its last chunk at {} would run {} bytes to the "
        "sectors section's end at {}, more than the {} of one chunk",
        count, last, run, sectors_end, most);
  }
  return {};
}

}  // namespace

std::string EWTableDisagreement(const EW_TABLE_HEADER& header, std::span<const uint8_t> entry_bytes,
                                int64_t sectors_start, int64_t sectors_end, bool last_ends_sectors,
                                int64_t chunk_size, std::optional<uint32_t> entries_checksum) {
  std::string fault = TableLayoutDisagreement(header, entry_bytes, sectors_start, sectors_end,
                                              last_ends_sectors, chunk_size);
  if (!fault.empty() || !entries_checksum) return fault;
  const uint32_t given = EWAdler32(
      entry_bytes.first(std::min<size_t>(entry_bytes.size(), header.ChunkCount() * 4ull)));
  if (given == *entries_checksum) return {};
  return fmt::format("the checksum after its {} entries is {:08x}, its entries give {:08x}",
                     header.ChunkCount(), *entries_checksum, given);
}

std::string UnescapeCaseText(std::string_view text) {
  static constexpr char kPlain[7] = {0, '\n', '\r', '\t', '\x01', '\x02', '\x03'};
  std::string out(text);
  for (char& c : out) {
    if (c >= 1 && c <= 6) c = kPlain[static_cast<unsigned char>(c)];
  }
  return out;
}

TDateTime ConvertDate(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) {
    const auto seconds = Decimal(text, false);
    if (!seconds || *seconds == 0) return 0;
    return UnixTimeToDateTime(*seconds);
  }
  const std::vector<std::string_view> parts = Split(text, ' ');
  int32_t values[6] = {};
  for (size_t i = 0; i < parts.size() && i < 6; ++i) {
    const auto v = Decimal(parts[i], true);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
    values[i] = static_cast<int32_t>(*v);
  }
  const DateTimeParts p{.year = values[0],
                        .month = values[1],
                        .day = values[2],
                        .hour = values[3],
                        .minute = values[4],
                        .second = values[5]};
  return TryEncodeDateTime(p).value_or(0);
}

TEncaseInfo ParseCaseText(std::span<const uint8_t> text) {
  std::string lines[2];
  int32_t line = 0;
  for (const uint8_t b : text) {
    if (b == 0) continue;
    if (b == '\n') {
      if (++line > 3) break;
      continue;
    }
    if (b == '\r') continue;
    if (line == 2 || line == 3) lines[line - 2] += static_cast<char>(b);
  }
  TEncaseInfo info;
  info.Compression = "Unknown";
  const std::vector<std::string_view> keys = Split(lines[0], '\t');
  const std::vector<std::string_view> values = Split(lines[1], '\t');
  if (keys.size() <= 1 || values.size() <= 1) return info;
  const size_t n = std::min(keys.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = keys[i];
    const std::string_view value = values[i];
    if (key == "c")
      info.CaseNo = UnescapeCaseText(value);
    else if (key == "n")
      info.EvidenceNo = UnescapeCaseText(value);
    else if (key == "a")
      info.Description = UnescapeCaseText(value);
    else if (key == "e")
      info.Examiner = UnescapeCaseText(value);
    else if (key == "t")
      info.Note = UnescapeCaseText(value);
    else if (key == "av")
      info.AProgram = UnescapeCaseText(value);
    else if (key == "ov")
      info.AOS = UnescapeCaseText(value);
    else if (key == "m")
      info.ADate = ConvertDate(value);
    else if (key == "u")
      info.SystemDate = ConvertDate(value);
    else if (key == "p")
      info.Password = UnescapeCaseText(value);
    else if (key == "r") {
      info.Compression = value == "n"   ? "None"
                         : value == "f" ? "Fast"
                         : value == "b" ? "Best"
                         : value == "d" ? "Default"
                                        : "Unknown";
    }
  }
  return info;
}

std::string CaseTextWithoutPassword(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  if (lines.size() < 4) return std::string(text);
  auto strip = [](std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
  };
  const std::vector<std::string_view> keys = Split(strip(lines[2]), '\t');
  std::vector<std::string_view> values = Split(strip(lines[3]), '\t');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (i != 3) {
      out += lines[i];
      continue;
    }
    for (size_t v = 0; v < values.size(); ++v) {
      if (v > 0) out += '\t';
      if (v >= keys.size() || keys[v] != "p") out += values[v];
    }
    if (lines[3].size() != strip(lines[3]).size()) out += '\r';
  }
  return out;
}

std::string EWSegmentExtension(char first, int32_t number) {
  if (number < 1) number = 1;
  if (number < 100) {
    if (first == 'E' && number == 1) return ".E01";
    return fmt::format(".{}{:02d}", first, number);
  }
  const int32_t n = number - 100;
  std::string ext = ".";
  ext += static_cast<char>(first + n / 676);
  ext += static_cast<char>('A' + (n / 26) % 26);
  ext += static_cast<char>('A' + n % 26);
  return ext;
}

std::vector<EWDiscoveredSegment> DiscoverSegments(const std::function<bool(int32_t)>& present,
                                                  int32_t max_number) {
  std::vector<EWDiscoveredSegment> set;
  bool previous_absent = false;
  for (int32_t n = 1; n <= max_number; ++n) {
    if (present(n)) {
      if (previous_absent) set.push_back({n - 1, false});
      set.push_back({n, true});
      previous_absent = false;
    } else {
      if (previous_absent) break;
      previous_absent = true;
    }
  }
  return set;
}

std::string EWXTagLabel(uint32_t tag) {
  switch (tag) {
    case 1:
      return "Device Information";
    case 2:
      return "Case Data";
    case 3:
      return "Sector Data";
    case 4:
      return "Sector Table";
    case 5:
      return "Error Table";
    case 6:
      return "Session Table";
    case 7:
      return "Incement Data";
    case 8:
      return "MD5";
    case 9:
      return "SHA1";
    case 10:
      return "Restart";
    case 11:
      return "Encryption";
    case 12:
      return "Memory";
    case 13:
      return "Next";
    case 14:
      return "Final";
    case 15:
      return "Done";
    case 16:
      return "Analytical";
    case 32:
      return "Tree";
    default:
      return "";
  }
}

std::optional<EWX_LINK_RECORD> DecodeLinkRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEWXLinkRecordSize) return std::nullopt;
  ByteReader r(bytes);
  EWX_LINK_RECORD l;
  l.Tag = r.LE32(0);
  l.Flags = r.LE32(4);
  l.NextSection = r.LEI64(8);
  l.SectionSize = r.LEI64(16);
  l.RecordSize = r.LE32(24);
  l.PadSize = r.LE32(28);
  l.CRCPrev = r.LE32(60);
  return l;
}

TDateTime EWXConvertDate(std::string_view text) {
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    const int64_t seconds = EWNumber(text);
    return seconds == 0 ? 0 : UnixTimeToDateTime(seconds);
  }
  // yyyy-mm-dd hh:nn:ss
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return 0;
  }
  auto part = [&](size_t at, size_t n) { return Number32(text.substr(at, n)); };
  const DateTimeParts p{.year = part(0, 4),
                        .month = part(5, 2),
                        .day = part(8, 2),
                        .hour = part(11, 2),
                        .minute = part(14, 2),
                        .second = part(17, 2)};
  return TryEncodeDateTime(p).value_or(0);
}

bool ParseEWXDeviceInfo(std::span<const uint8_t> utf16, EWX_DEVICE_INFO& info, std::string& text) {
  info = {};
  std::vector<std::string> keys, values;
  if (!KeysAndValues(utf16, text, keys, values)) return false;
  for (size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
    const std::string& k = keys[i];
    const std::string& v = values[i];
    if (k == "sn")
      info.DeviceSerialNumber = Short(v);
    else if (k == "md")
      info.DeviceModel = Short(v);
    else if (k == "ts")
      info.TotalSectors = EWNumber(v);
    else if (k == "hs")
      info.HPASectors = EWNumber(v);
    else if (k == "dc")
      info.DCOSectors = EWNumber(v);
    else if (k == "rs")
      info.RamSectors = Number32(v);
    else if (k == "ls")
      info.LogSector = Number32(v);
    else if (k == "pid")
      info.ProcessId = Number32(v);
    else if (k == "dt")
      info.DriveType = Short(v);
    else if (k == "lb")
      info.DLabel = Short(v);
    else if (k == "ph")
      info.Physical = v == "1" || v == "true" || v == "True" || v == "TRUE";
    else if (k == "bp")
      info.BytesPerSector = Number32(v);
  }
  return true;
}

bool ParseEWXCaseInfo(std::span<const uint8_t> utf16, EWX_CASE_INFO& info, std::string& text) {
  info = {};
  std::vector<std::string> keys, values;
  if (!KeysAndValues(utf16, text, keys, values)) return false;
  for (size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
    const std::string& k = keys[i];
    const std::string& v = values[i];
    if (k == "cn")
      info.CaseNumber = Short(v);
    else if (k == "en")
      info.EvidenceNumber = Short(v);
    else if (k == "nm")
      info.Name = Short(v);
    else if (k == "ex")
      info.Examiner = Short(v);
    else if (k == "nt")
      info.Notes = Short(v);
    else if (k == "av")
      info.AppVersion = Short(v);
    else if (k == "os")
      info.OSVersion = Short(v);
    else if (k == "tt")
      info.TargetTime = EWXConvertDate(v);
    else if (k == "at")
      info.ActualTime = EWXConvertDate(v);
    else if (k == "tb")
      info.TotalBlocks = EWNumber(v);
    else if (k == "cp")
      info.Compression = Number32(v);
    else if (k == "sb")
      info.SectorsPerBlock = Number32(v);
    else if (k == "gr")
      info.Granularity = Number32(v);
    else if (k == "wb")
      info.BlockerFlags = Number32(v);
  }
  return true;
}

std::optional<EWXChunkExtent> LocateEWXChunkExtent(std::span<const uint8_t> entries, uint32_t k,
                                                   int64_t chunk_size, int64_t least,
                                                   int64_t file_size) {
  const size_t at = (size_t{k} - 1) * kEWXTableEntrySize;
  if (k == 0 || at + kEWXTableEntrySize > entries.size()) return std::nullopt;
  ByteReader r(entries.subspan(at, kEWXTableEntrySize));
  const uint64_t offset = r.LE64(0);
  const uint32_t stored = r.LE32(8);
  const uint32_t flags = r.LE32(12);
  EWXChunkExtent e;
  if ((flags & ~kEWXEntryKnownFlags) != 0) {
    e.fault = fmt::format(
        "its flags {:08x} hold bits {:08x} that no writer sets (1 compressed, 2 checksum, 4 "
        "pattern fill)",
        flags, flags & ~kEWXEntryKnownFlags);
    return e;
  }
  if ((flags & kEWXEntryPattern) == kEWXEntryPattern) {
    if ((flags & kEWXEntryChecksum) != 0) {
      e.fault = fmt::format(
          "its flags {:08x} give a pattern fill a checksum, with no bytes to check", flags);
    } else if (stored != 8 && stored != 0) {
      e.fault = fmt::format(
          "its flags {:08x} mark a pattern fill, whose 8 bytes the entry holds, "
          "yet it stores {} bytes",
          flags, stored);
    }
    e.pattern = e.fault.empty();
    e.start = static_cast<int64_t>(offset);
    return e;
  }
  e.checksum = (flags & kEWXEntryChecksum) != 0;
  e.compressed = (flags & kEWXEntryCompressed) != 0;
  uint32_t size = stored;
  if (e.checksum) size = size >= 4 ? size - 4 : 0;
  if (size == 0) {
    e.fault = fmt::format("its flags {:08x} mark a chunk of data, yet it stores {} bytes{}", flags,
                          stored, e.checksum ? " with its checksum" : "");
    return e;
  }
  const int64_t most = e.compressed ? EWXMostCompressedBytes(chunk_size) : chunk_size;
  if (size > most || (!e.compressed && size < least)) {
    e.fault = e.compressed ? fmt::format(
                                 "its flags {:08x} mark a compressed chunk, yet it stores {} "
                                 "bytes, more than the {} a chunk of {} compresses to at most",
                                 flags, size, most, chunk_size)
                           : fmt::format(
                                 "its flags {:08x} mark a stored chunk, yet it stores {} bytes, "
                                 "not the chunk's {}",
                                 flags, size, size > most ? most : least);
    return e;
  }
  if (offset < static_cast<uint64_t>(kEWXFileHeaderSize) ||
      offset >= static_cast<uint64_t>(file_size) ||
      size > file_size - static_cast<int64_t>(offset)) {
    e.fault = fmt::format("its {} bytes at offset {} lie outside the file's {} bytes", size, offset,
                          file_size);
    return e;
  }
  e.start = static_cast<int64_t>(offset);
  e.size = size;
  e.checksum_inside = e.checksum && file_size - e.start - e.size >= 4;
  return e;
}

std::string EWXTableChecksumFault(std::span<const uint8_t> head, uint32_t entry_adler,
                                  std::optional<uint32_t> stored_adler) {
  if (head.size() < kEWXTableHeaderSize) return "its head is cut short";
  ByteReader r(head);
  const uint32_t head_adler = EWAdler32(head.first(16));
  if (r.LE32(16) != head_adler) {
    return fmt::format("its head's checksum is {:08x}, its bytes give {:08x}", r.LE32(16),
                       head_adler);
  }
  if (!stored_adler) {
    return fmt::format("its section has no room for its {} entries and their checksum", r.LE32(8));
  }
  if (*stored_adler != entry_adler) {
    return fmt::format("the checksum after its {} entries is {:08x}, its entries give {:08x}",
                       r.LE32(8), *stored_adler, entry_adler);
  }
  return {};
}

std::string EWXSegmentExtension(char first, int32_t number) {
  if (number < 100) return fmt::format(".{}x{:02d}", first, number);
  const int32_t n = number - 100;
  std::string ext = ".";
  ext += static_cast<char>(first + n / 676);
  ext += 'x';
  ext += static_cast<char>('A' + (n / 26) % 26);
  ext += static_cast<char>('A' + n % 26);
  return ext;
}

}  // namespace ds
