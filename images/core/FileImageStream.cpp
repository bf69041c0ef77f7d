#include "images/core/FileImageStream.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "foundation/datastreams/DataReader.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/trace/UDebug.h"
#include "images/core/HexDump.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// The persisted image record changes shape at these format numbers.
constexpr uint32_t kLastShortRecordFormat = 26;       // old string first, ends after ReadVolumeInfo
constexpr uint32_t kLastInvertedReadOnlyFormat = 11;  // ReadOnly stored inverted
constexpr uint32_t kErrorCancelled = 173;             // the user cancelled the disk-space question

// The share of the process's open-file limit one image may hold open: a quarter, so that
// several images, the devices and the sockets still find handles.
int32_t DefaultMaxOpenSegments() {
  const std::optional<uint64_t> limit = OpenFileLimit();
  if (!limit) return 64;
  const uint64_t share = *limit / 4;
  return static_cast<int32_t>(
      std::clamp<uint64_t>(share, kMinOpenSegmentFiles, kMaxOpenSegmentFiles));
}

// Opens path for reading: regular files and block devices only. The open does not block (a
// FIFO could hang it otherwise). 0, or the Windows-style code of the failure.
uint32_t OpenSegmentFileForReading(const std::string& path, std::unique_ptr<TStream>& stream) {
  int error = 0;
  File file = File::OpenReadOnly(path, &error);
  if (!file.valid()) return WinErrorFromErrno(error);
  const std::optional<FileStatus> status = file.Status(&error);
  if (!status) return WinErrorFromErrno(error);
  if (status->kind != FileKind::kRegular && status->kind != FileKind::kBlockDevice) {
    return kErrorAccessDenied;
  }
  stream = std::make_unique<TFileStream>(path, std::move(file));
  return 0;
}

bool FileExists(const std::string& path) {
  const auto status = PathStatus(path, true);
  return status && status->kind != FileKind::kDirectory;
}

}  // namespace

// ---- TSegmentList ----

TFileImageSegment* TSegmentList::GetSegment(int32_t index) const {
  if (index < 0 || index >= Count()) {
    throw EArgumentOutOfRange("Argument out of range: segment index " + std::to_string(index) +
                              " of " + std::to_string(Count()));
  }
  return FList[static_cast<size_t>(index)].get();
}

int32_t TSegmentList::Add(std::unique_ptr<TFileImageSegment> segment) {
  FList.push_back(std::move(segment));
  return Count() - 1;
}

void TSegmentList::Clear() { FList.clear(); }

// ---- TFileImageSegment ----

TFileImageSegment::TFileImageSegment(TSegmentedFileImageStream* image_stream,
                                     int32_t segment_number, const std::string& file_name)
    : FImageStream(image_stream), FSegmentNumber(segment_number), FFileName(file_name) {
  // Linux has no long-path prefix, so the name is kept as given.
  if (!FFileName.empty() && !FileExists(FFileName) && image_stream != nullptr) {
    if (auto found = FindFileInSearchPaths(FFileName, image_stream->SearchPathList())) {
      FFileName = *found;
    }
  }
}

TFileImageSegment::~TFileImageSegment() {
  FWriter.reset();
  Close();
}

const std::vector<std::string>* TFileImageSegment::iSearchPathList() const {
  return FImageStream != nullptr ? &FImageStream->SearchPathList() : nullptr;
}

void TFileImageSegment::ReportSeg(const std::string& text, const std::string& file_name,
                                  int32_t severity) {
  if (FTestModeSeg && FOnProcErrorSeg) FOnProcErrorSeg(text, file_name, severity);
}

