#include "images/projvic/ProjVICImageStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/system/ProgramActivity.h"
#include "images/projvic/ProjVICJson.h"
#include "platform/Files.h"

namespace ds {
namespace {

constexpr const char* kBadInitText =
    "TProjVICImageStream.Create: EXITing with failure, Bad init status = ";
constexpr const char* kUnknownVersionText = "Unknown Version";
// The most entries (folders and files) one file may make: a few hundred bytes each.
constexpr size_t kMaxVicEntries = size_t{16} << 20;

// The folder part of a file name with its trailing "/"; empty without one.
std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string NameOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The path of the file a medium's relative path names inside base (a folder with its
// trailing "/", or empty for the current folder); nullopt unless it is a regular file there,
// reached through real folders (no symbolic link), and the path has no "..", no absolute
// start and no drive letter.
std::optional<std::string> ContainedFile(const std::string& base, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (relative.front() == '\\' || relative.front() == '/') return std::nullopt;
  if (relative.size() >= 2 && relative[1] == ':') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= relative.size()) {
    const size_t end = std::min(relative.find_first_of("\\/", at), relative.size());
    const std::string_view part = relative.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string path = base.empty() ? std::string("./") : base;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts[i];
    const auto status = PathStatus(path, false);
    const FileKind wanted = i + 1 < parts.size() ? FileKind::kDirectory : FileKind::kRegular;
    if (!status || status->kind != wanted) return std::nullopt;
  }
  return path;
}

struct FolderKey {
  TDataEntry* parent;
  std::string name;
  bool operator==(const FolderKey&) const = default;
};
struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const {
    return std::hash<std::string>()(k.name) ^ (std::hash<const void*>()(k.parent) * 31);
  }
};

// Makes the entries of media under the root. Owns them until Release.
class VicTreeBuilder {
 public:
  // The fields may be null: their values are then not stored.
  VicTreeBuilder(TDataEntry* root, std::string base_path, TDataStoreField* md5,
                 TDataStoreField* sha1, TDataStoreField* classification)
      : FRoot(root),
        FBasePath(std::move(base_path)),
        FMD5(md5),
        FSHA1(sha1),
        FClassification(classification) {}

  // Adds a file entry per media file; false once the entry bound is reached.
  bool AddMedium(const VicMedium& m) {
    const std::optional<std::string> data =
        m.RelativeFilePath.empty() ? std::nullopt : ContainedFile(FBasePath, m.RelativeFilePath);
    for (const VicMediaFile& f : m.Files) {
      if (FMade.size() >= kMaxVicEntries) return false;
      auto made = NewEntry<TActualEntry>();
      TActualEntry* entry = made.get();
      entry->SetEntryNameUTF8(f.FileName);
      std::string_view path = f.FilePath;
      if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
      while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
      const std::optional<TDataEntry*> parent = Folder(path);
      if (!parent) {
        ++FTooDeep;
        continue;
      }
      entry->SetParent(*parent);
      if (f.Created != 0) entry->SetCreated(f.Created);
      if (f.Written != 0) entry->SetModified(f.Written);
      if (f.Accessed != 0) entry->SetAccessed(f.Accessed);
      TDataStatuses status = entry->Status();
      if (f.Deleted) status.Include(dstDeleted);
      if (f.Unallocated) status.Include(dstLostFile);
      entry->SetPhysicalSize(m.MediaSize);
      entry->SetLogicalSize(m.MediaSize);
      if (m.Category > 0 && FClassification != nullptr) {
        FClassification->SetAsCardinal(entry, static_cast<uint32_t>(m.Category));
      }
      if (FMD5 != nullptr && !m.MD5.empty()) FMD5->SetAsBytes(entry, m.MD5);
      if (FSHA1 != nullptr && !m.SHA1.empty()) FSHA1->SetAsBytes(entry, m.SHA1);
      if (data) {
        entry->SetDataInfo(TRealFileInfo::Create(*data).release());
      } else {
        status.Include(dstCorrupt);
      }
      status.Include(dstFile_FolderSearch);
      entry->SetStatus(status);
      FMade.push_back(std::move(made));
    }
    return true;
  }

  // The entries in tree order, folders first; the caller owns them from now on.
  std::vector<TDataEntry*> Release() {
    std::vector<TDataEntry*> out;
    out.reserve(FMade.size());
    for (auto& e : FMade) out.push_back(e.release());
    FMade.clear();
    std::stable_sort(out.begin(), out.end(), [](const TDataEntry* a, const TDataEntry* b) {
      return CompareEntriesFoldersFirst(a, b) < 0;
    });
    return out;
  }

  int64_t TooDeep() const { return FTooDeep; }
  bool Full() const { return FMade.size() >= kMaxVicEntries; }

