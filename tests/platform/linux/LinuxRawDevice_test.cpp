/*
 * Tests the Linux raw device handle and the fake one against byte patterns and error codes. The
 * fixture writes a patterned image of 3 MiB plus 1000 bytes into a FakeSysfs temporary root before
 * each test, and Open wraps any path as a LinuxPath target. The first tests check offsets, sector
 * padding and short reads byte for byte, then check that files give no SCSI and that FIFOs or
 * missing nodes are refused. Another test opens drives through the device namespace and probe and
 * inspects every descriptor they leave open. The fake handle is checked for injected bad sectors,
 * an early data end, its read log, open counts and SCSI routing.
 */
#include "platform/linux/LinuxRawDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/WinError.h"
#include "platform/fake/FakeDevices.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"

namespace ds {
namespace {

constexpr uint64_t kMiB = 1 << 20;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  // The i / 4096 term keeps 4096-byte blocks from repeating, since 4096 * 31 is a multiple of 256:
  // byte 0 is 0 and byte 4096 is (126976 + 1) & 0xFF = 1.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 31 + i / 4096) & 0xFF);
  return data;
}

class RawDevice : public testing::Test {
 protected:
  void SetUp() override {
    path = tree.Root() + "/disk.img";
    data = Pattern(3 * kMiB + 1000);
    // The sparse file is fully overwritten next, so every byte of the image is known.
    MakeSparseFile(path, data.size());
    WriteFileAt(path, 0, data);
  }
  // EXPECT_NE records a failed open with its message but still returns null, so callers must
  // ASSERT_TRUE on the result.
  std::unique_ptr<RawDeviceHandle> Open(const std::string& node) {
    DeviceTarget t{.name = node, .kind = DeviceNameKind::LinuxPath, .node = node};
    OpenResult r = LinuxRawDeviceHandle::Open(t);
    EXPECT_NE(r.handle, nullptr) << r.status.message();
    return std::move(r.handle);
  }

