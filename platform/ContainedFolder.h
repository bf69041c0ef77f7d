#pragma once
// ContainedFolder: makes folders and files strictly inside one folder, the target of an
// extraction whose names come from outside input; no link can lead a write outside it. One
// thread at a time.
//   auto target = ContainedFolder::Open("/cases/17/export", &error);
//   File file = target->CreateFile({"docs", "report.txt"}, /*overwrite=*/false, &error);
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/UniqueFd.h"

namespace ds {

// A path is a list of plain names, one per level. A name that is empty, "." or "..", or that
// holds "/" or a NUL byte, is refused (EINVAL): callers make names safe before they get here.
// Every level is opened relative to the one above it and never through a symbolic link, so a
// link already in the folder (or planted by an earlier member) cannot lead a write outside it
// (ELOOP or ENOTDIR). A file is created with the permissions 0644 less the process's mask; an
// existing file is never replaced unless overwrite is asked for (EEXIST), and even then only a
// regular file is (anything else: EINVAL). A folder of that name is never replaced (EISDIR,
// with or without overwrite). One thread at a time.
class ContainedFolder {
 public:
  // The folder at path, which must exist and be a folder (links followed for the root
  // itself); nullopt on failure (*error: errno).
  static std::optional<ContainedFolder> Open(const std::string& path, int* error);

  // Finds or makes every level of folders (0755 less the mask): 0, or the errno of the level
  // that failed. An existing non-folder at a level fails with ENOTDIR.
  int CreateFolders(const std::vector<std::string>& folders);
  // Creates the file named by the last name of path in the folders named before it (made as
  // CreateFolders makes them). Invalid on failure (*error: errno).
  File CreateFile(const std::vector<std::string>& path, bool overwrite, int* error);
  // Removes the file path names (never a folder): 0, or errno.
  int RemoveFile(const std::vector<std::string>& path);

  // Whether name can be used as one level of a path here.
  static bool IsPlainName(const std::string& name);

 private:
  explicit ContainedFolder(UniqueFd root) : FRoot(std::move(root)) {}
  // The descriptor of the folder named by the first count names of path, made when make is
  // set; invalid on failure (*error: errno).
  UniqueFd OpenLevels(const std::vector<std::string>& path, size_t count, bool make, int* error);

  UniqueFd FRoot;
};

}  // namespace ds
