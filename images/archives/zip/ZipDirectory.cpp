#include "images/archives/zip/ZipDirectory.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/text/Text.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {
namespace {

// Code page 437, bytes 80h..FFh.
constexpr std::array<char16_t, 128> kCodePage437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The stream is searched for descriptors in pieces of this many bytes.
constexpr int32_t kSearchPiece = 65536;

std::optional<int64_t> StartOf(const ZipDiskStart& disk_start, uint32_t disk) {
  if (!disk_start) return disk == 0 ? std::optional<int64_t>(0) : std::nullopt;
  return disk_start(disk);
}

}  // namespace

void ApplyZipExtraFields(std::span<const uint8_t> extra, ZipMember& m, bool offset_in_zip64,
                         bool disk_in_zip64) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    ByteReader head(extra.subspan(at, 4));
    const uint16_t id = head.LE16(0);
    const uint16_t length = head.LE16(2);
    if (at + 4 + length > extra.size()) break;
    ByteReader r(extra.subspan(at + 4, length));
    size_t p = 0;
    if (id == 0x0001) {
      m.Zip64 = true;
      if (m.UncompressedSize == 0xFFFFFFFF && r.Has(p, 8)) m.UncompressedSize = r.LE64(p), p += 8;
      if (m.CompressedSize == 0xFFFFFFFF && r.Has(p, 8)) m.CompressedSize = r.LE64(p), p += 8;
      if (offset_in_zip64 && r.Has(p, 8)) m.LocalHeaderOffset = r.LE64(p), p += 8;
      if (disk_in_zip64 && r.Has(p, 4)) m.Disk = r.LE32(p);
    } else if (id == 0x9901 && length >= 7) {
      m.AesVersion = r.LE16(0);
      const uint8_t strength = r.U8(4);
      if (strength >= 1 && strength <= 3) m.Encryption = static_cast<TZipEncryption>(1 + strength);
      m.Method = r.LE16(5);
    } else if (id == 0x5455 && length > 1) {
      // Flags, then a time for each of bits 0 (modified), 1 (accessed), 2 (created), in order;
      // unsigned seconds, so times after January 2038 stay in the future.
      const uint8_t flags = r.U8(0);
      size_t index = 1;
      if ((flags & 1) != 0 && length > 4) {
        m.UnixMTime = static_cast<int64_t>(r.LE32(index));
        index += 4;
      }
      if ((flags & 2) != 0 && index + 4 <= length) {
        m.UnixATime = static_cast<int64_t>(r.LE32(index));
        index += 4;
      }
      if ((flags & 4) != 0 && index + 4 <= length)
        m.UnixCTime = static_cast<int64_t>(r.LE32(index));
    }
    at += 4 + length;
  }
}

namespace {

std::string Cut(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + from, count);
}

// Looks for the end record in the stream's last 65,557 bytes, last one first.
std::optional<int64_t> FindEndRecord(TStream& stream, std::vector<uint8_t>& tail,
                                     int64_t& tail_start) {
  const int64_t size = stream.Size();
  if (size < 22) return std::nullopt;
  tail_start = std::max<int64_t>(0, size - kZipEndSearchSize);
  tail.resize(static_cast<size_t>(size - tail_start));
  if (!stream.ReadExactAt(tail_start, tail.data(), tail.size())) {
    return std::nullopt;
  }
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (tail[i] == 0x50 && tail[i + 1] == 0x4B && tail[i + 2] == 0x05 && tail[i + 3] == 0x06) {
      return tail_start + static_cast<int64_t>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

TDateTime ZipMember::Modified() const {
  if (UnixMTime) {
    const TDateTime t = UnixTimeToDateTime(*UnixMTime);
    if (t != 0) return t;
  }
  return DosDateTimeToDateTime(FileDate, FileTime);
}

std::string DecodeZipName(std::string_view bytes, bool utf8) {
  if (utf8 && IsWellFormedUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      AppendUtf8(out, kCodePage437[b - 0x80]);
    }
  }
  return out;
}

std::string ZipSuffixedName(std::string_view name, int64_t n) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos &&
                             (slash == std::string_view::npos ? dot > 0 : dot > slash + 1);
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return fmt::format("{} ({}){}", stem, n, extension);
}

std::string ZipMemberName(std::string_view raw, uint16_t flags, std::span<const uint8_t> extra) {
  const bool utf8 = (flags & kZipFlagUtf8) != 0;
  if (!(utf8 && IsWellFormedUtf8(raw))) {
    // The Unicode path field: version 1, the CRC-32 of the stored name, the name in UTF-8. It
    // counts only while the stored name is the one it was made for.
    size_t at = 0;
    while (at + 4 <= extra.size()) {
      ByteReader head(extra.subspan(at, 4));
      const uint16_t id = head.LE16(0);
      const uint16_t length = head.LE16(2);
      if (at + 4 + length > extra.size()) break;
      if (id == 0x7075 && length > 5) {
        ByteReader r(extra.subspan(at + 4, length));
        const auto* bytes = reinterpret_cast<const Bytef*>(raw.data());
        const auto name_crc =
            static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), bytes, raw.size()));
        const std::string_view name(reinterpret_cast<const char*>(extra.data() + at + 9),
                                    length - 5u);
        if (r.U8(0) == 1 && r.LE32(1) == name_crc && IsWellFormedUtf8(name)) {
          return std::string(name);
        }
      }
      at += 4 + length;
    }
  }
  return DecodeZipName(raw, utf8);
}

