#include "images/vhd/VHDImageStream.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"
#include "images/core/FileBounds.h"
#include "images/core/SegmentFiles.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr uint32_t kFooterSize = 512;
constexpr uint32_t kDynamicHeaderSize = 1024;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kW2kuCode = 0x57326B75;
// The init status of a file that cannot be opened.
constexpr uint32_t kStatusNoFile = 6;
// The longest parent path a locator may hold, in bytes of UTF-16.
constexpr uint32_t kMaxLocatorBytes = 65536;
// Why a block of the map is not read.
constexpr uint8_t kBlockSound = 0;
constexpr uint8_t kBlockPastData = 1;     // it ends past the data before the footer
constexpr uint8_t kBlockOverHeaders = 2;  // it shares bytes with the footer copy or a header
constexpr uint8_t kBlockOverBlock = 3;    // it shares bytes with another block

constexpr const char* kBadInitText =
    "TVHDImageStream.Create: EXITing with failure, Bad init status = ";
constexpr const char* kInvalidFormatText = "TVHDImageStream.Init(): Invalid file format.";
constexpr const char* kOpenErrorText = "TVHDImageStream.Init(): Error opening file.";
constexpr const char* kNoSignatureText =
    "TVHDImageStream.ReadFileHeader(): File header signature cannot be read.";
constexpr const char* kReadErrorText = "TVHDImageStream.ReadChunk(): ReadFile read Error.";
constexpr const char* kTableHeaderText =
    "TVHDImageStream.ReadFileHeader(): Table header cannot be read.";
constexpr const char* kBitmapReadText = "TVHDImageStream.ReadMetadata(): ReadFile read Error.";
constexpr const char* kInvalidHandleText =
    "TVHDImageStream.ReadFile(): Invalid handle. Did you forget to open file?";

VHDGuid GuidAt(ByteReader& r, size_t offset) {
  VHDGuid id{};
  const auto bytes = r.Bytes(offset, id.size());
  if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// UTF-16BE up to the first NUL, as UTF-8.
std::string Utf16BEText(std::span<const uint8_t> bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Utf16ToUtf8(text);
}

// UTF-16LE up to the first NUL, as UTF-8.
std::string Utf16LEText(std::span<const uint8_t> bytes) {
  size_t end = 0;
  while (end + 1 < bytes.size() && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
  return Utf16LEToUtf8(bytes.first(end));
}

}  // namespace

std::optional<VHDFooter> DecodeVHDFooter(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (r.Text(0, 8) != "conectix") return std::nullopt;
  VHDFooter f{.data_offset = r.BE64(16),
              .current_size = r.BE64(48),
              .disk_type = r.BE32(60),
              .unique_id = GuidAt(r, 68)};
  if (!r.ok()) return std::nullopt;
  if (f.disk_type != kVHDFixed && f.disk_type != kVHDDynamic && f.disk_type != kVHDDifferencing) {
    return std::nullopt;
  }
  return f;
}

std::optional<VHDDynamicHeader> DecodeVHDDynamicHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (r.Text(0, 8) != "cxsparse") return std::nullopt;
  VHDDynamicHeader h;
  h.table_offset = r.BE64(16);
  h.max_table_entries = r.BE32(28);
  h.block_size = r.BE32(32);
  h.parent_unique_id = GuidAt(r, 40);
  h.parent_unicode_name = Utf16BEText(r.Bytes(64, 512));
  for (size_t i = 0; i < h.locators.size(); ++i) {
    const size_t at = 576 + 24 * i;
    h.locators[i] =
        VHDParentLocator{.code = r.BE32(at), .length = r.BE32(at + 8), .offset = r.BE64(at + 16)};
  }
  if (!r.ok() || !IsPowerOfTwo(h.block_size) || h.block_size < kSectorSize) return std::nullopt;
  return h;
}

bool VHDFooterChecksumHolds(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFooterSize) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < kFooterSize; ++i) {
    if (i < 64 || i >= 68) sum += bytes[i];
  }
  return ~sum == ByteReader(bytes).BE32(64);
}

uint32_t VHDBitmapBytes(uint32_t block_size) {
  const uint32_t sectors = block_size / kSectorSize;
  const uint32_t bytes = (sectors + 7) / 8;
  return (bytes + kSectorSize - 1) / kSectorSize * kSectorSize;
}

