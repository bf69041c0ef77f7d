#include "images/dmg/DMGImageStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <libdeflate.h>

#include "fmt/format.h"
#include "foundation/streams/ByteReader.h"
#include "images/compression/ADC.h"
#include "images/compression/PL_bzip2.h"
#include "images/compression/zlibs.h"
#include "images/core/ChunkDecoder.h"
#include "images/core/FileBounds.h"
#include "images/core/SegmentFiles.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr uint32_t kTrailerSize = 512;
constexpr uint64_t kSectorSize = 512;
constexpr size_t kMishHeadSize = 204;
constexpr size_t kRunSize = 40;

constexpr const char* kBadInitText =
    "TDMGImageStream.Create: EXITing with failure, Bad init status = ";
constexpr const char* kHeaderText = "TDMGImageStream.ReadFileHeader(): Cannot read file header.";
constexpr const char* kSignatureText =
    "TDMGImageStream.ReadFileHeaderSignature(): File header signature verification failed.";
// "signiture" is the system's own spelling.
constexpr const char* kNoTrailerText =
    "TDMGImageStream.Read(): Invalid file format. Cannot read file signiture";
constexpr const char* kPropertyListText =
    "TDMGImageStream.ReadPropertyList(): ERROR: Property pList is corrupted.";
constexpr const char* kPropertyListReadText =
    "TDMGImageStream.ReadPropertyList(): Property pList data cannot be read.";
constexpr const char* kInvalidHandleText =
    "TDMGImageStream.Read(): Invalid handle. Did you forget to open file?";
constexpr const char* kInvalidFormatText = "TDMGImageStream.Read(): Invalid file format.";
constexpr const char* kBZip2MissingText = "TDMGImageStream.Read(): BZIP2.DLL is not loaded.";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The 48 bits that end a bzip2 stream, before its 32-bit checksum and the bits that fill its
// last byte.
constexpr uint64_t kBZip2EndMagic = 0x177245385090ULL;

// The 48 bits of bytes from bit position bit on (the first bit is the top one of byte 0).
uint64_t Bits48(std::span<const uint8_t> bytes, uint64_t bit) {
  uint64_t value = 0;
  for (uint64_t i = bit; i < bit + 48; ++i) {
    value = (value << 1) | ((bytes[i / 8] >> (7 - i % 8)) & 1u);
  }
  return value;
}

}  // namespace

uint64_t MostDMGRunStoredBytes(uint32_t type, uint64_t decoded) {
  switch (type) {
    case kDMGRunRaw:
      return decoded;
    case kDMGRunADC:
      // A literal run takes at most 128 bytes after its one code byte.
      return decoded + (decoded + 127) / 128;
    case kDMGRunZLib:
      // zlib's bound for any setting of its compressor, with the 6 bytes of the stream's
      // head and checksum.
      return decoded + (decoded + 7) / 8 + (decoded + 63) / 64 + 5 + 6;
    case kDMGRunBZip2:
      // bzip2's own bound: 1% more and 600 bytes.
      return decoded + (decoded + 99) / 100 + 600;
    default:
      return 0;
  }
}

