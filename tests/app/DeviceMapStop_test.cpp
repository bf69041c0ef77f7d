// A stop while the device map's files are opened: the open under way ends on its own, and no
// further file of the map is opened, however slow the file system they lie on.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/LinuxDeviceNamespace.h"
#include "tests/app/StallingFiles.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::StallingFiles;
using testing::TempFolder;

TEST(DeviceMapStop, NoFileOfTheMapIsOpenedAfterAStop) {
  if (const std::string why = StallingFiles::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempFolder folder;
  const auto mount = folder.path() / "slow";
  std::filesystem::create_directories(mount);
  StallingFiles files(mount);
  ASSERT_TRUE(files.mounted());
  for (const char* name : {"a.img", "b.img", "c.img"}) files.AddFile(name, 1 << 20, 0);
  const auto map_file = folder.path() / "devices.map";
  std::ofstream(map_file) << "mode = exclusive\nPHYSICALDRIVE0 = slow/a.img\n"
                             "PHYSICALDRIVE1 = slow/b.img\nPHYSICALDRIVE2 = slow/c.img\n";
  DeviceLayerConfig config;
  config.map_file = map_file.string();
  LinuxDeviceNamespace names(config);
  // The first look at the drives reads the map and opens its files, the first of which is
  // held in its open.
  std::thread listing([&] { names.List(); });
  files.WaitForOpens("a.img", 1);
  names.StopOpening();
  files.ReleaseHeldOpens("a.img");
  listing.join();
  EXPECT_EQ(files.Opens("b.img"), 0);
  EXPECT_EQ(files.Opens("c.img"), 0);
  // Every drive, the one whose file did open included, now fails without an open.
  for (const char* drive :
       {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE2"}) {
    SCOPED_TRACE(drive);
    const OpenResult open = names.Open(drive);
    EXPECT_FALSE(open.handle);
    EXPECT_EQ(open.system_error, EINTR);
  }
  EXPECT_EQ(files.Opens("a.img"), 1);
  EXPECT_EQ(files.Opens("b.img"), 0);
  EXPECT_EQ(files.Opens("c.img"), 0);
}

}  // namespace
}  // namespace ds
