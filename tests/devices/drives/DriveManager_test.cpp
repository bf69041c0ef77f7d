// The drive manager over the test doubles of the device layer: class registration, the
// event order of a load, the local scans, user sections in an INI store, the list under
// concurrent readers, a second load during a load, and destruction during a load.
#include "devices/drives/DriveManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/drives/DriveOptions.h"
#include "devices/drives/DrvMan_Folder.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/system/Utils.h"
#include "platform/fake/FakeDevices.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

// Sizes are int64_t so they match the probe's types. For example, 3 * kMiB / 4 = 786432.
constexpr int64_t kMiB = 1 << 20;

// A machine of three disks, a fixed volume C: and D: on disk 0, a CD-ROM E:, a removable F:
// without a medium, and one snapshot volume.
class FakeMachine : public ::testing::Test {
 protected:
  // The disks hold 1, 2 and 3 MiB. Disk 0's two partitions start at 512 KiB and 768 KiB and are
  // 256 KiB long each; C: and D: are given the same extents.
  void SetUp() override {
    for (int n = 0; n < 3; ++n) AddDisk(PhysicalDriveName(n), (n + 1) * kMiB);
    probe.For(PhysicalDriveName(0)).partition_layout =
        std::vector<DiskExtent>{{-1, kMiB / 2, kMiB / 4}, {-1, 3 * kMiB / 4, kMiB / 4}};
    AddVolume('C', kMiB / 2, kMiB / 4, "SYSTEM", "NTFS", 0x1A2B3C4D);
    AddVolume('D', 3 * kMiB / 4, kMiB / 4, "DATA", "FAT32", 0x11112222);
    // E: and F: get bytes and a drive type but no probe answers. F: has no bytes at all: no
    // medium.
    names.AddDrive(DriveLetterName('E'), std::vector<uint8_t>(4096), kDriveCdRom);
    names.AddDrive(DriveLetterName('F'), {}, kDriveRemovable);
    AddDisk(ShadowCopyName(1), kMiB / 4);
  }
  // Each disk gets its bytes and a probe answer with 512-byte sectors, so its reported size
  // matches its content.
  void AddDisk(const std::string& name, int64_t bytes) {
    names.AddDrive(name, std::vector<uint8_t>(static_cast<size_t>(bytes)));
    probe.For(name) = FakeProbeAnswers::Disk(bytes, 512);
  }
  // A volume is a disk of its own length. Its probe answer adds one extent on disk 0 and its
  // label, file system and serial number.
  void AddVolume(char letter, int64_t start, int64_t length, std::string label, std::string fs,
                 uint32_t serial) {
    const std::string name = DriveLetterName(letter);
    AddDisk(name, length);
    probe.For(name).volume_extents = std::vector<DiskExtent>{{0, start, length}};
    probe.For(name).volume_info =
        VolumeInformation{.label = label, .file_system = fs, .serial = serial};
  }
  // Scans find only registered kinds; with no classes a load lists nothing.
  void RegisterLocalKinds(TDriveManager& m) {
    m.RegisterDeviceClass(TDriveDataEntLogical::StaticClass());
    m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
    m.RegisterDeviceClass(TDriveDataEntShadow::StaticClass());
  }
  // Device names in list order, taken from a snapshot of the list.
  std::vector<std::string> Names(const TDriveManager& m) {
    std::vector<std::string> out;
    for (const auto& d : m.Drives()) out.push_back(d->ddeDeviceName());
    return out;
  }

  FakeDeviceNamespace names;
  FakeBlockDeviceProbe probe;
  DeviceLayer layer{names, probe};
};

