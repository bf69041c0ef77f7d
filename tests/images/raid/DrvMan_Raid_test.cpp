#include "images/raid/DrvMan_Raid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "images/formats/ImageFormats.h"
#include "platform/WinError.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::PatternBytes;
using testing::StoreLE;
using testing::TempFolder;
using testing::WriteBytes;

class RaidEntry : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder.path() / name).string(); }

  // A RAID 0 set of two raw member files (stripe 4096) over source, named relative to the
  // folder; returns the description's path.
  std::string WriteRaid0Description(const std::vector<uint8_t>& source) {
    std::vector<uint8_t> m0, m1;
    for (size_t at = 0; at < source.size(); at += 4096) {
      auto& member = (at / 4096) % 2 == 0 ? m0 : m1;
      member.insert(member.end(), source.begin() + static_cast<ptrdiff_t>(at),
                    source.begin() + static_cast<ptrdiff_t>(at + 4096));
    }
    WriteBytes(Path("m0.dd"), m0);
    WriteBytes(Path("m1.dd"), m1);
    auto entry = TDriveDataEntRaid::CreatewData("Two", 1, 4, 0, 0, false, false);
    entry->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("m0.dd", 0));
    entry->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("m1.dd", 0));
    WriteBytes(Path("set.PLR"), EncodeRaidDescription(*entry));
    return Path("set.PLR");
  }

  TempFolder folder;
};

TEST(RaidEntryFields, CreatewDataDescriptionAndAccessMode) {
  auto entry = TDriveDataEntRaid::CreatewData("Array", 2, 64, 2, -1, true, true);
  EXPECT_EQ(entry->ddeStorageBus(), kBusRaid5);
  EXPECT_EQ(entry->dderStripeSize(), 65536);
  EXPECT_EQ(entry->ddeAccessMode(), amSWRaid);
  EXPECT_EQ(entry->ddeDeviceType(), devRAID);
  EXPECT_EQ(entry->ddeBlockSize(), 512u);
  EXPECT_EQ(TDriveDataEntRaid::CreatewData("x", 4, 64, 0, 0, false, false)->ddeStorageBus(), 0u);
  EXPECT_EQ(TDriveDataEntRaid::CreatewData("x", 1, 1 << 21, 0, 0, false, false)->dderStripeSize(),
            0);  // 2 GiB does not fit: an unreadable set rather than a wrapped stripe

  struct Case {
    int32_t type;
    size_t members;
    const char* text;
  };
  for (const Case c :
       {Case{1, 4, "RAID 0 (3 segs)"}, Case{0, 2, "JBOD (1 segs)"}, Case{2, 3, "RAID 5 (2 segs)"},
        Case{3, 4, "RAID 6 (3 segs)"}, Case{9, 2, "2 segs"}}) {
    auto e = TDriveDataEntRaid::CreatewData("x", c.type, 64, 0, 0, false, false);
    for (size_t i = 0; i < c.members; ++i) {
      e->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("a", 0));
    }
    EXPECT_EQ(e->ddeDeviceDescription(), c.text);
  }
}

