#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveLines.h"
#include "images/archives/tar/TARDriver.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::HaveTool;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

std::unique_ptr<TTARDriver> MakeDriver() {
  auto base = TFileDriverBase::Create(TTARDriver::StaticClass());
  return std::unique_ptr<TTARDriver>(dynamic_cast<TTARDriver*>(base.release()));
}

// A GNU tar of: a/b/c.txt (no folder headers), sizes 0, 1, 512 and 513, a hard link and a
// symbolic link, in that order.
std::string MakeTar(const TempFolder& folder) {
  const std::string dir = folder.path().string();
  std::filesystem::create_directories(folder.path() / "a" / "b");
  WriteBytes(dir + "/a/b/c.txt", {'c'});
  for (const int size : {0, 1, 512, 513}) {
    WriteBytes(dir + "/s" + std::to_string(size), std::vector<uint8_t>(size, 's'));
  }
  std::filesystem::create_hard_link(folder.path() / "s1", folder.path() / "hard");
  std::filesystem::create_symlink("s1", folder.path() / "soft");
  const std::string cd = "cd " + ShellQuote(dir) + " && ";
  EXPECT_TRUE(RunTool(cd + "tar --format=gnu --no-recursion -cf x.tar a/b/c.txt s0 s1 s512 s513 "
                           "hard soft"));
  return dir + "/x.tar";
}

TEST(TarDriver, EntriesSizesAndKinds) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string path = MakeTar(folder);
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(path).release());
  TFileStream stream(path, TFileStream::kOpenRead);
  TListOfEntries list;
  auto driver = MakeDriver();
  EXPECT_FALSE(driver->ProcessEntry(root.get(), &stream, &list, nullptr));
  std::map<std::string, TDataEntry*> by_name;
  for (int32_t i = 0; i < list.Count(); ++i) {
    EXPECT_EQ(&list[i]->ClassType(), &TTARFileEntry::StaticClass());
    EXPECT_TRUE(list[i]->Status().Contains(dstFSAllocated));
    EXPECT_TRUE(list[i]->Status().Contains(dstPLAssigned));
    by_name[list[i]->EntryName()] = list[i];
  }
  ASSERT_EQ(list.Count(), 9);  // 7 members and the added folders a and a/b
  // Added folders: a, b, under which c.txt hangs.
  ASSERT_TRUE(by_name.count("a") && by_name.count("b") && by_name.count("c.txt"));
  EXPECT_TRUE(by_name["a"]->IsDirectory());
  EXPECT_EQ(by_name["a"]->Attributes(), 0x10);
  EXPECT_EQ(by_name["b"]->DataParent(), by_name["a"]);
  EXPECT_EQ(by_name["c.txt"]->DataParent(), by_name["b"]);
  EXPECT_EQ(by_name["a"]->DataParent(), root.get());
  struct Size {
    const char* name;
    int64_t logical, physical;
  };
  for (const Size s :
       {Size{"s0", 0, 0}, Size{"s1", 1, 512}, Size{"s512", 512, 512}, Size{"s513", 513, 1024}}) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(by_name.count(s.name));
    EXPECT_EQ(by_name[s.name]->LogicalSize(), s.logical);
    EXPECT_EQ(by_name[s.name]->PhysicalSize(), s.physical);
  }
  // A hard link ("1") is listed as a folder; a symbolic link ("2") is marked as one.
  EXPECT_TRUE(by_name["hard"]->IsDirectory());
  EXPECT_TRUE(by_name["soft"]->Status().Contains(dstSymbolicLink));
  EXPECT_EQ(by_name["c.txt"]->GeneratingDriver(), &TTARDriver::StaticClass());
  EXPECT_TRUE(by_name["c.txt"]->ModifiedPL()->IsUTC());
  EXPECT_EQ(by_name["c.txt"]->RecordLocation(), 0);
  list.ClearAndFreeItems();
}

TEST(TarDriver, MetadataListAndPropertyTrees) {
  if (!HaveTool("tar")) GTEST_SKIP() << "tar is not installed";
  TempFolder folder;
  const std::string dir = folder.path().string();
  WriteBytes(dir + "/one", std::vector<uint8_t>(700, '1'));
  WriteBytes(dir + "/two", {'2'});
  ASSERT_TRUE(RunTool("cd " + ShellQuote(dir) + " && tar --format=ustar -cf x.tar one two"));
  TFileStream stream(dir + "/x.tar", TFileStream::kOpenRead);
  auto driver = MakeDriver();
  EXPECT_EQ(driver->SearchRecords().Count(), 3);
  EXPECT_TRUE(driver->Skippable());
  driver->SetDriverStream(&stream);
  TProcessMetaDataList meta;
  ASSERT_TRUE(driver->ProcessFile(&meta));
  Variant files;
  ASSERT_TRUE(meta.Find("Files", files));
  EXPECT_EQ(files.ToInt64(), 2);
  TObject* obj = nullptr;
  ASSERT_TRUE(meta.GetObj(obj));
  auto* lines = dynamic_cast<ArchiveLines*>(obj);
  ASSERT_NE(lines, nullptr);
  ASSERT_EQ(lines->Lines.size(), 2u);
  EXPECT_EQ(lines->Lines[0].substr(0, 4), "one\v");
  EXPECT_EQ(lines->Lines[0].substr(lines->Lines[0].size() - 9), "\v700\v1536");
  EXPECT_EQ(driver->FileSize(), 1536 + 1024);

  std::unique_ptr<TPropertyNode> tree;
  ASSERT_TRUE(TTARDriver::StaticClass().ProcessProperties(nullptr, &TActualEntry::StaticClass(),
                                                          &stream, 0, tree));
  EXPECT_EQ(tree->PropName(), "TAR Data");
  ASSERT_NE(tree->GetFirstNodeByName("TAR File Header - File # 2"), nullptr);
  EXPECT_EQ(tree->GetFirstNodeByName("TAR File Header - File # 2")->PropOffset(), 1536);
  EXPECT_EQ(tree->GetFirstNodeByName("Number Items")->PropValue().ToText(), "2");
  TPropertyNode* size = tree->GetFirstNodeByName("Size");
  EXPECT_EQ(size->PropValue().ToInt64(), 700);
  EXPECT_EQ(size->PropOffset(), 124);

  std::unique_ptr<TPropertyNode> member;
  ASSERT_TRUE(TTARDriver::StaticClass().ProcessProperties(nullptr, &TTARFileEntry::StaticClass(),
                                                          &stream, 1536, member));
  EXPECT_EQ(member->PropName(), "TAR File Data");
  EXPECT_EQ(member->GetFirstNodeByName("Name")->PropValue().ToText(), "two");
  std::unique_ptr<TPropertyNode> none;
  EXPECT_FALSE(TTARDriver::StaticClass().ProcessProperties(
      nullptr, &TTARFileEntry::StaticClass(), &stream, 512, none));  // data, not a header
}

}  // namespace
}  // namespace ds