namespace {

// The end record as found in the stream's tail.
struct DirectoryEnd {
  int64_t at = 0;  // its signature
  TEndOfCentralHeader record{};
  std::string comment;  // as stored, cut where the stream ends
};

// Where the central directory lies, how many bytes it takes and how many records it holds:
// the end record's fields, or the ZIP64 end record's when there is one.
struct DirectoryPlace {
  uint64_t total = 0;
  uint64_t offset = 0;  // from the start of its part
  uint64_t size = 0;
  uint32_t disk = 0;
  uint32_t disk_count = 1;
  // The ZIP64 end record whose fields these are, and where it lies; -1 without one.
  TEndOfCentralHeader64 end64{};
  int64_t end64_at = -1;
};

// The end record in the stream's last 65,557 bytes; nullopt when there is none.
std::optional<DirectoryEnd> ReadDirectoryEnd(TStream& stream) {
  std::vector<uint8_t> tail;
  int64_t tail_start = 0;
  const auto end_at = FindEndRecord(stream, tail, tail_start);
  if (!end_at) return std::nullopt;
  const size_t in_tail = static_cast<size_t>(*end_at - tail_start);
  const auto end = DecodeEndOfCentralHeader(std::span(tail).subspan(in_tail + 4));
  if (!end) return std::nullopt;
  const size_t comment_length = std::min<size_t>(end->CommentLength, tail.size() - (in_tail + 22));
  return DirectoryEnd{
      .at = *end_at, .record = *end, .comment = Cut(tail, in_tail + 22, comment_length)};
}

// The ZIP64 locator lies just before the end record and points at the ZIP64 end record, whose
// fields then replace the end record's in place. No locator, or a ZIP64 end record that is not
// where it points, leaves place as it is.
void ApplyZip64End(TStream& stream, int64_t end_at, const ZipDiskStart& disk_start,
                   DirectoryPlace& place) {
  uint8_t locator[20];
  if (end_at < 20 || !stream.ReadExactAt(end_at - 20, locator, 20)) return;
  ByteReader l(locator, 20);
  if (l.LE32(0) != kZipEnd64LocatorSignature) return;
  const uint32_t end64_disk = l.LE32(4);
  const uint64_t end64_offset = l.LE64(8);
  const auto base = StartOf(disk_start, end64_disk);
  uint8_t record[56];
  if (!base || end64_offset > static_cast<uint64_t>(INT64_MAX - *base) ||
      !stream.ReadExactAt(*base + static_cast<int64_t>(end64_offset), record, 56) ||
      ByteReader(record, 56).LE32(0) != kZipEnd64Signature) {
    return;
  }
  const auto end64 = DecodeEndOfCentralHeader64(std::span(record).subspan(4));
  if (!end64) return;
  place = DirectoryPlace{.total = end64->TotalEntries,
                         .offset = end64->CentralDirOffset,
                         .size = end64->CentralDirSize,
                         .disk = end64->CentralDirDisk,
                         .disk_count = end64->DiskNumber + 1,
                         .end64 = *end64,
                         .end64_at = *base + static_cast<int64_t>(end64_offset)};
}

// Where the first central record lies in the stream, and by how much every offset the records
// state moves.
struct DirectoryStart {
  int64_t at = 0;
  int64_t shift = 0;
};

// The directory's start; nullopt when its part is not there or its offset overflows. Bytes put
// in front of an archive (a self-extracting program) move it without changing its offsets: then
// the directory ends where the end record starts, and every offset moves by as much as the
// directory did.
std::optional<DirectoryStart> FindDirectoryStart(TStream& stream, const DirectoryEnd& end,
                                                 const DirectoryPlace& place,
                                                 const ZipDiskStart& disk_start) {
  const auto base = StartOf(disk_start, place.disk);
  if (!base || place.offset > static_cast<uint64_t>(INT64_MAX - *base)) return std::nullopt;
  DirectoryStart start{.at = *base + static_cast<int64_t>(place.offset)};
  uint8_t probe[4];
  if (!disk_start && (place.total > 0 || place.size > 0) &&
      place.total == end.record.TotalEntries &&
      !(stream.ReadExactAt(start.at, probe, 4) &&
        ByteReader(probe, 4).LE32(0) == kZipCentralSignature)) {
    const int64_t moved = end.at - static_cast<int64_t>(end.record.CentralDirSize);
    if (moved > start.at && stream.ReadExactAt(moved, probe, 4) &&
        ByteReader(probe, 4).LE32(0) == kZipCentralSignature) {
      start.shift = moved - start.at;
      start.at = moved;
    }
  }
  return start;
}

// The member a central record states: h its fixed part, variable its name, extra field and
// comment; its local header offset moved by shift.
ZipMember CentralMember(const TCentralFileHeader& h, const std::vector<uint8_t>& variable,
                        int64_t shift) {
  const std::span<const uint8_t> extra = std::span(variable).subspan(h.NameLength, h.ExtraLength);
  ZipMember m{.Name = ZipMemberName(Cut(variable, 0, h.NameLength), h.Flags, extra),
              .Flags = h.Flags,
              .Method = h.Method,
              .Crc32 = h.Crc32,
              .CompressedSize = h.CompressedSize,
              .UncompressedSize = h.UncompressedSize,
              .Disk = h.DiskNumberStart,
              .LocalHeaderOffset = h.LocalHeaderOffset,
              .FileDate = h.FileDate,
              .FileTime = h.FileTime,
              .ExternalAttributes = h.ExternalAttributes,
              .HeaderMethod = h.Method,
              .VersionNeeded = h.VersionNeeded,
              .NameLength = h.NameLength,
              .ExtraLength = h.ExtraLength};
  ApplyZipExtraFields(extra, m, h.LocalHeaderOffset == 0xFFFFFFFF, h.DiskNumberStart == 0xFFFF);
  if (m.Encryption == zeNone && (h.Flags & kZipFlagEncrypted) != 0) m.Encryption = zePKWARE;
  if (m.LocalHeaderOffset <= static_cast<uint64_t>(INT64_MAX - shift)) {
    m.LocalHeaderOffset += static_cast<uint64_t>(shift);
  }
  return m;
}

// Reads the central records from start into members: every record the end record counts, then
// every further one that lies wholly before bound (the directory's stated end), so that a count
// lower than the records the directory holds loses none of them. The walk stops at a record
// that is cut short or has no signature (the members before it stay); each record takes at
// least 46 bytes of the stream, so a hostile count or size costs no more than the stream holds.
// True when every counted record was read; at: where the last record read ends.
bool ReadCentralRecords(TStream& stream, const DirectoryStart& start, uint64_t total, int64_t bound,
                        std::vector<ZipMember>& members, int64_t& at) {
  at = start.at;
  std::vector<uint8_t> variable;
  for (uint64_t i = 0;; ++i) {
    const bool counted = i < total;
    if (!counted && at >= bound) break;
    uint8_t fixed[46];
    if (!stream.ReadExactAt(at, fixed, 46) ||
        ByteReader(fixed, 46).LE32(0) != kZipCentralSignature) {
      break;
    }
    const auto h = DecodeCentralFileHeader(std::span(fixed).subspan(4));
    if (!counted && h->RecordSize() > bound - at) break;
    variable.resize(static_cast<size_t>(h->RecordSize() - 46));
    if (!variable.empty() && stream.Read(variable.data(), static_cast<int32_t>(variable.size())) !=
                                 static_cast<int32_t>(variable.size())) {
      break;
    }
    members.push_back(CentralMember(*h, variable, start.shift));
    at += h->RecordSize();
  }
  return members.size() >= total;
}

// The counts of the end record (and of the ZIP64 end record when place has one) that differ
// from found, the records its directory at directory_at holds, as one text; empty when they
// all agree.
// A field of the end record that holds its escape value (FFFFh) defers to the ZIP64 end
// record's; the count of members on this part is compared only for an archive of one part.
std::string CountsThatDiffer(const DirectoryEnd& end, const DirectoryPlace& place,
                             int64_t directory_at, size_t found) {
  std::vector<std::string> said;
  const auto differs = [found](uint64_t count) { return count != found; };
  const auto stated = [](uint64_t total, uint64_t on_disk, bool one_part) {
    const char* members = total == 1 ? "member" : "members";
    return one_part && on_disk != total
               ? fmt::format("counts {} {} ({} on this part)", total, members, on_disk)
               : fmt::format("counts {} {}", total, members);
  };
  const TEndOfCentralHeader& e = end.record;
  const bool plain_one_part = e.DiskNumber == 0 && e.CentralDirDisk == 0;
  const bool has_end64 = place.end64_at >= 0;
  const bool total_escaped = has_end64 && e.TotalEntries == 0xFFFF;
  const bool on_disk_escaped = has_end64 && e.EntriesOnDisk == 0xFFFF;
  if ((!total_escaped && differs(e.TotalEntries)) ||
      (plain_one_part && !on_disk_escaped && differs(e.EntriesOnDisk))) {
    said.push_back(fmt::format("the end record at offset {} {}", end.at,
                               stated(e.TotalEntries, e.EntriesOnDisk, plain_one_part)));
  }
  if (has_end64) {
    const TEndOfCentralHeader64& e64 = place.end64;
    const bool one_part = e64.DiskNumber == 0 && e64.CentralDirDisk == 0;
    if (differs(e64.TotalEntries) || (one_part && differs(e64.EntriesOnDisk))) {
      said.push_back(fmt::format("the ZIP64 end record at offset {} {}", place.end64_at,
                                 stated(e64.TotalEntries, e64.EntriesOnDisk, one_part)));
    }
  }
  if (said.empty()) return {};
  return fmt::format(
      "{}{}, but the central directory at offset {} ({} bytes) holds {} {}: "
      "all of them are listed",
      said[0], said.size() > 1 ? " and " + said[1] : std::string(), directory_at, place.size, found,
      found == 1 ? "record" : "records");
}

}  // namespace

