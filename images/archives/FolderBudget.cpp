#include "images/archives/FolderBudget.h"

#include <fmt/format.h>

#include <algorithm>

namespace ds {

FolderBudget::FolderBudget(int64_t archive_size)
    : FArchiveSize(std::max<int64_t>(archive_size, 0)),
      FLimit(kFreeImpliedFolders + FArchiveSize / kArchiveBytesPerImpliedFolder) {}

bool FolderBudget::Take(int64_t count) {
  if (count > FLimit - FMade) return false;
  FMade += count;
  return true;
}

std::string FolderBudget::Refusal(int64_t offset, int64_t count) const {
  return Refusal(fmt::format("the member at offset {}", offset), count);
}

std::string FolderBudget::Refusal(std::string_view member, int64_t count) const {
  return fmt::format(
      "{} is not listed: its path would add {} folders that no member names to the {} made, "
      "past the {} that an archive of {} bytes may have ({} and one per {} bytes)",
      member, count, FMade, FLimit, FArchiveSize, kFreeImpliedFolders,
      kArchiveBytesPerImpliedFolder);
}

}  // namespace ds
