/*
 * Reads VMDK virtual disks (flat, monolithic sparse, stream-optimised, split sparse) and their
 * chain of parent disks as one read-only stream. Open2 calls InitDisk, which opens a file,
 * classifies its header, parses the descriptor text and then hands over by createType to OpenFlat,
 * OpenMonolithicSparse or OpenSplitSparse; sparse kinds then follow parentFileNameHint through
 * OpenParent, so FSnapShotList holds the child first and its ancestors after it. A sparse extent's
 * grain directory and tables are flattened into TableOf and arraySectorAddresses when the extent
 * is first opened, which for split disks happens during reads. ReadImage asks Locate which disk
 * answers each position: the first disk with an allocated or zeroed grain decides, and no answer
 * reads as zeros. Compressed grains of the cache's size go through FGrains (LoadChunk, FetchChunk,
 * DecodeFetched), and all other grains go through ReadGrain.
 */
#include "images/vmdk/VDMImageStream.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"
#include "foundation/text/UtilsStrings.h"
#include "images/compression/zlibs.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileBounds.h"
#include "images/core/ParallelWork.h"
#include "images/core/SegmentFiles.h"
#include "images/raw/RawImageStream.h"
#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {

// One disk's answer for one position: what lies there, how far that answer holds and where the
// data sits. The default, unallocated with an unlimited run, lets Locate move on to the parent.
struct TVDMImageStream::Lookup {
  // kZeroed: a grain of zeros in this disk, which hides the parents' grain.
  enum State : uint8_t { kUnallocated, kAllocated, kFailed, kZeroed };
  State state = kUnallocated;
  int64_t run = std::numeric_limits<int64_t>::max();  // bytes that share this answer
  int32_t extent = -1;                                // index into FExtents
  int64_t file_offset = 0;                            // of the grain (sparse) or the byte (flat)
  // Offset of the position inside its grain; it stays 0 for flat disks, whose file_offset is
  // already the byte itself.
  int64_t in_grain = 0;
};

namespace {

// Signature at byte 0 of a sparse extent header, read as a little-endian 32-bit value;
// GrainDirectorySector also looks for it in the footer.
constexpr uint32_t kKDMV = 0x564D444B;
// The largest grain decoded several at a time (real grains are 64 KiB).
constexpr uint32_t kMaxBatchedGrainBytes = 1048576;
// Signature of the other header kind, recognised only when 2048 bytes could be read. Such an
// extent keeps Signature 0, so LoadSparseMetadata maps none of its grains.
constexpr uint32_t kCOWD = 0x44574F43;
// A directory offset of all ones in the header sends GrainDirectorySector to the footer.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Init statuses: 6 when a file cannot be opened, 11 for a bad format, 2 for an extent that cannot
// be found or opened, 1 for a bad metadata marker.
constexpr uint32_t kStatusOpen = 6;
constexpr uint32_t kStatusFormat = 11;
constexpr uint32_t kStatusExtent = 2;
constexpr uint32_t kStatusMetadata = 1;

// Every sector count and sector offset in headers, tables and descriptors is in these units.
constexpr int64_t kSector = 512;
// Header compression-algorithm value that makes grains count as compressed.
constexpr uint16_t kCompressDeflate = 1;
// A table entry that marks a grain of zeros when the header's flag says so.
constexpr uint32_t kZeroedGrain = 1;
// Marker types expected at offset 12 of the sector just before a framed grain table or directory.
constexpr uint32_t kMarkerGrainTable = 1;
constexpr uint32_t kMarkerGrainDirectory = 2;
// The largest grain a reader decodes: it must fit the chunk buffer.
constexpr uint64_t kMaxGrainSectors = kMaxChunkBufferSize / kSector;

// Texts handed to FinishOpen and OpenFailed as the reported failure message.
constexpr const char* kBadInitText =
    "TVDMImageStream.Create: EXITing with failure, Bad init status = ";
constexpr const char* kInvalidFormatText = "TVDMImageStream.Init(): Invalid file format.";
constexpr const char* kOpenErrorText = "TVDMImageStream.Init(): Error opening file.";

// ASCII case-insensitive prefix test; a text shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Only 1 to 18 plain digits are accepted, so std::stoll can never overflow (18 digits stay below
// 9.2e18) and a sign or blank never gets in.
bool IsDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits one extent line. For "RW 2048 FLAT my disk.vmdk 0" the fields are RW, 2048, FLAT, my,
// disk.vmdk and 0: the last field is decimal, so Offset is 0 and the name runs from "my" up to
// where that field starts, then goes through TrimAsciiControls.
THEADER_EXTENT_DESCRIPTION ParseExtentLine(const std::string& line) {
  THEADER_EXTENT_DESCRIPTION e;
  // Fields are separated by single blanks; the name is what lies between the third field and
  // an optional trailing number, so a name keeps its inner blanks.
  std::vector<std::pair<size_t, size_t>> fields;  // begin, end
  size_t i = 0;
  // The loop runs to i == size so that a trailing blank yields a final empty field; two blanks in
  // a row also yield an empty field, and npos is capped at size so i ends at size + 1.
  while (i <= line.size()) {
    const size_t end = std::min(line.find(' ', i), line.size());
    fields.emplace_back(i, end);
    i = end + 1;
  }
  // A missing field reads as an empty string, so a short line leaves later members at their
  // defaults.
  auto field = [&](size_t k) {
    return k < fields.size() ? line.substr(fields[k].first, fields[k].second - fields[k].first)
                             : std::string();
  };
  e.RW = field(0);
  const std::string count = field(1);
  // A count that is not 1 to 18 digits becomes 0, which OpenSplitSparse rejects.
  e.SectorCount = IsDecimal(count) ? std::stoll(count) : 0;
  e.SparseOrFlat = field(2);
  size_t name_end = line.size();
  // Only a line with at least five fields can have both a name and a trailing number; with four,
  // the fourth field is all name.
  if (fields.size() > 4) {
    // The last non-empty field.
    size_t last = fields.size() - 1;
    while (last > 3 && fields[last].first == fields[last].second) --last;
    const std::string tail = field(last);
    if (last > 3 && IsDecimal(tail)) {
      e.Offset = std::stoll(tail);
      name_end = fields[last].first;
    }
  }
  // With three fields or fewer there is no name; name_end is never before field 3's start, as it
  // is either the line's end or the start of a field after field 3.
  if (fields.size() > 3 && fields[3].first <= name_end) {
    e.Name = std::string(TrimAsciiControls(
        std::string_view(line).substr(fields[3].first, name_end - fields[3].first)));
  }
  return e;
}

}  // namespace

