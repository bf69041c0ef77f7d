/*
 * Opens a VHDX file read-only and presents its virtual disk as one stream whose size is the
 * metadata's virtual size. Open2 runs OpenFile, which reads the first bytes, picks the current
 * header and region table with DecodeVHDXRegions, reads the metadata region for
 * DecodeVHDXMetadata, then loads the whole BAT into FBat. ReadImage walks the request block by
 * block, asks BlockFault whether a block's BAT entry may be read, copies present blocks from the
 * single file and fills every other block with zeros. FGeometry, FBat and FFileSize are set only
 * by a successful OpenFile, and the read paths rely on them.
 */
#include "images/vhdx/VHDXImageStream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "foundation/streams/ByteReader.h"
#include "images/core/FileBounds.h"
#include "images/core/SegmentFiles.h"
#include "platform/WinError.h"

namespace ds {
namespace {

using Guid = std::array<uint8_t, 16>;

// Fixed places of the two headers and the two region tables, each 64 KiB apart.
constexpr int64_t kHeader1Offset = 65536;
constexpr int64_t kHeader2Offset = 131072;
constexpr int64_t kRegionTableOffset = 196608;
constexpr int64_t kRegionTable2Offset = 262144;
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kRegionTableBytes = 65536;
// The identifier, both headers and both region tables lie in the first MiB.
constexpr uint64_t kHeaderSectionBytes = 1048576;
// The end of the second region table (262144 + 65536), so every header and table can be checked
// from one read of the file's start.
constexpr size_t kFileStartBytes = 327680;
// The largest metadata region read, in bytes.
constexpr uint32_t kMaxMetadataBytes = 16 * 1048576;
constexpr uint64_t kMiB = 1048576;
// 64 TiB, the largest virtual size accepted.
constexpr uint64_t kMaxVirtualSize = uint64_t{64} << 40;
// The init status of a file that cannot be opened.
constexpr uint32_t kStatusNoFile = 6;

// The report texts; which one goes with a refusal depends on how far the file got through the
// checks.
constexpr const char* kBadInitText =
    "TVHDXImageStream.Create: EXITing with failure, Bad init status = ";
constexpr const char* kInvalidFormatText = "TVHDXImageStream.Init(): Invalid file format.";
constexpr const char* kNoSignatureText =
    "TVHDXImageStream.ReadFileHeader(): File header signature cannot be read.";

// Value of one hex digit; digits and upper-case letters are tested, and any other character is
// treated as a lower-case letter.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// The on-disk bytes of a GUID written as text: the first three groups little-endian.
Guid GuidOf(std::string_view text) {
  std::array<uint8_t, 16> plain{};
  size_t n = 0;
  // Dashes are skipped and each pair of hex digits becomes one byte; a trailing single digit is
  // ignored and at most 16 bytes are kept.
  for (size_t i = 0; i + 1 < text.size() && n < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    plain[n++] = static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    i += 2;
  }
  // The first group of four bytes and the next two groups of two are reversed, so "2DC27766-..."
  // starts 66 77 C2 2D in the result, matching the bytes as stored in the file.
  return Guid{plain[3], plain[2], plain[1],  plain[0],  plain[5],  plain[4],  plain[7],  plain[6],
              plain[8], plain[9], plain[10], plain[11], plain[12], plain[13], plain[14], plain[15]};
}

const Guid& BatRegionGuid() {
  static const Guid g = GuidOf("2DC27766-F623-4200-9D64-115E9BFD4A08");
  return g;
}
const Guid& MetadataRegionGuid() {
  static const Guid g = GuidOf("8B7CA206-4790-4B9A-B8FE-575F050F886E");
  return g;
}
const Guid& FileParametersGuid() {
  static const Guid g = GuidOf("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
  return g;
}
const Guid& VirtualSizeGuid() {
  static const Guid g = GuidOf("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
  return g;
}
const Guid& LogicalSectorGuid() {
  static const Guid g = GuidOf("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
  return g;
}
const Guid& PhysicalSectorGuid() {
  static const Guid g = GuidOf("CDA348C7-445D-4471-9CC9-E9885251C556");
  return g;
}

// Whether length bytes at offset share a byte with area (0-length spans share none; the sums
// are made without wrapping).
bool Overlaps(uint64_t offset, uint64_t length, const VHDXArea& area) {
  if (length == 0 || area.length == 0) return false;
  // Comparing differences instead of end points avoids overflow: offset 10, length 5 against an
  // area at 12 of length 3 gives 12 - 10 = 2 < 5, an overlap.
  if (offset >= area.offset) return offset - area.offset < area.length;
  return area.offset - offset < length;
}

bool GuidAt(ByteReader& r, size_t offset, const Guid& guid) {
  const auto bytes = r.Bytes(offset, guid.size());
  return bytes.size() == guid.size() && std::equal(bytes.begin(), bytes.end(), guid.begin());
}

// Whether the structure of the file's first bytes at at (a header or a region table) is there
// whole, with its signature and with the checksum at 4 that its bytes give.
bool Intact(std::span<const uint8_t> file_start, size_t at, size_t length,
            std::string_view signature) {
  // The bounds test is written as a subtraction so that a large at or length cannot wrap.
  if (at > file_start.size() || file_start.size() - at < length) return false;
  const auto bytes = file_start.subspan(at, length);
  ByteReader r(bytes);
  return r.Text(0, signature.size()) == signature && r.LE32(4) == VHDXChecksum(bytes, 4);
}

}  // namespace

uint32_t VHDXChecksum(std::span<const uint8_t> bytes, size_t checksum_at) {
  // CRC-32C (Castagnoli), reflected, over the bytes with the checksum field taken as zeros.
  static const std::array<uint32_t, 256> kTable = [] {
    // The lookup table is built once, on first use, from the reflected Castagnoli polynomial.
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The four checksum bytes are fed as zeros, so a stored checksum can be checked over its own
    // structure.
    const uint8_t b = i >= checksum_at && i < checksum_at + 4 ? 0 : bytes[i];
    crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

std::optional<VHDXGeometry> DecodeVHDXRegions(std::span<const uint8_t> file_start,
                                              std::string* reason) {
  const auto refuse = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return std::nullopt;
  };
  ByteReader r(file_start);
  if (r.Text(0, 8) != "vhdxfile") return refuse("file identifier is not \"vhdxfile\"");
  // The current header: of the two whose signature and checksum hold, the one with the higher
  // sequence number (at 8). The log GUID is at 48 of the header.
  size_t header = 0;
  // A strictly higher sequence number is needed to replace a chosen header, so when both are
  // intact with equal numbers the one at 64 KiB is used; 0 marks "none yet" because neither offset
  // is 0.
  for (const size_t at : {kHeader1Offset, kHeader2Offset}) {
    if (Intact(file_start, at, kHeaderBytes, "head") &&
        (header == 0 || r.LE64(at + 8) > r.LE64(header + 8))) {
      header = at;
    }
  }
  if (header == 0) {
    return refuse(
        "neither header at 64 KiB nor at 128 KiB has the signature \"head\" and its checksum");
  }
  VHDXGeometry g;
  // Any nonzero byte in the log GUID counts as a pending log; Open2 only reports it.
  const auto log_guid = r.Bytes(header + 48, 16);
  g.log_pending = std::any_of(log_guid.begin(), log_guid.end(), [](uint8_t b) { return b != 0; });
  g.areas.push_back({.offset = 0, .length = kHeaderSectionBytes, .what = "the headers"});
  // The log becomes an area only when it has a length, so a log-free file adds nothing that blocks
  // could collide with.
  if (const uint32_t log_length = r.LE32(header + 68); log_length != 0) {
    g.areas.push_back({.offset = r.LE64(header + 72), .length = log_length, .what = "the log"});
  }
  // The region table at 192 KiB, or its copy at 256 KiB when the first is damaged.
  size_t table = 0;
  for (const size_t at : {kRegionTableOffset, kRegionTable2Offset}) {
    // The first intact table wins; the copy at 256 KiB is looked at only when the one at 192 KiB
    // fails.
    if (table == 0 && Intact(file_start, at, kRegionTableBytes, "regi")) table = at;
  }
  if (table == 0) {
    return refuse(
        "neither region table at 192 KiB nor at 256 KiB has the signature \"regi\" and its "
        "checksum");
  }
  // The count is capped before the loop so a damaged table cannot drive a huge number of entry
  // reads.
  const uint32_t count = r.LE32(table + 8);
  if (count > kMaxVHDXRegions) {
    return refuse(fmt::format("region entry count {} exceeds {}", count, kMaxVHDXRegions));
  }
  bool have_bat = false, have_metadata = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 32 bytes each after a 16-byte table header: GUID at 0, file offset at 16, length
    // at 24.
    const size_t at = table + 16 + size_t{32} * i;
    const VHDXRegion region{.offset = r.LE64(at + 16), .length = r.LE32(at + 24)};
    if (!r.ok()) {
      return refuse(fmt::format("region entry {} of {} lies beyond the region table", i, count));
    }
    std::string what = fmt::format("region {}", i);
    // A region with neither known GUID is still kept as an area, so blocks and later regions are
    // checked against it; a second BAT or metadata entry replaces the earlier one.
    if (GuidAt(r, at, BatRegionGuid())) {
      g.bat = region;
      have_bat = true;
      what = "the BAT region";
    } else if (GuidAt(r, at, MetadataRegionGuid())) {
      g.metadata = region;
      have_metadata = true;
      what = "the metadata region";
    }
    // A region over another part of the file would read that part's bytes as its own.
    for (const VHDXArea& other : g.areas) {
      if (Overlaps(region.offset, region.length, other)) {
        return refuse(fmt::format("{} of {} bytes at offset {} overlaps {} ({} bytes at {})", what,
                                  region.length, region.offset, other.what, other.length,
                                  other.offset));
      }
    }
    // Zero-length regions are not added, since Overlaps treats them as sharing no byte anyway.
    if (region.length != 0) {
      g.areas.push_back({.offset = region.offset, .length = region.length, .what = what});
    }
  }
  // The message names the metadata region when the BAT was found and the BAT region otherwise.
  if (!have_bat || !have_metadata) {
    return refuse(fmt::format("region table of {} entries has no {} region", count,
                              have_bat ? "metadata" : "BAT"));
  }
  return g;
}

std::optional<VHDXGeometry> DecodeVHDXMetadata(const VHDXGeometry& geometry,
                                               std::span<const uint8_t> metadata,
                                               std::string* reason) {
  const auto refuse = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return std::nullopt;
  };
  ByteReader r(metadata);
  if (r.Text(0, 8) != "metadata") return refuse("metadata region has no signature \"metadata\"");
  // The entry count is 16 bits at offset 10; entries start at 32, and their item offsets are
  // relative to the metadata region's start.
  const uint16_t count = r.LE16(10);
  VHDXGeometry g = geometry;
  bool have_parameters = false, have_size = false, have_logical = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 32 + size_t{32} * i;
    const uint32_t offset = r.LE32(at + 16);
    const uint32_t length = r.LE32(at + 20);
    if (!r.ok()) {
      return refuse(fmt::format("metadata entry {} of {} lies beyond the {}-byte region", i, count,
                                metadata.size()));
    }
    // The item span is taken from the region itself, so an offset or length past the region fails
    // r.ok() instead of reading outside.
    ByteReader item(r.Bytes(offset, length));
    if (!r.ok()) {
      return refuse(fmt::format("metadata item {} of {} bytes at {} exceeds the {}-byte region", i,
                                length, offset, metadata.size()));
    }
    if (GuidAt(r, at, FileParametersGuid())) {
      g.block_size = item.LE32(0);
      // Bit 1 of the flags word marks a disk with a parent.
      g.has_parent = (item.LE32(4) & 2) != 0;
      have_parameters = item.ok();
    } else if (GuidAt(r, at, VirtualSizeGuid())) {
      g.virtual_size = item.LE64(0);
      have_size = item.ok();
    } else if (GuidAt(r, at, LogicalSectorGuid())) {
      g.logical_sector_size = item.LE32(0);
      have_logical = item.ok();
    } else if (GuidAt(r, at, PhysicalSectorGuid())) {
      g.physical_sector_size = item.LE32(0);
    }
  }
  if (!have_parameters || !have_size || !have_logical) {
    return refuse(fmt::format("metadata has no {} item", !have_parameters ? "file parameters"
                                                         : !have_size     ? "virtual disk size"
                                                                          : "logical sector size"));
  }
  // The physical sector size is read when present but never required or checked.
  if (!IsPowerOfTwo(g.block_size)) {
    return refuse(fmt::format("block size {} is not a power of two", g.block_size));
  }
  if (g.block_size < kMiB || g.block_size > 256 * kMiB) {
    return refuse(fmt::format("block size {} is not in 1 MiB to 256 MiB", g.block_size));
  }
  if (g.logical_sector_size != 512 && g.logical_sector_size != 4096) {
    return refuse(fmt::format("logical sector size {} is not 512 or 4096", g.logical_sector_size));
  }
  if (g.virtual_size == 0 || g.virtual_size > kMaxVirtualSize) {
    return refuse(
        fmt::format("virtual disk size {} is not in 1 to {}", g.virtual_size, kMaxVirtualSize));
  }
  // Data blocks per sector-bitmap block: with 512-byte sectors and 32 MiB blocks, 2^23 × 512 /
  // 2^25 = 128.
  g.chunk_ratio = (uint64_t{1} << 23) * g.logical_sector_size / g.block_size;
  // Rounded up so a partial last block counts: 100 MiB over 32 MiB blocks gives 4.
  const uint64_t data_blocks = (g.virtual_size + g.block_size - 1) / g.block_size;
  if (g.has_parent) {
    // With a parent every chunk of data entries is followed by its bitmap entry, the last one
    // included: 32 data blocks at ratio 128 give 1 × 129 = 129 entries.
    const uint64_t bitmap_blocks = (data_blocks + g.chunk_ratio - 1) / g.chunk_ratio;
    g.bat_entries = bitmap_blocks * (g.chunk_ratio + 1);
  } else {
    // Without a parent, bitmap entries sit only between data entries: 32 data blocks give 32 + 31
    // / 128 = 32; virtual_size is at least 1, so data_blocks - 1 cannot wrap.
    g.bat_entries = data_blocks + (data_blocks - 1) / g.chunk_ratio;
  }
  return g;
}

const DataStreamClassInfo& TVHDXImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TVHDXImageStream>(
      "VHDXImageStream.TVHDXImageStream", "TVHDXImageStream",
      &TSegmentedFileImageStream::StaticClass());
  return info;
}

bool TVHDXImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                             bool read_volume_info, bool fast_mount,
                             Progress_CallBack_Proc progress) {
  // The base class opens the device first; only then are the VHDX state and the BAT reset and
  // rebuilt.
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, std::move(progress))) {
    return false;
  }
  // FBat is cleared again on failure, so ReadImage returns 0 for a stream whose open failed.
  Clear();
  FBat.clear();
  FSize = 0;
  FPosition = 0;
  if (!FinishOpen(OpenFile(), kBadInitText)) {
    FBat.clear();
    return false;
  }
  // Every size the base class uses is taken from the decoded geometry; FTotalSectors drops any
  // tail shorter than one logical sector.
  FSize = static_cast<int64_t>(FGeometry.virtual_size);
  FBytesPerSector = FGeometry.logical_sector_size;
  FTotalSectors = FSize / FGeometry.logical_sector_size;
  FChunkSize = static_cast<int32_t>(FGeometry.block_size);
  FChunkCount = static_cast<int64_t>(FGeometry.bat_entries);
  FSegmentFileSizesTotal = FFileSize;
  FSourceDrive.is_hard_disk = true;
  FSourceDrive.drive_type = fdtFixed;
  // Both conditions are reported but do not fail the open; the disk is still read from this file
  // alone.
  if (FGeometry.has_parent) {
    ReportError("differencing disk: the parent's data is not read; absent blocks read as zeros",
                kErrorNotSupported);
  }
  if (FGeometry.log_pending) {
    ReportError("the log is not empty and is not replayed: blocks may be stale",
                kErrorNotSupported);
  }
  return true;
}

