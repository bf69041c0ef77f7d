// The Nuix file-safe binding and reader against a stand-in library (tests/fakelibs), loaded
// through the real dynamic loader from a fake program folder.
#include "images/nuix/NUIXImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/drivers/DataEntryUtils.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Text.h"
#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "images/formats/ImageFormats.h"
#include "images/nuix/NuixBinding.h"
#include "platform/DynamicLibrary.h"
#include "platform/WinError.h"
#include "platform/fake/FakeMachine.h"
#include "tests/fakelibs/FakeNuixSafe.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::TempFolder;
using testing::WriteBytes;

// The variant names a subfolder of DS_FAKE_LIBS_DIR, such as nuix_full or nuix_missing, which
// serves as the program folder.
std::string FakeFolder(const std::string& variant) {
  return std::string(DS_FAKE_LIBS_DIR) + "/" + variant;
}

// Loads the binding as a program in folder would.
void LoadBesideProgramIn(const std::string& folder) {
  FakeMachine machine;
  machine.program_path = folder + "/driveserver";
  LoadNuixFileSafeLibrary(machine);
}

// One expected row of the listed tree, compared field by field with the entry at the same index;
// id is the record number and, for files, also the file ID.
struct Item {
  std::string name;
  int64_t id;
  bool folder;
  std::string parent;  // the name of the parent entry; "" for the tree's parent
};

