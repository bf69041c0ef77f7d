#include "images/safeback/SFBImageStream.h"

#include <algorithm>
#include <cstring>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr int32_t kHeadBytes = 512;          // read for the marker search
constexpr uint32_t kFirstMarker = 48;        // first offset the search tries
constexpr uint32_t kLastMarker = 507;        // last offset the search tries
constexpr size_t kFileHeaderBytes = 18;      // "SB" and bytes not interpreted
constexpr size_t kVolumeSectionBytes = 115;  // at kFileHeaderBytes
constexpr int32_t kChunkHeaderBytes = 17;
constexpr int32_t kMaxSegments = 999;
// Chunks between two checkpoints of the walk at first; doubled whenever the list is full.
constexpr int64_t kFirstCheckpointInterval = 64;
// The most checkpoints kept: 32 bytes each.
constexpr size_t kMaxCheckpoints = size_t{1} << 16;

constexpr const char* kInvalidFormatText = "TSFBImageStream.ReadFile(): Invalid file format.";
constexpr const char* kInvalidHandleText =
    "TSFBImageStream.ReadFile(): Invalid handle. Did you forget to open file?";
constexpr const char* kHeadShortText =
    "TSFBImageStream.GetMapOffset(): File header signature cannot be read.";
constexpr const char* kNoSectionText =
    "TSFBImageStream.GetMapOffset(): Section header cannot be read.";
constexpr const char* kSignatureFailedText =
    "TSFBImageStream.ReadFileHeaderSignature(): File header signature verification failed.";
constexpr const char* kVolumeShortText =
    "TSFBImageStream.ReadVolumeSection(): Volume cannot be read.";
constexpr const char* kBadInitText =
    "TSFBImageStream.Create: EXITing with failure, Bad init status = ";

std::string ChunkFaultText(int32_t n) {
  return "TSFBImageStream.ReadChunk(): Chunk cannot be read - " + std::to_string(n) + ".";
}

}  // namespace

std::optional<uint32_t> FindSFBFirstChunk(std::span<const uint8_t> head) {
  for (uint32_t m = kFirstMarker; m <= kLastMarker && m + 4 < head.size(); ++m) {
    const uint8_t after = head[m + 4];
    if (head[m] == 0x77 && head[m - 1] == 0x00 && (after == 0x00 || after == 0xFF)) {
      return m - 13;
    }
  }
  return std::nullopt;
}

const DataStreamClassInfo& TSFBImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TSFBImageStream>(
      "SFBImageStream.TSFBImageStream", "TSFBImageStream", &TFileImageStream::StaticClass());
  return info;
}

TSFBImageStream::~TSFBImageStream() { TSFBImageStream::Clear(); }

void TSFBImageStream::Clear() {
  FbWaitForNextReadState = rsBegin;
  FFirstChunks.clear();
  FCheckpoints.clear();
  FWalkedChunks = 0;
  FDecoded = {};
  FDecodedChunk.reset();
  FChunkBytes = {};
  TFileImageStream::Clear();
}

void TSFBImageStream::SetVolumeInfo(const SFB_VOLUME_HEADER& volume) {
  FbWaitForNextVolumeInfo = volume;
  // A sector size of 0 gives an empty image; the stream keeps a usable block size.
  if (volume.BytesPerSector != 0) FBytesPerSector = volume.BytesPerSector;
  FTotalSectors = volume.SectorCount;
  FSourceDrive.cylinders = volume.Cylinders;
  FSourceDrive.heads = volume.Heads;
}