std::optional<ZipDirectory> ReadZipCentralDirectory(TStream& stream,
                                                    const ZipDiskStart& disk_start) {
  const auto end = ReadDirectoryEnd(stream);
  if (!end) return std::nullopt;
  ZipDirectory dir;
  dir.FromCentral = true;
  dir.EndRecordOffset = end->at;
  dir.Comment = DecodeZipName(end->comment, false);
  DirectoryPlace place{.total = end->record.TotalEntries,
                       .offset = end->record.CentralDirOffset,
                       .size = end->record.CentralDirSize,
                       .disk = end->record.CentralDirDisk,
                       .disk_count = uint32_t{end->record.DiskNumber} + 1};
  ApplyZip64End(stream, end->at, disk_start, place);
  dir.DiskCount = place.disk_count;
  const auto start = FindDirectoryStart(stream, *end, place, disk_start);
  if (!start) return dir;
  // The directory ends where its size says, and never after the end record.
  const int64_t bound =
      place.size < static_cast<uint64_t>(INT64_MAX - start->at)
          ? std::min(start->at + static_cast<int64_t>(place.size), std::max(start->at, end->at))
          : end->at;
  int64_t walked_to = 0;
  dir.Complete = ReadCentralRecords(stream, *start, place.total, bound, dir.Members, walked_to);
  if (dir.Complete) {
    dir.Disagrees = CountsThatDiffer(*end, place, start->at, dir.Members.size());
    // A central record after the counted ones that ends past the stated size (it may start
    // inside it): the size (and the count) leave it out.
    uint8_t next[4];
    if (walked_to < end->at && stream.ReadExactAt(walked_to, next, 4) &&
        ByteReader(next, 4).LE32(0) == kZipCentralSignature) {
      dir.Disagrees += fmt::format(
          "{}a central record at offset {} runs past the {} bytes the directory at offset {} "
          "states: it and any after it are not listed",
          dir.Disagrees.empty() ? "" : "; ", walked_to, place.size, start->at);
    }
  }
  MarkZipOverlaps(stream, dir.Members, disk_start);
  return dir;
}

