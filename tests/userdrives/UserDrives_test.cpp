// The user-added drives of every kind (images, folders, RAID arrays, remote drives) saved by
// the drive manager to an INI file and loaded back by another manager, as a program restarted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/drives/DrvMan_UDPClient.h"
#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Folder.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "images/entries/DrvMan_Image.h"
#include "images/raid/DrvMan_Raid.h"
#include "images/raid/RaidSegments.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadWholeFile;
using testing::TempFolder;

const char* const kSections[] = {"Images", "Folders", "Raid_Arrays", "Network Addresses"};

void RegisterKinds(TDriveManager& m) {
  m.RegisterDeviceClass(TDriveDataEntImage::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntFolder::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntRaid::StaticClass());
  m.RegisterDeviceClass(TDriveDataUDPNetwork::StaticClass());
}

std::shared_ptr<TDriveDataEntRaid> Raid(const std::string& name,
                                        const std::vector<std::string>& members) {
  std::shared_ptr<TDriveDataEntRaid> raid =
      TDriveDataEntRaid::CreatewData(name, 1, 64, 0, 0, false, false);
  for (const std::string& member : members) {
    raid->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>(member, 65536));
  }
  return raid;
}

std::shared_ptr<TDriveDataUDPNetwork> Remote(const std::string& address, const std::string& drive) {
  auto remote = std::make_shared<TDriveDataUDPNetwork>();
  remote->SetIpAddress(address);
  remote->SetIpPort(9);  // nobody answers on the loopback: the load's connection test fails
  remote->SetRemoteDeviceName(drive);
  return remote;
}

// What identifies each entry, by kind, in list order: its names as the manager keeps them.
std::map<std::string, std::vector<std::string>> Names(const TDriveManager& m) {
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& entry : m.Drives()) {
    if (const auto* image = dynamic_cast<const TDriveDataEntImage*>(entry.get())) {
      names["Images"].push_back(image->ImageName());
    } else if (const auto* raid = dynamic_cast<const TDriveDataEntRaid*>(entry.get())) {
      std::string text = raid->ddeDeviceName();
      for (const auto& member : raid->dderRaidSegments()) {
        text += " | " + member->getCaption();
      }
      names["Raid_Arrays"].push_back(text);
    } else if (const auto* remote = dynamic_cast<const TDriveDataUDPNetwork*>(entry.get())) {
      names["Network Addresses"].push_back(remote->IpAddress() + " | " +
                                           remote->GetRemoteDeviceName());
    } else {
      names["Folders"].push_back(entry->ddeDeviceName());
    }
  }
  return names;
}

// The user sections of a saved file, as INI text.
std::string SectionsText(const std::string& path) {
  MemIniFile ini(path, true);
  std::string text;
  for (const char* section : kSections) {
    text += std::string("[") + section + "]\n";
    const auto values = ini.ReadSectionValues(section);
    for (const auto& [name, value] : *values) {
      text += name + "=" + value + "\n";
    }
  }
  return text;
}

class UserDrives : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }
  std::string Image(const std::string& name) {
    std::ofstream(Path(name), std::ios::binary) << std::string(65536, '\0');
    return Path(name);
  }
  std::string Folder(const std::string& name) {
    std::filesystem::create_directory(Path(name));
    return Path(name);
  }

  // A new manager, as after a restart, with what the file at path holds.
  std::unique_ptr<TDriveManager> Load(TOptions& options) {
    auto m = std::make_unique<TDriveManager>(DefaultDeviceLayer(), &options);
    RegisterKinds(*m);
    m->AddDrives();
    m->WaitForLoad();
    return m;
  }

  TempFolder folder;
};

