// Reads a real block device through the layer: a loop device attached read-only to a
// temporary file. Needs root, losetup and /dev/loop-control; skips elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "platform/WinError.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/support/DiskImages.h"
#include "tests/support/FakeSysfs.h"
#include "tests/support/LoopDevices.h"

namespace ds {
namespace {

// 1 << 20 is 1048576 and fits in int before widening.
constexpr uint64_t kMiB = 1 << 20;

TEST(LoopDevice, ReadsAReadOnlyLoopDeviceThroughTheLayer) {
  // A non-empty reason means the machine lacks what loop devices need.
  if (const std::string why = LoopDevicesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeSysfs scratch;  // only for its temporary folder
  const std::string image = scratch.Root() + "/loop.img";
  const uint64_t size = 8 * kMiB;
  MakeSparseFile(image, size);
  std::vector<uint8_t> data(3 * kMiB);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>((i * 13 + i / 512) & 0xFF);
  // The data fills 4 MiB to 7 MiB, clear of the MBR and of the partition at 1 MiB to 3 MiB.
  WriteFileAt(image, 4 * kMiB, data);
  WriteMbr(image, 0xC0FFEE00, {{.type = 0x0C, .start_lba = 2048, .sectors = 4096}});
  WriteFatBootSector(image, 2048 * 512, {.label = "LOOPVOL", .serial = 0x11223344});

  // -P has losetup scan the partition table.
  ScopedLoopDevice loop(image, {"-P"});
  if (loop.Node().empty()) {
    GTEST_SKIP() << "losetup could not attach a loop device (exit " << loop.Attach().exit_code
                 << ")";
  }
  const std::string kernel_name = loop.KernelName();

  DeviceLayerConfig config;
  config.include_loop_devices = true;
  LinuxDeviceNamespace names(config);
  LinuxBlockDeviceProbe probe(config);
  std::string disk_name;
  for (const DeviceTarget& t : names.List()) {
    // Matching the kernel name picks this loop device among any other disks listed.
    if (t.kind == DeviceNameKind::PhysicalDrive && t.kernel_name == kernel_name) disk_name = t.name;
  }
  ASSERT_FALSE(disk_name.empty()) << "the loop device is not among the disks";

  OpenResult opened = names.Open(disk_name);
  ASSERT_NE(opened.handle, nullptr) << opened.status.message();
  RawDeviceHandle& h = *opened.handle;
  EXPECT_EQ(::fcntl(h.Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);

  std::vector<uint8_t> buffer(data.size());
  EXPECT_EQ(h.ReadAt(4 * kMiB, buffer), (ReadResult{buffer.size(), 0}));
  EXPECT_EQ(buffer, data);
  std::vector<uint8_t> tail(4096);
  // Only 1024 bytes remain before the 8 MiB end, so the read is short and reports EOF.
  EXPECT_EQ(h.ReadAt(size - 1024, tail), (ReadResult{1024, kErrorHandleEof}));

  const auto g = probe.Geometry(h);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes_per_sector, 512u);
  // For the whole disk the reported length is the full image size.
  EXPECT_EQ(probe.PartitionInfo(h)->length, int64_t(size));
  EXPECT_EQ(probe.Storage(h)->bus_type, kBusTypeFileBackedVirtual);
  EXPECT_EQ(probe.PartitionLayout(h), (std::vector<DiskExtent>{{-1, 2048 * 512, 4096 * 512}}));

  // A loop device does not answer SCSI: the layer reads it with pread.
  std::vector<uint8_t> capacity(8);
  EXPECT_FALSE(h.Scsi().Execute(ScsiCdb::ReadCapacity10(), capacity, 10000, 16).Good());
}

}  // namespace
}  // namespace ds
