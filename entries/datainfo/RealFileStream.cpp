#include "entries/datainfo/RealFileStream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/persistence/ClassFactory.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/text/UtilsStrings.h"
#include "platform/Files.h"

namespace ds {
namespace {

constexpr std::string_view kLongPathPrefix = "\\\\?\\";
// From this format number on, a version stream with the raw-name flag holds the name as raw
// UTF-8 with its byte count.
constexpr uint32_t kFirstRawNameFormat = 51;
constexpr uint32_t kRawNameFlag = uint32_t{1} << 25;

// A Windows-form local path: a drive letter and a colon.
bool IsDriveLetterPath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char c = path[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The name the file is opened under: without the long-path prefix, which Linux does not know.
std::string OpenableName(std::string_view file_name) {
  if (file_name.starts_with(kLongPathPrefix)) file_name.remove_prefix(kLongPathPrefix.size());
  return std::string(file_name);
}

// The size of the regular file of that name (links followed); nullopt for anything else.
std::optional<int64_t> RegularFileSize(std::string_view file_name) {
  if (file_name.empty() || file_name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::optional<FileStatus> status = PathStatus(OpenableName(file_name), true);
  if (!status || status->kind != FileKind::kRegular) return std::nullopt;
  return status->size;
}

}  // namespace

// ---- TRealFileInfo ------------------------------------------------------------------------

const DataInfoClassInfo& TRealFileInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TRealFileInfo>(
      "RealFileStream.TRealFileInfo", "TRealFileInfo", &TNeedsCloseDataInfo::StaticClass());
  return info;
}

const DataReaderClassInfo* TRealFileInfo::DataReaderClass() {
  return &TRealFileReader::StaticClass();
}

std::unique_ptr<TRealFileInfo> TRealFileInfo::Create(std::string_view file_name,
                                                     const DataInfoClassInfo& a_class) {
  std::unique_ptr<TRealFileInfo> info = CreateInstanceOf<TRealFileInfo>(a_class);
  if (!info) return nullptr;
  info->InitWithParent(nullptr);
  info->InitWithFileName(file_name);
  return info;
}

void TRealFileInfo::InitWithFileName(std::string_view file_name) {
  // Only a Windows-form local path can need the prefix; Linux paths have no length limit of
  // that kind and UNC names keep their own form.
  FFileName =
      IsDriveLetterPath(file_name) ? AddLongPathPrefix(file_name, false) : std::string(file_name);
}

int64_t TRealFileInfo::DataSize() const { return RegularFileSize(FFileName).value_or(0); }

void TRealFileInfo::Assign(const TDataInfo* a_source) {
  TNeedsCloseDataInfo::Assign(a_source);
  if (const auto* source = dynamic_cast<const TRealFileInfo*>(a_source)) {
    FFileName = source->FFileName;
  }
}

void TRealFileInfo::LoadFromStream(TStream& stm_data) {
  TNeedsCloseDataInfo::LoadFromStream(stm_data);
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stm_data);
  const bool raw_name = version_stream == nullptr ||
                        (FormatNumber(version_stream->Version()) >= kFirstRawNameFormat &&
                         (version_stream->Version() & kRawNameFlag) != 0);
  FFileName =
      raw_name ? ReadStoredUTF8StringFromStream(stm_data) : ReadStoredSaveStreamString(stm_data);
}

void TRealFileInfo::SaveToStream(TStream& stm_data) {
  TNeedsCloseDataInfo::SaveToStream(stm_data);
  WriteStringToStream(stm_data, FFileName, /*as_utf8=*/true);
}

// ---- TRealFileReader ----------------------------------------------------------------------

const DataReaderClassInfo& TRealFileReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TRealFileReader>(
      "RealFileStream.TRealFileReader", "TRealFileReader", &TDataReader::StaticClass());
  return info;
}

TRealFileReader::~TRealFileReader() { CloseFile(); }

void TRealFileReader::CloseFile() {
  FStream.reset();
  FBuffer.clear();
  FBuffer.shrink_to_fit();
  FBufferStart = 0;
  FBufferLength = 0;
}

void TRealFileReader::SetDataInfo(TDataInfo* value) {
  TDataReader::SetDataInfo(value);
  const auto* info = dynamic_cast<const TRealFileInfo*>(value);
  FFileName = info != nullptr ? info->FileName() : std::string();
  CloseFile();
  if (!RegularFileSize(FFileName)) return;  // no file of that name: nothing to read
  // Opening refuses anything but a regular file and never blocks, should the name have been
  // replaced by a FIFO since the test above. A failure raises to the caller.
  FStream = std::make_unique<TGenericStream>(OpenableName(FFileName));
  FBuffer.resize(kRealFileBufferSize);
  FPosition = 0;
  SetSize(FStream->Size());
}

bool TRealFileReader::FillBuffer(int64_t position) {
  FBufferStart = position;
  FBufferLength = 0;
  if (FStream->Seek(position, SeekOrigin::kBeginning) != position) return false;
  const int32_t got = FStream->Read(FBuffer.data(), kRealFileBufferSize);
  FBufferLength = std::max(got, 0);
  return FBufferLength > 0;
}

int32_t TRealFileReader::Read(void* buffer, int32_t count) {
  if (FStream == nullptr || FFileName.empty()) return 0;
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < wanted) {
    const int64_t position = FPosition + done;
    const int32_t left = wanted - done;
    if (position >= FBufferStart && position < FBufferStart + FBufferLength) {
      const auto from = static_cast<size_t>(position - FBufferStart);
      const int32_t n = std::min(left, static_cast<int32_t>(FBufferLength - from));
      std::memcpy(out + done, FBuffer.data() + from, static_cast<size_t>(n));
      done += n;
      continue;
    }
    if (left >= kRealFileBufferSize) {
      // A read as large as the buffer goes straight into the caller's memory.
      if (FStream->Seek(position, SeekOrigin::kBeginning) != position) break;
      const int32_t got = FStream->Read(out + done, left);
      if (got <= 0) break;
      done += std::min(got, left);
      if (got < left) break;
      continue;
    }
    if (!FillBuffer(position)) break;
  }
  FPosition += done;
  return done;
}

}  // namespace ds
