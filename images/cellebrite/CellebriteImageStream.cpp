#include "images/cellebrite/CellebriteImageStream.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/fields/DataStorageFields.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"
#include "images/cellebrite/XmlPullReader.h"
#include "images/core/SegmentFiles.h"
#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr const char* kBadInitText =
    "TCellebriteImageStream.Create: EXITing with failure, Bad init status = ";
constexpr int64_t kFolderAttribute = 0x10;

std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal 64-bit number; empty text reads as 0, anything else that is no number as nullopt.
std::optional<int64_t> DecimalOrZero(std::string_view text) {
  text = Trimmed(text);
  if (text.empty()) return 0;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsHexText(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The text after the last of any of delimiters.
std::string_view AfterLast(std::string_view text, std::string_view delimiters) {
  const size_t at = text.find_last_of(delimiters);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

TDataStoreField* GlobalField(std::string_view name) {
  TGlobalMetaDataFields* table = GlobalMetaDataFields();
  return table != nullptr ? table->GetFieldByName(name) : nullptr;
}

}  // namespace

std::optional<std::string> CellebriteStoredFile(const std::string& base_folder,
                                                std::string_view path, std::string_view id) {
  std::string joined(path);
  joined += id;
  std::replace(joined.begin(), joined.end(), '\\', '/');
  if (joined.empty() || joined.front() == '/') return std::nullopt;
  std::string relative;
  size_t at = 0;
  while (at <= joined.size()) {
    const size_t slash = std::min(joined.find('/', at), joined.size());
    const std::string_view part = std::string_view(joined).substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (relative.empty()) return std::nullopt;
  const std::string full = JoinPath(base_folder, relative);
  std::error_code error;
  if (!std::filesystem::is_regular_file(full, error)) return std::nullopt;
  const std::filesystem::path real = std::filesystem::canonical(full, error);
  if (error) return std::nullopt;
  const std::filesystem::path base =
      std::filesystem::canonical(base_folder.empty() ? std::string(".") : base_folder, error);
  if (error) return std::nullopt;
  const std::string base_text = base.string() + (base.string().ends_with('/') ? "" : "/");
  if (!real.string().starts_with(base_text)) return std::nullopt;
  return full;
}

// One run of ReadLogicalFileSystem: the items made so far (owned until handed over), the
// folders by parent and name, and the folder the last item went into.
class TCellebriteImageStream::Import {
 public:
  Import(TDataEntry* a_parent, std::string base_path)
      : FParent(a_parent), FBasePath(std::move(base_path)) {
    FMD5 = GlobalField("Acquisition Hash (MD5)");
    FDeleted = GlobalField("Deleted");
    FClassification = GlobalField("Classification");
  }
  ~Import() { FEntries.ClearAndFreeItems(); }
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  // Adds the item of one "Movie" or "Image" element; false when it was skipped.
  bool AddItem(const std::vector<XmlChildNode>& nodes);

  // Sorts the entries parents first, applies their biases and appends them to out_list,
  // which owns them from then on.
  void HandOver(TListOfEntries* out_list, TPAC* progress) {
    if (FEntries.Count() == 0) return;
    FEntries.Sort(CompareEntriesFoldersFirst);
    FEntries.ApplyTZBiases(progress);
    out_list->Assign(&FEntries);
    FEntries.Clear();
  }

 private:
  TDataEntry* NewChild(TDataEntry* parent, std::string_view name) {
    auto entry = NewEntry<TActualEntry>();
    entry->SetEntryNameUTF8(std::string(name));
    // The parent is only named: no children list refers to an entry before the list it
    // goes to owns it.
    entry->SetParent(parent);
    TDataEntry* raw = entry.release();
    FEntries.Add(raw);
    return raw;
  }

  // The folder of a "\"-separated path below the import's parent, made with its ancestors
  // where missing; empty components are skipped.
  TDataEntry* Folder(std::string_view path) {
    TDataEntry* parent = FParent;
    size_t at = 0;
    while (at <= path.size()) {
      const size_t delimiter = std::min(path.find('\\', at), path.size());
      const std::string_view name = path.substr(at, delimiter - at);
      at = delimiter + 1;
      if (name.empty()) continue;
      auto key = std::make_pair(parent, std::string(name));
      auto it = FFolders.find(key);
      if (it == FFolders.end()) {
        TDataEntry* folder = NewChild(parent, name);
        folder->SetStatus({dstFolder});
        folder->SetAttributes(kFolderAttribute);
        it = FFolders.emplace(std::move(key), folder).first;
      }
      parent = it->second;
    }
    return parent;
  }

  TDataEntry* FParent;
  std::string FBasePath;
  TListOfEntries FEntries;
  std::map<std::pair<TDataEntry*, std::string>, TDataEntry*> FFolders;
  std::string FCurrentFolderPath;
  TDataEntry* FCurrentFolder = nullptr;
  TDataStoreField* FMD5 = nullptr;
  TDataStoreField* FDeleted = nullptr;
  TDataStoreField* FClassification = nullptr;
};

bool TCellebriteImageStream::Import::AddItem(const std::vector<XmlChildNode>& nodes) {
  bool complete = true;
  const auto text = [&](std::string_view name) -> std::string_view {
    for (const XmlChildNode& node : nodes) {
      if (node.name == name) {
        complete = complete && node.complete;
        return node.text;
      }
    }
    return {};
  };
  const std::string_view full_path = text("fullpath");
  if (full_path.empty()) return false;
  const auto size = DecimalOrZero(text("fileSize"));
  const auto created = DecimalOrZero(text("created"));
  const auto accessed = DecimalOrZero(text("accessed"));
  const auto written = DecimalOrZero(text("written"));
  const auto deleted = DecimalOrZero(text("deleted"));
  const auto changed = DecimalOrZero(text("changed"));
  const auto category = DecimalOrZero(text("category"));
  const std::string_view path = text("path");
  const std::string_view id = text("id");
  const std::string_view hash = Trimmed(text("hash"));
  const auto levels = std::count(full_path.begin(), full_path.end(), '\\');
  if (!complete || !size || *size < 0 || !created || !accessed || !written || !deleted ||
      !changed || !category || *category > std::numeric_limits<uint32_t>::max() ||
      levels > kMaxCellebriteFolderDepth) {
    Debugger().SendEvent("TCellebriteImageStream", "Item skipped: %s",
                         TraceArgs(std::string(full_path)));
    return false;
  }

  const size_t last_delimiter = full_path.rfind('\\');
  const std::string_view folder_path = last_delimiter == std::string_view::npos
                                           ? std::string_view()
                                           : full_path.substr(0, last_delimiter);
  if (FCurrentFolder == nullptr || folder_path != FCurrentFolderPath) {
    FCurrentFolder = Folder(folder_path);
    FCurrentFolderPath = std::string(folder_path);
  }
  TDataEntry* item = NewChild(FCurrentFolder, AfterLast(full_path, "\\:"));
  TDataStatuses status{dstFile_FolderSearch};
  if (const auto stored = CellebriteStoredFile(FBasePath, path, id)) {
    item->SetDataInfo(TRealFileInfo::Create(*stored).release());
  } else {
    status.Include(dstCorrupt);
  }
  item->SetStatus(status);
  item->SetPhysicalSize(*size);
  item->SetLogicalSize(*size);
  item->SetCreated(UnixTimeToDateTime(*created));
  item->SetAccessed(UnixTimeToDateTime(*accessed));
  item->SetModified(UnixTimeToDateTime(*written));
  item->SetModifiedRecord(UnixTimeToDateTime(*changed));
  item->SetUTCStatus(true);
  if (*deleted > 0 && FDeleted != nullptr) {
    FDeleted->SetAsDateTime(item, UnixTimeToDateTime(*deleted));
  }
  if (*category > 0 && FClassification != nullptr) {
    FClassification->SetAsCardinal(item, static_cast<uint32_t>(*category));
  }
  if (!hash.empty() && FMD5 != nullptr && IsHexText(hash)) {
    FMD5->SetAsBytes(item, HexToBytes(hash));
  }
  return true;
}

const DataStreamClassInfo& TCellebriteImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TCellebriteImageStream>(
      "CellebriteImageStream.TCellebriteImageStream", "TCellebriteImageStream",
      &TFileImageStream::StaticClass());
  return info;
}

TCellebriteImageStream::TCellebriteImageStream() {
  FSize = 0;
  FIsLogical = true;
}

TCellebriteImageStream::~TCellebriteImageStream() = default;

bool TCellebriteImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info,
                                   bool read_only, bool read_volume_info, bool fast_mount,
                                   Progress_CallBack_Proc progress) {
  if (!TFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                               std::move(progress))) {
    return false;
  }
  FstmFile.reset();
  FSize = 0;
  FPosition = 0;
  // The report is evidence: it is only ever read.
  uint32_t status = OpenImageFile(name, true, FstmFile);
  if (status == 0 && FstmFile == nullptr) status = kErrorInvalidHandle;
  if (!FinishOpen(status, kBadInitText)) {
    FstmFile.reset();
    return false;
  }
  FFileName = name;
  FBasePath = FolderOfPath(name);
  if (FBasePath.empty()) FBasePath = "./";
  FSize = FstmFile->Size();
  return true;
}

