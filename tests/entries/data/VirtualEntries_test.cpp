/*
 * Exercises the proxy entry types. A virtual-parent entry forwards reads of name, sizes, stamps,
 * metadata and data info to a base entry, while keeping its own parent, status, ID and update
 * state. The sent-from proxy adds its own name and suffix on top of that, plus a stream record
 * that depends on the format version. The tests also cover the deprecated sent-from entry and its
 * conversion into the newer proxy, and a dummy entry that carries a chosen ID as a look-up key.
 * RealFile builds the base entry that most tests forward to, typed by a test-only file driver.
 */
#include "entries/data/VirtualEntries.h"

#include <gtest/gtest.h>

#include "entries/data/EntryExtensions.h"
#include "entries/data/ListOfEntries.h"
#include "entries/metadata/MetaData.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {
namespace {

// Gives the tests a distinct registered class info, whose address they compare to check that a
// proxy reports its base entry's file type driver.
class TTestDriver : public TFileDriverBase {
 public:
  // The info is a function-local static, so every call returns the same object and address
  // comparisons hold.
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TTestDriver>(
        "Test.TVirtualTestDriver", "TVirtualTestDriver", &TFileDriverBase::StaticClass());
    return info;
  }
};

// Builds a base entry with a distinct value in each forwarded field (logical size 1234, physical
// size 4096, record 77), so each proxy read can be matched to its source. The parent is optional.
std::unique_ptr<TActualEntry> RealFile(TDataEntry* parent = nullptr) {
  auto file = NewActualEntry<TActualEntry>(parent, "a.txt");
  file->SetLogicalSize(1234);
  file->SetPhysicalSize(4096);
  file->SetRecordNumber(77);
  file->SetAttributes(0x20);
  file->CreatedStamp().FDTData = 0x01D7'0000'0000'0080;
  file->SetFileTypeDriver(&TTestDriver::StaticClass());
  // The qualified call uses TBaseEntry's setter and not any override.
  file->TBaseEntry::SetStatus({dstFSAllocated, dstDeterminedType});
  return file;
}

TEST(TVirtualParentEntry, WithoutABaseEntry) {
  auto proxy = NewEntry<TVirtualParentEntry>();
  // With no base entry, reads fall back to defaults: the name "*", an empty extension and zeros.
  EXPECT_EQ(proxy->EntryName(), "*");
  EXPECT_EQ(proxy->EntryNameasUTF8(), "*");
  EXPECT_EQ(proxy->EntryNameExt(), "");
  EXPECT_EQ(proxy->LogicalSize(), 0);
  EXPECT_EQ(proxy->RecordNumber(), 0);
  EXPECT_EQ(proxy->Created(), 0);
  EXPECT_EQ(proxy->MetaData(true), nullptr);
  EXPECT_FALSE(proxy->IsBookmarked());
  EXPECT_EQ(proxy->BaseEntry(), nullptr);
  EXPECT_EQ(proxy->BestFileDriver(), nullptr);
  // The stamps read as empty ones, never null.
  for (const PPLDateTime stamp : {proxy->CreatedPL(), proxy->ModifiedPL(), proxy->AccessedPL(),
                                  proxy->ModifiedRecordPL(), proxy->DeletedTimePL()}) {
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(stamp->FDTData, 0u);
  }
  // An actual entry copying from it gets empty stamps.
  auto copy = NewEntry<TActualEntry>();
  copy->CreatedStamp().FDTData = 0x5500;
  // CopyOnlyValues replaces the 0x5500 stamp with the proxy's empty one and takes its "*" name.
  copy->CopyOnlyValues(proxy.get());
  EXPECT_EQ(copy->CreatedPL()->FDTData, 0u);
  EXPECT_EQ(copy->EntryName(), "*");
}