  FakeSysfs tree;
  std::string path;
  std::vector<uint8_t> data;
};

TEST_F(RawDevice, ReadsDeliverTheBytesAndReportShortReads) {
  auto h = Open(path);
  ASSERT_TRUE(h);
  struct Case {
    int64_t offset;
    size_t length;
    ReadResult expected;
  };
  const int64_t size = static_cast<int64_t>(data.size());
  // The file ends 1000 bytes into a sector: it is served as whole sectors, the last one
  // padded with zeros.
  std::vector<uint8_t> served = data;
  // served is size + 24 bytes, so a read of 1024 bytes at size - 1000 ends exactly at its end.
  served.resize(served.size() + 24, 0);
  // Reads reaching past the 24 bytes of padding come back short with kErrorHandleEof. An offset
  // where offset + length would overflow int64 is refused as an invalid parameter, and so is a
  // negative offset. A zero-length read succeeds with 0 bytes.
  const Case cases[] = {
      {0, 512, {512, kErrorSuccess}},
      {12345, 1500 * 1024, {1500 * 1024, kErrorSuccess}},  // more than one pread may give
      {size - 1000, 1000, {1000, kErrorSuccess}},
      {size - 1000, 1024, {1024, kErrorSuccess}},    // the padded last sector
      {size - 1000, 4096, {1024, kErrorHandleEof}},  // short: never a full success
      {size, 24, {24, kErrorSuccess}},
      {size, 512, {24, kErrorHandleEof}},
      {size + 24, 512, {0, kErrorHandleEof}},
      {size + 4096, 512, {0, kErrorHandleEof}},
      {-512, 512, {0, kErrorInvalidParameter}},
      {INT64_MAX - 10, 512, {0, kErrorInvalidParameter}},
      {100, 0, {0, kErrorSuccess}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Filling with 0xEE lets the second loop prove the read wrote nothing beyond the bytes it
    // reports.
    std::vector<uint8_t> buffer(c.length, 0xEE);
    const ReadResult r = h->ReadAt(c.offset, buffer);
    EXPECT_EQ(r, c.expected);
    for (size_t i = 0; i < r.bytes; ++i) {
      // Negative offsets report 0 bytes, so this cast never runs with them.
      ASSERT_EQ(buffer[i], served[static_cast<size_t>(c.offset) + i]) << i;
    }
    for (size_t i = r.bytes; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
  }
  // Descriptor -1 is rejected even with an empty span, where a valid handle would succeed with 0
  // bytes.
  EXPECT_EQ(ReadFully(-1, 0, std::span<uint8_t>()).error, kErrorInvalidHandle);
}

TEST_F(RawDevice, FilesAnswerNoScsiAndOddNodesAreRefused) {
  auto h = Open(path);
  ASSERT_TRUE(h);
  std::vector<uint8_t> capacity(8);
  const ScsiResult r = h->Scsi().Execute(ScsiCdb::ReadCapacity10(), capacity, 10000, 16);
  // sent being false means the command never reached a device.
  EXPECT_FALSE(r.sent);
  EXPECT_NE(r.error, kErrorSuccess);

  // A FIFO must neither hang the open nor be taken for a disk.
  const std::string fifo = tree.Root() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  DeviceTarget t{.name = fifo, .kind = DeviceNameKind::LinuxPath, .node = fifo};
  OpenResult refused = LinuxRawDeviceHandle::Open(t);
  EXPECT_EQ(refused.handle, nullptr);
  EXPECT_NE(refused.status.message().find("neither a block device nor a regular file"),
            std::string::npos);
  // Only the node changes while the name stays the FIFO's, so the open goes by node.
  t.node = tree.Root() + "/missing";
  refused = LinuxRawDeviceHandle::Open(t);
  EXPECT_EQ(refused.status.code(), kErrorFileNotFound);
}

TEST_F(RawDevice, EveryDescriptorTheLayerHoldsIsReadOnly) {
  // Drives of every kind the layer opens: a mapped image, disks and partitions of a sysfs
  // tree, and a real block device where one can be opened.
  tree.AddDisk(
      {.name = "sda", .dev = "8:0", .size_bytes = 16 * kMiB, .device_path = "devices/ata1/sda"});
  // The partition's start and length match the MBR entry written below.
  tree.AddPartition({.disk = "sda",
                     .name = "sda1",
                     .number = 1,
                     .dev = "8:1",
                     .start_sector = 2048,
                     .size_sectors = 8192});
  WriteMbr(tree.Node("sda"), 7, {{.type = 0x0C, .start_lba = 2048, .sectors = 8192}});
  WriteFatBootSector(tree.Node("sda1"), 0, {.label = "X", .serial = 1});
  // Maps E: to the fixture's image, so that drive name resolves to a regular file.
  WriteTextFile(tree.Root() + "/devices.map", "E: = " + path + "\n");
  DeviceLayerConfig config = tree.Config();
  config.map_file = tree.Root() + "/devices.map";

  const std::set<int> before = OpenDescriptors();
  std::vector<std::unique_ptr<RawDeviceHandle>> handles;
  {
    LinuxDeviceNamespace names(config);
    LinuxBlockDeviceProbe probe(config);
    std::vector<std::string> drives = {R"(\\.\PHYSICALDRIVE0)", R"(\\.\C:)", R"(\\.\E:)"};
    for (const std::string& real : OpenableBlockDevices()) drives.push_back(real);
    for (const std::string& name : drives) {
      OpenResult r = names.Open(name);
      ASSERT_NE(r.handle, nullptr) << name << ": " << r.status.message();
      // Probing opens the whole disk and runs libblkid; none of that may write either.
      probe.Geometry(*r.handle);
      probe.VolumeInfo(*r.handle);
      probe.VolumeGuidPath(*r.handle);
      probe.PartitionLayout(*r.handle);
      handles.push_back(std::move(r.handle));
    }
  }
  const std::set<int> during = OpenDescriptors();
  std::set<int> held;
  for (const int fd : during) {
    if (!before.contains(fd)) held.insert(fd);
  }
  // Equal counts plus the containment check below mean each handle owns exactly one new
  // descriptor.
  EXPECT_EQ(held.size(), handles.size());  // one descriptor per handle, nothing leaked
  for (const auto& h : handles) EXPECT_TRUE(held.contains(h->Descriptor()));
  for (const int fd : held) {
    const int flags = ::fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << "descriptor " << fd;
    EXPECT_EQ(flags & (O_NONBLOCK | O_APPEND | O_TRUNC), 0) << "descriptor " << fd;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    // A write through the descriptor is refused by the kernel.
    const uint8_t byte = 0;
    EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    // The kernel refuses a write on a descriptor opened read-only with EBADF.
    EXPECT_EQ(errno, EBADF);
  }
  handles.clear();
  // Dropping the handles must close every descriptor they held.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(FakeRawDeviceHandle, InjectedFaultsStopReadsAndEveryReadIsLogged) {
  FakeDeviceNamespace names;
  // 64 sectors of 512 bytes, with sectors 10 and 20 unreadable and data ending after sector 39.
  auto drive = names.AddDrive(R"(\\.\PHYSICALDRIVE0)", Pattern(64 * 512));
  drive->bad_sectors = {10, 20};
  drive->data_end = 40 * 512;
  // The lower-case name still opens the drive, so names match regardless of case.
  OpenResult opened = names.Open(R"(\\.\physicaldrive0)");
  ASSERT_NE(opened.handle, nullptr);
  RawDeviceHandle& h = *opened.handle;
  EXPECT_EQ(h.Descriptor(), -1);
  EXPECT_EQ(h.Target().disk_number, 0);
  struct Case {
    int64_t sector;
    int64_t sectors;
    ReadResult expected;
  };
  // {8, 4} reads sectors 8 and 9 and stops at 10, giving 1024 bytes. {11, 9} ends at sector 19,
  // just before bad sector 20, so it fully succeeds. {30, 16} gets sectors 30 to 39.
  const Case cases[] = {
      {0, 8, {8 * 512, kErrorSuccess}},
      {8, 4, {2 * 512, kErrorIoDevice}},  // stops before bad sector 10
      {10, 1, {0, kErrorIoDevice}},
      {11, 9, {9 * 512, kErrorSuccess}},
      {30, 16, {10 * 512, kErrorHandleEof}},  // the device ends early at sector 40
      {64, 1, {0, kErrorHandleEof}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.sectors) * 512);
    EXPECT_EQ(h.ReadAt(c.sector * 512, buffer), c.expected);
  }
  // One entry per case, failed reads included.
  ASSERT_EQ(drive->reads.size(), std::size(cases));
  // The log keeps the offset and length asked for (4096, 2048), not the 1024 bytes delivered.
  EXPECT_EQ(drive->reads[1], (FakeReadCall{8 * 512, 4 * 512}));
  EXPECT_EQ(drive->opens, 1);
  EXPECT_EQ(drive->open_handles, 1);
  opened.handle.reset();
  EXPECT_EQ(drive->open_handles, 0);

  // A drive with a SCSI target answers through it.
  FakeScsiTarget target(Pattern(64 * 512), 512);
  drive->scsi = &target;
  opened = names.Open(R"(\\.\PHYSICALDRIVE0)");
  std::vector<uint8_t> capacity(8);
  EXPECT_TRUE(opened.handle->Scsi().Execute(ScsiCdb::ReadCapacity10(), capacity, 10000, 16).Good());
  EXPECT_EQ(target.Log().size(), 1u);
  // The fake namespace has no drive letter C.
  EXPECT_EQ(names.DriveType('C'), kDriveNoRootDir);
  EXPECT_FALSE(names.Open(R"(\\.\PHYSICALDRIVE1)").handle);
}

}  // namespace
}  // namespace ds
