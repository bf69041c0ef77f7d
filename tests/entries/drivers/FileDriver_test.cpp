/*
 * Tests TFileDrivers, the registry that creates file drivers from class infos and orders them. It
 * finds the driver that claims a stream or an extension, and keeps sub-drivers and their search
 * records in step with their parents. Test driver classes get their class info from
 * DS_TEST_DRIVER_CLASS. They differ in search level, extensions, flags and the magic bytes their
 * ValidType looks for. Each ValidType appends its name to Asked, so a test can see which drivers
 * were asked and in what order. Every test builds its own registry; only the global extension
 * table is filled once, behind a static.
 */
#include "entries/drivers/FileDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entries/data/EntryExtensions.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/streams/Streams.h"

namespace ds {
namespace {

// Every test makes its own registry; the drivers here note the order in which they are asked.
std::vector<std::string>& Asked() {
  // Shared by all tests; a test that reads it clears it first.
  static std::vector<std::string> asked;
  return asked;
}

// Gives a test driver a class info named after the class, with the identifier DriverTest.<class>
// and Base as its parent, plus the ClassType override returning it.
#define DS_TEST_DRIVER_CLASS(T, Base)                                           \
  static const FileDriverClassInfo& StaticClass() {                             \
    static const FileDriverClassInfo info =                                     \
        MakeFileDriverClassInfo<T>("DriverTest." #T, #T, &Base::StaticClass()); \
    return info;                                                                \
  }                                                                             \
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }

// Seeks to 0, reads magic.size() bytes and compares them; a stream shorter than the magic gives a
// short read and false.
bool StreamStartsWith(TStream* stream, std::string_view magic) {
  std::string head(magic.size(), '\0');
  stream->Seek(0, SeekOrigin::kBeginning);
  return stream->Read(head.data(), static_cast<int32_t>(head.size())) ==
             static_cast<int32_t>(head.size()) &&
         head == magic;
}

// A sub-driver: claims streams that start with "SUB!" and registers that signature.
class TSubDriver : public TFileDriver {
 public:
  using TFileDriver::ValidType;
  // The default details with only the long display name changed.
  static TDriverInformation Details() {
    TDriverInformation info = TFileDriver::Details();
    info.LongDisplayName = [] { return std::string("Sub Document"); };
    return info;
  }
  static TFileExtensionArray GetValidExtensions() { return {"dtc1"}; }
  // Adds a search record for the four SUB! bytes at offset 0 to this driver's list.
  void InitDriver() override {
    TAnyBuffer magic =
        TAnyBuffer::New(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("SUB!"), 4));
    SearchRecords().NewRecord(0, magic, 2, this, true);
  }
  // Notes that it was asked, then claims the stream only if it begins with SUB!.
  TFileDriverClass ValidType(TObject* data) override {
    Asked().push_back("sub");
    return StreamStartsWith(DriverStream(), "SUB!") ? &StaticClass() : nullptr;
  }
  DS_TEST_DRIVER_CLASS(TSubDriver, TFileDriver)
};

// The magic-number driver: claims "MAGI" streams; owns the sub-driver.
class TMagicDriver : public TFileDriver {
 public:
  using TFileDriver::ValidType;
  // Adding the sub-driver in the constructor means a registry that creates this driver also holds
  // a TSubDriver under it.
  TMagicDriver() { AddSubDriver(&TSubDriver::StaticClass()); }
  static TDriverInformation Details() {
    TDriverInformation info = TFileDriver::Details();
    info.LongDisplayName = [] { return std::string("Magic Archive"); };
    info.DriverType = {dtARCHIVE};
    return info;
  }
  // dtc1 is also the sub-driver's extension; FindDriverByExt answers it with the sub-driver.
  static TFileExtensionArray GetValidExtensions() { return {"dtc1", "dtm1"}; }
  void InitDriver() override {
    TAnyBuffer magic =
        TAnyBuffer::New(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("MAGI"), 4));
    SearchRecords().NewRecord(0, magic, 1, this, true);
  }
  // With fail set, ValidType and ProcessFile both throw, for the tests of how the registry treats
  // a failing driver.
  TFileDriverClass ValidType(TObject* data) override {
    Asked().push_back("magic");
    if (fail) throw Exception("broken driver");
    return StreamStartsWith(DriverStream(), "MAGI") ? &StaticClass() : nullptr;
  }
  bool ProcessFile(TProcessMetaDataList* list) override {
    if (fail) throw Exception("broken driver");
    return TFileDriver::ProcessFile(list);
  }
  bool fail = false;
  DS_TEST_DRIVER_CLASS(TMagicDriver, TFileDriver)
};