uint32_t TVHDXImageStream::OpenFile() {
  // The image is read from one segment, the base file name, as segment 1.
  const int32_t index = AddSegment(GetSegmentClass()(this, 1, FBaseFileName));
  TFileImageSegment* segment = FSegmentList[index];
  if (const uint32_t code = segment->Open(); code != 0 || segment->Stream() == nullptr) {
    return OpenFailed(kStatusNoFile, FileOpenFailure(segment->FileName(), code), kInvalidFormatText,
                      LineTo::kReport);
  }
  TStream& file = *segment->Stream();
  FFileSize = file.Size();
  const auto refuse = [this](const char* text, std::string reason) {
    return OpenFailed(kErrorBadFormat, std::move(reason), text, LineTo::kReport);
  };

  // A file shorter than 327680 bytes gives a shorter start; Intact then refuses any header or
  // table that does not fit whole.
  std::vector<uint8_t> start(
      static_cast<size_t>(std::clamp<int64_t>(FFileSize, 0, kFileStartBytes)));
  if (!file.ReadExactAt(0, start.data(), start.size())) {
    return refuse(kNoSignatureText, "the file's first bytes cannot be read");
  }
  std::string reason;
  const std::optional<VHDXGeometry> regions = DecodeVHDXRegions(start, &reason);
  if (!regions) {
    // A file that has the "vhdxfile" identifier is reported as an invalid format; one without it
    // as having no signature.
    return refuse(start.size() >= 8 && std::memcmp(start.data(), "vhdxfile", 8) == 0
                      ? kInvalidFormatText
                      : kNoSignatureText,
                  std::move(reason));
  }
  const VHDXRegion meta = regions->metadata;
  // The 16 MiB cap keeps the buffer allocated below small whatever length the region table claims.
  if (meta.length == 0 || meta.length > kMaxMetadataBytes) {
    return refuse(kInvalidFormatText, fmt::format("metadata region length {} is not in 1 to {}",
                                                  meta.length, kMaxMetadataBytes));
  }
  if (!RangeInFile(meta.offset, meta.length, FFileSize)) {
    return refuse(kInvalidFormatText,
                  fmt::format("metadata region of {} bytes at offset {} exceeds the file's {} "
                              "bytes",
                              meta.length, meta.offset, FFileSize));
  }
  std::vector<uint8_t> metadata(meta.length);
  if (!file.ReadExactAt(static_cast<int64_t>(meta.offset), metadata.data(), meta.length)) {
    return refuse(kInvalidFormatText,
                  fmt::format("metadata region at offset {} cannot be read", meta.offset));
  }
  const std::optional<VHDXGeometry> geometry = DecodeVHDXMetadata(*regions, metadata, &reason);
  if (!geometry) return refuse(kInvalidFormatText, std::move(reason));
  FGeometry = *geometry;
  // The BAT region must hold every entry the blocks need, inside the file.
  const VHDXRegion bat = FGeometry.bat;
  // The entry count comes from the metadata, not the region; both the file's end and the region's
  // length must hold it.
  const auto entries = CountInFile(bat.offset, FGeometry.bat_entries, 8, FFileSize);
  if (!entries) {
    return refuse(kInvalidFormatText,
                  fmt::format("BAT of {} entries at offset {} exceeds the file's {} bytes",
                              FGeometry.bat_entries, bat.offset, FFileSize));
  }
  if (static_cast<uint64_t>(entries->length) > bat.length) {
    return refuse(kInvalidFormatText,
                  fmt::format("BAT entry count {} exceeds the {} the region holds",
                              FGeometry.bat_entries, bat.length / 8));
  }
  std::vector<uint8_t> table(static_cast<size_t>(entries->length));
  if (!file.ReadExactAt(entries->offset, table.data(), static_cast<size_t>(entries->length))) {
    return refuse(kInvalidFormatText,
                  fmt::format("BAT at offset {} cannot be read", entries->offset));
  }
  FBat.resize(FGeometry.bat_entries);
  ByteReader r(table);
  // Entries are little-endian 64-bit words, one per data or bitmap block, in file order.
  for (size_t i = 0; i < FBat.size(); ++i) FBat[i] = r.LE64(8 * i);
  return 0;
}