// Parses descriptor text whose lines are separated by ';' (ReadDescriptorSection has already
// turned newlines into ';' and '=' and '"' into blanks). Each line is compared case-insensitively
// against the key prefixes in table order, and the first match takes it. The value is what follows
// the key and one separator character, e.g. "version 1" gives Version "1". A line needs at least
// two characters beyond its key.
TVDMK_VOLUME_HEADER ParseVmdkDescriptor(const std::string& text) {
  TVDMK_VOLUME_HEADER d;
  struct Key {
    const char* key;
    std::string TVDMK_VOLUME_HEADER::*field;  // null: an extent line
  };
  static const Key kKeys[] = {
      {"version", &TVDMK_VOLUME_HEADER::Version},
      {"CID", &TVDMK_VOLUME_HEADER::CID},
      {"parentCID", &TVDMK_VOLUME_HEADER::parentCID},
      {"createType", &TVDMK_VOLUME_HEADER::CreateType},
      {"parentFileNameHint", &TVDMK_VOLUME_HEADER::parentFileNameHint},
      {"# Extent description", &TVDMK_VOLUME_HEADER::ExtentDescriptionComment},
      {"RW", nullptr},
      {"RB", nullptr},
      {"RDONLY", nullptr},
      {"NOACCESS", nullptr},
      {"# The Disk Data Base", &TVDMK_VOLUME_HEADER::DiskDataBase},
      {"#DDB", &TVDMK_VOLUME_HEADER::DDB},
      {"ddb.geometry.sectors", &TVDMK_VOLUME_HEADER::ddb_geometry_sectors},
      {"ddb.geometry.heads", &TVDMK_VOLUME_HEADER::ddb_geometry_heads},
      {"ddb.geometry.cylinders", &TVDMK_VOLUME_HEADER::ddb_geometry_cylinders},
      {"ddb.adapterType", &TVDMK_VOLUME_HEADER::ddb_adapterType},
      {"ddb.virtualHWVersion", &TVDMK_VOLUME_HEADER::ddb_virtualHWVersion},
      {"ddb.toolsVersion", &TVDMK_VOLUME_HEADER::ddb_toolsVersion},
  };
  // This line is kept whole; ReadDescriptorSection checks that it is exactly this text to accept
  // the descriptor.
  static constexpr std::string_view kDescriptorLine = "# Disk DescriptorFile";
  size_t begin = 0;
  // Text after the last ';' is not a line.
  while (true) {
    const size_t end = text.find(';', begin);
    if (end == std::string::npos) break;
    const std::string line(TrimAsciiControls(std::string_view(text).substr(begin, end - begin)));
    begin = end + 1;
    if (StartsWithNoCase(line, kDescriptorLine)) {
      d.DiskDescriptorFile = line;
      continue;
    }
    for (const Key& k : kKeys) {
      const std::string_view key = k.key;
      if (!StartsWithNoCase(line, key) || line.size() < key.size() + 2) continue;
      if (k.field == nullptr) {
        d.ExtentDescription.push_back(ParseExtentLine(line));
      } else {
        // The single character after the key, the blank that '=' became, is skipped.
        d.*k.field = std::string(TrimAsciiControls(std::string_view(line).substr(key.size() + 1)));
      }
      break;
    }
  }
  // The disk's size is the sum of its extents' positive sector counts. A count that would push
  // total × 512 past int64's range is left out, so FSize below can never overflow.
  int64_t total = 0;
  for (const auto& e : d.ExtentDescription) {
    if (e.SectorCount > 0 &&
        total <= std::numeric_limits<int64_t>::max() / kSector - e.SectorCount) {
      total += e.SectorCount;
    }
  }
  d.SectorCount = total;
  d.BytesPerSector = 512;
  return d;
}

TVDMKSnapshot::TVDMKSnapshot() = default;
TVDMKSnapshot::~TVDMKSnapshot() = default;

TVDMImageStream::TVDMImageStream() = default;
// The raw pointer to the current file is dropped before the snapshots that own the streams are
// destroyed.
TVDMImageStream::~TVDMImageStream() {
  FstmFile = nullptr;
  FSnapShotList.clear();
}

const DataStreamClassInfo& TVDMImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TVDMImageStream>(
      "VDMImageStream.TVDMImageStream", "TVDMImageStream", &TFileImageStream::StaticClass());
  return info;
}

// Every notice is both logged and reported with the same code.
void TVDMImageStream::Notice(const std::string& text, uint32_t code) {
  LogDataStreamError(text, code);
  ReportError(text, code);
}

// The base open is always run with volume info, without fast mount and without progress, whatever
// the caller passes. The state is then cleared so that a second open does not keep the chain, the
// cache geometry or the refusal flag from the first.
bool TVDMImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, true, false, nullptr)) {
    return false;
  }
  FOriginalFileName = name;
  FSnapShotList.clear();
  FCurrentSeg = nullptr;
  FstmFile = nullptr;
  FGrains.SetGeometry(0, 0);
  FChainRefused = false;
  std::vector<std::string> chain;
  // A later extent opened while reading has no open to fail: the base keeps reasons only
  // while the open runs.
  const uint32_t status = InitDisk(name, 0, chain);
  // The first snapshot is the disk named in the open; its size is the stream's size, and reads
  // start at 0.
  if (status == 0 && !FSnapShotList.empty()) {
    FCurrentSeg = FSnapShotList.front().get();
    FstmFile = FCurrentSeg->FStream.get();
    FSize = FCurrentSeg->FSize;
    FTotalSectors = FSize / kSector;
    FBytesPerSector = 512;
    FPosition = 0;
    // The cache's chunk is the grain of the first compressed disk of the chain; grains of
    // another size are read grain by grain.
    for (const auto& snapshot : FSnapShotList) {
      // Only the first disk in the chain with a compressed, marker-framed extent sets the cache
      // geometry.
      if (FGrains.ChunkSize() > 0) break;
      for (const TVDMKExtent& extent : snapshot->FExtents) {
        if (!extent.Loaded || !extent.FFlags.AreMarkers || !extent.FFlags.AreGrainsCompressed) {
          continue;
        }
        const auto grain = static_cast<int64_t>(extent.FMetadata.GrainSize) * kSector;
        // The chunk count rounds up: FSize 1,000,000 with 65,536-byte grains gives 15 full chunks
        // plus one partial chunk, so 16.
        if (grain > 0) FGrains.SetGeometry(grain, FSize / grain + (FSize % grain != 0 ? 1 : 0));
        break;
      }
    }
  }
  return FinishOpen(status, kBadInitText);
}

// Opens one disk and, for sparse kinds, its ancestors through OpenParent. depth is 0 for the disk
// named in the open, and chain collects canonical paths so that a loop can be detected. The
// snapshot is appended as soon as its file opens, so one that fails later still sits in
// FSnapShotList; OpenParent relies on this to blank a failed parent.
uint32_t TVDMImageStream::InitDisk(const std::string& file_name, int32_t depth,
                                   std::vector<std::string>& chain) {
  // These totals are reset for each disk, so the open of a parent replaces the values its child
  // set.
  FSegmentFileSizesTotal = -1;
  FarExtentsSize.clear();
  auto owned = std::make_unique<TVDMKSnapshot>();
  TVDMKSnapshot& s = *owned;
  s.FFileName = file_name;
  // The reader never writes: every file is opened read-only.
  if (OpenImageFile(file_name, true, s.FStream) != 0 || s.FStream == nullptr) {
    return OpenFailed(kStatusOpen, "file " + file_name + " cannot be opened", kInvalidFormatText);
  }
  s.FFileName = FFileName;  // as found (search paths, case)
  FSnapShotList.push_back(std::move(owned));
  std::error_code ec;
  chain.push_back(std::filesystem::weakly_canonical(s.FFileName, ec).string());

  // Failure is not reported here: a file with no known header can still be a descriptor text file,
  // which ReadDescriptorSection judges.
  ReadFileHeaderSignature(s, false);
  std::string reason;
  if (!ReadDescriptorSection(s, reason)) {
    return OpenFailed(kStatusFormat, std::move(reason), kInvalidFormatText);
  }
  const std::string& type = s.FVolumeInfo.CreateType;
  // A bare boot-sector file or any flat createType is read through OpenFlat, and no parent is
  // followed for it.
  if (s.SnapshotType == vmdkstFLAT || AsciiEqualNoCase(type, "MonolithicFlat") ||
      AsciiEqualNoCase(type, "2GbMaxExtentFlat") || AsciiEqualNoCase(type, "twoGbMaxExtentFlat") ||
      AsciiEqualNoCase(type, "vmfs")) {
    s.FDiskType = 0;
    return OpenFlat(s);
  }
  // Sparse kinds follow the parent hint only after their own open succeeds.
  if (AsciiEqualNoCase(type, "MonolithicSparse") || AsciiEqualNoCase(type, "vmfsSparse") ||
      AsciiEqualNoCase(type, "streamOptimized")) {
    const uint32_t status = OpenMonolithicSparse(s);
    return status != 0 ? status : OpenParent(s, depth, chain);
  }
  if (AsciiEqualNoCase(type, "twoGbMaxExtentSparse") ||
      AsciiEqualNoCase(type, "2GbMaxExtentSparse")) {
    const uint32_t status = OpenSplitSparse(s);
    return status != 0 ? status : OpenParent(s, depth, chain);
  }
  // An unknown kind of disk opens and reads nothing; say so, as it looks like success.
  Notice("TVDMImageStream.Init(): Unsupported create type, nothing can be read: \"" + type + "\".",
         kStatusFormat);
  return 0;
}