bool TSFBImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, true, false, nullptr)) {
    return false;
  }
  Clear();
  FFileName = name;
  FbWaitForNextVolumeType = "volume";
  FbWaitForNextVolumeInfo = {};
  FSize = 0;
  FPosition = 0;
  FSegmentFileSizesTotal = -1;
  FFilesCount = 0;

  const std::string ext = ExtensionOfPath(name);
  FSingleFile = AsciiUpperCopy(ext) == ".SFB";
  std::vector<std::string> names;
  if (FSingleFile) {
    names.push_back(name);
  } else {
    // Windows sets may mix the case of their names: one listing finds them all.
    const std::string stem = name.substr(0, name.size() - ext.size());
    const FolderIndex folder(FolderOfPath(name));
    for (int32_t n = 1; n <= kMaxSegments; ++n) {
      const auto found = folder.Find(NameOfPath(fmt::format("{}.{:03d}", stem, n)));
      if (!found) break;
      names.push_back(*found);
    }
  }
  int64_t total = 0;
  for (const std::string& segment_name : names) {
    auto segment = GetSegmentClass()(this, FFilesCount + 1, segment_name);
    if (segment->Open() != 0 || segment->Stream() == nullptr) break;
    total = SaturatingAdd<int64_t>(total, segment->Stream()->Size());
    AddSegment(std::move(segment));
    ++FFilesCount;
  }
  FSegmentFileSizesTotal = total;
  FFirstChunks.assign(static_cast<size_t>(FFilesCount), -1);

  uint32_t status = 0;
  std::optional<int64_t> first;
  if (FFilesCount == 0) {
    status = kErrorInvalidHandle;
  } else {
    first = OpenSegment(0, false);
    if (!first) status = kErrorBadFormat;
  }
  if (status != 0) {
    // This reader's lines go to the trace only, never to the error report.
    return FinishOpen(OpenFailed(status, {}, kInvalidFormatText, LineTo::kTrace), kBadInitText, {});
  }
  uint8_t volume[kVolumeSectionBytes] = {};
  // Inside the 512 bytes searched: only a failing file comes back short.
  if (ReadSegment(0, kFileHeaderBytes, volume, sizeof volume) <
      static_cast<int32_t>(sizeof volume)) {
    ReportError(kVolumeShortText, kErrorHandleEof);
  }
  ByteReader r(volume, sizeof volume);
  SetVolumeInfo(SFB_VOLUME_HEADER{.BytesPerSector = r.LE16(0),
                                  .Cylinders = r.LE16(2),
                                  .Heads = r.LE16(4),
                                  .Tracks = r.LE16(6),
                                  .SectorCount = r.LE32(8)});
  FSize = int64_t{FbWaitForNextVolumeInfo.BytesPerSector} * FbWaitForNextVolumeInfo.SectorCount;
  FCheckpoints.push_back(Cursor{.segment = 0, .offset = *first});
  FCheckpointEvery = kFirstCheckpointInterval;
  FbWaitForNextReadState = rsData;
  return FinishOpen(0, kBadInitText, {});
}

// Reads what the segment holds up to count bytes: a short count is an answer here (the last
// chunk header of a segment, the data area at the end of a file), not a failure as in
// ReadExactAt.
int32_t TSFBImageStream::ReadSegment(int32_t index, int64_t offset, void* buffer, int32_t count) {
  TFileImageSegment* segment = FSegmentList.GetSegment(index);
  if (segment->Open() != 0 || segment->Stream() == nullptr) return 0;
  return static_cast<int32_t>(segment->Stream()->ReadUpToAt(offset, buffer, count));
}

std::optional<int64_t> TSFBImageStream::OpenSegment(int32_t index, bool report) {
  TFileImageSegment* segment = FSegmentList.GetSegment(index);
  if (segment->Open() != 0 || segment->Stream() == nullptr) {
    if (report) ReportError(kInvalidFormatText, kErrorInvalidHandle);
    return std::nullopt;
  }
  int64_t& first = FFirstChunks[static_cast<size_t>(index)];
  if (first >= 0) return first;
  uint8_t head[kHeadBytes];
  if (const int32_t got = ReadSegment(index, 0, head, kHeadBytes); got < kHeadBytes) {
    ReportError(kHeadShortText, kErrorBadFormat);
    if (report) ReportError(kInvalidFormatText, kErrorBadFormat);
    if (!report) {
      OpenFailed(kErrorBadFormat, fmt::format("segment {} holds {} bytes, below the {}-byte head",
                                              index + 1, got, kHeadBytes));
    }
    return std::nullopt;
  }
  const std::optional<uint32_t> found = FindSFBFirstChunk(head);
  if (!found) {
    ReportError(kNoSectionText, kErrorBadFormat);
    if (report) ReportError(kInvalidFormatText, kErrorBadFormat);
    if (!report) {
      OpenFailed(kErrorBadFormat,
                 fmt::format("segment {} has no chunk marker between offsets {} and {}", index + 1,
                             kFirstMarker, kLastMarker));
    }
    return std::nullopt;
  }
  // A wrong signature is reported, and the segment is read all the same.
  if (head[0] != 'S' || head[1] != 'B') ReportError(kSignatureFailedText, kErrorBadFormat);
  first = *found;
  return first;
}