TEST(RaidEntryFields, StreamRecordRoundTripsAndSetsTheAccessMode) {
  auto entry = TDriveDataEntRaid::CreatewData("Ärray", 3, 128, 1, -1, true, false);
  entry->dderRaidSegments().push_back(
      std::make_unique<TSWRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE12", 1048576, 5000000));
  entry->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("d\\b.dd", 77));
  entry->dderRaidSegments().push_back(std::make_unique<TSWRaidSegmentImage>("c.dd", 512, 99));
  entry->dderRaidSegments().push_back(std::make_unique<TRaidSegment5MissingDrive>(123));
  entry->dderRaidSegments().push_back(
      std::make_unique<TRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE0", 5));
  entry->SetddeAccessMode(amFile);
  TMemoryStream stream;
  entry->SaveToStream(stream);
  stream.SetPosition(0);
  TDriveDataEntRaid loaded;
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loaded.ddeDeviceName(), "Ärray");
  EXPECT_EQ(loaded.ddeStorageBus(), kBusRaid6);
  EXPECT_EQ(loaded.dderStripeSize(), 131072);
  EXPECT_EQ(loaded.dder5XSumStartSeg(), 1);
  EXPECT_EQ(loaded.dder5XSumHelix(), -1);
  EXPECT_TRUE(loaded.dder5AsyncHelix());
  EXPECT_EQ(loaded.ddeAccessMode(), amSWRaid);  // the first member is a SW kind
  ASSERT_EQ(loaded.dderRaidSegments().size(), 5u);
  TMemoryStream again, expected;
  loaded.SaveToStream(again);
  entry->SetddeAccessMode(amSWRaid);
  entry->SaveToStream(expected);
  EXPECT_EQ(again.Bytes(), expected.Bytes());

  // Plain physical members only: amHWRaid whatever the record held.
  auto hw = TDriveDataEntRaid::CreatewData("hw", 0, 64, 0, 0, false, true);
  hw->dderRaidSegments().push_back(std::make_unique<TRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE1", 5));
  TMemoryStream hw_stream;
  hw->SaveToStream(hw_stream);
  hw_stream.SetPosition(0);
  TDriveDataEntRaid hw_loaded;
  hw_loaded.LoadFromStream(hw_stream);
  EXPECT_EQ(hw_loaded.ddeAccessMode(), amHWRaid);
  // A record cut inside the set's name is refused.
  const std::vector<uint8_t> hw_bytes = hw_stream.Bytes();
  TMemoryStream hw_cut(std::vector<uint8_t>(hw_bytes.begin(), hw_bytes.end() - 1));
  TDriveDataEntRaid cut_loaded;
  EXPECT_THROW(cut_loaded.LoadFromStream(hw_cut), Exception);

  TDriveDataEntRaid copy;
  copy.Assign(&loaded);
  copy.Assign(&loaded);  // assigning twice does not double the members
  EXPECT_EQ(copy.dderRaidSegments().size(), 5u);
}

// A member's name is read as strictly as every stored string: a count of 0 or less is an empty
// name, one cut off or past the end is refused.
TEST(RaidEntryFields, AMemberNameRunningPastTheEndIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> after_size;  // the bytes after the kind and the size
    bool loads;
  };
  const Case cases[] = {
      {"empty", {0, 0, 0, 0}, true},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"count cut off", {4, 0}, false},
      {"count past the end", {6, 0, 0, 0, 'a', 0, 'b', 0}, false},
      {"whole", {4, 0, 0, 0, 'a', 0, 'b', 0}, true},
  };
  for (const uint32_t kind : {uint32_t{rskImage}, uint32_t{rskPhysical}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(kind) + " " + c.name);
      TMemoryStream stream;
      stream.WriteValue<uint32_t>(kind);
      stream.WriteValue<int64_t>(512);
      stream.WriteBuffer(c.after_size.data(), static_cast<int32_t>(c.after_size.size()));
      stream.SetPosition(0);
      if (c.loads) {
        EXPECT_NO_THROW(TRaidSegment::LoadFromStreamFactory(stream));
        EXPECT_EQ(stream.Position(), stream.Size());
      } else {
        EXPECT_THROW(TRaidSegment::LoadFromStreamFactory(stream), Exception);
      }
    }
  }
}

TEST(RaidEntryFields, MemberKindZeroLoadsFromAStreamButNotFromOptions) {
  TMemoryStream stream;
  stream.WriteValue<uint32_t>(0);
  stream.WriteValue<int64_t>(10);
  stream.WriteValue<uint32_t>(0);
  stream.SetPosition(0);
  auto member = TRaidSegment::LoadFromStreamFactory(stream);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->typeNo(), rskPhysical);

  TempFolder folder;
  TOptions options((folder.path() / "o.ini").string(), false);
  options.Open();
  options.IniFile()->WriteInteger(kRaidArraysSection, "xTYPE", 0);
  EXPECT_EQ(TRaidSegment::LoadFromOptionsFactory(*options.IniFile(), "x"), nullptr);
  options.Close();

  TMemoryStream unknown;
  unknown.WriteValue<uint32_t>(55);
  unknown.WriteValue<int64_t>(10);
  unknown.SetPosition(0);
  EXPECT_THROW(TRaidSegment::LoadFromStreamFactory(unknown), ERaidError);
}

