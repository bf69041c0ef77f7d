#include "entries/data/FileDriverBase.h"

#include <gtest/gtest.h>

#include <string>

#include "entries/data/EntryExtensions.h"
#include "entries/drivers/FileDriver.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/datastreams/ByteStream.h"
#include "tests/entries/data/DataEntryTesting.h"

namespace ds {
namespace {

// A driver that describes itself and counts what ran.
class TDescribedDriver : public TEntryFileDriver {
 public:
  static TDriverInformation Details() {
    TDriverInformation info = TEntryFileDriver::Details();
    info.SetShortDisplayName("Foo Bar");
    info.LongDisplayName = [] { return std::string("Foo Bar Document"); };
    info.SearchLevel = 4;
    return info;
  }
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size) {
    if (buffer == nullptr || buffer_size < 2) {
      buffer_size = 2;
      return fdrBufferTooSmall;
    }
    return buffer[0] == 'F' && buffer[1] == 'B' ? fdrValid : fdrNotValid;
  }
  void InitDriver() override { ++init_calls; }
  bool ProcessFile(TProcessMetaDataList* list) override {
    modes_seen = Modes();
    return TEntryFileDriver::ProcessFile(list);
  }
  int init_calls = 0;
  TFileDriverModes modes_seen;

  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TDescribedDriver>(
        "Test.TDescribedDriver", "TDescribedDriver", &TEntryFileDriver::StaticClass());
    return info;
  }
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

class TZipLikeDriver : public TDescribedDriver {
 public:
  static TFileExtensionArray GetValidExtensions() { return MakeExtensionArray({"zip", "jar"}); }
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TZipLikeDriver>(
        "Test.TZipLikeDriver", "TZipLikeDriver", &TDescribedDriver::StaticClass());
    return info;
  }
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

TEST(TFileDriverBase, BaseDetailsAndClassFunctionsWithoutAnInstance) {
  const FileDriverClassInfo& base = TFileDriverBase::StaticClass();
  const TDriverInformation info = base.Details();
  EXPECT_EQ(info.GetShortDisplayName(), "");
  EXPECT_EQ(info.LongDisplayName(), "");
  EXPECT_EQ(info.ImageNumber, -1);
  EXPECT_EQ(info.FileDriverNumber, 0u);
  EXPECT_EQ(info.SpeedLevel, 1u);
  EXPECT_EQ(info.Probability, -1);
  EXPECT_EQ(info.DriverType, TFileDriverTypes{dtGENERIC});
  EXPECT_EQ(info.SearchLevel, 1);
  EXPECT_EQ(info.PreviewType, ptNone);
  EXPECT_EQ(info.ParentDriverClass, nullptr);
  EXPECT_EQ(base.Level(), 1);
  EXPECT_EQ(base.DefaultFileExtension(), "");
  int32_t size = 0;
  EXPECT_EQ(base.ValidTypeBuffer(nullptr, size), fdrNotImplemented);

  const FileDriverClassInfo& zip = TZipLikeDriver::StaticClass();
  EXPECT_EQ(zip.Details().ParentDriverClass, &TDescribedDriver::StaticClass());
  EXPECT_EQ(TDescribedDriver::StaticClass().Details().ParentDriverClass,
            &TEntryFileDriver::StaticClass());
  EXPECT_EQ(zip.Level(), 4);
  EXPECT_EQ(zip.DefaultFileExtension(), ".zip");
  EXPECT_EQ(TDescribedDriver::StaticClass().DefaultFileExtension(), ".Foo_Bar");
  EXPECT_EQ(zip.DefaultFileExtensionData(), GetEntryExtension("zip"));
  const uint8_t fb[] = {'F', 'B'};
  size = 2;
  EXPECT_EQ(zip.ValidTypeBuffer(fb, size), fdrValid);
  size = 1;
  EXPECT_EQ(zip.ValidTypeBuffer(fb, size), fdrBufferTooSmall);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(TOSFileDriver::StaticClass().Details().ImageNumber, 37);
}

TEST(TFileDriverBase, ExtensionTests) {
  const FileDriverClassInfo& zip = TZipLikeDriver::StaticClass();
  struct Case {
    const char* ext;
    bool valid, partial;
  };
  for (const Case c : {Case{"ZIP", true, true}, Case{"", false, true}, Case{"Ja", false, true},
                       Case{"jars", false, false}, Case{"jar", true, true}}) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(zip.IsValidExtension(c.ext), c.valid);
    EXPECT_EQ(zip.IsValidPartialExtension(c.ext), c.partial);
  }
}

TEST(TDriverInformation, ShortNameAndMainCategory) {
  TDriverInformation info;
  info.SetShortDisplayName(std::string(300, 'x'));
  EXPECT_EQ(info.GetShortDisplayName(), std::string(255, 'x'));
  info.SetShortDisplayName("caf\xC3\xA9");  // kept through the ANSI code page
  EXPECT_EQ(info.GetShortDisplayName(), "caf\xC3\xA9");

  struct Case {
    TFileDriverTypes types;
    TFileDriverType main;
  };
  for (const Case c : {Case{{dtCAMERA, dtMICROSOFT}, dtGRAPHICS},
                       Case{{dtMICROSOFT, dtWINDOWS}, dtDOCUMENT}, Case{{dtTEXT}, dtGENERIC},
                       Case{{dtARCHIVE, dtEMAIL}, dtEMAIL}, Case{{dtWINDOWS}, dtWINDOWS}}) {
    info.DriverType = c.types;
    EXPECT_EQ(info.MainCategoryType(), c.main);
  }
  info.DriverFlags = {fdHasHashCat};
  EXPECT_TRUE(info.HashHashCat());
}