// Opens a one-file sparse disk: FDiskType 2 for stream-optimised and 1 for the others. Its single
// extent starts at 0, with the length taken from the descriptor's sector total (SizeGrainMap falls
// back to the header's capacity when that total is 0).
uint32_t TVDMImageStream::OpenMonolithicSparse(TVDMKSnapshot& s) {
  const std::string& type = s.FVolumeInfo.CreateType;
  s.FDiskType = AsciiEqualNoCase(type, "streamOptimized") ? 2 : 1;
  FSegmentFileSizesTotal = s.FStream->Size();
  if (s.SnapshotType != vmdkstKDMV) {
    return OpenFailed(
        kStatusFormat,
        fmt::format("descriptor createType \"{}\" needs a sparse extent header (\"KDMV\"), "
                    "the file has none",
                    type),
        kInvalidFormatText);
  }
  // A stream-optimised disk's grains are compressed: a header that says they are not
  // contradicts the descriptor, and reading its grains as they lie would give markers and
  // zlib streams as the disk's bytes.
  if (s.FDiskType == 2 && !s.FFlags.AreGrainsCompressed) {
    return OpenFailed(
        kStatusFormat,
        fmt::format("descriptor createType \"{}\" needs compressed grains, the extent header's "
                    "flags {:#x} and compression algorithm {} say they are not",
                    type, s.FFileHdr.Flags, s.FFileHdr.CompressAlgorithm),
        kInvalidFormatText);
  }
  TVDMKExtent extent;
  extent.FileName = s.FFileName;
  extent.FFileHdr = s.FFileHdr;
  extent.FFlags = s.FFlags;
  extent.Length = s.FSize;
  s.FExtents.push_back(std::move(extent));
  // The file already open on s.FStream is extent 1, so reads in it never reopen the file.
  s.FCurrentSegmentNumber = 1;
  // The grain map is loaded now from the already open stream, so map errors fail the open.
  return LoadSparseMetadata(s, s.FExtents.front());
}

// Opens a disk split over several sparse files, laid end to end: each extent starts where the
// previous one ends, and FarExtentsSize records each end. For two lines of 4,194,304 sectors this
// gives extents at 0 and 2 GiB and ends {2147483648, 4294967296}. Only the first file is opened
// and mapped here; the others are opened by FindOffsetInSegment when a read first reaches them.
uint32_t TVDMImageStream::OpenSplitSparse(TVDMKSnapshot& s) {
  s.FDiskType = 3;
  FSegmentFileSizesTotal = 0;
  int64_t start = 0;
  size_t line = 0;
  for (const auto& e : s.FVolumeInfo.ExtentDescription) {
    ++line;
    std::string path;
    if (const uint32_t status = ExtentFile(s, line, e.Name, path); status != 0) return status;
    // The bound keeps start + Length within int64 for every later extent.
    if (e.SectorCount <= 0 ||
        e.SectorCount > (std::numeric_limits<int64_t>::max() - start) / kSector) {
      return OpenFailed(
          kStatusExtent,
          fmt::format("descriptor extent {}: sector count {} is not in 1 to {}", line,
                      e.SectorCount, (std::numeric_limits<int64_t>::max() - start) / kSector),
          kOpenErrorText);
    }
    TVDMKExtent extent;
    extent.FileName = std::move(path);
    extent.Start = start;
    extent.Length = e.SectorCount * kSector;
    start += extent.Length;
    FarExtentsSize.push_back(start);
    s.FExtents.push_back(std::move(extent));
  }
  FFilesCount = static_cast<int32_t>(s.FExtents.size());
  if (s.FExtents.empty()) {
    return OpenFailed(kStatusExtent, "descriptor has no extent line", kOpenErrorText);
  }
  // Any failure in opening or mapping extent 1 is reported as the extent file not opening.
  if (OpenExtent(s, 1) != 0) {
    return OpenFailed(kStatusExtent,
                      "extent file " + s.FExtents.front().FileName + " cannot be opened",
                      kOpenErrorText);
  }
  return 0;
}

// Resolves an extent name only inside the descriptor's folder or the search paths; line is the
// 1-based extent line used in the message.
uint32_t TVDMImageStream::ExtentFile(const TVDMKSnapshot& s, size_t line, const std::string& name,
                                     std::string& path) {
  const auto found = ConfinedImageFile(name, FolderOfPath(s.FFileName), FSearchPathList);
  if (!found) {
    return OpenFailed(kStatusExtent,
                      fmt::format("descriptor extent {}: file \"{}\" is not in the descriptor's "
                                  "folder or the search paths",
                                  line, name),
                      kOpenErrorText);
  }
  path = *found;
  return 0;
}

// Classifies a file from its first 2048 bytes, checking in order for a sparse header, the other
// header kind, and a boot-sector signature (0x55 0xAA at 510). The header and flags are cleared
// first, so values from an earlier file never remain. Returns false, and reports only when asked,
// for anything else.
bool TVDMImageStream::ReadFileHeaderSignature(TVDMKSnapshot& s, bool report_failure) {
  uint8_t h[2048] = {};
  const int64_t got = s.FStream->ReadUpToAt(0, h, sizeof h);
  s.FFileHdr = {};
  s.FFlags = {};
  // Only the bytes that came are read: a KDMV header needs 512, a COWD header 2048.
  ByteReader r(h, static_cast<size_t>(got));
  if (got >= 512 && r.LE32(0) == kKDMV) {
    TVDMK_SIGNATURE_FILE_HEADER& f = s.FFileHdr;
    f.Signature = kKDMV;
    f.Version = r.LE32(4);
    f.Flags = r.LE32(8);
    f.Capacity = r.LE64(12);
    f.GrainSize = r.LE64(20);
    f.DescriptorOffset = r.LE64(28);
    f.DescriptorSize = r.LE64(36);
    f.NumGTEsPerGT = r.LE32(44);
    f.RGdOffset = r.LE64(48);
    f.GdOffset = r.LE64(56);
    // The compression algorithm is a 16-bit field at offset 77.
    f.CompressAlgorithm = r.LE16(77);
    s.FFlags.Test = (f.Flags & 1) != 0;
    s.FFlags.IsRedundantGrainTableUsed = (f.Flags & 2) != 0;
    s.FFlags.AreZeroedGrainsMarked = (f.Flags & 4) != 0;
    s.FFlags.AreMarkers = (f.Flags & 0x20000) != 0;
    // Grains count as compressed with the deflate algorithm, or with flag bit 16 when markers (bit
    // 17) are also set.
    s.FFlags.AreGrainsCompressed = f.CompressAlgorithm == kCompressDeflate ||
                                   ((f.Flags & 0x10000) != 0 && s.FFlags.AreMarkers);
    s.SnapshotType = vmdkstKDMV;
    return true;
  }
  const bool boot_sector = got >= 512 && h[510] == 0x55 && h[511] == 0xAA;
  if (got >= 2048 && r.LE32(0) == kCOWD) {
    s.FFlags.Test = true;
    s.FFlags.IsRedundantGrainTableUsed = true;
    // This header kind gives grain size, directory sector and entries per table at 16, 20 and 24;
    // Signature stays 0.
    s.FFileHdr.GrainSize = r.LE32(16);
    s.FFileHdr.GdOffset = r.LE32(20);
    s.FFileHdr.NumGTEsPerGT = r.LE32(24);
    s.SnapshotType = vmdkstCODW;
    return true;
  }
  if (boot_sector) {
    s.SnapshotType = vmdkstFLAT;
    return true;
  }
  s.SnapshotType = vmdkstUNKNOWN;
  if (report_failure) {
    Notice("TVDMImageStream.ReadFileHeaderSignature(): File header signature cannot be read.",
           kStatusFormat);
  }
  return false;
}

