#include "images/ad1/AD1ImageStream.h"

#include <algorithm>
#include <cstring>

#include "foundation/streams/ByteReader.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr int32_t kSegmentHeaderBytes = 512;
constexpr int32_t kImageHeaderBytes = 48;
// The longest file-system name read, in bytes: the field is a label, not data.
constexpr uint32_t kMaxFileSystemNameBytes = 65536;

struct SegmentHeader {
  uint32_t number = 0;
  uint32_t count = 0;
  uint64_t data_size = 0;
  uint64_t data_offset = 0;
};

// The header of a segment file; nullopt when it is not one.
std::optional<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  const std::string_view signature = r.Text(0, 16);
  if (!r.ok()) return std::nullopt;
  const std::string_view text = signature.substr(0, signature.find('\0'));
  if (AsciiUpperCopy(text) != "ADSEGMENTEDFILE") return std::nullopt;
  SegmentHeader h{.number = r.LE32(24),
                  .count = r.LE32(28),
                  .data_size = r.LE64(32),
                  .data_offset = r.LE64(40)};
  if (!r.ok()) return std::nullopt;
  return h;
}

}  // namespace

const DataStreamClassInfo& TAD1ImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TAD1ImageStream>(
      "AD1ImageStream.TAD1ImageStream", "TAD1ImageStream", &TFileImageStream::StaticClass());
  return info;
}

TAD1ImageStream::TAD1ImageStream() { FIsLogical = true; }

bool TAD1ImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info,
                                        fast_mount, std::move(progress))) {
    return false;
  }
  if (AsciiUpperCopy(ExtensionOfPath(name)) != ".AD1") return false;
  FSegmentFileSizesTotal = -1;
  FBadBlockCurrentOffset = 0;
  FInitStatus = BuildSegmentTable(name);
  if (FInitStatus != 0) {
    FSegmentOffsets.clear();
    FSize = 0;
    return false;
  }
  ReadImageHeader();
  return true;
}

uint32_t TAD1ImageStream::BuildSegmentTable(const std::string& name) {
  FSize = 0;
  FPosition = 0;
  FSegmentOffsets.clear();
  Clear();
  const std::string ext = ExtensionOfPath(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  const FolderIndex folder(FolderOfPath(name));
  uint32_t count = 1;
  int64_t total = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    // Segment 1 is the file named; the others are found in any letter case.
    std::optional<std::string> path =
        i == 1 ? std::optional<std::string>(name)
               : folder.Find(NameOfPath(stem + ".AD" + std::to_string(i)));
    if (!path) return kErrorFileNotFound;
    auto segment = GetSegmentClass()(this, static_cast<int32_t>(i), *path);
    const uint32_t code = segment->Open();
    if (code != 0 || segment->Stream() == nullptr) {
      return code == kErrorFileNotFound || code == 0 ? kErrorFileNotFound : code;
    }
    TStream& file = *segment->Stream();
    const int64_t file_size = file.Size();
    uint8_t bytes[kSegmentHeaderBytes] = {};
    file.SetPosition(0);
    if (file_size <= 0 || file.Read(bytes, kSegmentHeaderBytes) != kSegmentHeaderBytes) {
      return kErrorBadFormat;
    }
    const std::optional<SegmentHeader> header = DecodeSegmentHeader(bytes);
    if (!header || header->number != i) return kErrorBadFormat;
    if (i == 1) {
      count = header->count;
      // A set of no segments, or of implausibly many, has no data.
      if (count == 0 || count >= kAD1SegmentLimit) return 0;
    }
    TSegmentOffset entry{.segnumber = i};
    if (header->data_offset < static_cast<uint64_t>(file_size)) {
      entry.offset = static_cast<int64_t>(header->data_offset);
      entry.size = static_cast<int64_t>(
          std::min<uint64_t>(header->data_size, static_cast<uint64_t>(file_size - entry.offset)));
    } else {
      entry.offset = file_size;
    }
    entry.StartPos = total;
    entry.EndPos = total + entry.size - 1;
    total += entry.size;
    FSegmentOffsets.push_back(entry);
    AddSegment(std::move(segment));
  }
  FFilesCount = static_cast<int32_t>(FSegmentOffsets.size());
  FSize = total;
  FSegmentFileSizesTotal = total;
  return 0;
}

void TAD1ImageStream::ReadImageHeader() {
  FRootObjectOffset = 0;
  FFileSystemName.clear();
  uint8_t header[kImageHeaderBytes];
  SetPosition(0);
  if (Read(header, kImageHeaderBytes) != kImageHeaderBytes) return;
  ByteReader r(header, sizeof header);
  FRootObjectOffset = r.LE64(36);
  const uint32_t length = std::min<uint32_t>(r.LE32(44), kMaxFileSystemNameBytes);
  std::vector<char> name(
      std::min<int64_t>(length, std::max<int64_t>(FSize - kImageHeaderBytes, 0)));
  const int32_t got = Read(name.data(), static_cast<int32_t>(name.size()));
  for (int32_t i = 0; i < got; ++i) {
    if (name[static_cast<size_t>(i)] != 0) FFileSystemName += name[static_cast<size_t>(i)];
  }
  SetPosition(0);
}

int32_t TAD1ImageStream::Read(void* buffer, int32_t count) {
  if (FSegmentOffsets.empty() || count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  int32_t delivered = 0;
  // The segment holding the position: the last one starting at or before it that is not empty.
  auto it = std::upper_bound(FSegmentOffsets.begin(), FSegmentOffsets.end(), FPosition,
                             [](int64_t pos, const TSegmentOffset& s) { return pos < s.StartPos; });
  size_t k = static_cast<size_t>(it - FSegmentOffsets.begin()) - 1;
  while (delivered < wanted && k < FSegmentOffsets.size()) {
    const TSegmentOffset& s = FSegmentOffsets[k];
    if (FPosition > s.EndPos) {
      ++k;
      continue;
    }
    TFileImageSegment* segment = FSegmentList.GetSegment(static_cast<int32_t>(k));
    if (segment->Open() != 0 || segment->Stream() == nullptr) break;
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>(wanted - delivered, s.EndPos - FPosition + 1));
    segment->Stream()->SetPosition(s.offset + (FPosition - s.StartPos));
    const int32_t got = std::max(segment->Stream()->Read(out + delivered, n), 0);
    delivered += got;
    FPosition += got;
    if (got < n) break;
    ++k;
  }
  return delivered;
}

}  // namespace ds
