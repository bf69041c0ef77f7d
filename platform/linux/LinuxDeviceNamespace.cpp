/*
 * Maps drive names (physical drive numbers, volume letters, shadow copies, CD-ROMs, tapes and
 * plain paths) to Linux block devices or to files named in a device map. EnsureStartedLocked runs
 * once under FLock: it reads and examines the map, opening each regular-file target into a pinned
 * descriptor, then DiscoverLocked scans sysfs and the mount table into slot tables that Refresh
 * rebuilds later. Resolve, Open, List and DriveType parse a name, take FLock and go through
 * ResolveLocked, which checks the map first and the slot tables second. Open passes the target and
 * any pinned descriptor to LinuxRawDeviceHandle outside the lock.
 */
#include "platform/linux/LinuxDeviceNamespace.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/Files.h"
#include "platform/WinError.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxRawDevice.h"

namespace ds {

namespace {

constexpr char kFirstVolumeLetter = 'C';
constexpr char kLastLetter = 'Z';

// A slot matches only on kernel name, device number and diskseq together, so a device that returns
// with a new diskseq or number counts as new and gets a fresh slot.
bool SameDevice(const BlockEntry& e, const auto& slot) {
  return slot.kernel_name == e.name && slot.device_number == e.device_number &&
         slot.diskseq == e.diskseq;
}

// Sort rank used by List: disks, letters, shadow copies, CD-ROMs, tapes, then paths; the return
// after the switch covers a value outside the enum.
uint32_t KindOrder(DeviceNameKind kind) {
  switch (kind) {
    case DeviceNameKind::PhysicalDrive:
      return 0;
    case DeviceNameKind::DriveLetter:
      return 1;
    case DeviceNameKind::ShadowCopy:
      return 2;
    case DeviceNameKind::CdRom:
      return 3;
    case DeviceNameKind::Tape:
      return 4;
    case DeviceNameKind::LinuxPath:
      return 5;
  }
  return 5;
}

}  // namespace

LinuxDeviceNamespace::LinuxDeviceNamespace(DeviceLayerConfig config) : FConfig(std::move(config)) {}

// Needs FLock held. FStarted is set before the work, so later calls never reload the map even when
// loading failed; the map is read only here, while discovery also runs on each Refresh.
void LinuxDeviceNamespace::EnsureStartedLocked() {
  if (FStarted) return;
  FStarted = true;
  if (!FConfig.map_file.empty()) {
    FMapStatus = LoadDeviceMap(FConfig.map_file, &FMap);
    ExamineMapLocked();
  }
  DiscoverLocked();
}

void LinuxDeviceNamespace::ExamineMapLocked() {
  // Warnings are only collected here and shown by Notices. Owner 0 is root; 022 tests the group
  // and other write bits, e.g. permissions 0664 warn of "its group" and 0646 of "others".
  const uint32_t me = EffectiveUser();
  if (const auto map = PathStatus(FConfig.map_file, /*follow_links=*/true)) {
    if (map->owner != me && map->owner != 0) {
      FMapWarnings.push_back(fmt::format(
          "Warning: device map {} is owned by user {}, neither this program's user ({}) nor "
          "root: that user decides what is served",
          FConfig.map_file, map->owner, me));
    }
    if ((map->permissions & 022) != 0) {
      FMapWarnings.push_back(fmt::format(
          "Warning: device map {} can be written by {} (permissions {:04o}): they decide what "
          "is served",
          FConfig.map_file, (map->permissions & 002) != 0 ? "others" : "its group",
          map->permissions));
    }
  }
  // Rebuilt from nothing, one MapTarget per map entry in the same order: every branch below pushes
  // exactly one, so FMapTargets[i] belongs to FMap.entries[i].
  FMapTargets.clear();
  for (const DeviceMapEntry& e : FMap.entries) {
    MapTarget target{
        .node = e.target, .file = std::nullopt, .refused = {}, .pinned = nullptr, .pin_error = 0};
    // A stop came while the map is read: the files not opened yet stay unopened (each
    // open of a slow file system could hold the ending process).
    if (FStopping.load()) {
      // The EINTR left in pin_error tells a later Open why no descriptor is held.
      target.pin_error = EINTR;
      FMapTargets.push_back(std::move(target));
      continue;
    }
    // The drive scans stop at number 255: a higher one is never served. The entry stays in
    // the map, so in merge mode discovery still leaves its device to it and never shows that
    // device under another name.
    if (e.name.kind != DeviceNameKind::DriveLetter && e.name.number > kMaxServedDriveNumber) {
      // The message cuts the number's digits off the end of the canonical name to get its prefix,
      // then appends the highest served number.
      const std::string canonical = e.name.Canonical();
      target.refused =
          fmt::format("its number is above {}{}, the highest number that is ever served",
                      canonical.substr(0, canonical.size() - std::to_string(e.name.number).size()),
                      kMaxServedDriveNumber);
      FMapTargets.push_back(std::move(target));
      continue;
    }
    // A link on the way to the target is followed here, once: only one that no one but this
    // program's user and root could have laid, or another user could point it at any file.
    target.refused = LinkLaidByOthers(e.target);
    if (!target.refused.empty()) {
      FMapTargets.push_back(std::move(target));
      continue;
    }
    // Targets that are not regular files, block devices included, keep the map's own target as
    // node and get no pinned descriptor here.
    const auto canonical = CanonicalPath(e.target);
    const auto status =
        canonical ? PathStatus(*canonical, /*follow_links=*/false) : std::optional<FileStatus>();
    if (status && status->kind == FileKind::kRegular) {
      target.node = *canonical;
      target.file =
          MappedFile{.device = status->device, .inode = status->inode, .size = status->size};
      // The owner from the path's status is a fallback; a successful open replaces it with the
      // descriptor's owner.
      uint32_t owner = status->owner;
      // The file is opened now and read through this descriptor from then on: whatever is
      // put at the path later (even a copy that gets the same inode number back) is never
      // read. Its identity is the descriptor's own.
      int error = 0;
      UniqueFd fd = OpenReadOnlyNoFollow(*canonical, &error);
      struct stat st {};
      if (!fd.valid()) {
        target.pin_error = error;
      } else if (::fstat(fd.get(), &st) != 0) {
        target.pin_error = errno;
      } else if (!S_ISREG(st.st_mode)) {
        target.refused =
            "it was replaced by something other than a regular file while the "
            "device map was read";
      } else {
        // The recorded device, inode and size come from the descriptor's fstat, so they describe
        // the file actually held open rather than what the path showed a moment earlier.
        target.file = MappedFile{.device = static_cast<uint64_t>(st.st_dev),
                                 .inode = static_cast<uint64_t>(st.st_ino),
                                 .size = static_cast<int64_t>(st.st_size)};
        owner = st.st_uid;
        target.pinned = std::make_shared<const UniqueFd>(std::move(fd));
      }
      // The folder is the canonical path up to its last slash, e.g. /srv/disk.img gives /srv and
      // /disk.img gives /.
      const size_t slash = canonical->rfind('/');
      const std::string folder = slash == 0 ? "/" : canonical->substr(0, slash);
      // The folder is checked only when nothing refused the file yet; any refusal drops the pinned
      // descriptor, so a refused file is never served from it.
      if (target.refused.empty()) target.refused = FolderWritableByOthers(folder, owner);
      if (!target.refused.empty()) target.pinned.reset();
    }
    FMapTargets.push_back(std::move(target));
  }
}

std::vector<std::string> LinuxDeviceNamespace::Notices() {
  std::scoped_lock lock(FLock);
  EnsureStartedLocked();
  // Map warnings come first. A map that failed to load adds one line and hides the per-entry
  // refusals; the loop bounds keep entry i and target i in step.
  std::vector<std::string> lines = FMapWarnings;
  if (!FMapStatus.ok()) {
    lines.push_back(
        fmt::format("Device map refused, no drive is served: {}", FMapStatus.message()));
    return lines;
  }
  for (size_t i = 0; i < FMap.entries.size() && i < FMapTargets.size(); ++i) {
    if (FMapTargets[i].refused.empty()) continue;
    lines.push_back(fmt::format("Device map line {}: {} ({}) is not served: {}",
                                FMap.entries[i].line, FMap.entries[i].name.Canonical(),
                                FMapTargets[i].node, FMapTargets[i].refused));
  }
  return lines;
}

void LinuxDeviceNamespace::Refresh() {
  std::scoped_lock lock(FLock);
  // Before the first start, Refresh only starts, since starting already runs discovery.
  if (!FStarted) {
    EnsureStartedLocked();
    return;
  }
  DiscoverLocked();
}

Status LinuxDeviceNamespace::MapStatus() {
  std::scoped_lock lock(FLock);
  EnsureStartedLocked();
  return FMapStatus;
}

// Letters are compared by character code, the same value Slot.number holds for a letter.
bool LinuxDeviceNamespace::MapNames(DeviceNameKind kind, uint32_t number) const {
  return std::any_of(FMap.entries.begin(), FMap.entries.end(), [&](const DeviceMapEntry& e) {
    return e.name.kind == kind &&
           (kind == DeviceNameKind::DriveLetter ? static_cast<uint32_t>(e.name.letter) == number
                                                : e.name.number == number);
  });
}

bool LinuxDeviceNamespace::IsDiskCandidate(const BlockEntry& e) const {
  // Only whole devices: an entry with a parent is a partition and never a disk.
  if (!e.parent.empty()) return false;
  const std::string_view n = e.name;
  // CD drives (CDROMn), tapes and floppies (A: and B:) are not disks; nor are the boot and
  // replay-protected areas of an eMMC.
  if (n.starts_with("sr") || n.starts_with("st") || n.starts_with("nst") || n.starts_with("fd")) {
    return false;
  }
  if (n.starts_with("mmcblk") &&
      (n.find("boot") != std::string_view::npos || n.find("rpmb") != std::string_view::npos)) {
    return false;
  }
  // Loop devices count only when the configuration includes them and one has a backing file; any
  // other device needs its device link.
  if (n.starts_with("loop")) return FConfig.include_loop_devices && !e.loop_backing_file.empty();
  return e.has_device_link;
}

bool LinuxDeviceNamespace::CarriesFileSystem(const BlockEntry& e,
                                             const std::vector<MountEntry>& mounts) const {
  // A mount of the same device number settles it without opening the node; otherwise the
  // superblock is probed, and a node that cannot be opened counts as carrying no file system.
  for (const MountEntry& m : mounts) {
    if (m.device_number == e.device_number) return true;
  }
  int error = 0;
  const UniqueFd fd = OpenReadOnly(NodeForKernelName(FConfig.dev_root, e.name), &error);
  if (!fd.valid()) return false;
  const auto sb = ProbeSuperblock(fd.get());
  // Swap, LVM and RAID members and LUKS containers are typed, but not as file systems.
  return sb && sb->usage == "filesystem";
}

const BlockEntry* LinuxDeviceNamespace::EntryByName(std::string_view name) const {
  for (const BlockEntry& e : FEntries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const BlockEntry* LinuxDeviceNamespace::EntryByDevice(uint64_t device_number) const {
  // Device number 0 marks a map target that is not a block device (see FMapDevice), so it never
  // matches an entry.
  if (device_number == 0) return nullptr;
  for (const BlockEntry& e : FEntries) {
    if (e.device_number == device_number) return &e;
  }
  return nullptr;
}

void LinuxDeviceNamespace::DiscoverLocked() {
  // FEntries is replaced whole, so every Slot.entry from the previous run is stale until place
  // marks that slot present again.
  FEntries = ScanBlockDevices(FConfig.sysfs_root);
  const std::vector<MountEntry> mounts = ReadMountInfo(FConfig.mountinfo);

  FMapDevice.assign(FMap.entries.size(), 0);
  std::set<uint64_t> mapped_devices;
  for (size_t i = 0; i < FMap.entries.size(); ++i) {
    // Map targets are stat'ed through links on each discovery; only block devices get a number,
    // others keep 0. mapped_devices keeps discovery from naming a mapped device a second time.
    struct stat st {};
    if (::stat(FMap.entries[i].target.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      FMapDevice[i] = st.st_rdev;
      mapped_devices.insert(st.st_rdev);
    }
  }
  for (auto* table : {&FDisks, &FLetters, &FShadows}) {
    // Every slot is first marked absent; slots are never removed, which keeps a vanished device's
    // number or letter reserved.
    for (Slot& s : *table) s.present = false;
  }
  // With a failed map or in exclusive mode nothing is placed: all slots stay absent and only map
  // names can resolve.
  if (!FMapStatus.ok() || FMap.mode == DeviceMapMode::Exclusive) return;

  // Keeps the slot of a device found again; gives a new device the next number that neither
  // an earlier device nor the map has taken.
  const auto place = [&](std::vector<Slot>& table, uint32_t& next, DeviceNameKind kind,
                         size_t index) {
    const BlockEntry& e = FEntries[index];
    for (Slot& s : table) {
      // Only an absent slot can be claimed, so two entries cannot both take the same slot in one
      // run.
      if (!s.present && SameDevice(e, s)) {
        s.present = true;
        s.entry = index;
        return;
      }
    }
    while (MapNames(kind, next)) ++next;
    table.push_back({.kernel_name = e.name,
                     .device_number = e.device_number,
                     .diskseq = e.diskseq,
                     .number = next++,
                     .present = true,
                     .entry = index});
  };

  // New disks are numbered in the order of the scan's entries.
  for (size_t i = 0; i < FEntries.size(); ++i) {
    if (IsDiskCandidate(FEntries[i]) && !mapped_devices.contains(FEntries[i].device_number)) {
      place(FDisks, FNextDisk, DeviceNameKind::PhysicalDrive, i);
    }
  }

  // Snapshots: LVM builds a classic snapshot as a dm device on top of a "-cow" dm device.
  std::vector<size_t> snapshots;
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const BlockEntry& e = FEntries[i];
    // Only whole dm devices the map does not name; one with a slave whose dm name ends in "-cow"
    // is a snapshot.
    if (!e.parent.empty() || !e.name.starts_with("dm-")) continue;
    if (mapped_devices.contains(e.device_number)) continue;
    for (const std::string& slave : e.slaves) {
      const BlockEntry* s = EntryByName(slave);
      if (s != nullptr && s->dm_name.ends_with("-cow")) {
        snapshots.push_back(i);
        break;
      }
    }
  }
  // Sorted by device number so new snapshots are numbered in that order, from FNextShadow.
  std::sort(snapshots.begin(), snapshots.end(), [&](size_t a, size_t b) {
    return FEntries[a].device_number < FEntries[b].device_number;
  });
  for (const size_t i : snapshots) place(FShadows, FNextShadow, DeviceNameKind::ShadowCopy, i);

  AssignVolumes(mounts);
}

void LinuxDeviceNamespace::AssignVolumes(const std::vector<MountEntry>& mounts) {
  // The zeros left by map targets that are not block devices are dropped so they match no device.
  std::set<uint64_t> mapped_devices(FMapDevice.begin(), FMapDevice.end());
  mapped_devices.erase(0);
  std::set<uint64_t> snapshot_devices;
  for (const Slot& s : FShadows) {
    if (s.present) snapshot_devices.insert(s.device_number);
  }

  struct Candidate {
    size_t entry;
    std::string mount_point{};  // the first in order; empty when not mounted
    bool root = false;
  };
  uint64_t root_device = 0;
  for (const MountEntry& m : mounts) {
    // With several mounts on "/", the last in mount-table order wins.
    if (m.mount_point == "/") root_device = m.device_number;  // the last "/" mount is in use
  }
  std::vector<Candidate> candidates;
  std::vector<size_t> floppies;
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const BlockEntry& e = FEntries[i];
    // Skipped: devices something is built on, mapped devices, and snapshots, which are named as
    // shadow copies instead.
    if (e.has_holders || mapped_devices.contains(e.device_number) ||
        snapshot_devices.contains(e.device_number)) {
      continue;
    }
    bool candidate = false;
    // fd0 and fd1 bypass the candidate and file-system checks and are placed on A: and B: before
    // any other volume.
    if (e.name == "fd0" || e.name == "fd1") {
      floppies.push_back(i);
      continue;
    }
    // A partition counts when its disk is a disk candidate.
    if (!e.parent.empty()) {
      const BlockEntry* disk = EntryByName(e.parent);
      candidate = disk != nullptr && IsDiskCandidate(*disk);
    } else if (e.name.starts_with("dm-") || e.name.starts_with("md")) {
      candidate = true;
    } else if (IsDiskCandidate(e)) {
      // A whole disk is a volume only when the next entry is not one of its partitions, which
      // relies on partitions being listed right after their disk; the last entry has nothing after
      // it.
      candidate = i + 1 >= FEntries.size() || FEntries[i + 1].parent != e.name;  // no partitions
    }
    if (!candidate || !CarriesFileSystem(e, mounts)) continue;
    Candidate c{.entry = i, .root = root_device != 0 && e.device_number == root_device};
    for (const MountEntry& m : mounts) {
      if (m.device_number != e.device_number) continue;
      // The smallest mount point in string order is kept, e.g. /mnt/b and /home give /home.
      if (c.mount_point.empty() || m.mount_point < c.mount_point) c.mount_point = m.mount_point;
    }
    candidates.push_back(std::move(c));
  }
  // Order: the root volume, then mounted volumes by mount point, then unmounted ones in natural
  // name order; stable_sort keeps scan order for full ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     if (a.root != b.root) return a.root;
                     const bool am = !a.mount_point.empty();
                     const bool bm = !b.mount_point.empty();
                     if (am != bm) return am;
                     if (am && a.mount_point != b.mount_point) return a.mount_point < b.mount_point;
                     return NaturalLess(FEntries[a.entry].name, FEntries[b.entry].name);
                   });

