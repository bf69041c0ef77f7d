#include "images/ufd/UFDImageStream.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/drivers/DataEntryUtils.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/text/UtilsRegEx.h"
#include "foundation/trace/UDebug.h"
#include "images/archives/ArchiveImageStreams.h"
#include "images/core/SegmentFiles.h"
#include "images/raw/RawImageStream.h"
#include "images/ufd/UFDDescription.h"
#include "images/ufd/UFDMetadata.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

constexpr const char* kOpenFailedText =
    "TUEFDImageStream.Open2: cannot open the extraction, init status = ";
// The piece in which a metadata document is read.
constexpr int32_t kMetadataReadPiece = 1 << 20;

// The text matched literally by a regular expression: every ASCII character other than a
// letter or digit is escaped (PCRE2 takes any escaped non-alphanumeric literally).
std::string EscapeRegEx(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain =
        u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::string WithSlashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The whole contents of entry; nullopt when they do not open, cannot be read or are larger
// than a metadata document may be.
std::optional<std::vector<uint8_t>> ReadEntryContents(TDataEntry* entry) {
  try {
    TEntryReader reader;
    if (!reader.OpenData(entry, nullptr)) return std::nullopt;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> piece(kMetadataReadPiece);
    for (int64_t got = reader.ReadUpToAt(0, piece.data(), kMetadataReadPiece); got > 0;
         got = reader.ReadUpTo(piece.data(), kMetadataReadPiece)) {
      if (static_cast<int64_t>(bytes.size()) + got > kMaxUFDMetadataBytes) return std::nullopt;
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    }
    return bytes;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string UFDDumpFileName(const std::string& dump_name) {
  const size_t at = dump_name.find_last_of("\\:/");
  std::string name = at == std::string::npos ? dump_name : dump_name.substr(at + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

const DataStreamClassInfo& TUEFDImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TUEFDImageStream>(
      "UEFDImageStream.TUEFDImageStream", "TUEFDImageStream", &TFileImageStream::StaticClass());
  return info;
}

TUEFDImageStream::TUEFDImageStream() {
  FSize = 0;
  FIsLogical = true;
}

TUEFDImageStream::~TUEFDImageStream() = default;

bool TUEFDImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                             bool read_volume_info, bool fast_mount,
                             Progress_CallBack_Proc progress) {
  if (!TFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                               std::move(progress)) ||
      AsciiCompareNoCase(ExtensionOfPath(name), ".UFD") != 0) {
    return false;
  }
  // The line goes to the error report only, as it always did; the trace gets the reason.
  return FinishOpen(OpenExtraction(name), {}, kOpenFailedText);
}

uint32_t TUEFDImageStream::OpenExtraction(const std::string& name) {
  FBaseImageStream.reset();
  FStmFile.reset();
  FImageType = ufdNOT;
  FSize = 0;
  FPosition = 0;
  FSegmentFileSizesTotal = -1;
  FBadBlockCurrentOffset = 0;
  if (const uint32_t code = OpenImageFile(name, true, FStmFile); code != 0) {
    return OpenFailed(code, fmt::format("description \"{}\" cannot be opened", NameOfPath(name)));
  }
  FFileName = name;
  std::string dump_name;
  FImageType = DetectUFDDumpType(FStmFile.get(), dump_name);
  std::unique_ptr<TSegmentedFileImageStream> reader;
  switch (FImageType) {
    case ufdZIP:
      reader = CreateDataStream<TZIPImageStream>();
      break;
    case ufdTAR:
      reader = CreateDataStream<TTARImageStream>();
      break;
    case ufdBin: {
      // The dump is data: one that looks like a list of names is still read as it is.
      auto raw = CreateDataStream<TRawImageStream>();
      raw->SetListFileAllowed(false);
      reader = std::move(raw);
      break;
    }
    default:
      return 0;
  }
  const std::string file_name = UFDDumpFileName(dump_name);
  if (file_name.empty()) {
    return OpenFailed(kUFDDumpOpenFailed,
                      fmt::format("dump name \"{}\" names no file of the extraction", dump_name));
  }
  const std::string path = FolderOfPath(name) + file_name;
  try {
    if (!reader->Open2(path, nullptr, true, true, false, nullptr) || reader->GetInitStatus() != 0) {
      const std::string& why = reader->OpenFailureReason();
      return OpenFailed(kUFDDumpOpenFailed,
                        fmt::format("dump \"{}\" does not open (status {}){}{}", file_name,
                                    reader->GetInitStatus(), why.empty() ? "" : ": ", why));
    }
  } catch (const Exception& e) {
    return OpenFailed(kUFDDumpOpenFailed,
                      fmt::format("dump \"{}\" does not open: {}", file_name, e.what()));
  }
  FBaseImageStream = std::move(reader);
  FSize = FBaseImageStream->Size();
  return 0;
}

int32_t TUEFDImageStream::ReadImage(void* buffer, int32_t count) {
  if (!FBaseImageStream) return 0;
  const auto got = static_cast<int32_t>(FBaseImageStream->ReadUpToAt(FPosition, buffer, count));
  FPosition += got;
  return got;
}

void TUEFDImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                             TPAC* progress) {
  if (out_list == nullptr) return;
  if (progress != nullptr) progress->Initialize(FSize, kUFDReadingText);
  if (FBaseImageStream && (FImageType == ufdZIP || FImageType == ufdTAR)) {
    FBaseImageStream->ReadLogicalFileSystem(a_parent, out_list, progress);
  }
  const std::string parent_path = a_parent != nullptr ? a_parent->FullPathName() : std::string();
  TPLRegEx pattern(EscapeRegEx(parent_path) + R"(\\metadata(?P<n>\d+)\\metadata.msgpack)",
                   kRegExNoOptions);
  const int32_t count = out_list->Count();
  for (int32_t i = 0; i < count; ++i) {
    TDataEntry* entry = (*out_list)[i];
    if (entry == nullptr || !pattern.IsMatch(entry->FullPathName())) continue;
    RebuildTimes(a_parent, entry, pattern.SubStrValue("n"), out_list, progress);
  }
}

void TUEFDImageStream::RebuildTimes(TDataEntry* a_parent, TDataEntry* entry,
                                    const std::string& number, TListOfEntries* out_list,
                                    TPAC* progress) {
  if (progress != nullptr) progress->SetCurrentPosition(0);
  const std::string prefix =
      WithSlashes((a_parent != nullptr ? a_parent->FullPathName() : std::string()) +
                  "\\filesystem" + number + "\\");
  const std::optional<std::vector<uint8_t>> bytes = ReadEntryContents(entry);
  if (!bytes) return;
  const std::optional<UFDTimeTable> table = ParseUFDMetadata(*bytes);
  if (!table) return;

  const auto started = std::chrono::steady_clock::now();
  {
    TMultiThreadedEnumerable<TDataEntry*> enumeration(
        std::unique_ptr<TEnumerator<TDataEntry*>>(out_list->GetEnumerator()), out_list->Count());
    if (progress != nullptr) {
      progress->Initialize(100, kUFDRebuildTimesText);
      enumeration.SetOnProgress([progress](bool& go_on, float fraction) {
        progress->SetCurrentPosition(std::lround(fraction * 100.0f));
        go_on = progress->IsRunning();
      });
    }
    const UFDTimeTable& times = *table;  // read only, from every worker
    enumeration.Process([&](TDataEntry* item, bool& go_on) {
      if (item == nullptr) return;
      const std::string path = WithSlashes(item->FullPathName());
      if (path.compare(0, prefix.size(), prefix) != 0) return;
      go_on = progress == nullptr || progress->IsRunning();
      const UFDTimes* found = times.Find(std::string_view(path).substr(prefix.size()));
      if (found == nullptr) {
        if (progress != nullptr) progress->IncCurrentProgress(1);
        return;
      }
      if (found->mtime) item->SetModified(UnixNanoTimeToDateTime(*found->mtime));
      if (found->ctime) item->SetModifiedRecord(UnixNanoTimeToDateTime(*found->ctime));
      if (found->btime) item->SetCreated(UnixNanoTimeToDateTime(*found->btime));
      if (found->atime) item->SetAccessed(UnixNanoTimeToDateTime(*found->atime));
    });
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  Debugger().SendEvent("ReBuildTimes Finished", "Time: %u",
                       TraceArgs(static_cast<uint32_t>(elapsed.count())));
}

}  // namespace ds
