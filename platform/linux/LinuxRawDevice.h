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
  // target.device_number (when that is known); regular files are taken as they are; any
  // other kind of node is refused, except the character node of a tape.
  static OpenResult Open(const DeviceTarget& target);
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
};

// pread until `buffer` is full, the end of the file or an error; EINTR is retried.
ReadResult ReadFully(int fd, int64_t offset, std::span<uint8_t> buffer);

}  // namespace ds
