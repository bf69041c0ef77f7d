#pragma once
// Test doubles of the device layer: drives held in memory (FakeDeviceNamespace and the
// handles it opens), with read faults at chosen sectors and a log of every read, and a
// BlockDeviceProbe whose answers a test sets per drive name.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Devices.h"
#include "platform/fake/FakeScsiTarget.h"

namespace ds {

struct FakeReadCall {
  int64_t offset = 0;
  size_t length = 0;
  bool operator==(const FakeReadCall&) const = default;
};

// One drive in memory, shared by the namespace and every handle opened on it.
struct FakeDrive {
  DeviceTarget target{};
  std::vector<uint8_t> data{};
  uint32_t sector_size = 512;  // the unit of bad_sectors
  // A read that reaches one of these sectors delivers the bytes before it, then fails with
  // kErrorIoDevice, as a device reports EIO.
  std::set<int64_t> bad_sectors{};
  // Reads deliver nothing at or past this byte (kErrorHandleEof), like a device that ends
  // before its reported size; empty: the end of data.
  std::optional<int64_t> data_end{};
  // A read of more bytes than this fails with kErrorIoDevice and delivers nothing, like a
  // device that refuses transfers above its limit; empty: no limit.
  std::optional<size_t> max_read_bytes{};
  FakeScsiTarget* scsi = nullptr;     // not owned; null: the drive refuses SCSI commands
  std::vector<FakeReadCall> reads{};  // every ReadAt, in order
  int32_t opens = 0;                  // successful opens
  int open_error = 0;                 // an errno: every open fails with it; 0: opens succeed
  int32_t open_handles = 0;           // handles not yet destroyed
};

class FakeRawDeviceHandle final : public RawDeviceHandle {
 public:
  explicit FakeRawDeviceHandle(std::shared_ptr<FakeDrive> drive);
  ~FakeRawDeviceHandle() override;

  const DeviceTarget& Target() const override { return FDrive->target; }
  int Descriptor() const override { return -1; }
  ReadResult ReadAt(int64_t offset, std::span<uint8_t> buffer) override;
  ScsiTransport& Scsi() override;

 private:
  std::shared_ptr<FakeDrive> FDrive;
  NoScsiTransport FNoScsi;
};

// Drives by name. Names are matched as the Linux namespace matches them (any case, either
// prefix). Safe from any thread for the namespace calls; tests set drives up before use.
class FakeDeviceNamespace final : public DeviceNamespace {
 public:
  // Adds or replaces a drive and returns it for further setup and inspection.
  std::shared_ptr<FakeDrive> AddDrive(std::string_view name, std::vector<uint8_t> data,
                                      uint32_t drive_type = kDriveFixed);
  void RemoveDrive(std::string_view name);
  std::shared_ptr<FakeDrive> Drive(std::string_view name);
  int32_t RefreshCount() const { return FRefreshes; }

  void Refresh() override;
  std::optional<DeviceTarget> Resolve(std::string_view name, Status* status) override;
  OpenResult Open(std::string_view name) override;
  uint32_t DriveType(char letter) override;
  std::vector<DeviceTarget> List() override;
  void StopOpening() override { FStopping.store(true); }
  bool Stopping() const { return FStopping.load(); }

 private:
  std::shared_ptr<FakeDrive> FindLocked(std::string_view name, Status* status);

  std::atomic<bool> FStopping{false};
  std::mutex FLock;
  std::map<std::string, std::shared_ptr<FakeDrive>> FDrives;  // by canonical name
  int32_t FRefreshes = 0;
};

// What the fake probe answers for one drive; every query answers "cannot tell" until set.
struct FakeProbeAnswers {
  std::optional<std::vector<DiskExtent>> volume_extents{};
  std::optional<std::vector<DiskExtent>> partition_layout{};
  std::string volume_guid_path{};
  std::optional<DiskGeometry> geometry{};
  std::optional<PartitionInformation> partition_info{};
  std::optional<VolumeInformation> volume_info{};
  std::optional<StorageDescriptor> storage{};
  std::optional<uint32_t> physical_sector_size{};

  // A fixed disk of `bytes` with `sector_size` sectors: geometry, length and physical size.
  static FakeProbeAnswers Disk(int64_t bytes, uint32_t sector_size);
};

class FakeBlockDeviceProbe final : public BlockDeviceProbe {
 public:
  // The answers for a drive name (canonical form); created empty on first use.
  FakeProbeAnswers& For(std::string_view name);
  // "Geometry \\.\PHYSICALDRIVE0" per query, in order.
  const std::vector<std::string>& Calls() const { return FCalls; }

  std::optional<std::vector<DiskExtent>> VolumeExtents(RawDeviceHandle& handle) override;
  std::optional<std::vector<DiskExtent>> PartitionLayout(RawDeviceHandle& handle) override;
  std::string VolumeGuidPath(RawDeviceHandle& handle) override;
  std::optional<DiskGeometry> Geometry(RawDeviceHandle& handle) override;
  std::optional<PartitionInformation> PartitionInfo(RawDeviceHandle& handle) override;
  std::optional<VolumeInformation> VolumeInfo(RawDeviceHandle& handle) override;
  std::optional<StorageDescriptor> Storage(RawDeviceHandle& handle) override;
  std::optional<uint32_t> PhysicalSectorSize(RawDeviceHandle& handle) override;

 private:
  const FakeProbeAnswers& Answers(std::string_view query, RawDeviceHandle& handle);

  std::map<std::string, FakeProbeAnswers> FAnswers;
  std::vector<std::string> FCalls;
};

}  // namespace ds
