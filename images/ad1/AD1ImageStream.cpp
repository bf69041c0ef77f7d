#include "images/ad1/AD1ImageStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/datastreams/PageStream.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/text/AnsiCodePage.h"
#include "foundation/text/Format.h"
#include "images/ad1/AD1ByteReader.h"
#include "images/ad1/AD1Items.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr int32_t kSegmentHeaderBytes = 512;
constexpr int32_t kImageHeaderBytes = 48;
// The longest file-system name read, in bytes: the field is a label, not data.
constexpr uint32_t kMaxFileSystemNameBytes = 65536;
// The page stream the tree is read through: 32 pages of 4,096 bytes.
constexpr int32_t kTreePages = 32;
constexpr int32_t kTreePageSize = 4096;
// The directory attribute folders get.
constexpr int64_t kDirectoryAttribute = 0x10;

constexpr const char* kProgressText = "Reading AD1 filesystem...";
constexpr const char* kAttributesException =
    "TAD1ImageStream.ReadFileSystemAttributes(): Exception raised.";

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

// A file field's offset as a stream position: past INT64_MAX it turns negative, which
// ReadExactAt refuses.
int64_t FieldPosition(uint64_t offset) { return static_cast<int64_t>(offset); }

void Exclude(TDataEntry& entry, std::initializer_list<TDataStatus> bits) {
  TDataStatuses status = entry.Status();
  for (const TDataStatus s : bits) status.Exclude(s);
  entry.SetStatus(status);
}

void Include(TDataEntry& entry, std::initializer_list<TDataStatus> bits) {
  TDataStatuses status = entry.Status();
  for (const TDataStatus s : bits) status.Include(s);
  entry.SetStatus(status);
}

// Moves entry beside its parent, renamed parent + "~" + name. An entry under top (the entry
// the image's items were read under) keeps its place: nothing leaves the image's tree.
void MoveBesideParent(TDataEntry& entry, TDataEntry* top) {
  auto* parent = entry.DataParent();
  if (parent == nullptr) return;
  entry.SetEntryNameUTF8(parent->EntryName() + "~" + entry.EntryName());
  if (parent != top) entry.SetParent(parent->Parent());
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
  FSize = 0;
  FPosition = 0;
  FSegmentOffsets.clear();
  Clear();
  // This reader never reported a failed open, so it passes no line: the status and the
  // reason are kept, and the reason goes to the trace.
  if (!FinishOpen(BuildSegmentTable(name), {})) {
    FSegmentOffsets.clear();
    FSize = 0;
    return false;
  }
  ReadImageHeader();
  ReadFileSystemAttributes();
  return true;
}

uint32_t TAD1ImageStream::BuildSegmentTable(const std::string& name) {
  const std::string ext = ExtensionOfPath(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  const FolderIndex folder(FolderOfPath(name));
  uint32_t count = 1;
  int64_t total = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    // Segment 1 is the file named; the others are found in any letter case.
    const std::string wanted = NameOfPath(stem + ".AD" + std::to_string(i));
    std::optional<std::string> path =
        i == 1 ? std::optional<std::string>(name) : folder.Find(wanted);
    if (!path) {
      return OpenFailed(kErrorFileNotFound,
                        fmt::format("segment {} of {} (\"{}\") is not in the folder of segment 1",
                                    i, count, wanted));
    }
    auto segment = GetSegmentClass()(this, static_cast<int32_t>(i), *path);
    const uint32_t code = segment->Open();
    if (code != 0 || segment->Stream() == nullptr) {
      return OpenFailed(
          code == kErrorFileNotFound || code == 0 ? kErrorFileNotFound : code,
          fmt::format("segment {} (\"{}\") cannot be opened{}{}", i, NameOfPath(*path),
                      segment->OpenFailure().empty() ? "" : ": ", segment->OpenFailure()));
    }
    TStream& file = *segment->Stream();
    const int64_t file_size = file.Size();
    uint8_t bytes[kSegmentHeaderBytes] = {};
    if (file_size <= 0 || !file.ReadExactAt(0, bytes, kSegmentHeaderBytes)) {
      return OpenFailed(kErrorBadFormat,
                        fmt::format("segment {} holds {} bytes, below the {}-byte header", i,
                                    file_size, kSegmentHeaderBytes));
    }
    const std::optional<SegmentHeader> header = DecodeSegmentHeader(bytes);
    if (!header) {
      return OpenFailed(kErrorBadFormat,
                        fmt::format("segment {} signature is not \"ADSEGMENTEDFILE\"", i));
    }
    if (header->number != i) {
      return OpenFailed(kErrorBadFormat,
                        fmt::format("segment {} gives segment number {}", i, header->number));
    }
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
  FAttributesOffset = 0;
  FFileSystemName.clear();
  uint8_t header[kImageHeaderBytes];
  if (ReadExactAt(0, header, kImageHeaderBytes)) {
    ByteReader r(header, sizeof header);
    FAttributesOffset = r.LE64(28);
    FRootObjectOffset = r.LE64(36);
    // The name is cut to the stream; one that cannot be read whole is left empty.
    const uint32_t length = std::min<uint32_t>(r.LE32(44), kMaxFileSystemNameBytes);
    std::vector<char> name(static_cast<size_t>(
        std::min<int64_t>(length, std::max<int64_t>(FSize - kImageHeaderBytes, 0))));
    if (ReadExactAt(kImageHeaderBytes, name.data(), name.size())) {
      for (const char c : name) {
        if (c != 0) FFileSystemName += c;
      }
    }
  }
  SetPosition(0);
}

int32_t TAD1ImageStream::ReadImage(void* buffer, int32_t count) {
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
    const auto got = static_cast<int32_t>(
        segment->Stream()->ReadUpToAt(s.offset + (FPosition - s.StartPos), out + delivered, n));
    delivered += got;
    FPosition += got;
    if (got < n) break;
    ++k;
  }
  return delivered;
}