TEST(DriveManagerClasses, TheClassRegisteredLastWinsAndDescendantsTakeTheirStubsPlace) {
  TDriveManager m;
  // Nothing is registered yet, so the stub resolves to nothing.
  EXPECT_EQ(m.FindClassFromStub(TDriveDataEntPhysicalStub::StaticClass()), nullptr);
  m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  // Registering the same class twice is harmless; it is still found once.
  m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  // The stub itself is refused: its descendant is already registered.
  m.RegisterDeviceClass(TDriveDataEntPhysicalStub::StaticClass());
  EXPECT_EQ(m.FindClassFromStub(TDriveDataEntPhysicalStub::StaticClass()),
            &TDriveDataEntPhysical::StaticClass());
  // Unregistering the only descendant leaves the stub with nothing.
  m.UnRegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  EXPECT_EQ(m.FindClassFromStub(TDriveDataEntPhysicalStub::StaticClass()), nullptr);
  // An ancestor first, its descendant after it: the descendant is found for the stub.
  m.RegisterDeviceClass(TDriveDataEntPhysicalStub::StaticClass());
  m.RegisterDeviceClass(TDriveDataEntPhysical::StaticClass());
  EXPECT_EQ(m.FindClassFromStub(TDriveDataEntPhysicalStub::StaticClass()),
            &TDriveDataEntPhysical::StaticClass());
  // Creating from the stub builds an instance of its registered descendant.
  auto made = m.CreateDriveEntry(TDriveDataEntPhysicalStub::StaticClass());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&made->ClassType(), &TDriveDataEntPhysical::StaticClass());
  m.ClearDeviceClassRegister();
  // After the register is cleared, nothing can be created.
  EXPECT_EQ(m.CreateDriveEntry(TDriveDataEntPhysicalStub::StaticClass()), nullptr);
}

TEST(DriveManagerClasses, TheFactoryListsTheBaseFirstThenTheKindsInModuleOrder) {
  std::vector<std::string_view> order;
  for (const ClassInfo* c : DeviceDataFactory().GetEnumerator()) order.push_back(c->name);
  const std::vector<std::string_view> expected = {
      "TDriveDataEntBase",    "TDriveDataEntFolder",   "TDriveDataEntFile",  "TDriveDataEntStream",
      "TDriveDataEntLogical", "TDriveDataEntPhysical", "TDriveDataEntShadow"};
  EXPECT_EQ(order, expected);
}

TEST(DriveManagerLoad, WithoutClassesALoadFiresStartOneProgressAndFinish) {
  TDriveManager m;
  std::vector<std::string> events;
  // Each handler records whether its sender was the manager.
  m.SetOnStart([&](TObject* s) { events.push_back(s == &m ? "start" : "start?"); });
  m.SetOnProgress([&](TObject* s) { events.push_back(s == &m ? "progress" : "progress?"); });
  m.SetOnFinish([&](TObject* s) {
    // Finish is sent by the load thread object, not the manager, and ThreadFinished is still false
    // inside it.
    events.push_back(dynamic_cast<TDriveManagerThread*>(s) ? "finish" : "finish?");
    events.push_back(m.ThreadFinished() ? "finished already" : "not finished yet");
  });
  EXPECT_TRUE(m.ThreadFinished());
  // Before any load there is no thread, so the handle is -1.
  EXPECT_EQ(m.ThreadHandle(), -1);
  m.AddDrives();
  m.WaitForLoad();
  EXPECT_TRUE(m.ThreadFinished());
  EXPECT_EQ(events, (std::vector<std::string>{"start", "progress", "finish", "not finished yet"}));
  EXPECT_EQ(m.DriveCount(), 0);
}