TEST(RaidEntryFields, ACutShortDrivePathIsRepairedByThePromptWithTheWholeNumber) {
  auto record = [](const std::string& path) {
    TMemoryStream stream;
    TRaidSegmentPhyHD(path, 5).SaveToStream(stream);
    stream.SetPosition(0);
    return TRaidSegment::LoadFromStreamFactory(stream);
  };
  struct Case {
    std::string saved;
    std::vector<std::optional<std::string>> answers;
    std::string loaded;
    int asked;
  };
  const Case cases[] = {
      {"\\\\.\\PHYSI", {"x", " 12 "}, "\\\\.\\PHYSICALDRIVE12", 2},
      {"", {"3"}, "\\\\.\\PHYSICALDRIVE3", 1},
      {"\\\\.\\PHYSI", {std::nullopt}, "\\\\.\\PHYSI", 1},  // cancel ends the asking
      {"\\\\.\\PHYSICALDRIVE1", {"7"}, "\\\\.\\PHYSICALDRIVE1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    int asked = 0;
    SetRaidUserPrompt([&](const std::string& caption, const std::string& prompt,
                          const std::string& default_text) -> std::optional<std::string> {
      EXPECT_EQ(caption, kRepairCaption);
      EXPECT_EQ(default_text, "0");
      return c.answers[static_cast<size_t>(asked++)];
    });
    auto member = record(c.saved);
    EXPECT_EQ(member->rsCaption(), c.loaded);
    EXPECT_EQ(asked, c.asked);
  }
  SetRaidUserPrompt(nullptr);
  EXPECT_EQ(record("\\\\.\\PHYSI")->rsCaption(), "\\\\.\\PHYSI");  // no prompt: unrepaired
}

TEST(RaidEntryFields, OptionsRoundTripUnderTheirKeys) {
  TempFolder folder;
  TOptions options((folder.path() / "o.ini").string(), false);
  auto entry = TDriveDataEntRaid::CreatewData("Set", 2, 64, 2, -1, true, false);
  entry->SetddeDeviceSize(int64_t{5} << 40);
  entry->dderRaidSegments().push_back(
      std::make_unique<TRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE3", 9));
  entry->dderRaidSegments().push_back(std::make_unique<TSWRaidSegmentImage>("/x/i.dd", 4096, 8));
  entry->dderRaidSegments().push_back(std::make_unique<TRaidSegment5MissingDrive>(7));
  entry->SaveToOptions(&options, 0);
  options.Open();
  EXPECT_EQ(options.IniFile()->ReadString(kRaidArraysSection, "Raid0nm", ""), "Set");
  EXPECT_EQ(options.IniFile()->ReadInteger(kRaidArraysSection, "Raid0rs1TYPE", 0), rskSWImage);
  options.Close();
  auto loaded_base = TDriveDataEntRaid::CreateFromOptions(&options, 0);
  auto* loaded = dynamic_cast<TDriveDataEntRaid*>(loaded_base.get());
  ASSERT_NE(loaded, nullptr);
  TMemoryStream a, b;
  entry->SetddeAccessMode(amHWRaid);
  entry->SaveToStream(a);
  loaded->SaveToStream(b);
  EXPECT_EQ(a.Bytes(), b.Bytes());
}

TEST_F(RaidEntry, ADescriptionOpensAsAnImageAndReadsTheSetAfterASeek) {
  const std::vector<uint8_t> source = PatternBytes(4096 * 10, 5);
  const std::string plr = WriteRaid0Description(source);
  auto image = TDriveDataEntImage::CreatewData(plr, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->ImageType(), itPLRaid);
  std::unique_ptr<TDataStream> set = image->RequestDriveStream(nullptr);
  ASSERT_NE(set, nullptr) << image->LastOpenStatus().message;
  EXPECT_EQ(ReadAll(*set, 9999), source);
  std::vector<uint8_t> buffer(5000);
  set->Seek(6000, SeekOrigin::kBeginning);
  ASSERT_EQ(set->Read(buffer.data(), 5000), 5000);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), source.begin() + 6000));
}

TEST_F(RaidEntry, ADescriptionThatNamesItselfIsRefused) {
  auto entry = TDriveDataEntRaid::CreatewData("loop", 0, 64, 0, 0, false, false);
  entry->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("self.PLR", 0));
  WriteBytes(Path("self.PLR"), EncodeRaidDescription(*entry));
  auto reader = CreateDataStream<TRAIDImageStream>();
  EXPECT_FALSE(reader->Open2(Path("self.PLR"), nullptr, true, false, false, nullptr));
  EXPECT_NE(reader->GetInitStatus(), 0u);
  // A description naming another one opens.
  WriteRaid0Description(PatternBytes(4096 * 4, 2));
  auto outer = TDriveDataEntRaid::CreatewData("outer", 0, 64, 0, 0, false, false);
  outer->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("set.PLR", 0));
  WriteBytes(Path("outer.PLR"), EncodeRaidDescription(*outer));
  auto nested = CreateDataStream<TRAIDImageStream>();
  EXPECT_TRUE(nested->Open2(Path("outer.PLR"), nullptr, true, false, false, nullptr))
      << nested->LastMessage();
  EXPECT_EQ(ReadAll(*nested, 9999), PatternBytes(4096 * 4, 2));
}

