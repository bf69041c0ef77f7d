/*
 * Splits and joins '/' paths, explains why a segment file does not open, and finds files exactly
 * or ignoring ASCII case. A FolderIndex lists a folder once, and FindFileNoCase and
 * ConfinedImageFile use it for case-folded lookups. ConfinedImageFile reduces climbing names, then
 * accepts a candidate only when its canonical path lies under the canonical folder and it is a
 * regular file. The size maps key entries by lower-cased name and use a greedy wildcard matcher.
 */
#include "images/core/SegmentFiles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fmt/format.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"

namespace ds {

// The trailing slash is kept: "/a/b.dd" gives "/a/", and "b.dd" gives "".
std::string FolderOfPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string NameOfPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The dot is taken only from the name part, so "/x.y/disk" has no extension, "disk.E01" gives
// ".E01", and ".hidden" gives the whole name.
std::string ExtensionOfPath(std::string_view path) {
  const std::string name = NameOfPath(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string result(folder);
  // A slash is added only when missing and leading slashes of name are dropped, so "/a/" and "/b"
  // give "/a/b".
  if (result.back() != '/') result += '/';
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  result += name.substr(skip);
  return result;
}

std::string FileOpenFailure(std::string_view file_name, uint32_t code) {
  std::string text = "file \"" + std::string(file_name) + "\" cannot be opened";
  if (code != 0) text += " (system error " + std::to_string(code) + ")";
  return text;
}

std::string FileOpenCause(const std::string& path) {
  int error = 0;
  const std::optional<FileStatus> own = PathStatus(path, false, &error);
  // A missing path (ENOENT) gives the empty cause, which callers read as a missing file; other
  // status errors give their system text.
  if (!own) return error == ENOENT ? std::string() : std::strerror(error);
  std::optional<FileStatus> status = own;
  // The link itself is checked first and then followed, so a dangling or looping link gets its own
  // wording rather than a bare error.
  if (own->kind == FileKind::kSymbolicLink) {
    status = PathStatus(path, true, &error);
    if (!status) {
      if (error == ELOOP)
        return fmt::format("it is a symbolic link in a loop ({})", std::strerror(error));
      std::error_code ignored;
      const std::string target = std::filesystem::read_symlink(path, ignored).string();
      return fmt::format("it is a symbolic link to \"{}\", which leads nowhere ({})", target,
                         std::strerror(error));
    }
  }
  switch (status->kind) {
    case FileKind::kDirectory:
      return "it is a folder";
    case FileKind::kFifo:
      return "it is a FIFO";
    case FileKind::kSocket:
      return "it is a socket";
    case FileKind::kCharacterDevice:
      return "it is a character device";
    case FileKind::kRegular:
    // Regular files and block devices go on to a real open, whose error text, such as a permission
    // failure, becomes the cause.
    case FileKind::kBlockDevice:
      break;
    default:
      return "it is neither a file nor a block device";
  }
  File file = File::OpenReadOnly(path, &error);
  return file.valid() ? std::string() : std::strerror(error);
}

FolderIndex::FolderIndex(std::string folder) : FFolder(std::move(folder)) {
  // An empty folder lists the working folder but FFolder stays empty, so Find returns bare names.
  const std::string listed = FFolder.empty() ? std::string(".") : FFolder;
  const auto entries = FolderEntries(listed);
  if (!entries) return;
  FExact.reserve(entries->size());
  FLower.reserve(entries->size());
  for (const std::string& name : *entries) {
    FExact.emplace(name, name);
    FLower.emplace(AsciiLowerCopy(name), name);  // the first of equal names stays
  }
}

std::optional<std::string> FolderIndex::Find(std::string_view name) const {
  // A name holding '/' is refused because only this one folder's entries are indexed.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string key(name);
  // An exact hit wins over case-folded ones, so with "disk.E01" and "DISK.E01" both present, each
  // finds itself.
  if (FExact.count(key) != 0) return JoinPath(FFolder, key);
  const auto it = FLower.find(AsciiLowerCopy(key));
  if (it == FLower.end()) return std::nullopt;
  return JoinPath(FFolder, it->second);
}

std::optional<std::string> FindFileNoCase(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The path as given is checked before the folder is listed, so no listing is made when the name
  // is already right.
  if (PathStatus(path, true)) return path;
  const std::string name = NameOfPath(path);
  if (name.empty()) return std::nullopt;
  return FolderIndex(FolderOfPath(path)).Find(name);
}

std::optional<std::string> FindFileInSearchPaths(const std::string& path,
                                                 std::span<const std::string> search_paths) {
  // The path as given wins; the search paths are tried with its name part only.
  if (auto found = FindFileNoCase(path)) return found;
  const std::string name = NameOfPath(path);
  if (name.empty()) return std::nullopt;
  for (const std::string& folder : search_paths) {
    if (folder.empty()) continue;
    if (auto found = FindFileNoCase(JoinPath(folder, name))) return found;
  }
  return std::nullopt;
}

namespace {

// The folder as the file system resolves it, with a trailing '/'; empty when it does not
// exist.
std::string CanonicalFolder(const std::string& folder) {
  std::error_code ec;
  // canonical resolves links and requires the folder to exist, so a missing folder gives an error
  // and the empty result.
  const auto resolved = std::filesystem::canonical(folder.empty() ? "." : folder, ec);
  if (ec) return {};
  std::string text = resolved.string();
  // The trailing '/' makes the prefix test match whole components: "/cases/7/" does not prefix
  // "/cases/70/x".
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// path when it is a regular file whose resolved place lies directly or deeper inside the
// resolved folder.
std::optional<std::string> RegularFileInside(const std::string& path,
                                             const std::string& canonical_folder) {
  if (canonical_folder.empty()) return std::nullopt;
  const auto status = PathStatus(path, true);
  if (!status || status->kind != FileKind::kRegular) return std::nullopt;
  std::error_code ec;
  const std::string resolved = std::filesystem::canonical(path, ec).string();
  // The prefix test on canonical paths rejects a candidate whose links lead out of the folder.
  if (ec || resolved.compare(0, canonical_folder.size(), canonical_folder) != 0) {
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<std::string> ConfinedImageFile(std::string_view name, const std::string& image_folder,
                                             std::span<const std::string> search_paths) {
  std::string relative(name);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  // An embedded NUL would cut the name short at the system call, so such names are refused.
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  // A drive-letter, absolute or climbing name keeps only its last component.
  bool climbs = relative.front() == '/' || (relative.size() > 1 && relative[1] == ':');
  // Each '/'-separated part is checked, so "a/../b" climbs while "a..b" does not. For example,
  // "C:\dir\disk.002" becomes "C:/dir/disk.002", counts as a drive-letter name and is reduced to
  // "disk.002".
  for (size_t start = 0; !climbs && start <= relative.size();) {
    const size_t end = relative.find('/', start);
    const std::string_view part =
        std::string_view(relative).substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") climbs = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (climbs) relative = NameOfPath(relative);
  // A reduced name can still be empty (a trailing slash) or a dot entry, and neither names a file.
  if (relative.empty() || relative == "." || relative == "..") return std::nullopt;

  const auto try_folder = [&](const std::string& folder) -> std::optional<std::string> {
    const std::string canonical = CanonicalFolder(folder);
    if (canonical.empty()) return std::nullopt;
    // The candidate is joined to the folder as given, so the returned path keeps the caller's
    // spelling; only the check uses canonical forms.
    const std::string candidate = JoinPath(folder.empty() ? "." : folder, relative);
    if (auto found = RegularFileInside(candidate, canonical)) return found;
    // The same name in another case, for names written on Windows.
    if (auto other = FolderIndex(FolderOfPath(candidate)).Find(NameOfPath(candidate))) {
      // The case-folded hit must also pass the regular-file and inside-the-folder test.
      return RegularFileInside(*other, canonical);
    }
    return std::nullopt;
  };
  if (auto found = try_folder(image_folder)) return found;
  for (const std::string& folder : search_paths) {
    if (folder.empty()) continue;
    if (auto found = try_folder(folder)) return found;
  }
  return std::nullopt;
}

// ---- Size maps ----

bool WildcardMatchNoCase(std::string_view pattern, std::string_view name) {
  // Greedy match with one backtrack point: star remembers the last '*', and mark remembers where
  // its match began. For "*.e0?" against "disk.E01", the star first takes nothing and is widened
  // one character at a time until "." lines up; then "e0" matches "E0" and "?" matches "1".
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::map<std::string, int64_t> GetFileSizeMap(const std::vector<std::string>& a_strings) {
  std::map<std::string, int64_t> sizes;
  for (const std::string& name : a_strings) {
    const auto status = PathStatus(name, true);
    // Missing entries and folders are left out; a non-regular entry such as a device is kept with
    // size -1.
    if (!status || status->kind == FileKind::kDirectory) continue;
    // emplace keeps the first entry among names that are equal ignoring case.
    sizes.emplace(AsciiLowerCopy(NameOfPath(name)),
                  status->kind == FileKind::kRegular ? status->size : -1);
  }
  return sizes;
}

std::map<std::string, int64_t> FindFileSizeMap(const std::string& pattern) {
  std::map<std::string, int64_t> sizes;
  const std::string folder = FolderOfPath(pattern);
  const std::string wildcard = NameOfPath(pattern);
  const auto entries = FolderEntries(folder.empty() ? "." : folder);
  if (!entries) return sizes;
  for (const std::string& name : *entries) {
    if (!WildcardMatchNoCase(wildcard, name)) continue;
    const auto status = PathStatus(JoinPath(folder, name), true);
    int64_t size = -1;
    // A status failure gives -1, and a non-regular entry such as a folder gives 0.
    if (status) size = status->kind == FileKind::kRegular ? status->size : 0;
    sizes.emplace(AsciiLowerCopy(name), size);
  }
  return sizes;
}

}  // namespace ds
