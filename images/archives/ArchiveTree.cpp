#include "images/archives/ArchiveTree.h"

#include <map>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/datastreams/DataInformation.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

constexpr int64_t kFolderAttribute = 0x10;

std::string FoldKey(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= name.size()) {
    const size_t slash = std::min(name.find('/', at), name.size());
    std::string part = name.substr(at, slash - at);
    if (!part.empty()) parts.push_back(part == "." ? "_." : std::move(part));
    at = slash + 1;
  }
  return parts;
}

}  // namespace

int32_t BuildArchiveTree(TDataEntry* archive_entry, std::vector<ArchiveItem>& items,
                         TListOfEntries* out_list) {
  if (out_list == nullptr) return 0;           // nothing would own the entries
  std::map<std::string, TDataEntry*> folders;  // by folded path
  int32_t made = 0;
  const auto add_entry = [&](TDataEntry* parent, const std::string& name) {
    auto entry = NewEntry<TActualEntry>();
    entry->SetEntryNameUTF8(name);
    TDataEntry* raw = entry.release();
    out_list->Add(raw);
    if (parent != nullptr) parent->AddChild(raw);
    ++made;
    return raw;
  };
  // The folder entry of the path parts[0..count), made with its ancestors when missing.
  const auto folder_of = [&](const std::vector<std::string>& parts, size_t count) {
    TDataEntry* parent = archive_entry;
    std::string path;
    for (size_t i = 0; i < count; ++i) {
      path += (i == 0 ? "" : "/") + parts[i];
      const std::string key = FoldKey(path);
      auto it = folders.find(key);
      if (it == folders.end()) {
        TDataEntry* folder = add_entry(parent, parts[i]);
        folder->SetStatus({dstFolder});
        folder->SetAttributes(kFolderAttribute);
        it = folders.emplace(key, folder).first;
      }
      parent = it->second;
    }
    return parent;
  };

  for (ArchiveItem& item : items) {
    std::vector<std::string> parts = SplitName(item.Name);
    if (parts.empty()) parts.emplace_back("_");
    TDataEntry* entry = nullptr;
    if (item.Folder) {
      entry = folder_of(parts, parts.size());
    } else {
      entry = add_entry(folder_of(parts, parts.size() - 1), parts.back());
    }
    TDataStatuses status = entry->Status();
    status.Include(item.Status);
    if (item.Folder) status.Include(dstFolder);
    entry->SetStatus(status);
    if (item.Folder) entry->SetAttributes(kFolderAttribute);
    entry->SetLogicalSize(item.LogicalSize);
    entry->SetPhysicalSize(item.PhysicalSize);
    entry->SetRecordLocation(item.RecordLocation);
    if (item.Modified != 0) entry->SetModified(item.Modified);
    if (item.Data && entry->DataInfo() == nullptr) entry->SetDataInfo(item.Data.release());
  }
  return made;
}

}  // namespace ds