TEST_F(RaidEntry, ADescriptionNamingADriveIsRefusedUnlessAllowed) {
  auto entry = TDriveDataEntRaid::CreatewData("d", 0, 64, 0, 0, false, false);
  entry->dderRaidSegments().push_back(
      std::make_unique<TRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE0", 0));
  WriteBytes(Path("disk.PLR"), EncodeRaidDescription(*entry));
  ASSERT_FALSE(RaidDescriptionDrivesAllowed());
  auto reader = CreateDataStream<TRAIDImageStream>();
  EXPECT_FALSE(reader->Open2(Path("disk.PLR"), nullptr, true, false, false, nullptr));
  EXPECT_EQ(reader->GetInitStatus(), 2u);
  EXPECT_NE(reader->LastMessage().find("PHYSICALDRIVE0"), std::string::npos);
  // Refused by the option, not merely a drive this machine fails to open.
  EXPECT_NE(reader->LastMessage().find("unless the option allows it"), std::string::npos)
      << reader->LastMessage();
  SetRaidDescriptionDrivesAllowed(true);
  auto allowed = CreateDataStream<TRAIDImageStream>();
  allowed->Open2(Path("disk.PLR"), nullptr, true, false, false, nullptr);
  SetRaidDescriptionDrivesAllowed(false);
  EXPECT_EQ(allowed->LastMessage().find("unless the option allows it"), std::string::npos)
      << allowed->LastMessage();
}

// A failed open reports its message with the code after it, as it always did, and sends nothing
// to the trace; the message without its full stop is the reason.
TEST_F(RaidEntry, AFailedOpenReportsItsMessageAndTracesNothing) {
  auto entry = TDriveDataEntRaid::CreatewData("d", 0, 64, 0, 0, false, false);
  entry->dderRaidSegments().push_back(
      std::make_unique<TRaidSegmentPhyHD>("\\\\.\\PHYSICALDRIVE0", 0));
  WriteBytes(Path("disk.PLR"), EncodeRaidDescription(*entry));
  testing::TraceRecorder trace;
  auto reader = CreateDataStream<TRAIDImageStream>();
  std::vector<std::string> reported;
  reader->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { reported.push_back(text); });
  reader->SetTestMode(true);
  EXPECT_FALSE(reader->Open2(Path("disk.PLR"), nullptr, true, false, false, nullptr));
  EXPECT_EQ(reported, std::vector<std::string>{reader->LastMessage() + " Code: 2"});
  EXPECT_EQ(reader->OpenFailureReason() + ".", reader->LastMessage());
  for (const testing::TraceEvent& e : trace.Events()) {
    EXPECT_EQ(e.detail.find("PHYSICALDRIVE0"), std::string::npos) << e.detail;
  }
}

TEST_F(RaidEntry, MalformedDescriptionsAreRefusedWithStatus11) {
  auto good = TDriveDataEntRaid::CreatewData("s", 2, 4, 2, -1, true, false);
  for (int i = 0; i < 3; ++i) {
    good->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>("m.dd", 0));
  }
  const std::vector<uint8_t> bytes = EncodeRaidDescription(*good);
  Status status;
  ASSERT_NE(DecodeRaidDescription(bytes, status), nullptr) << status.message();
  // Offsets in the description: bus at 5; after the two empty strings (22, 26): stripe 30,
  // special 1 34, special 2 38, flag 42, count 43, first member 47 (kind, size at 51).
  auto poke32 = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = bytes;
    StoreLE<uint32_t>(b, at, value);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"magic", poke32(0, 0x73724C51)},      {"layout 131", poke32(5, 131)},
      {"stripe 0", poke32(30, 0)},           {"stripe -512", poke32(30, 0xFFFFFE00)},
      {"count -1", poke32(43, 0xFFFFFFFF)},  {"count 256", poke32(43, 256)},
      {"count 4, 3 records", poke32(43, 4)}, {"kind 7", poke32(47, 7)},
      {"size < -1", poke32(55, 0xFFFFFFFF)}, {"count 1 for RAID 5", poke32(43, 1)},
  };
  // Every cut fails: a member's name or the set's whose count runs past the end is refused,
  // never read as empty with the fields after it taken from its text.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    cases.push_back(
        {"cut " + std::to_string(cut),
         std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s;
    EXPECT_EQ(DecodeRaidDescription(c.bytes, s), nullptr);
    EXPECT_EQ(s.code(), kErrorBadFormat);
    EXPECT_FALSE(s.message().empty());
  }
  // The same through the reader: status 11, no crash, nothing read.
  WriteBytes(Path("bad.PLR"), poke32(43, 256));
  auto reader = CreateDataStream<TRAIDImageStream>();
  EXPECT_FALSE(reader->Open2(Path("bad.PLR"), nullptr, true, false, false, nullptr));
  EXPECT_EQ(reader->GetInitStatus(), kErrorBadFormat);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(reader->Read(buffer.data(), 512), 0);
}

TEST(RaidEntryFields, TheEntryClassIsInTheDriveEntryFactory) {
  const auto classes = DeviceDataFactory().GetEnumerator();
  EXPECT_NE(std::ranges::find(classes, &TDriveDataEntRaid::StaticClass()), classes.end());
  EXPECT_TRUE(FindImageReader(itPLRaid).has_value());
}

}  // namespace
}  // namespace ds
