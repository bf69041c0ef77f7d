/*
 * Stores settings as one text file per key folder on Linux. A key's components name nested folders
 * under a per-user or machine root, each found by exact name or else ignoring case. The file is a
 * header line followed by lines of type, tab, escaped name, tab and value; ParseSettingsFile and
 * FormatSettingsFile convert between that text and entries. ReadValue opens the folders and parses
 * the file. WriteValue creates the folders, takes an advisory lock on the last one, rereads the
 * file and replaces one entry, then swaps in the new text through a temporary file and a rename.
 */
#include "platform/linux/FileRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/AsciiCase.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr std::string_view kTempFileName = ".values.new";
constexpr std::string_view kTypeInteger = "integer";
constexpr std::string_view kTypeText = "text";
constexpr std::string_view kTypeBinary = "binary";
constexpr char kHexDigits[] = "0123456789abcdef";

// ---- The settings file's text ----

void AppendEscaped(std::string& out, std::string_view text) {
  // Backslash is doubled first so Unescape can tell escapes from text. Tab and LF are escaped so a
  // value never splits a field or a line, and other control bytes become two lowercase hex digits,
  // so byte 1 is written as \x01. Bytes from 128 up pass unchanged.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 32 || byte == 127) {
          out += "\\x";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 15];
        } else {
          out += c;
        }
    }
  }
}

// Accepts both cases, though the writer emits only lowercase; -1 marks a non-digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return std::nullopt;  // raw control bytes never written
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        // With i on the x, both digits must lie before the end of the text, so an x followed by a
        // single final digit fails.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<int32_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // At most 10 digits keeps the int64 accumulator from overflowing. The range check below then
  // rejects 2147483648 but accepts -2147483648. A lone minus, a plus sign or any other character
  // fails, while leading zeros are accepted.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  // Two digits per byte, so odd lengths fail; an empty value gives zero bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::optional<SettingsEntry> ParseLine(std::string_view line) {
  // Type and name end at the first two tabs, and everything after the second tab is the value. A
  // raw tab inside the value makes it fail to parse for every type.
  const size_t first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view type = line.substr(0, first);
  const std::string_view value = line.substr(second + 1);
  auto name = Unescape(line.substr(first + 1, second - first - 1));
  if (!name) return std::nullopt;
  SettingsEntry entry{std::move(*name), {}};
  if (type == kTypeInteger) {
    const auto integer = ParseInteger(value);
    if (!integer) return std::nullopt;
    entry.value = RegistryValue::Integer(*integer);
  } else if (type == kTypeText) {
    auto text = Unescape(value);
    if (!text) return std::nullopt;
    entry.value = RegistryValue::Text(std::move(*text));
  } else if (type == kTypeBinary) {
    auto bytes = ParseHex(value);
    if (!bytes) return std::nullopt;
    entry.value = RegistryValue::Binary(std::move(*bytes));
  } else {
    return std::nullopt;
  }
  return entry;
}