// The fixture loads the binding from nuix_full and opens the same library file again to reach its
// call log. It also writes two three-byte safe files: the library opens case-good and refuses
// case-bad with status 2. The tests below rely on this.
class NuixSafe : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadBesideProgramIn(FakeFolder("nuix_full"));
    ASSERT_TRUE(NuixFileSafeLoaded());
    // The same loaded library, for its record of the calls.
    log_library = DynamicLibrary(FakeFolder("nuix_full") + "/" + std::string(kNuixLibraryFile));
    auto* log_of = log_library.EntryPoint<FakeNuixLog*()>("FakeNuixLogOf");
    ASSERT_NE(log_of, nullptr);
    log = log_of();
    // The log lives as long as the library stays loaded, so counts and settings such as cycle and
    // short_reads left by earlier tests are cleared here.
    std::memset(static_cast<void*>(log), 0, sizeof(*log));
    good = (folder.path() / "case-good.mfs01").string();
    bad = (folder.path() / "case-bad.mfs01").string();
    WriteBytes(good, {1, 2, 3});
    WriteBytes(bad, {1, 2, 3});
  }
  // log_library keeps its own handle until the fixture is destroyed, so log stays readable inside
  // a test even after the binding is unloaded.
  void TearDown() override { UnloadNuixFileSafeLibrary(); }

  // The Open2 result goes to opened and each error text to errors; the stream is returned even
  // when opening fails, so the test can check its init status.
  std::unique_ptr<TNUIXImageStream> OpenSafe(const std::string& name, bool read_only = true) {
    auto safe = CreateDataStream<TNUIXImageStream>();
    safe->SetTestMode(true);
    safe->SetOnError(
        [this](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
    opened = safe->Open2(name, nullptr, read_only, false, false, nullptr);
    return safe;
  }

  // The tree of the good safe under a parent with a data info of its own.
  void ReadTree(TNUIXImageStream& safe) {
    // The plain TDataInfo on root is what every file's ParentInfo is later compared with.
    root = NewEntry<TActualEntry>();
    root->SetDataInfo(new TDataInfo());
    safe.ReadLogicalFileSystem(root.get(), &list, nullptr);
  }
  // Returns the first listed entry with this name, or nullptr if there is none.
  TDataEntry* Named(const std::string& name) {
    for (int32_t i = 0; i < list.Count(); ++i) {
      if (list[i]->EntryName() == name) return list[i];
    }
    return nullptr;
  }

  // The list's entries are freed here in the destructor body, before members such as root are
  // destroyed.
  ~NuixSafe() override { list.ClearAndFreeItems(); }

  TempFolder folder;
  std::string good, bad;
  DynamicLibrary log_library;
  FakeNuixLog* log = nullptr;
  std::vector<std::string> errors;
  bool opened = false;
  std::unique_ptr<TActualEntry> root;
  TListOfEntries list;
};

// ---- The binding -------------------------------------------------------------------------

TEST(NuixBinding, AMissingLibraryOrEntryPointLeavesTheBindingAbsent) {
  TempFolder empty;
  // The empty folder has no library at all, and nuix_missing has a library that lacks an entry
  // point; both rounds must leave the binding absent.
  for (const std::string& program_folder : {empty.path().string(), FakeFolder("nuix_missing")}) {
    SCOPED_TRACE(program_folder);
    LoadBesideProgramIn(program_folder);
    EXPECT_FALSE(NuixFileSafeLoaded());
    EXPECT_EQ(NuixFileSafe().OpenFileSafe, nullptr);
    EXPECT_EQ(NuixFileSafe().GetSizeOfFile, nullptr);
    // The safe file exists in both rounds, so the open fails on the binding and the status is
    // kErrorModNotFound, not the library's 2.
    const std::string safe_file = (empty.path() / "x-good.mfs01").string();
    WriteBytes(safe_file, {0});
    auto safe = CreateDataStream<TNUIXImageStream>();
    EXPECT_FALSE(safe->Open2(safe_file, nullptr, true, false, false, nullptr));
    EXPECT_EQ(safe->GetInitStatus(), kErrorModNotFound);
    // The image entry, which goes by the init status, gets no reader.
    EXPECT_EQ(TDriveDataEntImage::CreatewData(safe_file, nullptr)->ddeDeviceName(), "");
    // Each round unloads, so the next round starts from an unloaded binding.
    UnloadNuixFileSafeLibrary();
  }
}

TEST_F(NuixSafe, UnloadClosesEveryHandleWhileASafeIsOpenAndOnlyThen) {
  {
    auto safe = OpenSafe(good);
    ASSERT_TRUE(opened);
    EXPECT_EQ(NuixOpenSafeCount(), 1);
  }  // the stream closes its safe
  EXPECT_EQ(log->close_calls, 1);
  // 7 is the handle the library gives the opened safe; reads later pass the same value as
  // call.safe.
  EXPECT_EQ(log->close_lowest, 7);
  EXPECT_EQ(NuixOpenSafeCount(), 0);

  log->close_calls = 0;
  auto left_open = OpenSafe(good);
  ASSERT_TRUE(opened);
  // With a safe still open, the unload closes every handle from 0 to kNuixLastHandle, not only the
  // open one.
  UnloadNuixFileSafeLibrary();
  EXPECT_FALSE(NuixFileSafeLoaded());
  EXPECT_EQ(log->close_calls, kNuixLastHandle + 1);
  EXPECT_EQ(log->close_lowest, 0);
  EXPECT_EQ(log->close_highest, kNuixLastHandle);
  // After the unload, destroying the stream makes no further close call.
  left_open.reset();  // the library is gone: nothing more is called
  EXPECT_EQ(log->close_calls, kNuixLastHandle + 1);

  // The log is not zeroed on reload, so close_calls is reset by hand before the unload with no
  // safe open.
  LoadBesideProgramIn(FakeFolder("nuix_full"));
  log->close_calls = 0;
  UnloadNuixFileSafeLibrary();  // no safe open
  EXPECT_EQ(log->close_calls, 0);
}

// ---- Opening -----------------------------------------------------------------------------

TEST_F(NuixSafe, OpensTheSafeByItsFileNameAndReportsFailures) {
  auto safe = OpenSafe(good);
  ASSERT_TRUE(opened);
  EXPECT_EQ(safe->GetInitStatus(), 0u);
  EXPECT_TRUE(safe->IsLogical());
  // Before any read, both Size and SegmentFileSizesTotal report 1.
  EXPECT_EQ(safe->Size(), 1);
  EXPECT_EQ(log->open_calls, 1);
  EXPECT_EQ(Utf16ToUtf8(log->last_opened), good);
  EXPECT_EQ(safe->SegmentFileSizesTotal(), 1);

  auto refused = OpenSafe(bad);
  EXPECT_FALSE(opened);
  EXPECT_EQ(refused->GetInitStatus(), 2u);
  ASSERT_EQ(errors.size(), 2u);
  // The first message ends with the library's status 2 right after the quoted name; the second
  // message repeats it as the init status.
  EXPECT_EQ(errors[0], "TNUIXImageStream.Create() :Error opening file= \"" + bad + "\".2");
  EXPECT_EQ(errors[1], "TNUIXImageStream.Create: EXITing with failure, Bad init status = 2");

  errors.clear();
  const int32_t calls = log->open_calls;
  // For a file that does not exist, the library is never asked to open it, no segment is added,
  // and only the exit message appears, still with status 2.
  auto missing = OpenSafe((folder.path() / "none.mfs01").string());
  EXPECT_FALSE(opened);
  EXPECT_EQ(missing->GetInitStatus(), 2u);
  EXPECT_EQ(missing->Segments().Count(), 0);
  EXPECT_EQ(log->open_calls, calls);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "TNUIXImageStream.Create: EXITing with failure, Bad init status = 2"});
}