std::string DMGStreamEndFault(uint32_t type, std::span<const uint8_t> stored,
                              std::span<const uint8_t> decoded) {
  switch (type) {
    case kDMGRunADC: {
      // Each code says how many bytes it takes and gives: walk them up to the run's length.
      uint64_t p = 0, n = 0;
      while (p < stored.size() && n < decoded.size()) {
        const uint8_t b = stored[p];
        if ((b & 0x80) != 0) {
          n += (b & 0x7Fu) + 1;
          p += (b & 0x7Fu) + 2;
        } else if ((b & 0x40) != 0) {
          n += (b & 0x3Fu) + 4;
          p += 3;
        } else {
          n += ((b & 0x3Fu) >> 2) + 3;
          p += 2;
        }
      }
      if (p == stored.size() && n == decoded.size()) return {};
      return p < stored.size() ? fmt::format(
                                     "its codes give its {} bytes after {} of its {} stored "
                                     "bytes",
                                     decoded.size(), p, stored.size())
                               : fmt::format(
                                     "its last code runs past its {} bytes or its {} stored "
                                     "bytes",
                                     decoded.size(), stored.size());
    }
    case kDMGRunZLib: {
      // A zlib stream ends with the Adler-32 of what it decodes to.
      const uint32_t adler = libdeflate_adler32(1, decoded.data(), decoded.size());
      if (stored.size() >= 6 && ByteReader(stored).BE32(stored.size() - 4) == adler) return {};
      return fmt::format(
          "its zlib stream does not end where its {} stored bytes do (they do not "
          "end with the checksum {:08x} of its bytes)",
          stored.size(), adler);
    }
    case kDMGRunBZip2: {
      // The end marker, the checksum and at most 7 bits of filling end the last byte.
      const uint64_t bits = uint64_t{stored.size()} * 8;
      for (uint64_t fill = 0; fill < 8 && bits >= 80 + fill; ++fill) {
        if (Bits48(stored, bits - 80 - fill) == kBZip2EndMagic) return {};
      }
      return fmt::format("its bzip2 stream does not end where its {} stored bytes do",
                         stored.size());
    }
    default:
      return {};
  }
}

std::optional<DMGTrailer> DecodeDMGTrailer(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  if (r.Text(0, 4) != "koly") return std::nullopt;
  DMGTrailer t{.running_data_fork_offset = r.BE64(16),
               .data_fork_offset = r.BE64(24),
               .data_fork_length = r.BE64(32),
               .rsrc_fork_offset = r.BE64(40),
               .rsrc_fork_length = r.BE64(48),
               .segment_number = r.BE32(56),
               .segment_count = r.BE32(60),
               .xml_offset = r.BE64(216),
               .xml_length = r.BE64(224),
               .sector_count = r.BE64(492)};
  if (!r.ok()) return std::nullopt;
  return t;
}

std::vector<uint8_t> DecodeDMGBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

void DecodeDMGBlockTable(std::span<const uint8_t> table, std::vector<DMGRun>& runs) {
  ByteReader r(table);
  if (r.Text(0, 4) != "mish") return;
  const uint64_t first_sector = r.BE64(8);
  const uint64_t data_start = r.BE64(24);
  const uint32_t count = r.BE32(200);
  if (!r.ok()) return;
  // Only the runs the table holds, whatever its count says.
  const size_t present = (table.size() - kMishHeadSize) / kRunSize;
  for (size_t i = 0; i < std::min<size_t>(count, present); ++i) {
    const size_t at = kMishHeadSize + kRunSize * i;
    DMGRun run{.type = r.BE32(at),
               .first_sector = 0,
               .sector_count = r.BE64(at + 16),
               .data_offset = 0,
               .data_length = r.BE64(at + 32)};
    if (run.type == kDMGRunComment || run.type == kDMGRunEnd) continue;
    const auto first = CheckedAdd(first_sector, r.BE64(at + 8));
    const auto offset = CheckedAdd(data_start, r.BE64(at + 24));
    if (!first || !offset || run.sector_count == 0) continue;
    if (!CheckedAdd(*first, run.sector_count)) continue;
    run.first_sector = *first;
    run.data_offset = *offset;
    runs.push_back(run);
  }
}

std::optional<std::string> CheckDMGRuns(std::span<const DMGRun> runs, uint64_t disk_sectors) {
  uint64_t previous_end = 0;
  for (const DMGRun& run : runs) {
    const auto end = CheckedAdd(run.first_sector, run.sector_count);
    if (!end || *end > disk_sectors || !CheckedMul(*end, kSectorSize)) {
      return fmt::format("the run at sector {} of {} sectors lies beyond the disk's {} sectors",
                         run.first_sector, run.sector_count, disk_sectors);
    }
    if (run.first_sector < previous_end) {
      return fmt::format("the run at sector {} starts inside the run before it, which ends at {}",
                         run.first_sector, previous_end);
    }
    if (run.type != kDMGRunZero && run.type != kDMGRunIgnored &&
        !CheckedAdd(run.data_offset, run.data_length)) {
      return fmt::format("the run at sector {} has {} bytes at offset {} of the data fork",
                         run.first_sector, run.data_length, run.data_offset);
    }
    previous_end = *end;
  }
  return std::nullopt;
}