TEST_F(FakeMachine, TheLocalScansListVolumesDisksAndSnapshotsInKindOrder) {
  TDriveManager m(layer);
  RegisterLocalKinds(m);
  m.SetFindShadow(true);
  RegisterDriveOptions(nullptr);
  m.AddDrives();
  m.WaitForLoad();
  // Volumes come first, then disks, then the snapshot. The CD-ROM E: and the empty F: do not
  // appear.
  EXPECT_EQ(Names(m), (std::vector<std::string>{R"(\\.\C:)", R"(\\.\D:)", PhysicalDriveName(0),
                                                PhysicalDriveName(1), PhysicalDriveName(2),
                                                ShadowCopyName(1)}));
  const auto c = std::dynamic_pointer_cast<TDriveDataEntLogical>(m.Drive(0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ddeDeviceType(), devLogical);
  EXPECT_EQ(c->ddeDriveLetter(), 'C');
  EXPECT_EQ(c->ddeDeviceVolumeName(), "SYSTEM");
  EXPECT_EQ(c->ddeOSType(), "NTFS");
  // The serial 0x1A2B3C4D is shown as its two 16-bit halves in hex, joined by a dash.
  EXPECT_EQ(c->ddeDeviceSerialNumber(), "1A2B-3C4D");
  EXPECT_EQ(c->ddeDeviceSize(), kMiB / 4);
  EXPECT_EQ(c->ddeBlockSize(), 512u);
  EXPECT_EQ(c->ddeAccessMode(), amWindows);
  ASSERT_EQ(c->ddeldEExtents().Count(), 1);
  // The volume's only extent starts at 524288, C:'s offset on disk 0.
  EXPECT_EQ(c->ddeldEExtents().ValueY(0), kMiB / 2);
  const auto disk0 = std::dynamic_pointer_cast<TDriveDataEntPhysical>(m.Drive(2));
  ASSERT_NE(disk0, nullptr);
  EXPECT_EQ(disk0->ddeDeviceType(), devPhysical);
  EXPECT_EQ(disk0->ddeDriveLetter(), 0);
  EXPECT_EQ(disk0->ddeDeviceSize(), kMiB);
  EXPECT_EQ(disk0->ddeOSType(), "");
  // The two extents come from disk 0's partition layout.
  EXPECT_EQ(disk0->ddeldEExtents().Count(), 2);
  const auto shadow = m.Drive(5);
  EXPECT_EQ(shadow->ddeDeviceType(), devShadow);
  EXPECT_EQ(shadow->ddeOSType(), "");
  // The description names the snapshot's number, 1.
  EXPECT_NE(shadow->ddeDeviceDescription().find('1'), std::string::npos);
  // Selected extent 0 of disk 0 reads that partition.
  TDriveDataEntPhysical part;
  // The listed disk is copied so it stays untouched. The copy's stream is the selected extent's
  // 262144 bytes, not the disk's 1 MiB.
  part.Assign(disk0.get());
  part.SetddeldESelectedExtent(1);
  auto stream = part.RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Size(), kMiB / 4);
  // A second scan gives every drive the same name again.
  const auto first = Names(m);
  m.AddDrives();
  m.WaitForLoad();
  EXPECT_EQ(Names(m), first);
}

TEST_F(FakeMachine, PhysicalOnlyAndFindShadowLeaveOutTheirKinds) {
  struct Case {
    bool physical_only, find_shadow;
    size_t count;
  };
  // Neither flag gives C:, D: and 3 disks. Physical-only drops the volumes, leaving 3 disks, and
  // FindShadow adds the snapshot.
  for (const Case c : {Case{false, false, 5}, Case{true, true, 4}, Case{true, false, 3}}) {
    TDriveManager m(layer);
    RegisterLocalKinds(m);
    m.SetUsePhysicalOnly(c.physical_only);
    m.SetFindShadow(c.find_shadow);
    m.AddDrives();
    m.WaitForLoad();
    EXPECT_EQ(Names(m).size(), c.count);
  }
}

TEST_F(FakeMachine, FloppyLettersAreScannedOnlyWhenNotIgnored) {
  // 1474560 bytes is the size of a 1.44 MB floppy.
  AddVolume('A', 0, 1474560, "", "FAT", 0);
  // A: is removable: the drive again, with that type.
  names.AddDrive(DriveLetterName('A'), std::vector<uint8_t>(1474560), kDriveRemovable);
  for (const bool ignore : {true, false}) {
    // A fresh temporary folder per pass keeps each pass's options file apart.
    testing::TempFolder folder;
    TOptions options((folder.path() / "o.ini").string(), false);
    RegisterDriveOptions(&options);
    options.GetOptionData(kDriveOptionsSection, "IgnoreFloppies")->SetBool(ignore);
    TDriveManager m(layer, &options);
    m.RegisterDeviceClass(TDriveDataEntLogical::StaticClass());
    m.AddDrives();
    m.WaitForLoad();
    const auto drives = m.Drives();
    ASSERT_FALSE(drives.empty());
    // A floppy sorts first, so drives[0] is A: exactly when floppies are scanned.
    EXPECT_EQ(drives[0]->ddeDeviceType() == devFloppy, !ignore);
  }
}