 private:
  // The folder entry of a "\"-separated path below the root, made with its missing
  // ancestors: the parent is the folder of the text before the last "\" (the root when there
  // is none, or when the path ends with it), the name the text after the last "\" or ":".
  // nullopt when the path is deeper than kVicMaxFolderDepth or the entry bound is reached.
  std::optional<TDataEntry*> Folder(std::string_view path) {
    std::vector<std::string_view> missing;  // deepest first
    TDataEntry* parent = FRoot;
    std::string_view at = path;
    while (!at.empty()) {
      if (const auto it = FByPath.find(std::string(at)); it != FByPath.end()) {
        parent = it->second;
        break;
      }
      if (static_cast<int32_t>(missing.size()) >= kVicMaxFolderDepth) return std::nullopt;
      missing.push_back(at);
      const size_t slash = at.rfind('\\');
      if (slash == std::string_view::npos || slash + 1 == at.size()) break;
      at = at.substr(0, slash);
    }
    if (FMade.size() + missing.size() > kMaxVicEntries) return std::nullopt;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const std::string_view folder_path = *it;
      const size_t cut = folder_path.find_last_of("\\:");
      FolderKey key{
          parent,
          std::string(cut == std::string_view::npos ? folder_path : folder_path.substr(cut + 1))};
      auto found = FByName.find(key);
      if (found == FByName.end()) {
        auto made = NewEntry<TActualEntry>();
        made->SetParent(parent);
        made->SetStatus({dstFolder});
        made->SetEntryNameUTF8(key.name);
        found = FByName.emplace(std::move(key), made.get()).first;
        FMade.push_back(std::move(made));
      }
      parent = found->second;
      FByPath.emplace(std::string(folder_path), parent);
    }
    return parent;
  }

  TDataEntry* FRoot;  // not owned; may be null
  std::string FBasePath;
  TDataStoreField* FMD5;  // process-wide fields, not owned
  TDataStoreField* FSHA1;
  TDataStoreField* FClassification;
  std::vector<std::unique_ptr<TDataEntry>> FMade;
  std::unordered_map<FolderKey, TDataEntry*, FolderKeyHash> FByName;  // folders
  std::unordered_map<std::string, TDataEntry*> FByPath;  // folders by the path that named them
  int64_t FTooDeep = 0;
};

}  // namespace

const DataStreamClassInfo& TProjVICImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TProjVICImageStream>(
      "ProjVICImageStream.TProjVICImageStream", "TProjVICImageStream",
      &TFileImageStream::StaticClass());
  return info;
}

TProjVICImageStream::TProjVICImageStream() { FIsLogical = true; }

TProjVICImageStream::~TProjVICImageStream() { TProjVICImageStream::Clear(); }

void TProjVICImageStream::Clear() {
  FstmFile.reset();
  FVersion.clear();
  TFileImageStream::Clear();
}

bool TProjVICImageStream::Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
                                bool read_volume_info, bool fast_mount,
                                Progress_CallBack_Proc progress) {
  if (!TFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                               std::move(progress))) {
    return false;
  }
  Clear();
  FSize = 0;
  FPosition = 0;
  // Evidence is never written: the file opens read-only whatever the caller asks.
  uint32_t status = OpenImageFile(name, true, FstmFile);
  if (status == 0 && FstmFile == nullptr) status = 2;
  if (!FinishOpen(status, kBadInitText)) {
    FstmFile.reset();
    return false;
  }
  FFileName = name;
  FBasePath = FolderOf(name);
  FSize = FstmFile->Size();
  return true;
}

int32_t TProjVICImageStream::ReadImage(void* buffer, int32_t count) {
  if (FstmFile == nullptr || count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto got = static_cast<int32_t>(FstmFile->ReadUpToAt(FPosition, buffer, count));
  FPosition += got;
  return got;
}

void TProjVICImageStream::ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                                                TPAC* progress) {
  if (out_list == nullptr || FstmFile == nullptr) return;
  FRootEntry = a_parent;
  FProgress = progress;
  TDataStoreField* classification = nullptr;
  FFieldAcquiredMD5 = FFieldAcquiredSHA1 = nullptr;
  if (TGlobalMetaDataFields* fields = GlobalMetaDataFields()) {
    FFieldAcquiredMD5 = fields->GetFieldByName("Acquisition Hash (MD5)");
    FFieldAcquiredSHA1 = fields->GetFieldByName("Acquisition Hash (SHA1)");
    classification = fields->GetFieldByName("Classification");
  }
  VicTreeBuilder builder(a_parent, FBasePath, FFieldAcquiredMD5, FFieldAcquiredSHA1,
                         classification);
  if (progress != nullptr) progress->Initialize(FSize, "Importing: " + NameOf(FFileName));
  const auto keep_going = [progress](int64_t position) {
    if (progress == nullptr) return true;
    progress->SetCurrentPosition(position);
    return !progress->IsCancelled();
  };
  const VicReadResult result = ReadVicDocument(
      *this, [&builder](VicMedium& medium) { return builder.AddMedium(medium); }, keep_going);
  FVersion = result.version;
  if (result.version_line_found && result.version.empty() && progress != nullptr) {
    progress->Log(kUnknownVersionText);
    progress->Fail();
  }
  if (progress != nullptr) {
    if (!result.error.empty()) progress->Log("JSON reading stopped: " + result.error);
    if (builder.Full()) {
      progress->Log(fmt::format("JSON reading stopped at {} entries", kMaxVicEntries));
    }
    if (result.ignored_members > 0) {
      progress->Log(
          fmt::format("{} values of the wrong type were ignored", result.ignored_members));
    }
    if (result.skipped_records > 0) {
      progress->Log(
          fmt::format("{} records that are no JSON object were skipped", result.skipped_records));
    }
    if (builder.TooDeep() > 0) {
      progress->Log(fmt::format("{} files in folders deeper than {} were left out",
                                builder.TooDeep(), kVicMaxFolderDepth));
    }
  }
  const std::vector<TDataEntry*> made = builder.Release();
  if (!made.empty()) {
    TListOfEntries list;
    list.SetCapacity(static_cast<int32_t>(made.size()));
    for (TDataEntry* e : made) list.Add(e);
    list.ApplyTZBiases(progress);
    out_list->SetCapacity(out_list->Count() + list.Count());
    for (TDataEntry* e : made) out_list->Add(e);
  }
  FRootEntry = nullptr;
  FProgress = nullptr;
}

}  // namespace ds