VHDGeometry VHDGeometryOf(uint64_t total_sectors) {
  constexpr uint64_t kMaxSectors = uint64_t{65535} * 16 * 255;
  total_sectors = std::min(total_sectors, kMaxSectors);
  uint64_t sectors_per_track = 0, heads = 0, cylinder_heads = 0;
  if (total_sectors >= uint64_t{65535} * 16 * 63) {
    sectors_per_track = 255;
    heads = 16;
    cylinder_heads = total_sectors / sectors_per_track;
  } else {
    sectors_per_track = 17;
    cylinder_heads = total_sectors / sectors_per_track;
    heads = std::max<uint64_t>((cylinder_heads + 1023) / 1024, 4);
    if (cylinder_heads >= heads * 1024 || heads > 16) {
      sectors_per_track = 31;
      heads = 16;
      cylinder_heads = total_sectors / sectors_per_track;
    }
    if (cylinder_heads >= heads * 1024) {
      sectors_per_track = 63;
      heads = 16;
      cylinder_heads = total_sectors / sectors_per_track;
    }
  }
  return VHDGeometry{.cylinders = static_cast<uint16_t>(cylinder_heads / heads),
                     .heads = static_cast<uint8_t>(heads),
                     .sectors_per_track = static_cast<uint8_t>(sectors_per_track)};
}

std::vector<uint8_t> BuildVHDFixedFooter(uint64_t disk_size, uint32_t timestamp,
                                         const VHDGuid& unique_id) {
  std::vector<uint8_t> f(kFooterSize, 0);
  const auto put = [&f](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
  };
  std::copy_n("conectix", 8, f.begin());
  put(8, 2, 4);
  put(12, 0x00010000, 4);
  put(16, UINT64_MAX, 8);
  put(24, timestamp, 4);
  std::copy_n("vpc ", 4, f.begin() + 28);
  put(32, 0x00050003, 4);
  std::copy_n("Wi2k", 4, f.begin() + 36);
  put(40, disk_size, 8);
  put(48, disk_size, 8);
  const VHDGeometry g = VHDGeometryOf(disk_size / kSectorSize);
  put(56, g.cylinders, 2);
  put(58, g.heads, 1);
  put(59, g.sectors_per_track, 1);
  put(60, kVHDFixed, 4);
  std::copy(unique_id.begin(), unique_id.end(), f.begin() + 68);
  uint32_t sum = 0;
  for (const uint8_t b : f) sum += b;
  put(64, ~sum, 4);
  return f;
}

void TVHDImageStream::WriteFileFooter(TStream& stream, int64_t disk_size) {
  // Seconds from 1970-01-01 to 2000-01-01 UTC.
  constexpr int64_t kEpoch2000 = 946684800;
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) - kEpoch2000;
  VHDGuid id{};
  std::random_device random;
  for (size_t i = 0; i < id.size(); i += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4; ++k) id[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // variant 1
  const std::vector<uint8_t> footer =
      BuildVHDFixedFooter(static_cast<uint64_t>(std::max<int64_t>(disk_size, 0)),
                          static_cast<uint32_t>(std::max<int64_t>(now, 0)), id);
  stream.SetPosition(0);
  stream.Write(footer.data(), static_cast<int32_t>(footer.size()));
  stream.SetPosition(0);
}

// One file of the chain: its footer and, for sparse disks, header and block map. A split fixed
// disk is its first file and the parts after it, read one after the other.
struct TVHDImageStream::Level {
  struct Piece {
    TFileImageSegment* segment = nullptr;  // owned by the segment list
    int64_t start = 0;                     // offset of its first byte in the level
    int64_t size = 0;
  };
  std::vector<Piece> pieces;
  std::string path;
  int64_t file_size = 0;  // all pieces together
  int64_t disk_size = 0;  // the footer's current size: the disk this file describes
  VHDFooter footer;
  VHDDynamicHeader header;
  uint32_t bitmap_bytes = 0;
  std::vector<uint32_t> bat;
  // Per block map entry: kBlockSound, or why the block is not read.
  std::vector<uint8_t> block_faults;
  bool footer_at_end = false;  // the file's last 512 bytes hold a footer's cookie
  int64_t bitmap_block = -1;   // the block whose bitmap is in bitmap; -1 for none
  std::vector<uint8_t> bitmap;
  bool Sparse() const { return footer.disk_type != kVHDFixed; }
  bool Differencing() const { return footer.disk_type == kVHDDifferencing; }
};

