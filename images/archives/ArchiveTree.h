#pragma once
// ArchiveTree: turns the flat member list of an archive into entries under the archive's
// entry. Each member name is split at "/"; missing ancestor folders are added (status folder,
// attribute 10h); names are matched without regard to ASCII case, so "A/x" and "a/y" share a
// folder. A folder member and a file member of the same name stay separate entries. Names are
// data: "..", absolute paths and control characters go into entry names unchanged, and nothing
// here touches the file system. A component "." becomes "_." so that no entry is named ".".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "entries/base/BaseEntry.h"
#include "foundation/system/Utils.h"

namespace ds {

class TDataEntry;
class TDataInfo;
class TListOfEntries;

struct ArchiveItem {
  std::string Name;  // the member's full name as stored, "/" between components
  bool Folder = false;
  int64_t LogicalSize = 0;
  int64_t PhysicalSize = 0;
  int64_t RecordLocation = 0;  // the member's header in the archive
  TDateTime Modified = 0;
  TDataStatuses Status{};
  std::unique_ptr<TDataInfo> Data{};  // handed to the entry, which owns it from then on
};

// Adds an entry per item (and per added folder) to out_list, each a child of its folder entry
// or of archive_entry. The caller owns the new entries through out_list (required: without it
// nothing is made). Returns the count of entries made.
int32_t BuildArchiveTree(TDataEntry* archive_entry, std::vector<ArchiveItem>& items,
                         TListOfEntries* out_list);

}  // namespace ds