std::vector<DMGRun> DecodeDMGPropertyList(std::string_view xml) {
  std::vector<DMGRun> runs;
  size_t at = xml.find("<key>blkx</key>");
  if (at == std::string_view::npos) return runs;
  const size_t end = std::min(xml.find("</plist>", at), xml.size());
  bool first = true;
  while (true) {
    const size_t open = xml.find("<data>", at);
    if (open == std::string_view::npos || open >= end) break;
    const size_t close = xml.find("</data>", open);
    if (close == std::string_view::npos || close > end) break;
    const std::vector<uint8_t> table = DecodeDMGBase64(xml.substr(open + 6, close - open - 6));
    const bool mish = table.size() >= 4 && std::memcmp(table.data(), "mish", 4) == 0;
    if (first && !mish) return runs;
    first = false;
    DecodeDMGBlockTable(table, runs);
    at = close + 7;
  }
  return runs;
}

const DataStreamClassInfo& TDMGImageStream::StaticClass() {
  static const DataStreamClassInfo info =
      MakeDataStreamClassInfo<TDMGImageStream>("DMGImageStream.TDMGImageStream", "TDMGImageStream",
                                               &TSegmentedFileImageStream::StaticClass());
  return info;
}

bool TDMGImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, std::move(progress))) {
    return false;
  }
  Clear();
  FParts.clear();
  FRuns.clear();
  FRunCache.Clear();
  FRunFaults.clear();
  FRefusedRun.clear();
  FReadRaised = nullptr;
  FSize = 0;
  FPosition = 0;
  if (!FinishOpen(OpenImage(), kBadInitText)) {
    FParts.clear();
    FRuns.clear();
    FSize = 0;
    return false;
  }
  FSourceDrive.is_hard_disk = true;
  FSourceDrive.drive_type = fdtFixed;
  return true;
}

uint32_t TDMGImageStream::OpenImage() {
  DMGTrailer trailer;
  int64_t file_size = 0;
  if (const uint32_t code = OpenFirstFile(trailer, file_size); code != 0) return code;
  if (const uint32_t code = TakeSize(trailer); code != 0) return code;
  if (const uint32_t code = OpenSegments(trailer); code != 0) return code;
  if (const uint32_t code = ReadRuns(trailer, file_size); code != 0) return code;
  if (const uint32_t code = CheckRunExtents(); code != 0) return code;
  // The slots keep compressed runs, each at most kMaxDMGRunSectors long once decoded.
  uint64_t largest = 0;
  for (const DMGRun& run : FRuns) {
    if (run.type == kDMGRunADC || run.type == kDMGRunZLib || run.type == kDMGRunBZip2) {
      largest = std::max(largest, std::min(run.sector_count, kMaxDMGRunSectors) * kSectorSize);
    }
  }
  FRunCache.SetVariableLayout(static_cast<int64_t>(largest));
  return 0;
}

bool TDMGImageStream::ReadTrailerBytes(TFileImageSegment& segment, std::vector<uint8_t>& bytes) {
  const int64_t size = segment.Stream()->Size();
  bytes.resize(kTrailerSize);
  return size >= kTrailerSize &&
         ReadSegmentFile(segment, size - kTrailerSize, bytes.data(), kTrailerSize);
}

uint32_t TDMGImageStream::OpenFirstFile(DMGTrailer& trailer, int64_t& file_size) {
  AddSegment(GetSegmentClass()(this, 1, FBaseFileName));
  TFileImageSegment* first = FSegmentList.First();
  const uint32_t code = first->Open();
  if (code != 0 || first->Stream() == nullptr) {
    ReportError(kInvalidHandleText, kErrorInvalidHandle);
    return OpenFailed(code != 0 ? code : kErrorFileNotFound,
                      FileOpenFailure(first->FileName(), code));
  }
  file_size = first->Stream()->Size();
  std::vector<uint8_t> bytes;
  if (!ReadTrailerBytes(*first, bytes)) {
    ReportError(kHeaderText, kErrorBadFormat);
    ReportError(kNoTrailerText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, fmt::format("file of {} bytes is shorter than the {}-byte "
                                                   "trailer",
                                                   file_size, kTrailerSize));
  }
  const std::optional<DMGTrailer> decoded = DecodeDMGTrailer(bytes);
  if (!decoded) {
    ReportError(kSignatureText, kErrorBadFormat);
    ReportError(kNoTrailerText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, "trailer has no signature \"koly\"");
  }
  trailer = *decoded;
  return 0;
}

