#pragma once
// SegmentFiles: finding and opening the files of an image set on Linux: names found exactly
// or ignoring case (FolderIndex), names from an image's own bytes confined to its folder and
// search paths (ConfinedImageFile). Re-entrant; a FolderIndex is one thread's at a time.
//   FolderIndex folder("/cases/7");
//   std::optional<std::string> path = folder.Find("DISK.002");   // "/cases/7/disk.002"
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ds {

// The folder part of a Linux path, with its trailing '/' ("" for a bare name).
std::string FolderOfPath(std::string_view path);
// The name part of a Linux path (after the last '/').
std::string NameOfPath(std::string_view path);
// The extension of a Linux path with its dot (".E01"); empty when the name has none.
std::string ExtensionOfPath(std::string_view path);
// folder joined to name with exactly one '/' between them.
std::string JoinPath(std::string_view folder, std::string_view name);

// The reason an open gives when a file of the image does not open: the file's name and the
// Windows-style code of the failure, "file \"/cases/7/disk.vhdx\" cannot be opened (system
// error 5)"; without the code when it is 0.
std::string FileOpenFailure(std::string_view file_name, uint32_t code);

// Why the file at path, which is there, cannot be opened as a segment, in the system's words:
// "it is a folder", "it is a FIFO", "it is a symbolic link to \"x\", which leads nowhere
// (No such file or directory)", "it is a symbolic link in a loop (Too many levels of symbolic
// links)", or the open's own error. Empty when nothing is at path (the file is missing) and
// when it opens as a regular file or block device.
std::string FileOpenCause(const std::string& path);

// Image sets come from Windows, where file names compare without regard to case: a set
// written as "disk.E01", "disk.e02", "DISK.E03" is one set. FolderIndex lists a folder once
// and finds a name in it exactly or, failing that, ignoring the case of A to Z, so a set of
// thousands of segments is found with one listing instead of one per name.
//
// The entries of one folder, listed once.
class FolderIndex {
 public:
  // Lists folder ("" or "." is the working folder); an unreadable folder gives an empty index.
  explicit FolderIndex(std::string folder);

  // The path of the entry called name: the exact name when the folder holds it, else the
  // entry whose name equals it ignoring the case of A to Z (the first such entry in the
  // order the system lists them). name must be a plain name (no '/'); nullopt otherwise or
  // when nothing matches.
  std::optional<std::string> Find(std::string_view name) const;
  int32_t Count() const { return static_cast<int32_t>(FExact.size()); }

 private:
  std::string FFolder;
  std::unordered_map<std::string, std::string> FExact;  // name -> name
  std::unordered_map<std::string, std::string> FLower;  // lower-cased name -> first name
};

// An existing file called like path: path itself, else the entry of its folder whose name
// equals path's name ignoring case; nullopt when neither exists.
std::optional<std::string> FindFileNoCase(const std::string& path);

// The first match of FindFileNoCase for path, then for path's name in each search path in
// order; nullopt when none holds it.
std::optional<std::string> FindFileInSearchPaths(const std::string& path,
                                                 std::span<const std::string> search_paths);

// Names that come from an image's own bytes (a list file, an extent or parent name) are
// outside input: ConfinedImageFile resolves them only inside the image's folder and the
// caller's search paths, and only to regular files, so a crafted image cannot make the
// reader serve /etc/shadow or block on a FIFO.
//
// A name read from an image's own bytes, resolved to a regular file inside image_folder or one
// of search_paths. Backslashes count as separators (names written on Windows). A relative name
// is looked up in image_folder, then in each search path; an absolute name or one holding ".."
// is reduced to its last component and looked up the same way. Only regular files qualify,
// and a name that resolves through a symbolic link to a place outside those folders does not;
// nullopt when nothing qualifies.
std::optional<std::string> ConfinedImageFile(std::string_view name, const std::string& image_folder,
                                             std::span<const std::string> search_paths);

// Lower-cased file name (no folder) -> size in bytes (-1 when it cannot be read) of every
// name in a_strings that is an existing file, in list order; a repeated name keeps its
// first size.
std::map<std::string, int64_t> GetFileSizeMap(const std::vector<std::string>& a_strings);
// Lower-cased name -> size of every entry of the folder of pattern whose name matches the
// wildcards (* and ?) of pattern's name part ignoring case, folders included (size 0).
std::map<std::string, int64_t> FindFileSizeMap(const std::string& pattern);
// True when name matches pattern's * and ? ignoring the case of A to Z.
bool WildcardMatchNoCase(std::string_view pattern, std::string_view name);

}  // namespace ds