// The extension-only driver: level 0, so it is asked first, and it never claims content.
class TExtOnlyDriver : public TFileDriver {
 public:
  using TFileDriver::ValidType;
  static TDriverInformation Details() {
    TDriverInformation info = TFileDriver::Details();
    // Level 0 sorts it before the level-1 magic driver, so FindDriver asks it first.
    info.SearchLevel = 0;
    info.DriverFlags = {fdOnlyExtension};
    return info;
  }
  // dte01 is a numbered segment extension; later segment numbers such as 05 and 99 are also
  // answered with this driver.
  static TFileExtensionArray GetValidExtensions() { return {"dtx1", "dte01"}; }
  // It is asked, but it declines every stream.
  TFileDriverClass ValidType(TObject* data) override {
    Asked().push_back("ext");
    return nullptr;
  }
  DS_TEST_DRIVER_CLASS(TExtOnlyDriver, TFileDriver)
};

// Drivers for the order of the list: levels 5, 1, 1; names that differ in case.
class TLevelFive : public TFileDriver {
 public:
  static TDriverInformation Details() {
    TDriverInformation info = TFileDriver::Details();
    info.SearchLevel = 5;
    return info;
  }
  DS_TEST_DRIVER_CLASS(TLevelFive, TFileDriver)
};
// The lower-case name and the upper-case one below test that sorting ignores case.
class alpha_driver : public TFileDriver {
 public:
  DS_TEST_DRIVER_CLASS(alpha_driver, TFileDriver)
};
class BETA_DRIVER : public TFileDriver {
 public:
  DS_TEST_DRIVER_CLASS(BETA_DRIVER, TFileDriver)
};
// Derived from TOSFileDriver, so AnyDisabled(true) passes over it.
class TOsDriver : public TOSFileDriver {
 public:
  DS_TEST_DRIVER_CLASS(TOsDriver, TOSFileDriver)
};
// A driver whose constructor adds a driver class that a registry may hold already.
class TGreedyDriver : public TFileDriver {
 public:
  // Adds TExtOnlyDriver as its sub-driver, which clashes when the registry already holds that
  // class.
  TGreedyDriver() { AddSubDriver(&TExtOnlyDriver::StaticClass()); }
  DS_TEST_DRIVER_CLASS(TGreedyDriver, TFileDriver)
};

std::vector<std::string> Names(const std::vector<TFileDriver*>& drivers) {
  std::vector<std::string> names;
  for (const TFileDriver* d : drivers) names.emplace_back(d->ClassType().name);
  return names;
}

// alpha_driver sorts before BETA_DRIVER, although 'B' comes before 'a' in ASCII, so case is
// ignored; TLevelFive was created first but comes last because of its level.
TEST(TFileDrivers, ListOrderIsLevelThenClassNameIgnoringCase) {
  TFileDrivers drivers(nullptr);
  drivers.CreateDriver(&TLevelFive::StaticClass());
  drivers.CreateDriver(&BETA_DRIVER::StaticClass());
  drivers.CreateDriver(&alpha_driver::StaticClass());
  EXPECT_EQ(Names(drivers.Drivers()),
            (std::vector<std::string>{"alpha_driver", "BETA_DRIVER", "TLevelFive"}));
  // Creating a class the registry already holds returns the existing driver, so the count stays 3.
  EXPECT_EQ(drivers.CreateDriver(&BETA_DRIVER::StaticClass()), drivers.GetDriver(1));
  EXPECT_EQ(drivers.DriverCount(), 3);
  // Index 3 is out of range for three drivers and throws EListError.
  EXPECT_THROW(drivers.GetDriver(3), EListError);
  // A class outside the TFileDriver hierarchy makes no driver.
  EXPECT_EQ(drivers.CreateDriver(&TFileDriverBase::StaticClass()), nullptr);
}

