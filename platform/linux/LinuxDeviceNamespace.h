#pragma once
// LinuxDeviceNamespace: the drive names of Linux (disk numbers, volume letters, shadow copies)
// found in sysfs and the mount table at first use and on Refresh(), limited or extended by the
// device map. Safe from any thread (one lock guards the tables). A map that cannot be read
// makes every name fail.
//   LinuxDeviceNamespace names(config);
//   OpenResult disk = names.Open(PhysicalDriveName(0));   // disk.handle null: refused
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceMap.h"
#include "platform/Devices.h"
#include "platform/UniqueFd.h"
#include "platform/linux/Sysfs.h"

namespace ds {

// Disks: entries of <sysfs>/block with a "device" link (and attached loop devices when the
// configuration says so), numbered from 0 in natural name order at first discovery. A disk
// keeps its number for the life of this object, keyed by kernel name, device number and
// diskseq; a vanished disk's number is never given again, new disks take the next number.
// Volumes: partitions of those disks, device-mapper and md devices, and whole disks without
// partitions, when they carry a file system (mounted, or typed a file system by libblkid)
// and nothing is built on them (no holders). fd0 and fd1 get A: and B:; C: is the volume of
// the root file system, then come the mounted volumes by mount point, then the others by
// kernel name. A letter stays with its volume, and stays reserved while it is gone.
// Shadow copies: device-mapper snapshots (a dm device built on a "-cow" device), numbered
// from 1 in order of device number, kept like disk numbers.
// The device map (read once, at first use) takes its names first in merge mode; discovery
// skips the numbers, letters and devices it names. In exclusive mode only the map's names
// exist. A map that cannot be read makes every name fail, so a broken allow-list never
// exposes every disk. A regular file the map names is taken by its path without links and
// opened when the map is read; that descriptor is kept, and every open of the drive reads
// through a duplicate of it, never through the path. An open also refuses the drive while its
// path names another file (or a link), and a file whose folder its group or everyone can
// write is refused.
// A name that is a path ("/...") opens that path in either mode: such
// names come only from local configuration and tests, and no list ever holds one.
// Discovery runs at first use and on Refresh(), not on every lookup.
class LinuxDeviceNamespace final : public DeviceNamespace {
 public:
  explicit LinuxDeviceNamespace(DeviceLayerConfig config);

  void Refresh() override;
  std::optional<DeviceTarget> Resolve(std::string_view name, Status* status) override;
  OpenResult Open(std::string_view name) override;
  uint32_t DriveType(char letter) override;
  std::vector<DeviceTarget> List() override;
  std::vector<std::string> Notices() override;
  void StopOpening() override;

  // The outcome of reading the device map (success when there is none).
  Status MapStatus();
  const DeviceLayerConfig& Config() const { return FConfig; }

 private:
  // One given number or letter and the device it belongs to.
  struct Slot {
    std::string kernel_name;
    uint64_t device_number = 0;
    std::optional<uint64_t> diskseq;
    uint32_t number = 0;   // disk or shadow-copy number, or the letter
    bool present = false;  // the device was found by the last discovery
    size_t entry = 0;      // its index in FEntries while present
    uint32_t drive_type = kDriveFixed;
  };

  // What the map's regular-file targets are, and what to warn of, when the map is read.
  struct MapTarget {
    std::string node;  // the path without links, or the map's target when not a file
    std::optional<MappedFile> file;
    std::string refused;
    // A regular file is opened when the map is read and served from this descriptor ever
    // after: a file put at its path later is never read. Shared with the opens under way.
    std::shared_ptr<const UniqueFd> pinned;
    int pin_error = 0;  // the errno when that open failed
  };

  void EnsureStartedLocked();
  void ExamineMapLocked();
  void DiscoverLocked();
  bool IsDiskCandidate(const BlockEntry& e) const;
  bool CarriesFileSystem(const BlockEntry& e, const std::vector<MountEntry>& mounts) const;
  void AssignVolumes(const std::vector<MountEntry>& mounts);
  std::optional<DeviceTarget> ResolveLocked(const DeviceName& name, Status* status);
  DeviceTarget TargetForEntry(const BlockEntry& e, DeviceNameKind kind,
                              const std::string& name) const;
  // What sysfs tells of a device: by its number (map targets, paths) or its entry.
  void FillFromSysfs(uint64_t device_number, DeviceTarget& t) const;
  void FillFromEntry(const BlockEntry* e, DeviceTarget& t) const;
  int32_t DiskNumberOf(uint64_t device_number) const;
  const BlockEntry* EntryByName(std::string_view name) const;
  const BlockEntry* EntryByDevice(uint64_t device_number) const;
  bool MapNames(DeviceNameKind kind, uint32_t number) const;

  const DeviceLayerConfig FConfig;
  std::atomic<bool> FStopping{false};  // StopOpening was called; read without FLock
  std::mutex FLock;                    // guards everything below
  bool FStarted = false;
  DeviceMap FMap;
  Status FMapStatus;
  std::vector<uint64_t> FMapDevice;    // per map entry: device number of a block-device target
  std::vector<MapTarget> FMapTargets;  // per map entry, from when the map was read
  std::vector<std::string> FMapWarnings;
  std::vector<BlockEntry> FEntries;  // the last sysfs scan
  std::vector<Slot> FDisks;
  std::vector<Slot> FLetters;
  std::vector<Slot> FShadows;
  uint32_t FNextDisk = 0;
  uint32_t FNextShadow = 1;
};

}  // namespace ds