  const auto drive_type = [&](const BlockEntry& e) {
    // Floppies and removable devices are removable, ram and zram devices are RAM disks, all else
    // is fixed.
    if (e.name.starts_with("fd") || e.removable) return kDriveRemovable;
    if (e.name.starts_with("ram") || e.name.starts_with("zram")) return kDriveRamDisk;
    return kDriveFixed;
  };
  // A letter is taken when the map names it or any slot holds it, present or not, so a gone
  // volume's letter never passes to another.
  const auto taken = [&](char letter) {
    if (MapNames(DeviceNameKind::DriveLetter, static_cast<uint32_t>(letter))) return true;
    return std::any_of(FLetters.begin(), FLetters.end(),
                       [&](const Slot& s) { return s.number == static_cast<uint32_t>(letter); });
  };
  // A volume found again keeps its letter; a new one takes the first free letter in
  // first..last.
  const auto place = [&](size_t index, char first, char last) {
    const BlockEntry& e = FEntries[index];
    for (Slot& s : FLetters) {
      if (!s.present && SameDevice(e, s)) {
        s.present = true;
        s.entry = index;
        s.drive_type = drive_type(e);
        return;
      }
    }
    // last is at most 'Z', so the char loop ends before it could overflow.
    for (char letter = first; letter <= last; ++letter) {
      if (taken(letter)) continue;
      FLetters.push_back({.kernel_name = e.name,
                          .device_number = e.device_number,
                          .diskseq = e.diskseq,
                          .number = static_cast<uint32_t>(letter),
                          .present = true,
                          .entry = index,
                          .drive_type = drive_type(e)});
      return;
    }
    // Beyond Z: no letter; the volume stays readable through its disk.
  };
  // fd0 may take only A and fd1 only B; if the map names that letter, the floppy gets none.
  for (const size_t i : floppies) {
    const char letter = FEntries[i].name == "fd0" ? 'A' : 'B';
    place(i, letter, letter);
  }
  // Candidates go in sorted order, so a new root volume takes C: when C is free.
  for (const Candidate& c : candidates) place(c.entry, kFirstVolumeLetter, kLastLetter);
}

