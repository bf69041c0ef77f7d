#pragma once
// zipdefs: the fixed records of a ZIP archive, decoded field by field from outside bytes
// (little-endian). The decoders are pure functions of bytes; a short buffer gives nullopt.
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/system/Utils.h"

namespace ds {

//   local file header      50 4B 03 04, then 26 bytes (TZIPFileHeader), name, extra, data
//   central file header    50 4B 01 02, then 42 bytes (TCentralFileHeader), name, extra, comment
//   end of central dir     50 4B 05 06, then 18 bytes (TEndOfCentralHeader), comment
//   ZIP64 end of central   50 4B 06 06, then 52 bytes (TEndOfCentralHeader64)
constexpr uint32_t kZipLocalSignature = 0x04034B50;
constexpr uint32_t kZipCentralSignature = 0x02014B50;
constexpr uint32_t kZipEndSignature = 0x06054B50;
constexpr uint32_t kZipEnd64Signature = 0x06064B50;
constexpr uint32_t kZipEnd64LocatorSignature = 0x07064B50;
constexpr uint32_t kZipDescriptorSignature = 0x08074B50;  // data descriptor, or a split marker
constexpr uint32_t kZipSpannedSignature = 0x30304B50;     // "PK00"

// Longest member name a header may carry.
constexpr uint16_t kZipMaxNameLength = 256;
// The general-purpose flag bits read here.
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDescriptor = 0x0008;  // sizes and CRC follow the data
constexpr uint16_t kZipFlagUtf8 = 0x0800;        // name and comment are UTF-8

// The 26 bytes after a local header's signature.
struct TZIPFileHeader {
  uint16_t VersionNeeded = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint16_t FileTime = 0;  // DOS time
  uint16_t FileDate = 0;  // DOS date
  uint32_t Crc32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t NameLength = 0;
  uint16_t ExtraLength = 0;

  // Bytes from the signature to the data: 30 + name + extra.
  int64_t DataOffset() const { return 30 + int64_t{NameLength} + ExtraLength; }
  // The DOS date and time; 0 when they are no valid date.
  TDateTime GetDateTime() const;
  bool IsEncrypted() const { return (Flags & kZipFlagEncrypted) != 0; }
  // False for a member that claims data but stores none.
  bool IsValid() const { return !(CompressedSize == 0 && UncompressedSize > 0); }
  // Sizes and CRC in a data descriptor after the data: bit 3 set, CRC 0 and both sizes 0 (or
  // both FFFFFFFFh, a ZIP64 member).
  bool IsVariable() const;
  // A 16-bit field at FFFFh or a 32-bit field at FFFFFFFFh.
  bool IsZip64() const;
  // The bytes the member takes from its signature: DataOffset, plus 16 for a variable member
  // (its descriptor), else plus the compressed size unless that is FFFFFFFFh.
  int64_t ZippedFileSize() const;
};

// The 42 bytes after a central header's signature.
struct TCentralFileHeader {
  uint16_t VersionMadeBy = 0;
  uint16_t VersionNeeded = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint16_t FileTime = 0;
  uint16_t FileDate = 0;
  uint32_t Crc32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t NameLength = 0;
  uint16_t ExtraLength = 0;
  uint16_t CommentLength = 0;
  uint16_t DiskNumberStart = 0;
  uint16_t InternalAttributes = 0;
  uint32_t ExternalAttributes = 0;
  uint32_t LocalHeaderOffset = 0;

  // 46 + name + extra + comment.
  int64_t RecordSize() const { return 46 + int64_t{NameLength} + ExtraLength + CommentLength; }
};

// The 18 bytes after the end record's signature.
struct TEndOfCentralHeader {
  uint16_t DiskNumber = 0;
  uint16_t CentralDirDisk = 0;
  uint16_t EntriesOnDisk = 0;
  uint16_t TotalEntries = 0;
  uint32_t CentralDirSize = 0;
  uint32_t CentralDirOffset = 0;
  uint16_t CommentLength = 0;

  bool IsZip64() const;
};

// The 52 bytes after the ZIP64 end record's signature.
struct TEndOfCentralHeader64 {
  uint64_t RecordSize = 0;
  uint16_t VersionMadeBy = 0;
  uint16_t VersionNeeded = 0;
  uint32_t DiskNumber = 0;
  uint32_t CentralDirDisk = 0;
  uint64_t EntriesOnDisk = 0;
  uint64_t TotalEntries = 0;
  uint64_t CentralDirSize = 0;
  uint64_t CentralDirOffset = 0;
};

// A DOS date and time as a date-time; 0 when they name no valid date.
TDateTime DosDateTimeToDateTime(uint16_t dos_date, uint16_t dos_time);

// Decoders of the bytes after each signature.
std::optional<TZIPFileHeader> DecodeZipFileHeader(std::span<const uint8_t> bytes);
std::optional<TCentralFileHeader> DecodeCentralFileHeader(std::span<const uint8_t> bytes);
std::optional<TEndOfCentralHeader> DecodeEndOfCentralHeader(std::span<const uint8_t> bytes);
std::optional<TEndOfCentralHeader64> DecodeEndOfCentralHeader64(std::span<const uint8_t> bytes);

// A local header starting at its signature, accepted only when the method is below 20 (or one
// of 96..99), the name holds at most 256 bytes and the header IsValid.
std::optional<TZIPFileHeader> ReadZipHeader(std::span<const uint8_t> bytes);

}  // namespace ds