TEST_F(NuixSafe, OpenedForWritingTheSafeIsNotOpenedAndTheTreeIsEmpty) {
  // Read-write, Open2 succeeds without calling the library and adds no segments, so reading the
  // tree lists nothing.
  auto safe = OpenSafe(good, /*read_only=*/false);
  EXPECT_TRUE(opened);
  EXPECT_EQ(safe->Segments().Count(), 0);
  EXPECT_EQ(log->open_calls, 0);
  ReadTree(*safe);
  EXPECT_EQ(list.Count(), 0);
}

// ---- The tree ----------------------------------------------------------------------------

TEST_F(NuixSafe, TheTreeListsFilesBeforeSubfoldersDepthFirst) {
  auto safe = OpenSafe(good);
  ASSERT_TRUE(opened);
  ReadTree(*safe);
  // At each level files come before folders, and each folder is followed at once by its whole
  // contents before the next folder: docs, then b.doc, deep and c.txt, then zeta.
  const std::vector<Item> expected = {
      {"a.txt", 1, false, ""},     {"big.bin", 3, false, ""},  {"docs", 10, true, ""},
      {"b.doc", 4, false, "docs"}, {"deep", 12, true, "docs"}, {"c.txt", 5, false, "deep"},
      {"zeta", 11, true, ""},      {"d", 6, false, "zeta"},
  };
  ASSERT_EQ(list.Count(), static_cast<int32_t>(expected.size()));  // file 2 has no name
  for (size_t i = 0; i < expected.size(); ++i) {
    const Item& want = expected[i];
    TDataEntry* e = list[static_cast<int32_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(e->EntryName(), want.name);
    EXPECT_EQ(e->RecordNumber(), want.id);
    EXPECT_EQ(&e->ClassType(), &TNUIXDataEntry::StaticClass());
    EXPECT_EQ(e->GeneratingDriver(), &TNUIXFileDriver::StaticClass());
    TDataEntry* parent = e->DataParent();
    if (want.parent.empty()) {
      EXPECT_EQ(parent, root.get());
    } else {
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(parent->EntryName(), want.parent);
    }
    if (want.folder) {
      // Folders carry attribute 16 and the folder status but have no data info.
      EXPECT_EQ(e->Attributes(), 16);
      EXPECT_TRUE(e->Status().Contains(dstFolder));
      EXPECT_EQ(e->DataInfo(), nullptr);
      continue;
    }
    EXPECT_EQ(e->Attributes(), 0);
    EXPECT_FALSE(e->Status().Contains(dstFolder));
    auto* info = dynamic_cast<TNUIXDataInfo*>(e->DataInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->FileID(), want.id);
    EXPECT_EQ(info->DataSize(), e->LogicalSize());
    // Even a file inside a subfolder, such as c.txt, has the root's info as its parent info.
    EXPECT_EQ(info->ParentInfo(), root->DataInfo());
    EXPECT_EQ(e->PhysicalSize(), e->LogicalSize());
    // Times are Unix seconds offset by the file ID; for a.txt (ID 1), created is 1000000001,
    // modified 1100000001 and accessed 1200000001.
    EXPECT_EQ(e->Created(), UnixTimeToDateTime(1000000000 + want.id));
    EXPECT_EQ(e->Modified(), UnixTimeToDateTime(1100000000 + want.id));
    EXPECT_EQ(e->Accessed(), UnixTimeToDateTime(1200000000 + want.id));
  }
  EXPECT_EQ(Named("a.txt")->LogicalSize(), 1010);
  // The capacity asked for is tested as the name length plus two.
  EXPECT_EQ(log->name_capacity, 1 + 2);  // the last name read: "d"
  EXPECT_EQ(log->unexpected_calls, 0);
}

TEST_F(NuixSafe, AFolderReportedInsideItselfIsListedButNotExpandedAgain) {
  // With cycle set, the library reports an extra folder, loop, under deep. It is listed once,
  // which raises the count from 8 to 9, and its contents are not read again.
  log->cycle = 1;
  auto safe = OpenSafe(good);
  ASSERT_TRUE(opened);
  ReadTree(*safe);
  EXPECT_EQ(list.Count(), 9);
  TDataEntry* loop = Named("loop");
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->DataParent()->EntryName(), "deep");
}