uint32_t TDMGImageStream::TakeSize(const DMGTrailer& trailer) {
  // The size comes from the trailer; CheckedMul keeps it inside 64 bits.
  const auto size = CheckedMul<uint64_t>(trailer.sector_count, kSectorSize);
  if (!size || *size > static_cast<uint64_t>(INT64_MAX)) {
    ReportError(kSignatureText, kErrorBadFormat);
    ReportError(kNoTrailerText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, fmt::format("sector count {} exceeds {}",
                                                   trailer.sector_count, INT64_MAX / kSectorSize));
  }
  FSize = static_cast<int64_t>(*size);
  FTotalSectors = static_cast<int64_t>(trailer.sector_count);
  return 0;
}

uint32_t TDMGImageStream::OpenSegments(const DMGTrailer& trailer) {
  // A count out of range gives no segments, and so nothing to read.
  if (trailer.segment_count == 0 || trailer.segment_count >= kMaxDMGSegments) return 0;
  // The segments, each measured by its own trailer, one after the other in the data-fork space.
  const std::string ext = ExtensionOfPath(FBaseFileName);
  const std::string stem = NameOfPath(FBaseFileName.substr(0, FBaseFileName.size() - ext.size()));
  const FolderIndex folder(FolderOfPath(FBaseFileName));
  uint64_t start = 0;
  for (uint32_t n = 1; n <= trailer.segment_count; ++n) {
    TFileImageSegment* segment = FSegmentList.First();
    DMGTrailer part_trailer = trailer;
    if (n > 1) {
      if (const uint32_t code = OpenSegment(n, folder, stem, segment, part_trailer); code != 0) {
        return code;
      }
    }
    // The fork as the trailer places it, so that a part cut short shifts none after it, and
    // what its file holds of it.
    // (The segment was opened just now; one the list closed since is opened again.)
    const bool open = segment->Open() == 0 && segment->Stream() != nullptr;
    const auto file_bytes =
        static_cast<uint64_t>(open ? std::max<int64_t>(segment->Stream()->Size(), 0) : 0);
    const uint64_t held =
        part_trailer.data_fork_offset < file_bytes
            ? std::min(part_trailer.data_fork_length, file_bytes - part_trailer.data_fork_offset)
            : 0;
    FParts.push_back(Part{.segment = segment,
                          .start = start,
                          .length = part_trailer.data_fork_length,
                          .file_offset = part_trailer.data_fork_offset,
                          .held = held});
    start = CheckedAdd(start, part_trailer.data_fork_length).value_or(UINT64_MAX);
  }
  return 0;
}

uint32_t TDMGImageStream::OpenSegment(uint32_t n, const FolderIndex& folder,
                                      const std::string& stem, TFileImageSegment*& segment,
                                      DMGTrailer& trailer) {
  const auto found = folder.Find(fmt::format("{}.{:03d}.DMGpart", stem, n));
  if (!found) {
    const std::string text = fmt::format("segment {} of {} is missing", n, FBaseFileName);
    ReportError(text, kErrorFileNotFound);
    return OpenFailed(kErrorFileNotFound, text);
  }
  const int32_t index = AddSegment(GetSegmentClass()(this, static_cast<int32_t>(n), *found));
  segment = FSegmentList[index];
  const uint32_t open_code = segment->Open();
  if (open_code != 0 || segment->Stream() == nullptr) {
    // A file that is there and does not open is named with the system's cause.
    return OpenFailed(
        open_code != 0 ? open_code : kErrorFileNotFound,
        fmt::format("segment {} (\"{}\") cannot be opened{}{}", n, *found,
                    segment->OpenFailure().empty() ? "" : ": ", segment->OpenFailure()));
  }
  std::vector<uint8_t> bytes;
  std::optional<DMGTrailer> decoded;
  if (ReadTrailerBytes(*segment, bytes)) decoded = DecodeDMGTrailer(bytes);
  if (!decoded) {
    ReportError(kSignatureText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat,
                      "segment " + *found + " has no trailer with the signature \"koly\"");
  }
  trailer = *decoded;
  return 0;
}

