#pragma once
// ArchiveEntries: hangs the entries an archive driver made under their folders' entries, at a
// cost that grows with the entries and not with the depth of the tree.
//   std::vector<ChildLink> links;   // in the order each folder's children are to be listed
//   links.push_back({entry, folder_entry, depth});
//   AttachChildren(links, progress);
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ds {

class TDataEntry;
class TPAC;

struct ChildLink {
  TDataEntry* Child = nullptr;
  TDataEntry* Parent = nullptr;  // none: the child stays where it is
  uint32_t Depth = 0;            // the child's level below the archive (its parent's + 1)
};

// Adds each child to its parent's children, the deepest first: a parent is attached after its
// own children, so the check that no entry becomes its own ancestor walks one level, not the
// whole tree above. The children of one parent keep the links' order. With progress: one step
// per link, stopping when progress stops running. links is reordered.
void AttachChildren(std::vector<ChildLink>& links, TPAC* progress);

// A listing that left members out or listed some cut short: the archive's entry (may be null)
// is marked corrupt, and each reason goes to the trace under source (the first 100; then one
// line with how many more the driver holds).
void MarkArchiveFaults(TDataEntry* archive, const std::vector<std::string>& reasons,
                       std::string_view source);

}  // namespace ds