namespace {

// Searches forward from data_at for a signed data descriptor whose compressed size is its
// distance from data_at (compressed data may hold the signature's bytes: only a descriptor that
// fits counts). Found: its position.
std::optional<int64_t> FindDescriptor(TStream& stream, int64_t data_at, int64_t size, bool wide,
                                      std::vector<uint8_t>& piece) {
  const int32_t descriptor_size = wide ? 24 : 16;
  piece.resize(kSearchPiece + 24);
  for (int64_t from = data_at; from < size; from += kSearchPiece) {
    const int64_t got = stream.ReadUpToAt(from, piece.data(), static_cast<int64_t>(piece.size()));
    for (int32_t i = 0; i + descriptor_size <= got && i < kSearchPiece; ++i) {
      if (piece[i] != 0x50 || piece[i + 1] != 0x4B || piece[i + 2] != 0x07 || piece[i + 3] != 8) {
        continue;
      }
      ByteReader d(piece.data() + i, static_cast<size_t>(descriptor_size));
      const uint64_t csize = wide ? d.LE64(8) : d.LE32(8);
      if (csize == static_cast<uint64_t>(from + i - data_at)) return from + i;
    }
    if (got < static_cast<int32_t>(piece.size())) break;
  }
  return std::nullopt;
}

// What one step of the local walk decided.
enum class WalkStep : uint8_t { kGoOn, kStop, kCorrupted };

// Buffers the walk keeps from member to member.
struct WalkBuffers {
  std::vector<uint8_t> variable;  // a local header's name and extra field
  std::vector<uint8_t> piece;     // the search for a data descriptor
};

// The central header whose signature was read at p (the stream just after it): walked over.
WalkStep WalkCentralHeader(TStream& stream, int64_t& p, ZipLocalWalkEnd& end) {
  end.Complete = true;
  uint8_t fixed[42];
  const auto h =
      stream.Read(fixed, 42) == 42 ? DecodeCentralFileHeader(std::span(fixed)) : std::nullopt;
  if (!h) return WalkStep::kCorrupted;
  end.CentralHeaderOffset = p;
  end.CentralHeader = *h;
  p += h->RecordSize();
  return WalkStep::kGoOn;
}

// The end record whose signature was read at p (the stream just after it), with its comment.
void ReadEndRecord(TStream& stream, int64_t& p, ZipLocalWalkEnd& end) {
  end.Complete = true;
  end.EndRecordOffset = p;
  uint8_t fixed[18];
  const auto e =
      stream.Read(fixed, 18) == 18 ? DecodeEndOfCentralHeader(std::span(fixed)) : std::nullopt;
  if (!e) return;
  end.EndRecord = *e;
  p += 22 + e->CommentLength;
  std::string comment(e->CommentLength, '\0');
  if (!comment.empty() && stream.Read(comment.data(), e->CommentLength) == e->CommentLength) {
    end.Comment = std::move(comment);
  }
}

// Why the walk cannot take the local header h as a member's: empty when it can. Its name may be
// as long as the field allows; its method must be one the format names (below 20, or 96..99)
// and it must not claim plain data stored in no bytes, unless the sizes follow the data:
// Info-ZIP writing to a pipe states the plain size and leaves the compressed one 0 (it follows
// in the descriptor).
std::string LocalHeaderFault(const TZIPFileHeader& h) {
  if (h.Method >= 20 && !(h.Method >= 96 && h.Method <= 99)) {
    return fmt::format("the local header there names compression method {}, which is no ZIP method",
                       h.Method);
  }
  if (!h.IsValid() && !((h.Flags & kZipFlagDescriptor) != 0 && h.CompressedSize == 0)) {
    return fmt::format("the local header there claims {} bytes of data stored in none",
                       h.UncompressedSize);
  }
  if (h.NameLength == 0) return "the local header there gives its member no name";
  return {};
}

// The local header whose signature sits in fixed[0..4) at p (the stream just after it), with
// its name and extra field: the member as the header states it; nullopt, with the reason in
// fault, when it is no header the walk can take.
std::optional<ZipLocalRecord> ReadLocalRecord(TStream& stream, int64_t p, uint8_t (&fixed)[30],
                                              std::vector<uint8_t>& variable, std::string& fault) {
  const auto h = stream.Read(fixed + 4, 26) == 26 ? DecodeZipFileHeader(std::span(fixed + 4, 26))
                                                  : std::optional<TZIPFileHeader>();
  if (!h) {
    fault = "the local header there is cut short by the end of the archive";
    return std::nullopt;
  }
  fault = LocalHeaderFault(*h);
  if (!fault.empty()) return std::nullopt;
  variable.resize(size_t{h->NameLength} + h->ExtraLength);
  if (stream.Read(variable.data(), static_cast<int32_t>(variable.size())) !=
      static_cast<int32_t>(variable.size())) {
    fault = fmt::format(
        "the local header's name and extra field ({} bytes) are cut short by the end of the "
        "archive",
        variable.size());
    return std::nullopt;
  }
  const std::span<const uint8_t> extra = std::span<const uint8_t>(variable).subspan(h->NameLength);
  ZipLocalRecord record{.Offset = p, .Header = *h};
  ZipMember& m = record.Member;
  m = ZipMember{.Name = ZipMemberName(Cut(variable, 0, h->NameLength), h->Flags, extra),
                .Flags = h->Flags,
                .Method = h->Method,
                .Crc32 = h->Crc32,
                .CompressedSize = h->CompressedSize,
                .UncompressedSize = h->UncompressedSize,
                .LocalHeaderOffset = static_cast<uint64_t>(p),
                .FileDate = h->FileDate,
                .FileTime = h->FileTime,
                .HeaderMethod = h->Method,
                .VersionNeeded = h->VersionNeeded,
                .NameLength = h->NameLength,
                .ExtraLength = h->ExtraLength};
  ApplyZipExtraFields(extra, m, false, false);
  if (m.Encryption == zeNone && h->IsEncrypted()) m.Encryption = zePKWARE;
  return record;
}

// A member that states its sizes and still has its descriptor flag set (Info-ZIP and bsdtar
// storing to a pipe leave the CRC-32 for it) is followed by a descriptor stating the same
// sizes, signed or not: next moves past it and the record takes its CRC-32. Bytes that are no
// such descriptor are left for the walk.
void SkipStatedDescriptor(TStream& stream, ZipLocalRecord& record, int64_t& next) {
  uint8_t desc[24] = {};
  stream.SetPosition(next);
  const int32_t got = stream.Read(desc, 24);
  if (got < 12) return;
  ByteReader r(desc, static_cast<uint32_t>(got));
  const ZipMember& m = record.Member;
  const auto states = [&](uint64_t compressed, uint64_t plain) {
    return compressed == m.CompressedSize && plain == m.UncompressedSize;
  };
  int64_t length = 0;
  uint32_t crc = 0;
  if (got >= 16 && r.LE32(0) == kZipDescriptorSignature && states(r.LE32(8), r.LE32(12))) {
    length = 16;
    crc = r.LE32(4);
  } else if (got >= 24 && r.LE32(0) == kZipDescriptorSignature && states(r.LE64(8), r.LE64(16))) {
    length = 24;
    crc = r.LE32(4);
  } else if (states(r.LE32(4), r.LE32(8))) {
    length = 12;
    crc = r.LE32(0);
  } else {
    return;
  }
  record.Member.Crc32 = crc;
  record.Header.Crc32 = crc;
  next += length;
}

// Where the record's member ends (next): after its compressed size, or for a member whose sizes
// follow the data, after the descriptor that fits, whose sizes and CRC-32 the record then
// takes. kStop when no descriptor fits (the sizes stay unknown), kCorrupted when the size
// overflows.
WalkStep FindMemberEnd(TStream& stream, ZipLocalRecord& record, int64_t size,
                       std::vector<uint8_t>& piece, int64_t& next) {
  const TZIPFileHeader& h = record.Header;
  ZipMember& m = record.Member;
  const int64_t data_at = record.Offset + h.DataOffset();
  const bool described = (h.Flags & kZipFlagDescriptor) != 0 &&
                         (h.CompressedSize == 0 || h.CompressedSize == 0xFFFFFFFF);
  if (!described) {
    if (m.CompressedSize > static_cast<uint64_t>(INT64_MAX - data_at)) return WalkStep::kCorrupted;
    next = data_at + static_cast<int64_t>(m.CompressedSize);
    if ((h.Flags & kZipFlagDescriptor) != 0) SkipStatedDescriptor(stream, record, next);
    return WalkStep::kGoOn;
  }
  const bool wide = m.Zip64;
  const auto d = FindDescriptor(stream, data_at, size, wide, piece);
  uint8_t desc[24];
  if (!d || !stream.ReadExactAt(*d, desc, wide ? 24 : 16)) return WalkStep::kStop;
  ByteReader r(desc, wide ? 24u : 16u);
  m.Crc32 = r.LE32(4);
  m.CompressedSize = wide ? r.LE64(8) : r.LE32(8);
  m.UncompressedSize = wide ? r.LE64(16) : r.LE32(12);
  record.Header.Crc32 = m.Crc32;
  record.Header.CompressedSize =
      static_cast<uint32_t>(std::min<uint64_t>(m.CompressedSize, 0xFFFFFFFF));
  record.Header.UncompressedSize =
      static_cast<uint32_t>(std::min<uint64_t>(m.UncompressedSize, 0xFFFFFFFF));
  next = *d + (wide ? 24 : 16);
  return WalkStep::kGoOn;
}

// The member whose local signature sits in fixed[0..4) at p: read, its end found, visited; p
// moves past its data.
WalkStep WalkMember(TStream& stream, const ZipLocalWalkOptions& options,
                    const std::function<bool(ZipLocalRecord&&)>& visit, int64_t size,
                    uint8_t (&fixed)[30], int64_t& p, ZipLocalWalkEnd& end, WalkBuffers& buffers) {
  end.IntactSize = p + 4;
  std::string fault;
  auto record = ReadLocalRecord(stream, p, fixed, buffers.variable, fault);
  if (!record) {
    end.StoppedAt = p;
    end.Stop = std::move(fault);
    return WalkStep::kCorrupted;
  }
  int64_t next = 0;
  // Without a fitting descriptor the walk can neither list the member nor go on.
  if (const WalkStep found = FindMemberEnd(stream, *record, size, buffers.piece, next);
      found != WalkStep::kGoOn) {
    end.StoppedAt = p;
    end.Stop = found == WalkStep::kStop
                   ? "the member there keeps its sizes after its data, and no data descriptor "
                     "that fits follows"
                   : fmt::format(
                         "the member there claims {} bytes of data, more than any stream "
                         "holds",
                         record->Member.CompressedSize);
    end.StoppedMember = std::move(record->Member);
    return found;
  }
  const int64_t at = record->Offset;
  const int64_t data_at = at + record->Header.DataOffset();
  const uint64_t claimed = record->Member.CompressedSize;
  p = next;
  if (!visit(std::move(*record))) return WalkStep::kStop;
  if (p <= size) return WalkStep::kGoOn;
  // A member whose data the end of the stream cuts short is the last one.
  end.StoppedAt = size;
  end.Stop = fmt::format(
      "the archive ends there, {} bytes into the {} bytes of data of the member at offset {}",
      std::max<int64_t>(0, size - data_at), claimed, at);
  return WalkStep::kCorrupted;
}

}  // namespace

