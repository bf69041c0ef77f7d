/*
 * Places archive-made entries under their folders and reports listing faults. AttachChildren
 * orders the parent links deepest first before adding them. MarkArchiveFaults marks the archive
 * entry corrupt and sends the reasons to the trace, capped at a fixed count.
 */
#include "images/archives/ArchiveEntries.h"

#include <fmt/format.h>

#include <algorithm>

#include "entries/data/DataEntry.h"
#include "foundation/system/ProgramActivity.h"
#include "foundation/trace/UDebug.h"

namespace ds {

void AttachChildren(std::vector<ChildLink>& links, TPAC* progress) {
  // Descending depth with a stable sort. For example, links at depths 1, 3, 2, 3 attach in the
  // order 3, 3, 2, 1, and the two depth-3 links keep their relative order.
  std::stable_sort(links.begin(), links.end(),
                   [](const ChildLink& a, const ChildLink& b) { return a.Depth > b.Depth; });
  for (const ChildLink& link : links) {
    if (progress != nullptr) {
      // A stopped progress leaves every later link unattached.
      if (!progress->IsRunning()) break;
      progress->IncCurrentProgress(1);
    }
    if (link.Parent != nullptr && link.Child != nullptr) link.Parent->AddChild(link.Child);
  }
}

void MarkArchiveFaults(TDataEntry* archive, const std::vector<std::string>& reasons,
                       std::string_view source) {
  if (reasons.empty()) return;
  if (archive != nullptr) {
    TDataStatuses status = archive->Status();
    status.Include(dstCorrupt);
    archive->SetStatus(status);
  }
  // With 250 reasons, reasons 0 to 99 are traced, followed by one line saying "150 more members
  // are left out or cut short".
  constexpr size_t kTraced = 100;
  for (size_t i = 0; i < reasons.size() && i < kTraced; ++i) {
    Debugger().SendEvent(source, reasons[i]);
  }
  if (reasons.size() > kTraced) {
    Debugger().SendEvent(
        source, fmt::format("{} more members are left out or cut short", reasons.size() - kTraced));
  }
}

}  // namespace ds