TStream* TVHDXImageStream::File() {
  if (FSegmentList.Count() == 0) return nullptr;
  TFileImageSegment* segment = FSegmentList.First();
  // The first segment is opened again on each call, and a failed open yields nullptr so ReadImage
  // reports the block.
  return segment->Open() == 0 ? segment->Stream() : nullptr;
}

std::string TVHDXImageStream::BlockFault(uint64_t block, uint64_t entry) const {
  // The low three bits of an entry are its state; bits 3 to 19 are not used here.
  const uint32_t state = entry & 7;
  if (state == 4) {
    return fmt::format("block {} has the reserved BAT state 4: it is not read", block);
  }
  if (state == 7 && !FGeometry.has_parent) {
    return fmt::format(
        "block {} is partially present (BAT state 7) in a disk without a parent: "
        "it is not read",
        block);
  }
  // Any state other than present, 4, or 7 without a parent is not a fault; ReadImage fills those
  // blocks with zeros.
  if (state != kVHDXBlockPresent) return {};
  // The block's bytes that the disk uses: the whole block, or what the last block holds of
  // the disk.
  const uint64_t block_size = FGeometry.block_size;
  // The last block counts only what it holds of the disk: a 100 MiB disk with 32 MiB blocks uses 4
  // MiB of block 3.
  const uint64_t used = std::min(block_size, FGeometry.virtual_size - block * block_size);
  // Bits 20 to 63 are the block's place in MiB.
  const uint64_t mib = entry >> 20;
  // The MiB number is compared with the file's size first, so mib × kMiB cannot overflow in the
  // range test.
  if (mib > static_cast<uint64_t>(FFileSize) / kMiB || !RangeInFile(mib * kMiB, used, FFileSize)) {
    return fmt::format("block {} of {} bytes at MiB {} lies beyond the end of the file ({} bytes)",
                       block, used, mib, FFileSize);
  }
  for (const VHDXArea& area : FGeometry.areas) {
    if (Overlaps(mib * kMiB, used, area)) {
      return fmt::format(
          "block {} of {} bytes at offset {} overlaps {} ({} bytes at {}): it is "
          "not read",
          block, used, mib * kMiB, area.what, area.length, area.offset);
    }
  }
  return {};
}