TEST_F(UserDrives, EveryKindWithOddNamesSavesAndLoadsBackEqual) {
  const std::string ini = Path("drives.ini");
  std::map<std::string, std::vector<std::string>> saved;
  {
    TOptions options(ini, false);
    TDriveManager m(DefaultDeviceLayer(), &options);
    RegisterKinds(m);
    for (const char* name : {"trail.dd ", " lead.dd", "tab.dd\t", "in side.img", "Zürich ✓.dd"}) {
      m.AddDrive(TDriveDataEntImage::CreatewData(Image(name), nullptr));
    }
    for (const char* name : {"trail folder ", " lead folder", "\ttab", "東京"}) {
      m.AddDrive(std::make_shared<TDriveDataEntFolder>(Folder(name)));
    }
    m.AddDrive(Raid("Array 1 ", {Image("m0 "), Image("\tm1")}));
    m.AddDrive(Raid(" ", {}));
    m.AddDrive(Raid("\"quoted\"", {Image("\" m2 \"")}));
    m.AddDrive(Remote("127.0.0.1", " /dev/sdc"));
    m.AddDrive(Remote(" 127.0.0.1 ", "\\\\.\\PHYSICALDRIVE1\t"));
    saved = Names(m);
    EXPECT_TRUE(m.SaveUserFiles().empty());
    // The blanks are kept in the file, in quotes.
    EXPECT_NE(ReadWholeFile(ini).find("Raid0nm=\"Array 1 \"\n"), std::string::npos)
        << ReadWholeFile(ini);
  }
  ASSERT_EQ(saved["Images"].size(), 5u);
  TOptions options(ini, false);
  std::unique_ptr<TDriveManager> loaded = Load(options);
  EXPECT_EQ(Names(*loaded), saved);
  // Saved again, the loaded list writes what was written.
  const std::string first = SectionsText(ini);
  TOptions again(Path("again.ini"), false);
  TDriveManager copy(DefaultDeviceLayer(), &again);
  RegisterKinds(copy);
  for (const auto& entry : loaded->Drives()) copy.AddDrive(entry);
  EXPECT_TRUE(copy.SaveUserFiles().empty());
  EXPECT_EQ(SectionsText(Path("again.ini")), first);
}

TEST_F(UserDrives, AnEntryThatCannotBeStoredLeavesNothingAndTheOthersLoad) {
  const std::string ini = Path("drives.ini");
  std::map<std::string, std::vector<std::string>> kept;
  std::vector<TUnsavedDrive> unsaved;
  std::shared_ptr<TDriveDataEntBase> bad_raid, bad_folder, bad_remote;
  {
    TOptions options(ini, false);
    TDriveManager m(DefaultDeviceLayer(), &options);
    RegisterKinds(m);
    m.AddDrive(std::make_shared<TDriveDataEntFolder>(Folder("before")));
    // A name with a line break has no place in an INI line; the RAID array fails at its
    // second member, after its own values and its first member's are written.
    bad_folder = std::make_shared<TDriveDataEntFolder>(Folder("line\nbreak"));
    m.AddDrive(bad_folder);
    m.AddDrive(std::make_shared<TDriveDataEntFolder>(Folder("after ")));
    bad_raid = Raid("Broken", {Image("fine"), Image("bad\rname")});
    m.AddDrive(bad_raid);
    m.AddDrive(Raid("Good ", {Image("g0")}));
    m.AddDrive(TDriveDataEntImage::CreatewData(Image("disk.dd "), nullptr));
    m.AddDrive(Remote("127.0.0.1", " /dev/sdc"));
    kept = Names(m);
    // The last remote drive fails at its drive name, after its address and port are written,
    // with no entry after it to write over them.
    bad_remote = Remote("127.0.0.2", "bad\ndrive");
    m.AddDrive(bad_remote);
    unsaved = m.SaveUserFiles();
  }
  ASSERT_EQ(unsaved.size(), 3u);
  EXPECT_EQ(unsaved[0].entry, bad_folder);
  EXPECT_EQ(unsaved[0].section, "Folders");
  EXPECT_NE(unsaved[0].reason.find("cannot be stored"), std::string::npos) << unsaved[0].reason;
  EXPECT_EQ(unsaved[1].entry, bad_raid);
  EXPECT_EQ(unsaved[1].section, "Raid_Arrays");
  EXPECT_NE(unsaved[1].reason.find("cannot be stored"), std::string::npos) << unsaved[1].reason;
  EXPECT_EQ(unsaved[2].entry, bad_remote);
  EXPECT_EQ(unsaved[2].section, "Network Addresses");
  EXPECT_NE(unsaved[2].reason.find("cannot be stored"), std::string::npos) << unsaved[2].reason;
  // Nothing of them is in the file: the good array took the first index whole.
  const std::string text = ReadWholeFile(ini);
  EXPECT_EQ(text.find("Broken"), std::string::npos) << text;
  EXPECT_EQ(text.find("fine"), std::string::npos) << text;
  EXPECT_EQ(text.find("line"), std::string::npos) << text;
  EXPECT_EQ(text.find("Raid1"), std::string::npos) << text;
  EXPECT_NE(text.find("Raid_Arrays=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.2"), std::string::npos) << text;
  EXPECT_EQ(text.find("NetUDP1"), std::string::npos) << text;
  EXPECT_NE(text.find("Network Addresses=1\n"), std::string::npos) << text;
  kept["Folders"] = {Path("before"), Path("after ")};
  kept["Raid_Arrays"] = {"Good  | " + Path("g0")};
  TOptions options(ini, false);
  EXPECT_EQ(Names(*Load(options)), kept);
}

}  // namespace
}  // namespace ds