void TSFBImageStream::AddCheckpoint(const Cursor& cursor) {
  if (cursor.ordinal <= FWalkedChunks) return;
  FWalkedChunks = cursor.ordinal;
  if (cursor.ordinal % FCheckpointEvery != 0) return;
  if (FCheckpoints.size() >= kMaxCheckpoints) {
    // Thin the list to every other checkpoint: memory stays bounded, walks grow twice as long.
    size_t kept = 1;
    for (size_t i = 2; i < FCheckpoints.size(); i += 2) FCheckpoints[kept++] = FCheckpoints[i];
    FCheckpoints.resize(kept);
    FCheckpointEvery *= 2;
  }
  FCheckpoints.push_back(cursor);
}

std::optional<TSFBImageStream::Chunk> TSFBImageStream::FindChunk(int64_t position) {
  // The last checkpoint at or before the position: every chunk before it ends at or before
  // the position, so a walk from the start would skip them all.
  auto it = std::upper_bound(FCheckpoints.begin(), FCheckpoints.end(), position,
                             [](int64_t pos, const Cursor& c) { return pos < c.image_offset; });
  if (it == FCheckpoints.begin()) return std::nullopt;
  Cursor cursor = *(it - 1);
  const int64_t sector_size = FbWaitForNextVolumeInfo.BytesPerSector;
  const auto next_segment = [&]() -> bool {
    ++cursor.segment;
    if (cursor.segment >= FFilesCount) return false;  // the position lies past the data
    const std::optional<int64_t> first = OpenSegment(cursor.segment, true);
    if (!first) return false;
    cursor.offset = *first;
    return true;
  };
  for (;;) {
    uint8_t header[kChunkHeaderBytes];
    if (ReadSegment(cursor.segment, cursor.offset, header, kChunkHeaderBytes) < kChunkHeaderBytes) {
      if (!next_segment()) return std::nullopt;
      continue;
    }
    ByteReader r(header, sizeof header);
    const uint16_t sectors = r.LE16(13);
    const uint16_t data_bytes = r.LE16(15);
    if (sectors == 0 || data_bytes == 0) ReportError(ChunkFaultText(1), kErrorBadFormat);
    const int64_t after = cursor.image_offset + sectors * sector_size;
    if (after <= position) {
      const int64_t next = cursor.offset + kChunkHeaderBytes + sectors + data_bytes;
      TFileImageSegment* segment = FSegmentList.GetSegment(cursor.segment);
      const int64_t file_size = segment->Stream() != nullptr ? segment->Stream()->Size() : 0;
      cursor.image_offset = after;
      ++cursor.ordinal;
      if (next >= file_size) {
        if (!next_segment()) return std::nullopt;
      } else {
        cursor.offset = next;
      }
      AddCheckpoint(cursor);
      continue;
    }
    if (after > FSize) {
      // A chunk reaching past the image is not used; the walk goes on in the next segment.
      cursor.image_offset = after;
      ++cursor.ordinal;
      if (!next_segment()) return std::nullopt;
      continue;
    }
    return Chunk{.segment = cursor.segment,
                 .offset = cursor.offset,
                 .image_start = cursor.image_offset,
                 .sectors = sectors,
                 .data_bytes = data_bytes};
  }
}

