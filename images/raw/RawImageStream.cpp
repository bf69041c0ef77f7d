#include "images/raw/RawImageStream.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "foundation/text/UtilsStrings.h"
#include "images/core/SegmentFiles.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// The largest segment number a name may carry.
constexpr int32_t kMaxSegmentNumber = 999999999;

// The number after the dot of an extension (".001" gives 1); nullopt when it is not one.
std::optional<int32_t> ExtensionNumber(const std::string& ext) {
  if (ext.size() < 2 || ext.size() > 10) return std::nullopt;
  int32_t value = 0;
  for (size_t i = 1; i < ext.size(); ++i) {
    if (ext[i] < '0' || ext[i] > '9') return std::nullopt;
    value = value * 10 + (ext[i] - '0');
  }
  return value;
}

// Blanks and control characters at either end.
std::string TrimControls(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// True when path names something other than a folder (a name in any case).
std::optional<std::string> ExistingFile(const std::string& path) {
  auto found = FindFileNoCase(path);
  if (!found) return std::nullopt;
  const auto status = PathStatus(*found, true);
  if (!status || status->kind == FileKind::kDirectory) return std::nullopt;
  return found;
}

std::string ReplaceChar(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// The most names one line of the log quotes; the rest are counted.
constexpr size_t kMaxNamesQuoted = 10;

// "\"a\"", "\"a\", \"b\"" ... up to kMaxNamesQuoted names, then "and 19990 more".
std::string NamesText(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < kMaxNamesQuoted; ++i) {
    text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", names[i]);
  }
  if (names.size() > kMaxNamesQuoted) {
    text += fmt::format(" and {} more", names.size() - kMaxNamesQuoted);
  }
  return text;
}

constexpr const char* kBadInitText =
    "TRawImageStream.Create: EXITing with failure, Bad init status = ";
constexpr const char* kReadFailedText =
    "TRawImageStream.ReadFromFile: ReadFile failed. EXITing with failure, status = ";

}  // namespace

const DataStreamClassInfo& TRawImageStream::StaticClass() {
  static const DataStreamClassInfo info =
      MakeDataStreamClassInfo<TRawImageStream>("RawImageStream.TRawImageStream", "TRawImageStream",
                                               &TSegmentedFileImageStream::StaticClass());
  return info;
}

TFileImageSegmentClass TRawImageStream::GetSegmentClass() {
  return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
    return std::make_unique<TRawFileImageSegment>(owner, number, name);
  };
}

TRawFileImageSegment* TRawImageStream::RawSegment(int32_t index) const {
  return static_cast<TRawFileImageSegment*>(FSegmentList.GetSegment(index));
}

int32_t TRawImageStream::GetSegmentDigitCount(const std::string& file_name) {
  const std::string ext = ExtensionOfPath(file_name);
  if (ext.size() < 3) return 0;
  return ExtensionNumber(ext) ? static_cast<int32_t>(ext.size() - 1) : 0;
}

std::string TRawImageStream::GetSegmentExtension(const std::string& base_name, int32_t number,
                                                 int32_t digits) {
  const std::string ext = ExtensionOfPath(base_name);
  const std::string stem = base_name.substr(0, base_name.size() - ext.size());
  return stem + (digits == 0 ? fmt::format(".{}", number) : fmt::format(".{:0{}}", number, digits));
}

bool TRawImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TSegmentedFileImageStream::Open2(name, p_device_info, read_only, true, false, nullptr)) {
    return false;
  }
  FindSegments();
  if (!read_only) {
    FSize = 0;
    return FinishOpen(0, kBadInitText, {});
  }
  FSize = MeasureSegments();
  if (FSegmentList.Count() == 0) {
    // No piece at all: the status says so, without a line, and Open2 itself succeeds, as its
    // callers have always seen it.
    FinishOpen(kErrorFileNotFound, {}, {});
    return true;
  }
  const uint32_t status = FSegmentList.First()->Open();
  FSegmentFileSizesTotal = FSize;
  // The line goes to the trace only, never to the error report, and a failing open of a raw
  // image has no format reason: the status is the system's own.
  return FinishOpen(status, kBadInitText, {});
}

