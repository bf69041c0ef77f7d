#include "images/archives/zip/ZipDirectory.h"

#include <algorithm>
#include <array>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"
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

// The most bytes a data descriptor is searched for after a member's data starts.
constexpr int64_t kZipDescriptorSearchLimit = 104857600;
// The stream is searched for descriptors in pieces of this many bytes.
constexpr int32_t kSearchPiece = 65536;

bool ReadAt(TStream& stream, int64_t position, void* buffer, int32_t count) {
  if (position < 0) return false;
  stream.SetPosition(position);
  return stream.Read(buffer, count) == count;
}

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
      // Flags, then a time for each of bits 0 (modified), 1 (accessed), 2 (created), in order.
      const uint8_t flags = r.U8(0);
      size_t index = 1;
      if ((flags & 1) != 0 && length > 4) {
        m.UnixMTime = static_cast<int64_t>(r.LEI32(index));
        index += 4;
      }
      if ((flags & 2) != 0 && index + 4 <= length) {
        m.UnixATime = static_cast<int64_t>(r.LEI32(index));
        index += 4;
      }
      if ((flags & 4) != 0 && index + 4 <= length)
        m.UnixCTime = static_cast<int64_t>(r.LEI32(index));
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
  if (!ReadAt(stream, tail_start, tail.data(), static_cast<int32_t>(tail.size()))) {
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

std::optional<ZipDirectory> ReadZipCentralDirectory(TStream& stream,
                                                    const ZipDiskStart& disk_start) {
  std::vector<uint8_t> tail;
  int64_t tail_start = 0;
  const auto end_at = FindEndRecord(stream, tail, tail_start);
  if (!end_at) return std::nullopt;
  const size_t in_tail = static_cast<size_t>(*end_at - tail_start);
  const auto end = DecodeEndOfCentralHeader(std::span(tail).subspan(in_tail + 4));
  if (!end) return std::nullopt;

  ZipDirectory dir;
  dir.FromCentral = true;
  dir.EndRecordOffset = *end_at;
  const size_t comment_length = std::min<size_t>(end->CommentLength, tail.size() - (in_tail + 22));
  dir.Comment = DecodeZipName(Cut(tail, in_tail + 22, comment_length), false);
  dir.DiskCount = uint32_t{end->DiskNumber} + 1;
  uint64_t total = end->TotalEntries;
  uint64_t dir_offset = end->CentralDirOffset;
  uint32_t dir_disk = end->CentralDirDisk;

  // The ZIP64 locator lies just before the end record and points at the ZIP64 end record.
  if (*end_at >= 20) {
    uint8_t locator[20];
    if (ReadAt(stream, *end_at - 20, locator, 20)) {
      ByteReader l(locator, 20);
      if (l.LE32(0) == kZipEnd64LocatorSignature) {
        const uint32_t end64_disk = l.LE32(4);
        const uint64_t end64_offset = l.LE64(8);
        const auto base = StartOf(disk_start, end64_disk);
        uint8_t record[56];
        if (base && end64_offset <= static_cast<uint64_t>(INT64_MAX - *base) &&
            ReadAt(stream, *base + static_cast<int64_t>(end64_offset), record, 56) &&
            ByteReader(record, 56).LE32(0) == kZipEnd64Signature) {
          const auto end64 = DecodeEndOfCentralHeader64(std::span(record).subspan(4));
          if (end64) {
            total = end64->TotalEntries;
            dir_offset = end64->CentralDirOffset;
            dir_disk = end64->CentralDirDisk;
            dir.DiskCount = end64->DiskNumber + 1;
          }
        }
      }
    }
  }

  const auto base = StartOf(disk_start, dir_disk);
  if (!base || dir_offset > static_cast<uint64_t>(INT64_MAX - *base)) return dir;
  int64_t at = *base + static_cast<int64_t>(dir_offset);
  std::vector<uint8_t> variable;
  for (uint64_t i = 0; i < total; ++i) {
    uint8_t fixed[46];
    if (!ReadAt(stream, at, fixed, 46) || ByteReader(fixed, 46).LE32(0) != kZipCentralSignature) {
      return dir;
    }
    const auto h = DecodeCentralFileHeader(std::span(fixed).subspan(4));
    if (!h) return dir;
    variable.resize(static_cast<size_t>(h->RecordSize() - 46));
    if (!variable.empty() && stream.Read(variable.data(), static_cast<int32_t>(variable.size())) !=
                                 static_cast<int32_t>(variable.size())) {
      return dir;
    }
    ZipMember m{
        .Name = DecodeZipName(Cut(variable, 0, h->NameLength), (h->Flags & kZipFlagUtf8) != 0),
        .Flags = h->Flags,
        .Method = h->Method,
        .Crc32 = h->Crc32,
        .CompressedSize = h->CompressedSize,
        .UncompressedSize = h->UncompressedSize,
        .Disk = h->DiskNumberStart,
        .LocalHeaderOffset = h->LocalHeaderOffset,
        .FileDate = h->FileDate,
        .FileTime = h->FileTime,
        .ExternalAttributes = h->ExternalAttributes,
        .HeaderMethod = h->Method,
        .VersionNeeded = h->VersionNeeded,
        .NameLength = h->NameLength,
        .ExtraLength = h->ExtraLength};
    ApplyZipExtraFields(std::span(variable).subspan(h->NameLength, h->ExtraLength), m,
                        h->LocalHeaderOffset == 0xFFFFFFFF, h->DiskNumberStart == 0xFFFF);
    if (m.Encryption == zeNone && (h->Flags & kZipFlagEncrypted) != 0) m.Encryption = zePKWARE;
    dir.Members.push_back(std::move(m));
    at += h->RecordSize();
  }
  dir.Complete = true;
  return dir;
}

ZipDirectory WalkZipLocalHeaders(TStream& stream, int64_t start) {
  ZipDirectory dir;
  const int64_t size = stream.Size();
  int64_t at = start;
  // A split archive's first part starts with a marker; "PK00" marks a one-part spanned archive.
  uint8_t marker[4];
  if (ReadAt(stream, at, marker, 4)) {
    const uint32_t sig = ByteReader(marker, 4).LE32(0);
    if (sig == kZipDescriptorSignature || sig == kZipSpannedSignature) at += 4;
  }
  std::vector<uint8_t> variable;
  while (at < size) {
    uint8_t fixed[30];
    if (!ReadAt(stream, at, fixed, 30)) break;
    const uint32_t sig = ByteReader(fixed, 30).LE32(0);
    if (sig == kZipCentralSignature || sig == kZipEndSignature) {
      dir.Complete = true;
      break;
    }
    const auto h = ReadZipHeader(std::span(fixed));
    if (!h || h->NameLength == 0) break;
    variable.resize(size_t{h->NameLength} + h->ExtraLength);
    if (stream.Read(variable.data(), static_cast<int32_t>(variable.size())) !=
        static_cast<int32_t>(variable.size())) {
      break;
    }
    ZipMember m{
        .Name = DecodeZipName(Cut(variable, 0, h->NameLength), (h->Flags & kZipFlagUtf8) != 0),
        .Flags = h->Flags,
        .Method = h->Method,
        .Crc32 = h->Crc32,
        .CompressedSize = h->CompressedSize,
        .UncompressedSize = h->UncompressedSize,
        .LocalHeaderOffset = static_cast<uint64_t>(at),
        .FileDate = h->FileDate,
        .FileTime = h->FileTime,
        .HeaderMethod = h->Method,
        .VersionNeeded = h->VersionNeeded,
        .NameLength = h->NameLength,
        .ExtraLength = h->ExtraLength};
    ApplyZipExtraFields(std::span(variable).subspan(h->NameLength), m, false, false);
    if (m.Encryption == zeNone && h->IsEncrypted()) m.Encryption = zePKWARE;
    const int64_t data_at = at + h->DataOffset();
    int64_t next = 0;
    if ((h->Flags & kZipFlagDescriptor) != 0 &&
        (h->CompressedSize == 0 || h->CompressedSize == 0xFFFFFFFF)) {
      // Sizes follow the data: find a signed descriptor whose compressed size is the distance.
      const bool wide = m.Zip64;
      const int32_t descriptor_size = wide ? 24 : 16;
      std::vector<uint8_t> piece(kSearchPiece + 24);
      bool found = false;
      for (int64_t from = data_at;
           !found && from < size && from - data_at < kZipDescriptorSearchLimit;
           from += kSearchPiece) {
        stream.SetPosition(from);
        const int32_t got = stream.Read(piece.data(), static_cast<int32_t>(piece.size()));
        for (int32_t i = 0; i + descriptor_size <= got && i < kSearchPiece; ++i) {
          ByteReader d(piece.data() + i, static_cast<size_t>(descriptor_size));
          if (d.LE32(0) != kZipDescriptorSignature) continue;
          const uint64_t csize = wide ? d.LE64(8) : d.LE32(8);
          if (csize != static_cast<uint64_t>(from + i - data_at)) continue;
          m.Crc32 = d.LE32(4);
          m.CompressedSize = csize;
          m.UncompressedSize = wide ? d.LE64(16) : d.LE32(12);
          next = from + i + descriptor_size;
          found = true;
          break;
        }
      }
      if (!found) break;
    } else {
      if (m.CompressedSize > static_cast<uint64_t>(size - data_at)) break;
      next = data_at + static_cast<int64_t>(m.CompressedSize);
    }
    dir.Members.push_back(std::move(m));
    at = next;
  }
  if (at >= size) dir.Complete = true;
  return dir;
}

ZipDirectory ReadZipDirectory(TStream& stream, const ZipDiskStart& disk_start) {
  if (auto dir = ReadZipCentralDirectory(stream, disk_start)) return std::move(*dir);
  return WalkZipLocalHeaders(stream, 0);
}

std::optional<int64_t> ZipLocalHeaderSize(TStream& stream, const ZipMember& m,
                                          const ZipDiskStart& disk_start) {
  const auto base = StartOf(disk_start, m.Disk);
  if (!base || m.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX - *base)) {
    return std::nullopt;
  }
  uint8_t fixed[30];
  if (!ReadAt(stream, *base + static_cast<int64_t>(m.LocalHeaderOffset), fixed, 30)) {
    return std::nullopt;
  }
  ByteReader r(fixed, 30);
  if (r.LE32(0) != kZipLocalSignature) return std::nullopt;
  const auto h = DecodeZipFileHeader(std::span(fixed).subspan(4));
  if (!h) return std::nullopt;
  return h->DataOffset();
}

}  // namespace ds