uint32_t TDMGImageStream::ReadRuns(const DMGTrailer& trailer, int64_t file_size) {
  if (trailer.xml_offset == 0 && trailer.xml_length == 0) return 0;
  // A list that cannot be read whole is taken as empty, hence corrupted.
  const auto unreadable_list = [&](std::string reason) {
    ReportError(kPropertyListReadText, kErrorHandleEof);
    ReportError(kPropertyListText, kErrorBadFormat);
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, std::move(reason));
  };
  const auto list = RangeInFile(trailer.xml_offset, trailer.xml_length, file_size);
  if (!list) {
    return unreadable_list(
        fmt::format("property list of {} bytes at offset {} exceeds the file's {} bytes",
                    trailer.xml_length, trailer.xml_offset, file_size));
  }
  if (trailer.xml_length > kMaxDMGXmlBytes) {
    return unreadable_list(
        fmt::format("property list length {} exceeds {}", trailer.xml_length, kMaxDMGXmlBytes));
  }
  std::string xml(static_cast<size_t>(list->length), '\0');
  if (!ReadSegmentFile(*FSegmentList.First(), list->offset, reinterpret_cast<uint8_t*>(xml.data()),
                       static_cast<int64_t>(xml.size()))) {
    return unreadable_list(
        fmt::format("property list at offset {} cannot be read", trailer.xml_offset));
  }
  FRuns = DecodeDMGPropertyList(xml);
  std::stable_sort(FRuns.begin(), FRuns.end(), [](const DMGRun& a, const DMGRun& b) {
    return a.first_sector < b.first_sector;
  });
  if (const auto fault = CheckDMGRuns(FRuns, trailer.sector_count)) {
    ReportError(*fault, kErrorBadFormat);
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, *fault);
  }
  return 0;
}

uint32_t TDMGImageStream::CheckRunExtents() {
  // A segment count out of range leaves no data fork: nothing is read, and the image opens.
  if (FParts.empty()) return 0;
  for (const DMGRun& run : FRuns) {
    switch (run.type) {
      case kDMGRunRaw:
      case kDMGRunADC:
      case kDMGRunZLib:
      case kDMGRunBZip2:
        break;
      default:
        // Zero runs store nothing; a run of an unknown type is never read.
        continue;
    }
    if (ForkHolds(run.data_offset, run.data_length)) {
      RefuseRunAtOpen(static_cast<size_t>(&run - FRuns.data()));
      continue;
    }
    uint64_t held = 0;
    for (const Part& part : FParts) held = CheckedAdd(held, part.held).value_or(UINT64_MAX);
    const std::string fault = fmt::format(
        "the run at sector {} stores {} bytes at offset {} of the data fork, of which the "
        "files hold {} bytes",
        run.first_sector, run.data_length, run.data_offset, held);
    ReportError(fault, kErrorBadFormat);
    ReportError(kInvalidFormatText, kErrorBadFormat);
    return OpenFailed(kErrorBadFormat, fault);
  }
  return 0;
}

void TDMGImageStream::RefuseRunAtOpen(size_t index) {
  const DMGRun& run = FRuns[index];
  const uint64_t decoded = run.sector_count * kSectorSize;
  const char* codec = run.type == kDMGRunADC ? "ADC" : run.type == kDMGRunZLib ? "zlib" : "bzip2";
  std::string fault;
  if (run.type == kDMGRunRaw) {
    // Raw bytes are the sectors' bytes: any other length holds something else.
    if (run.data_length != decoded) {
      fault = fmt::format("the raw run at sector {} stores {} bytes, not its {} sectors' {}",
                          run.first_sector, run.data_length, run.sector_count, decoded);
    }
  } else if (run.sector_count > kMaxDMGRunSectors) {
    fault = fmt::format(
        "the {} run at sector {} of {} sectors is larger than the {} sectors a run is decoded "
        "in",
        codec, run.first_sector, run.sector_count, kMaxDMGRunSectors);
  } else if (run.data_length == 0) {
    fault = fmt::format("the {} run at sector {} stores no bytes", codec, run.first_sector);
  } else if (run.data_length > MostDMGRunStoredBytes(run.type, decoded)) {
    fault = fmt::format(
        "the {} run at sector {} stores {} bytes, more than the {} that {} makes of its {} bytes "
        "at worst",
        codec, run.first_sector, run.data_length, MostDMGRunStoredBytes(run.type, decoded), codec,
        decoded);
  }
  if (fault.empty()) return;
  // The run is never read; the image opens, and its status names the first such run.
  ReportError(fault, kErrorInvalidData);
  if (FRefusedRun.empty()) FRefusedRun = fault;
  FRunFaults[index] = RunFault{.text = std::move(fault), .code = kErrorInvalidData};
}

