#pragma once
// FolderWatch: whether anything happened to one name in a held folder, or to the folder
// itself, told by one system call that does not wait. The system records a change before the
// call that made it returns, so a change made before Changed is called is seen by that call.
// One thread at a time. Usage: tests/platform/linux/LinuxFolderWatch_test.cpp.
#include <string>

#include "platform/Files.h"
#include "platform/UniqueFd.h"

namespace ds {

class FolderWatch {
 public:
  FolderWatch() = default;
  // Watches name in folder (made, written, given another owner or mode, renamed, removed,
  // something else put in its place) and the folder itself (another owner or mode, renamed,
  // removed). Invalid when the system cannot watch (*error: errno, for instance when the
  // user's watches are used up); the caller then has to look for itself.
  static FolderWatch Create(const TrustedFolder& folder, const std::string& name, int* error);

  bool valid() const { return FFd.valid(); }
  // Whether anything watched happened since the watch was made or since the last call, or
  // whether that cannot be told any more (the system dropped events, the watch ended): reads
  // every change waiting without waiting for more. An invalid watch says true.
  bool Changed();

 private:
  UniqueFd FFd;
  std::string FName;
};

}  // namespace ds
