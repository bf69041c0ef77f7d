/*
 * Turns device map text into a DeviceMap. ParseDeviceMap checks limits on the whole text, splits
 * it on '\n' and hands each numbered line to MapParser. MapParser cuts comments and blanks,
 * handles the mode line, and builds one DeviceMapEntry per drive line from its target and
 * ';'-separated options. Entries go into a local map that is moved into out only after every line
 * passed, so any error leaves out empty. LoadDeviceMap refuses anything but a regular file, reads
 * it within the byte cap and parses it with the file's folder as the base for relative targets.
 */
#include "platform/DeviceMap.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {

namespace {

// Only spaces and tabs are cut; a trailing '\r' is removed by Line before this runs.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasControlCharacter(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // A tab counts here too, so after Trim has removed the outer ones, a tab inside a line (as in
    // "E:\t= x") fails; bytes from 0x80 up, UTF-8 included, pass.
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Unsigned decimal without sign, at most `limit`.
std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t limit) {
  // Ten digits at most fit a uint64_t without overflow (9999999999), so the limit check below sees
  // the true value; a sign, a space or an empty string fails.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "1A2B3C4D" or "1A2B-3C4D": at most eight hexadecimal digits, one '-' allowed after the
// fourth digit.
std::optional<uint32_t> ParseVolumeSerial(std::string_view s) {
  // "1A2B-3C4D" (nine bytes, '-' at index 4) becomes "1A2B3C4D" and is parsed once more as eight
  // digits; a '-' anywhere else fails in the digit loop.
  if (s.size() == 9 && s[4] == '-') {
    std::string joined(s.substr(0, 4));
    joined += s.substr(5);
    return ParseVolumeSerial(joined);
  }
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (const char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    // Eight digits at most fill exactly 32 bits, so nothing is shifted out: "1A2B3C4D" gives
    // 0x1A2B3C4D.
    v = (v << 4) | d;
  }
  return v;
}

bool IsSectorSize(uint32_t v) {
  // The range test runs first, so v - 1 never wraps; the mask test then keeps single-bit values:
  // 4096 passes, 1000 fails.
  return v >= kMinMapSectorSize && v <= kMaxMapSectorSize && (v & (v - 1)) == 0;
}

// Matched without case: "CDROM" gives kDriveCdRom. No word maps to kDriveNoRootDir, so the map
// cannot give it.
std::optional<uint32_t> ParseDriveType(std::string_view s) {
  const std::string v = AsciiLowerCopy(s);
  if (v == "fixed") return kDriveFixed;
  if (v == "removable") return kDriveRemovable;
  if (v == "ram") return kDriveRamDisk;
  if (v == "unknown") return kDriveUnknown;
  if (v == "cdrom") return kDriveCdRom;
  if (v == "remote") return kDriveRemote;
  return std::nullopt;
}

// One parser per map. Line must be called with rising numbers, since FLine labels every error and
// FModeSeen spans the whole map.
class MapParser {
 public:
  MapParser(std::string_view base_folder, DeviceMap* out) : FBase(base_folder), FOut(out) {}

  Status Line(int32_t number, std::string_view line) {
    FLine = number;
    // The length is checked on the raw line, before the comment is cut, so a long comment also
    // fails.
    if (line.size() > kMaxDeviceMapLineLength) {
      return Fail(
          fmt::format("is {} bytes long (at most {})", line.size(), kMaxDeviceMapLineLength));
    }
    // Cut at the first '#', so no target or option value can hold a '#'.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    // Only a final '\r' is dropped, for CRLF files; a '\r' anywhere else is refused as a control
    // character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty()) return Status::Ok();
    if (HasControlCharacter(line)) return Fail("contains a control character");
    // Split at the first '=' only; later '=' signs stay in the right side for the options
    // ("type=fixed").
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("has no '=' (expected NAME = target)");
    const std::string_view left = Trim(line.substr(0, eq));
    const std::string_view right = Trim(line.substr(eq + 1));
    // "mode" is matched without case and may come before or after entries.
    if (AsciiLowerCopy(left) == "mode") return Mode(right);
    return Entry(left, right);
  }

 private:
  Status Fail(const std::string& what) const {
    return Status(kErrorInvalidData, fmt::format("device map line {}: {}", FLine, what));
  }

  Status Mode(std::string_view value) {
    // A second mode line fails even when it repeats the same value.
    if (FModeSeen) return Fail("gives the mode a second time");
    FModeSeen = true;
    const std::string v = AsciiLowerCopy(value);
    if (v == "exclusive") {
      FOut->mode = DeviceMapMode::Exclusive;
    } else if (v == "merge") {
      FOut->mode = DeviceMapMode::Merge;
    } else {
      return Fail(fmt::format("mode \"{}\" is neither exclusive nor merge", value));
    }
    return Status::Ok();
  }

  Status Entry(std::string_view name_text, std::string_view rest) {
    // Checked before the name is parsed, so the 1025th entry fails whatever it says.
    if (FOut->entries.size() >= kMaxDeviceMapEntries) {
      return Fail(fmt::format("is entry {}; a map holds at most {}", FOut->entries.size() + 1,
                              kMaxDeviceMapEntries));
    }
    std::string full(name_text);
    // A bare "E:" becomes "\\.\E:"; a name already starting with "\\" is passed as written, so
    // "\\?\E:" is accepted too.
    if (!name_text.starts_with("\\\\")) full = "\\\\.\\" + full;
    const auto name = ParseDeviceName(full);
    if (!name || name->kind == DeviceNameKind::LinuxPath) {
      return Fail(
          fmt::format("\"{}\" is not a drive name (expected PHYSICALDRIVE<n>, <letter>:, "
                      "HarddiskVolumeShadowCopy<n>, CDROM<n> or TAPE<n>)",
                      name_text));
    }
    // DeviceName equality compares parsed fields with the letter upper-cased, so "e:" and "\\.\E:"
    // count as the same drive.
    if (FOut->Find(*name) != nullptr) {
      return Fail(fmt::format("names {} a second time", name->Canonical()));
    }
    DeviceMapEntry entry{.name = *name, .line = FLine};
    size_t pos = rest.find(';');
    const std::string_view target = Trim(rest.substr(0, pos));
    if (target.empty()) return Fail(fmt::format("gives {} no target", name->Canonical()));
    // Absolute targets, or any target when no base is given, are kept as written; otherwise one
    // '/' joins them: base "/" with "a.img" gives "/a.img", base "maps" gives "maps/a.img".
    if (target.front() == '/' || FBase.empty()) {
      entry.target = std::string(target);
    } else {
      entry.target = FBase.back() == '/' ? fmt::format("{}{}", FBase, target)
                                         : fmt::format("{}/{}", FBase, target);
    }
    // Each remaining ';' field is one option; empty fields (";;" or a trailing ';') are skipped,
    // and the first bad option drops the whole entry.
    while (pos != std::string_view::npos) {
      rest = rest.substr(pos + 1);
      pos = rest.find(';');
      const std::string_view option = Trim(rest.substr(0, pos));
      if (option.empty()) continue;
      if (Status s = Option(option, entry.options); !s.ok()) return s;
    }
    FOut->entries.push_back(std::move(entry));
    return Status::Ok();
  }

  Status Option(std::string_view option, DeviceMapOptions& o) {
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) {
      return Fail(fmt::format("option \"{}\" has no '=' (expected key=value)", option));
    }
    // Keys compare in lower case, while values keep their case, as labels and vendors are stored
    // as written.
    const std::string key = AsciiLowerCopy(Trim(option.substr(0, eq)));
    const std::string_view value = Trim(option.substr(eq + 1));
    const auto bad = [&](std::string_view expected) {
      return Fail(fmt::format("{} \"{}\" is not {}", key, value, expected));
    };
    // Each option may appear once per entry; the duplicate check comes before the value check, so
    // a repeated key fails even with a valid value.
    const auto once = [&](auto& field) -> bool { return !field.has_value(); };
    const auto text = [&](std::optional<std::string>& field) -> Status {
      if (!once(field)) return Fail(fmt::format("gives {} a second time", key));
      if (value.size() > kMaxDeviceMapText) {
        return Fail(
            fmt::format("{} is {} bytes long (at most {})", key, value.size(), kMaxDeviceMapText));
      }
      // An empty value ("label=") is accepted and stored as an empty string.
      field = std::string(value);
      return Status::Ok();
    };
    const auto number = [&](std::optional<uint32_t>& field, std::optional<uint32_t> parsed,
                            std::string_view expected) -> Status {
      if (!once(field)) return Fail(fmt::format("gives {} a second time", key));
      if (!parsed) return bad(expected);
      field = parsed;
      return Status::Ok();
    };
    if (key == "type") {
      return number(o.drive_type, ParseDriveType(value),
                    "one of fixed, removable, ram, unknown, cdrom, remote");
    }
    if (key == "sector") {
      auto v = ParseDecimal(value, kMaxMapSectorSize);
      // "sector=1000" parses as a number but is reset here, so it fails with the power-of-two
      // message.
      if (v && !IsSectorSize(*v)) v.reset();
      return number(o.sector_size, v, "a power of two from 512 to 65536");
    }
    if (key == "psector") {
      auto v = ParseDecimal(value, kMaxMapSectorSize);
      // psector additionally allows 0, which the options treat as unknown.
      if (v && *v != 0 && !IsSectorSize(*v)) v.reset();
      return number(o.physical_sector_size, v, "0 or a power of two from 512 to 65536");
    }
    if (key == "bus") {
      return number(o.bus_type, ParseDecimal(value, kBusTypeMax), "a bus number from 0 to 127");
    }
    if (key == "volserial") {
      return number(o.volume_serial, ParseVolumeSerial(value),
                    "eight hexadecimal digits (XXXXXXXX or XXXX-XXXX)");
    }
    if (key == "vendor") return text(o.vendor);
    if (key == "product") return text(o.product);
    if (key == "rev") return text(o.revision);
    if (key == "serial") return text(o.serial);
    if (key == "label") return text(o.label);
    if (key == "fs") return text(o.file_system);
    return Fail(fmt::format(
        "unknown key \"{}\" (expected type, sector, psector, bus, vendor, product, rev, serial, "
        "label, fs or volserial)",
        key));
  }

  std::string FBase;
  DeviceMap* FOut;
  int32_t FLine = 0;
  bool FModeSeen = false;
};

}  // namespace

