#include "images/archives/ArchiveEntries.h"

#include <algorithm>

#include "entries/data/DataEntry.h"
#include "foundation/system/ProgramActivity.h"

namespace ds {

void AttachChildren(std::vector<ChildLink>& links, TPAC* progress) {
  std::stable_sort(links.begin(), links.end(),
                   [](const ChildLink& a, const ChildLink& b) { return a.Depth > b.Depth; });
  for (const ChildLink& link : links) {
    if (progress != nullptr) {
      if (!progress->IsRunning()) break;
      progress->IncCurrentProgress(1);
    }
    if (link.Parent != nullptr && link.Child != nullptr) link.Parent->AddChild(link.Child);
  }
}

}  // namespace ds