uint32_t TFileImageSegment::Open() {
  FErrorCodeSeg = 0;
  if (FStream != nullptr) {
    if (FImageStream != nullptr) FImageStream->SegmentUsed(this);
    return 0;
  }
  const bool reopening = FOpenedBefore;
  if (!reopening) {
    static const std::string kDashes(36, '-');
    ReportSeg(kDashes, "", 1);
    ReportSeg(" Opening segment: " + FFileName, FFileName, 1);
    ReportSeg(kDashes, "", 1);
  }
  std::vector<std::string> no_paths;
  const std::vector<std::string>& paths =
      FImageStream != nullptr ? FImageStream->SearchPathList() : no_paths;
  if (!FileExists(FFileName)) {
    if (auto found = FindFileInSearchPaths(FFileName, paths)) FFileName = *found;
  }

  uint32_t result = 0;
  if (FWriter != nullptr) {
    result = OpenForWriting();
  } else if (FileExists(FFileName)) {
    result = OpenSegmentFileForReading(FFileName, FStream);
    if (result != 0 && result != kErrorFileNotFound) {
      const std::string text = "TSegmentInfo.Create() :Error opening file= \"" + FFileName + "\"";
      LogDataStreamError(text + ".", result);
      ReportSeg(text + ". " + std::to_string(result), FFileName, 2);
    }
  } else {
    result = kErrorFileNotFound;
    static const std::string kPluses(41, '+');
    ReportSeg(kPluses, "", 2);
    ReportSeg(" MISSING segment: " + FFileName, FFileName, 1);
    ReportSeg(kPluses, "", 2);
  }
  if (result != 0) FStatus.Include(ssMissing);
  // A file that is there but does not open is named with the system's cause, not as missing.
  FOpenFailure = result != 0 && FWriter == nullptr ? FileOpenCause(FFileName) : std::string();
  if (FStream != nullptr) {
    if (FImageStream != nullptr) FImageStream->SegmentOpened(this);
    if (!reopening) {
      FFirstOpenResult = AfterOpen(false);
      FOpenedBefore = true;
    }
    result = FFirstOpenResult;
    FErrorCodeSeg = static_cast<int32_t>(result);
  }
  return result;
}

uint32_t TFileImageSegment::OpenForWriting() {
  if (FImageStream != nullptr && FImageStream->Writing().on_segment_create) {
    FImageStream->Writing().on_segment_create(FImageStream, FFileName);
  }
  if (FImageStream != nullptr && !FImageStream->CheckSegmentDiskSpace(FFileName)) {
    return kErrorCancelled;
  }
  const bool exists = FileExists(FFileName);
  const bool keep = FImageStream == nullptr || !FImageStream->Writing().allow_file_overwrite ||
                    FStatus.Contains(ssFinalizing);
  int error = 0;
  File file;
  if (exists && keep) {
    file = File::Open(FFileName, FileOpenMode::kReadWrite, &error);
  } else {
    // A writer replaces an existing segment and its ".xml" sibling: the user chose the place.
    if (exists) std::remove(FFileName.c_str());
    if (FileExists(FFileName + ".xml")) std::remove((FFileName + ".xml").c_str());
    file = File::Open(FFileName, FileOpenMode::kCreate, &error);
  }
  if (!file.valid()) {
    const uint32_t code = WinErrorFromErrno(error);
    const std::string text = "TSegmentInfo.Create() :Error opening file= \"" + FFileName + "\"";
    LogDataStreamError(text + ".", code);
    ReportSeg(text + ". " + std::to_string(code), FFileName, 2);
    return code;
  }
  FStream = std::make_unique<TFileStream>(FFileName, std::move(file));
  return 0;
}

void TFileImageSegment::Close() {
  if (FImageStream != nullptr && FInOpenList) FImageStream->SegmentClosed(this);
  FStream.reset();
  // Closed on purpose, not to save handles: the next Open is a first open again, reported and
  // checked by AfterOpen.
  FOpenedBefore = false;
}

void TFileImageSegment::Evict() { FStream.reset(); }

void TFileImageSegment::CreateWriter() {
  FWriter = std::make_unique<TFileImageSegmentWriter>(this);
}

