/*
 * Answers what a drive reports about itself by trying several sources in turn for each question:
 * device-map options, block-device ioctls on the handle's descriptor, sysfs attributes of the
 * device or of the disk below it, libblkid reads of the partition table or superblock, and fstat
 * facts for drives served from regular files. Sysfs and libblkid sizes count 512-byte sectors and
 * pass through SectorsToBytes, which refuses results past INT64_MAX. Partitions look up their own
 * entry in the whole disk's table through FindParentEntry to get a volume GUID and boot flag.
 * Where the device map is consulted, its values are applied last and win.
 */
#include "platform/linux/LinuxBlockDeviceProbe.h"

#include <blkid/blkid.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "platform/linux/Sysfs.h"

namespace ds {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSysfsSectorBytes = 512;  // sysfs sizes and starts are always 512-byte units
// Bounds the walk down device-mapper slaves so that a deep or looping stack ends; after the eighth
// layer the folder reached so far is used as the disk.
constexpr int kMaxSlaveDepth = 8;           // device-mapper layers followed down to a disk
// A VPD page starts with a four-byte header whose bytes 2 and 3 hold the page length, big-endian;
// the serial bytes follow it.
constexpr size_t kVpdSerialOffset = 4;

// Our own namespace for name-based volume GUIDs.
constexpr std::array<uint8_t, 16> kVolumeGuidNamespace = {
    0x6f, 0x2a, 0x1c, 0x3e, 0x5b, 0x7d, 0x4e, 0x8f, 0x9a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};

// Lets a unique_ptr free the libblkid probe on every return path, including each early nullopt
// return below.
struct ProbeDeleter {
  void operator()(blkid_struct_probe* p) const { blkid_free_probe(p); }
};
using ProbePtr = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// Returns an empty string when the tag is absent. The copied bytes are cut at their first NUL, so
// a terminating zero counted in the length does not end up inside the value.
std::string Lookup(blkid_probe pr, const char* name) {
  const char* data = nullptr;
  size_t len = 0;
  if (blkid_probe_lookup_value(pr, name, &data, &len) != 0 || data == nullptr) return {};
  std::string value(data, len);
  if (const size_t nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value;
}

// Cuts a descriptor string at its first NUL; nothing else is trimmed.
std::string UpToNul(std::string s) {
  if (const size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// Guards the multiply: anything above INT64_MAX / 512 sectors gives nullopt, and the callers skip
// or fail that entry. For example, 2048 sectors give 1048576 bytes.
std::optional<int64_t> SectorsToBytes(uint64_t sectors) {
  if (sectors > static_cast<uint64_t>(INT64_MAX / kSysfsSectorBytes)) return std::nullopt;
  return static_cast<int64_t>(sectors) * kSysfsSectorBytes;
}

// The text after the last '/', or the whole string when there is none: "/sys/block/sda/sda1" gives
// "sda1".
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// When the descriptor is missing or fstat fails, both flags stay false and size stays -1.
struct NodeFacts {
  bool block = false;
  bool regular = false;
  int64_t size = -1;
  std::string file_identity{};  // a regular file's (FileIdentity)
};

// Each call runs fstat again; the identity string is built only for regular files and is left
// empty for block devices.
NodeFacts Facts(RawDeviceHandle& handle) {
  NodeFacts f;
  struct stat st {};
  if (handle.Descriptor() >= 0 && ::fstat(handle.Descriptor(), &st) == 0) {
    f.block = S_ISBLK(st.st_mode);
    f.regular = S_ISREG(st.st_mode);
    if (f.regular) {
      f.size = st.st_size;
      f.file_identity =
          FileIdentity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
  }
  return f;
}

// What tells a drive served from a regular file from any other file: the serial the device
// map names for it, else the file's own identity.
std::string ServedFileIdentity(const DeviceTarget& t, const NodeFacts& facts) {
  // Empty for anything but a regular file; VolumeGuidPath treats an empty identity as having no
  // GUID.
  if (!facts.regular) return {};
  if (t.options.serial) return "map serial " + *t.options.serial;
  return facts.file_identity;
}

// The partitions listed in a whole device's sysfs folder, by partition number.
std::vector<PartitionEntryInfo> SysfsPartitions(const std::string& dir) {
  // Each child folder with a "partition" attribute counts as a partition. A missing start or size
  // reads as 0 sectors. Numbers above INT32_MAX and sizes that overflow are skipped, and the list
  // stops at kMaxPartitionEntries.
  std::vector<PartitionEntryInfo> parts;
  std::error_code ec;
  // The error_code form makes an unreadable folder give an empty list rather than throw; iteration
  // ends at the first error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string child = it->path().string();
    const auto number = ReadUnsignedAttribute(child + "/partition");
    if (!number || *number > INT32_MAX) continue;
    const auto start = SectorsToBytes(ReadUnsignedAttribute(child + "/start").value_or(0));
    const auto size = SectorsToBytes(ReadUnsignedAttribute(child + "/size").value_or(0));
    if (!start || !size) continue;
    parts.push_back({.number = static_cast<int32_t>(*number), .start = *start, .length = *size});
    if (parts.size() >= kMaxPartitionEntries) break;
  }
  // Directory order is unspecified, so the list is put into partition-number order here.
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return parts;
}

// The sysfs folder of the disk a device sits on: the device itself for a disk, the first
// slave followed down for device-mapper devices.
std::string BusDiskDir(const std::string& dir) {
  // Only names starting "dm-" are followed, through their first slave. When that slave is a
  // partition (it has a "partition" attribute), its parent folder is taken as the disk: dm-0 over
  // sda2 ends at sda.
  std::string current = dir;
  for (int depth = 0; depth < kMaxSlaveDepth; ++depth) {
    if (!BaseName(current).starts_with("dm-")) break;
    std::error_code ec;
    fs::directory_iterator it(current + "/slaves", ec);
    // A device with no slaves, or with an unreadable slaves folder, ends the walk at the current
    // folder.
    if (ec || it == fs::directory_iterator()) break;
    fs::path slave = fs::canonical(it->path(), ec);
    if (ec) break;
    if (fs::exists(slave / "partition", ec)) slave = slave.parent_path();
    current = slave.string();
  }
  return current;
}

// Gives dir's canonical path relative to the canonical root; if either path cannot be resolved,
// dir is returned unchanged.
std::string PathBelow(const std::string& root, const std::string& dir) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return dir;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return dir;
  return canonical_dir.lexically_relative(canonical_root).string();
}

// The unit serial of a SCSI VPD page 80h: bytes from offset 4 up to the first NUL, within
// the page length.
std::string VpdSerial(const std::string& page) {
  // A page of four bytes or fewer has no serial. With a length byte of 8 in page[3], bytes 4 to 11
  // are taken, clipped to the page's real size, then cut at the first NUL.
  if (page.size() <= kVpdSerialOffset) return {};
  const size_t length =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  const size_t end = std::min(page.size(), kVpdSerialOffset + length);
  return UpToNul(page.substr(kVpdSerialOffset, end - kVpdSerialOffset));
}

// A missing or unreadable attribute yields an empty string.
std::string Attribute(const std::string& path) { return UpToNul(ReadAttribute(path).value_or("")); }

}  // namespace

// Only superblock probing is enabled. Any nonzero safeprobe result, as when nothing is found or
// the result is ambiguous, gives nullopt, as does a probe that yields no TYPE.
std::optional<SuperblockInfo> ProbeSuperblock(int fd) {
  ProbePtr pr(blkid_new_probe());
  if (!pr || blkid_probe_set_device(pr.get(), fd, 0, 0) != 0) return std::nullopt;
  blkid_probe_enable_partitions(pr.get(), 0);
  blkid_probe_enable_superblocks(pr.get(), 1);
  blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                  BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE |
                                                  BLKID_SUBLKS_VERSION);
  if (blkid_do_safeprobe(pr.get()) != 0) return std::nullopt;
  SuperblockInfo info{.type = Lookup(pr.get(), "TYPE"),
                      .version = Lookup(pr.get(), "VERSION"),
                      .label = Lookup(pr.get(), "LABEL"),
                      .uuid = Lookup(pr.get(), "UUID"),
                      .usage = Lookup(pr.get(), "USAGE")};
  if (info.type.empty()) return std::nullopt;
  return info;
}

// libblkid gives partition starts and sizes in 512-byte sectors, and they are converted to bytes
// here. Negative or overflowing entries are skipped. Table ids and partition UUIDs are lower-cased
// so that they compare and format the same way everywhere.
std::optional<PartitionTableInfo> ProbePartitionTable(int fd) {
  ProbePtr pr(blkid_new_probe());
  if (!pr || blkid_probe_set_device(pr.get(), fd, 0, 0) != 0) return std::nullopt;
  blkid_probe_enable_superblocks(pr.get(), 0);
  blkid_probe_enable_partitions(pr.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(pr.get());
  if (list == nullptr) return std::nullopt;
  blkid_parttable table = blkid_partlist_get_table(list);
  if (table == nullptr) return std::nullopt;
  PartitionTableInfo info;
  if (const char* t = blkid_parttable_get_type(table)) info.type = t;
  if (const char* id = blkid_parttable_get_id(table)) info.id = AsciiLowerCopy(id);
  const int count = blkid_partlist_numof_partitions(list);
  // At most kMaxPartitionEntries entries are kept, however many the table declares.
  for (int i = 0; i < count && info.partitions.size() < kMaxPartitionEntries; ++i) {
    blkid_partition p = blkid_partlist_get_partition(list, i);
    if (p == nullptr) continue;
    const blkid_loff_t start = blkid_partition_get_start(p);
    const blkid_loff_t size = blkid_partition_get_size(p);
    if (start < 0 || size < 0) continue;
    const auto start_bytes = SectorsToBytes(static_cast<uint64_t>(start));
    const auto size_bytes = SectorsToBytes(static_cast<uint64_t>(size));
    if (!start_bytes || !size_bytes) continue;
    PartitionEntryInfo e{.number = blkid_partition_get_partno(p),
                         .start = *start_bytes,
                         .length = *size_bytes,
                         .flags = blkid_partition_get_flags(p)};
    if (const char* uuid = blkid_partition_get_uuid(p)) e.uuid = AsciiLowerCopy(uuid);
    info.partitions.push_back(std::move(e));
  }
  // A stable sort keeps table order among entries that share a number.
  std::stable_sort(info.partitions.begin(), info.partitions.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  return info;
}

// A vfat VERSION other than "FAT32" reports "FAT". Unlisted types pass through unchanged, so
// "ext4" stays "ext4".
std::string FileSystemName(std::string_view type, std::string_view version) {
  if (type == "ntfs") return "NTFS";
  if (type == "vfat") return version == "FAT32" ? "FAT32" : "FAT";
  if (type == "exfat") return "exFAT";
  if (type == "udf") return "UDF";
  if (type == "iso9660") return "CDFS";
  if (type == "refs") return "ReFS";
  return std::string(type);
}

// Non-hex characters are dropped first. A vfat "ABCD-1234" gives the digits "ABCD1234" and so
// 0xABCD1234.
uint32_t VolumeSerialFromUuid(std::string_view type, std::string_view uuid) {
  std::string digits;
  for (const char c : uuid) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
  }
  if (digits.size() < 8) return 0;
  // NTFS takes the last eight digits: "0123456789ABCDEF" gives 0x89ABCDEF. Every other type takes
  // the first eight.
  const std::string_view eight = type == "ntfs" ? std::string_view(digits).substr(digits.size() - 8)
                                                : std::string_view(digits).substr(0, 8);
  uint32_t v = 0;
  for (const char c : eight) {
    // The filter above leaves only hex digits, so these three ranges cover every character that
    // can reach this point.
    const uint32_t d = c <= '9'   ? static_cast<uint32_t>(c - '0')
                       : c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                  : static_cast<uint32_t>(c - 'a' + 10);
    v = (v << 4) | d;
  }
  return v;
}

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 20> out{};
  ::SHA1(bytes.data(), bytes.size(), out.data());
  return out;
}

// Hashes the namespace bytes followed by the name's bytes. Byte 6's high nibble is set to 5 (the
// version) and byte 8's top two bits to 10 (the variant). Only the first 16 of the 20 hash bytes
// are printed, with dashes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 form.
std::string NameBasedGuid(std::string_view name) {
  std::vector<uint8_t> input(kVolumeGuidNamespace.begin(), kVolumeGuidNamespace.end());
  input.insert(input.end(), name.begin(), name.end());
  std::array<uint8_t, 20> hash = Sha1(input);
  hash[6] = static_cast<uint8_t>((hash[6] & 0x0F) | 0x50);
  hash[8] = static_cast<uint8_t>((hash[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", hash[i]);
  }
  return out;
}

LinuxBlockDeviceProbe::LinuxBlockDeviceProbe(DeviceLayerConfig config)
    : FConfig(std::move(config)) {}

// Tries, in order, the device map's sector size, BLKSSZGET on a block device, and the disk's sysfs
// logical_block_size. A regular file falls back to kDefaultSectorSize; anything else gives
// nullopt.
std::optional<uint32_t> LinuxBlockDeviceProbe::LogicalSectorSize(RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  if (t.options.sector_size) return *t.options.sector_size;
  const NodeFacts facts = Facts(handle);
  if (facts.block) {
    int size = 0;
    if (::ioctl(handle.Descriptor(), BLKSSZGET, &size) == 0 && size > 0) {
      return static_cast<uint32_t>(size);
    }
  }
  if (!t.disk_sysfs_dir.empty()) {
    const auto size = ReadUnsignedAttribute(t.disk_sysfs_dir + "/queue/logical_block_size");
    if (size && *size > 0 && *size <= UINT32_MAX) return static_cast<uint32_t>(*size);
  }
  if (facts.regular) return kDefaultSectorSize;
  return std::nullopt;
}

// Tries BLKGETSIZE64, then the sysfs size in sectors. A sysfs size that overflows gives nullopt at
// that point and does not fall through to the regular-file case.
std::optional<int64_t> LinuxBlockDeviceProbe::ByteLength(RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  const NodeFacts facts = Facts(handle);
  if (facts.block) {
    uint64_t bytes = 0;
    if (::ioctl(handle.Descriptor(), BLKGETSIZE64, &bytes) == 0 && bytes <= INT64_MAX) {
      return static_cast<int64_t>(bytes);
    }
  }
  if (!t.sysfs_dir.empty()) {
    if (const auto sectors = ReadUnsignedAttribute(t.sysfs_dir + "/size")) {
      return SectorsToBytes(*sectors);
    }
  }
  // A last partial sector is served padded with zeros (the handle reads it so).
  if (facts.regular) return PaddedFileSize(facts.size, FileSectorSize(t));
  return std::nullopt;
}

std::optional<std::vector<DiskExtent>> LinuxBlockDeviceProbe::VolumeExtents(
    RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  // Only a partition has an extent: one range on its disk, taken from the kernel's start and size.
  if (t.partition_number == 0 || t.sysfs_dir.empty()) return std::nullopt;
  const auto start = ReadUnsignedAttribute(t.sysfs_dir + "/start");
  const auto size = ReadUnsignedAttribute(t.sysfs_dir + "/size");
  if (!start || !size) return std::nullopt;
  const auto start_bytes = SectorsToBytes(*start);
  const auto size_bytes = SectorsToBytes(*size);
  if (!start_bytes || !size_bytes) return std::nullopt;
  return std::vector<DiskExtent>{
      {.disk_number = t.disk_number, .start = *start_bytes, .length = *size_bytes}};
}

// Whole devices only. Entries of zero length are dropped, and every extent carries disk number -1.
// A table that is found but lists no partitions gives an empty list rather than nullopt.
std::optional<std::vector<DiskExtent>> LinuxBlockDeviceProbe::PartitionLayout(
    RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  if (t.partition_number != 0) return std::nullopt;
  std::vector<PartitionEntryInfo> parts;
  if (!t.sysfs_dir.empty()) parts = SysfsPartitions(t.sysfs_dir);
  if (parts.empty()) {
    // No partitions known to the kernel (a regular file, or a device read without a
    // partition scan): read the table itself.
    if (handle.Descriptor() < 0) return std::nullopt;
    auto table = ProbePartitionTable(handle.Descriptor());
    if (!table) return std::nullopt;
    parts = std::move(table->partitions);
  }
  std::vector<DiskExtent> extents;
  for (const PartitionEntryInfo& p : parts) {
    if (p.length > 0) extents.push_back({.disk_number = -1, .start = p.start, .length = p.length});
  }
  return extents;
}

namespace {

// The partition-table entry of a partition, read from its whole disk.
struct ParentEntry {
  std::string table_type;
  std::string table_id;
  PartitionEntryInfo entry;
};

// Opens the whole disk's node by its kernel name under dev_root and reads its table, matching on
// partition number. When the kernel's start attribute cannot be read, the match is accepted
// without the start check.
std::optional<ParentEntry> FindParentEntry(const DeviceTarget& t, const std::string& dev_root) {
  if (t.partition_number == 0 || t.disk_sysfs_dir.empty()) return std::nullopt;
  int error = 0;
  const UniqueFd disk =
      OpenReadOnly(NodeForKernelName(dev_root, BaseName(t.disk_sysfs_dir)), &error);
  if (!disk.valid()) return std::nullopt;
  const auto table = ProbePartitionTable(disk.get());
  if (!table) return std::nullopt;
  const auto start = ReadUnsignedAttribute(t.sysfs_dir + "/start");
  for (const PartitionEntryInfo& e : table->partitions) {
    if (e.number != static_cast<int32_t>(t.partition_number)) continue;
    // The kernel's start must agree, or the table read is not the one the kernel uses.
    if (start && SectorsToBytes(*start) != e.start) return std::nullopt;
    return ParentEntry{.table_type = table->type, .table_id = table->id, .entry = e};
  }
  return std::nullopt;
}

}  // namespace

// The device number is split into major and minor. Nanoseconds are zero-padded to nine digits, so
// 5 ns prints as ".000000005".
std::string FileIdentity(uint64_t device, uint64_t inode, int64_t size, int64_t mtime_sec,
                         int64_t mtime_nsec) {
  return fmt::format("file {}:{} inode {} size {} mtime {}.{:09}", major(device), minor(device),
                     inode, size, mtime_sec, mtime_nsec);
}

// A GPT partition's GUID is its entry's lower-case UUID. An MBR partition gets a name-based GUID
// of "<signature>:<start bytes>", such as "1a2b3c4d:1048576", which differs for each partition on
// the disk. Any other table type, or an MBR disk without a signature, gives an empty path.
std::string LinuxBlockDeviceProbe::VolumeGuidPath(RawDeviceHandle& handle) {
  const auto parent = FindParentEntry(handle.Target(), FConfig.dev_root);
  if (!parent) {
    // A volume served from a file has no partition entry: its GUID comes from the file's
    // identity, so that another file under the letter is another volume.
    if (handle.Target().kind != DeviceNameKind::DriveLetter) return {};
    const std::string identity = ServedFileIdentity(handle.Target(), Facts(handle));
    if (identity.empty()) return {};
    return fmt::format("\\\\?\\Volume{{{}}}\\", NameBasedGuid(identity));
  }
  std::string guid;
  if (parent->table_type == "gpt") {
    guid = parent->entry.uuid;
  } else if (parent->table_type == "dos" && !parent->table_id.empty()) {
    guid = NameBasedGuid(fmt::format("{}:{}", parent->table_id, parent->entry.start));
  }
  if (guid.empty()) return {};
  return fmt::format("\\\\?\\Volume{{{}}}\\", guid);
}

// The cylinder count is the byte length divided by the bytes in one cylinder, rounded down, so a
// trailing partial cylinder is not counted. Removability comes from the device map's drive type,
// else from sysfs "removable" being exactly "1".
std::optional<DiskGeometry> LinuxBlockDeviceProbe::Geometry(RawDeviceHandle& handle) {
  const auto sector = LogicalSectorSize(handle);
  const auto bytes = ByteLength(handle);
  if (!sector || *sector == 0 || !bytes) return std::nullopt;
  const DeviceTarget& t = handle.Target();
  bool removable = false;
  if (t.options.drive_type) {
    removable = *t.options.drive_type == kDriveRemovable;
  } else if (!t.disk_sysfs_dir.empty()) {
    removable = ReadAttribute(t.disk_sysfs_dir + "/removable").value_or("0") == "1";
  }
  DiskGeometry g;
  g.bytes_per_sector = *sector;
  // The product is widened to int64_t before it is multiplied.
  g.cylinders = *bytes / (int64_t{g.tracks_per_cylinder} * g.sectors_per_track * *sector);
  g.media_type = removable ? kMediaRemovable : kMediaFixed;
  return g;
}

// Only an MBR entry with flag 80h is bootable. A GPT entry, or a partition whose entry cannot be
// found, keeps the default.
std::optional<PartitionInformation> LinuxBlockDeviceProbe::PartitionInfo(RawDeviceHandle& handle) {
  const auto bytes = ByteLength(handle);
  if (!bytes) return std::nullopt;
  PartitionInformation info{.length = *bytes};
  if (const auto parent = FindParentEntry(handle.Target(), FConfig.dev_root)) {
    info.bootable = parent->table_type == "dos" && (parent->entry.flags & 0x80) != 0;
  }
  return info;
}

// A superblock counts only when its usage is "filesystem". Device-map label, file system or serial
// each override their field, and any one of them alone is enough to report a volume. Sizes are
// filled only when some mount shares the target's device number.
std::optional<VolumeInformation> LinuxBlockDeviceProbe::VolumeInfo(RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  VolumeInformation v;
  bool found = false;
  if (handle.Descriptor() >= 0) {
    if (const auto sb = ProbeSuperblock(handle.Descriptor()); sb && sb->usage == "filesystem") {
      v.label = sb->label;
      v.file_system = FileSystemName(sb->type, sb->version);
      v.serial = VolumeSerialFromUuid(sb->type, sb->uuid);
      found = true;
    }
  }
  if (t.options.label) v.label = *t.options.label;
  if (t.options.file_system) v.file_system = *t.options.file_system;
  if (t.options.volume_serial) v.serial = *t.options.volume_serial;
  found = found || t.options.label || t.options.file_system || t.options.volume_serial;
  if (!found) return std::nullopt;
  if (t.device_number != 0) {
    const MountEntry* best = nullptr;
    const std::vector<MountEntry> mounts = ReadMountInfo(FConfig.mountinfo);
    for (const MountEntry& m : mounts) {
      if (m.device_number != t.device_number) continue;
      // Among mounts of the same device, the shortest mount point wins, so "/" is chosen over a
      // bind mount such as "/mnt/x".
      if (best == nullptr || m.mount_point.size() < best->mount_point.size()) best = &m;
    }
    struct statvfs st {};
    if (best != nullptr && ::statvfs(best->mount_point.c_str(), &st) == 0) {
      // f_bavail counts the blocks free to unprivileged users, so free_bytes can be lower than the
      // blocks that are truly unused.
      v.free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
      v.total_bytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
    }
  }
  return v;
}

// Never returns nullopt. A target with no sysfs disk that is not a regular file gets a default
// descriptor, onto which only the device map's values are applied.
std::optional<StorageDescriptor> LinuxBlockDeviceProbe::Storage(RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  StorageDescriptor d;
  if (!t.disk_sysfs_dir.empty()) {
    const std::string own_name = BaseName(t.disk_sysfs_dir);
    const std::string disk_dir = BusDiskDir(t.disk_sysfs_dir);
    const std::string disk_name = BaseName(disk_dir);
    const std::string device = disk_dir + "/device/";
    d.bus_type = BusTypeFromSysfs(disk_name, PathBelow(FConfig.sysfs_root, disk_dir),
                                  Attribute(device + "type"));
    // Device-mapper and md volumes have no identity of their own.
    const bool layered = own_name.starts_with("dm-") || own_name.starts_with("md");
    // An md device's bus type is reported as RAID regardless of what its sysfs folder gives.
    if (own_name.starts_with("md")) d.bus_type = kBusTypeRaid;
    if (!layered) {
      if (disk_name.starts_with("nvme")) {
        d.product = Attribute(device + "model");
        d.revision = Attribute(device + "firmware_rev");
        d.serial = Attribute(device + "serial");
      } else if (disk_name.starts_with("mmcblk")) {
        d.product = Attribute(device + "name");
        d.serial = Attribute(device + "serial");
      } else {
        d.vendor = Attribute(device + "vendor");
        d.product = Attribute(device + "model");
        d.revision = Attribute(device + "rev");
        // The serial is tried in order: VPD page 80h, then the device's "serial" attribute, then
        // the disk folder's own "serial".
        const auto page = ReadSmallFile(device + "vpd_pg80", kMaxSysfsAttributeBytes);
        d.serial = page ? VpdSerial(*page) : std::string();
        if (d.serial.empty()) d.serial = Attribute(device + "serial");
        if (d.serial.empty()) d.serial = Attribute(disk_dir + "/serial");
      }
      // A partition reports its disk's bus and identity but no serial of its own.
      if (t.partition_number != 0) d.serial.clear();
    }
  } else if (const NodeFacts facts = Facts(handle); facts.regular) {
    d.bus_type = kBusTypeFileBackedVirtual;
    // A file has no unit serial: the file's identity stands for one, so that another file
    // served under the name (another image, or a copy) is another drive.
    d.serial = facts.file_identity;
  }
  const DeviceMapOptions& o = t.options;
  if (o.bus_type) d.bus_type = *o.bus_type;
  if (o.vendor) d.vendor = *o.vendor;
  if (o.product) d.product = *o.product;
  if (o.revision) d.revision = *o.revision;
  if (o.serial) d.serial = *o.serial;
  return d;
}

// Tries the device map's size, BLKPBSZGET, then sysfs physical_block_size. When none of them
// answers, it returns 0 rather than nullopt.
std::optional<uint32_t> LinuxBlockDeviceProbe::PhysicalSectorSize(RawDeviceHandle& handle) {
  const DeviceTarget& t = handle.Target();
  if (t.options.physical_sector_size) return *t.options.physical_sector_size;
  if (Facts(handle).block) {
    unsigned int size = 0;
    if (::ioctl(handle.Descriptor(), BLKPBSZGET, &size) == 0) return size;
  }
  if (!t.disk_sysfs_dir.empty()) {
    const auto size = ReadUnsignedAttribute(t.disk_sysfs_dir + "/queue/physical_block_size");
    if (size && *size <= UINT32_MAX) return static_cast<uint32_t>(*size);
  }
  return 0u;
}

}  // namespace ds