int32_t LinuxDeviceNamespace::DiskNumberOf(uint64_t device_number) const {
  if (device_number == 0) return -1;
  // Map names win: a device that a map entry names as a physical drive reports that entry's
  // number; then present discovered disks are checked, and -1 means no disk number.
  for (size_t i = 0; i < FMap.entries.size(); ++i) {
    if (FMap.entries[i].name.kind == DeviceNameKind::PhysicalDrive &&
        FMapDevice[i] == device_number) {
      return static_cast<int32_t>(FMap.entries[i].name.number);
    }
  }
  for (const Slot& s : FDisks) {
    if (s.present && s.device_number == device_number) return static_cast<int32_t>(s.number);
  }
  return -1;
}

DeviceTarget LinuxDeviceNamespace::TargetForEntry(const BlockEntry& e, DeviceNameKind kind,
                                                  const std::string& name) const {
  DeviceTarget t;
  t.name = name;
  t.kind = kind;
  t.node = NodeForKernelName(FConfig.dev_root, e.name);
  FillFromEntry(&e, t);
  return t;
}

void LinuxDeviceNamespace::FillFromSysfs(uint64_t device_number, DeviceTarget& t) const {
  t.device_number = device_number;
  FillFromEntry(EntryByDevice(device_number), t);
}