void TFileImageSegment::WriteDebugMemoAsBinary(const std::string& a_event,
                                               const std::string& a_detail, int64_t a_strm_position,
                                               int64_t a_num_bytes) {
  if (Open() != 0 || FStream == nullptr || a_num_bytes < 0) return;
  constexpr int64_t kMaxDumpBytes = 1 << 20;  // a memo is for reading, not for whole files
  const int64_t count = std::min(a_num_bytes, kMaxDumpBytes);
  const int64_t saved = FStream->Position();
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  const bool whole = FStream->ReadExactAt(a_strm_position, bytes.data(), bytes.size());
  FStream->SetPosition(saved);
  const std::string memo = whole ? HexDumpMemo(bytes) : std::string("Stream read failed.");
  Debugger().SendMemo(a_event, a_detail, memo);
}

// ---- TSegmentedFileImageStream ----

TSegmentedFileImageStream::TSegmentedFileImageStream()
    : FMaxOpenSegments(DefaultMaxOpenSegments()) {}

TSegmentedFileImageStream::~TSegmentedFileImageStream() {
  // Close and Clear are virtual: a reader's own tables are gone by now, so only the base
  // part runs here.
  TSegmentedFileImageStream::Clear();
  TSegmentedFileImageStream::FinalizeMD5Hash(true);
  TSegmentedFileImageStream::FinalizeSHA1Hash(true);
}

const DataStreamClassInfo& TSegmentedFileImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TSegmentedFileImageStream>(
      "FileImageStream.TSegmentedFileImageStream", "TSegmentedFileImageStream",
      &TErrorDataStream::StaticClass());
  return info;
}

const DataStreamClassInfo& TFileImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TFileImageStream>(
      "FileImageStream.TFileImageStream", "TFileImageStream",
      &TSegmentedFileImageStream::StaticClass());
  return info;
}

bool TSegmentedFileImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info,
                                      bool read_only, bool read_volume_info, bool fast_mount,
                                      Progress_CallBack_Proc progress) {
  FBaseFileName = name;
  FOpenFailureReason.clear();
  FOpening = true;
  FReadOnly = read_only;
  FReadVolumeInfo = read_volume_info;
  FProgress_CallBack_Proc = std::move(progress);
  FSegmentFileSizesTotal = 0;
  if (p_device_info != nullptr) {
    FDeviceInfo = p_device_info;
    FWriting.segment_size_max = p_device_info->iMaxSegmentSize != 0 ? p_device_info->iMaxSegmentSize
                                                                    : kDefaultSegmentSizeMax;
  }
  return true;
}

void TSegmentedFileImageStream::Close() { Clear(); }

int32_t TSegmentedFileImageStream::Read(void* buffer, int32_t count) {
  // Whatever the reader's tables name beyond the image's end (a last block kept whole, a map
  // longer than the disk), nothing at or past Size() is delivered.
  const int64_t size = Size();
  if (buffer == nullptr || count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, size - FPosition));
  return std::clamp(ReadImage(buffer, wanted), 0, wanted);
}

uint32_t TSegmentedFileImageStream::OpenFailed(uint32_t status, std::string reason) {
  // The image entry's status ends with the reason and its own full stop.
  if (reason.ends_with('.')) reason.pop_back();
  if (FOpening && FOpenFailureReason.empty()) FOpenFailureReason = std::move(reason);
  return status;
}

uint32_t TSegmentedFileImageStream::OpenFailed(uint32_t status, std::string reason,
                                               std::string_view line, LineTo to) {
  const std::string text(line);
  if (to != LineTo::kReport) LogDataStreamError(text, status);
  if (to != LineTo::kTrace) ReportError(text, status);
  return OpenFailed(status, std::move(reason));
}

bool TSegmentedFileImageStream::FinishOpen(uint32_t status, std::string_view bad_init_text,
                                           int32_t test_severity) {
  return FinishOpen(status, bad_init_text, bad_init_text, test_severity);
}

