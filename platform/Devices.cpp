/*
 * Reads Windows-form drive names into DeviceName and prints them back in one canonical spelling:
 * "\\?\c:" parses to letter 'C' and prints as "\\.\C:". Also works out the sector size and
 * zero-padded size with which a regular-file target is served, and builds DeviceLayerConfig from
 * environment variables.
 */
#include "platform/Devices.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "platform/AsciiCase.h"

namespace ds {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `text` begins with `prefix`, compared without regard to ASCII case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  }
  return true;
}

// Plain decimal: digits only, no leading zero unless the number is 0, at most
// kMaxDriveNameNumber.
std::optional<uint32_t> ParseDriveNumber(std::string_view digits) {
  // Six digits match kMaxDriveNameNumber. Refusing leading zeros gives each number one spelling,
  // so "PHYSICALDRIVE01" is not a second name for drive 1.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > kMaxDriveNameNumber) return std::nullopt;
  return n;
}

struct NumberedKind {
  std::string_view word;
  DeviceNameKind kind;
};
// None of these words begins another, so at most one can match; once a word matches, a bad number
// ends the parse without trying the rest.
constexpr NumberedKind kNumberedKinds[] = {
    {"PHYSICALDRIVE", DeviceNameKind::PhysicalDrive},
    {"HARDDISKVOLUMESHADOWCOPY", DeviceNameKind::ShadowCopy},
    {"CDROM", DeviceNameKind::CdRom},
    {"TAPE", DeviceNameKind::Tape},
};

}  // namespace

std::optional<DeviceName> ParseDeviceName(std::string_view name) {
  // Any name starting with '/' is taken whole as a path; only an embedded NUL is refused.
  if (!name.empty() && name[0] == '/') {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    return DeviceName{.kind = DeviceNameKind::LinuxPath, .path = std::string(name)};
  }
  if (name.size() < 4 || name[0] != '\\' || name[1] != '\\' || (name[2] != '.' && name[2] != '?') ||
      name[3] != '\\') {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(4);
  // Exactly two characters after the prefix: "\\.\E:\" falls through to the numbered kinds and
  // fails.
  if (rest.size() == 2 && IsLetter(rest[0]) && rest[1] == ':') {
    return DeviceName{.kind = DeviceNameKind::DriveLetter, .letter = AsciiUpper(rest[0])};
  }
  for (const NumberedKind& k : kNumberedKinds) {
    if (!StartsWithNoCase(rest, k.word)) continue;
    // The digits follow the word directly: "PhysicalDrive3" gives 3, and "PHYSICALDRIVE" with no
    // digits fails.
    const auto number = ParseDriveNumber(rest.substr(k.word.size()));
    if (!number) return std::nullopt;
    return DeviceName{.kind = k.kind, .number = *number};
  }
  return std::nullopt;
}

std::string DeviceName::Canonical() const {
  switch (kind) {
    case DeviceNameKind::PhysicalDrive:
      return PhysicalDriveName(number);
    case DeviceNameKind::DriveLetter:
      return DriveLetterName(letter);
    case DeviceNameKind::ShadowCopy:
      return ShadowCopyName(number);
    case DeviceNameKind::CdRom:
      return fmt::format("\\\\.\\CDROM{}", number);
    case DeviceNameKind::Tape:
      return fmt::format("\\\\.\\TAPE{}", number);
    case DeviceNameKind::LinuxPath:
      return path;
  }
  // Reached only for a kind value outside the enum.
  return path;
}

std::string PhysicalDriveName(uint32_t number) {
  return fmt::format("\\\\.\\PHYSICALDRIVE{}", number);
}

std::string DriveLetterName(char letter) { return fmt::format("\\\\.\\{}:", AsciiUpper(letter)); }

std::string ShadowCopyName(uint32_t number) {
  return fmt::format("\\\\.\\HarddiskVolumeShadowCopy{}", number);
}

uint32_t FileSectorSize(const DeviceTarget& target) {
  return target.options.sector_size.value_or(kDefaultSectorSize);
}

int64_t PaddedFileSize(int64_t size, uint32_t sector_size) {
  // A size of zero or less, or a zero sector size, comes back unchanged.
  if (size <= 0 || sector_size == 0) return size;
  const int64_t sector = sector_size;
  const int64_t tail = size % sector;
  // Whole sectors need no padding; otherwise 1000 bytes with 512-byte sectors has a tail of 488
  // and becomes 1024.
  if (tail == 0 || size > INT64_MAX - (sector - tail)) return size;
  return size + (sector - tail);
}

DeviceLayerConfig DeviceLayerConfig::FromEnvironment() {
  DeviceLayerConfig c;
  const auto take = [](const char* variable, std::string& into) {
    // An unset or empty variable keeps the default.
    if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') into = v;
  };
  take("DS_SYSFS_ROOT", c.sysfs_root);
  take("DS_DEV_ROOT", c.dev_root);
  take("DS_MOUNTINFO", c.mountinfo);
  take("DS_DEVICE_MAP", c.map_file);
  if (const char* v = std::getenv("DS_INCLUDE_LOOP_DEVICES"); v != nullptr) {
    // Any value but exactly "1", the empty string included, turns loop devices off.
    c.include_loop_devices = std::string_view(v) == "1";
  }
  return c;
}

}  // namespace ds