TEST(TFileDriverBase, CreateSetsTheDefaultsThenRunsTheMostDerivedInitDriver) {
  auto made = TFileDriverBase::Create(TZipLikeDriver::StaticClass());
  auto* driver = dynamic_cast<TZipLikeDriver*>(made.get());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->init_calls, 1);
  EXPECT_EQ(driver->MaxFileSize(), 10485760);
  EXPECT_EQ(driver->MinFileSize(), 0);
  EXPECT_TRUE(driver->Visible());
  EXPECT_TRUE(driver->Enabled());
  EXPECT_TRUE(driver->ProcessChildren());
  EXPECT_FALSE(driver->IsSubDriver());
  EXPECT_FALSE(driver->Skippable());
  EXPECT_EQ(driver->SearchRecords().GetDuplicates(), Duplicates::dupAccept);
  EXPECT_GT(driver->Activated(), 45000);  // a day after 2023

  EXPECT_TRUE(driver->ProcessFile(nullptr));
  EXPECT_EQ(driver->FileSize(), 10485760);
  driver->ResetFile();
  EXPECT_EQ(driver->FileSize(), 0);
  EXPECT_EQ(driver->IntactSize(), 0);
}

TEST(TEntryFileDriver, ProcessEntryRunsWithoutFormatModeAndPutsItBack) {
  auto made = TFileDriverBase::Create(TDescribedDriver::StaticClass());
  auto* driver = static_cast<TDescribedDriver*>(made.get());
  driver->SetModes({dmFormat, dmFile});
  int progress_calls = 0;
  driver->SetOnProgress([&](TObject* sender, int16_t percentage, TPAC*) {
    EXPECT_EQ(sender, driver);
    EXPECT_EQ(percentage, 0);
    ++progress_calls;
  });
  TMemoryStream stream;
  EXPECT_TRUE(driver->ProcessEntry(nullptr, &stream, nullptr, nullptr));
  EXPECT_EQ(driver->modes_seen, TFileDriverModes{dmFile});
  EXPECT_EQ(driver->Modes(), (TFileDriverModes{dmFormat, dmFile}));
  EXPECT_EQ(driver->DriverStream(), &stream);
  EXPECT_EQ(progress_calls, 1);
}

TEST(TEntryFileDriver, ProcessPropertiesNamesTheTreeAfterTheEntrysDriver) {
  auto entry = testing_entries::Entry("a.foo");
  entry->FLogicalSize = 1234;
  TMemoryStream stream;
  const FileDriverClassInfo& cls = TDescribedDriver::StaticClass();
  std::unique_ptr<TPropertyNode> tree;
  EXPECT_FALSE(cls.ProcessProperties(entry.get(), &entry->ClassType(), &stream, 0, tree));
  entry->SetFileTypeDriver(&TDescribedDriver::StaticClass());
  EXPECT_FALSE(cls.ProcessProperties(entry.get(), nullptr, &stream, 0, tree));
  ASSERT_TRUE(cls.ProcessProperties(entry.get(), &entry->ClassType(), &stream, 0, tree));
  auto* root = dynamic_cast<TPropertyParent*>(tree.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name(), "Foo Bar Document");
  EXPECT_EQ(root->PropSourceStream(), &stream);
  EXPECT_EQ(root->PropSourceInfo()->DataSize(), 1234);

  auto node = TPropertyNode::CreateChildListProperty("old", 0, -1);
  std::unique_ptr<TPropertyNode> given = std::move(node);
  ASSERT_TRUE(cls.ProcessProperties(entry.get(), &entry->ClassType(), &stream, 0, given));
  EXPECT_EQ(given->PropName(), "Foo Bar Document");

  entry->SetFileTypeDriver(&TFileDriverBase::StaticClass());  // an empty long name
  std::unique_ptr<TPropertyNode> none;
  EXPECT_FALSE(cls.ProcessProperties(entry.get(), &entry->ClassType(), &stream, 0, none));
  EXPECT_FALSE(TFileDriverBase::StaticClass().ProcessProperties(entry.get(), &entry->ClassType(),
                                                                &stream, 0, none));
}

// An object that counts its destruction.
class TCounted : public TObject {
 public:
  explicit TCounted(int& deaths) : FDeaths(deaths) {}
  ~TCounted() override { ++FDeaths; }

 private:
  int& FDeaths;
};

TEST(TProcessMetaDataList, FindClearAndOwnedObjects) {
  TProcessMetaDataList list;
  EXPECT_EQ(list.Add("Title", "first"), 0);
  EXPECT_EQ(list.Add("Title", "second"), 1);
  Variant value;
  ASSERT_TRUE(list.Find("Title", value));
  EXPECT_EQ(value.ToText(), "first");
  EXPECT_FALSE(list.Find("title", value));  // case-sensitive

  int deaths = 0;
  auto first = std::make_unique<TCounted>(deaths);
  list.PutObj(first.release(), true);
  auto second = std::make_unique<TCounted>(deaths);
  TCounted* kept = second.get();
  list.PutObj(second.release(), true);  // the owned first object is not lost
  EXPECT_EQ(deaths, 1);
  list.PutObj(kept, true);  // the same object again: not freed
  EXPECT_EQ(deaths, 1);
  list.Clear();
  EXPECT_EQ(deaths, 2);
  TObject* obj = nullptr;
  EXPECT_FALSE(list.GetObj(obj));
  EXPECT_TRUE(list.MetaDataList().empty());

  list.SetHasDateTime(true);
  EXPECT_TRUE(list.HasDateTime());
  EXPECT_EQ(list.MetaFlags(), TMetaFlags{mftCreateDate});
  list.SetHasFilename(true);
  EXPECT_TRUE(list.HasFilename());
}

}  // namespace
}  // namespace ds