bool TSegmentedFileImageStream::FinishOpen(uint32_t status, std::string_view trace_text,
                                           std::string_view report_text, int32_t test_severity) {
  FOpening = false;
  FInitStatus = FInitStatusStaysZero ? 0 : status;
  if (status == 0) {
    FOpenFailureReason.clear();
    return true;
  }
  const std::string trace(trace_text);
  const std::string report(report_text);
  if (!trace.empty()) LogDataStreamError(trace, status);
  if (!report.empty()) {
    if (test_severity == 1) {
      ReportError(report, status);
    } else if (FTestMode && FOnProcError) {
      FOnProcError(report + std::to_string(status), std::string(), test_severity);
    }
  }
  // A line that is the failure's own message carries the reason already.
  const auto carries = [this](const std::string& line) {
    return line.find(FOpenFailureReason) != std::string::npos;
  };
  if (!FOpenFailureReason.empty() && !carries(trace) && !carries(report)) {
    const std::string head = !trace.empty()    ? trace
                             : !report.empty() ? report
                                               : std::string(ClassType().name) + ": ";
    LogDataStreamError(head + "reason: " + FOpenFailureReason, status);
  }
  // A reader whose status stays 0 has no failed open to explain: the trace has had the reason.
  if (FInitStatusStaysZero) FOpenFailureReason.clear();
  return false;
}

void TSegmentedFileImageStream::Clear() {
  // Every open segment leaves the open list, also one a reader keeps outside the segment list.
  for (TFileImageSegment* segment : FOpenSegments) segment->FInOpenList = false;
  FOpenSegments.clear();
  FSegmentList.Clear();
}

void TSegmentedFileImageStream::SetFileList(const std::vector<std::string>& file_list) {
  FSegmentFilenameList = file_list;
}

void TSegmentedFileImageStream::SetFileListExtent(const TArrayExtentDescription& file_list) {
  for (const THEADER_EXTENT_DESCRIPTION& extent : file_list) {
    FSegmentFilenameList.push_back(extent.Name);
  }
}

std::string TSegmentedFileImageStream::GetFileNameIndex(int32_t index) {
  if (index < 1 || index > static_cast<int32_t>(FSegmentFilenameList.size())) return {};
  return FSegmentFilenameList[static_cast<size_t>(index - 1)];
}

void TSegmentedFileImageStream::FinalizeMD5Hash(bool /*lower_case*/) {
  if (FHashCreate && FMD5HashCalc != nullptr) FDigests.md5 = FMD5HashCalc->Hex();
}

void TSegmentedFileImageStream::FinalizeSHA1Hash(bool /*lower_case*/) {
  if (FHashCreate && FSHA1HashCalc != nullptr) FDigests.sha1 = FSHA1HashCalc->Hex();
}

void TSegmentedFileImageStream::SetHashCreate(bool value) {
  if (value && !FHashCreate) {
    if (FMD5HashCalc == nullptr) {
      FMD5HashCalc = std::make_unique<RunningDigest>(RunningDigest::Kind::kMD5);
      FSHA1HashCalc = std::make_unique<RunningDigest>(RunningDigest::Kind::kSHA1);
    }
    FMD5HashCalc->Reset();
    FSHA1HashCalc->Reset();
  }
  FHashCreate = value;
}

int32_t TSegmentedFileImageStream::GetInfoContent(int64_t a_position, int64_t& startpos,
                                                  int64_t& endpos) {
  startpos = -1;
  endpos = -1;
  return -1;
}

TFileImageSegmentClass TSegmentedFileImageStream::GetSegmentClass() {
  return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
    return std::make_unique<TFileImageSegment>(owner, number, name);
  };
}

int32_t TSegmentedFileImageStream::AddSegment(std::unique_ptr<TFileImageSegment> segment) {
  return FSegmentList.Add(std::move(segment));
}