ZipLocalWalkEnd WalkZipLocal(TStream& stream, const ZipLocalWalkOptions& options,
                             const std::function<bool(ZipLocalRecord&&)>& visit) {
  ZipLocalWalkEnd end;
  const int64_t size = stream.Size();
  int64_t p = std::max<int64_t>(0, options.Start);
  WalkBuffers buffers;
  while (options.Progress == nullptr || options.Progress->IsRunning()) {
    if (options.Progress != nullptr) options.Progress->SetCurrentPosition(p);
    uint8_t fixed[30];
    if (!stream.ReadExactAt(p, fixed, 4)) {
      end.Corrupted = true;
      // An archive ends with its end record: one that ends before it was cut (a central
      // header's name or fields may reach past the end: the stop is where the archive ends).
      end.StoppedAt = std::min(p, size);
      end.Stop = p < size ? "the next record's signature there is cut short by the end of the "
                            "archive"
                 : end.CentralHeader
                     ? "the archive ends there, inside its central directory, before its end "
                       "record"
                     : "the archive ends there, before its central directory";
      break;
    }
    const uint32_t sig = ByteReader(fixed, 4).LE32(0);
    if (sig == kZipDescriptorSignature || sig == kZipSpannedSignature) {
      p += 4;
      continue;
    }
    if (sig == kZipEndSignature) {
      ReadEndRecord(stream, p, end);
      break;
    }
    // The ZIP64 end record (its size after the signature) and its locator sit between the
    // central directory and the end record.
    if (sig == kZipEnd64LocatorSignature && p <= size - 20) {
      p += 20;
      continue;
    }
    uint8_t record_size[8];
    if (sig == kZipEnd64Signature && stream.ReadExactAt(p + 4, record_size, 8) &&
        ByteReader(record_size, 8).LE64(0) <= static_cast<uint64_t>(size - p - 12)) {
      p += 12 + static_cast<int64_t>(ByteReader(record_size, 8).LE64(0));
      continue;
    }
    WalkStep step = WalkStep::kCorrupted;
    if (sig == kZipCentralSignature) {
      step = WalkCentralHeader(stream, p, end);
      if (step == WalkStep::kCorrupted) {
        end.StoppedAt = p;
        end.Stop = "the central header there is cut short by the end of the archive";
      }
    } else if (sig == kZipLocalSignature) {
      step = WalkMember(stream, options, visit, size, fixed, p, end, buffers);
    } else {
      end.StoppedAt = p;
      end.Stop = fmt::format("the bytes there ({:02X} {:02X} {:02X} {:02X}) begin no ZIP record",
                             fixed[0], fixed[1], fixed[2], fixed[3]);
    }
    if (step == WalkStep::kCorrupted) end.Corrupted = true;
    if (step != WalkStep::kGoOn) break;
  }
  end.CalculatedSize = p;
  return end;
}