// Fills s.FVolumeInfo and s.FSize. A boot-sector file gets one synthetic extent of its whole
// sectors. A sparse file with no embedded descriptor (offset 0) is accepted as it is, with an
// empty createType. Otherwise the descriptor is read at the header's offset, or at byte 0 for a
// text descriptor, and needs a "# Disk DescriptorFile" line.
bool TVDMImageStream::ReadDescriptorSection(TVDMKSnapshot& s, std::string& reason) {
  const int64_t file_size = s.FStream->Size();
  if (s.SnapshotType == vmdkstFLAT) {
    // The disk covers whole sectors only: a 1,000-byte file gives 512 bytes and one sector.
    s.FSize = file_size / kSector * kSector;
    THEADER_EXTENT_DESCRIPTION e;
    e.RW = "R";
    e.SectorCount = file_size / kSector;
    e.SparseOrFlat = "flat";
    s.FVolumeInfo.ExtentDescription.push_back(e);
    s.FVolumeInfo.SectorCount = e.SectorCount;
    return true;
  }
  if (s.SnapshotType == vmdkstKDMV && s.FFileHdr.DescriptorOffset == 0) return true;
  int64_t offset = 0;
  int64_t length = kMaxVmdkDescriptorBytes;
  if (s.SnapshotType == vmdkstKDMV) {
    // Both fields are the file's: the descriptor must lie in the file, and is read up to the
    // bound whatever its announced size.
    if (s.FFileHdr.DescriptorOffset > static_cast<uint64_t>(file_size / kSector)) {
      reason = fmt::format("descriptor sector {} lies beyond the file's {} sectors",
                           s.FFileHdr.DescriptorOffset, file_size / kSector);
      return false;
    }
    offset = static_cast<int64_t>(s.FFileHdr.DescriptorOffset) * kSector;
    // The announced size is used only when it is below the bound; otherwise the bound is read.
    if (s.FFileHdr.DescriptorSize < static_cast<uint64_t>(kMaxVmdkDescriptorBytes / kSector)) {
      length = static_cast<int64_t>(s.FFileHdr.DescriptorSize) * kSector;
    }
  }
  // The read never runs past the file's end; the check above keeps offset within the file.
  length = std::min(length, std::max<int64_t>(file_size - offset, 0));
  std::string text(static_cast<size_t>(length), '\0');
  const int64_t got = s.FStream->ReadUpToAt(offset, text.data(), length);
  // A failed read is reported but does not end the open here: the text comes out empty and the
  // missing descriptor line becomes the reason.
  if (got <= 0) {
    Notice("TVDMImageStream.ReadDescriptorSection(): Volume cannot be read.", kErrorHandleEof);
  }
  text.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  // The line createType="monolithicSparse" becomes createType  monolithicSparse with blanks, which
  // is the key-blank-value form ParseVmdkDescriptor expects.
  for (char& c : text) {
    if (c == '\n') c = ';';
    if (c == '=' || c == '"') c = ' ';
  }
  // The zero padding after the text of an embedded descriptor is no text.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  const bool well_formed = IsWellFormedUtf8(text);
  // Text that is not well-formed UTF-8 is dropped whole, so the parse finds no descriptor line and
  // the UTF-8 reason is given.
  if (!well_formed) text.clear();
  s.FVolumeInfo = ParseVmdkDescriptor(text);
  s.FSize = s.FVolumeInfo.SectorCount * kSector;
  // The stored line must equal the marker text apart from case, so extra text after it on the same
  // line fails.
  if (AsciiEqualNoCase(s.FVolumeInfo.DiskDescriptorFile, "# Disk DescriptorFile")) return true;
  if (!well_formed) {
    reason =
        fmt::format("descriptor of {} bytes at offset {} is not well-formed UTF-8", got, offset);
  } else {
    reason = fmt::format(
        "no sparse extent header and no \"# Disk DescriptorFile\" line in the "
        "{} bytes at offset {}",
        std::max<int64_t>(got, 0), offset);
  }
  return false;
}

// Flat disks (FDiskType 0) read through a TRawImageStream over the extent files in descriptor
// order; a bare boot-sector file is its own single extent. Reads then use disk offsets directly as
// that stream's offsets.
uint32_t TVDMImageStream::OpenFlat(TVDMKSnapshot& s) {
  std::vector<std::string> names;
  if (s.SnapshotType == vmdkstFLAT) {
    names.push_back(s.FFileName);
  } else {
    size_t line = 0;
    for (const auto& e : s.FVolumeInfo.ExtentDescription) {
      ++line;
      std::string path;
      if (const uint32_t status = ExtentFile(s, line, e.Name, path); status != 0) return status;
      names.push_back(std::move(path));
    }
  }
  if (names.empty())
    return OpenFailed(kStatusExtent, "descriptor has no extent line", kOpenErrorText);
  auto raw = CreateDataStream<TRawImageStream>();
  // The raw stream gets the same search paths, so it resolves the same files.
  for (const std::string& path : FSearchPathList) raw->AddSearchPath(path);
  // An extent is data: one that looks like a list of names is still read as it is.
  raw->SetListFileAllowed(false);
  // The first file is opened directly and the others are given as its list extent.
  if (!raw->Open2(names.front(), FDeviceInfo, true, true, false, nullptr) ||
      raw->GetInitStatus() != 0) {
    return OpenFailed(kStatusExtent, "extent file " + names.front() + " cannot be opened",
                      kOpenErrorText);
  }
  TArrayExtentDescription rest;
  for (size_t i = 1; i < names.size(); ++i) {
    THEADER_EXTENT_DESCRIPTION e;
    e.Name = names[i];
    rest.push_back(e);
  }
  if (!rest.empty()) raw->SetFileListExtent(rest);
  // Each extent is one file, once and in order; anything else would shift later data.
  if (raw->Segments().Count() != static_cast<int32_t>(names.size())) {
    return OpenFailed(
        kStatusExtent,
        fmt::format("{} extent lines give {} files; each extent must be one file, once",
                    names.size(), raw->Segments().Count()),
        kOpenErrorText);
  }
  FSegmentFileSizesTotal = raw->Size();
  s.FRawImageStream = std::move(raw);
  return 0;
}

// Opens the parent named by parentFileNameHint. An empty hint means no parent. A hint not found is
// reported and the chain ends, so its grains read as zeros. A loop or too deep a chain sets
// FChainRefused and fails the whole open, since every level of InitDisk returns that status
// unchanged. Any other failure of the parent blanks it and the open still succeeds.
uint32_t TVDMImageStream::OpenParent(TVDMKSnapshot& s, int32_t depth,
                                     std::vector<std::string>& chain) {
  const std::string hint(TrimAsciiControls(s.FVolumeInfo.parentFileNameHint));
  if (hint.empty()) return 0;
  // The hint is the image's: only a regular file in this disk's folder or the search paths.
  const auto path = ConfinedImageFile(hint, FolderOfPath(s.FFileName), FSearchPathList);
  if (!path) {
    Notice("TVDMImageStream.OpenParent(): Parent not found, its grains read as zeros: \"" + hint +
               "\".",
           kStatusExtent);
    return 0;
  }
  std::error_code ec;
  const std::string canonical = std::filesystem::weakly_canonical(*path, ec).string();
  const bool loops = std::find(chain.begin(), chain.end(), canonical) != chain.end();
  if (loops || depth + 1 > kMaxVmdkChainDepth) {
    FChainRefused = true;
    return OpenFailed(
        kStatusFormat,
        loops ? "parent chain comes back to " + *path
              : fmt::format("parent chain depth exceeds {} at {}", kMaxVmdkChainDepth, *path),
        "TVDMImageStream.OpenParent(): The parent chain loops or is too deep: \"" + *path + "\".");
  }
  // The index the parent's snapshot will take; InitDisk adds it only once its file opens, hence
  // the size check below.
  const size_t parent_index = FSnapShotList.size();
  const uint32_t status = InitDisk(*path, depth + 1, chain);
  if (FChainRefused) return status;
  // A parent that cannot be read ends the chain there, as a missing one does.
  if (status != 0 && FSnapShotList.size() > parent_index) {
    TVDMKSnapshot& parent = *FSnapShotList[parent_index];
    // FDiskType -1 makes FindOffsetInSegment answer unallocated for all of this disk, so reads
    // fall through to zeros.
    parent.FDiskType = -1;
    parent.FExtents.clear();
    parent.FRawImageStream.reset();
  }
  return 0;
}