// Replaces the entry of the same name (ignoring case) or adds one.
void PutEntry(std::vector<SettingsEntry>& entries, SettingsEntry entry) {
  // The replaced entry keeps its position but takes the new name's spelling.
  for (SettingsEntry& existing : entries) {
    if (AsciiEqualNoCase(existing.name, entry.name)) {
      existing = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

// ---- Folders ----

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string HomeFolder() {
  // HOME wins when it is absolute; otherwise the password entry of the effective user is used, and
  // an empty result means no home is known.
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Fixed buffer for getpwuid_r; if it is too small the call fails and the result is empty.
  std::string buffer(16384, '\0');
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && IsAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

// Opens the child folder of dir named as spelled, else the first one whose name matches
// ignoring case. Symbolic links are not followed. Invalid when none can be opened.
UniqueFd OpenChildFolder(int dir, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd child(::openat(dir, name.c_str(), kFlags));
  // The case-insensitive search runs only when the exact name is absent. Other errors, such as a
  // symbolic link refused by O_NOFOLLOW, return at once with errno intact.
  if (child.valid() || errno != ENOENT) return child;
  UniqueFd listing(::openat(dir, ".", kFlags));
  if (!listing.valid()) return {};
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return {};
  listing.Release();  // closed with the stream
  std::string match;
  while (const dirent* item = ::readdir(stream)) {
    // Names starting with a dot are skipped, so . and .. never match.
    if (item->d_name[0] != '.' && AsciiEqualNoCase(item->d_name, name)) {
      match = item->d_name;
      break;
    }
  }
  ::closedir(stream);
  if (match.empty()) {
    // WriteValue reads errno to decide whether to create the folder, so finding no match must look
    // like ENOENT.
    errno = ENOENT;
    return {};
  }
  return UniqueFd(::openat(dir, match.c_str(), kFlags));
}

// Creates the folder path and its missing parents.
bool MakeFolders(const std::string& path, mode_t mode) {
  // Searching from index 1 skips the root slash: /a/b creates /a, then /a/b. Folders that already
  // exist are accepted.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

std::optional<std::vector<SettingsEntry>> ReadEntries(int dir, bool& too_large) {
  too_large = false;
  // O_NOFOLLOW and the regular-file check below keep links and other file types from being read as
  // settings.
  UniqueFd file(
      ::openat(dir, std::string(kSettingsFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A missing file returns nothing with too_large false, which WriteValue treats as no entries
  // yet.
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxSettingsFileSize) {
    too_large = true;
    return std::nullopt;
  }
  // Read one byte more than the limit, so that a file that grew since fstat is caught.
  std::string text(kMaxSettingsFileSize + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  if (length > kMaxSettingsFileSize) {
    too_large = true;
    return std::nullopt;
  }
  text.resize(length);
  return ParseSettingsFile(text);
}

Status ErrnoStatus(int error, std::string_view what) {
  // Maps errno to a Windows-style code and appends the system's text for it.
  return Status(WinErrorFromErrno(error), fmt::format("{}: {}", what, std::strerror(error)));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Holds an exclusive advisory lock on a folder; waits at most kSettingsLockWaitMs for it.
bool LockFolder(int dir) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettingsLockWaitMs);
  for (;;) {
    // Non-blocking attempts every 2 ms until the deadline, so a held lock makes this call fail
    // rather than block indefinitely.
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::vector<SettingsEntry> ParseSettingsFile(std::string_view text) {
  std::vector<SettingsEntry> entries;
  // A text without a first LF, or whose first line is not the header, yields no entries. A CR
  // before that LF is tolerated.
  const size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return entries;
  std::string_view header = text.substr(0, header_end);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  if (header != kSettingsFileHeader) return entries;
  text.remove_prefix(header_end + 1);
  // The entries by lower-case name: a file of many values is parsed in linear time, where a
  // search of the entries per line would take minutes for a file of the largest size.
  std::unordered_map<std::string, size_t> by_name;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Empty lines, lines starting with # and lines that do not parse are all skipped.
    if (line.empty() || line.front() == '#') continue;
    auto entry = ParseLine(line);
    if (!entry) continue;
    const auto [at, added] = by_name.try_emplace(AsciiLowerCopy(entry->name), entries.size());
    if (added) {
      entries.push_back(std::move(*entry));
    } else {
      entries[at->second] = std::move(*entry);  // a repeated name: the last one holds
    }
  }
  return entries;  // whatever follows the last LF was cut short and is left out
}

std::string FormatSettingsFile(const std::vector<SettingsEntry>& entries) {
  // Entries are written in the order given, and every line, the last included, ends in LF, since
  // ParseSettingsFile drops an unterminated tail.
  std::string out(kSettingsFileHeader);
  out += '\n';
  for (const SettingsEntry& entry : entries) {
    switch (entry.value.type) {
      case RegistryType::kInteger:
        out += kTypeInteger;
        break;
      case RegistryType::kString:
        out += kTypeText;
        break;
      case RegistryType::kBinary:
        out += kTypeBinary;
        break;
    }
    out += '\t';
    AppendEscaped(out, entry.name);
    out += '\t';
    switch (entry.value.type) {
      case RegistryType::kInteger:
        out += std::to_string(entry.value.integer);
        break;
      case RegistryType::kString:
        AppendEscaped(out, entry.value.text);
        break;
      case RegistryType::kBinary:
        // Two lowercase hex digits per byte, so 0x2F is written as 2f.
        for (const uint8_t byte : entry.value.bytes) {
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 15];
        }
        break;
    }
    out += '\n';
  }
  return out;
}

FileRegistry::FileRegistry(std::string user_folder, std::string machine_folder)
    : FUserFolder(std::move(user_folder)), FMachineFolder(std::move(machine_folder)) {}

std::string FileRegistry::RootFolder(RegistryRoot root) const {
  // The user root is, in order: the folder given to the constructor, the absolute path in
  // kConfigRootUserVariable, XDG_CONFIG_HOME/pellium, then HOME/.config/pellium. Relative variable
  // values are ignored, and an empty string means none is known.
  if (root == RegistryRoot::kCurrentUser) {
    if (FUserFolder) return *FUserFolder;
    const char* folder = std::getenv(kConfigRootUserVariable);
    if (IsAbsolute(folder)) return folder;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(config)) return std::string(config) + "/pellium";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/pellium";
  }
  if (FMachineFolder) return *FMachineFolder;
  const char* folder = std::getenv(kConfigRootMachineVariable);
  if (IsAbsolute(folder)) return folder;
  return "/etc/pellium";
}

namespace {

// Opens the folder of a key for reading; invalid when the key is missing or cannot name one.
UniqueFd OpenKeyFolder(const std::string& root_folder, std::string_view key) {
  const auto components = SplitRegistryKey(key);
  if (!components || root_folder.empty()) return {};
  // The root itself is opened without O_NOFOLLOW, so it may be a link; the key components below it
  // may not.
  UniqueFd dir(::open(root_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& component : *components) {
    if (!dir.valid()) return {};
    dir = OpenChildFolder(dir.get(), component);
  }
  return dir;
}

}  // namespace

bool FileRegistry::KeyExists(RegistryRoot root, std::string_view key) {
  // A key exists only when every component opens as a folder; nothing is read or created.
  return OpenKeyFolder(RootFolder(root), key).valid();
}

std::optional<RegistryValue> FileRegistry::ReadValue(RegistryRoot root, std::string_view key,
                                                     std::string_view name) {
  const UniqueFd dir = OpenKeyFolder(RootFolder(root), key);
  if (!dir.valid()) return std::nullopt;
  bool too_large = false;
  // An oversized or unreadable file reads as absent, just like a missing key.
  auto entries = ReadEntries(dir.get(), too_large);
  if (!entries) return std::nullopt;
  for (SettingsEntry& entry : *entries) {
    // Names match ignoring case; parsing already kept only the last of any repeated names.
    if (AsciiEqualNoCase(entry.name, name)) return std::move(entry.value);
  }
  return std::nullopt;
}

Status FileRegistry::WriteValue(RegistryRoot root, std::string_view key, std::string_view name,
                                const RegistryValue& value) {
  const auto components = SplitRegistryKey(key);
  if (!components) {
    return Status(kErrorInvalidName, fmt::format("settings key \"{}\" is not a valid key", key));
  }
  const std::string root_folder = RootFolder(root);
  if (root_folder.empty()) {
    return Status(kErrorPathNotFound, "no settings folder: the home folder is unknown");
  }
  const bool user = root == RegistryRoot::kCurrentUser;
  // User settings are private to the owner; machine settings are readable by all.
  const mode_t folder_mode = user ? 0700 : 0755;
  const mode_t file_mode = user ? 0600 : 0644;
  // The root is created with its parents; the key folders below it are made one at a time with the
  // same mode.
  if (!MakeFolders(root_folder, folder_mode)) return ErrnoStatus(errno, root_folder);
  UniqueFd dir(::open(root_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return ErrnoStatus(errno, root_folder);
  for (const std::string& component : *components) {
    UniqueFd child = OpenChildFolder(dir.get(), component);
    if (!child.valid() && errno == ENOENT) {
      // EEXIST is accepted in case another writer made the folder between the open and mkdirat;
      // the folder is then reopened by name.
      if (::mkdirat(dir.get(), component.c_str(), folder_mode) != 0 && errno != EEXIST) {
        return ErrnoStatus(errno, fmt::format("settings key \"{}\"", key));
      }
      child = OpenChildFolder(dir.get(), component);
    }
    if (!child.valid()) return ErrnoStatus(errno, fmt::format("settings key \"{}\"", key));
    dir = std::move(child);
  }
  // The lock is taken after the folders exist and before reading, so two writers that both honour
  // it cannot lose each other's values.
  if (!LockFolder(dir.get())) {
    return Status(kErrorBusy, fmt::format("settings key \"{}\" is locked by another writer", key));
  }
  // The lock goes with the last descriptor of the folder, when dir is closed.
  bool too_large = false;
  // A missing or unreadable file, or one with a wrong header, starts from no entries; only an
  // oversized one stops the write.
  std::vector<SettingsEntry> entries =
      ReadEntries(dir.get(), too_large).value_or(std::vector<SettingsEntry>{});
  if (too_large) {
    return Status(kErrorInvalidData,
                  fmt::format("settings of key \"{}\" exceed {} bytes", key, kMaxSettingsFileSize));
  }
  PutEntry(entries, SettingsEntry{std::string(name), value});
  const std::string text = FormatSettingsFile(entries);
  // The new text must fit the limit the reader enforces, or it could never be read back.
  if (text.size() > kMaxSettingsFileSize) {
    return Status(
        kErrorInvalidParameter,
        fmt::format("settings of key \"{}\" would exceed {} bytes", key, kMaxSettingsFileSize));
  }
  const std::string temp(kTempFileName);
  // O_TRUNC discards a temporary file left by an earlier failed write.
  UniqueFd file(::openat(dir.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, file_mode));
  if (!file.valid()) return ErrnoStatus(errno, fmt::format("settings of key \"{}\"", key));
  if (!WriteAll(file.get(), text) || ::fsync(file.get()) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return ErrnoStatus(error, fmt::format("settings of key \"{}\"", key));
  }
  // The file is synced and closed before the rename, so the settings file name only ever refers to
  // complete text.
  file.Reset();
  // The rename replaces the old file in one step, so readers see either the old text or the new.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), std::string(kSettingsFileName).c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return ErrnoStatus(error, fmt::format("settings of key \"{}\"", key));
  }
  ::fsync(dir.get());
  return Status::Ok();
}

Registry& DefaultRegistry() {
  static FileRegistry registry;
  return registry;
}

}  // namespace ds