TEST_F(FakeMachine, ThePartitionLookupReadsFloppiesFromTheProcesssOptions) {
  AddVolume('A', kMiB / 2, kMiB / 4, "", "FAT", 0);
  names.AddDrive(DriveLetterName('A'), std::vector<uint8_t>(kMiB / 4), kDriveRemovable);
  testing::TempFolder folder;
  auto options = std::make_unique<TOptions>((folder.path() / "o.ini").string(), false);
  RegisterDriveOptions(options.get());
  options->GetOptionData(kDriveOptionsSection, "IgnoreFloppies")->SetBool(false);
  // The partition lookup takes no options argument; it reads the process-wide ones installed here.
  SetGlobalOptions(std::move(options));
  // Resets the global options at scope exit, so later tests do not inherit them.
  struct Uninstall {
    ~Uninstall() { SetGlobalOptions(nullptr); }
  } uninstall;
  std::vector<std::unique_ptr<TDriveDataEntLogical>> parts;
  EXPECT_TRUE(TDriveDataEntLogical::GetPartitonsByPhysicalDrive(false, 0, parts, layer));
  std::vector<std::string> letters;
  for (const auto& p : parts) letters.push_back(p->ddeDeviceName());
  // A:, C: and D: all name disk 0 in their extents, so all three are returned in letter order.
  EXPECT_EQ(letters, (std::vector<std::string>{R"(\\.\A:)", R"(\\.\C:)", R"(\\.\D:)"}));
  // Because floppies are not ignored, A: comes back as a floppy.
  EXPECT_EQ(parts[0]->ddeDeviceType(), devFloppy);
}

TEST_F(FakeMachine, DisksThatOpenWithoutASizeAreFailedUnlessRemovable) {
  names.AddDrive(PhysicalDriveName(3), {});                   // fixed, no size
  names.AddDrive(PhysicalDriveName(4), {}, kDriveRemovable);  // a card reader without a card
  names.AddDrive(PhysicalDriveName(6), {});                   // fixed, no size, after a gap
  // Prefilled with 99 to show that the call replaces the list rather than appending to it.
  PhysDrNumber failed{99};
  EXPECT_TRUE(TDriveDataEntPhysical::LocateFailedDrives(false, failed, layer));
  // Drives 3 and 6 fail. Removable 4 is excused, and the gap at 5 does not stop the scan.
  EXPECT_EQ(failed, (PhysDrNumber{3, 6}));
  FakeDeviceNamespace empty;
  FakeBlockDeviceProbe no_answers;
  DeviceLayer nothing{empty, no_answers};
  // With no drives at all the call fails and leaves the list empty.
  EXPECT_FALSE(TDriveDataEntPhysical::LocateFailedDrives(false, failed, nothing));
  EXPECT_TRUE(failed.empty());
}

TEST_F(FakeMachine, ALoadNotifiesOncePerLetterTriedPerScannedKindAndAtTheEnd) {
  TDriveManager m(layer);
  RegisterLocalKinds(m);
  m.SetFindShadow(true);
  int progress = 0;
  m.SetOnProgress([&](TObject*) { ++progress; });
  m.AddDrives();
  m.WaitForLoad();
  // Letters C to Z (floppies ignored by default), the physical and shadow-copy kinds, the end.
  EXPECT_EQ(progress, 24 + 1 + 1 + 1);
}

TEST_F(FakeMachine, ReadersWalkTheListWhileLoadsRunAndRestart) {
  // Disks 3 to 63 make 64 in all, so each load takes long enough to overlap the readers.
  for (int n = 3; n < 64; ++n) AddDisk(PhysicalDriveName(n), 4096);
  TDriveManager m(layer);
  RegisterLocalKinds(m);
  m.SetFindShadow(true);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Drives() gives a snapshot, so the loop is not disturbed by a load replacing the list.
        for (const auto& d : m.Drives()) seen += static_cast<int64_t>(d->ddeDeviceName().size());
        const auto one = m.Drive(m.DriveCount() - 1);
        // The count can change between the two calls, so Drive may return nothing and is checked
        // first.
        if (one) seen += one->ddeDeviceSize() > 0;
      }
    });
  }
  for (int i = 0; i < 5; ++i) m.AddDrives();  // each stops and waits for the one before
  m.WaitForLoad();
  stop.store(true);
  for (auto& t : readers) t.join();
  // 2 volumes, 64 disks and 1 snapshot make 67.
  EXPECT_EQ(m.DriveCount(), 2 + 64 + 1);  // one load's drives, never two
  EXPECT_GT(seen.load(), 0);
}