// Makes extent n (1-based) the snapshot's open file. The previous stream is closed first, and
// FCurrentSegmentNumber stays -1 on failure, so the next lookup tries again. An extent's header
// and grain map are read only on its first open.
uint32_t TVDMImageStream::OpenExtent(TVDMKSnapshot& s, int32_t n) {
  if (n < 1 || n > static_cast<int32_t>(s.FExtents.size())) return kStatusExtent;
  TVDMKExtent& extent = s.FExtents[static_cast<size_t>(n - 1)];
  s.FSegmentFileName = extent.FileName;
  s.FStream.reset();
  s.FCurrentSegmentNumber = -1;
  const uint32_t code = OpenImageFile(extent.FileName, true, s.FStream);
  if (code != 0 || s.FStream == nullptr) return code != 0 ? code : kStatusExtent;
  s.FCurrentSegmentNumber = n;
  if (extent.Loaded) return 0;
  // The header is read into a spare snapshot, so this snapshot's own header and flags, taken from
  // the file the descriptor came from, are not overwritten; the stream is moved back after.
  TVDMKSnapshot probe;
  probe.FStream = std::move(s.FStream);
  const bool known = ReadFileHeaderSignature(probe, true);
  s.FStream = std::move(probe.FStream);
  if (!known || probe.SnapshotType == vmdkstFLAT) {
    return OpenFailed(kStatusFormat,
                      "extent file " + extent.FileName + " has no sparse extent header");
  }
  extent.FFileHdr = probe.FFileHdr;
  extent.FFlags = probe.FFlags;
  return LoadSparseMetadata(s, extent);
}

// Maps an extent's grains: sizes the map, finds the directory, reads it, then reads the tables.
// Loaded is set first, so later lookups do not read the header again even when this fails.
uint32_t TVDMImageStream::LoadSparseMetadata(TVDMKSnapshot& s, TVDMKExtent& extent) {
  extent.Loaded = true;
  extent.FMetadata = {};
  if (extent.FFileHdr.Signature != kKDMV) return 0;  // a COWD extent: no grain is mapped
  if (const uint32_t status = SizeGrainMap(extent); status != 0) return status;
  // A capacity of 0 gives an empty directory: every grain reads as unallocated.
  if (extent.FMetadata.DirectoryCount == 0) return 0;
  TStream& stream = *s.FStream;
  bool framed = false;
  const uint64_t gd = GrainDirectorySector(stream, extent, framed);
  std::vector<uint32_t> directory;
  if (const uint32_t status = ReadGrainDirectory(stream, extent, gd, framed, directory);
      status != 0) {
    return status;
  }
  return ReadGrainTables(stream, extent, directory, framed);
}

// Fills grain size and directory size from the header, using 128 sectors per grain and 512 entries
// per table when the header gives 0. With a capacity of 2,097,152 sectors and the defaults this
// gives 16,384 grains and 32 directory entries.
uint32_t TVDMImageStream::SizeGrainMap(TVDMKExtent& extent) {
  const TVDMK_SIGNATURE_FILE_HEADER& h = extent.FFileHdr;
  VDMK_METADATA& m = extent.FMetadata;
  m.GrainSize = h.GrainSize == 0 ? 128 : h.GrainSize;
  m.NumGTEsPerGT = h.NumGTEsPerGT == 0 ? 512 : h.NumGTEsPerGT;
  // A grain must fit the chunk buffer, as a compressed grain is decoded into it whole.
  if (m.GrainSize > kMaxGrainSectors) {
    return OpenFailed(
        kStatusFormat,
        fmt::format("grain size {} sectors exceeds {}", m.GrainSize, kMaxGrainSectors),
        kInvalidFormatText);
  }
  // The length is taken from the capacity only when the descriptor gave none; below 2^54 sectors,
  // × 512 stays under 2^63.
  if (extent.Length == 0 && h.Capacity < (uint64_t{1} << 54)) {
    extent.Length = static_cast<int64_t>(h.Capacity) * kSector;
  }
  // The directory covers the header's capacity: an extent the descriptor makes longer would
  // have grains no table can hold.
  if (h.Capacity < static_cast<uint64_t>(extent.Length / kSector)) {
    return OpenFailed(kStatusFormat,
                      fmt::format("extent header capacity of {} sectors is less than the {} "
                                  "sectors the descriptor gives the extent",
                                  h.Capacity, extent.Length / kSector),
                      kInvalidFormatText);
  }
  const uint64_t grains = h.Capacity / m.GrainSize + (h.Capacity % m.GrainSize != 0 ? 1 : 0);
  m.DirectoryCount = grains / m.NumGTEsPerGT + (grains % m.NumGTEsPerGT != 0 ? 1 : 0);
  return 0;
}

uint64_t TVDMImageStream::GrainDirectorySector(TStream& stream, const TVDMKExtent& extent,
                                               bool& framed) {
  const TVDMK_SIGNATURE_FILE_HEADER& h = extent.FFileHdr;
  // The primary directory is the map. The redundant copy is only a writer's spare: it is not
  // read, so a difference between the two never changes what the disk reads.
  const uint64_t gd = h.GdOffset;
  framed = false;
  // Metadata markers frame the directory and tables that a stream-optimised disk writes at its
  // end, found through the footer. A disk whose header gives the directory's place (as
  // qemu-img writes them) keeps directory and tables up front without markers.
  if (!extent.FFlags.AreMarkers || gd != kAllOnes) return gd;
  const int64_t file_size = stream.Size();
  uint8_t footer[512];
  // The footer is the sector before the file's last sector, laid out like the header, so its
  // directory offset is at 56. When it is missing, the all-ones value goes back and
  // ReadGrainDirectory rejects it as lying beyond the file.
  if (file_size < 1024 || !stream.ReadExactAt(file_size - 1024, footer, sizeof footer)) return gd;
  ByteReader r(footer, sizeof footer);
  if (r.LE32(0) != kKDMV) return gd;
  framed = true;
  return r.LE64(56);
}

