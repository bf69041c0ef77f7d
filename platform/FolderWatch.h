#pragma once
// FolderWatch: whether anything happened to one name in a held folder, to the file it names
// (through any of its names), or to the folder itself, told by one system call that does not
// wait when nothing did, or waited for by a thread of its own. The system records a change
// before the call that made it returns, so a change made before Changed is called is seen by
// that call. Changed: one thread at a time; Wait beside it on
// another; Cancel from any. Usage: tests/platform/linux/LinuxFolderWatch_test.cpp.
#include <string>

#include "platform/Files.h"
#include "platform/UniqueFd.h"

namespace ds {

class FolderWatch {
 public:
  FolderWatch() = default;
  // Watches name in folder (made, written, given another owner or mode, renamed, removed,
  // something else put in its place), the file that lies at name (written, given another
  // owner or mode, given or losing a name, through whichever of its names: a hard link
  // elsewhere, a bind mount of it), the mounts that this process sees (a file mounted over
  // name or taken away from it) and the folder itself (another owner or mode, renamed,
  // removed). After each change told, the file watched is the one that lies at name then.
  // Invalid when the system cannot watch (*error: errno, for instance when the user's watches
  // are used up); the caller then has to look for itself.
  static FolderWatch Create(const TrustedFolder& folder, const std::string& name, int* error);

  bool valid() const { return FFd.valid(); }
  // Whether anything watched happened since the watch was made or since the last call, or
  // whether that cannot be told any more (the system dropped events, the watch ended): reads
  // every change waiting without waiting for more. An invalid watch says true.
  bool Changed();
  // Blocks until a change waits for Changed, or Cancel: true for a change (which a Changed
  // already running may take first); false once cancelled (every later call too), for an
  // invalid watch, or when the system cannot wait.
  bool Wait();
  // Whether a Wait now would end at once (a notice waits, or the watch was cancelled or is
  // invalid), taking nothing. Notices wait only for what is watched: a write to, or a new
  // time or mode of, another file in the folder leaves none.
  bool Pending();
  // Ends a Wait in progress and every later one.
  void Cancel();

 private:
  // Polls what Wait waits on for up to timeout_ms (-1: without limit): 1 a notice waits, 0
  // none came, -1 cancelled or the system cannot wait.
  int PollWaited(int timeout_ms);
  // Watches the file that lies at the name now, in place of the one watched before.
  void AimAtFile();

  UniqueFd FFd;  // the inotify instance: the folder's names and the file
  // The folder's own owner and mode (fanotify); invalid: FFd's watch of the folder tells them,
  // with those of every file in it.
  UniqueFd FFolderAttributes;
  UniqueFd FMounts;        // the mount table, looked at by Changed
  UniqueFd FMountsWaited;  // the mount table, waited on by Wait (each tells a change once)
  UniqueFd FCancel;        // written by Cancel: ends the waits
  std::string FName;
  std::string FFilePath;        // the name, reached through the held folder's descriptor
  int FFolderWatch = -1;        // the watch of the folder
  int FFileWatch = -1;          // the watch of the file at the name; -1: nothing there
  bool FFileUnwatched = false;  // a file lies there that cannot be watched: every look tells
};

}  // namespace ds