TEST_F(FakeMachine, ASecondLoadAndDestructionWaitForALoadBlockedOnTheMainThread) {
  // The main thread runs a loop, so the load thread's notifications wait for it.
  MainThreadLoopScope loop;
  std::atomic<int> finishes{0};
  bool on_main = true;
  {
    TDriveManager m(layer);
    RegisterLocalKinds(m);
    // on_main stays true only if every progress event ran on this thread.
    m.SetOnProgress([&](TObject*) { on_main = on_main && IsMainThread(); });
    m.SetOnFinish([&](TObject*) { ++finishes; });
    m.AddDrives();
    m.AddDrives();  // stops the first load, which waits for this thread to notify
    while (!m.ThreadFinished()) ProcessPendingMainThreadWork(10);
    // 2 volumes and 3 disks; FindShadow is not set, so no snapshot is listed.
    EXPECT_EQ(m.DriveCount(), 2 + 3);
    // Both loads fired finish, the stopped one included.
    EXPECT_EQ(finishes.load(), 2);
    m.AddDrives();  // destroyed while this load runs: no event, no deadlock
  }
  EXPECT_TRUE(on_main);
  // The third load, cut off by destruction, fired no finish.
  EXPECT_EQ(finishes.load(), 2);
}

TEST_F(FakeMachine, DestructionDuringALoadWithoutAMainLoopJoinsTheRunningLoad) {
  // Without a main loop the notifications run on the load thread. The first one holds the
  // load until the manager goes out of scope (the release guard is destroyed just before it),
  // so the destructor always meets a running load; AddressSanitizer sees any use after it.
  for (int n = 3; n < 200; ++n) AddDisk(PhysicalDriveName(n), 4096);
  for (int i = 0; i < 3; ++i) {
    // The flags are fresh in each pass, so a release from one pass never frees the next.
    std::atomic<bool> started{false}, release{false};
    TDriveManager m(layer);
    RegisterLocalKinds(m);
    m.SetOnProgress([&](TObject*) {
      started.store(true);
      while (!release.load()) std::this_thread::yield();
    });
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(true); }
    } guard{release};
    m.AddDrives();
    while (!started.load()) std::this_thread::yield();
    EXPECT_FALSE(m.ThreadFinished());
  }
}

TEST(DriveManagerList, ReplaceDeviceAppendsAndSnapshotsOutliveAClear) {
  TDriveManager m;
  for (const char* name : {"a", "b", "c"}) {
    m.AddDrive(std::make_shared<TDriveDataEntPhysical>(name, false));
  }
  const auto old = m.Drive(0);
  auto replacement = std::make_shared<TDriveDataEntPhysical>("a2", false);
  // ReplaceDevice returns the new drive, drops the old one and appends the new one at the end.
  EXPECT_EQ(m.ReplaceDevice(old.get(), replacement), replacement.get());
  std::vector<std::string> names;
  for (const auto& d : m.Drives()) names.push_back(d->ddeDeviceName());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a2"}));
  // The snapshot holds shared pointers, so its drives survive ClearDrives.
  const auto held = m.Drives();
  m.ClearDrives();
  EXPECT_EQ(m.DriveCount(), 0);
  EXPECT_EQ(held[2]->ddeDeviceName(), "a2");  // still alive for its reader
  m.RemoveImageRaidFolder(held[0].get());     // not listed: nothing happens
}