// Reads the grain directory as 32-bit sector numbers of grain tables, 0 meaning no table. It first
// checks that the directory and one table fit the file. For a 10 MiB file of 20,480 sectors, a
// directory at sector 20,480 fails, and with 512 entries per table (2,048 bytes) at most 5,120
// non-zero entries are allowed.
uint32_t TVDMImageStream::ReadGrainDirectory(TStream& stream, TVDMKExtent& extent, uint64_t gd,
                                             bool framed, std::vector<uint32_t>& directory) {
  const VDMK_METADATA& m = extent.FMetadata;
  const int64_t file_size = stream.Size();
  // The directory and every table must lie in the file, and all tables together cannot hold
  // more than the file does.
  const uint64_t max_sector = static_cast<uint64_t>(file_size / kSector);
  const uint64_t table_bytes = uint64_t{m.NumGTEsPerGT} * 4;
  if (gd == 0) return OpenFailed(kStatusFormat, "grain directory sector is 0", kInvalidFormatText);
  if (gd >= max_sector) {
    return OpenFailed(
        kStatusFormat,
        fmt::format("grain directory sector {} lies beyond the file's {} sectors", gd, max_sector),
        kInvalidFormatText);
  }
  // All DirectoryCount 4-byte entries from the directory's first byte must lie inside the file.
  if (!CountInFile(gd * kSector, m.DirectoryCount, 4, file_size)) {
    return OpenFailed(
        kStatusFormat,
        fmt::format("grain directory of {} entries at sector {} exceeds the file's {} "
                    "bytes",
                    m.DirectoryCount, gd, file_size),
        kInvalidFormatText);
  }
  if (table_bytes > static_cast<uint64_t>(file_size)) {
    return OpenFailed(kStatusFormat,
                      fmt::format("grain table of {} entries exceeds the file's {} bytes",
                                  m.NumGTEsPerGT, file_size),
                      kInvalidFormatText);
  }
  // A framed directory has a marker in the sector before it: size 0 at offset 8 and the directory
  // type at 12. A bad one fails the open with status 1.
  if (framed) {
    uint8_t marker[512] = {};
    const bool read = stream.ReadExactAt(static_cast<int64_t>(gd - 1) * kSector, marker, 512);
    ByteReader r(marker, sizeof marker);
    if (!read || r.LE32(8) != 0) {
      return OpenFailed(
          kStatusMetadata,
          fmt::format("grain directory marker at sector {} has size {}, not 0", gd - 1,
                      read ? r.LE32(8) : 0),
          "TVDMImageStream.ReadStreamOptimisedMetadata(): Invalid rMetadataMarker.size. ");
    }
    if (r.LE32(12) != kMarkerGrainDirectory) {
      return OpenFailed(
          kStatusMetadata,
          fmt::format("grain directory marker at sector {} has type {}, not {}", gd - 1, r.LE32(12),
                      kMarkerGrainDirectory),
          "TVDMImageStream.ReadStreamOptimisedMetadata(): Invalid rMetadataMarker.NetaType. ");
    }
  }
  const auto count = static_cast<size_t>(m.DirectoryCount);
  std::vector<uint8_t> bytes(count * 4);
  if (!stream.ReadExactAt(static_cast<int64_t>(gd) * kSector, bytes.data(), bytes.size())) {
    return OpenFailed(kStatusFormat, fmt::format("grain directory at sector {} cannot be read", gd),
                      kInvalidFormatText);
  }
  ByteReader r(bytes);
  directory.resize(count);
  uint64_t tables = 0;
  for (size_t i = 0; i < count; ++i) {
    directory[i] = r.LE32(4 * i);
    if (directory[i] != 0) ++tables;
  }
  // Counting the non-zero entries bounds the memory that ReadGrainTables reserves to the file's
  // size.
  if (tables > static_cast<uint64_t>(file_size) / table_bytes) {
    return OpenFailed(kStatusFormat,
                      fmt::format("grain table count {} exceeds the {} the file holds", tables,
                                  static_cast<uint64_t>(file_size) / table_bytes),
                      kInvalidFormatText);
  }
  return 0;
}

// Flattens the tables into arraySectorAddresses in directory order. TableOf maps a directory index
// to its table's place, UINT32_MAX meaning no table. For directory {0, 300, 0, 812}, TableOf is
// {max, 0, max, 1}, and the table from sector 812 starts at entry 512 with 512 entries per table.
uint32_t TVDMImageStream::ReadGrainTables(TStream& stream, TVDMKExtent& extent,
                                          const std::vector<uint32_t>& directory, bool framed) {
  VDMK_METADATA& m = extent.FMetadata;
  const size_t tables = static_cast<size_t>(
      std::count_if(directory.begin(), directory.end(), [](uint32_t gt) { return gt != 0; }));
  const size_t table_bytes = size_t{m.NumGTEsPerGT} * 4;
  m.TableOf.assign(directory.size(), UINT32_MAX);
  m.arraySectorAddresses.reserve(tables * m.NumGTEsPerGT);
  std::vector<uint8_t> table(table_bytes);
  for (size_t i = 0; i < directory.size(); ++i) {
    const uint32_t gt = directory[i];
    if (gt == 0) continue;  // no table: its grains are not allocated
    // A table with a bad marker is reported and skipped, so its grains read as unallocated, while
    // a bad directory marker fails the open.
    if (framed) {
      uint8_t marker[512] = {};
      const bool read = gt >= 1 && stream.ReadExactAt(int64_t{gt - 1} * kSector, marker, 512);
      ByteReader r(marker, sizeof marker);
      if (!read || r.LE32(8) != 0) {
        Notice("TVDMImageStream.ReadStreamOptimisedMetadata: Invalid rMetadataMarker.size. ",
               kStatusMetadata);
        continue;
      }
      if (r.LE32(12) != kMarkerGrainTable) {
        Notice("TVDMImageStream.ReadStreamOptimisedMetadata: Invalid rMetadataMarker.NetaType. ",
               kStatusMetadata);
        continue;
      }
    }
    // A table that cannot be read fails the whole extent.
    if (!stream.ReadExactAt(int64_t{gt} * kSector, table.data(), table_bytes)) {
      return OpenFailed(kStatusFormat,
                        fmt::format("grain table {} at sector {} cannot be read", i, gt),
                        kInvalidFormatText);
    }
    m.TableOf[i] = static_cast<uint32_t>(m.arraySectorAddresses.size() / m.NumGTEsPerGT);
    ByteReader r(table);
    for (uint32_t k = 0; k < m.NumGTEsPerGT; ++k) {
      m.arraySectorAddresses.push_back(r.LE32(4 * size_t{k}));
    }
  }
  return 0;
}

// Answers for one disk at offset. Beyond the disk's size, or for a blanked disk, it answers
// unallocated with no limit. For a flat disk it answers allocated up to the disk's end. For a
// sparse disk it finds the extent, opens it when needed, and looks the grain up. With 65,536-byte
// grains, 512 entries per table and rel 40,000,000, this gives grain 610, in_grain 23,040, run
// 42,496, directory entry 1 and table slot 98.
TVDMImageStream::Lookup TVDMImageStream::FindOffsetInSegment(TVDMKSnapshot& s, int64_t offset) {
  Lookup r;
  if (offset >= s.FSize || s.FDiskType < 0) return r;  // unallocated to the end
  if (s.FDiskType == 0) {
    r.state = Lookup::kAllocated;
    r.run = s.FSize - offset;
    r.file_offset = offset;
    return r;
  }
  // The extent holding offset: the last whose start is at or before it.
  auto it = std::upper_bound(s.FExtents.begin(), s.FExtents.end(), offset,
                             [](int64_t o, const TVDMKExtent& e) { return o < e.Start; });
  if (it == s.FExtents.begin()) {
    // Before the first extent: a negative offset.
    Notice("TVDMImageStream.FindOffsetInSegment(): Invalid StartByte.", kErrorInvalidFunction);
    return r;
  }
  const auto index = static_cast<int32_t>(it - s.FExtents.begin()) - 1;
  TVDMKExtent& extent = s.FExtents[static_cast<size_t>(index)];
  const int64_t rel = offset - extent.Start;
  // An offset past this extent's data but before the next extent is unallocated up to the next
  // start or the disk's end.
  if (rel >= extent.Length) {
    r.run = (it == s.FExtents.end() ? s.FSize : it->Start) - offset;
    return r;
  }
  // Opening another extent replaces s.FStream; kFailed makes Locate stop and the read end there.
  if (s.FCurrentSegmentNumber != index + 1 || !extent.Loaded) {
    if (OpenExtent(s, index + 1) != 0) {
      r.state = Lookup::kFailed;
      return r;
    }
  }
  r.run = extent.Length - rel;
  const VDMK_METADATA& m = extent.FMetadata;
  // An extent of the other header kind has an empty map, so all of it reads as unallocated.
  if (m.GrainSize == 0 || m.NumGTEsPerGT == 0) return r;
  const int64_t grain_bytes = static_cast<int64_t>(m.GrainSize) * kSector;
  const uint64_t grain = static_cast<uint64_t>(rel / grain_bytes);
  r.in_grain = rel % grain_bytes;
  r.run = std::min(r.run, grain_bytes - r.in_grain);
  const uint64_t dir = grain / m.NumGTEsPerGT;
  if (dir >= m.TableOf.size() || m.TableOf[dir] == UINT32_MAX) return r;
  const uint32_t sector =
      m.arraySectorAddresses[size_t{m.TableOf[dir]} * m.NumGTEsPerGT + grain % m.NumGTEsPerGT];
  if (sector == 0) return r;
  // Entry 1 means zeros only under the header's flag; kZeroed stops the chain, so the parent's
  // grain stays hidden. Without the flag, 1 is read as a sector address.
  if (sector == kZeroedGrain && extent.FFlags.AreZeroedGrainsMarked) {
    r.state = Lookup::kZeroed;
    return r;
  }
  r.state = Lookup::kAllocated;
  r.extent = index;
  r.file_offset = int64_t{sector} * kSector;
  return r;
}