void LinuxDeviceNamespace::FillFromEntry(const BlockEntry* e, DeviceTarget& t) const {
  if (e == nullptr) return;
  t.device_number = e->device_number;
  // A partition's disk is its parent entry; a whole device is its own disk.
  const BlockEntry* disk = e->parent.empty() ? e : EntryByName(e->parent);
  t.kernel_name = e->name;
  t.diskseq = e->diskseq;
  t.sysfs_dir = e->dir;
  t.partition_number = e->partition;
  t.disk_sysfs_dir = disk != nullptr ? disk->dir : std::string();
  // Device-mapper and md volumes span disks; they have no disk number of their own.
  const bool layered = e->name.starts_with("dm-") || e->name.starts_with("md");
  t.disk_number = (disk != nullptr && !layered) ? DiskNumberOf(disk->device_number) : -1;
  // sr devices are CD-ROMs, removable or fd devices removable; otherwise the target's drive_type
  // is left as it was.
  if (e->name.starts_with("sr")) {
    t.drive_type = kDriveCdRom;
  } else if (e->removable || e->name.starts_with("fd")) {
    t.drive_type = kDriveRemovable;
  }
}

std::optional<DeviceTarget> LinuxDeviceNamespace::ResolveLocked(const DeviceName& name,
                                                                Status* status) {
  const std::string canonical = name.Canonical();
  const auto not_found = [&]() -> std::optional<DeviceTarget> {
    *status = Status(kErrorFileNotFound, fmt::format("{} does not exist", canonical));
    return std::nullopt;
  };
  // A failed map refuses every name, paths included, with the map's error code.
  if (!FMapStatus.ok()) {
    *status = Status(FMapStatus.code(),
                     fmt::format("{} is not available: {}", canonical, FMapStatus.message()));
    return std::nullopt;
  }
  // Path names bypass the map and tables: the node is the path itself, and sysfs details are
  // filled only when it is a block device.
  if (name.kind == DeviceNameKind::LinuxPath) {
    DeviceTarget t{.name = canonical, .kind = name.kind, .node = name.path};
    struct stat st {};
    if (::stat(name.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) FillFromSysfs(st.st_rdev, t);
    return t;
  }
  for (size_t i = 0; i < FMap.entries.size(); ++i) {
    const DeviceMapEntry& m = FMap.entries[i];
    // The first map entry with this name wins; the MapTarget fields replace the raw target, and
    // the map's drive_type option overrides any derived type.
    if (!(m.name == name)) continue;
    DeviceTarget t{.name = canonical, .kind = name.kind, .node = m.target, .mapped = true};
    if (i < FMapTargets.size()) {
      t.node = FMapTargets[i].node;
      t.mapped_file = FMapTargets[i].file;
      t.refused = FMapTargets[i].refused;
    }
    // FMapDevice[i] is 0 for targets that are not block devices; FillFromSysfs then records 0 and
    // finds no entry.
    FillFromSysfs(FMapDevice[i], t);
    if (name.kind == DeviceNameKind::PhysicalDrive)
      t.disk_number = static_cast<int32_t>(name.number);
    if (name.kind == DeviceNameKind::CdRom) t.drive_type = kDriveCdRom;
    if (m.options.drive_type) t.drive_type = *m.options.drive_type;
    t.options = m.options;
    return t;
  }
  // In exclusive mode no discovered name exists.
  if (FMap.mode == DeviceMapMode::Exclusive) return not_found();
  const auto from_table = [&](const std::vector<Slot>& table,
                              uint32_t number) -> std::optional<DeviceTarget> {
    for (const Slot& s : table) {
      // Only present slots resolve; the reserved slot of a vanished device answers not found.
      if (s.present && s.number == number) {
        DeviceTarget t = TargetForEntry(FEntries[s.entry], name.kind, canonical);
        if (name.kind == DeviceNameKind::DriveLetter) t.drive_type = s.drive_type;
        return t;
      }
    }
    return not_found();
  };
  switch (name.kind) {
    case DeviceNameKind::PhysicalDrive:
      return from_table(FDisks, name.number);
    case DeviceNameKind::ShadowCopy:
      return from_table(FShadows, name.number);
    case DeviceNameKind::DriveLetter:
      return from_table(FLetters, static_cast<uint32_t>(name.letter));
    case DeviceNameKind::CdRom: {
      // CD-ROMs have no slots: CdRom n is looked up directly as the kernel name "sr" followed by
      // n.
      const BlockEntry* e = EntryByName(fmt::format("sr{}", name.number));
      if (e == nullptr) return not_found();
      DeviceTarget t = TargetForEntry(*e, name.kind, canonical);
      t.drive_type = kDriveCdRom;
      return t;
    }
    case DeviceNameKind::Tape: {
      // The non-rewinding node, so that opening and closing never moves the tape.
      DeviceTarget t{.name = canonical,
                     .kind = name.kind,
                     .node = fmt::format("{}/nst{}", FConfig.dev_root, name.number)};
      struct stat st {};
      // A tape resolves only when its node exists under dev_root.
      if (::stat(t.node.c_str(), &st) != 0) return not_found();
      return t;
    }
    case DeviceNameKind::LinuxPath:
      break;
  }
  return not_found();
}

std::optional<DeviceTarget> LinuxDeviceNamespace::Resolve(std::string_view name, Status* status) {
  Status ignored;
  // A null status is allowed; the result then goes to a local.
  Status& s = status != nullptr ? *status : ignored;
  const auto parsed = ParseDeviceName(name);
  // Parsing comes before the lock, so a bad name never triggers the first start.
  if (!parsed) {
    s = Status(kErrorFileNotFound, fmt::format("\"{}\" is not a drive name", name));
    return std::nullopt;
  }
  std::scoped_lock lock(FLock);
  EnsureStartedLocked();
  s = Status::Ok();
  return ResolveLocked(*parsed, &s);
}

void LinuxDeviceNamespace::StopOpening() { FStopping.store(true); }

OpenResult LinuxDeviceNamespace::Open(std::string_view name) {
  // Checked before parsing or locking, so after StopOpening nothing new starts, not even the first
  // read of the map.
  if (FStopping.load()) {
    return OpenResult{
        .status = Status(kErrorOperationAborted,
                         fmt::format("{} is not opened: the program is stopping", name)),
        .system_error = EINTR};
  }
  const auto parsed = ParseDeviceName(name);
  if (!parsed) {
    return OpenResult{
        .status = Status(kErrorFileNotFound, fmt::format("\"{}\" is not a drive name", name))};
  }
  std::shared_ptr<const UniqueFd> pinned;
  int pin_error = 0;
  std::optional<DeviceTarget> target;
  Status status = Status::Ok();
  {
    std::scoped_lock lock(FLock);
    EnsureStartedLocked();
    target = ResolveLocked(*parsed, &status);
    // Only mapped targets take a pinned descriptor; the shared_ptr copy keeps it alive for the
    // open, which runs after FLock is released.
    if (target && target->mapped) {
      for (size_t i = 0; i < FMap.entries.size() && i < FMapTargets.size(); ++i) {
        // The same first-match rule as ResolveLocked, so the pin belongs to the entry that was
        // resolved.
        if (!(FMap.entries[i].name == *parsed)) continue;
        pinned = FMapTargets[i].pinned;
        pin_error = FMapTargets[i].pin_error;
        break;
      }
    }
  }
  if (!target) return OpenResult{.status = status};
  // pinned is null for discovered devices and for a map entry whose file was not opened; pin_error
  // then carries that open's failure, if any.
  return LinuxRawDeviceHandle::Open(*target, pinned.get(), pin_error);
}

uint32_t LinuxDeviceNamespace::DriveType(char letter) {
  Status status;
  const auto target = Resolve(DriveLetterName(letter), &status);
  // Any failure to resolve reads as no root directory.
  return target ? target->drive_type : kDriveNoRootDir;
}

std::vector<DeviceTarget> LinuxDeviceNamespace::List() {
  std::scoped_lock lock(FLock);
  EnsureStartedLocked();
  std::vector<DeviceName> names;
  // Map names are listed whether or not they resolve; ResolveLocked drops those that fail. Of the
  // slots, only present ones are listed.
  for (const DeviceMapEntry& m : FMap.entries) names.push_back(m.name);
  for (const Slot& s : FDisks) {
    if (s.present) names.push_back({.kind = DeviceNameKind::PhysicalDrive, .number = s.number});
  }
  for (const Slot& s : FLetters) {
    if (s.present) {
      names.push_back({.kind = DeviceNameKind::DriveLetter, .letter = static_cast<char>(s.number)});
    }
  }
  for (const Slot& s : FShadows) {
    if (s.present) names.push_back({.kind = DeviceNameKind::ShadowCopy, .number = s.number});
  }
  // Sorted by kind rank, then by letter or number.
  std::sort(names.begin(), names.end(), [](const DeviceName& a, const DeviceName& b) {
    if (a.kind != b.kind) return KindOrder(a.kind) < KindOrder(b.kind);
    return a.kind == DeviceNameKind::DriveLetter ? a.letter < b.letter : a.number < b.number;
  });
  std::vector<DeviceTarget> out;
  for (const DeviceName& n : names) {
    Status status;
    // Each name is resolved again under the same lock, so every listed target matches what Resolve
    // would answer now.
    if (auto t = ResolveLocked(n, &status)) out.push_back(std::move(*t));
  }
  return out;
}

DeviceLayer& DefaultDeviceLayer() {
  // Function-local statics are built once, on the first call; probe reads names' configuration, so
  // names must be declared first.
  static LinuxDeviceNamespace names(DeviceLayerConfig::FromEnvironment());
  static LinuxBlockDeviceProbe probe(names.Config());
  static DeviceLayer layer{names, probe};
  return layer;
}

}  // namespace ds