TEST(TFileDrivers, FindDriverAsksEveryDriverInListOrder) {
  TFileDrivers drivers(nullptr);
  auto* magic = static_cast<TMagicDriver*>(drivers.CreateDriver(&TMagicDriver::StaticClass()));
  drivers.CreateDriver(&TExtOnlyDriver::StaticClass());
  TMemoryStream empty;
  Asked().clear();
  EXPECT_EQ(drivers.FindDriver(&empty, nullptr), nullptr);
  EXPECT_EQ(drivers.FindDriver(nullptr, nullptr), nullptr);
  EXPECT_TRUE(Asked().empty());  // an empty stream asks nobody

  // Five bytes, so the four-byte magic read succeeds.
  TMemoryStream magic_stream(std::vector<uint8_t>{'M', 'A', 'G', 'I', 0});
  Asked().clear();
  // Level 0 first; the sub-driver is no top-level driver and is not asked.
  EXPECT_EQ(drivers.FindDriver(&magic_stream, nullptr), &TMagicDriver::StaticClass());
  EXPECT_EQ(Asked(), (std::vector<std::string>{"ext", "magic"}));
  // The claiming driver was processed once with this stream, as Processed and DriverStream show.
  EXPECT_EQ(magic->Processed(), 1u);
  EXPECT_EQ(magic->DriverStream(), &magic_stream);

  // A disabled driver is asked all the same; a driver that raises counts as no.
  magic->SetEnabled(false);
  EXPECT_EQ(drivers.FindDriver(&magic_stream, nullptr), &TMagicDriver::StaticClass());
  magic->fail = true;
  Asked().clear();
  // The exception is caught and the driver counts as no, so FindDriver returns null rather than
  // throwing, after asking both drivers.
  EXPECT_EQ(drivers.FindDriver(&magic_stream, nullptr), nullptr);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"ext", "magic"}));

  magic->fail = false;
  std::vector<TFileDriverClass> found;
  // FindDrivers fills the vector and returns how many drivers claimed: 1 for the magic stream, 0
  // for the empty one.
  EXPECT_EQ(drivers.FindDrivers(&magic_stream, &found), 1);
  EXPECT_EQ(found, std::vector<TFileDriverClass>{&TMagicDriver::StaticClass()});
  EXPECT_EQ(drivers.FindDrivers(&empty, &found), 0);
}

TEST(TFileDrivers, SubDriversAreIndexedAndShareTheirSignatures) {
  TFileDrivers drivers(nullptr);
  TFileDriver* magic = drivers.CreateDriver(&TMagicDriver::StaticClass());
  TFileDriver* sub = drivers.DriverByType(&TSubDriver::StaticClass());
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->IsSubDriver());
  // Asking for the sub-driver's class returns the existing sub-driver. DriverCount counts
  // top-level drivers only (1), while TotalDriverCount includes sub-drivers (2).
  EXPECT_EQ(drivers.CreateDriver(&TSubDriver::StaticClass()), sub);  // the sub-driver itself
  EXPECT_EQ(drivers.DriverCount(), 1);
  EXPECT_EQ(drivers.TotalDriverCount(), 2);
  EXPECT_EQ(magic->NumberOfSubDrivers(), 1);
  EXPECT_TRUE(magic->AnySubDriverEnabled());

  // The parent's list holds its own "MAGI" and the sub-driver's "SUB!", which it does not own.
  TPLSearchRecordList& records = magic->SearchRecords();
  ASSERT_EQ(records.Count(), 2);
  EXPECT_EQ(records.Items(0)->FileDriver(), magic);
  EXPECT_EQ(records.Items(1)->FileDriver(), sub);
  // Owner shows that the second record belongs to the sub-driver's list and is only linked into
  // the parent's.
  EXPECT_EQ(records.Items(1)->Owner(), &sub->SearchRecords());

  // Removing the sub-driver unlinks its record from the parent and drops its key.
  EXPECT_TRUE(drivers.RemoveDriver(sub));
  EXPECT_EQ(drivers.DriverByType(&TSubDriver::StaticClass()), nullptr);
  EXPECT_EQ(magic->NumberOfSubDrivers(), 0);
  EXPECT_EQ(records.Count(), 1);
  EXPECT_EQ(records.Max(), 4);
  // sub is set to null inside the call, so this asks to remove null, which fails.
  EXPECT_FALSE(drivers.RemoveDriver(sub = nullptr));

  // A new sub-driver later is indexed in the registries above too.
  EXPECT_TRUE(magic->AddSubDriver(&TSubDriver::StaticClass()));
  EXPECT_NE(drivers.DriverByType(&TSubDriver::StaticClass()), nullptr);
  EXPECT_EQ(records.Count(), 2);
  // Removing the top driver frees it with its sub-driver; nothing stays indexed.
  EXPECT_TRUE(drivers.RemoveDriver(magic));
  EXPECT_EQ(drivers.TotalDriverCount(), 0);
  EXPECT_EQ(drivers.DriverByType(&TSubDriver::StaticClass()), nullptr);
}