bool TSFBImageStream::DecodeChunk(const Chunk& chunk, int64_t position) {
  FDecodedChunk.reset();
  FDecoded.clear();
  if (chunk.sectors > kSFBMaxChunkSectors) {
    ReportError(ChunkFaultText(2), kErrorBadFormat);
    return false;
  }
  const size_t sector_size = FbWaitForNextVolumeInfo.BytesPerSector;
  const size_t wanted = size_t{chunk.sectors} + chunk.data_bytes;
  FChunkBytes.resize(wanted);
  const int32_t got = ReadSegment(chunk.segment, chunk.offset + kChunkHeaderBytes,
                                  FChunkBytes.data(), static_cast<int32_t>(wanted));
  if (got < chunk.sectors) {
    ReportError(ChunkFaultText(2), kErrorHandleEof);
    return false;
  }
  const std::span<const uint8_t> map(FChunkBytes.data(), chunk.sectors);
  // The map says how much of the data area its sectors take; a header that stores another
  // count belongs with another map (a map byte or a count that is not what was written), and
  // decoding it would shift every sector after the fault.
  size_t taken_by_map = 0;
  for (const uint8_t kind : map) taken_by_map += kind == 0x00 ? sector_size : kind == 0xFF;
  if (taken_by_map != chunk.data_bytes) {
    ReportError(
        fmt::format("TSFBImageStream.ReadChunk(): the chunk at offset {} of segment {} "
                    "stores {} data bytes, its map of {} sectors takes {}; it is not read",
                    chunk.offset, chunk.segment + 1, chunk.data_bytes, chunk.sectors, taken_by_map),
        kErrorInvalidData);
    return false;
  }
  // The data area ends at its announced size or at the end of the file, whichever is first.
  const std::span<const uint8_t> data(
      FChunkBytes.data() + chunk.sectors,
      std::min<size_t>(chunk.data_bytes, static_cast<size_t>(got) - chunk.sectors));
  FDecoded.reserve(map.size() * sector_size);
  size_t taken = 0;
  for (const uint8_t kind : map) {
    if (kind == 0x00) {
      if (data.size() - taken < sector_size) {
        ReportError(ChunkFaultText(4), kErrorHandleEof);
        break;
      }
      FDecoded.insert(FDecoded.end(), data.begin() + static_cast<ptrdiff_t>(taken),
                      data.begin() + static_cast<ptrdiff_t>(taken + sector_size));
      taken += sector_size;
    } else if (kind == 0xFF) {
      if (taken >= data.size()) {
        ReportError(ChunkFaultText(5), kErrorHandleEof);
        break;
      }
      FDecoded.insert(FDecoded.end(), sector_size, data[taken++]);
    } else {
      FDecoded.insert(FDecoded.end(), sector_size, 0);
    }
  }
  FDecodedChunk = chunk;
  return position - chunk.image_start < static_cast<int64_t>(FDecoded.size());
}

int32_t TSFBImageStream::ReadImage(void* buffer, int32_t count) {
  if (FbWaitForNextReadState != rsData) {
    ReportError(kInvalidHandleText, kErrorInvalidHandle);
    return 0;
  }
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t delivered = 0;
  while (delivered < count && FPosition < FSize) {
    const bool cached =
        FDecodedChunk && FPosition >= FDecodedChunk->image_start &&
        FPosition - FDecodedChunk->image_start < static_cast<int64_t>(FDecoded.size());
    if (!cached) {
      const std::optional<Chunk> chunk = FindChunk(FPosition);
      if (!chunk || !DecodeChunk(*chunk, FPosition)) break;
    }
    const int64_t start = FPosition - FDecodedChunk->image_start;
    const int64_t available = static_cast<int64_t>(FDecoded.size()) - start;
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>({available, count - delivered, FSize - FPosition}));
    std::memcpy(out + delivered, FDecoded.data() + start, static_cast<size_t>(n));
    delivered += n;
    FPosition += n;
  }
  return delivered;
}

}  // namespace ds