// ---- Reading -----------------------------------------------------------------------------

class NuixRead : public NuixSafe {
 protected:
  // Each read test starts with the good safe open and its tree read, keeping the data infos of
  // a.txt (ID 1, 1010 bytes) and big.bin (ID 3).
  void SetUp() override {
    NuixSafe::SetUp();
    safe = OpenSafe(good);
    ASSERT_TRUE(opened);
    ReadTree(*safe);
    a = Named("a.txt")->DataInfo();
    big = Named("big.bin")->DataInfo();
  }
  // A negative count allocates nothing, and the result is cut to the count ReadAt returns; a
  // negative return leaves it empty.
  std::vector<uint8_t> ReadAt(TDataInfo* info, int64_t at, int32_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(count, 0)));
    bytes.resize(static_cast<size_t>(std::max(safe->ReadAt(info, at, bytes.data(), count), 0)));
    return bytes;
  }
  // File content is FakeNuixByte of file ID and offset, so any range can be checked without stored
  // data.
  static std::vector<uint8_t> Expected(int32_t id, int64_t at, int64_t count) {
    std::vector<uint8_t> bytes;
    for (int64_t i = 0; i < count; ++i) bytes.push_back(FakeNuixByte(id, at + i));
    return bytes;
  }

  std::unique_ptr<TNUIXImageStream> safe;
  TDataInfo* a = nullptr;
  TDataInfo* big = nullptr;
};

TEST_F(NuixRead, TheBufferIsFilledFromA512ByteBoundaryWithTheArgumentsInOrder) {
  EXPECT_EQ(safe->Size(), 1);
  // Reading 10 bytes at 1000 refills from 512, the 512-byte boundary below 1000, and passes safe
  // 7, ID 1 and size 1010 to the library. Afterwards Size is a's 1010 bytes and Position is at the
  // end of the read.
  EXPECT_EQ(ReadAt(a, 1000, 10), Expected(1, 1000, 10));
  EXPECT_EQ(safe->Size(), 1010);
  EXPECT_EQ(safe->Position(), 1010);
  ASSERT_EQ(log->read_calls, 1);
  const FakeNuixReadCall& call = log->reads[0];
  EXPECT_EQ(call.safe, 7);
  EXPECT_EQ(call.id, 1);
  EXPECT_EQ(call.file_size, 1010);
  EXPECT_EQ(call.offset, 512);
  EXPECT_GE(call.buffer_size, int64_t{kNuixBufferSize});
  // A read at the end of the file or with a zero count returns nothing. Bytes 520 to 550 lie in
  // the buffer loaded from 512, so they need no new library call.
  EXPECT_TRUE(ReadAt(a, 1010, 10).empty());
  EXPECT_TRUE(ReadAt(a, 600, 0).empty());
  EXPECT_EQ(ReadAt(a, 520, 30), Expected(1, 520, 30));  // still in the buffer
  EXPECT_EQ(log->read_calls, 1);
}