bool TDMGImageStream::ForkHolds(uint64_t offset, uint64_t count) const {
  if (count == 0) return true;
  // The parts lie one after the other in the data-fork space, in order: the last one that
  // starts at or before offset.
  auto part = std::upper_bound(FParts.begin(), FParts.end(), offset,
                               [](uint64_t at, const Part& p) { return at < p.start; });
  if (part == FParts.begin()) return false;
  --part;
  while (true) {
    const uint64_t in_part = offset - part->start;
    if (in_part >= part->held) return false;
    const uint64_t n = std::min(count, part->held - in_part);
    offset += n;
    count -= n;
    if (count == 0) return true;
    // The bytes go on in the next fork only where this one ends in its file.
    if (part->held < part->length) return false;
    do {
      ++part;
    } while (part != FParts.end() && part->length == 0);
    if (part == FParts.end()) return false;
  }
}

bool TDMGImageStream::ReadSegmentFile(TFileImageSegment& segment, int64_t position, uint8_t* out,
                                      int64_t count) {
  if (segment.Open() != 0 || segment.Stream() == nullptr) return false;
  return segment.Stream()->ReadExactAt(position, out, static_cast<size_t>(count));
}

bool TDMGImageStream::ReadDataFork(uint64_t offset, uint8_t* out, uint64_t count) {
  while (count > 0) {
    const auto part = std::find_if(FParts.begin(), FParts.end(), [&](const Part& p) {
      return offset >= p.start && offset - p.start < p.length;
    });
    if (part == FParts.end()) return false;
    const uint64_t in_part = offset - part->start;
    const uint64_t n = std::min(count, part->length - in_part);
    const auto at = CheckedAdd(part->file_offset, in_part);
    if (!at || *at > static_cast<uint64_t>(INT64_MAX) ||
        !ReadSegmentFile(*part->segment, static_cast<int64_t>(*at), out, static_cast<int64_t>(n))) {
      return false;
    }
    offset += n;
    out += n;
    count -= n;
  }
  return true;
}

TStream* TDMGImageStream::RunSource(const DMGRun& run) {
  for (const Part& part : FParts) {
    if (run.data_offset < part.start || run.data_offset - part.start >= part.length) continue;
    const uint64_t in_part = run.data_offset - part.start;
    const auto at = CheckedAdd(part.file_offset, in_part);
    if (run.data_length > part.length - in_part || !at || *at > static_cast<uint64_t>(INT64_MAX) ||
        part.segment->Open() != 0 || part.segment->Stream() == nullptr) {
      return nullptr;
    }
    TStream* stream = part.segment->Stream();
    if (stream->Seek(static_cast<int64_t>(*at), SeekOrigin::kBeginning) !=
        static_cast<int64_t>(*at)) {
      return nullptr;
    }
    return stream;
  }
  return nullptr;
}

bool TDMGImageStream::RunFailed(size_t index, std::string text, uint32_t code, bool remember) {
  ReportError(text, code);
  if (remember) FRunFaults[index] = RunFault{.text = std::move(text), .code = code};
  return false;
}