std::optional<std::vector<std::string>> TRawImageStream::ListedPieces(const std::string& list) {
  const auto status = PathStatus(list, true);
  if (!status || status->kind != FileKind::kRegular || status->size > kMaxRawListFileSize) {
    return std::nullopt;
  }
  std::string error;
  const std::optional<std::vector<std::string>> lines = LoadTextFile(list, error);
  if (!lines) return std::nullopt;
  // A list is written as text and holds no NUL; a disk nearly always does, even one whose
  // start looks like text (a CD image begins with zeros, its text files lie among them).
  for (const std::string& line : *lines) {
    if (line.find('\0') != std::string::npos) return std::nullopt;
  }
  const std::string folder = FolderOfPath(list);
  // Each folder the names lead to is listed once, when a name in it is first not found as
  // spelled: a list of thousands of lines costs one listing, not one per line.
  std::unordered_map<std::string, FolderIndex> folders;
  const auto find = [&folders](const std::string& path) -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    if (PathStatus(path, true)) return path;
    const std::string name = NameOfPath(path);
    if (name.empty()) return std::nullopt;
    const std::string in = FolderOfPath(path);
    auto it = folders.find(in);
    if (it == folders.end()) it = folders.emplace(in, FolderIndex(in)).first;
    return it->second.Find(name);
  };
  std::vector<std::string> pieces, missing, refused;
  for (const std::string& line : *lines) {
    const std::string name = TrimControls(line);
    if (name.size() <= 1 || name[0] == ';' || name[0] == '#') continue;
    // Relative to the list's folder, or absolute; written on Windows, with backslashes.
    std::optional<std::string> found;
    for (const std::string& spelled : {name, ReplaceChar(name, '\\', '/')}) {
      if (found) break;
      found = find(spelled.starts_with('/') ? spelled : JoinPath(folder, spelled));
    }
    if (!found) {
      missing.push_back(name);
      continue;
    }
    // What cannot be a piece: a folder, anything but a file or a disk, the list itself.
    const auto kind = PathStatus(*found, true);
    std::error_code ec;
    if (!kind || (kind->kind != FileKind::kRegular && kind->kind != FileKind::kBlockDevice) ||
        std::filesystem::equivalent(*found, list, ec)) {
      refused.push_back(name);
      continue;
    }
    pieces.push_back(*found);
  }
  // One line for each kind of name left out, however many there are.
  if (!missing.empty()) {
    LogDataStreamError(fmt::format("The list \"{}\" names {}, which {} not exist.", list,
                                   NamesText(missing), missing.size() == 1 ? "does" : "do"),
                       kErrorFileNotFound);
  }
  if (!refused.empty()) {
    LogDataStreamError(
        fmt::format("The list \"{}\" names {}, which cannot be {} of the image.", list,
                    NamesText(refused), refused.size() == 1 ? "a piece" : "pieces"),
        kErrorInvalidData);
  }
  // A text file that names no piece is an image of its own.
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

bool TRawImageStream::FindSegments() {
  const std::optional<std::string> base = ExistingFile(FBaseFileName);
  if (!base) return false;
  std::vector<std::string> candidates;
  bool from_list = false;
  if (FListFileAllowed) {
    if (auto pieces = ListedPieces(*base)) {
      candidates = std::move(*pieces);
      from_list = true;
    }
  }
  if (!from_list) {
    const std::optional<int32_t> first = ExtensionNumber(ExtensionOfPath(*base));
    if (!first) {
      candidates.push_back(*base);
    } else {
      // One listing of the folder serves the whole set, whatever the case of its names.
      const int32_t digits = GetSegmentDigitCount(*base);
      const FolderIndex folder(FolderOfPath(*base));
      for (int32_t n = *first; n <= kMaxSegmentNumber; ++n) {
        const auto found = folder.Find(NameOfPath(GetSegmentExtension(*base, n, digits)));
        if (!found) break;
        candidates.push_back(*found);
      }
    }
  }
  if (candidates.empty()) return false;
  // Names found on disk are taken as they are: a blank or a '#' is part of a file's name, and
  // only a list file's lines are trimmed and read for comments.
  std::vector<std::string> names;
  for (std::string& candidate : candidates) {
    if (from_list || ExistingFile(candidate)) names.push_back(std::move(candidate));
  }
  if (!names.empty()) SetFileList(names);
  return true;
}

void TRawImageStream::SetFileList(const std::vector<std::string>& file_list) {
  TSegmentedFileImageStream::SetFileList(file_list);
  int32_t number = 1;
  for (const std::string& name : FSegmentFilenameList) {
    AddSegment(GetSegmentClass()(this, number++, name));
  }
}