TEST_F(NuixRead, ALongReadRefillsInOrderAndSwitchingFilesRefills) {
  // 100 rounds down to 0, so the refills start at 0 and each begins where the previous buffer
  // ended: offset i times buffer_size.
  EXPECT_EQ(ReadAt(big, 100, 39900), Expected(3, 100, 39900));
  const int32_t calls = log->read_calls;
  ASSERT_GE(calls, 3);
  for (int32_t i = 0; i < calls; ++i) {
    EXPECT_EQ(log->reads[i].offset, i * log->reads[0].buffer_size);
    EXPECT_EQ(log->reads[i].id, 3);
  }
  // Alternating files empties the buffer at every switch.
  EXPECT_EQ(ReadAt(a, 0, 16), Expected(1, 0, 16));
  EXPECT_EQ(ReadAt(big, 0, 16), Expected(3, 0, 16));
  EXPECT_EQ(ReadAt(a, 0, 16), Expected(1, 0, 16));
  // Each of the three switches costs one library read, even though every range was read before.
  EXPECT_EQ(log->read_calls, calls + 3);
}

TEST_F(NuixRead, ShortLibraryReadsEndTheReadInsteadOfLooping) {
  log->short_reads = 100;
  // The second refill starts at 0 again (100 rounded down) and cannot reach position 100.
  EXPECT_EQ(ReadAt(big, 0, 1000), Expected(3, 0, 100));
  // 4608 is 9 × 512, so the refill starts exactly there and its 100 bytes cover the 50 asked for.
  EXPECT_EQ(ReadAt(big, 4608, 50), Expected(3, 4608, 50));
  EXPECT_TRUE(ReadAt(big, 5000, 50).empty());  // beyond what the refill from 4608 placed
}

TEST_F(NuixRead, ReadsOutsideTheFileOrOfOtherInfosGiveNothing) {
  TDataInfo other;
  // A TDataInfo that is not a TNUIXDataInfo, a null info, a negative offset and an offset past a's
  // 1010 bytes all give nothing, and none of them calls the library.
  EXPECT_TRUE(ReadAt(&other, 0, 10).empty());
  EXPECT_TRUE(ReadAt(nullptr, 0, 10).empty());
  EXPECT_TRUE(ReadAt(a, -5, 10).empty());
  EXPECT_TRUE(ReadAt(a, 2000, 10).empty());
  EXPECT_EQ(log->read_calls, 0);
}

// ---- Properties and persistence ------------------------------------------------------------

TEST_F(NuixRead, PropertiesInTheirOrderWithTheRawTimes) {
  TPropertyParent tree("x", nullptr);
  ASSERT_TRUE(safe->ReadProperties(Named("a.txt"), &tree));
  std::vector<std::string> names;
  for (const auto& node : *tree.PropChildList()) names.push_back(node->PropName());
  EXPECT_EQ(names, (std::vector<std::string>{"File ID", "Filename", "Full Path", "Owner",
                                             "Owner Domain", "Owner SID", "MD5 Hash",
                                             "Creation Time", "Modification Time", "Access Time"}));
  EXPECT_EQ(tree.GetFirstNodeByName("File ID")->RawValue(), Variant(int32_t{1}));
  EXPECT_EQ(tree.GetFirstNodeByName("Owner")->RawValue(), Variant(std::string("owner1")));
  EXPECT_EQ(tree.GetFirstNodeByName("Full Path")->RawValue(), Variant(std::string("\\a.txt")));
  // Times are kept as raw Unix seconds; 1100000001 is a.txt's modification time.
  EXPECT_EQ(tree.GetFirstNodeByName("Modification Time")->RawValue(), Variant(int64_t{1100000001}));
  EXPECT_EQ(tree.GetFirstNodeByName("Access Time")->PropOffset(), -1);

  TPropertyParent no_owner("x", nullptr);
  ASSERT_TRUE(safe->ReadProperties(Named("big.bin"), &no_owner));
  // For big.bin the Owner node is left out, while Owner Domain is still added.
  EXPECT_EQ(no_owner.GetFirstNodeByName("Owner"), nullptr);
  EXPECT_NE(no_owner.GetFirstNodeByName("Owner Domain"), nullptr);

  TPropertyParent folder_tree("x", nullptr);
  EXPECT_FALSE(safe->ReadProperties(Named("docs"), &folder_tree));  // no data info
}