bool TDMGImageStream::DecodeRun(size_t index) {
  // A run's bytes do not change: one that did not decode to it is not decoded again.
  if (const auto known = FRunFaults.find(index); known != FRunFaults.end()) {
    ReportError(known->second.text, known->second.code);
    return false;
  }
  const DMGRun& run = FRuns[index];
  // The open refused the runs that are too large, store nothing or store more than their codec
  // makes of them: those are known faults above.
  if (run.sector_count > kMaxDMGRunSectors || run.data_length == 0 ||
      run.data_length > MostDMGRunStoredBytes(run.type, run.sector_count * kSectorSize)) {
    return false;
  }
  const auto wanted = static_cast<uint32_t>(run.sector_count * kSectorSize);
  uint8_t kind = kChunkZLib;
  switch (run.type) {
    case kDMGRunZLib:
      break;
    case kDMGRunBZip2:
      if (!BZip2Available()) {
        ReportError(kBZip2MissingText, kDMGBZip2Missing);
        return false;
      }
      kind = kChunkBZip2;
      break;
    case kDMGRunADC:
      kind = kChunkADC;
      break;
    default:
      return false;
  }
  // The stored bytes come straight from the segment file that holds them all, or, for a run
  // that crosses from one segment into the next, gathered first.
  TStream* source = RunSource(run);
  std::optional<TMemoryStream> gathered;
  if (source == nullptr) {
    std::vector<uint8_t> bytes(run.data_length);
    if (ReadDataFork(run.data_offset, bytes.data(), run.data_length)) {
      source = &gathered.emplace(std::move(bytes));
    }
  }
  // ADC takes the run's size as its output limit.
  const ChunkResult result =
      source == nullptr ? ChunkResult{.decoded = 0,
                                      .failure = ChunkFailure::kRead,
                                      .code = kErrorReadFault,
                                      .zlib_code = 0}
                        : DecodeChunk(*this, *source, static_cast<uint32_t>(run.data_length),
                                      wanted, kind, kind == kChunkADC ? wanted : 0);
  // A file that cannot be read now may be read later: that failure is not kept.
  if (result.failure == ChunkFailure::kRead) {
    return RunFailed(
        index, fmt::format("the bytes of the run at sector {} cannot be read", run.first_sector),
        kErrorReadFault, false);
  }
  // A run decodes into exactly its own size (the checked table keeps it inside the disk).
  // A decompressor that could not get memory may decode it later: that failure is not kept.
  if (const std::string fault = ChunkLengthFault(
          result.decoded, static_cast<int64_t>(run.first_sector * kSectorSize), wanted, FSize);
      !fault.empty()) {
    return RunFailed(index, fmt::format("the run at sector {} {}", run.first_sector, fault),
                     kErrorInvalidData, result.code != kErrorNotEnoughMemory);
  }
  // The stream must end where the run's stored bytes do: bytes left after it are another
  // run's, and the run was placed on the wrong stream.
  if (const std::string fault = DMGStreamEndFault(
          run.type, std::span(CompressedReadBuffer(), static_cast<size_t>(run.data_length)),
          std::span(ReadBufferPtr(), wanted));
      !fault.empty()) {
    return RunFailed(index, fmt::format("the run at sector {}: {}", run.first_sector, fault),
                     kErrorInvalidData, true);
  }
  return true;
}

uint32_t TDMGImageStream::DecodeFetched(const FetchedChunk& chunk, uint8_t* out,
                                        uint32_t capacity) const {
  const uint32_t n = ChunkSource::DecodeFetched(chunk, out, capacity);
  if (n != capacity) return n;
  // A stream that ends before its stored bytes do is left to the full path, which reports it.
  const auto type = static_cast<uint32_t>(chunk.pattern);
  return DMGStreamEndFault(type, chunk.stored, std::span(out, n)).empty() ? n : 0;
}

ChunkExtent TDMGImageStream::LocateChunk(int64_t position) {
  const auto sector = static_cast<uint64_t>(position) / kSectorSize;
  // The last run starting at or before the sector.
  auto it = std::upper_bound(FRuns.begin(), FRuns.end(), sector,
                             [](uint64_t s, const DMGRun& r) { return s < r.first_sector; });
  if (it == FRuns.begin()) return {};
  --it;
  const DMGRun& run = *it;
  if (sector - run.first_sector >= run.sector_count) return {};
  bool direct = true;
  switch (run.type) {
    case kDMGRunZero:
    case kDMGRunIgnored:
    case kDMGRunRaw:
      break;
    case kDMGRunADC:
    case kDMGRunZLib:
    case kDMGRunBZip2:
      direct = false;
      break;
    default:
      // A run of a type this reader does not know ends the read.
      return {};
  }
  // The checked table keeps both inside 64 bits and the image.
  return ChunkExtent{.index = it - FRuns.begin(),
                     .start = static_cast<int64_t>(run.first_sector * kSectorSize),
                     .length = static_cast<int64_t>(run.sector_count * kSectorSize),
                     .direct = direct};
}