ZipDirectory WalkZipLocalHeaders(TStream& stream, int64_t start) {
  ZipDirectory dir;
  const ZipLocalWalkEnd end =
      WalkZipLocal(stream, ZipLocalWalkOptions{.Start = start}, [&](ZipLocalRecord&& record) {
        dir.Members.push_back(std::move(record.Member));
        return true;
      });
  dir.Complete = end.Complete && !end.Corrupted;
  dir.Comment = DecodeZipName(end.Comment, false);
  dir.EndRecordOffset = end.EndRecord ? end.EndRecordOffset : -1;
  dir.StoppedAt = end.StoppedAt;
  dir.Stop = end.Stop;
  dir.StoppedMember = end.StoppedMember;
  return dir;
}

void MarkZipOverlaps(TStream& stream, std::vector<ZipMember>& members,
                     const ZipDiskStart& disk_start) {
  struct Range {
    int64_t from, to;
    size_t index;
    bool agrees;  // its local header states the name and extra lengths its central record does
  };
  std::vector<Range> ranges;
  ranges.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipMember& m = members[i];
    const auto base = StartOf(disk_start, m.Disk);
    if (!base || m.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX / 4) ||
        m.CompressedSize > static_cast<uint64_t>(INT64_MAX / 4)) {
      continue;
    }
    const int64_t from = *base + static_cast<int64_t>(m.LocalHeaderOffset);
    // The range is what a reader of the member takes: its local header with the name and
    // extra lengths stated there (they often differ from the central record's), then the
    // data. A member without a local header has no data to share.
    uint8_t fixed[30];
    if (!stream.ReadExactAt(from, fixed, 30) ||
        ByteReader(fixed, 30).LE32(0) != kZipLocalSignature) {
      continue;
    }
    const auto h = DecodeZipFileHeader(std::span(fixed).subspan(4));
    if (!h) continue;
    const int64_t to = from + h->DataOffset() + static_cast<int64_t>(m.CompressedSize);
    ranges.push_back(
        {from, to, i, h->NameLength == m.NameLength && h->ExtraLength == m.ExtraLength});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.from < b.from; });
  // Members whose headers agree: each range against the furthest end of those that start
  // before it; both sides of an overlap are broken.
  int64_t reach = INT64_MIN;
  size_t reach_index = SIZE_MAX;
  for (const Range& r : ranges) {
    if (!r.agrees) continue;
    if (reach_index != SIZE_MAX && r.from < reach) {
      members[r.index].Overlaps = true;
      members[reach_index].Overlaps = true;
    }
    if (r.to > reach) {
      reach = r.to;
      reach_index = r.index;
    }
  }
  // A member whose local header disagrees with its central record is judged alone: it is
  // broken when it runs into any other range, and never takes that neighbour down.
  reach = INT64_MIN;
  for (size_t k = 0; k < ranges.size(); ++k) {
    const Range& r = ranges[k];
    if (!r.agrees && (r.from < reach || (k + 1 < ranges.size() && ranges[k + 1].from < r.to))) {
      members[r.index].Overlaps = true;
    }
    reach = std::max(reach, r.to);
  }
}