// Assigning an empty registry to the parent's sub-driver list frees the sub-driver; its shared
// record must leave the parent's list, or the Clear at the end would touch it.
TEST(TFileDrivers, ReplacingSubDriversUnlinksTheirSharedRecords) {
  TFileDrivers drivers(nullptr);
  TFileDriver* magic = drivers.CreateDriver(&TMagicDriver::StaticClass());
  ASSERT_EQ(magic->SearchRecords().Count(), 2);
  TFileDrivers empty(nullptr);
  magic->SubDrivers()->Assign(empty, true, {}, true);  // the sub-driver is freed
  EXPECT_EQ(magic->SearchRecords().Count(), 1);
  EXPECT_EQ(magic->SearchRecords().Max(), 4);
  EXPECT_EQ(drivers.DriverByType(&TSubDriver::StaticClass()), nullptr);
  magic->SearchRecords().Clear();  // under ASan a freed record would be read here
}

// TGreedyDriver's constructor adds TExtOnlyDriver, which the registry already holds, so
// CreateDriver throws EDuplicateDriverClass and neither the new driver nor its sub-driver remains.
TEST(TFileDrivers, AClashOfClassesLeavesTheRegistryAsItWas) {
  TFileDrivers drivers(nullptr);
  TFileDriver* ext = drivers.CreateDriver(&TExtOnlyDriver::StaticClass());
  EXPECT_THROW(drivers.CreateDriver(&TGreedyDriver::StaticClass()), EDuplicateDriverClass);
  EXPECT_EQ(drivers.DriverCount(), 1);
  EXPECT_EQ(drivers.DriverByType(&TGreedyDriver::StaticClass()), nullptr);
  EXPECT_EQ(drivers.DriverByType(&TExtOnlyDriver::StaticClass()), ext);
  EXPECT_EQ(drivers.CreateDriver(&TExtOnlyDriver::StaticClass()), ext);
  EXPECT_TRUE(drivers.RemoveDriver(ext));
  // Once TExtOnlyDriver is removed, the same creation succeeds and gives 2 drivers: TGreedyDriver
  // and its sub-driver.
  EXPECT_NE(drivers.CreateDriver(&TGreedyDriver::StaticClass()), nullptr);
  EXPECT_EQ(drivers.TotalDriverCount(), 2);
}

TEST(TFileDrivers, FindDriverByExtensionReachesSubDriversAndNumberedSegments) {
  // The global extension table is filled once per process, so a repeated run of the test does not
  // add the classes again.
  static const bool registered = [] {
    FileDriverExtensions().AddFileDriver(&TMagicDriver::StaticClass());
    FileDriverExtensions().AddFileDriver(&TSubDriver::StaticClass());
    FileDriverExtensions().AddFileDriver(&TExtOnlyDriver::StaticClass());
    return true;
  }();
  ASSERT_TRUE(registered);
  TFileDrivers drivers(nullptr);
  TFileDriver* magic = drivers.CreateDriver(&TMagicDriver::StaticClass());
  TFileDriver* ext = drivers.CreateDriver(&TExtOnlyDriver::StaticClass());
  TFileDriver* sub = drivers.DriverByType(&TSubDriver::StaticClass());
  // A leading dot and letter case are ignored when matching.
  EXPECT_EQ(drivers.FindDriverByExt(".dtm1"), magic);
  EXPECT_EQ(drivers.FindDriverByExt("DTC1"), sub);  // the parent's sub-drivers answer first
  EXPECT_EQ(drivers.FindDriverByExt("dtx1"), ext);
  EXPECT_EQ(drivers.FindDriverByExt(".DTE05"), ext);  // served as .DTE01
  EXPECT_EQ(drivers.FindDriverByExt("dte99"), ext);
  EXPECT_EQ(drivers.FindDriverByExt("dte1"), nullptr);  // 1 ends the search
  // Segment 00 and an overlong number match nothing, and neither does an empty extension.
  EXPECT_EQ(drivers.FindDriverByExt("dte00"), nullptr);
  EXPECT_EQ(drivers.FindDriverByExt("dte12345678901"), nullptr);
  EXPECT_EQ(drivers.FindDriverByExt(""), nullptr);
}