TEST(TVirtualParentEntry, ForwardsValuesButKeepsItsOwnPlace) {
  auto folder = NewActualEntry<TActualEntry>(nullptr, "Folder");
  auto other_place = NewActualEntry<TActualEntry>(nullptr, "Elsewhere");
  auto file = RealFile(folder.get());
  {
    // The proxy is placed under other_place, not under file's folder, and gets a status of its
    // own.
    auto proxy = NewVirtualParentEntry<TVirtualParentEntry>(file.get(), other_place.get(),
                                                            {dstDeterminedType, dstExcluded});
    EXPECT_EQ(proxy->EntryName(), "a.txt");
    EXPECT_EQ(proxy->EntryNameExt(), ".txt");
    EXPECT_EQ(proxy->EntryNameHash(), file->EntryNameHash());
    EXPECT_EQ(proxy->LogicalSize(), 1234);
    EXPECT_EQ(proxy->PhysicalSize(), 4096);
    EXPECT_EQ(proxy->RecordNumber(), 77);
    EXPECT_EQ(proxy->Attributes(), 0x20);
    EXPECT_EQ(proxy->CreatedPL(), file->CreatedPL());
    EXPECT_EQ(proxy->Created(), file->Created());
    EXPECT_EQ(proxy->ExtensionData(), file->ExtensionData());
    // Parent, status and update state come from the proxy itself, not from file.
    EXPECT_EQ(proxy->Parent(), other_place.get());
    EXPECT_EQ(proxy->Status(), (TDataStatuses{dstDeterminedType, dstExcluded}));
    EXPECT_EQ(proxy->UpdateState(), TUpdateFlags{ufNew});  // the status made no mark
    EXPECT_EQ(proxy->FileTypeDriver(), &TTestDriver::StaticClass());
    EXPECT_EQ(proxy->BaseEntry(), file.get());
    EXPECT_FALSE(proxy->UseBaseIcon());
    EXPECT_EQ(proxy->FullPathName(), "a.txt");
    // The proxy draws its own ID instead of sharing file's.
    EXPECT_NE(proxy->ID(), file->ID());

    // Writes of values go nowhere, except the parent location.
    proxy->SetLogicalSize(1);
    proxy->SetEntryName("b.txt");
    // SetParentLocation is the one write that reaches file; the size and name writes leave file
    // unchanged.
    proxy->SetParentLocation(99);
    EXPECT_EQ(file->LogicalSize(), 1234);
    EXPECT_EQ(file->EntryName(), "a.txt");
    EXPECT_EQ(file->ParentLocation(), 99);

    // Metadata is the base entry's.
    TMetaDataList* metadata = proxy->MetaData(true);
    EXPECT_EQ(metadata, file->MetaData(false));
    // The flag is set on the list shared with file, and IsBookmarked reads it through the proxy.
    metadata->SetFlags({mftCaseNoted});
    EXPECT_TRUE(proxy->IsBookmarked());
    // The UTC flag is applied to the base entry's stamps.
    proxy->SetUTCStatus(true);
    EXPECT_TRUE(file->CreatedPL()->IsUTC());
  }
  // Freeing the proxy left the base entry whole.
  EXPECT_EQ(file->EntryName(), "a.txt");
  EXPECT_EQ(file->Parent(), folder.get());
}

TEST(TVirtualParentEntry, DataInfoIsTheBaseEntrysOrItsOwn) {
  auto file = RealFile();
  auto file_info = std::make_unique<TDataInfo>();
  file->SetDataInfo(file_info.get());
  auto proxy = NewVirtualParentEntry<TVirtualParentEntry>(file.get(), nullptr, {});
  auto own_info = std::make_unique<TDataInfo>();
  // Calling SetDataInfo while a base entry is set does not change what DataInfo returns.
  proxy->SetDataInfo(own_info.get());  // ignored: the proxy has a base entry
  EXPECT_EQ(proxy->DataInfo(), file_info.get());
  // Once detached, the proxy reads its own data info, which is empty here.
  proxy->SetBaseEntry(nullptr);
  EXPECT_EQ(proxy->DataInfo(), nullptr);
  proxy->SetDataInfo(own_info.release());  // kept and freed by the proxy
  EXPECT_NE(proxy->DataInfo(), nullptr);
  // Detaches file_info so that file holds no pointer to it once file_info is freed; file_info goes
  // first because locals are destroyed in reverse order.
  file->SetDataInfo(nullptr);
}

