#include "images/archives/zip/zipdefs.h"

#include "foundation/streams/ByteReader.h"

namespace ds {

TDateTime DosDateTimeToDateTime(uint16_t dos_date, uint16_t dos_time) {
  const DateTimeParts parts{.year = 1980 + (dos_date >> 9),
                            .month = (dos_date >> 5) & 0x0F,
                            .day = dos_date & 0x1F,
                            .hour = dos_time >> 11,
                            .minute = (dos_time >> 5) & 0x3F,
                            .second = (dos_time & 0x1F) * 2};
  return TryEncodeDateTime(parts).value_or(0);
}

TDateTime TZIPFileHeader::GetDateTime() const { return DosDateTimeToDateTime(FileDate, FileTime); }

bool TZIPFileHeader::IsVariable() const {
  if ((Flags & kZipFlagDescriptor) == 0 || Crc32 != 0) return false;
  return (CompressedSize == 0 && UncompressedSize == 0) ||
         (CompressedSize == 0xFFFFFFFF && UncompressedSize == 0xFFFFFFFF);
}

bool TZIPFileHeader::IsZip64() const {
  for (const uint16_t v :
       {VersionNeeded, Flags, Method, FileTime, FileDate, NameLength, ExtraLength}) {
    if (v == 0xFFFF) return true;
  }
  return Crc32 == 0xFFFFFFFF || CompressedSize == 0xFFFFFFFF || UncompressedSize == 0xFFFFFFFF;
}

int64_t TZIPFileHeader::ZippedFileSize() const {
  int64_t size = DataOffset();
  if (IsVariable()) return size + 16;
  if (CompressedSize != 0xFFFFFFFF) size += CompressedSize;
  return size;
}

bool TEndOfCentralHeader::IsZip64() const {
  return DiskNumber == 0xFFFF || CentralDirDisk == 0xFFFF || EntriesOnDisk == 0xFFFF ||
         TotalEntries == 0xFFFF || CentralDirSize == 0xFFFFFFFF || CentralDirOffset == 0xFFFFFFFF;
}

std::optional<TZIPFileHeader> DecodeZipFileHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  TZIPFileHeader h{.VersionNeeded = r.LE16(0),
                   .Flags = r.LE16(2),
                   .Method = r.LE16(4),
                   .FileTime = r.LE16(6),
                   .FileDate = r.LE16(8),
                   .Crc32 = r.LE32(10),
                   .CompressedSize = r.LE32(14),
                   .UncompressedSize = r.LE32(18),
                   .NameLength = r.LE16(22),
                   .ExtraLength = r.LE16(24)};
  if (!r.ok()) return std::nullopt;
  return h;
}

std::optional<TCentralFileHeader> DecodeCentralFileHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  TCentralFileHeader h{.VersionMadeBy = r.LE16(0),
                       .VersionNeeded = r.LE16(2),
                       .Flags = r.LE16(4),
                       .Method = r.LE16(6),
                       .FileTime = r.LE16(8),
                       .FileDate = r.LE16(10),
                       .Crc32 = r.LE32(12),
                       .CompressedSize = r.LE32(16),
                       .UncompressedSize = r.LE32(20),
                       .NameLength = r.LE16(24),
                       .ExtraLength = r.LE16(26),
                       .CommentLength = r.LE16(28),
                       .DiskNumberStart = r.LE16(30),
                       .InternalAttributes = r.LE16(32),
                       .ExternalAttributes = r.LE32(34),
                       .LocalHeaderOffset = r.LE32(38)};
  if (!r.ok()) return std::nullopt;
  return h;
}

std::optional<TEndOfCentralHeader> DecodeEndOfCentralHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  TEndOfCentralHeader h{.DiskNumber = r.LE16(0),
                        .CentralDirDisk = r.LE16(2),
                        .EntriesOnDisk = r.LE16(4),
                        .TotalEntries = r.LE16(6),
                        .CentralDirSize = r.LE32(8),
                        .CentralDirOffset = r.LE32(12),
                        .CommentLength = r.LE16(16)};
  if (!r.ok()) return std::nullopt;
  return h;
}

std::optional<TEndOfCentralHeader64> DecodeEndOfCentralHeader64(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  TEndOfCentralHeader64 h{.RecordSize = r.LE64(0),
                          .VersionMadeBy = r.LE16(8),
                          .VersionNeeded = r.LE16(10),
                          .DiskNumber = r.LE32(12),
                          .CentralDirDisk = r.LE32(16),
                          .EntriesOnDisk = r.LE64(20),
                          .TotalEntries = r.LE64(28),
                          .CentralDirSize = r.LE64(36),
                          .CentralDirOffset = r.LE64(44)};
  if (!r.ok()) return std::nullopt;
  return h;
}

std::optional<TZIPFileHeader> ReadZipHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (r.LE32(0) != kZipLocalSignature || !r.ok()) return std::nullopt;
  const auto h = DecodeZipFileHeader(bytes.subspan(4));
  if (!h) return std::nullopt;
  if (h->Method >= 20 && !(h->Method >= 96 && h->Method <= 99)) return std::nullopt;
  if (h->NameLength > kZipMaxNameLength || !h->IsValid()) return std::nullopt;
  return h;
}

}  // namespace ds