// When processing throws, ProcessDriver returns false and sets Error using the driver's long
// display name. A success clears Error and hands the stream to the driver; a null driver returns
// false.
TEST(TFileDrivers, ProcessDriverRecordsFailures) {
  TFileDrivers drivers(nullptr);
  auto* magic = static_cast<TMagicDriver*>(drivers.CreateDriver(&TMagicDriver::StaticClass()));
  TMemoryStream stream;
  magic->fail = true;
  EXPECT_FALSE(drivers.ProcessDriver(magic, {}, &stream, nullptr));
  EXPECT_EQ(drivers.Error(), "Error in processing a Magic Archive");
  magic->fail = false;
  EXPECT_TRUE(drivers.ProcessDriver(magic, {}, &stream, nullptr));
  EXPECT_EQ(drivers.Error(), "");
  EXPECT_EQ(magic->DriverStream(), &stream);
  EXPECT_FALSE(drivers.ProcessDriver(nullptr, {}, &stream, nullptr));
}

TEST(TFileDrivers, EnablingCountingAndWalking) {
  TFileDrivers drivers(nullptr);
  TFileDriver* magic = drivers.CreateDriver(&TMagicDriver::StaticClass());
  TFileDriver* os = drivers.CreateDriver(&TOsDriver::StaticClass());
  TFileDriver* alpha = drivers.CreateDriver(&alpha_driver::StaticClass());
  // The count is 4: three top-level drivers plus the magic driver's sub-driver.
  EXPECT_EQ(drivers.NumberEnabled(), 4);
  EXPECT_FALSE(drivers.AnyDisabled(false));

  os->SetEnabled(false);
  EXPECT_TRUE(drivers.AnyDisabled(false));
  EXPECT_FALSE(drivers.AnyDisabled(true));  // an OS driver is passed over
  alpha->SetEnabled(false);
  alpha->SetVisible(false);
  EXPECT_FALSE(drivers.AnyDisabled(true));  // so is an invisible one
  drivers.DisableDriverByType(&TSubDriver::StaticClass());
  EXPECT_TRUE(drivers.AnyDisabled(true));
  // Only the magic driver is still enabled, since the OS driver, alpha_driver and the sub-driver
  // are off.
  EXPECT_EQ(drivers.NumberEnabled(), 1);
  drivers.EnableOSDrivers();
  EXPECT_TRUE(os->Enabled());
  drivers.EnableAllDrivers();
  EXPECT_EQ(drivers.NumberEnabled(), 4);
  drivers.SetMode({dmPreview});
  // SetMode reaches the sub-driver as well.
  EXPECT_EQ(drivers.DriverByType(&TSubDriver::StaticClass())->Modes(), TFileDriverModes{dmPreview});

  // Depth-first: a driver, then its sub-drivers, then the next one.
  std::vector<std::string> walked;
  auto all = drivers.AllDrivers();
  while (all.MoveNext()) walked.emplace_back(all.Current()->ClassType().name);
  EXPECT_EQ(walked,
            (std::vector<std::string>{"alpha_driver", "TMagicDriver", "TSubDriver", "TOsDriver"}));
  (void)magic;
}

TEST(TFileDrivers, AssignAndAddAvailable) {
  TFileDrivers source(nullptr);
  TFileDriver* magic = source.CreateDriver(&TMagicDriver::StaticClass());
  source.CreateDriver(&alpha_driver::StaticClass())->SetEnabled(false);
  magic->SetEnabled(false);
  source.DisableDriverByType(&TSubDriver::StaticClass());

  TFileDrivers copy(nullptr);
  // Assign with these arguments copies no driver. With true, {dtARCHIVE} and true it copies one
  // driver, the magic driver with its sub-driver, and both keep their disabled state.
  copy.Assign(source, false, {}, false);
  EXPECT_EQ(copy.DriverCount(), 0);
  copy.Assign(source, true, {dtARCHIVE}, true);
  ASSERT_EQ(copy.DriverCount(), 1);
  EXPECT_FALSE(copy.GetDriver(0)->Enabled());
  EXPECT_FALSE(copy.DriverByType(&TSubDriver::StaticClass())->Enabled());

  // Nothing fills the global registry: AddAvailable empties a registry.
  EXPECT_FALSE(copy.AddAvailable({}));
  EXPECT_EQ(copy.DriverCount(), 0);
  EXPECT_EQ(TFileDrivers::CreateAvailable({})->DriverCount(), 0);
  // On the emptied registry, DriverByNumber(7) returns null rather than throwing.
  EXPECT_EQ(copy.DriverByNumber(7), nullptr);
}

}  // namespace
}  // namespace ds