TEST(DriveManagerList, IsPartOfSelectDriveFollowsThePathsForm) {
  TDriveManager m;
  // Sets the addresses and host name that count as this machine in network paths.
  m.SetLocalAddresses({"192.168.1.5"}, "forensic1");
  auto volume = std::make_shared<TDriveDataEntLogical>(R"(\\.\D:)", false);
  volume->SetddeDeviceType(devLogical);
  volume->SetddeDeviceDescription("D: Volume");
  // D: lies on disk 1 from 1 MiB for 1 GiB, so its paths belong to disk 1 and not to disk 2.
  volume->ddeldEExtents().AddThree(1, 1048576, 1 << 30);
  m.AddDrive(volume);
  TDriveDataEntPhysical disk1(R"(\\.\PHYSICALDRIVE1)", false);
  disk1.SetddeDeviceType(devPhysical);
  TDriveDataEntPhysical disk2(R"(\\.\PHYSICALDRIVE2)", false);
  disk2.SetddeDeviceType(devPhysical);
  TDriveDataEntLocalDevice image;
  image.SetddeDeviceType(devDiskImage);
  struct Case {
    const char* path;
    const TDriveDataEntBase* drive;
    bool part;
  };
  // Drive letters match regardless of case, but the host name must match exactly. A path on this
  // machine, or one starting with 127. but without a full address, counts for disk 2. Other hosts,
  // images, empty paths and a null drive never count.
  for (const Case c :
       {Case{R"(D:\cases\a.txt)", volume.get(), true}, Case{R"(d:\x)", volume.get(), true},
        Case{R"(E:\x)", volume.get(), false}, Case{R"(\\127.\share\x)", &disk2, true},
        Case{R"(\\192.168.1.5\share)", &disk2, true}, Case{R"(\\127.0.0.1\share)", &disk2, false},
        Case{R"(\\FORENSIC1\share)", &disk2, false}, Case{R"(\\forensic1\share)", &disk2, true},
        Case{R"(\\other\share)", volume.get(), false}, Case{R"(D:\x)", &disk1, true},
        Case{R"(D:\x)", &disk2, false}, Case{R"(1:\x)", volume.get(), false},
        Case{R"(D:\x)", &image, false}, Case{"", volume.get(), false},
        Case{R"(D:\x)", nullptr, false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m.IsPartOfSelectDrive(c.path, c.drive), c.part);
  }
}

class UserSections : public ::testing::Test {
 protected:
  std::string Ini() const { return (folder.path() / "drives.ini").string(); }
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // TOptions reads it.
  void WriteIni(const std::string& text) { std::ofstream(Ini()) << text; }

  testing::TempFolder folder;
};

TEST_F(UserSections, FoldersLoadFromTheirSectionAndSaveBack) {
  const auto a = folder.path() / "a";
  const auto c = folder.path() / "c";
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(c);
  WriteIni("[Folders]\nFolders=3\nFolder0=" + a.string() +
           "\nFolder1=" + (folder.path() / "missing").string() + "\nFolder2=" + c.string() + "\n");
  // The missing folder is dropped at load, so only a and c are listed.
  TOptions options(Ini(), false);
  TDriveManager m(DefaultDeviceLayer(), &options);
  m.RegisterDeviceClass(TDriveDataEntFolder::StaticClass());
  m.AddDrives();
  m.WaitForLoad();
  ASSERT_EQ(m.DriveCount(), 2);
  EXPECT_EQ(m.Drive(0)->ddeDeviceName(), a.string());
  EXPECT_EQ(m.Drive(0)->ddeDeviceType(), devFolder);
  EXPECT_EQ(m.Drive(0)->ddeAccessMode(), amFile);
  EXPECT_EQ(m.Drive(1)->ddeDeviceVolumeName(), c.string());
  m.SaveUserFiles();
  // The file must be opened before IniFile is read; it is closed again afterwards.
  options.Open();
  CustomIniFile* ini = options.IniFile();
  EXPECT_EQ(ini->ReadInteger("Folders", "Folders", -1), 2);
  EXPECT_EQ(ini->ReadString("Folders", "Folder0", ""), a.string());
  EXPECT_EQ(ini->ReadString("Folders", "Folder1", ""), c.string());
  // Saving renumbers the entries from 0 and removes the old Folder2 key.
  EXPECT_FALSE(ini->ValueExists("Folders", "Folder2"));
  options.Close();
}

TEST_F(UserSections, ChoosingAFolderTwiceKeepsOneEntry) {
  TOptions options(Ini(), false);
  RegisterDriveOptions(&options);
  TDriveManager m(DefaultDeviceLayer(), &options);
  std::vector<TDriveDataEntBase*> list;
  // With no chooser installed, no folder can be chosen.
  EXPECT_FALSE(TDriveDataEntFolder::CreateNewEntries(&m, list));  // no chooser installed
  const std::string chosen = folder.path().string();
  std::string start;
  SetFolderChooser([&](const std::string& s) -> std::optional<std::string> {
    start = s;
    return chosen;
  });
  EXPECT_TRUE(TDriveDataEntFolder::CreateNewEntries(&m, list));
  // Choosing the same folder again adds no drive and returns false, but still puts the existing
  // entry into the list.
  EXPECT_FALSE(TDriveDataEntFolder::CreateNewEntries(&m, list));
  SetFolderChooser(nullptr);
  EXPECT_EQ(m.DriveCount(), 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], list[1]);
  // The second choice started at the last folder chosen, which is also stored as LASTFolder.
  EXPECT_EQ(start, chosen);  // the second choice started at the first
  EXPECT_EQ(DriveOptionStr(&options, "LASTFolder"), chosen);
}

}  // namespace
}  // namespace ds