TEST(NuixDataInfo, RecordRoundTripsAndOldFormatsHoldOnlyIdAndSize) {
  TNUIXDataInfo info;
  info.SetFileID(42);
  info.SetDataSize(0x123456789);
  // Both positions are -1 for this unattached info.
  EXPECT_EQ(info.GetParentPosition(10), -1);
  EXPECT_EQ(info.GetRootParentPosition(10), -1);
  EXPECT_EQ(info.ClassType().DataReaderClass(), &TNUIXReader::StaticClass());
  // Both the current version and version 38 write 12 bytes and read back the same ID and a size
  // above 2^32.
  for (const uint32_t version : {kCurrentFrameworkVersion, uint32_t{38}}) {
    SCOPED_TRACE(version);
    TPLSaveStream stream(version);
    info.SaveToStream(stream);
    EXPECT_EQ(stream.Size(), 12);
    stream.SetPosition(0);
    TNUIXDataInfo loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.FileID(), 42);
    EXPECT_EQ(loaded.DataSize(), 0x123456789);
  }
  TNUIXDataInfo copy;
  copy.Assign(&info);
  EXPECT_EQ(copy.FileID(), 42);
  EXPECT_EQ(copy.DataSize(), 0x123456789);
  // Only 4 bytes are present, so loading stops before the size and throws EStreamError.
  TPLSaveStream cut(kCurrentFrameworkVersion);
  cut.WriteValue<int32_t>(1);
  cut.SetPosition(0);
  EXPECT_THROW(copy.LoadFromStream(cut), EStreamError);
}

// ---- Through the image entry, the device reader and the entry reader -----------------------

TEST_F(NuixSafe, EntriesReadAndShowPropertiesThroughTheImageEntry) {
  // While the binding is loaded, itNUIX has a reader, and the image entry takes the safe's path as
  // its device name.
  ASSERT_TRUE(FindImageReader(itNUIX).has_value());
  auto image = TDriveDataEntImage::CreatewData(good, nullptr);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->ddeDeviceName(), good);
  auto safe = OpenSafe(good);
  ASSERT_TRUE(opened);
  root = NewEntry<TActualEntry>();
  // root takes ownership of the image entry as its data info, in place of the plain TDataInfo that
  // ReadTree uses.
  root->SetDataInfo(image.release());
  safe->ReadLogicalFileSystem(root.get(), &list, nullptr);
  TDataEntry* b = Named("b.doc");
  ASSERT_NE(b, nullptr);

  TEntryReader reader;
  ASSERT_TRUE(reader.OpenData(b, nullptr));
  std::vector<uint8_t> bytes(16);
  // b.doc holds 5 bytes, so the 16-byte read returns 5.
  bytes.resize(static_cast<size_t>(reader.Read(bytes.data(), 16)));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{FakeNuixByte(4, 0), FakeNuixByte(4, 1), FakeNuixByte(4, 2),
                                         FakeNuixByte(4, 3), FakeNuixByte(4, 4)}));

  std::unique_ptr<TPropertyNode> tree;
  // With the NUIX entry class and an entry reader, the driver builds a tree whose root is "NUIX
  // File Information".
  ASSERT_TRUE(TNUIXFileDriver::StaticClass().ProcessProperties(b, &TNUIXDataEntry::StaticClass(),
                                                               &reader, 0, tree));
  EXPECT_EQ(tree->PropName(), "NUIX File Information");
  EXPECT_EQ(tree->GetFirstNodeByName("Filename")->RawValue(), Variant(std::string("b.doc")));

  std::unique_ptr<TPropertyNode> other;
  // Any other entry class makes ProcessProperties return false.
  EXPECT_FALSE(TNUIXFileDriver::StaticClass().ProcessProperties(b, &TActualEntry::StaticClass(),
                                                                &reader, 0, other));
  TMemoryStream plain;
  EXPECT_FALSE(TNUIXFileDriver::StaticClass().ProcessProperties(b, &TNUIXDataEntry::StaticClass(),
                                                                &plain, 0, other));
  // With a plain memory stream the call returns false, yet it has still built the named tree in
  // other.
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->PropName(), "NUIX File Information");
}

}  // namespace
}  // namespace ds
