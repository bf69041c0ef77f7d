#pragma once
// FolderBudget: how many folders that no member names a listing may make for its members'
// paths. Each such folder is an entry of its own, and two bytes of a name make one
// ("a/a/a/..."): the budget ties their number to the archive's size, so that a listing's
// memory grows with the archive, not with the depth its names claim.
//   FolderBudget budget(stream.Size());
//   if (!budget.Take(missing)) refused.push_back(budget.Refusal(offset, missing));
#include <cstdint>
#include <string>
#include <string_view>

namespace ds {

// Folders that no member names: 65,536 in any archive, and one more for every 256 bytes of it.
// A path as deep as the longest name a ZIP holds (32,768 levels) always fits.
inline constexpr int64_t kFreeImpliedFolders = 65536;
inline constexpr int64_t kArchiveBytesPerImpliedFolder = 256;

class FolderBudget {
 public:
  // No limit: for lists that never make entries.
  FolderBudget() = default;
  explicit FolderBudget(int64_t archive_size);

  // Takes count folders when they fit in what is left; false, taking none, when they do not.
  bool Take(int64_t count);
  // Why the member at offset, whose path would add count folders, is not listed.
  std::string Refusal(int64_t offset, int64_t count) const;
  // The same for a member named otherwise ("archive item 7").
  std::string Refusal(std::string_view member, int64_t count) const;

 private:
  int64_t FArchiveSize = -1;
  int64_t FLimit = INT64_MAX;
  int64_t FMade = 0;
};

}  // namespace ds