const DataStreamClassInfo& TVHDImageStream::StaticClass() {
  static const DataStreamClassInfo info =
      MakeDataStreamClassInfo<TVHDImageStream>("VHDImageStream.TVHDImageStream", "TVHDImageStream",
                                               &TSegmentedFileImageStream::StaticClass());
  return info;
}

TVHDImageStream::TVHDImageStream() = default;
TVHDImageStream::~TVHDImageStream() = default;

void TVHDImageStream::Clear() {
  FLevels.clear();
  TSegmentedFileImageStream::Clear();
}

uint32_t TVHDImageStream::DiskType() const {
  return FLevels.empty() ? 0 : FLevels.front()->footer.disk_type;
}

bool TVHDImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, std::move(progress))) {
    return false;
  }
  Clear();
  FSize = 0;
  FPosition = 0;
  std::vector<std::string> visited;
  const uint32_t status = OpenLevel(name, visited);
  if (status == 0) {
    const Level& top = *FLevels.front();
    // The disk is the footer's current size, whatever the file holds after it (the footer of a
    // fixed disk, the rest of a dynamic disk's last block).
    FSize = top.disk_size;
    if (top.Sparse()) {
      FChunkSize = static_cast<int32_t>(std::min<uint32_t>(top.header.block_size, INT32_MAX));
      FChunkCount = static_cast<int64_t>(top.bat.size());
    }
    FTotalSectors = FSize / kSectorSize;
    FSegmentFileSizesTotal = top.file_size;
    FSourceDrive.is_hard_disk = true;
    FSourceDrive.drive_type = fdtFixed;
  } else {
    FLevels.clear();
  }
  return FinishOpen(status, kBadInitText);
}

uint32_t TVHDImageStream::OpenLevel(const std::string& path, std::vector<std::string>& visited) {
  std::error_code ec;
  const std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
  const std::string key = ec ? path : canonical;
  if (std::find(visited.begin(), visited.end(), key) != visited.end()) {
    return OpenFailed(kErrorFileNotFound, "parent chain comes back to " + path,
                      "parent chain comes back to " + path, LineTo::kReport);
  }
  if (static_cast<int32_t>(visited.size()) >= kMaxVHDChainDepth) {
    return OpenFailed(kErrorFileNotFound,
                      fmt::format("parent chain depth exceeds {} at {}", kMaxVHDChainDepth, path),
                      "parent chain deeper than the limit at " + path, LineTo::kReport);
  }
  visited.push_back(key);
  const uint32_t status = DecodeLevel(path);
  if (status != 0 || !FLevels.back()->Differencing()) return status;
  return OpenParent(*FLevels.back(), visited);
}

std::optional<VHDFooter> TVHDImageStream::FindFooter(Level& l) {
  std::vector<uint8_t> bytes(kFooterSize);
  std::optional<VHDFooter> footer;
  bool sum_holds = false;
  if (l.file_size >= kFooterSize &&
      ReadFile(l, l.file_size - kFooterSize, bytes.data(), kFooterSize) == kFooterSize) {
    footer = DecodeVHDFooter(bytes);
    sum_holds = VHDFooterChecksumHolds(bytes);
    l.footer_at_end = ByteReader(bytes).Text(0, 8) == "conectix";
  }
  // A sparse disk keeps a copy of its footer at offset 0: it stands in for a footer cut off
  // the end, and for one whose checksum fails where the copy's holds (its disk type or offsets
  // are then not what was written, and would have the file read as another kind of disk).
  if ((!footer || !sum_holds) && l.file_size >= kFooterSize &&
      ReadFile(l, 0, bytes.data(), kFooterSize) == kFooterSize) {
    const std::optional<VHDFooter> copy = DecodeVHDFooter(bytes);
    if (copy && copy->disk_type != kVHDFixed && (!footer || VHDFooterChecksumHolds(bytes))) {
      return copy;
    }
  }
  return footer;
}