TEST(TSentFromVirtualParent, NamesAndDirectory) {
  auto folder = NewActualEntry<TActualEntry>(nullptr, "Root");
  auto sub = NewActualEntry<TActualEntry>(folder.get(), "Sub");
  sub->TBaseEntry::SetStatus({dstFolder});
  auto file = NewActualEntry<TActualEntry>(sub.get(), "a.txt");
  auto proxy = NewVirtualParentEntry<TSentFromVirtualParent>(file.get(), nullptr, {});
  EXPECT_EQ(proxy->EntryName(), "a.txt");
  // A sent-from proxy keeps its own name over the base entry's; an empty name falls back to the
  // base's.
  proxy->SetEntryName("b.txt");
  EXPECT_EQ(proxy->EntryName(), "b.txt");
  EXPECT_EQ(proxy->OriginatorEntry(), file.get());
  // Directory joins the originator's directory and the proxy's own name with " > ".
  EXPECT_EQ(proxy->Directory(), "Sub\\a.txt > b.txt");
  proxy->SetEntryName("");
  EXPECT_EQ(proxy->EntryName(), "a.txt");

  auto lone = NewEntry<TSentFromVirtualParent>();
  // Without an originator the directory part is empty and the name is the "*" default.
  EXPECT_EQ(lone->Directory(), " > *");
}

TEST(TSentFromVirtualParent, RecordsByFormat) {
  auto proxy = NewEntry<TSentFromVirtualParent>();
  TPLSaveStream empty(kCurrentFrameworkVersion);
  proxy->SaveToStream(empty);
  // An empty record is 29 bytes: 21 bytes, then 8 zero bytes for the empty suffix and name.
  EXPECT_EQ(empty.Size(), 29);
  EXPECT_EQ(std::vector<uint8_t>(empty.Bytes().begin() + 21, empty.Bytes().end()),
            std::vector<uint8_t>(8, 0));

  proxy->SetSuffixName("(2)");
  proxy->SetEntryName("new.bin");
  TPLSaveStream saved(kCurrentFrameworkVersion);
  proxy->SaveToStream(saved);
  const std::vector<uint8_t> bytes = saved.Bytes();
  // Each string adds its own length: 3 for "(2)" and 7 for "new.bin".
  EXPECT_EQ(bytes.size(), 29u + 3 + 7);

  struct Case {
    uint32_t version;
    const char* suffix;
    const char* name;
    int64_t end;
  };
  // The same bytes are read under three formats. The oldest stops at 21 and reads neither string.
  // The next reads the suffix (21 + 4 + 3 = 28). The newest also reads the name (28 + 4 + 7 = 39).
  // So each string is a 4-byte length followed by its characters, and unread fields keep their
  // defaults.
  for (const Case c : {Case{0x03000048, "", "*", 21}, Case{0x03000049, "(2)", "*", 28},
                       Case{0x0300004A, "(2)", "new.bin", 39}}) {
    SCOPED_TRACE(c.version);
    TPLSaveStream stream(c.version);
    stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    auto loaded = NewEntry<TSentFromVirtualParent>();
    loaded->LoadFromStream(stream);
    EXPECT_EQ(loaded->SuffixName(), c.suffix);
    EXPECT_EQ(loaded->EntryName(), c.name);
    EXPECT_EQ(stream.Position(), c.end);
  }
}

TEST(TSentFromEntry, IsDeprecatedForTheNewProxy) {
  const EntryClassInfo& info = TSentFromEntry::StaticClass();
  EXPECT_TRUE(info.IsDeprecated());
  EXPECT_EQ(info.DeprecatedNewClass(), &TSentFromVirtualParent::StaticClass());
  EXPECT_FALSE(TSentFromVirtualParent::StaticClass().IsDeprecated());
  EXPECT_EQ(FindRegisteredClass("DataEntry.TSentFromEntry"), &info);
  EXPECT_TRUE(NewEntry<TSentFromEntry>()->IsSentFrom());
}

TEST(TSentFromEntry, ConversionWithoutOriginatorMovesTheDataInfo) {
  auto parent = NewActualEntry<TActualEntry>(nullptr, "parent");
  auto old = NewActualEntry<TSentFromEntry>(parent.get(), "old");
  old->TBaseEntry::SetStatus({dstDeleted});
  // The info is released from its unique_ptr and handed to old, which is to pass it on.
  TDataInfo* info = std::make_unique<TDataInfo>().release();
  old->SetDataInfo(info);
  auto replacement = NewEntry<TSentFromVirtualParent>();
  // Without an originator, the replacement is based on and placed under old's parent, marked
  // corrupt, and takes old's status and data info.
  old->DeprecatedConversion(nullptr, replacement.get());
  EXPECT_EQ(replacement->BaseEntry(), parent.get());
  EXPECT_EQ(replacement->Parent(), parent.get());
  EXPECT_TRUE(replacement->UpdateState().Contains(ufCorrupt));
  EXPECT_EQ(replacement->Status(), TDataStatuses{dstDeleted});
  EXPECT_EQ(old->DataInfo(), nullptr);  // moved, not copied
  // While the base entry is set, DataInfo reads the parent's info, not the one moved in.
  EXPECT_EQ(replacement->DataInfo(), parent->DataInfo());
  replacement->SetBaseEntry(nullptr);
  EXPECT_EQ(replacement->DataInfo(), info);  // its own now, freed with it
}

