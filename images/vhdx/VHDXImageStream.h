#pragma once
// VHDXImageStream: VHDX virtual disks, fixed and dynamic, read as one stream. One thread at a
// time.
//   auto vhdx = CreateDataStream<TVHDXImageStream>();
//   if (!vhdx->Open2("/cases/7/disk.vhdx", nullptr, true, false, false, nullptr)) return;
//   vhdx->Read(buffer, 65536);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// The most region table entries the format allows.
constexpr uint32_t kMaxVHDXRegions = 2047;
// The block state of a block present in the file.
constexpr uint32_t kVHDXBlockPresent = 6;

// Layout (little-endian; GUIDs compared as their 16 bytes on disk):
//        0  "vhdxfile"
//    64 KiB header 1 "head", 128 KiB header 2 "head": checksum @4 (CRC-32C), sequence number
//           @8, log GUID @48, log length u32 @68, log offset u64 @72
//   192 KiB region table "regi" (a copy at 256 KiB): checksum @4, entry count @8, 32-byte
//           entries from 16 (GUID, offset u64, length u32, required u32); the BAT and the
//           metadata region are found by GUID.
// The metadata region starts "metadata" with its entry count @10 and 32-byte entries from 32
// (item GUID, offset u32 from the region's start, length u32). Items: file parameters (block
// size u32, flags u32 with bit 1 "has parent"), virtual size u64, logical and physical sector
// size u32, page 83 data.
//
// The BAT holds 64-bit entries: bits 0-2 the state, bits 20-63 the file offset in MiB. After
// every chunk-ratio data entries (2^23 × logical sector size / block size) comes one sector
// bitmap entry, so data block b is entry b + b div ratio. Blocks in state 6 (fully present)
// are read from the file; states 0 to 3 (not present, undefined, zero, unmapped) and 5 (an
// early draft's "unmapped") read as zeros. The reserved state 4 fails the read, and so does
// state 7 (partially present) in a disk without a parent; in a differencing disk its block
// reads as zeros, as the parent is not read.
struct VHDXRegion {
  uint64_t offset = 0;
  uint32_t length = 0;
};

// A part of the file that the headers name (the headers themselves, the log, every region of
// the region table): the regions may not overlap it or each other, and no payload block may
// overlap any.
struct VHDXArea {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string what;  // "the log", "the BAT region"
};

// What the headers, region table and metadata give; see DecodeVHDXGeometry.
struct VHDXGeometry {
  VHDXRegion bat;
  VHDXRegion metadata;
  uint32_t block_size = 0;
  bool has_parent = false;
  uint64_t virtual_size = 0;
  uint32_t logical_sector_size = 0;
  uint32_t physical_sector_size = 0;
  bool log_pending = false;  // the header's log GUID is not zero
  std::vector<VHDXArea> areas;
  uint64_t chunk_ratio = 0;
  uint64_t bat_entries = 0;
};

// The CRC-32C of a header or region table, its 4-byte checksum field at checksum_at taken as
// zeros.
uint32_t VHDXChecksum(std::span<const uint8_t> bytes, size_t checksum_at);

// The region table and the headers: bat and metadata regions, the log flag and the areas. Of
// the headers (4 KiB at 64 and 128 KiB) only one whose signature and checksum hold is taken,
// the higher sequence number of two; of the region tables (64 KiB at 192 and 256 KiB) the
// first whose signature and checksum hold. nullopt without "vhdxfile", without such a header
// or region table, without both regions, or with a region that overlaps the first MiB
// (identifier, headers, region tables), the log or another region. file_start is the first 320 KiB
// of the file (or all of a shorter one). On nullopt, reason (when given) names the field, its value
// and the limit.
std::optional<VHDXGeometry> DecodeVHDXRegions(std::span<const uint8_t> file_start,
                                              std::string* reason = nullptr);
// Completes geometry from the metadata region's bytes: nullopt when an item is missing or
// lies outside the region, when the block size is not a power of two in 1 MiB to 256 MiB,
// the logical sector size is not 512 or 4096, or the virtual size is 0 or above 64 TiB.
// On nullopt, reason (when given) says why.
std::optional<VHDXGeometry> DecodeVHDXMetadata(const VHDXGeometry& geometry,
                                               std::span<const uint8_t> metadata,
                                               std::string* reason = nullptr);

// A differencing disk opens, and reports that its parent's data is not read: its absent blocks
// read as zeros. A header whose log is not empty is reported too (the log is not replayed).
class TVHDXImageStream : public TSegmentedFileImageStream {
 public:
  TVHDXImageStream() = default;

  // The base open, then the file is checked whatever its name's extension. The init status:
  // 0; 11 for a bad identifier, header, region table or metadata, a geometry of 0, or a BAT
  // shorter than the blocks need; 6 when the file cannot be opened. A status other than 0
  // reports "TVHDXImageStream.Create: EXITing with failure, Bad init status = " and returns
  // false.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }

  const VHDXGeometry& Geometry() const { return FGeometry; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Reads at the position (the base cuts it at the virtual size, inside the last block). The
  // read ends (reported) before a block that cannot be read: a reserved state, a partially
  // present block without a parent, a payload block that does not lie wholly in the file or
  // that overlaps an area the headers name.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  uint32_t OpenFile();
  // Why data block block (its BAT entry entry) cannot be read; empty when it reads from the
  // file at the entry's offset or as zeros.
  std::string BlockFault(uint64_t block, uint64_t entry) const;
  // The image file's stream (its one segment, opened again when the segment list closed it);
  // nullptr when it cannot be opened.
  TStream* File();

  VHDXGeometry FGeometry;
  std::vector<uint64_t> FBat;
  int64_t FFileSize = 0;
};

}  // namespace ds
