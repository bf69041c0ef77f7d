/*
 * Opens a resolved drive or file read-only, first checking that the node is still the one found
 * earlier, then serves positioned reads and SCSI commands on that one descriptor. Open picks the
 * descriptor: a duplicate of the pinned one for a mapped file, a fresh read-only open otherwise.
 * It then checks the node's kind, device number, disk sequence or file identity, and only after
 * that builds the handle. ReadAt goes through ReadFully and pads a regular file's last partial
 * sector with zeros. Scsi hands out an SgIoTransport that borrows the handle's descriptor without
 * owning it.
 */
#include "platform/linux/LinuxRawDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/Files.h"
#include "platform/WinError.h"
#include "platform/linux/Sysfs.h"

namespace ds {

ScsiResult SgIoTransport::Execute(const ScsiCdb& cdb, std::span<uint8_t> data_in,
                                  uint32_t timeout_ms, uint8_t sense_capacity) {
  ScsiResult r;
  const auto bytes = cdb.Bytes();
  // Only the read-only builders can make a CDB; this check keeps it so should that change.
  if (!ScsiCdb::IsReadOnlyCommand(bytes)) {
    r.error = kErrorNotSupported;
    return r;
  }
  if (FFd < 0) {
    r.error = kErrorInvalidHandle;
    return r;
  }
  // dxfer_len is an unsigned int, so a larger buffer cannot be described to the kernel.
  if (data_in.size() > UINT_MAX) {
    r.error = kErrorInvalidParameter;
    return r;
  }
  // cmdp is not a pointer to const, so the CDB is copied into local storage; bytes.size() must not
  // exceed kScsiMaxCdbLength.
  uint8_t cdb_copy[kScsiMaxCdbLength];
  std::memcpy(cdb_copy, bytes.data(), bytes.size());
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  hdr.dxfer_direction = data_in.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
  hdr.cmd_len = static_cast<unsigned char>(bytes.size());
  hdr.cmdp = cdb_copy;
  // The kernel writes at most mx_sb_len sense bytes into sbp, so the caller's capacity is clamped
  // to the room in r.sense.
  hdr.mx_sb_len = static_cast<unsigned char>(std::min<size_t>(sense_capacity, r.sense.size()));
  hdr.sbp = r.sense.data();
  hdr.dxfer_len = static_cast<unsigned int>(data_in.size());
  hdr.dxferp = data_in.data();
  hdr.timeout = timeout_ms;
  if (::ioctl(FFd, SG_IO, &hdr) != 0) {
    r.error = WinErrorFromErrno(errno);
    // The command never went out, so no sense bytes are reported.
    r.sense = {};
    return r;
  }
  r.sent = true;
  r.status = hdr.status;
  r.host_status = hdr.host_status;
  // DRIVER_SENSE only says that sense bytes came back; the status already tells.
  r.driver_status = static_cast<uint16_t>(hdr.driver_status & ~0x08);
  // resid is the part of dxfer_len not transferred. A negative resid counts as 0, and a resid
  // beyond the buffer gives 0 transferred. For example, a 512-byte buffer with resid 12 reports
  // 500 bytes.
  const int resid = hdr.resid < 0 ? 0 : hdr.resid;
  r.transferred = static_cast<uint32_t>(data_in.size() - std::min<size_t>(data_in.size(), resid));
  // sb_len_wr is clamped to the room offered, so sense_length never exceeds r.sense.
  r.sense_length = std::min<uint8_t>(hdr.sb_len_wr, hdr.mx_sb_len);
  return r;
}

ReadResult ReadFully(int fd, int64_t offset, std::span<uint8_t> buffer) {
  ReadResult r;
  if (fd < 0) {
    r.error = kErrorInvalidHandle;
    return r;
  }
  // The check keeps offset plus buffer.size() within int64_t, so offset plus r.bytes in the loop
  // cannot overflow.
  if (offset < 0 || buffer.size() > static_cast<size_t>(INT64_MAX - offset)) {
    r.error = kErrorInvalidParameter;
    return r;
  }
  while (r.bytes < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + r.bytes, buffer.size() - r.bytes,
                              static_cast<off_t>(offset + static_cast<int64_t>(r.bytes)));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = WinErrorFromErrno(errno);
      return r;
    }
    // pread returning 0 means the file ended before the buffer filled; r.bytes keeps the count
    // read so far, which ReadAt relies on for padding.
    if (n == 0) {
      r.error = kErrorHandleEof;
      return r;
    }
    r.bytes += static_cast<size_t>(n);
  }
  return r;
}