uint32_t TVHDImageStream::DecodeLevel(const std::string& path) {
  auto level = std::make_unique<Level>();
  level->path = path;
  if (AddPiece(*level, path) != 0) {
    return OpenFailed(kStatusNoFile, "file " + path + " cannot be opened", kInvalidFormatText,
                      LineTo::kReport);
  }
  Level& l = *level;
  FLevels.push_back(std::move(level));

  std::optional<VHDFooter> footer = FindFooter(l);
  if (!footer) {
    const uint32_t code = FindSplitParts(l);
    if (code != 0) return code;
    std::vector<uint8_t> bytes(kFooterSize);
    if (l.file_size >= kFooterSize &&
        ReadFile(l, l.file_size - kFooterSize, bytes.data(), kFooterSize) == kFooterSize) {
      footer = DecodeVHDFooter(bytes);
    }
    // The parts must add up to the disk the footer describes: a part cut short or lost on
    // the way would shift every byte after it.
    if (footer && (footer->disk_type != kVHDFixed ||
                   footer->current_size != static_cast<uint64_t>(l.file_size) - kFooterSize)) {
      return OpenFailed(kErrorBadFormat,
                        fmt::format("split parts hold {} bytes before the footer, its size is {}",
                                    l.file_size - kFooterSize, footer->current_size),
                        kNoSignatureText, LineTo::kReport);
    }
  }
  if (!footer) {
    return OpenFailed(kErrorBadFormat,
                      fmt::format("{} has no footer with the cookie \"conectix\" "
                                  "and a disk type of 2, 3 or 4",
                                  path),
                      kNoSignatureText, LineTo::kReport);
  }
  l.footer = *footer;
  if (l.footer.current_size > static_cast<uint64_t>(INT64_MAX)) {
    return OpenFailed(kErrorBadFormat,
                      fmt::format("current size {} exceeds {}", l.footer.current_size, INT64_MAX),
                      kInvalidFormatText, LineTo::kReport);
  }
  l.disk_size = static_cast<int64_t>(l.footer.current_size);
  if (!l.Sparse()) {
    // The data before the footer must hold the whole disk; a file cut short is refused rather
    // than served as a disk of the full size that stops early.
    if (l.disk_size > l.file_size - kFooterSize) {
      const std::string text = fmt::format(
          "fixed disk {} holds {} bytes before its footer, its footer gives a size of {}", path,
          l.file_size - kFooterSize, l.disk_size);
      return OpenFailed(kErrorBadFormat, text, text, LineTo::kReport);
    }
    return 0;
  }
  return DecodeSparseHeader(l);
}

uint32_t TVHDImageStream::DecodeSparseHeader(Level& l) {
  std::vector<uint8_t> bytes(kDynamicHeaderSize, 0);
  std::optional<VHDDynamicHeader> header;
  if (l.footer.data_offset <= static_cast<uint64_t>(l.file_size) - kDynamicHeaderSize &&
      l.file_size >= kDynamicHeaderSize &&
      ReadFile(l, static_cast<int64_t>(l.footer.data_offset), bytes.data(), kDynamicHeaderSize) ==
          kDynamicHeaderSize) {
    header = DecodeVHDDynamicHeader(bytes);
    if (!header) {
      ByteReader r(bytes);
      const uint32_t block_size = r.BE32(32);
      return OpenFailed(kErrorBadFormat,
                        r.Text(0, 8) != "cxsparse"
                            ? fmt::format("dynamic header at offset {} has no cookie \"cxsparse\"",
                                          l.footer.data_offset)
                            : fmt::format("block size {} is not a power of two of at least {}",
                                          block_size, kSectorSize),
                        kInvalidFormatText, LineTo::kReport);
    }
  }
  if (!header) {
    return OpenFailed(kErrorBadFormat,
                      fmt::format("dynamic header offset {} lies beyond the file's {} bytes",
                                  l.footer.data_offset, l.file_size),
                      kInvalidFormatText, LineTo::kReport);
  }
  l.header = std::move(*header);
  l.bitmap_bytes = VHDBitmapBytes(l.header.block_size);
  // The block map must lie inside the file: that also caps its allocation.
  const uint32_t entries = l.header.max_table_entries;
  const auto map = CountInFile(l.header.table_offset, entries, 4, l.file_size);
  if (entries == 0)
    return OpenFailed(kErrorBadFormat, "block map entry count is 0", kInvalidFormatText,
                      LineTo::kReport);
  if (!map) {
    return OpenFailed(
        kErrorBadFormat,
        fmt::format("block map of {} entries at offset {} exceeds the file's {} bytes", entries,
                    l.header.table_offset, l.file_size),
        kInvalidFormatText, LineTo::kReport);
  }
  // Writers put the map on a sector, as every block: a map read from elsewhere gives entries
  // that are not the ones written.
  if (map->offset % kSectorSize != 0) {
    return OpenFailed(
        kErrorBadFormat,
        fmt::format("block map offset {} is not a multiple of {}", map->offset, kSectorSize),
        kInvalidFormatText, LineTo::kReport);
  }
  // The block map must cover the disk: blocks past its end would have no entry.
  if (static_cast<uint64_t>(l.disk_size) > uint64_t{entries} * l.header.block_size) {
    const std::string text =
        fmt::format("block map of {} covers {} blocks of {} bytes, fewer than the disk size of {}",
                    l.path, entries, l.header.block_size, l.disk_size);
    return OpenFailed(kErrorBadFormat, text, text, LineTo::kReport);
  }
  std::vector<uint8_t> table(static_cast<size_t>(map->length));
  if (ReadFile(l, map->offset, table.data(), map->length) != map->length) {
    return OpenFailed(kErrorBadFormat,
                      fmt::format("block map at offset {} cannot be read", map->offset),
                      kInvalidFormatText, LineTo::kReport);
  }
  l.bat.resize(entries);
  ByteReader r(table);
  for (size_t i = 0; i < l.bat.size(); ++i) l.bat[i] = r.BE32(4 * i);
  CheckBlocks(l);
  return 0;
}

