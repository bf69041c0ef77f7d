#pragma once
// Files: how the program opens, reads and writes local files and folders. Error numbers are
// errno values; a result that counts bytes is -errno on failure. Interrupted calls are repeated.
// A File is used by one thread at a time; a CancelSignal is raised from any thread.
//   File file = File::OpenReadOnly("/var/tmp/image.dd", &error);
//   if (!file.valid()) return std::strerror(error);
//   int64_t n = file.ReadAt(buffer, sizeof(buffer), 4096);   // bytes, or -errno
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace ds {

enum class FileKind : uint8_t {
  kRegular,
  kDirectory,
  kBlockDevice,
  kCharacterDevice,
  kFifo,
  kSocket,
  kSymbolicLink,
  kOther,
};

struct FileStatus {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;          // bytes as the file system gives them: a regular file's length
  uint32_t permissions = 0;  // the permission bits (07777)
  uint32_t owner = 0;        // the owner's user id
  uint64_t device = 0;       // the file system's device number and the file's inode: the
  uint64_t inode = 0;        // file's identity while it exists
  int64_t modified_ns = 0;   // the last change of the content, ns since the epoch
  int64_t changed_ns = 0;    // the last change of the content or the status (owner, mode, name)
  uint64_t links = 0;        // the names (hard links) the file has on its file system
};

// How File::Open opens a file for reading and writing.
enum class FileOpenMode : uint8_t {
  kRead,             // reading only
  kReadWrite,        // an existing file
  kCreate,           // created, or emptied when it exists
  kCreateExclusive,  // created; fails (EEXIST) when the name is taken
};

// An event that, once raised, stays raised and ends every File::ReadUnlessCancelled waiting
// on it. Raise is safe from any thread.
class CancelSignal {
 public:
  // An invalid signal; Create makes a working one.
  CancelSignal() = default;
  // A signal not raised yet; invalid when the system could make none (*error: errno).
  static CancelSignal Create(int* error);

  bool valid() const { return FFd.valid(); }
  // Raises the signal; nothing for an invalid one.
  void Raise() const;

 private:
  friend class File;
  UniqueFd FFd;
};

// One open file or device, owned: the destructor closes it.
class File {
 public:
  File() = default;
  // Takes over fd, a descriptor open on a file.
  explicit File(UniqueFd fd) : FFd(std::move(fd)) {}

  // Opens path for reading only, close-on-exec and never as the controlling terminal. The
  // open itself does not block (a FIFO or a tape could hang it otherwise); the file is in
  // blocking mode once open. Invalid on failure, with errno in *error (0 on success).
  static File OpenReadOnly(const std::string& path, int* error);
  // Opens path as mode asks, close-on-exec. A file that is created gets the permissions
  // 0644, less what the process's mask takes away. Invalid on failure (*error: errno).
  static File Open(const std::string& path, FileOpenMode mode, int* error);

  bool valid() const { return FFd.valid(); }
  // The descriptor, or -1.
  int Descriptor() const { return FFd.get(); }

  // Reads up to count bytes at the file position and moves it on: the bytes read (0 at the
  // end of the file), or -errno.
  int64_t Read(void* buffer, size_t count);
  // Writes up to count bytes at the file position: the bytes written, or -errno.
  int64_t Write(const void* buffer, size_t count);
  // Reads up to count bytes at offset, leaving the file position alone: the bytes read, or
  // -errno.
  int64_t ReadAt(void* buffer, size_t count, int64_t offset);
  // Writes up to count bytes at offset, leaving the file position alone: the bytes written,
  // or -errno.
  int64_t WriteAt(const void* buffer, size_t count, int64_t offset);
  // As ReadAt, but takes only what is at hand without waiting for the device (the page
  // cache): -EAGAIN when nothing is; -EOPNOTSUPP, -ENOSYS or -EINVAL when this file cannot
  // tell what is at hand.
  int64_t ReadAtNoWait(void* buffer, size_t count, int64_t offset);
  // One read at the file position of whatever arrives first, waiting until the file has
  // data or cancel is raised (for FIFOs and other files without positions): the bytes read,
  // -ECANCELED once cancel is raised, or -errno.
  int64_t ReadUnlessCancelled(void* buffer, size_t count, const CancelSignal& cancel);
  // Moves the file position as fseek does (whence SEEK_SET, SEEK_CUR or SEEK_END from
  // <cstdio>): the new position, or -errno.
  int64_t Seek(int64_t offset, int whence);

  // What the open file is; nullopt when the system cannot tell (*error: errno).
  std::optional<FileStatus> Status(int* error = nullptr) const;
  // A regular file's length or a block device's capacity in bytes; 0 for other kinds of
  // file and when it cannot be told.
  int64_t DataSize() const;
  // 0, or the errno of the failure.
  int Truncate(int64_t size);
  int SetPermissions(uint32_t permissions);
  // Writes the file's data through to the disk.
  int Sync();

 private:
  UniqueFd FFd;
};

// Opens path for reading as File::OpenReadOnly does; for the device layer, which keeps bare
// descriptors in its handles.
UniqueFd OpenReadOnly(const std::string& path, int* error);
// As OpenReadOnly, but a symbolic link in the last place of path is not followed: the open
// fails with ELOOP.
UniqueFd OpenReadOnlyNoFollow(const std::string& path, int* error);

// A file that decides what the program trusts (a key, what it serves), read only when no one
// but the program's own user and root could have put it there.
struct TrustedFileRead {
  std::optional<std::string> text;  // the content; nullopt when missing or refused
  bool missing = false;             // nothing is there (text nullopt, problem empty)
  std::string problem;              // why the file is refused: "is a symbolic link", ...
};
// Reads path when it is a regular file, not a symbolic link, owned by the effective user or
// root, writable by neither group nor others and at most cap bytes long. The open neither
// follows a link nor waits (a FIFO cannot hold the caller), and the checks are made on the
// open file before a byte is read.
TrustedFileRead ReadTrustedFile(const std::string& path, size_t cap);

// A folder whose content decides what the program trusts (the one that holds its key), opened
// once and held: what is read later is read in this folder, whatever becomes of its path.
// The folders are trusted as a whole, as whoever may replace what lies in one of them decides
// the file as much as its owner:
// - the folder is owned by the effective user or root and writable by neither group nor
//   others, sticky or not;
// - every folder above it up to "/" is owned by one of them and writable by neither group nor
//   others, except a sticky one (such as /tmp) whose next folder on the way belongs to one of
//   them (others may add names there but neither remove nor rename that folder);
// - every symbolic link on the way lies in a folder that only they can write.
// One thread at a time.
class TrustedFolder {
 public:
  TrustedFolder() = default;
  // Opens folder (links followed) and checks the folders as above: invalid when they fail, or
  // when the folder cannot be opened, with *problem naming the folder at fault and the fix.
  static TrustedFolder Open(const std::string& folder, std::string* problem);

  bool valid() const { return FFd.valid(); }
  // The folder's path without links, as it was when it was opened.
  const std::string& Path() const { return FPath; }

  // Reads name in the folder as ReadTrustedFile reads a path, after a fresh look at the
  // folder's own owner and mode (which its owner may have changed since it was opened): a
  // folder that fails them refuses the file ("lies in the folder /srv/keys, which others can
  // write (permissions 0777)").
  TrustedFileRead Read(const std::string& name, size_t cap) const;
  // What lies at name in the folder (a link not followed; nullopt inside when nothing is
  // there) and the folder itself; nullopt when that cannot be told.
  struct Stamp {
    std::optional<FileStatus> file;
    FileStatus folder;
  };
  std::optional<Stamp> StampOf(const std::string& name) const;

 private:
  friend class FolderWatch;
  UniqueFd FFd;  // opened for its path only: nothing is read through it but names
  std::string FPath;
};

// Why others than the folder's owner could replace what lies in folder: empty when they
// cannot (a folder that neither group nor others can write; or a sticky one, when file_owner
// is the effective user or root, as others may then neither remove nor rename the file).
// Links are followed.
std::string FolderWritableByOthers(const std::string& folder, std::optional<uint32_t> file_owner);

// Why a symbolic link met while resolving path could have been laid by others than the
// effective user and root: empty when every link on the way lies in a folder that only they
// can write (owned by one of them, writable by neither group nor others; or sticky, for a
// link one of them owns). A link another user could lay would let that user point the
// program at any file it may read. Parts of path that do not exist end the walk.
std::string LinkLaidByOthers(const std::string& path);

// The absolute path without links, "." or ".." (realpath); nullopt when it cannot be found
// (*error: errno).
std::optional<std::string> CanonicalPath(const std::string& path, int* error = nullptr);

// The effective user id of this process.
uint32_t EffectiveUser();

// The whole content of a small file of at most cap bytes. nullopt when it cannot be opened
// or read (*error: errno) or is longer than cap (*error: EFBIG); error may be null.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap, int* error = nullptr);

// As ReadSmallFile, for a file that must be a regular one (links followed): anything else (a
// folder, a FIFO, a device) is refused once open and before a byte is read (*error: EINVAL).
std::optional<std::string> ReadRegularFile(const std::string& path, size_t cap,
                                           int* error = nullptr);

// What path names; with follow_links false a symbolic link is described itself. nullopt
// when nothing can be found there (*error: errno).
std::optional<FileStatus> PathStatus(const std::string& path, bool follow_links,
                                     int* error = nullptr);

// The names in folder, "." and ".." left out, in the order the system lists them; nullopt
// when the folder cannot be read.
std::optional<std::vector<std::string>> FolderEntries(const std::string& folder);

// The free bytes an unprivileged user may still write on the file system that holds path (a
// file or a folder); nullopt when it cannot be told (*error: errno).
std::optional<int64_t> FreeDiskSpace(const std::string& path, int* error = nullptr);

// The process's limit on open files (its soft limit); nullopt when it cannot be read.
std::optional<uint64_t> OpenFileLimit();
// Sets the process's soft limit on open files (never above the hard limit): 0, or the errno
// of the failure. Tests lower it to prove that a reader keeps within it.
int SetOpenFileLimit(uint64_t soft_limit);

// Replaces the content of path with text, so that a reader sees either the old or the new
// content, never a part: text goes to a new file beside path (never following a link, never
// reusing a name), reaches the disk, and is renamed over path. A new file gets the
// permissions 0644 less the process's mask, or exactly exact_mode when one is given (the mask
// cannot widen or narrow it). 0 on success, else the errno of the failure; nothing is left
// behind then.
int WriteFileAtomically(const std::string& path, std::string_view text,
                        std::optional<uint32_t> exact_mode = std::nullopt);

}  // namespace ds
