#pragma once
// TarLister: the members of a TAR archive (v7, ustar, GNU and pax headers), read header by
// header from the start of a stream; the walk stops at the end or the first bad header,
// keeping what it listed. Member names are data: nothing here opens them.
//   TarListing listing = ListTar(file);
//   auto info = MakeTarMemberInfo(listing.Members[0], &archive_info);  // runs of the data
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ds {

class TDataInfo;
class TStream;

// Long names and pax records above this many bytes end the walk (no unbounded allocation).
constexpr uint64_t kTarMaxMetaSize = 1048576;
// The most pieces a sparse member's map may hold.
constexpr size_t kTarMaxSparsePieces = 1048576;

struct TarMember {
  std::string Name;  // as stored: prefix "/" name, or the long name
  std::string LinkName;
  char TypeFlag = '0';
  uint64_t Size = 0;             // bytes stored in the archive after the header blocks
  uint64_t RealSize = 0;         // the file's size (larger than Size for a sparse member)
  std::optional<int64_t> MTime;  // Unix seconds
  int64_t HeaderOffset = 0;      // the first header block (long-name and pax blocks included)
  int64_t MainHeaderOffset = 0;  // the member's own header, after its long-name and pax blocks
  int32_t HeaderBlocks = 1;
  // Sparse members: the pieces with data, as (offset in the file, length), in file order.
  std::vector<std::pair<uint64_t, uint64_t>> SparseMap;
  bool Sparse = false;
  // Its sparse records describe no pieces: the member is broken, its data unknown.
  bool SparseMapBroken = false;

  int64_t DataOffset() const { return HeaderOffset + 512 * int64_t{HeaderBlocks}; }
  bool IsDirectory() const { return TypeFlag == '5' || (!Name.empty() && Name.back() == '/'); }
  bool IsSymbolicLink() const { return TypeFlag == '2'; }
  bool IsHardLink() const { return TypeFlag == '1'; }
};

struct TarListing {
  std::vector<TarMember> Members;
  bool Complete = false;   // ended at the end marker or the end of the stream, not at a bad header
  int64_t StoppedAt = -1;  // the header that ended the walk undecoded; -1 for any other end
};

// A numeric header field: octal or base-256; nullopt when neither, or too large for 63 bits.
std::optional<uint64_t> ParseTarNumber(std::span<const uint8_t> field);
// The header's checksum (bytes 148..155 counted as blanks) equals its stored value. A block
// of zeros is no header.
bool TarChecksumValid(std::span<const uint8_t, 512> block);

// The compression whose signature starts the stream ("gzip", "bzip2", "xz", "zstd", "compress",
// "lzip"); null for none. A TAR so compressed (.tar.gz, .tgz, .tar.bz2, .tar.xz, ...) has no
// TAR header until it is expanded, which is not done here.
const char* TarCompressionOf(TStream& stream);

// Progress 0..100 after each member; returning false stops the walk (Complete stays false).
using TarProgress = std::function<bool(int32_t percent)>;
// Understood: GNU 'L' and 'K' long names, GNU 'S' sparse members (with extension blocks),
// pax 'x' records path, linkpath, size, mtime and the GNU sparse records (format 0.0 with a
// GNU.sparse.offset and a GNU.sparse.numbytes record per piece, format 0.1 with GNU.sparse.map,
// and format 1.0 whose map leads the member's data); 'g' headers are skipped.
// Numbers are octal (trimmed of blanks and NULs, all digits 0..7) or GNU base-256 when the first
// byte has its high bit set; sizes are 64-bit.
//
// The walk stops at two zero blocks, at the end of the stream, or at the first header whose
// checksum or numbers do not decode, keeping what it listed. Member names are data: nothing
// here opens them.
TarListing ListTar(TStream& stream, const TarProgress& progress = {});

// The member whose first header block (its long-name or pax blocks, or its own header) is at
// at, read as ListTar reads it; nullopt when no member starts there.
std::optional<TarMember> TarMemberAt(TStream& stream, int64_t at);

// The data of a member as a byte info within parent (not owned): one run of Size bytes at the
// data offset, or for a sparse member its pieces with holes between them up to RealSize. Null
// for a sparse map that is out of order or claims more than the member stores.
std::unique_ptr<TDataInfo> MakeTarMemberInfo(const TarMember& m, TDataInfo* parent);

}  // namespace ds