TEST(TSentFromEntry, ConversionWithOriginator) {
  auto originator = RealFile();
  auto old = NewEntry<TSentFromEntry>();
  old->SetOriginatorEntry(originator.get());
  TDataInfo* info = std::make_unique<TDataInfo>().release();
  old->SetDataInfo(info);
  EXPECT_EQ(old->Directory(), originator->Directory());
  auto replacement = NewEntry<TSentFromVirtualParent>();
  old->DeprecatedConversion(nullptr, replacement.get());
  // With an originator, the replacement is based on it, takes its driver and is not marked
  // corrupt.
  EXPECT_EQ(replacement->OriginatorEntry(), originator.get());
  EXPECT_EQ(replacement->FileTypeDriver(), &TTestDriver::StaticClass());
  EXPECT_FALSE(replacement->UpdateState().Contains(ufCorrupt));
  EXPECT_EQ(old->DataInfo(), nullptr);
  replacement->SetBaseEntry(nullptr);
  EXPECT_EQ(replacement->DataInfo(), info);  // not lost

  // Converting into an entry that is not a proxy changes nothing.
  old->DeprecatedConversion(nullptr, originator.get());  // not a proxy: nothing
  EXPECT_EQ(originator->EntryName(), "a.txt");
}

TEST(TSentFromEntry, SuffixFromFormat43) {
  auto entry = NewActualEntry<TSentFromEntry>(nullptr, "x");
  entry->SetSuffixName("sfx");
  TPLSaveStream saved(kCurrentFrameworkVersion);
  entry->SaveToStream(saved);
  std::vector<uint8_t> bytes = saved.Bytes();
  ASSERT_EQ(bytes.size(), 356u - 4 + 7);  // the name "x" instead of "a.txt", the suffix "sfx"
  // Formats below 69 have no update word.
  bytes.erase(bytes.begin() + 17, bytes.begin() + 21);
  struct Case {
    uint32_t version;
    const char* suffix;
    size_t end;
  };
  // The first format stops 7 bytes short (the 4-byte length plus "sfx") and leaves the suffix
  // empty; the second reads it.
  for (const Case c :
       {Case{0x0300002A, "", bytes.size() - 7}, Case{0x0300002B, "sfx", bytes.size()}}) {
    SCOPED_TRACE(c.version);
    TPLSaveStream stream(c.version);
    stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    auto loaded = NewEntry<TSentFromEntry>();
    loaded->LoadFromStream(stream);
    EXPECT_EQ(loaded->EntryName(), "x");
    EXPECT_EQ(loaded->SuffixName(), c.suffix);
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(c.end));
  }
}

TEST(TDummyIDEntry, DrawsNoId) {
  // Creating a dummy entry draws no ID from the global holder, so the next ordinary entry gets
  // before + 1.
  const int32_t before = GlobalIDHolder().GetPosID();
  auto key = NewEntry<TDummyIDEntry>(42);
  EXPECT_EQ(key->ID(), 42);
  EXPECT_EQ(key->Id(), 42);
  EXPECT_EQ(key->RecordNumber(), -1);
  auto next = NewEntry<TOSDataEntry>();
  EXPECT_EQ(next->ID(), before + 1);
  key->SetId(7);
  EXPECT_EQ(key->ID(), 7);

  // As a look-up key in a list sorted by id.
  TListOfEntries list;
  auto a = NewEntry<TDummyIDEntry>(3);
  auto b = NewEntry<TDummyIDEntry>(9);
  list.Add(a.get());
  list.Add(b.get());
  EXPECT_EQ(list.FindEntryBySortedID(9), b.get());
}

}  // namespace
}  // namespace ds