void TVHDImageStream::CheckBlocks(Level& l) {
  // A block is its bitmap and its data, whole, between the headers and the footer: one that
  // reaches past the data, or shares bytes with a header or another block, is not what was
  // written there (a damaged entry), and reading it would give other bytes for the disk's.
  l.block_faults.assign(l.bat.size(), kBlockSound);
  const int64_t span = int64_t{l.bitmap_bytes} + l.header.block_size;
  const int64_t data_end = l.file_size - (l.footer_at_end ? kFooterSize : 0);
  const FileRange headers[] = {{0, kFooterSize},
                               {static_cast<int64_t>(l.footer.data_offset), kDynamicHeaderSize},
                               {static_cast<int64_t>(l.header.table_offset),
                                int64_t{4} * static_cast<int64_t>(l.bat.size())}};
  std::vector<std::pair<int64_t, uint32_t>> starts;  // block start, entry index
  for (uint32_t i = 0; i < l.bat.size(); ++i) {
    if (l.bat[i] == kVHDUnallocated) continue;
    const int64_t start = int64_t{l.bat[i]} * kSectorSize;
    if (start + span > data_end) {
      l.block_faults[i] = kBlockPastData;
    } else if (std::any_of(std::begin(headers), std::end(headers), [&](const FileRange& h) {
                 return start < h.End() && h.offset < start + span;
               })) {
      l.block_faults[i] = kBlockOverHeaders;
    }
    starts.emplace_back(start, i);
  }
  // Sorted by start, a block that begins before the furthest end so far shares bytes with an
  // earlier one: every block of such a run is marked.
  std::sort(starts.begin(), starts.end());
  size_t run = 0;
  int64_t run_end = INT64_MIN;
  bool shared = false;
  const auto close_run = [&](size_t end) {
    if (!shared) return;
    for (size_t k = run; k < end; ++k) {
      uint8_t& fault = l.block_faults[starts[k].second];
      if (fault == kBlockSound) fault = kBlockOverBlock;
    }
  };
  for (size_t k = 0; k < starts.size(); ++k) {
    if (starts[k].first < run_end) {
      shared = true;
    } else {
      close_run(k);
      run = k;
      shared = false;
    }
    run_end = std::max(run_end, starts[k].first + span);
  }
  close_run(starts.size());
}

std::optional<std::string> TVHDImageStream::FindParent(Level& l) {
  // A "W2ku" locator first, then the header's parent name; either resolves only inside the
  // child's folder or the search paths.
  const std::string folder = FolderOfPath(l.path);
  for (const VHDParentLocator& locator : l.header.locators) {
    if (locator.code != kW2kuCode || locator.length == 0 || locator.length > kMaxLocatorBytes) {
      continue;
    }
    std::vector<uint8_t> text(locator.length);
    const auto place = RangeInFile(locator.offset, locator.length, l.file_size);
    if (!place || ReadFile(l, place->offset, text.data(), place->length) != place->length) {
      ReportError(kTableHeaderText, kErrorHandleEof);
      continue;
    }
    const std::string written = Utf16LEText(text);
    if (written.empty()) continue;
    if (auto parent = ConfinedImageFile(written, folder, FSearchPathList)) return parent;
  }
  if (l.header.parent_unicode_name.empty()) return std::nullopt;
  return ConfinedImageFile(l.header.parent_unicode_name, folder, FSearchPathList);
}

