#include "images/archives/ArchiveFolderTarget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "entries/data/DataEntry.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveExtractor.h"
#include "platform/ContainedFolder.h"

namespace ds {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9, alone or before an extension.
bool IsDeviceName(const std::string& name) {
  const std::string base = Upper(name.substr(0, name.find('.')));
  std::string stem = base;
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The text of what became of entry's item; a method that cannot be expanded is named.
std::string ResultText(TArchiveExtractor& extractor, const TDataEntry* entry) {
  const ArchiveExtractResult result = extractor.ResultOf(entry);
  const int64_t index = entry->RecordNumber();
  if (index >= 0 && index < extractor.Archive().ItemCount()) {
    const std::string& fault = extractor.Archive().Item(static_cast<int32_t>(index)).Fault;
    if (!fault.empty()) return "not extracted: " + fault;
  }
  std::string text = ArchiveExtractResultText(result);
  if (result == ArchiveExtractResult::kMethodNotSupported) {
    const std::string& method =
        extractor.Archive().Item(static_cast<int32_t>(entry->RecordNumber())).Method;
    if (!method.empty()) text += " (" + method + ")";
  }
  return text;
}

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& level : path) out += (out.empty() ? "" : "/") + level;
  return out;
}

}  // namespace

ArchiveFolderTarget::ArchiveFolderTarget(std::string folder, bool overwrite)
    : FFolder(std::move(folder)), FOverwrite(overwrite) {}

ArchiveFolderTarget::~ArchiveFolderTarget() = default;

int ArchiveFolderTarget::Open() {
  int error = 0;
  auto opened = ContainedFolder::Open(FFolder, &error);
  if (!opened) return error;
  FTarget = std::make_unique<ContainedFolder>(std::move(*opened));
  return 0;
}

std::string ArchiveFolderTarget::SafeName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    if (c == '\0' || c == '/') c = '_';
  }
  if (safe.empty() || safe == "." || safe == ".." || IsDeviceName(safe)) safe = "_" + safe;
  return safe;
}

std::vector<std::string> ArchiveFolderTarget::PathOf(TArchiveExtractor& extractor,
                                                     TDataEntry* entry) const {
  std::vector<std::string> path;
  for (TDataEntry* e = entry; e != nullptr && e != extractor.Parent(); e = e->DataParent()) {
    path.push_back(SafeName(e->EntryName()));
  }
  std::reverse(path.begin(), path.end());
  return path;
}

bool ArchiveFolderTarget::TooDeep(TArchiveExtractor& extractor, const TDataEntry* entry) {
  const TBaseEntry* top = extractor.Parent();
  const TBaseEntry* parent = entry->Parent();
  int32_t above = 0;  // the folders above entry
  if (const auto known = FFolderDepths.find(parent); known != FFolderDepths.end()) {
    above = known->second;
  } else {
    for (const TBaseEntry* e = parent; e != nullptr && e != top; e = e->Parent()) {
      if (++above > kMaxExtractedFolderLevels) break;
    }
  }
  if (!entry->IsDirectory()) return above > kMaxExtractedFolderLevels;
  FFolderDepths.emplace(entry, above + 1);
  return above + 1 > kMaxExtractedFolderLevels;
}

void ArchiveFolderTarget::Attach(TArchiveExtractor& extractor) {
  extractor.SetOnExtractEntry(
      [this](TArchiveExtractor& sender, TDataEntry* entry, TStream*& stream) {
        return OnExtractEntry(sender, entry, stream);
      });
  extractor.SetOnSkippedEntry(
      [this](TArchiveExtractor& sender, TDataEntry* entry) { OnSkippedEntry(sender, entry); });
  extractor.SetOnExtractEntryFinished(
      [this](TArchiveExtractor& sender, TDataEntry* entry) { OnFinished(sender, entry); });
  extractor.SetOnLeftOutItem(
      [this](TArchiveExtractor& sender, int32_t index, const std::string& reason) {
        OnLeftOut(sender, index, reason);
      });
}

void ArchiveFolderTarget::AddOutcome(const TDataEntry* entry, Outcome outcome) {
  if (entry != nullptr && !FReported.insert(entry).second) return;
  FOutcomes.push_back(std::move(outcome));
}

bool ArchiveFolderTarget::OnExtractEntry(TArchiveExtractor& extractor, TDataEntry* entry,
                                         TStream*& stream) {
  stream = nullptr;
  if (!FTarget) return false;
  if (TooDeep(extractor, entry)) {
    if (!entry->IsDirectory()) {
      AddOutcome(entry, {JoinPath(PathOf(extractor, entry)), false,
                         fmt::format("not extracted: its path is more than {} folders deep",
                                     kMaxExtractedFolderLevels)});
    }
    return false;
  }
  const std::vector<std::string> path = PathOf(extractor, entry);
  if (path.empty()) return false;
  if (entry->IsDirectory()) {
    FTarget->CreateFolders(path);
    return false;
  }
  int error = 0;
  File file = FTarget->CreateFile(path, FOverwrite, &error);
  if (!file.valid()) {
    // A folder in the way is often one this archive made for other members below that name.
    const std::string reason = error == EEXIST ? std::string("a file of that name exists")
                               : error == EISDIR
                                   ? std::string("a folder of that name exists")
                                   : fmt::format("cannot be created: {}", std::strerror(error));
    AddOutcome(entry, {JoinPath(path), false, reason});
    return false;
  }
  FCurrent = std::make_unique<TFileStream>(JoinPath(path), std::move(file));
  FCurrentPath = path;
  stream = FCurrent.get();
  return true;
}

void ArchiveFolderTarget::OnSkippedEntry(TArchiveExtractor& extractor, TDataEntry* entry) {
  if (!FTarget) return;
  // A folder too deep to make: the members below it say so when they come.
  if (entry->IsDirectory() && TooDeep(extractor, entry)) return;
  const std::vector<std::string> path = PathOf(extractor, entry);
  if (path.empty()) return;
  if (entry->IsDirectory()) {
    FTarget->CreateFolders(path);
  } else {
    AddOutcome(entry, {JoinPath(path), false, "skipped: not above the minimum size"});
  }
}

void ArchiveFolderTarget::OnFinished(TArchiveExtractor& extractor, TDataEntry* entry) {
  const ArchiveExtractResult result = extractor.ResultOf(entry);
  if (!FCurrent) {
    // No file was opened for it: a member not reported yet (the archive never reached it, or
    // the target could not take it) gets its line here.
    if (entry != nullptr && !entry->IsDirectory() && !FReported.contains(entry)) {
      AddOutcome(entry, {JoinPath(PathOf(extractor, entry)), false, ResultText(extractor, entry)});
    }
    return;
  }
  FCurrent.reset();
  const std::vector<std::string> path = std::move(FCurrentPath);
  FCurrentPath.clear();
  if (result == ArchiveExtractResult::kExtracted) {
    AddOutcome(entry, {JoinPath(path), true, {}});
    return;
  }
  FTarget->RemoveFile(path);
  AddOutcome(entry, {JoinPath(path), false, ResultText(extractor, entry)});
}

void ArchiveFolderTarget::OnLeftOut(TArchiveExtractor& extractor, int32_t index,
                                    const std::string& reason) {
  // The item's name as stored, "/" between levels; a nameless one has none.
  std::string path = extractor.Archive().Item(index).PackedName;
  if (path.find_first_not_of("/\\") == std::string::npos) path.clear();
  std::replace(path.begin(), path.end(), '\\', '/');
  AddOutcome(nullptr, {std::move(path), false, "not extracted: " + reason});
}

}  // namespace ds
