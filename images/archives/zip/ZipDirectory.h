#pragma once
// ZipDirectory: the list of a ZIP archive's members, read from its central directory (or, when
// the archive has none left, by walking its local headers from the start). Every field is
// outside input; names are data, never paths to open.
//   TFileStream file(path, TFileStream::kOpenRead);
//   ZipDirectory dir = ReadZipDirectory(file);   // dir.Complete false: a walk stopped early
//   for (const ZipMember& m : dir.Members) ...
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/system/Utils.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {

class TPAC;
class TStream;

// The encryption of a member: 0 none, 1 PKWARE (ZipCrypto), 2..4 WinZip AES-128/192/256.
enum TZipEncryption : int32_t {
  zeNone = 0,
  zePKWARE = 1,
  zeAES128 = 2,
  zeAES192 = 3,
  zeAES256 = 4
};

constexpr uint16_t kZipMethodStored = 0;
constexpr uint16_t kZipMethodDeflated = 8;
constexpr uint16_t kZipMethodAES = 99;
// The end record is searched in the last 22 + 65,535 bytes.
constexpr int64_t kZipEndSearchSize = 65557;

struct ZipMember {
  std::string Name;  // UTF-8 (flag bit 11, when well-formed) or code page 437, as stored
  uint16_t Flags = 0;
  uint16_t Method = 0;  // the compression method; for AES members the one inside the AES field
  uint32_t Crc32 = 0;
  uint64_t CompressedSize = 0;  // with the encryption header and the MAC
  uint64_t UncompressedSize = 0;
  uint32_t Disk = 0;
  uint64_t LocalHeaderOffset = 0;  // from the start of the member's part
  uint16_t FileDate = 0;
  uint16_t FileTime = 0;
  std::optional<int64_t> UnixMTime{};  // from the extended time stamp field
  std::optional<int64_t> UnixATime{};
  std::optional<int64_t> UnixCTime{};
  TZipEncryption Encryption = zeNone;
  uint16_t AesVersion = 0;  // 1 (AE-1: the CRC is set) or 2 (AE-2: the CRC is 0)
  uint32_t ExternalAttributes = 0;
  bool Zip64 = false;
  // Its local data share bytes with another member's: refused as broken (no data).
  bool Overlaps = false;
  // The header as stored: the method field (99 for AES), the version needed, the name and
  // extra lengths.
  uint16_t HeaderMethod = 0;
  uint16_t VersionNeeded = 0;
  uint16_t NameLength = 0;
  uint16_t ExtraLength = 0;

  bool IsFolder() const { return !Name.empty() && Name.back() == '/'; }
  // The Unix time when the member has one, else the DOS date; 0 when neither is valid.
  TDateTime Modified() const;
};

struct ZipDirectory {
  std::vector<ZipMember> Members;
  bool Complete = false;     // every record the archive announced was read
  bool FromCentral = false;  // listed from the central directory (else by the local walk)
  uint32_t DiskCount = 1;    // parts of a split archive, from the end record
  std::string Comment;       // the archive comment, as stored (code page 437 decoded)
  int64_t EndRecordOffset = -1;
  // What the end record (or ZIP64 end record) states that the central directory does not bear
  // out: counts other than the records found (all of them listed), a central record that runs
  // past the directory's stated size (not listed); empty when they agree.
  std::string Disagrees;
  // A walk over the local headers that stopped short of the end record: where and why (as in
  // ZipLocalWalkEnd); -1 and empty otherwise.
  int64_t StoppedAt = -1;
  std::string Stop;
  // The member whose local header the walk stopped at, when that header decoded (its end, or
  // its data, could not be found): named, but no member of the list.
  std::optional<ZipMember> StoppedMember{};
};

// Where part n of a split archive starts in the stream; nullopt when the part is not there.
using ZipDiskStart = std::function<std::optional<int64_t>(uint32_t disk)>;

// The name of a member: UTF-8 when flag bit 11 is set and the bytes are well-formed; else the
// UTF-8 name of a Unicode path field (7075h) made for exactly these stored bytes (its CRC-32
// matches); else DecodeZipName.
std::string ZipMemberName(std::string_view raw, uint16_t flags, std::span<const uint8_t> extra);

// A member name with " (n)" put before the extension of its last level ("a/b.txt", 2 ->
// "a/b (2).txt"; "a/b" -> "a/b (2)"): the name a later member gets when its own is taken.
std::string ZipSuffixedName(std::string_view name, int64_t n);

// Decodes a member name: UTF-8 when utf8 is set and the bytes are well-formed UTF-8, else code
// page 437 (every byte maps to one character, so nothing is lost).
std::string DecodeZipName(std::string_view bytes, bool utf8);

// Applies the extra fields the reader knows to m: ZIP64 sizes (and, when the central header
// says so, the offset and part number) from 0001h, WinZip AES from 9901h, the modification
// time from 5455h.
void ApplyZipExtraFields(std::span<const uint8_t> extra, ZipMember& m, bool offset_in_zip64,
                         bool disk_in_zip64);

// The end record (and ZIP64 end record) found in the last 65,557 bytes of the stream, then the
// central directory. Without an end record, or when the directory lists no member, the local
// headers are walked from the start (the directory stands when the walk finds none either).
// A walk stops at the first record that does not decode and keeps the members listed before
// it (Complete is then false). The central directory is read past the count its end record
// states while records lie wholly inside the directory's stated size: a low count loses no
// member, and Disagrees says it. Offsets of a split archive count from the start of the
// member's part; disk_start maps a part number to where that part begins in the stream (none:
// a single-file archive, every part starts at 0).
ZipDirectory ReadZipDirectory(TStream& stream, const ZipDiskStart& disk_start = {});
// The central directory alone: nullopt when the stream has no end record.
std::optional<ZipDirectory> ReadZipCentralDirectory(TStream& stream,
                                                    const ZipDiskStart& disk_start = {});
// One member met by the local-header walk.
struct ZipLocalRecord {
  int64_t Offset = 0;       // its local header's signature in the stream
  TZIPFileHeader Header{};  // as stored, then CRC and sizes from a data descriptor
  ZipMember Member{};       // name, 64-bit sizes, encryption; times from the DOS date only
};

// How a local-header walk ended.
struct ZipLocalWalkEnd {
  int64_t IntactSize = 0;      // the last local header's signature + 4
  int64_t CalculatedSize = 0;  // where the walk ended
  bool Corrupted = false;      // a short read, an unknown signature or a header that is no header
  bool Complete = false;       // it reached the central directory, the end record or the end
  // Where and why the walk ended short of the end record: bytes that are no record, a header
  // that does not decode or is cut short, a member whose end cannot be found or whose data the
  // stream's end cuts, a stream that ends before its central directory or end record. -1 (Stop
  // empty) for any other end: the end record, a visit that said stop, progress.
  int64_t StoppedAt = -1;
  std::string Stop;
  // The member at StoppedAt when its local header decoded but its end could not be found.
  std::optional<ZipMember> StoppedMember{};
  int64_t CentralHeaderOffset = 0;  // the last central header walked over (0: none)
  std::optional<TCentralFileHeader> CentralHeader{};
  int64_t EndRecordOffset = 0;  // 0: none read
  std::optional<TEndOfCentralHeader> EndRecord{};
  std::string Comment;  // the archive comment, raw bytes
};

struct ZipLocalWalkOptions {
  int64_t Start = 0;
  TPAC* Progress = nullptr;  // its position follows the walk; the walk stops when it stops
};

// The one walk over local headers, from options.Start: each member goes to visit (which
// answers whether to go on). Split markers ("PK00", a descriptor signature) are skipped, central
// headers walked over, the end record ends the walk. A member whose sizes follow its data
// (flag bit 3, compressed size 0 or FFFFFFFFh) is accepted only when a signed descriptor
// follows whose compressed size equals the distance (searched forward, so the work stays linear
// in the stream's size); without one the walk ends. A member whose data run past the stream is
// still listed (its data read short); the walk ends after it. Names of any length a header can
// state (up to 65,535 bytes) are taken, as the central directory takes them.
ZipLocalWalkEnd WalkZipLocal(TStream& stream, const ZipLocalWalkOptions& options,
                             const std::function<bool(ZipLocalRecord&&)>& visit);

// The walk as a directory: every member WalkZipLocal meets, with its DOS and Unix times.
ZipDirectory WalkZipLocalHeaders(TStream& stream, int64_t start = 0);

// Marks the members whose local data (the local header, with the name and extra lengths it
// states, to the end of the data) share bytes with another member's: each such member gets
// Overlaps. A member whose local header states other name or extra lengths than its central
// record is judged alone: it gets Overlaps when it runs into another member, that member does
// not. One read of 30 bytes per member; a member without a local header is left out.
// disk_start as for ReadZipDirectory.
void MarkZipOverlaps(TStream& stream, std::vector<ZipMember>& members,
                     const ZipDiskStart& disk_start = {});

// The local header of member m: its size (30 + name + extra) when the stream holds a local
// header at the member's offset, else nullopt.
std::optional<int64_t> ZipLocalHeaderSize(TStream& stream, const ZipMember& m,
                                          const ZipDiskStart& disk_start = {});

// The most zero bytes after the end record that are taken for padding: a tar-style writer
// (bsdtar writing a ZIP to a pipe) pads its output to whole blocks of up to 8,192 records of
// 512 bytes.
inline constexpr int64_t kZipMaxPadding = int64_t{8192} * 512;

// What follows an archive's end record, said in Text. Damage: the archive is not whole (its
// end record or comment is cut) or bytes other than padding follow it; zeros up to
// kZipMaxPadding are padding, a note and no damage.
struct ZipTrailer {
  std::string Text;
  bool Damage = false;
};

// What follows the end record at end_at and its comment: how many bytes and whether they are
// zeros (else where the first other byte is and what it is), or a comment or end record that
// the stream's end cuts. nullopt when the record and its comment end the stream.
std::optional<ZipTrailer> ZipAfterEndRecord(TStream& stream, int64_t end_at);

}  // namespace ds