int32_t TVHDXImageStream::ReadImage(void* buffer, int32_t count) {
  // An empty BAT means no successful open, and nothing is read.
  if (FBat.empty()) return 0;
  const int64_t total = count;
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t block_size = FGeometry.block_size;
  int64_t done = 0;
  while (done < total) {
    const int64_t position = FPosition + done;
    // Each pass covers at most the rest of one block, so a read across a boundary takes one BAT
    // entry per block.
    const uint64_t block = static_cast<uint64_t>(position / block_size);
    const int64_t in_block = position % block_size;
    const int64_t n = std::min(total - done, block_size - in_block);
    // Skips one bitmap entry per chunk_ratio data blocks: at ratio 128, block 130 uses entry 131.
    const uint64_t index = block + block / FGeometry.chunk_ratio;
    // An index past the table takes entry 0 rather than reading outside FBat.
    const uint64_t entry = index < FBat.size() ? FBat[index] : 0;
    if (const std::string fault = BlockFault(block, entry); !fault.empty()) {
      ReportError(fault, kErrorReadFault);
      break;
    }
    // Only the bytes the caller asked for within this block are read, at the block's MiB place
    // plus the offset inside it.
    if ((entry & 7) == kVHDXBlockPresent) {
      // BlockFault found the block in the file.
      const int64_t offset = static_cast<int64_t>((entry >> 20) * kMiB) + in_block;
      TStream* file = File();
      // A read error stops the loop like a fault, so the caller gets the bytes before the failing
      // block.
      if (file == nullptr || !file->ReadExactAt(offset, out + done, static_cast<size_t>(n))) {
        ReportError("block " + std::to_string(block) + " cannot be read from the file",
                    kErrorReadFault);
        break;
      }
    } else {
      std::memset(out + done, 0, static_cast<size_t>(n));
    }
    done += n;
  }
  // The position moves by the bytes actually delivered, so a stopped read resumes at the block
  // that failed.
  FPosition += done;
  return static_cast<int32_t>(done);
}

}  // namespace ds