namespace {
void GrowBuffer(std::vector<uint8_t>& buffer, uint32_t value) {
  if (value == 0) {
    std::vector<uint8_t>().swap(buffer);
    return;
  }
  if (value <= buffer.size()) return;
  try {
    if (value > kMaxChunkBufferSize) throw std::bad_alloc();
    buffer.resize(value);
  } catch (const std::bad_alloc&) {
    LogDataStreamError("TFileImageStream.SetBufferMinimumSize(): Out of memory.",
                       kErrorNotEnoughMemory);
    throw;
  }
}
}  // namespace

void TSegmentedFileImageStream::SetReadBufferMinimumSize(uint32_t value) {
  GrowBuffer(FReadBuffer, value);
}

void TSegmentedFileImageStream::SetCompressedReadBufferMinimumSize(uint32_t value) {
  GrowBuffer(FCompressedReadBuffer, value);
}

bool TSegmentedFileImageStream::AddSearchPath(const std::string& a_path) {
  const auto status = PathStatus(a_path, true);
  if (!status || status->kind != FileKind::kDirectory) return false;
  if (std::find(FSearchPathList.begin(), FSearchPathList.end(), a_path) != FSearchPathList.end()) {
    return false;
  }
  FSearchPathList.push_back(a_path);
  return true;
}

bool TSegmentedFileImageStream::GetAvailableDiskSpace(const std::string& a_device_name,
                                                      int64_t& a_device_free_size) {
  a_device_free_size = 0;
  // The volume of a name that does not exist yet is the one of its folder.
  std::string place = a_device_name;
  if (!PathStatus(place, true)) place = FolderOfPath(place).empty() ? "." : FolderOfPath(place);
  const std::optional<int64_t> free = FreeDiskSpace(place);
  if (!free) return false;
  a_device_free_size = *free;
  FWriting.device_free_size = *free;
  return true;
}

void TSegmentedFileImageStream::DoProgress(int32_t perc) {
  if (FProgress_CallBack_Proc) FProgress_CallBack_Proc(perc);
}

bool TSegmentedFileImageStream::CheckSegmentDiskSpace(std::string& file_name) {
  const int64_t needed = std::min(FWriting.segment_size_max, FWriting.source_size);
  int64_t free = 0;
  while (FPosition < FWriting.source_size && GetAvailableDiskSpace(file_name, free) &&
         needed + kSegmentSpaceReserve > free) {
    const std::optional<std::string> folder =
        FWriting.choose_folder
            ? FWriting.choose_folder("Not enough space for the next segment; choose a folder")
            : std::nullopt;
    if (!folder) return false;
    std::string target = *folder;
    if (AsciiEqualNoCase(target, "desktop")) {
      const char* desktop = std::getenv("XDG_DESKTOP_DIR");
      const char* home = std::getenv("HOME");
      target = desktop != nullptr && *desktop != '\0'
                   ? std::string(desktop)
                   : JoinPath(home != nullptr ? home : "", "Desktop");
    }
    // The new place is measured again by the loop: a folder chosen on a full volume is asked
    // about again rather than written until the disk runs out.
    file_name = JoinPath(target, NameOfPath(file_name));
  }
  return true;
}

void TSegmentedFileImageStream::SetMaxOpenSegments(int32_t value) {
  FMaxOpenSegments = std::max(value, kMinOpenSegmentFiles);
  while (static_cast<int32_t>(FOpenSegments.size()) > FMaxOpenSegments) {
    TFileImageSegment* oldest = FOpenSegments.back();
    FOpenSegments.pop_back();
    oldest->FInOpenList = false;
    oldest->Evict();
  }
}

void TSegmentedFileImageStream::SegmentOpened(TFileImageSegment* segment) {
  if (segment->FInOpenList) {
    SegmentUsed(segment);
    return;
  }
  // A writer's file stays open until its segment closes it: only readers' files are shared.
  while (static_cast<int32_t>(FOpenSegments.size()) >= FMaxOpenSegments) {
    auto victim = std::find_if(FOpenSegments.rbegin(), FOpenSegments.rend(),
                               [](TFileImageSegment* s) { return s->Writer() == nullptr; });
    if (victim == FOpenSegments.rend()) break;
    TFileImageSegment* oldest = *victim;
    FOpenSegments.erase(std::next(victim).base());
    oldest->FInOpenList = false;
    oldest->Evict();
  }
  FOpenSegments.push_front(segment);
  segment->FOpenEntry = FOpenSegments.begin();
  segment->FInOpenList = true;
}