bool TDMGImageStream::ReadDirect(const ChunkExtent& chunk, int64_t offset, uint8_t* out,
                                 int64_t count) {
  const DMGRun& run = FRuns[static_cast<size_t>(chunk.index)];
  if (run.type != kDMGRunRaw) {
    std::memset(out, 0, static_cast<size_t>(count));
    return true;
  }
  // A raw run refused at open (its stored length is not its sectors') gives no byte.
  if (const auto known = FRunFaults.find(static_cast<size_t>(chunk.index));
      known != FRunFaults.end()) {
    ReportError(known->second.text, known->second.code);
    return false;
  }
  // A raw run shorter in the data fork than on the disk gives no byte of a read that reaches
  // past its stored bytes.
  const auto in_run = static_cast<uint64_t>(offset);
  if (in_run >= run.data_length) return false;
  const uint64_t stored =
      std::min<uint64_t>(static_cast<uint64_t>(count), run.data_length - in_run);
  return ReadDataFork(run.data_offset + in_run, out, stored) &&
         stored == static_cast<uint64_t>(count);
}

std::span<const uint8_t> TDMGImageStream::LoadChunk(int64_t index) {
  const auto i = static_cast<size_t>(index);
  if (!DecodeRun(i)) return {};
  return {ReadBufferPtr(), static_cast<size_t>(FRuns[i].sector_count * kSectorSize)};
}

bool TDMGImageStream::FetchChunk(int64_t index, FetchedChunk& chunk) {
  // A run known not to decode is left to the full path, which tells why without decoding it.
  if (FRunFaults.contains(static_cast<size_t>(index))) return false;
  const DMGRun& run = FRuns[static_cast<size_t>(index)];
  chunk.pattern = run.type;
  switch (run.type) {
    case kDMGRunZLib:
      chunk.kind = kChunkZLib;
      break;
    case kDMGRunBZip2:
      // Without the library the full path reports the run.
      if (!BZip2Available()) return false;
      chunk.kind = kChunkBZip2;
      break;
    case kDMGRunADC:
      chunk.kind = kChunkADC;
      break;
    default:
      return false;
  }
  // The runs the open refused (too large, or storing more than their codec makes of them) are
  // the full path's to report: the stored bytes stay within what 64 MiB grows to at worst. A
  // zlib stream that holds more than the run fails to decode and is taken by the full path,
  // which refuses it.
  const uint64_t wanted = run.sector_count * kSectorSize;
  if (run.sector_count > kMaxDMGRunSectors || run.data_length == 0 ||
      run.data_length > MostDMGRunStoredBytes(run.type, wanted)) {
    return false;
  }
  chunk.stored.resize(static_cast<size_t>(run.data_length));
  return ReadDataFork(run.data_offset, chunk.stored.data(), run.data_length);
}

void TDMGImageStream::ChunkReadRaised(bool /*out_of_memory*/) {
  // Raised inside the cache's read: passed on to the caller, as the reader always let it go.
  FReadRaised = std::current_exception();
}

int32_t TDMGImageStream::ReadImage(void* buffer, int32_t count) {
  if (count <= 0 || FPosition < 0 || FPosition >= FSize || FParts.empty()) return 0;
  const int64_t total = std::min<int64_t>(count, FSize - FPosition);
  const int64_t done = FRunCache.Read(*this, FPosition, static_cast<uint8_t*>(buffer), total);
  // A read that raised moves nothing.
  if (FReadRaised) std::rethrow_exception(std::exchange(FReadRaised, nullptr));
  FPosition += done;
  return static_cast<int32_t>(done);
}

}  // namespace ds