ZipDirectory ReadZipDirectory(TStream& stream, const ZipDiskStart& disk_start) {
  // A directory that lists no member (Info-ZIP writing to a pipe states its offset as
  // FFFFFFFFh without ZIP64 records) gives way to the walk, as in the driver's listing.
  auto dir = ReadZipCentralDirectory(stream, disk_start);
  if (dir && !dir->Members.empty()) return std::move(*dir);
  ZipDirectory walked = WalkZipLocalHeaders(stream, 0);
  if (dir && walked.Members.empty() && !walked.StoppedMember) return std::move(*dir);
  return walked;
}

std::optional<int64_t> ZipLocalHeaderSize(TStream& stream, const ZipMember& m,
                                          const ZipDiskStart& disk_start) {
  const auto base = StartOf(disk_start, m.Disk);
  if (!base || m.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX - *base)) {
    return std::nullopt;
  }
  uint8_t fixed[30];
  if (!stream.ReadExactAt(*base + static_cast<int64_t>(m.LocalHeaderOffset), fixed, 30)) {
    return std::nullopt;
  }
  ByteReader r(fixed, 30);
  if (r.LE32(0) != kZipLocalSignature) return std::nullopt;
  const auto h = DecodeZipFileHeader(std::span(fixed).subspan(4));
  if (!h) return std::nullopt;
  return h->DataOffset();
}

