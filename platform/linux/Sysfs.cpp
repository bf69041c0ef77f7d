/*
 * Reads the kernel's block-device tree and mount table into plain records. ScanBlockDevices lists
 * <root>/block in natural order and reads each disk's attributes through ReadEntry. It then reads
 * the subfolders that carry a partition attribute and appends them, ordered by partition number,
 * right after their disk. Attribute reads go through ReadSmallFile with a size cap and lose one
 * trailing newline, and the number parsers accept only plain decimal digits. ParseMountInfo turns
 * mountinfo lines into device number, unescaped mount point and filesystem type, and
 * BusTypeFromSysfs picks a bus from the kernel name and the components of the device path.
 */
#include "platform/linux/Sysfs.h"

#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Devices.h"
#include "platform/Files.h"

namespace ds {

namespace fs = std::filesystem;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithThenDigit(std::string_view text, std::string_view prefix) {
  // At least one character must follow the prefix and it must be a digit: "usb1" matches, "usb"
  // and "usbmon" do not.
  return text.size() > prefix.size() && text.starts_with(prefix) && IsDigit(text[prefix.size()]);
}

// Decimal digits as a number; runs too long for 64 bits saturate, which keeps the order.
uint64_t DigitsValue(std::string_view digits) {
  uint64_t v = 0;
  for (const char c : digits) {
    // The bound assumes the largest digit, 9, so v * 10 + c never wraps; once v passes it, the
    // whole run counts as UINT64_MAX.
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Either a number (value) or a text run (text); text views point into the compared string or a
// family literal and must not outlive them.
struct NaturalToken {
  bool is_number = false;
  uint64_t value = 0;
  std::string_view text{};
};

// sd, vd, xvd and hd disks are lettered a..z, aa..zz, ...: the letters count as a number in
// bijective base 26, so sdz comes before sdaa.
constexpr std::string_view kLetteredFamilies[] = {"xvd", "sd", "vd", "hd"};
// Six letters keep the index below 26^7. A seventh letter stops the letter loop, is not a digit
// and is not the end, so the name fails the family form.
constexpr size_t kMaxDiskLetters = 6;

std::vector<NaturalToken> NaturalTokens(std::string_view s) {
  std::vector<NaturalToken> tokens;
  for (const std::string_view family : kLetteredFamilies) {
    if (!s.starts_with(family)) continue;
    size_t i = family.size();
    uint64_t index = 0;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z' && i - family.size() < kMaxDiskLetters) {
      // Bijective base 26 with a=1: "sdz" gives 26, "sdaa" gives 1*26+1 = 27, and "sdab1" gives 28
      // followed by the number 1.
      index = index * 26 + static_cast<uint64_t>(s[i] - 'a' + 1);
      ++i;
    }
    const size_t digits_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // At least one letter is needed, and only digits may follow it; "sda1p2" or "sd1" leave the
    // family loop and take the generic split below.
    if (digits_start == family.size() || i != s.size()) break;  // not this family's form
    tokens.push_back({.text = family});
    tokens.push_back({.is_number = true, .value = index});
    if (digits_start < s.size()) {
      tokens.push_back({.is_number = true, .value = DigitsValue(s.substr(digits_start))});
    }
    return tokens;
  }
  // The generic split makes alternating runs of digits and non-digits: "nvme10n1" gives "nvme",
  // 10, "n", 1, so nvme2n1 sorts before nvme10n1.
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const bool digits = IsDigit(s[i]);
    while (i < s.size() && IsDigit(s[i]) == digits) ++i;
    const std::string_view run = s.substr(start, i - start);
    tokens.push_back(digits ? NaturalToken{.is_number = true, .value = DigitsValue(run)}
                            : NaturalToken{.text = run});
  }
  return tokens;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts; an
  // error counts as absent.
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool FolderHasEntries(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // Any one entry is enough; a folder that cannot be opened counts as empty.
  return !ec && it != fs::directory_iterator();
}

std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // The cap applies in directory order before sorting, so which names survive it depends on the
  // directory, not on their natural order; an error mid-listing keeps the names read so far.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
    if (names.size() >= kMaxBlockEntries) break;
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  return names;
}

// A missing or malformed attribute leaves its default: device number and size 0, empty strings,
// false flags, and diskseq without a value.
BlockEntry ReadEntry(const std::string& dir, const std::string& name) {
  BlockEntry e;
  e.name = name;
  e.dir = dir;
  if (const auto dev = ReadAttribute(dir + "/dev"))
    e.device_number = ParseDevNumber(*dev).value_or(0);
  e.size_sectors = ReadUnsignedAttribute(dir + "/size").value_or(0);
  e.diskseq = ReadUnsignedAttribute(dir + "/diskseq");
  e.has_device_link = Exists(dir + "/device");
  // Only the exact text "1", after the newline is removed, counts as removable.
  e.removable = ReadAttribute(dir + "/removable").value_or("0") == "1";
  e.has_holders = FolderHasEntries(dir + "/holders");
  e.loop_backing_file = ReadAttribute(dir + "/loop/backing_file").value_or("");
  e.dm_name = ReadAttribute(dir + "/dm/name").value_or("");
  e.slaves = FolderNames(dir + "/slaves");
  return e;
}

// Undoes the mount table's octal escapes ("\040" for a space).
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit must be 0 to 3 so the value fits a byte: "\040" gives 0*64 + 4*8 + 0 = 32, a
    // space. Any other backslash is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadAttribute(const std::string& path) {
  auto text = ReadSmallFile(path, kMaxSysfsAttributeBytes);
  // Only one trailing newline is removed; other whitespace stays and makes ReadUnsignedAttribute
  // reject the text.
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<uint64_t> ReadUnsignedAttribute(const std::string& path) {
  const auto text = ReadAttribute(path);
  // UINT64_MAX has 20 digits, so longer text cannot fit; an empty string, a sign or a space gives
  // nullopt.
  if (!text || text->empty() || text->size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (const char c : *text) {
    if (!IsDigit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects wrap-around exactly: "18446744073709551615" parses, while "18446744073709551616"
    // fails here on its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "8:1" gives makedev(8, 1). Each side needs 1 to 10 digits and a value of at most UINT32_MAX;
// "8:1:2" fails because "1:2" is not all digits.
std::optional<uint64_t> ParseDevNumber(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) {
    return std::nullopt;
  }
  const std::string_view major_text = text.substr(0, colon);
  const std::string_view minor_text = text.substr(colon + 1);
  if (major_text.size() > 10 || minor_text.size() > 10) return std::nullopt;
  if (!std::all_of(major_text.begin(), major_text.end(), IsDigit) ||
      !std::all_of(minor_text.begin(), minor_text.end(), IsDigit)) {
    return std::nullopt;
  }
  const uint64_t major_value = DigitsValue(major_text);
  const uint64_t minor_value = DigitsValue(minor_text);
  if (major_value > UINT32_MAX || minor_value > UINT32_MAX) return std::nullopt;
  return makedev(static_cast<unsigned>(major_value), static_cast<unsigned>(minor_value));
}

std::string DevNumberText(uint64_t device_number) {
  // The inverse of ParseDevNumber: makedev(8, 1) prints as "8:1".
  return fmt::format("{}:{}", major(device_number), minor(device_number));
}

bool NaturalLess(std::string_view a, std::string_view b) {
  const auto ta = NaturalTokens(a);
  const auto tb = NaturalTokens(b);
  for (size_t i = 0; i < ta.size() && i < tb.size(); ++i) {
    const NaturalToken& x = ta[i];
    const NaturalToken& y = tb[i];
    // At the same position, a number sorts before text.
    if (x.is_number != y.is_number) return x.is_number;
    if (x.is_number) {
      if (x.value != y.value) return x.value < y.value;
    } else if (x.text != y.text) {
      return x.text < y.text;
    }
  }
  if (ta.size() != tb.size()) return ta.size() < tb.size();
  // Equal token lists still need a strict order: "sda01" and "sda1" both tokenise as "sd", 1, 1,
  // so bytewise comparison puts "sda01" first.
  return a < b;
}

std::vector<BlockEntry> ScanBlockDevices(const std::string& sysfs_root) {
  std::vector<BlockEntry> entries;
  const std::string block = sysfs_root + "/block";
  // The cap is checked only after a disk and all its partitions are appended, so the result can
  // exceed kMaxBlockEntries by one disk's worth.
  for (const std::string& name : FolderNames(block)) {
    const std::string dir = block + "/" + name;
    entries.push_back(ReadEntry(dir, name));
    std::vector<BlockEntry> partitions;
    for (const std::string& child : FolderNames(dir)) {
      const std::string child_dir = dir + "/" + child;
      const auto number = ReadUnsignedAttribute(child_dir + "/partition");
      // Only children with a decimal partition attribute that fits 32 bits are taken as
      // partitions; other subfolders are skipped.
      if (!number || *number > UINT32_MAX) continue;
      BlockEntry p = ReadEntry(child_dir, child);
      p.parent = name;
      p.partition = static_cast<uint32_t>(*number);
      p.start_sectors = ReadUnsignedAttribute(child_dir + "/start").value_or(0);
      // The disk's removable flag and diskseq replace whatever the partition's own folder
      // reported.
      p.removable = entries.back().removable;
      p.diskseq = entries.back().diskseq;  // a partition belongs to its disk's sequence
      partitions.push_back(std::move(p));
    }
    // Orders by number even where names do not follow it; being stable, it keeps the natural name
    // order among equal numbers.
    std::stable_sort(
        partitions.begin(), partitions.end(),
        [](const BlockEntry& x, const BlockEntry& y) { return x.partition < y.partition; });
    for (BlockEntry& p : partitions) entries.push_back(std::move(p));
    if (entries.size() >= kMaxBlockEntries) break;
  }
  return entries;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const size_t space = line.find(' ');
      // A space at the start of the line, or two spaces in a row, would give an empty field; those
      // are dropped.
      if (space != 0) fields.push_back(line.substr(0, space));
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    // id parent major:minor root mount-point options [optional...] - fstype source options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The first "-" field must have at least six fields before it and the filesystem type after
    // it; lines that do not fit, or have a malformed device field, are skipped.
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
        fields.end() - dash < 2) {
      continue;
    }
    const auto device = ParseDevNumber(fields[2]);
    if (!device) continue;
    mounts.push_back({.device_number = *device,
                      .mount_point = UnescapeMountField(fields[4]),
                      .fs_type = std::string(*(dash + 1))});
  }
  return mounts;
}

std::vector<MountEntry> ReadMountInfo(const std::string& path) {
  const auto text = ReadSmallFile(path, kMaxMountInfoBytes);
  return text ? ParseMountInfo(*text) : std::vector<MountEntry>();
}

uint32_t BusTypeFromSysfs(std::string_view kernel_name, std::string_view device_path,
                          std::string_view mmc_type) {
  if (kernel_name.starts_with("loop")) return kBusTypeFileBackedVirtual;
  if (kernel_name.starts_with("md")) return kBusTypeRaid;
  std::vector<std::string_view> parts;
  // Splits on '/' and drops empty components from leading, trailing or doubled slashes; start =
  // stop + 1 carries the loop past the end.
  for (size_t start = 0; start <= device_path.size();) {
    const size_t slash = device_path.find('/', start);
    const size_t stop = slash == std::string_view::npos ? device_path.size() : slash;
    if (stop > start) parts.push_back(device_path.substr(start, stop - start));
    start = stop + 1;
  }
  const auto any = [&](auto predicate) {
    return std::any_of(parts.begin(), parts.end(), predicate);
  };
  // USB first: a USB bridge may carry any kind of disk.
  if (any([](std::string_view p) { return StartsWithThenDigit(p, "usb"); })) return kBusTypeUsb;
  if (kernel_name.starts_with("nvme")) return kBusTypeNvme;
  // Only the exact type "MMC" gives MMC; any other text, including an empty one, gives SD.
  if (kernel_name.starts_with("mmcblk")) return mmc_type == "MMC" ? kBusTypeMmc : kBusTypeSd;
  if (any([](std::string_view p) { return p.starts_with("rport-"); })) return kBusTypeFibre;
  if (any([](std::string_view p) { return StartsWithThenDigit(p, "session"); }))
    return kBusTypeIScsi;
  if (any([](std::string_view p) { return p.starts_with("end_device-"); })) return kBusTypeSas;
  if (any([](std::string_view p) { return StartsWithThenDigit(p, "ata"); })) return kBusTypeSata;
  if (any([](std::string_view p) { return StartsWithThenDigit(p, "fw"); })) return kBusType1394;
  if (any([](std::string_view p) {
        return StartsWithThenDigit(p, "virtio") || p.starts_with("xen") || p.starts_with("vbd-");
      })) {
    return kBusTypeVirtual;
  }
  if (any([](std::string_view p) { return StartsWithThenDigit(p, "host"); })) return kBusTypeScsi;
  return kBusTypeUnknown;
}

std::string NodeForKernelName(const std::string& dev_root, std::string_view kernel_name) {
  std::string name(kernel_name);
  // Each '!' in the kernel name becomes a folder separator: "cciss!c0d0" gives dev_root +
  // "/cciss/c0d0".
  std::replace(name.begin(), name.end(), '!', '/');
  return dev_root + "/" + name;
}

}  // namespace ds
