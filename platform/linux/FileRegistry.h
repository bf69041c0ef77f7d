#pragma once
// FileRegistry: the registry as typed settings files, one folder per key below the current
// user's or the local machine's settings root. Writes replace a file whole, so a reader sees
// the old or the new one. Safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace ds {

inline constexpr const char* kConfigRootUserVariable = "DS_CONFIG_ROOT_USER";
inline constexpr const char* kConfigRootMachineVariable = "DS_CONFIG_ROOT_MACHINE";
// A key's values live in the file ".values" inside its key's folder. The settings file is
// UTF-8 text: the header line, then one line per value,
//   <type> TAB <name> TAB <value> LF
// with type "integer" (a decimal 32-bit integer), "text" (the text) or "binary" (two hex
// digits per byte). Names and texts escape '\' as "\\", TAB, LF and CR as "\t", "\n", "\r"
// and any other byte below 32 or 127 as "\xHH". A file without the header, or larger than
// 1 MiB, holds no values; a line that does not parse, or is cut before its LF, is skipped.
inline constexpr std::string_view kSettingsFileName = ".values";
inline constexpr std::string_view kSettingsFileHeader = "# ds-settings 1";
constexpr size_t kMaxSettingsFileSize = 1 << 20;  // bytes
constexpr int kSettingsLockWaitMs = 5000;         // longest wait for another writer

// One value of a settings file.
struct SettingsEntry {
  std::string name;
  RegistryValue value;
  bool operator==(const SettingsEntry&) const = default;
};

// The values of a settings file's text; names that repeat (ignoring case) keep the last.
std::vector<SettingsEntry> ParseSettingsFile(std::string_view text);
// The text of a settings file holding the entries.
std::string FormatSettingsFile(const std::vector<SettingsEntry>& entries);

// Each root is a settings folder:
//   current user   $DS_CONFIG_ROOT_USER, else ${XDG_CONFIG_HOME:-$HOME/.config}/pellium
//   local machine  $DS_CONFIG_ROOT_MACHINE, else /etc/pellium
// (an environment value that is not an absolute path is ignored). Every key is a folder
// below its root, one folder level per backslash component, so that each product's keys
// ("Software\Pellium\<product>") sit in one folder of their own, and the service's
// "SYSTEM\CurrentControlSet\Services\<name>" in another. A component is looked up as spelled
// first, then ignoring the case of A to Z; components that could leave the root ("..") or
// hide among the files (a leading '.') are refused (SplitRegistryKey), and no symbolic link
// below the root is followed.
// Reads create nothing. A write creates the missing folders (0700 below the user's root,
// 0755 below the machine's), takes an advisory lock on the key's folder, rewrites the whole
// file into a temporary file, syncs it and renames it over the old one, so that a reader sees
// the old or the new file, never a part.
class FileRegistry : public Registry {
 public:
  // The roots are taken from the environment at every call.
  FileRegistry() = default;
  // Fixed settings folders, for tests and tools.
  FileRegistry(std::string user_folder, std::string machine_folder);

  // The settings folder of a root; empty when it cannot be told (no home folder).
  std::string RootFolder(RegistryRoot root) const;

  bool KeyExists(RegistryRoot root, std::string_view key) override;
  std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view key,
                                         std::string_view name) override;
  Status WriteValue(RegistryRoot root, std::string_view key, std::string_view name,
                    const RegistryValue& value) override;

 private:
  std::optional<std::string> FUserFolder;
  std::optional<std::string> FMachineFolder;
};

}  // namespace ds