// Copies up to count bytes of the grain at the lookup and returns how many came, 0 on failure,
// which ends ReadImage's loop. Flat disks read through the raw stream. Uncompressed grains are
// read straight from the file, and count may cover several adjacent grains merged by ReadImage.
// Compressed grains are decoded whole into the read buffer, and the slice from in_grain is copied
// out.
int32_t TVDMImageStream::ReadGrain(TVDMKSnapshot& s, const Lookup& at, uint8_t* out,
                                   int32_t count) {
  if (s.FDiskType == 0) {
    TRawImageStream& raw = *s.FRawImageStream;
    return static_cast<int32_t>(raw.ReadUpToAt(at.file_offset, out, count));
  }
  // A look further ahead may have moved this disk's file to another extent.
  if (s.FCurrentSegmentNumber != at.extent + 1 && OpenExtent(s, at.extent + 1) != 0) return 0;
  // FstmFile and FCurrentSeg follow the disk that was read last.
  FstmFile = s.FStream.get();
  FCurrentSeg = &s;
  const TVDMKExtent& extent = s.FExtents[static_cast<size_t>(at.extent)];
  TStream& stream = *s.FStream;
  if (!extent.FFlags.AreGrainsCompressed) {
    return static_cast<int32_t>(stream.ReadUpToAt(at.file_offset + at.in_grain, out, count));
  }
  if (!extent.FFlags.AreMarkers) {
    Notice(fmt::format("TVDMImageStream.ReadGrain(): the grain at byte {} of the disk, stored at "
                       "offset {} of \"{}\", is compressed without a grain marker (header "
                       "flags {:#x}); it is not read",
                       FPosition - at.in_grain, at.file_offset, extent.FileName,
                       extent.FFileHdr.Flags),
           kErrorInvalidData);
    return 0;
  }
  const uint32_t stored = GrainMarkerSize(s, at);
  if (stored == 0) return 0;
  // A compressed grain that does not fit the grain cache (see CachedGrain) is decoded for
  // each read of it.
  const auto grain_bytes = static_cast<uint32_t>(extent.FMetadata.GrainSize * kSector);
  // FPosition has not moved yet, so FPosition - in_grain is the grain's first byte on the disk,
  // used in messages and in the length check.
  const uint32_t decoded = DecodeGrain(s, at, stored, grain_bytes, FPosition - at.in_grain);
  // A grain that decodes shorter than the position inside it gives nothing.
  if (at.in_grain >= decoded) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, decoded - at.in_grain));
  std::memcpy(out, ReadBufferPtr() + at.in_grain, static_cast<size_t>(n));
  return n;
}

// Decodes the zlib data that follows the 12-byte marker at at.file_offset into the read buffer and
// returns its length, or 0. The stored size must fit the chunk buffer and the file: with a file of
// 1,000,000 bytes and a marker at 999,900, at most 88 bytes can be stored.
uint32_t TVDMImageStream::DecodeGrain(TVDMKSnapshot& s, const Lookup& at, uint32_t stored,
                                      uint32_t grain_bytes, int64_t grain_start) {
  TStream& stream = *s.FStream;
  if (stored > kMaxChunkBufferSize || int64_t{stored} > stream.Size() - at.file_offset - 12) {
    return 0;
  }
  stream.SetPosition(at.file_offset + 12);
  const uint32_t decoded = ReadChunk(stream, stored, grain_bytes, kChunkZLib, 0);
  if (decoded == 0) return 0;
  // A grain decodes to its whole size, the disk's last grain to at least what is left of the
  // disk.
  const int64_t disk_end = s.FSize > 0 ? s.FSize : FSize;
  if (const std::string fault = ChunkLengthFault(decoded, grain_start, grain_bytes, disk_end);
      !fault.empty()) {
    Notice(fmt::format("TVDMImageStream.ReadChunk(): the grain at byte {} of the disk, stored at "
                       "offset {} of \"{}\", {}; it is not read",
                       grain_start, at.file_offset,
                       s.FExtents[static_cast<size_t>(at.extent)].FileName, fault),
           kErrorInvalidData);
    return 0;
  }
  return decoded;
}

// Reads the compressed size at offset 8 of the grain's 12-byte marker; 0 (reported) when the
// marker cannot be read or gives 0.
uint32_t TVDMImageStream::GrainMarkerSize(TVDMKSnapshot& s, const Lookup& at) {
  uint8_t marker[12];
  const TVDMKExtent& extent = s.FExtents[static_cast<size_t>(at.extent)];
  if (!s.FStream->ReadExactAt(at.file_offset, marker, sizeof marker)) {
    Notice(fmt::format("TVDMImageStream.ReadGrain(): the grain marker at offset {} of \"{}\" "
                       "lies beyond the file's {} bytes; the grain is not read",
                       at.file_offset, extent.FileName, s.FStream->Size()),
           kErrorReadFault);
    return 0;
  }
  const uint32_t stored = ByteReader(marker, sizeof marker).LE32(8);
  if (stored == 0) {
    // A marker of size 0 frames metadata, never a grain's data.
    Notice(fmt::format("TVDMImageStream.ReadGrain(): the grain marker at offset {} of \"{}\" "
                       "gives a compressed size of 0; the grain is not read",
                       at.file_offset, extent.FileName),
           kErrorInvalidData);
  }
  return stored;
}

// Decides whether cache chunk index can be served, and returns the disk that holds it and its
// lookup. The whole chunk must come from one allocated, compressed, marker-framed grain of exactly
// the cache's size, starting at the grain's first byte. For chunk 65,536 and FSize 1,000,000,
// index 15 covers bytes 983,040 to the end, 16,960 bytes.
TVDMKSnapshot* TVDMImageStream::CachedGrain(int64_t index, Lookup& at) {
  const int64_t grain = FGrains.ChunkSize();
  if (grain <= 0 || index < 0 || index >= FSize / grain + 1) return nullptr;
  const int64_t position = index * grain;
  if (position >= FSize) return nullptr;
  const int64_t wanted = std::min(grain, FSize - position);
  Lookup r;
  int64_t n = 0;
  bool failed = false;
  TVDMKSnapshot* holder = Locate(position, wanted, r, n, failed);
  // n below wanted means some disk's answer changes inside the chunk, e.g. a child disk with
  // smaller grains, so the chunk is not served from the cache; a zeroed grain yields no holder.
  if (failed || holder == nullptr || holder->FDiskType <= 0 || n != wanted || r.in_grain != 0) {
    return nullptr;
  }
  const TVDMKExtent& extent = holder->FExtents[static_cast<size_t>(r.extent)];
  if (!extent.FFlags.AreMarkers || !extent.FFlags.AreGrainsCompressed ||
      static_cast<int64_t>(extent.FMetadata.GrainSize) * kSector != grain) {
    return nullptr;
  }
  at = r;
  return holder;
}