void TRawImageStream::SetFileListExtent(const TArrayExtentDescription& file_list) {
  const size_t first_new = FSegmentFilenameList.size();
  TSegmentedFileImageStream::SetFileListExtent(file_list);
  const bool opened = !FBaseFileName.empty();
  const std::string folder = FolderOfPath(FBaseFileName);
  for (size_t i = first_new; i < FSegmentFilenameList.size(); ++i) {
    const auto confined = ConfinedImageFile(FSegmentFilenameList[i], folder, FSearchPathList);
    if (!confined) continue;
    if (opened) {
      bool known = false;
      for (TFileImageSegment* segment : FSegmentList)
        known = known || segment->FileName() == *confined;
      if (known) continue;
    }
    auto segment = GetSegmentClass()(this, static_cast<int32_t>(i + 1), *confined);
    TFileImageSegment* added = segment.get();
    AddSegment(std::move(segment));
    if (opened && added->Open() == 0 && added->Stream() != nullptr) {
      static_cast<TRawFileImageSegment*>(added)->SetRawSize(added->Stream()->Size());
    }
  }
  if (opened) {
    IndexSegments();
    FSize = FSegmentStarts.back();
  }
}

int64_t TRawImageStream::MeasureSegments() {
  for (TFileImageSegment* segment : FSegmentList) {
    auto* raw = static_cast<TRawFileImageSegment*>(segment);
    if (raw->Open() == 0 && raw->Stream() != nullptr) raw->SetRawSize(raw->Stream()->Size());
  }
  IndexSegments();
  FPosition = 0;
  return FSegmentStarts.back();
}

void TRawImageStream::IndexSegments() {
  FSegmentStarts.clear();
  FSegmentStarts.reserve(static_cast<size_t>(FSegmentList.Count()) + 1);
  int64_t total = 0;
  for (TFileImageSegment* segment : FSegmentList) {
    FSegmentStarts.push_back(total);
    // A segment that did not open counts as empty, so that every later offset stays where the
    // image size puts it.
    total = SaturatingAdd<int64_t>(
        total, std::max<int64_t>(static_cast<TRawFileImageSegment*>(segment)->RawSize(), 0));
  }
  FSegmentStarts.push_back(total);
}

int32_t TRawImageStream::ReadImage(void* buffer, int32_t count) {
  const int32_t delivered = ReadFromFile(buffer, count);
  return delivered > count ? 0 : delivered;
}

int32_t TRawImageStream::ReadFromFile(void* buffer, int32_t count) {
  int32_t delivered = 0;
  uint32_t code = 0;
  if (count <= 0) return 0;
  {
    if (FSegmentStarts.size() != static_cast<size_t>(FSegmentList.Count()) + 1) IndexSegments();
    const int64_t total = FSegmentStarts.back();
    if (FPosition < 0 || FPosition >= total || FPosition >= FSize) return 0;
    // The last segment whose start is at or before the position, skipping empty ones.
    auto it = std::upper_bound(FSegmentStarts.begin(), FSegmentStarts.end() - 1, FPosition);
    size_t k = static_cast<size_t>(it - FSegmentStarts.begin()) - 1;
    auto* out = static_cast<uint8_t*>(buffer);
    while (delivered < count && FPosition < FSize &&
           k < static_cast<size_t>(FSegmentList.Count())) {
      const int64_t start = FSegmentStarts[k];
      const int64_t end = FSegmentStarts[k + 1];
      if (FPosition >= end) {
        ++k;
        continue;
      }
      TRawFileImageSegment* segment = RawSegment(static_cast<int32_t>(k));
      code = segment->Open();
      if (code != 0 || segment->Stream() == nullptr) break;
      const int64_t offset = FPosition - start;
      const int32_t wanted =
          static_cast<int32_t>(std::min<int64_t>(count - delivered, end - FPosition));
      const auto got =
          static_cast<int32_t>(segment->Stream()->ReadUpToAt(offset, out + delivered, wanted));
      if (got > 0) {
        delivered += got;
        FPosition += got;
      }
      if (got != wanted) {
        code = kErrorHandleEof;
        break;
      }
      ++k;
    }
  }
  if (delivered != count) {
    LogDataStreamError(kReadFailedText, code != 0 ? code : kErrorHandleEof);
  }
  return delivered;
}

}  // namespace ds
