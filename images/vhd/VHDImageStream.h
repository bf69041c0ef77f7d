#pragma once
// VHDImageStream: virtual hard disks of the "conectix" family (fixed, also split into .V01
// parts; dynamic; differencing, over a chain of parents), read as one stream of the size the
// footer gives. A file, set or chain that does not add up is refused. One thread at a time.
//   auto vhd = CreateDataStream<TVHDImageStream>();
//   if (!vhd->Open2("/cases/7/child.vhd", nullptr, true, false, false, nullptr)) return;
//   vhd->Read(buffer, 65536);
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// The disk types of the footer.
constexpr uint32_t kVHDFixed = 2;
constexpr uint32_t kVHDDynamic = 3;
constexpr uint32_t kVHDDifferencing = 4;
// The deepest parent chain opened, the child included.
constexpr int32_t kMaxVHDChainDepth = 32;
// The most continuation parts (.V01 to .V64) a split fixed disk has after its first file.
constexpr int32_t kMaxVHDSplitParts = 64;
// A block map entry of an unallocated block.
constexpr uint32_t kVHDUnallocated = 0xFFFFFFFF;
// The init status of a parent whose identifier differs from the child's record.
constexpr uint32_t kVHDParentMismatch = 15;

using VHDGuid = std::array<uint8_t, 16>;

// The footer, big-endian, 512 bytes.
//    0  8  cookie "conectix"
//   16  8  offset of the dynamic header (all ones for fixed disks)
//   48  8  current size in bytes
//   60  4  disk type
//   68 16  unique id
struct VHDFooter {
  uint64_t data_offset = 0;
  uint64_t current_size = 0;
  uint32_t disk_type = 0;
  VHDGuid unique_id{};
};
// nullopt without the cookie or for a disk type other than 2, 3 and 4.
std::optional<VHDFooter> DecodeVHDFooter(std::span<const uint8_t> bytes);

// One parent locator of the dynamic header (24 bytes from 576, eight of them).
struct VHDParentLocator {
  uint32_t code = 0;    // "W2ku" is 0x57326B75
  uint32_t length = 0;  // bytes of the locator's data
  uint64_t offset = 0;  // file offset of the data
};

// The dynamic header, big-endian, 1024 bytes.
//    0  8  cookie "cxsparse"
//   16  8  block map offset
//   28  4  block map entries
//   32  4  block size (a power of two, at least 512)
//   40 16  parent unique id
//   64 512 parent name (UTF-16BE)
//  576 8×24 parent locators
struct VHDDynamicHeader {
  uint64_t table_offset = 0;
  uint32_t max_table_entries = 0;
  uint32_t block_size = 0;
  VHDGuid parent_unique_id{};
  std::string parent_unicode_name;  // UTF-8, up to the first NUL
  std::array<VHDParentLocator, 8> locators{};
};
// nullopt without the cookie, or for a block size that is not a power of two of at least 512.
std::optional<VHDDynamicHeader> DecodeVHDDynamicHeader(std::span<const uint8_t> bytes);

// True when the footer's checksum (at 64) is the ones' complement of the byte sum of its 512
// bytes, the checksum field counted as 0.
bool VHDFooterChecksumHolds(std::span<const uint8_t> bytes);

// The bytes of a block's sector bitmap: one bit per 512-byte sector, rounded up to whole
// sectors.
uint32_t VHDBitmapBytes(uint32_t block_size);

// The CHS geometry a footer records for a disk of total_sectors 512-byte sectors (the
// cylinders × heads × sectors-per-track product may fall short of it).
struct VHDGeometry {
  uint16_t cylinders = 0;
  uint8_t heads = 0;
  uint8_t sectors_per_track = 0;
};
VHDGeometry VHDGeometryOf(uint64_t total_sectors);

// The footer of a fixed disk of disk_size bytes: features 2, version 00010000h, data offset all
// ones, the time in seconds since 2000-01-01 UTC (timestamp), creator "vpc " 00050003h, host
// "Wi2k", original and current size disk_size, its geometry, disk type 2, unique_id and the
// checksum (the ones' complement of the byte sum with the checksum field 0).
std::vector<uint8_t> BuildVHDFixedFooter(uint64_t disk_size, uint32_t timestamp,
                                         const VHDGuid& unique_id);