void TSegmentedFileImageStream::SegmentUsed(TFileImageSegment* segment) {
  if (!segment->FInOpenList) return;
  FOpenSegments.splice(FOpenSegments.begin(), FOpenSegments, segment->FOpenEntry);
}

void TSegmentedFileImageStream::SegmentClosed(TFileImageSegment* segment) {
  if (!segment->FInOpenList) return;
  FOpenSegments.erase(segment->FOpenEntry);
  segment->FInOpenList = false;
}

void TSegmentedFileImageStream::SaveToStream(TStream& stm_data) {
  // A version stream of format 26 or below reads the short record, which ends after
  // ReadVolumeInfo: a stream with any of the later fields set cannot be written to it.
  const std::optional<uint32_t> format = VersionStreamFormat(stm_data);
  const bool short_record = format && *format <= kLastShortRecordFormat;
  if (short_record) {
    const ImageSourceDrive drive;
    const bool later_fields =
        (FInitStatus & 0xFF) != 0 || FSourceDrive.drive_type != drive.drive_type ||
        FSourceDrive.partition_type != drive.partition_type || FTotalSectors != 0 ||
        FSourceDrive.cylinders != drive.cylinders || FSourceDrive.heads != drive.heads ||
        FSourceDrive.sectors_per_track != drive.sectors_per_track ||
        FBytesPerSector != kDefaultBytesPerSector ||
        FSourceDrive.is_hard_disk != drive.is_hard_disk ||
        FSourceDrive.is_optical_drive != drive.is_optical_drive || !FDigests.md5.empty() ||
        !FDigests.sha1.empty() || FSegmentFileSizesTotal != 0 || FWriting.source_size != 0 ||
        FWriting.device_free_size != 0;
    RequireFormatHolds(stm_data, later_fields, kLastShortRecordFormat + 1,
                       "A segmented image's geometry, status, digests or sizes");
  }
  TErrorDataStream::SaveToStream(stm_data);
  // The string older formats carried before the base file name, which readers drop.
  if (short_record) WriteSaveStreamString(stm_data, {});
  WriteStringToStream(stm_data, FBaseFileName, /*as_utf8=*/true);
  // The device-information reference: a process address on the original system, which has
  // no meaning in a file; readers skip it.
  stm_data.WriteValue<uint32_t>(0);
  const bool inverted = format && *format <= kLastInvertedReadOnlyFormat;
  stm_data.WriteValue<uint8_t>(FReadOnly != inverted ? 1 : 0);
  stm_data.WriteValue<uint8_t>(FReadVolumeInfo ? 1 : 0);
  if (short_record) return;
  // Only the low byte of the status is kept (1114 reads back as 90, 1392 as 112); no status
  // in use is a multiple of 256, so a failure never reads back as success.
  stm_data.WriteValue<uint8_t>(static_cast<uint8_t>(FInitStatus & 0xFF));
  stm_data.WriteValue<uint8_t>(FSourceDrive.drive_type);
  stm_data.WriteValue<uint8_t>(FSourceDrive.partition_type);
  stm_data.WriteValue<int64_t>(FTotalSectors);
  stm_data.WriteValue<int64_t>(FSourceDrive.cylinders);
  stm_data.WriteValue<uint32_t>(FSourceDrive.heads);
  stm_data.WriteValue<uint32_t>(FSourceDrive.sectors_per_track);
  stm_data.WriteValue<uint32_t>(FBytesPerSector);
  stm_data.WriteValue<uint8_t>(FSourceDrive.is_hard_disk ? 1 : 0);
  stm_data.WriteValue<uint8_t>(FSourceDrive.is_optical_drive ? 1 : 0);
  WriteStringToStream(stm_data, FDigests.md5, true);
  WriteStringToStream(stm_data, FDigests.sha1, true);
  stm_data.WriteValue<int64_t>(FSegmentFileSizesTotal);
  stm_data.WriteValue<int64_t>(FWriting.source_size);
  stm_data.WriteValue<int64_t>(FWriting.device_free_size);
}