void TAD1ImageStream::ReadFileSystemAttributes() {
  if (FAttributesOffset < static_cast<uint64_t>(kImageHeaderBytes) ||
      FAttributesOffset > static_cast<uint64_t>(FSize)) {
    return;
  }
  const int64_t saved = FPosition;
  try {
    std::unordered_set<uint64_t> visited;
    uint64_t offset = FAttributesOffset;
    uint8_t record[kAD1AttributeHeaderBytes];
    while (offset != 0 && visited.insert(offset).second &&
           ReadExactAt(FieldPosition(offset), record, kAD1AttributeHeaderBytes)) {
      offset = DecodeAD1AttributeHeader(record)->next;
    }
  } catch (const std::bad_alloc&) {
    ReportError(kAttributesException, kErrorNotEnoughMemory);
  } catch (const std::exception&) {
    ReportError(kAttributesException, kErrorInvalidData);
  }
  FPosition = saved;
}

void TAD1ImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                            TPAC* progress) {
  if (out_list == nullptr || FRootObjectOffset == 0 ||
      FRootObjectOffset > static_cast<uint64_t>(FSize)) {
    return;
  }
  if (progress != nullptr) progress->Initialize(FSize, kProgressText);
  const int64_t saved = FPosition;
  // The passes below concern this image's entries only: a list may hold others before them.
  const int32_t first = out_list->Count();
  auto pages = CreateDataStream<TPageStream>(this, false, kTreePages, kTreePageSize);
  ReadItems(*pages, a_parent, *out_list, progress);
  pages.reset();
  FPosition = saved;
  if (out_list->Count() == 0) return;
  TDataInfo* parent_info = a_parent != nullptr ? a_parent->DataInfo() : nullptr;
  for (int32_t i = first; i < out_list->Count(); ++i) {
    TDataEntry* entry = (*out_list)[i];
    if (entry->DataInfo() != nullptr) entry->DataInfo()->SetParentInfo(parent_info);
    // A file of no status of its own inside a container that is not a folder goes beside it.
    TDataEntry* container = entry->DataParent();
    if (entry->Status().Bits() == 0 && container != nullptr && container != a_parent &&
        container->IsContainer() && !container->IsDirectory()) {
      MoveBesideParent(*entry, a_parent);
      Include(*container, {dstTempStatusFlag});
    }
  }
  for (int32_t i = first; i < out_list->Count(); ++i) {
    TDataEntry* entry = (*out_list)[i];
    if (entry->IsContainer() && entry->Status().Contains(dstTempStatusFlag)) {
      Exclude(*entry, {dstContainer, dstTempStatusFlag});
    }
  }
  out_list->ApplyTZBiases(progress);
}