// FScsi is built from FFd.get() after FFd has taken the descriptor, which holds only because FFd
// is declared before FScsi.
LinuxRawDeviceHandle::LinuxRawDeviceHandle(DeviceTarget target, UniqueFd fd, bool is_block_device)
    : FTarget(std::move(target)),
      FFd(std::move(fd)),
      FIsBlockDevice(is_block_device),
      FScsi(FFd.get()) {}

namespace {

void CannotBeOpened(const DeviceTarget& target, int error, OpenResult& result) {
  result.status = Status(WinErrorFromErrno(error),
                         fmt::format("{} ({}) cannot be opened: {}", target.name, target.node,
                                     std::generic_category().message(error)));
  result.system_error = error;
}

// The descriptor a file the device map named is read through: a duplicate of the one opened
// when the map was read, handed out only while the path still names that very file. Invalid,
// with result's status set, otherwise.
UniqueFd DuplicatePinned(const DeviceTarget& target, const UniqueFd* pinned, int pin_error,
                         OpenResult& result) {
  if (pinned == nullptr || !pinned->valid()) {
    if (pin_error != 0) {
      CannotBeOpened(target, pin_error, result);
    } else {
      result.status = Status(kErrorFileNotFound,
                             fmt::format("{} ({}) was not opened when the device map was read; "
                                         "restart the server to serve it",
                                         target.name, target.node));
    }
    return UniqueFd();
  }
  struct stat now {};
  // lstat, unlike stat, does not follow a symbolic link now at the path, so the link itself is
  // seen and refused.
  if (::lstat(target.node.c_str(), &now) != 0) {
    CannotBeOpened(target, errno, result);
    return UniqueFd();
  }
  if (S_ISLNK(now.st_mode)) {
    result.status = Status(
        kErrorFileNotFound,
        fmt::format("{} ({}) is now a symbolic link, not the file the device map named when it "
                    "was read",
                    target.name, target.node));
    return UniqueFd();
  }
  struct stat held {};
  // The path must still be a regular file with the same device and inode as the pinned descriptor;
  // a failed fstat refuses as well.
  if (::fstat(pinned->get(), &held) != 0 || !S_ISREG(now.st_mode) || now.st_dev != held.st_dev ||
      now.st_ino != held.st_ino) {
    result.status = Status(
        kErrorFileNotFound,
        fmt::format("{} ({}) is not the file the device map named when it was read; restart the "
                    "server to serve what is there now",
                    target.name, target.node));
    return UniqueFd();
  }
  // The handle gets its own close-on-exec duplicate, so the pinned descriptor stays open for later
  // opens of the same target.
  UniqueFd fd(::fcntl(pinned->get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) CannotBeOpened(target, errno, result);
  return fd;
}

}  // namespace

OpenResult LinuxRawDeviceHandle::Open(const DeviceTarget& target, const UniqueFd* pinned,
                                      int pin_error) {
  OpenResult result;
  if (!target.refused.empty()) {
    result.status = Status(kErrorFileNotFound, fmt::format("{} ({}) is not served: {}", target.name,
                                                           target.node, target.refused));
    return result;
  }
  int error = 0;
  // A file the map named is read through the descriptor opened when the map was read, never
  // opened again by its path.
  UniqueFd fd = target.mapped_file ? DuplicatePinned(target, pinned, pin_error, result)
                                   : OpenReadOnly(target.node, &error);
  // For a mapped file, DuplicatePinned has already set the status; otherwise error holds the errno
  // of OpenReadOnly.
  if (!fd.valid()) {
    if (!target.mapped_file) CannotBeOpened(target, error, result);
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
    result.status = Status(WinErrorFromErrno(error),
                           fmt::format("{} ({}) cannot be examined: {}", target.name, target.node,
                                       std::generic_category().message(error)));
    return result;
  }
  // A map's file target is the file found when the map was read; a file that was not there
  // then is not served either.
  const bool same_file = target.mapped_file && S_ISREG(st.st_mode) &&
                         static_cast<uint64_t>(st.st_dev) == target.mapped_file->device &&
                         static_cast<uint64_t>(st.st_ino) == target.mapped_file->inode;
  // A mapped file target, or any mapped target that turns out to be a regular file, must match the
  // recorded device and inode. A mapped target that was not recorded as a file and is not a
  // regular file skips this check.
  if (target.mapped && (target.mapped_file || S_ISREG(st.st_mode)) && !same_file) {
    result.status = Status(
        kErrorFileNotFound,
        fmt::format("{} ({}) is not the file the device map named when it was read; restart the "
                    "server to serve what is there now",
                    target.name, target.node));
    return result;
  }
  DeviceTarget opened = target;
  const bool is_block = S_ISBLK(st.st_mode);
  if (is_block) {
    // A device_number of 0 means none was recorded, and the check is skipped.
    if (target.device_number != 0 && st.st_rdev != target.device_number) {
      result.status = Status(
          kErrorFileNotFound,
          fmt::format("{} ({}) is now device {}, not device {} as when it was found", target.name,
                      target.node, DevNumberText(st.st_rdev), DevNumberText(target.device_number)));
      return result;
    }
    if (target.diskseq) {
      uint64_t seq = 0;
      std::optional<uint64_t> now;
      // The ioctl is tried first and sysfs second. When neither yields a sequence, the disk is not
      // checked.
      if (::ioctl(fd.get(), BLKGETDISKSEQ, &seq) == 0) {
        now = seq;
      } else if (!target.disk_sysfs_dir.empty()) {
        now = ReadUnsignedAttribute(target.disk_sysfs_dir + "/diskseq");
      }
      if (now && *now != *target.diskseq) {
        result.status = Status(
            kErrorFileNotFound,
            fmt::format("{} ({}) is now another disk (sequence {}, not {} as when it was found)",
                        target.name, target.node, *now, *target.diskseq));
        return result;
      }
    }
    // The handle's target records the device number actually opened.
    opened.device_number = st.st_rdev;
  } else if (!S_ISREG(st.st_mode) &&
             !(S_ISCHR(st.st_mode) && target.kind == DeviceNameKind::Tape)) {
    result.status = Status(kErrorFileNotFound,
                           fmt::format("{} ({}) is neither a block device nor a regular file",
                                       target.name, target.node));
    return result;
  }
  // Reads come at random places, so read-ahead does not pay.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
  auto handle = std::make_unique<LinuxRawDeviceHandle>(std::move(opened), std::move(fd), is_block);
  // Only regular files get sizes. Devices keep both at 0, so ReadAt never pads them.
  if (S_ISREG(st.st_mode)) {
    handle->FFileSize = st.st_size;
    // For example, a 1000-byte file with 512-byte sectors is served as 1024 bytes.
    handle->FServedSize = PaddedFileSize(st.st_size, FileSectorSize(handle->Target()));
  }
  result.handle = std::move(handle);
  return result;
}

ReadResult LinuxRawDeviceHandle::ReadAt(int64_t offset, std::span<uint8_t> buffer) {
  ReadResult r = ReadFully(FFd.get(), offset, buffer);
  // The last partial sector of a file is served as a whole sector, padded with zeros.
  if (r.error != kErrorHandleEof) return r;
  const int64_t end = offset + static_cast<int64_t>(r.bytes);
  // Padding applies only when the read stopped between the file's end and the served end. Devices,
  // with both sizes 0, always return here.
  if (end < FFileSize || end >= FServedSize) return r;
  // For example, with size 1000 and served size 1024, a 512-byte read at 512 gets 488 bytes, ends
  // at 1000, and gains min(24, 24) = 24 zeros.
  const size_t zeros = static_cast<size_t>(
      std::min<int64_t>(FServedSize - end, static_cast<int64_t>(buffer.size() - r.bytes)));
  std::memset(buffer.data() + r.bytes, 0, zeros);
  r.bytes += zeros;
  // The end-of-file error stays when the buffer reaches past the served size, for example a
  // 1024-byte read at 512 that ends with 512 bytes.
  if (r.bytes == buffer.size()) r.error = kErrorSuccess;
  return r;
}

}  // namespace ds