// Every file ends in a 512-byte big-endian footer (dynamic and differencing disks keep a copy
// at offset 0, read instead when the footer is cut off, or when its checksum fails and the
// copy's holds). The disk, of every type, is the footer's current size, as hypervisors and
// acquisition tools see it: a fixed disk is the data before its footer (a file holding less
// is refused), a dynamic disk ends inside its last block where the size says. A dynamic disk
// holds a 1024-byte header and a block map (BAT) of 32-bit sector numbers; a block's entry
// points at the block's sector bitmap, the data follows the bitmap, and an entry of FFFFFFFFh
// reads as zeros. A map that covers less than the size, or does not start on a sector, is
// refused; a block that does not lie whole before the footer (before the end of a file cut
// short), or shares bytes with the footer copy, the dynamic header, the map or another block,
// is not read.
// A fixed disk may be split: its first file, then "name.V01", "name.V02" ... (up to .V64, the
// first missing name ends the set) read one after the other, the footer ending the last part;
// the parts must add up to the footer's size plus the footer, so a lost or short part is
// refused rather than read shifted.
// A differencing disk is a dynamic disk whose unallocated blocks, and the sectors its bitmaps
// leave clear (sector 8j+k is bit k of byte j counted from the most significant bit, as
// libvhdi reads them), come from its parent, and so on down the chain.
//
// Parent names come from the image's bytes (the "W2ku" locator, then the header's parent
// name): they resolve only to regular files in the child's folder or the search paths. A chain
// that comes back to one of its own files, or deeper than kMaxVHDChainDepth, is refused, and
// so is a parent whose identifier is not the one the child records (status 15).
class TVHDImageStream : public TSegmentedFileImageStream {
 public:
  TVHDImageStream();
  ~TVHDImageStream() override;

  // The base open, then the chain is opened from name down. The init status: 0; 6 when the
  // file cannot be opened; 11 for a file without a footer, a bad dynamic header, a block size
  // of 0 or a block map shorter than it announces or than the disk size, a fixed disk with
  // fewer bytes than its size, and for a parent that cannot be found,
  // opened or read, or a chain that has a cycle or is too deep; 15 when a parent's identifier
  // differs; the code of a split part that cannot be opened. A status other than 0 reports
  // "TVHDImageStream.Create: EXITing with failure, Bad init status = " and returns false.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  void Clear() override;

  // Writes the footer that makes disk_size bytes of raw data a fixed disk when appended to it
  // (BuildVHDFixedFooter with the current time and a random version-4 id) at position 0 of
  // stream, and leaves stream positioned at 0.
  static void WriteFileFooter(TStream& stream, int64_t disk_size);

  // The disk type of the opened file (2, 3 or 4); 0 before a successful open.
  uint32_t DiskType() const;
  // The number of files of the opened chain, the child included.
  int32_t ChainDepth() const { return static_cast<int32_t>(FLevels.size()); }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Reads at the position, cut at the size; 0 at or after the end. A block that cannot be read
  // (one marked by CheckBlocks, reported with its reason; an unreadable bitmap or part) ends
  // the read with the bytes before it, reported with "TVHDImageStream.ReadChunk(): ReadFile
  // read Error.", code 1.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  struct Level;
  // Opens path as the next level of the chain, then its parents: 0, or the init status.
  uint32_t OpenLevel(const std::string& path, std::vector<std::string>& visited);
  // Appends the level of path and decodes its footer and, for a sparse disk, its header and
  // block map; parents are not looked at.
  uint32_t DecodeLevel(const std::string& path);
  // The footer at the end of level's files, or the copy at 0 of a sparse disk cut short.
  std::optional<VHDFooter> FindFooter(Level& level);
  // The dynamic header and block map of a sparse level.
  uint32_t DecodeSparseHeader(Level& level);
  // Marks the blocks of level's map that are not read: those that do not lie whole before the
  // footer, or share bytes with the headers or with another block.
  static void CheckBlocks(Level& level);
  // Why block (a marked one) of level is not read, for the error report.
  static std::string BlockFaultText(const Level& level, int64_t block, uint8_t fault);
  // The parent's path, confined to the child's folder and the search paths; nullopt when none
  // is found.
  std::optional<std::string> FindParent(Level& level);
  // Opens the parent chain of a differencing level and checks the parent's identifier.
  uint32_t OpenParent(Level& level, std::vector<std::string>& visited);
  // Opens path and appends it to level's pieces: 0, or the open failure's code.
  uint32_t AddPiece(Level& level, const std::string& path);
  // Appends the continuation parts of a split fixed disk: 0, or the status of the failure.
  uint32_t FindSplitParts(Level& level);
  // The bytes of the disk at level index from position: count, or fewer when a block cannot
  // be read (the bytes before it are in out).
  int64_t ReadLevel(size_t index, int64_t position, uint8_t* out, int64_t count);
  // The bytes of level's files from position: count, or the bytes read before a failure. Not an
  // exact read: a level may span several files (split parts), and the read paths want the
  // bytes that came before a failure.
  int64_t ReadFile(Level& level, int64_t position, uint8_t* out, int64_t count);

  std::vector<std::unique_ptr<Level>> FLevels;  // the child first, then its parents
};

}  // namespace ds
