#pragma once
// Opening a resolved drive read-only, positioned reads with pread, and SCSI commands through
// the SG_IO ioctl.
#include "platform/Devices.h"
#include "platform/Scsi.h"
#include "platform/UniqueFd.h"

namespace ds {

// SCSI commands through SG_IO on one descriptor (not owned). Devices that do not answer
// SG_IO (NVMe, virtio, loop, device-mapper, partitions, regular files) fail every command
// unsent.
class SgIoTransport final : public ScsiTransport {
 public:
  explicit SgIoTransport(int fd) : FFd(fd) {}
  ScsiResult Execute(const ScsiCdb& cdb, std::span<uint8_t> data_in, uint32_t timeout_ms,
                     uint8_t sense_capacity) override;

 private:
  int FFd;
};

// A drive opened read-only. One thread at a time.
class LinuxRawDeviceHandle final : public RawDeviceHandle {
 public:
  // Opens target.node read-only. A block-device node must still carry
  // target.device_number (when that is known); a target the map refuses is never opened;
  // other regular files are taken as they are; any other kind of node is refused, except the
  // character node of a tape. A regular file whose size is not a whole number of sectors
  // reads as if its last sector were padded with zeros.
  // A file the device map named (target.mapped_file) is never opened by its path: the handle
  // reads through a duplicate of `pinned`, the descriptor opened when the map was read, and
  // only while the path still names that very file (no link, nothing put in its place).
  // Without a pinned descriptor such a file is refused, with pin_error (the errno of the open
  // when the map was read) when there is one.
  static OpenResult Open(const DeviceTarget& target, const UniqueFd* pinned = nullptr,
                         int pin_error = 0);
  // Takes over a descriptor that Open checked.
  LinuxRawDeviceHandle(DeviceTarget target, UniqueFd fd, bool is_block_device);

  const DeviceTarget& Target() const override { return FTarget; }
  int Descriptor() const override { return FFd.get(); }
  ReadResult ReadAt(int64_t offset, std::span<uint8_t> buffer) override;
  ScsiTransport& Scsi() override { return FScsi; }
  bool IsBlockDevice() const { return FIsBlockDevice; }

 private:
  DeviceTarget FTarget;
  UniqueFd FFd;
  bool FIsBlockDevice;
  SgIoTransport FScsi;
  int64_t FFileSize = 0;    // a regular file's size when opened; 0 for devices
  int64_t FServedSize = 0;  // FFileSize rounded up to whole sectors
};

// pread until `buffer` is full, the end of the file or an error; EINTR is retried.
ReadResult ReadFully(int fd, int64_t offset, std::span<uint8_t> buffer);

}  // namespace ds
