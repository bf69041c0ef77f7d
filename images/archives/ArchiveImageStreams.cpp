#include "images/archives/ArchiveImageStreams.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "foundation/datastreams/PageStream.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/ProgramActivity.h"
#include "images/archives/tar/TARDriver.h"
#include "images/archives/tar/TarLister.h"
#include "images/archives/zip/ZIPDriver.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/ZipPartsStream.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr int32_t kFileSystemPages = 32;
constexpr int32_t kFileSystemPageSize = 4096;

// The name's extension (from its last "." after the last "/", "\" or ":"), with the dot;
// empty without one.
size_t ExtensionAt(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t delimiter = name.find_last_of("/\\:");
  if (dot == std::string::npos || (delimiter != std::string::npos && dot < delimiter)) {
    return std::string::npos;
  }
  return dot;
}

std::string ReplaceExtension(const std::string& name, const std::string& extension) {
  const size_t at = ExtensionAt(name);
  return (at == std::string::npos ? name : name.substr(0, at)) + extension;
}

bool FileOpens(const std::string& path) {
  try {
    TFileStream probe(path, TFileStream::kOpenRead);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> ZipPartPaths(const std::string& name, uint32_t count,
                                      const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> parts;
  for (uint32_t i = 1; i < count; ++i) {
    const std::string upper = ReplaceExtension(name, fmt::format(".Z{:02d}", i));
    if (exists(upper)) {
      parts.push_back(upper);
      continue;
    }
    const std::string lower = ReplaceExtension(name, fmt::format(".z{:02d}", i));
    if (exists(lower)) {
      parts.push_back(lower);
      continue;
    }
    // Missing: the joined stream ends where it would start. Without any part before it the
    // file is read alone (an end record counting parts that were never there would otherwise
    // leave nothing of it).
    if (i > 1) parts.push_back(upper);
    break;
  }
  parts.push_back(name);
  return parts;
}

const DataStreamClassInfo& TZIPImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TZIPImageStream>(
      "ZipImageStream.TZIPImageStream", "TZIPImageStream", &TFileImageStream::StaticClass());
  return info;
}

const DataStreamClassInfo& TTARImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TTARImageStream>(
      "TARImageStream.TTARImageStream", "TTARImageStream", &TFileImageStream::StaticClass());
  return info;
}

TArchiveImageStream::TArchiveImageStream() {
  FIsLogical = true;
  FInitStatusStaysZero = true;
}
TArchiveImageStream::~TArchiveImageStream() = default;

int32_t TArchiveImageStream::PartCount() const {
  if (!FParts) return 0;
  int32_t n = 0;
  while (FParts->DiskStart(static_cast<uint32_t>(n))) ++n;
  return n;
}

int32_t TArchiveImageStream::ReadImage(void* buffer, int32_t count) {
  if (!FParts || count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto got = static_cast<int32_t>(FParts->ReadUpToAt(FPosition, buffer, count));
  FPosition += got;
  return got;
}

bool TZIPImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                               progress)) {
    return false;
  }
  FParts.reset();
  FSize = 0;
  FPosition = 0;
  uint32_t count = 1;
  int error = 0;
  File file = File::Open(name, FileOpenMode::kRead, &error);
  if (!file.valid()) {
    return FinishOpen(
        OpenFailed(WinErrorFromErrno(error),
                   fmt::format("\"{}\" cannot be opened: {}", name, std::strerror(error))),
        {}, {});
  }
  try {
    TFileStream last(name, std::move(file));
    // The end record alone: the central directory of a split archive is read later, joined.
    const auto dir = ReadZipCentralDirectory(last, [](uint32_t) { return int64_t{0}; });
    if (dir) {
      count = std::max<uint32_t>(1, dir->DiskCount);
      FIsSpanned = count > 1;
      FIs64 = std::any_of(dir->Members.begin(), dir->Members.end(),
                          [](const ZipMember& m) { return m.Zip64; });
    }
  } catch (const Exception& e) {
    return FinishOpen(
        OpenFailed(kErrorInvalidData,
                   fmt::format("the end record of \"{}\" cannot be read: {}", name, e.what())),
        {}, {});
  }
  // Far more parts than any archive has would only mean a broken end record.
  if (count >= 65534) count = 1;
  FParts = std::make_unique<ZipPartsStream>(ZipPartPaths(name, count, FileOpens));
  FSize = FParts->Size();
  return FinishOpen(0, {}, {});
}

void TZIPImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                            TPAC* progress) {
  if (out_list == nullptr || !FParts) return;
  if (progress != nullptr) progress->Initialize(FSize, "Reading ZIP filesystem...");
  auto driver = TFileDriverBase::Create(TZIPDriver::StaticClass());
  auto* zip = dynamic_cast<TZIPDriver*>(driver.get());
  if (zip == nullptr) return;
  std::vector<int64_t> starts;
  for (uint32_t i = 0;; ++i) {
    const auto start = FParts->DiskStart(i);
    if (!start) break;
    starts.push_back(*start);
  }
  if (FIsSpanned) zip->SetDiskStartPositions(std::move(starts));
  // The drivers read many small headers: through a cache of 32 pages of 4 KiB.
  auto pages = CreateDataStream<TPageStream>(this, false, kFileSystemPages, kFileSystemPageSize);
  zip->ProcessEntry(a_parent, pages.get(), out_list, progress);
  if (out_list->Count() > 0) out_list->ApplyTZBiases(progress);
}

bool TTARImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                            bool read_volume_info, bool fast_mount,
                            Progress_CallBack_Proc progress) {
  if (!TFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                               progress)) {
    return false;
  }
  const size_t at = ExtensionAt(name);
  if (at == std::string::npos || AsciiCompareNoCase(name.substr(at), ".tar") != 0) {
    // A compressed TAR (.tar.gz, .tgz, ...) is said to be one.
    const char* compression = nullptr;
    try {
      TFileStream probe(name, TFileStream::kOpenRead);
      compression = TarCompressionOf(probe);
    } catch (const Exception&) {
      // Said below as a name without the extension.
    }
    return FinishOpen(
        OpenFailed(kErrorBadFormat,
                   compression != nullptr
                       ? fmt::format("\"{}\" is {}-compressed (a compressed TAR), which is not "
                                     "read: only an uncompressed \".tar\" file opens",
                                     name, compression)
                       : fmt::format("\"{}\" has no extension \".tar\"", name)),
        {}, {});
  }
  FParts = std::make_unique<ZipPartsStream>(std::vector<std::string>{name});
  FSize = FParts->Size();
  FPosition = 0;
  if (!FParts->Complete()) {
    FParts.reset();
    // Opened again only to say why it does not open.
    int error = 0;
    const File file = File::Open(name, FileOpenMode::kRead, &error);
    return FinishOpen(
        OpenFailed(file.valid() ? kErrorGenFailure : WinErrorFromErrno(error),
                   fmt::format("\"{}\" cannot be opened{}{}", name, file.valid() ? "" : ": ",
                               file.valid() ? "" : std::strerror(error))),
        {}, {});
  }
  return FinishOpen(0, {}, {});
}

void TTARImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                            TPAC* progress) {
  if (out_list == nullptr || !FParts) return;
  if (progress != nullptr) progress->Initialize(FSize, "Reading TAR filesystem...");
  auto driver = TFileDriverBase::Create(TTARDriver::StaticClass());
  auto* tar = dynamic_cast<TTARDriver*>(driver.get());
  if (tar == nullptr) return;
  auto pages = CreateDataStream<TPageStream>(this, false, kFileSystemPages, kFileSystemPageSize);
  tar->ProcessEntry(a_parent, pages.get(), out_list, progress);
  if (out_list->Count() > 0) out_list->ApplyTZBiases(progress);
}

}  // namespace ds