const DeviceMapEntry* DeviceMap::Find(const DeviceName& name) const {
  for (const DeviceMapEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// out is cleared first so every early return, including the two whole-text checks, leaves it
// empty.
Status ParseDeviceMap(std::string_view text, std::string_view base_folder, DeviceMap* out) {
  *out = DeviceMap{};
  if (text.size() > kMaxDeviceMapBytes) {
    return Status(kErrorInvalidData, fmt::format("device map is {} bytes long (at most {})",
                                                 text.size(), kMaxDeviceMapBytes));
  }
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Status(kErrorInvalidData, fmt::format("device map holds a NUL byte at offset {}", nul));
  }
  DeviceMap map;
  MapParser parser(base_folder, &map);
  int32_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (Status s = parser.Line(number, line); !s.ok()) return s;
  }
  *out = std::move(map);
  return Status::Ok();
}

Status LoadDeviceMap(const std::string& path, DeviceMap* out) {
  *out = DeviceMap{};
  struct stat st {};
  // A failed stat is not reported here; ReadSmallFile then fails and its errno is reported. stat
  // follows links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Status(kErrorInvalidData, fmt::format("device map {} is not a regular file", path));
  }
  int error = 0;
  const auto text = ReadSmallFile(path, kMaxDeviceMapBytes, &error);
  // EFBIG from ReadSmallFile is reported as invalid data with the cap, not as a system error.
  if (!text && error == EFBIG) {
    return Status(kErrorInvalidData,
                  fmt::format("device map {} is larger than {} bytes", path, kMaxDeviceMapBytes));
  }
  if (!text) {
    return Status(WinErrorFromErrno(error), fmt::format("device map {} cannot be read: {}", path,
                                                        std::generic_category().message(error)));
  }
  // "maps/dev.map" gives "maps", "dev.map" gives ".", and "/dev.map" gives an empty prefix, which
  // becomes "/".
  const size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder.assign(1, '/');
  return ParseDeviceMap(*text, folder, out);
}

}  // namespace ds