// Counts the bytes from position, up to wanted, that consecutive servable chunks cover, stopping
// at the first that is not. With 65,536-byte chunks, position 100,000 and wanted 200,000, chunks 1
// to 4 take the span to 31,072, 96,608, 162,144, then 200,000. 0 sends the read to the lookup
// path.
int64_t TVDMImageStream::CachedSpan(int64_t position, int64_t wanted) {
  const int64_t grain = FGrains.ChunkSize();
  if (grain <= 0) return 0;
  // Enough grains for one parallel batch: the read goes on from where this span ends.
  const int64_t most = static_cast<int64_t>(std::max<size_t>(2, 4 * ParallelWidth()));
  int64_t span = 0;
  for (int64_t index = position / grain, k = 0; span < wanted && k < most; ++index, ++k) {
    Lookup at;
    if (CachedGrain(index, at) == nullptr) break;
    span = std::min(wanted, (index + 1) * grain - position);
  }
  return span;
}

// Loads one chunk for the cache: reopens the extent when needed, reads the marker and decodes into
// the read buffer. The span points into that buffer, which the next decode overwrites; it is empty
// on failure.
std::span<const uint8_t> TVDMImageStream::LoadChunk(int64_t index) {
  Lookup at;
  TVDMKSnapshot* s = CachedGrain(index, at);
  if (s == nullptr) return {};
  // A look further ahead may have moved this disk's file to another extent.
  if (s->FCurrentSegmentNumber != at.extent + 1 && OpenExtent(*s, at.extent + 1) != 0) return {};
  FstmFile = s->FStream.get();
  FCurrentSeg = s;
  const uint32_t stored = GrainMarkerSize(*s, at);
  if (stored == 0) return {};
  const auto grain_bytes = static_cast<uint32_t>(FGrains.ChunkSize());
  // Decoding may move the read buffer: its address is taken after.
  const uint32_t decoded = DecodeGrain(*s, at, stored, grain_bytes, index * FGrains.ChunkSize());
  return {ReadBufferPtr(), decoded};
}

// The read half of a batch: puts the chunk's stored bytes into chunk.stored without decoding, so
// DecodeFetched can decode using only the chunk and its output. It uses the same marker and file
// bounds as DecodeGrain.
bool TVDMImageStream::FetchChunk(int64_t index, FetchedChunk& chunk) {
  Lookup at;
  TVDMKSnapshot* s = CachedGrain(index, at);
  if (s == nullptr) return false;
  if (s->FCurrentSegmentNumber != at.extent + 1 && OpenExtent(*s, at.extent + 1) != 0) {
    return false;
  }
  TStream& stream = *s->FStream;
  uint8_t marker[12];
  if (!stream.ReadExactAt(at.file_offset, marker, sizeof marker)) return false;
  const uint32_t stored = ByteReader(marker, sizeof marker).LE32(8);
  if (stored == 0 || stored > kMaxChunkBufferSize ||
      int64_t{stored} > stream.Size() - at.file_offset - 12) {
    return false;
  }
  const auto grain_bytes = static_cast<uint32_t>(FGrains.ChunkSize());
  // A stored grain larger than deflate ever makes its data is left to the grain-by-grain
  // path, which keeps one in memory at a time.
  if (grain_bytes > kMaxBatchedGrainBytes || stored > grain_bytes + grain_bytes / 8 + 1024) {
    return false;
  }
  chunk.stored.resize(stored);
  return stream.ReadExactAt(at.file_offset + 12, chunk.stored.data(), stored);
}

// Decodes using only its arguments; the stream's state is not touched.
uint32_t TVDMImageStream::DecodeFetched(const FetchedChunk& chunk, uint8_t* out,
                                        uint32_t capacity) const {
  return DecodeChunkInto(kChunkZLib, chunk.stored, out, capacity);
}

// std::current_exception is only non-null inside a handler; ReadImage rethrows the stored
// exception once FGrains.Read returns.
void TVDMImageStream::ChunkReadRaised(bool /*out_of_memory*/) {
  // Raised inside the cache's read: passed on to the caller, as a grain read outside it does.
  FGrainRaised = std::current_exception();
}

// Walks the chain child first for position. n becomes the shortest run seen, so the answer holds
// for n bytes across every disk consulted: a child unallocated for 30,000 bytes over a parent
// allocated for 65,536 gives the parent with n 30,000. Returns nullptr for zeros (a zeroed grain
// or no disk allocates) and sets failed when an extent cannot be opened.
TVDMKSnapshot* TVDMImageStream::Locate(int64_t position, int64_t wanted, Lookup& at, int64_t& n,
                                       bool& failed) {
  n = wanted;
  failed = false;
  for (const auto& s : FSnapShotList) {
    const Lookup r = FindOffsetInSegment(*s, position);
    if (r.state == Lookup::kFailed) {
      failed = true;
      return nullptr;
    }
    n = std::min(n, r.run);
    if (r.state == Lookup::kZeroed) return nullptr;
    if (r.state == Lookup::kAllocated) {
      at = r;
      return s.get();
    }
  }
  return nullptr;
}

// Reads up to count bytes from FPosition, clamped to the disk's end, moving FPosition by what was
// read. Each step first tries the grain cache for a span, and otherwise locates the disk that
// answers, reading zeros, merged stored grains or one grain. A step that gives less than asked
// ends the read.
int32_t TVDMImageStream::ReadImage(void* buffer, int32_t count) {
  if (FCurrentSeg == nullptr || FSnapShotList.empty()) {
    Notice("TVDMImageStream.ReadFile(): Invalid handle. Did you forget to open file?", kStatusOpen);
    return 0;
  }
  TVDMKSnapshot& top = *FSnapShotList.front();
  if (count <= 0 || FPosition < 0 || FPosition >= FSize || top.FDiskType < 0) return 0;
  count = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    if (const int64_t span = CachedSpan(FPosition, count - done); span > 0) {
      const int64_t got = FGrains.Read(*this, FPosition, out + done, span);
      done += static_cast<int32_t>(got);
      FPosition += got;
      // The exception is rethrown after the bytes already copied have moved FPosition.
      if (FGrainRaised) std::rethrow_exception(std::exchange(FGrainRaised, nullptr));
      if (got < span) break;
      continue;
    }
    Lookup at;
    int64_t n = 0;
    bool failed = false;
    TVDMKSnapshot* holder = Locate(FPosition, count - done, at, n, failed);
    if (failed || n <= 0) break;
    // Stored grains that follow each other in the same file are read in one go.
    if (holder != nullptr && holder->FDiskType > 0 &&
        !holder->FExtents[static_cast<size_t>(at.extent)].FFlags.AreGrainsCompressed) {
      while (done + n < count) {
        Lookup next;
        int64_t more = 0;
        TVDMKSnapshot* next_holder = Locate(FPosition + n, count - done - n, next, more, failed);
        // A following grain is merged only when it is in the same disk and extent and its first
        // byte comes right after the bytes so far: with 128-sector grains, a grain at sector 1000
        // is followed by one at sector 1128.
        if (failed || next_holder != holder || next.extent != at.extent ||
            next.file_offset + next.in_grain != at.file_offset + at.in_grain + n || more <= 0) {
          // A failure found while looking ahead is not this step's; the next step meets it again
          // at that position.
          failed = false;
          break;
        }
        n += more;
      }
    }
    int32_t got = 0;
    if (holder == nullptr) {
      std::memset(out + done, 0, static_cast<size_t>(n));
      got = static_cast<int32_t>(n);
    } else {
      got = ReadGrain(*holder, at, out + done, static_cast<int32_t>(n));
    }
    done += got;
    FPosition += got;
    // A short read leaves the bytes read so far counted and ends the read.
    if (got < n) break;
  }
  return done;
}

// Releases the buffers, the cache geometry, any held exception and the chain before the base
// clears its state; the current file pointer is dropped first, as it points into a snapshot's
// stream.
void TVDMImageStream::Clear() {
  SetReadBufferMinimumSize(0);
  SetCompressedReadBufferMinimumSize(0);
  FstmFile = nullptr;
  FCurrentSeg = nullptr;
  FGrains.SetGeometry(0, 0);
  FGrainRaised = nullptr;
  FSnapShotList.clear();
  FarExtentsSize.clear();
  TFileImageStream::Clear();
}

}  // namespace ds