uint32_t TVHDImageStream::OpenParent(Level& l, std::vector<std::string>& visited) {
  const std::optional<std::string> parent = FindParent(l);
  // A parent that cannot be found, opened or read, or that closes a loop, fails the child as
  // a file it cannot read; an identifier mismatch further down keeps its own status.
  const size_t parent_index = FLevels.size();
  if (!parent) {
    OpenFailed(kErrorBadFormat, fmt::format("parent of {} (\"{}\") is not found", l.path,
                                            l.header.parent_unicode_name));
  }
  const uint32_t code = parent ? OpenLevel(*parent, visited) : kStatusNoFile;
  if (code == kVHDParentMismatch) return code;
  if (code != 0) {
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return kErrorBadFormat;
  }
  const VHDGuid expected = l.header.parent_unique_id;
  if (FLevels[parent_index]->footer.unique_id != expected) {
    const std::string text = "parent " + *parent + " is not the disk the child was made from";
    return OpenFailed(kVHDParentMismatch, text, text, LineTo::kReport);
  }
  return 0;
}

uint32_t TVHDImageStream::AddPiece(Level& level, const std::string& path) {
  const int32_t index = AddSegment(GetSegmentClass()(this, FSegmentList.Count() + 1, path));
  TFileImageSegment* segment = FSegmentList[index];
  const uint32_t code = segment->Open();
  if (code != 0 || segment->Stream() == nullptr) return code != 0 ? code : kErrorFileNotFound;
  const int64_t size = segment->Stream()->Size();
  level.pieces.push_back(Level::Piece{.segment = segment, .start = level.file_size, .size = size});
  level.file_size += size;
  return 0;
}

uint32_t TVHDImageStream::FindSplitParts(Level& level) {
  // disk.vhd is followed by disk.V01, disk.V02 ... up to disk.V64; the first name that is
  // missing ends the set.
  const std::string& path = level.path;
  const std::string stem = path.substr(0, path.size() - ExtensionOfPath(path).size());
  for (int32_t n = 1; n <= kMaxVHDSplitParts; ++n) {
    const std::string number = std::to_string(n);
    const std::optional<std::string> part =
        FindFileNoCase(stem + ".V" + (n < 10 ? "0" + number : number));
    if (!part) break;
    const uint32_t code = AddPiece(level, *part);
    if (code != 0) {
      // Skipping it would shift every later part.
      return OpenFailed(code, "split part " + *part + " cannot be opened",
                        kOpenErrorText + std::string(" ") + *part, LineTo::kReport);
    }
  }
  if (level.pieces.size() < 2) {
    return OpenFailed(
        kErrorBadFormat,
        fmt::format("{} has no footer with the cookie \"conectix\" and a disk type of "
                    "2, 3 or 4, and no split parts",
                    path),
        kNoSignatureText, LineTo::kReport);
  }
  return 0;
}

int64_t TVHDImageStream::ReadFile(Level& level, int64_t position, uint8_t* out, int64_t count) {
  if (position < 0 || count <= 0) return 0;
  auto piece = std::upper_bound(level.pieces.begin(), level.pieces.end(), position,
                                [](int64_t at, const Level::Piece& p) { return at < p.start; });
  if (piece == level.pieces.begin()) return 0;
  --piece;
  int64_t done = 0;
  while (done < count) {
    if (piece == level.pieces.end()) return done;
    const int64_t in_piece = position - piece->start;
    const int64_t n = std::min(count - done, piece->size - in_piece);
    if (n <= 0) {
      ++piece;
      continue;
    }
    if (piece->segment->Open() != 0 || piece->segment->Stream() == nullptr) {
      ReportError(kInvalidHandleText, kErrorInvalidHandle);
      return done;
    }
    TStream& stream = *piece->segment->Stream();
    const int64_t got = stream.ReadUpToAt(in_piece, out + done, n);
    done += got;
    if (got < n) return done;
    position += n;
    ++piece;
  }
  return done;
}