int32_t TCellebriteImageStream::ReadImage(void* buffer, int32_t count) {
  if (!FstmFile || count <= 0 || FPosition < 0) return 0;
  const auto got = static_cast<int32_t>(FstmFile->ReadUpToAt(FPosition, buffer, count));
  FPosition += got;
  return got;
}

void TCellebriteImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                                   TPAC* progress) {
  if (out_list == nullptr || !FstmFile) return;
  Import import(a_parent, FBasePath);
  if (progress != nullptr) {
    progress->Initialize(FSize, kCellebriteImportingText + NameOfPath(FFileName));
  }
  const auto running = [progress] { return progress == nullptr || progress->IsRunning(); };
  SetPosition(0);
  XmlPullReader xml(*this);
  if (running() && xml.GoToPath({"ReportIndex"})) {
    std::string name;
    while (running() && xml.NextChild(name)) {
      if (AsciiEqualNoCase(name, "Movie") || AsciiEqualNoCase(name, "Image")) {
        const std::vector<XmlChildNode> nodes = xml.ReadChildNodes();
        // An element the document breaks off in is not whole.
        if (!xml.Failed()) import.AddItem(nodes);
      }
      if (progress != nullptr) progress->SetCurrentPosition(FPosition);
    }
  }
  if (xml.Failed()) {
    Debugger().SendEvent("TCellebriteImageStream", "The report breaks off near byte %d",
                         TraceArgs(FPosition));
  }
  out_list->ApplyTZBiases(progress);
  import.HandOver(out_list, progress);
}

}  // namespace ds