std::optional<ZipTrailer> ZipAfterEndRecord(TStream& stream, int64_t end_at) {
  const int64_t size = stream.Size();
  uint8_t length[2];
  if (end_at < 0 || end_at > size) return std::nullopt;
  if (!stream.ReadExactAt(end_at + 20, length, 2)) {
    return ZipTrailer{
        fmt::format("the end record at offset {} is cut short by the end of the archive", end_at),
        true};
  }
  const uint16_t comment_length = ByteReader(length, 2).LE16(0);
  const int64_t after = end_at + 22 + comment_length;
  if (after > size) {
    return ZipTrailer{
        fmt::format(
            "the comment of the end record at offset {} claims {} bytes; the archive holds {} of "
            "them",
            end_at, comment_length, size - end_at - 22),
        true};
  }
  if (after == size) return std::nullopt;
  const int64_t count = size - after;
  // Zeros are looked at up to the most padding a writer adds; past that, and at the first
  // byte that is not zero, the bytes are something else.
  constexpr int64_t kPiece = 65536;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(count, kPiece)));
  int64_t zeros = 0;  // the zeros from the start of the bytes
  std::string other;  // the first bytes that are not zeros, when there are any
  bool unreadable = false;
  const int64_t looked = std::min(count, kZipMaxPadding);
  while (zeros < looked && other.empty() && !unreadable) {
    const int64_t want = std::min(looked - zeros, kPiece);
    const int64_t got = std::max<int64_t>(0, stream.ReadUpToAt(after + zeros, bytes.data(), want));
    const auto read_end = bytes.begin() + got;
    const auto nonzero = std::find_if(bytes.begin(), read_end, [](uint8_t b) { return b != 0; });
    zeros += nonzero - bytes.begin();
    if (nonzero != read_end) {
      for (auto it = nonzero; it != read_end && it - nonzero < 8; ++it) {
        other += fmt::format(" {:02X}", *it);
      }
    }
    unreadable = got < want;
  }
  const std::string where = fmt::format(
      "{} bytes follow the end record at offset {} and its {}-byte comment, from offset {} to "
      "the archive's end",
      count, end_at, comment_length, after);
  if (!other.empty()) {
    if (zeros == 0) return ZipTrailer{fmt::format("{}: beginning{}", where, other), true};
    return ZipTrailer{
        fmt::format("{}: {} zeros, then at offset {}:{}", where, zeros, after + zeros, other),
        true};
  }
  if (unreadable) {
    return ZipTrailer{
        fmt::format("{}: only the first {} of them can be read (all zeros)", where, zeros), true};
  }
  if (count > kZipMaxPadding) {
    return ZipTrailer{fmt::format("{}: the first {} of them zeros, more than the padding a writer "
                                  "adds",
                                  where, zeros),
                      true};
  }
  return ZipTrailer{fmt::format("{}: all of them zeros, padding after the archive", where), false};
}

}  // namespace ds