std::string TVHDImageStream::BlockFaultText(const Level& l, int64_t block, uint8_t fault) {
  const int64_t start = int64_t{l.bat[static_cast<size_t>(block)]} * kSectorSize;
  const int64_t span = int64_t{l.bitmap_bytes} + l.header.block_size;
  std::string why;
  if (fault == kBlockPastData) {
    why = l.footer_at_end
              ? fmt::format("ends past the {} bytes before the footer", l.file_size - kFooterSize)
              : fmt::format("ends past the file's {} bytes", l.file_size);
  } else if (fault == kBlockOverHeaders) {
    why = "shares bytes with the footer copy, the dynamic header or the block map";
  } else {
    why = "shares bytes with another block";
  }
  return fmt::format(
      "TVHDImageStream.ReadChunk(): block {} of {}, {} bytes with its bitmap at offset {}, {}; "
      "it is not read",
      block, l.path, span, start, why);
}

int64_t TVHDImageStream::ReadLevel(size_t index, int64_t position, uint8_t* out, int64_t count) {
  if (index >= FLevels.size()) {
    std::memset(out, 0, static_cast<size_t>(count));
    return count;
  }
  Level& l = *FLevels[index];
  // A parent smaller than its child: the bytes past its disk are zeros.
  const int64_t total = count;
  const int64_t inside = std::clamp<int64_t>(l.disk_size - position, 0, count);
  std::memset(out + inside, 0, static_cast<size_t>(count - inside));
  count = inside;
  if (!l.Sparse()) {
    const int64_t got = ReadFile(l, position, out, count);
    return got < count ? got : total;
  }
  const int64_t block_size = l.header.block_size;
  int64_t done = 0;
  while (done < count) {
    const int64_t at = position + done;
    const int64_t block = at / block_size;
    const int64_t in_block = at % block_size;
    const int64_t n = std::min(count - done, block_size - in_block);
    const uint32_t entry = block < static_cast<int64_t>(l.bat.size())
                               ? l.bat[static_cast<size_t>(block)]
                               : kVHDUnallocated;
    uint8_t* to = out + done;
    if (entry == kVHDUnallocated) {
      if (l.Differencing()) {
        const int64_t got = ReadLevel(index + 1, at, to, n);
        if (got < n) return done + got;
      } else {
        std::memset(to, 0, static_cast<size_t>(n));
      }
    } else if (const uint8_t fault = l.block_faults[static_cast<size_t>(block)];
               fault != kBlockSound) {
      ReportError(BlockFaultText(l, block, fault), kErrorInvalidData);
      return done;
    } else {
      const int64_t data = int64_t{entry} * kSectorSize + l.bitmap_bytes;
      if (!l.Differencing()) {
        const int64_t got = ReadFile(l, data + in_block, to, n);
        if (got < n) return done + got;
      } else {
        if (l.bitmap_block != block) {
          l.bitmap.resize(l.bitmap_bytes);
          if (ReadFile(l, int64_t{entry} * kSectorSize, l.bitmap.data(), l.bitmap_bytes) !=
              int64_t{l.bitmap_bytes}) {
            ReportError(kBitmapReadText, kErrorInvalidFunction);
            l.bitmap_block = -1;
            return done;
          }
          l.bitmap_block = block;
        }
        // Runs of sectors whose bits agree: set bits are this disk's, clear ones the parent's.
        int64_t run_done = 0;
        while (run_done < n) {
          const int64_t from = in_block + run_done;
          const int64_t sector = from / kSectorSize;
          const auto bit = [&](int64_t s) {
            return (l.bitmap[static_cast<size_t>(s / 8)] >> (7 - s % 8)) & 1;
          };
          const int mine = bit(sector);
          int64_t end_sector = sector + 1;
          while (end_sector * kSectorSize < in_block + n && bit(end_sector) == mine) ++end_sector;
          const int64_t run = std::min(end_sector * kSectorSize, in_block + n) - from;
          const int64_t got = mine ? ReadFile(l, data + from, to + run_done, run)
                                   : ReadLevel(index + 1, at + run_done, to + run_done, run);
          if (got < run) return done + run_done + got;
          run_done += run;
        }
      }
    }
    done += n;
  }
  return total;
}

int32_t TVHDImageStream::ReadImage(void* buffer, int32_t count) {
  if (FLevels.empty() || count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  // A block that cannot be read ends the read with the bytes before it.
  const auto got = static_cast<int32_t>(ReadLevel(0, FPosition, static_cast<uint8_t*>(buffer), n));
  if (got < n) ReportError(kReadErrorText, kErrorInvalidFunction);
  FPosition += got;
  return got;
}

}  // namespace ds