void TAD1ImageStream::ReadItems(TStream& pages, TDataEntry* a_parent, TListOfEntries& out_list,
                                TPAC* progress) {
  // The levels still being read, innermost last: a level's next item, the parent of its
  // items and its depth. A stack of our own, so that no file decides how deep this
  // function's frames go; an item met before ends its level, so a loop in the sibling or
  // child offsets ends too.
  struct Level {
    uint64_t offset;
    TDataEntry* parent;
    int32_t depth;
  };
  std::vector<Level> levels{{FRootObjectOffset, a_parent, 1}};
  std::unordered_set<uint64_t> visited;
  std::string name;
  int64_t items = 0;
  while (!levels.empty()) {
    const Level level = levels.back();
    uint8_t bytes[kAD1ItemHeaderBytes];
    if (level.offset == 0 || !visited.insert(level.offset).second ||
        !pages.ReadExactAt(FieldPosition(level.offset), bytes, kAD1ItemHeaderBytes)) {
      levels.pop_back();
      continue;
    }
    const std::optional<AD1ItemHeader> h = DecodeAD1ItemHeader(bytes);
    if (!h) {
      levels.pop_back();
      continue;
    }
    levels.back().offset = h->next;
    name.resize(h->name_length);
    TDataEntry* entry = nullptr;
    // An item whose name cannot be read whole makes no entry; its level goes on.
    if (pages.ReadExactAt(FieldPosition(level.offset + kAD1ItemHeaderBytes), name.data(),
                          name.size())) {
      auto made = NewEntry<TActualEntry>();
      entry = made.get();
      TDataStatuses status;
      if ((h->type & kAD1TypeFolder) != 0) status.Include(dstFolder);
      if ((h->type & kAD1TypeDeleted) != 0) status.Include(dstDeleted);
      if ((h->type & kAD1TypeContainer) != 0 && !status.Contains(dstFolder)) {
        status.Include(dstContainer);
      }
      entry->SetStatus(status);
      const auto size = static_cast<int64_t>(std::min<uint64_t>(h->size, INT64_MAX));
      entry->SetLogicalSize(size);
      entry->SetPhysicalSize(size);
      if (level.parent != nullptr) entry->SetParent(level.parent);
      entry->SetRecordLocation(static_cast<int64_t>(level.offset));
      entry->SetAttributes(0);
      if (h->attributes != 0) ApplyAttributes(pages, h->attributes, *entry);
      if ((h->type & kAD1TypeContainer) != 0 && !entry->IsDirectory()) {
        Include(*entry, {dstFolder, dstContainer});
      }
      if (entry->IsDirectory()) entry->SetAttributes(entry->Attributes() | kDirectoryAttribute);
      entry->SetEntryNameUTF8(name);
      if (entry->IsCarved()) {
        Exclude(*entry, {dstLostFile});
        MoveBesideParent(*entry, a_parent);
      }
      if (entry->IsSystem() && entry->IsDirectory() &&
          AsciiLowerCopy(entry->EntryName()) == "[root]") {
        Exclude(*entry, {dstSystemFile});
      }
      if (h->chunk_table != 0) AttachContents(pages, h->chunk_table, *entry);
      out_list.Add(made.release());
    }
    if (progress != nullptr && ++items % kAD1ProgressStep == 0) {
      if (h->next != 0 && progress->CurrentPosition() < static_cast<int64_t>(h->next) &&
          h->next <= static_cast<uint64_t>(FSize)) {
        progress->SetCurrentPosition(static_cast<int64_t>(h->next));
      }
      if (!progress->IsRunning()) return;
    }
    if (entry != nullptr && h->child != 0 && h->child < static_cast<uint64_t>(FSize) &&
        level.depth < kAD1MaxTreeDepth) {
      levels.push_back({h->child, entry, level.depth + 1});
    }
  }
}

void TAD1ImageStream::ApplyAttributes(TStream& pages, uint64_t offset, TDataEntry& entry) {
  if (offset > static_cast<uint64_t>(FSize)) return;
  try {
    std::unordered_set<uint64_t> visited;
    uint8_t record[kAD1AttributeHeaderBytes];
    std::string value;
    while (offset != 0 && visited.insert(offset).second &&
           pages.ReadExactAt(FieldPosition(offset), record, kAD1AttributeHeaderBytes)) {
      const AD1AttributeHeader a = *DecodeAD1AttributeHeader(record);
      if (IsAppliedAD1Attribute(a)) {
        value.resize(a.value_length);
        // A value that does not arrive whole counts as empty.
        if (pages.ReadExactAt(FieldPosition(offset + kAD1AttributeHeaderBytes), value.data(),
                              value.size())) {
          ApplyAD1Attribute(entry, a.category, a.key, AnsiToUtf8(value));
        }
      }
      offset = a.next;
    }
  } catch (const std::exception& e) {
    LogDataStreamError(std::string("AD1 attributes of an item not applied: ") + e.what(),
                       kErrorInvalidData);
  }
}

void TAD1ImageStream::AttachContents(TStream& pages, uint64_t offset, TDataEntry& entry) {
  uint8_t word[8];
  if (offset >= static_cast<uint64_t>(FSize) || !pages.ReadExactAt(FieldPosition(offset), word, 8))
    return;
  const uint64_t count = ByteReader(word, 8).LE64(0);
  if (count == 0) return;
  auto info = std::make_unique<TAD1ByteInfo>();
  info->SetDecompressedSize(entry.LogicalSize());
  // The offsets are read one by one, never sized by the count: each must lie beyond the one
  // before, a chunk's start inside the stream and the last chunk's end at most at its end,
  // so the table ends where the file stops being one.
  int64_t previous = -1;
  for (uint64_t k = 0; k <= count; ++k) {
    if (!pages.ReadExactAt(FieldPosition(offset + 8 + 8 * k), word, 8)) break;
    const uint64_t at = ByteReader(word, 8).LE64(0);
    const bool end = k == count;
    if (at > static_cast<uint64_t>(FSize) || (!end && at == static_cast<uint64_t>(FSize)) ||
        static_cast<int64_t>(at) <= previous) {
      break;
    }
    if (previous >= 0) info->RunInfo()->Add(previous, static_cast<int64_t>(at) - previous + 1);
    previous = static_cast<int64_t>(at);
  }
  // A new entry: it has no data info to replace. The entry owns the info from now on.
  entry.SetDataInfo(info.release());
}

}  // namespace ds
