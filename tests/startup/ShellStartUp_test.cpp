// A test program that links what the console server links (the shells' library, nothing of the
// tests' own) and at start-up does only what the server's main does: the modules the server
// needs must run because that start-up calls them, not because a test or another object file
// set them up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "devices/drives/DeviceEntry.h"
#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "entries/fields/MetaDataFields.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "platform/linux/LinuxDeviceNamespace.h"

namespace ds {
namespace {

// A folder of its own under the system's temporary folder, removed at the end.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ds-startup-XXXXXX").string();
    FPath = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~Folder() {
    std::error_code error;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, error);
  }
  const std::filesystem::path& path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

// Nothing here names the store registry: a test that did would keep its object file in this
// program even where the server's own start-up would not.
TEST(ShellStartUp, TheBuiltInFieldsAreThere) {
  ASSERT_NE(GlobalMetaDataFields(), nullptr);
  EXPECT_NE(MetaFieldDeviceSizeBytes, nullptr);
  EXPECT_NE(MetaFieldDeviceVolumeName, nullptr);
}

TEST(ShellStartUp, ADriveOfTheDeviceMapGivesItsEntryTheDeviceSize) {
  const Folder folder;
  ASSERT_FALSE(folder.path().empty());
  constexpr size_t kSize = 16 * 512;
  std::ofstream(folder.path() / "disk.img", std::ios::binary) << std::string(kSize, 'x');
  std::ofstream(folder.path() / "devices.map") << "mode = exclusive\nPHYSICALDRIVE0 = disk.img\n";
  DeviceLayerConfig config;
  config.map_file = (folder.path() / "devices.map").string();
  LinuxDeviceNamespace names(config);
  LinuxBlockDeviceProbe probe(config);
  DeviceLayer layer{names, probe};

  // The drive kinds are the start-up's: the manager loads only kinds the factory knows.
  TDriveManager manager(layer);
  manager.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  manager.AddDrives();
  manager.WaitForLoad();
  const auto drives = manager.Drives();
  ASSERT_EQ(drives.size(), 1u);

  const std::unique_ptr<TDeviceEntry> entry = manager.RequestDriveEntry(drives[0].get());
  ASSERT_NE(entry, nullptr);
  drives[0]->AddMetaData(entry.get());
  ASSERT_NE(MetaFieldDeviceSizeBytes, nullptr);
  ASSERT_FALSE(MetaFieldDeviceSizeBytes->IsNull(entry.get()));
  EXPECT_EQ(MetaFieldDeviceSizeBytes->ValueAsInt64(entry.get()), static_cast<int64_t>(kSize));
}

}  // namespace
}  // namespace ds