void TSegmentedFileImageStream::LoadFromStream(TStream& stm_data) {
  TErrorDataStream::LoadFromStream(stm_data);
  const auto* versioned = dynamic_cast<const TPLVersionStream*>(&stm_data);
  const uint32_t format = versioned != nullptr ? FormatNumber(versioned->Version()) : 0xFFFFFF;
  if (format <= kLastShortRecordFormat) ReadStoredSaveStreamString(stm_data);  // dropped
  FBaseFileName = ReadStoredUTF8StringFromStream(stm_data);
  stm_data.ReadValue<uint32_t>();  // the device-information reference: never used
  FDeviceInfo = nullptr;
  FReadOnly = stm_data.ReadValue<uint8_t>() != 0;
  if (format <= kLastInvertedReadOnlyFormat) FReadOnly = !FReadOnly;
  FReadVolumeInfo = stm_data.ReadValue<uint8_t>() != 0;
  if (format <= kLastShortRecordFormat) return;
  FInitStatus = stm_data.ReadValue<uint8_t>();
  const uint8_t drive_type = stm_data.ReadValue<uint8_t>();
  FSourceDrive.drive_type =
      drive_type <= fdtUnknown ? static_cast<TFileDriveType>(drive_type) : fdtUnknown;
  FSourceDrive.partition_type = stm_data.ReadValue<uint8_t>();
  FTotalSectors = stm_data.ReadValue<int64_t>();
  FSourceDrive.cylinders = stm_data.ReadValue<int64_t>();
  FSourceDrive.heads = stm_data.ReadValue<uint32_t>();
  FSourceDrive.sectors_per_track = stm_data.ReadValue<uint32_t>();
  FBytesPerSector = stm_data.ReadValue<uint32_t>();
  FSourceDrive.is_hard_disk = stm_data.ReadValue<uint8_t>() != 0;
  FSourceDrive.is_optical_drive = stm_data.ReadValue<uint8_t>() != 0;
  FDigests.md5 = ReadStoredUTF8StringFromStream(stm_data);
  FDigests.sha1 = ReadStoredUTF8StringFromStream(stm_data);
  FSegmentFileSizesTotal = stm_data.ReadValue<int64_t>();
  FWriting.source_size = stm_data.ReadValue<int64_t>();
  FWriting.device_free_size = stm_data.ReadValue<int64_t>();
}

// ---- TFileImageStream ----

uint32_t TFileImageStream::OpenImageFile(const std::string& file_name, bool read_only,
                                         std::unique_ptr<TStream>& stream) {
  FFileName = file_name;
  if (!FileExists(FFileName)) {
    if (auto found = FindFileInSearchPaths(FFileName, FSearchPathList)) FFileName = *found;
  }
  uint32_t result = 0;
  if (read_only) {
    if (!FileExists(FFileName)) return kErrorFileNotFound;
    result = OpenSegmentFileForReading(FFileName, stream);
  } else {
    if (!CheckSegmentDiskSpace(FFileName)) return kErrorCancelled;
    int error = 0;
    File file = File::Open(FFileName,
                           FileExists(FFileName) ? FileOpenMode::kReadWrite : FileOpenMode::kCreate,
                           &error);
    if (file.valid()) {
      stream = std::make_unique<TFileStream>(FFileName, std::move(file));
    } else {
      result = WinErrorFromErrno(error);
    }
  }
  if (result != 0) {
    LogDataStreamError("TFileImageStream.Create() :Error opening file= \"" + FFileName + "\".",
                       result);
  }
  return result;
}

}  // namespace ds
