/*
 * Tests the data-entry base class through TValueEntry. It covers construction defaults,
 * update-state marking, lazily made metadata, child lists, drivers and encryption, and record
 * serialisation across format versions. It also covers owned data, time zones, date bias, copying,
 * the text description, tree levels and the entry comparison orders. Two driver classes, one
 * reporting encrypted content, serve as file-type drivers, and a stream class with a factory
 * function lets the second constructor create the entry's data object from a descriptor. The last
 * test checks both comparison functions against a model that sorts each entry by its path of
 * sibling keys from the root.
 */
#include "entries/data/DataEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "entries/data/EntryExtensions.h"
#include "entries/data/ListOfEntries.h"
#include "entries/metadata/MetaData.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/text/Collation.h"
#include "tests/entries/data/DataEntryTesting.h"

namespace ds {
namespace {

using testing_entries::Entry;
using testing_entries::TValueEntry;

// A driver class whose content is encrypted, and one derived from it.
class TEncryptedDriver : public TFileDriverBase {
 public:
  // Only the Encrypted flag is set. Giving an entry this driver makes IsEncrypted true.
  static TDriverInformation Details() {
    TDriverInformation info;
    info.Encrypted = true;
    return info;
  }
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TEncryptedDriver>(
        "Test.TEncryptedDriver", "TEncryptedDriver", &TFileDriverBase::StaticClass());
    return info;
  }
};
// Defines no Details of its own, so an entry with this driver reports no encryption.
class TPlainDriver : public TFileDriverBase {
 public:
  static const FileDriverClassInfo& StaticClass() {
    static const FileDriverClassInfo info = MakeFileDriverClassInfo<TPlainDriver>(
        "Test.TPlainDriver", "TPlainDriver", &TFileDriverBase::StaticClass());
    return info;
  }
};

TEST(TDataEntry, NewEntryStoresItsDefaultsThroughTheMostDerivedWriters) {
  auto entry = NewEntry<TValueEntry>();
  EXPECT_EQ(entry->UpdateState(), TUpdateFlags{ufNew});
  // ufNew alone is bit 0x0001; the merging test compares raw words on that basis.
  EXPECT_EQ(entry->UpdateState().Bits(), 0x0001);
  EXPECT_EQ(entry->FRecordNumber, -1);  // stored in the derived field
  EXPECT_EQ(entry->FAttributes, 0);
  // Exactly one write shows the default went through the overriding setter during NewEntry.
  EXPECT_EQ(entry->FAttributeWrites, 1);
  EXPECT_EQ(entry->ImageIndex(), -1);
  EXPECT_FALSE(entry->HasChildren());
  EXPECT_EQ(entry->ChildrenCount(), 0);
  EXPECT_EQ(entry->Children(), nullptr);
  // MetaData(false) only reports the list; it does not create one.
  EXPECT_EQ(entry->MetaData(false), nullptr);
  EXPECT_EQ(entry->DataLocation(), -1);
  EXPECT_GT(entry->ID(), 0);

  // Creating the list marks ufModMetaData in the update state, and later calls return the same
  // list.
  TMetaDataList* metadata = entry->MetaData(true);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->OwnerDE(), entry.get());
  EXPECT_EQ(entry->MetaData(true), metadata);
  EXPECT_EQ(entry->MetaData(false), metadata);
  EXPECT_EQ(entry->UpdateState(), (TUpdateFlags{ufNew, ufModMetaData}));
}

// A stream class that can be made from its descriptor.
class TMadeStream : public TMemoryStream {
 public:
  // The fourth member is a factory function, which lets the entry build this stream from its
  // descriptor.
  static const ClassInfo& StaticClass() {
    static const ClassInfo info{
        "Test.TMadeStream", "TMadeStream", &TMemoryStream::StaticClass(),
        []() -> std::unique_ptr<TObject> { return std::make_unique<TMadeStream>(); }};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

TEST(TDataEntry, ParentAndDataClassOfTheSecondConstructor) {
  auto parent = Entry("parent");
  auto entry = std::make_unique<TValueEntry>();
  // The second constructor's path: it sets the parent and the defaults, and creates RawData from
  // the class when that class is a stream class.
  entry->InitWithParent(parent.get(), &TMadeStream::StaticClass());
  EXPECT_EQ(entry->Parent(), parent.get());
  EXPECT_EQ(entry->FRecordNumber, -1);
  EXPECT_NE(dynamic_cast<TMadeStream*>(entry->RawData()), nullptr);  // freed with the entry

  auto plain = std::make_unique<TValueEntry>();
  plain->InitWithParent(nullptr, &TDataEntry::StaticClass());  // not a stream class
  EXPECT_EQ(plain->RawData(), nullptr);
}

TEST(TDataEntry, UpdateStateMerging) {
  struct Case {
    const char* name;
    std::function<void(TValueEntry&)> steps;
    uint16_t expected;
  };
  // Each case starts from a fresh entry in state 0x0001 and compares the final raw word. Unchanged
  // flags still mark, while an unchanged status marks nothing. Once ufDeleted is set, neither
  // setters nor SetUpdateState change the word.
  const Case cases[] = {
      {"status twice",
       [](TValueEntry& e) {
         e.SetStatus({dstFolder});
         e.SetStatus({dstFolder});
       },
       0x0011},
      {"status, flags, metadata",
       [](TValueEntry& e) {
         e.SetStatus({dstFolder});
         e.SetFlags({Flag2});
         e.MetaData(true);
       },
       0x0003},
      {"a partial flag after ufModified",
       [](TValueEntry& e) {
         e.SetUpdateState({ufNew, ufModified});
         e.SetFlags({});
       },
       0x0003},
      {"unchanged flags still mark", [](TValueEntry& e) { e.SetFlags(e.Flags()); }, 0x0009},
      {"unchanged status marks nothing", [](TValueEntry& e) { e.SetStatus(e.Status()); }, 0x0001},
      {"deleted freezes",
       [](TValueEntry& e) {
         e.SetUpdateState({ufDeleted});
         e.SetStatus({dstFolder});
         e.SetFlags({Flag1});
         e.SetUpdateState({ufNew});
       },
       0x0020},
      {"clearing the driver marks the status",
       [](TValueEntry& e) {
         // Clearing the driver counts as a status change: the result equals the status-twice case.
         e.TBaseEntry::SetStatus({dstDeterminedType});
         e.ClearFileTypeDriver();
       },
       0x0011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = NewEntry<TValueEntry>();
    c.steps(*entry);
    EXPECT_EQ(entry->UpdateState().Bits(), c.expected);
  }
}

TEST(TDataEntry, MetadataListTellsItsOwnerOfChanges) {
  auto entry = NewEntry<TValueEntry>();
  TMetaDataList* metadata = entry->MetaData(true);
  entry->SetUpdateState({ufNew});
  metadata->SetState(mstChanged);  // ignored while the list is being filled
  EXPECT_EQ(metadata->State(), mstAdded);
  EXPECT_EQ(entry->UpdateState(), TUpdateFlags{ufNew});
  // Moving to mstLoaded marks nothing. Only a later mstChanged reaches the owner, as
  // ufModMetaData.
  metadata->SetState(mstLoaded);
  EXPECT_EQ(entry->UpdateState(), TUpdateFlags{ufNew});
  metadata->SetState(mstChanged);
  EXPECT_EQ(entry->UpdateState(), (TUpdateFlags{ufNew, ufModMetaData}));

  // The metadata's case-noted flag is what IsBookmarked reports.
  metadata->SetFlags({mftCaseNoted});
  EXPECT_TRUE(entry->IsBookmarked());
}

TEST(TDataEntry, MetadataListIsMadeOnceByRacingThreads) {
  // Twenty rounds give the race several chances to show.
  for (int round = 0; round < 20; ++round) {
    auto entry = NewEntry<TValueEntry>();
    std::vector<TMetaDataList*> seen(8);
    {
      // The jthreads join when this block ends, so every slot in seen is filled before the checks
      // run.
      std::vector<std::jthread> threads;
      for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = entry->MetaData(true); });
      }
    }
    for (TMetaDataList* m : seen) ASSERT_EQ(m, seen[0]);
    // All threads got one list, and the state holds just ufNew and ufModMetaData.
    ASSERT_EQ(entry->UpdateState(), (TUpdateFlags{ufNew, ufModMetaData}));
  }
}

TEST(TDataEntry, ChildrenAreListedNotOwned) {
  auto parent = Entry("parent");
  auto a = Entry("a");
  auto b = Entry("b");
  // AddChild returns the new child's index and sets the child's parent.
  EXPECT_EQ(parent->AddChild(a.get()), 0);
  EXPECT_EQ(parent->AddChild(b.get()), 1);
  EXPECT_EQ(a->Parent(), parent.get());
  EXPECT_TRUE(parent->HasChildren());
  EXPECT_EQ(parent->ChildrenCount(), 2);

  // AddChildren appends without touching the members' parents.
  auto other = Entry("other");
  auto c = Entry("c");
  TListOfEntries list;
  list.Add(c.get());
  list.Add(a.get());
  other->AddChildren(&list);
  EXPECT_EQ(other->ChildrenCount(), 2);
  EXPECT_EQ(c->Parent(), nullptr);
  EXPECT_EQ(a->Parent(), parent.get());

  // A plain list gives only its data entries.
  TList<TObject*> plain;
  TMemoryStream not_an_entry;
  plain.Add(b.get());
  plain.Add(&not_an_entry);
  // Only b is added, because the TMemoryStream is skipped, so the count goes from 2 to 3.
  other->AddChildren(&plain);
  EXPECT_EQ(other->ChildrenCount(), 3);

  // A list appended to itself doubles once.
  other->AddChildren(other->Children());
  EXPECT_EQ(other->ChildrenCount(), 6);

  parent.reset();  // frees the list, not the children
  // Reading a child after its parent is gone shows the child is still alive.
  EXPECT_EQ(a->EntryName(), "a");
}

TEST(TDataEntry, ChildrenAddedFromManyThreads) {
  auto parent = Entry("parent");
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::unique_ptr<TValueEntry>> children;
  for (int i = 0; i < kThreads * kEach; ++i) children.push_back(Entry("c" + std::to_string(i)));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          parent->AddChild(children[static_cast<size_t>(t * kEach + i)].get());
          // Reads of the count interleave with other threads' adds.
          parent->ChildrenCount();
        }
      });
    }
  }
  // 8 threads times 500 children gives 4000, and none may be lost.
  EXPECT_EQ(parent->ChildrenCount(), kThreads * kEach);
  for (const auto& c : children) ASSERT_EQ(c->Parent(), parent.get());
}

TEST(TDataEntry, DriversAndEncryption) {
  auto entry = Entry("file.x");
  EXPECT_FALSE(entry->IsEncrypted());
  entry->SetFileTypeDriver(&TPlainDriver::StaticClass());
  EXPECT_FALSE(entry->IsEncrypted());
  entry->SetFileTypeDriver(&TEncryptedDriver::StaticClass());
  EXPECT_TRUE(entry->IsEncrypted());
  EXPECT_EQ(entry->BestFileDriver(), &TEncryptedDriver::StaticClass());

  // A fixed driver stays.
  entry->TBaseEntry::SetStatus({dstPLAssigned});
  entry->SetFileTypeDriver(&TPlainDriver::StaticClass());
  EXPECT_EQ(entry->FileTypeDriver(), &TEncryptedDriver::StaticClass());

  auto marked = Entry("m", {dstEncrypted});
  EXPECT_TRUE(marked->IsEncrypted());

  // Without a driver, the default driver of the extension.
  TExtensionList extensions;
  TEntryExtension* ext = extensions.Add("xyz");
  // The extension's driver class is used only when the entry has no driver of its own.
  ext->AddDriverClass(&TPlainDriver::StaticClass());
  auto named = Entry("a.xyz");
  named->FExtension = ext;
  EXPECT_EQ(named->BestFileDriver(), &TPlainDriver::StaticClass());
  // EntryNameExt includes the leading dot.
  EXPECT_EQ(named->EntryNameExt(), ".xyz");
  // With neither a driver nor an extension, BestFileDriver gives nullptr.
  EXPECT_EQ(Entry("none")->BestFileDriver(), nullptr);
}

TEST(TDataEntry, RecordOfTheCurrentFormat) {
  auto entry = NewEntry<TValueEntry>();
  entry->SetBatesID(3);
  entry->TBaseEntry::SetStatus({dstFolder});
  entry->SetIntactSize(0x0102030405060708);
  entry->SetFlags({Flag1, Flag8});
  struct Case {
    TUpdateFlags state;
    uint8_t word_low, word_high;
  };
  // The little-endian record is 21 bytes: a 4-byte id (3), a 4-byte status, the 8-byte intact size
  // low byte first, one flag byte, a 2-byte update-state word and two zero bytes. Across the cases
  // only the update-state word changes.
  for (const Case c : {Case{{ufNew, ufModified}, 0x01, 0x00}, Case{{ufNew, ufHidden}, 0x00, 0x08},
                       Case{{}, 0x01, 0x00}}) {
    entry->SetUpdateState(c.state);
    TPLSaveStream stream(kCurrentFrameworkVersion);
    entry->SaveToStream(stream);
    EXPECT_EQ(stream.Bytes(),
              (std::vector<uint8_t>{3, 0, 0, 0, 4, 0,    0,          0,           8, 7, 6,
                                    5, 4, 3, 2, 1, 0x81, c.word_low, c.word_high, 0, 0}));
  }
}

TEST(TDataEntry, RecordsOfEachFormatThreshold) {
  const std::vector<uint8_t> base = {9, 0, 0, 0, 0x02, 0, 0, 0x20};  // id 9, Deleted, Encrypted
  const std::vector<uint8_t> values = {0x10, 0, 0, 0, 0, 0, 0, 0, 0x04};  // intact 16, Flag3
  struct Case {
    uint32_t version;
    bool has_word;
  };
  // Versions up to 0x03000044 read a 17-byte record. From 0x03000045 on, a two-byte update-state
  // word and two reserved bytes follow, making 21 bytes.
  for (const Case c :
       {Case{0x0300001A, false}, Case{0x03000044, false}, Case{0x03000045, true},
        Case{0x03000046, true}, Case{0x03000047, true}, Case{kCurrentFrameworkVersion, true}}) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> bytes = base;
    bytes.insert(bytes.end(), values.begin(), values.end());
    if (c.has_word) bytes.insert(bytes.end(), {0x00, 0x08, 0xEE, 0xEE});  // ufHidden, reserved
    bytes.push_back(0x55);                                                // what follows the record
    TPLSaveStream stream(c.version);
    stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    auto entry = NewEntry<TValueEntry>();
    // The id stored in the record does not replace the entry's own ID.
    const int32_t id = entry->ID();
    entry->LoadFromStream(stream);
    EXPECT_EQ(entry->ID(), id);
    EXPECT_EQ(entry->Status(), (TDataStatuses{dstDeleted, dstEncrypted}));
    EXPECT_EQ(entry->IntactSize(), 16);
    EXPECT_EQ(entry->Flags(), TEntryFlags{Flag3});
    // The stored ufHidden joins the ufNew that a fresh entry already has.
    EXPECT_EQ(entry->UpdateState(),
              (c.has_word ? TUpdateFlags{ufNew, ufHidden} : TUpdateFlags{ufNew}));
    // The reader stops just before the trailing 0x55 byte, so the reserved bytes are consumed too.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(bytes.size()) - 1);
  }
}

TEST(TDataEntry, ShortRecordsAreRefused) {
  for (const uint32_t version : {0x03000044u, kCurrentFrameworkVersion}) {
    // The whole record is 17 bytes in the older layout and 21 in the current one. Every shorter
    // size tried, down to 8, must raise EStreamError.
    const size_t whole = version == kCurrentFrameworkVersion ? 21 : 17;
    for (const size_t size : {size_t{8}, size_t{16}, whole - 1}) {
      SCOPED_TRACE(testing::Message() << version << " " << size);
      TPLSaveStream stream(version);
      const std::vector<uint8_t> bytes(size, 0);
      stream.WriteBuffer(bytes.data(), static_cast<int32_t>(size));
      stream.SetPosition(0);
      auto entry = NewEntry<TValueEntry>();
      EXPECT_THROW(entry->LoadFromStream(stream), EStreamError);
    }
  }
}

TEST(TDataEntry, OwnedDataIsFreedWithTheEntry) {
  struct TWatched : TObject {
    bool* freed;
    explicit TWatched(bool* f) : freed(f) {}
    ~TWatched() override { *freed = true; }
  };
  class TDataHolder : public TValueEntry {
   public:
    using TBaseEntry::SetRawData;
  };
  for (const bool shared : {false, true}) {
    bool freed = false;
    auto data = std::make_unique<TWatched>(&freed);
    {
      auto entry = NewEntry<TDataHolder>();
      // With dstUsesOtherData the data belongs elsewhere, so destroying the entry leaves it alone.
      if (shared) entry->TBaseEntry::SetStatus({dstUsesOtherData});
      entry->SetRawData(data.get());
    }
    EXPECT_EQ(freed, !shared);
    if (!shared) (void)data.release();  // the entry freed it
  }
}

TEST(TDataEntry, TimeZonesOfTheTree) {
  TPLTimeZone device_zone, reserved_zone, unnamed_zone;
  device_zone.TimeZoneName = "W. Europe Standard Time";
  // A zone named kZoneNameUnknown counts as reserved: it can be the closest zone but not the top
  // one.
  reserved_zone.TimeZoneName = std::string(kZoneNameUnknown);
  auto device = Entry("device");
  auto partition = Entry("partition", {}, device.get());
  auto folder = Entry("folder", {}, partition.get());
  auto file = Entry("file", {}, folder.get());
  device->FZone = &device_zone;
  partition->FZone = &reserved_zone;
  folder->FZone = &unnamed_zone;

  PPLTimeZone top = nullptr, closest = nullptr;
  file->GetTZoneBounds(top, closest);
  EXPECT_EQ(closest, &reserved_zone);             // the nearest named zone
  EXPECT_EQ(top, &device_zone);                   // the highest that is not reserved
  EXPECT_EQ(folder->ClosestTZ(), &unnamed_zone);  // its own, even unnamed
  // Only the device, which owns the top zone, counts as top.
  EXPECT_TRUE(device->IsTopTZ());
  EXPECT_FALSE(partition->IsTopTZ());
  EXPECT_FALSE(file->IsTopTZ());

  device->FZone = nullptr;
  file->GetTZoneBounds(top, closest);
  EXPECT_EQ(closest, &reserved_zone);
  EXPECT_EQ(top, &reserved_zone);  // none unreserved: the closest
}

TEST(TDataEntry, ConvertDateTimeAddsTheInheritedBias) {
  class TBiasedEntry : public TValueEntry {
   public:
    int32_t FBias = 0;
    int32_t BIASTime() const override { return FBias; }
  };
  auto root = NewEntry<TBiasedEntry>();
  auto child = Entry("child", {}, root.get());
  // TDateTime counts days, so the 3600-second bias later adds 1/24 of a day.
  const TDateTime t = 45000.25;
  EXPECT_EQ(child->ConvertDateTime(t, false), t);
  root->FBias = 3600;
  // The child has no bias of its own and takes the root's.
  EXPECT_EQ(child->BIASTime(), 3600);
  EXPECT_DOUBLE_EQ(child->ConvertDateTime(t, true), t + 1.0 / 24);
}

TEST(TDataEntry, ClearCopyAndIdentical) {
  auto parent = Entry("p");
  auto source = Entry("source.txt", {dstDeleted}, parent.get());
  source->FAttributes = 0x20;
  source->FCreated = 100.5;
  source->FLogicalSize = 4096;
  source->FRecordNumber = 12;
  source->SetFileTypeDriver(&TPlainDriver::StaticClass());
  auto child = Entry("kid");
  source->AddChild(child.get());

  auto copy = NewEntry<TValueEntry>();
  EXPECT_FALSE(copy->Identical(source.get()));
  // The copy takes the values, the driver and the parent, and reports the source's one child. That
  // child still names the source as its parent.
  copy->CopyOnlyValues(source.get());
  EXPECT_TRUE(copy->Identical(source.get()));
  EXPECT_EQ(copy->FileTypeDriver(), &TPlainDriver::StaticClass());
  EXPECT_EQ(copy->Parent(), parent.get());
  EXPECT_EQ(copy->ChildrenCount(), 1);
  EXPECT_EQ(child->Parent(), source.get());
  // Changing one date breaks Identical, so dates take part in the comparison.
  copy->FModified = 1;
  EXPECT_FALSE(copy->Identical(source.get()));
  // A null source is accepted.
  copy->CopyOnlyValues(nullptr);

  // Clear resets to constructed defaults: -1 for the record number and both locations, and an
  // empty name and status. It also drops the driver, parent and children while leaving the child's
  // parent untouched.
  copy->Clear();
  EXPECT_EQ(copy->EntryName(), "");
  EXPECT_EQ(copy->Status(), TDataStatuses{});
  EXPECT_EQ(copy->FileTypeDriver(), nullptr);
  EXPECT_EQ(copy->RecordNumber(), -1);
  EXPECT_EQ(copy->ParentLocation(), -1);
  EXPECT_EQ(copy->RecordLocation(), -1);
  EXPECT_EQ(copy->LogicalSize(), 0);
  EXPECT_EQ(copy->Created(), 0);
  EXPECT_EQ(copy->Parent(), nullptr);
  EXPECT_EQ(copy->ChildrenCount(), 0);
  EXPECT_EQ(child->Parent(), source.get());
}

TEST(TDataEntry, DescriptionPieces) {
  auto parent = Entry("Parent");
  auto entry = Entry("name.txt", {dstFolder, dstDevice}, parent.get());
  entry->FRecordNumber = 0x12345;
  entry->SetFileTypeDriver(&TPlainDriver::StaticClass());
  const std::string text = entry->ToString();
  size_t at = 0;
  // Each piece is searched from where the last one was found, so their order in the text is
  // checked too. 0x12345 is 74565, and its low 16 bits are 0x2345, which is 9029.
  for (const char* piece :
       {"Address=", ",EntryName=name.txt:", ",Has FileTypeDriver", ",Status=[Folder,Device]",
        ",Attributes=0",
        ",Accessed=", ",Modified Record=", ",Modified=", ",Created=", ",LogicalSize=0",
        ",PhysicalSize=0", ",IntactSize=0", ",RecordLocation=0", ",ParentLocation=0",
        ",RecordNumber=74565And $FFFF =9029", ",ParentEntry=Parent:", ",Child Count=0"}) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in " << text;
    at = found;
  }
}

TEST(TDataEntry, LevelsAndAncestors) {
  std::vector<std::unique_ptr<TValueEntry>> chain;
  chain.push_back(Entry("root"));
  for (int i = 1; i <= 300; ++i) chain.push_back(Entry("n", {}, chain.back().get()));
  EXPECT_EQ(chain[0]->DirLevel(), 0);
  EXPECT_EQ(chain[10]->DirLevel(), 10);
  // DirLevel stops counting at 256, so the entry 300 levels down reports 256.
  EXPECT_EQ(chain[300]->DirLevel(), 256);
  EXPECT_TRUE(chain[300]->IsParent(chain[0].get()));
  EXPECT_FALSE(chain[0]->IsParent(chain[300].get()));
  // An entry is not its own parent.
  EXPECT_FALSE(chain[5]->IsParent(chain[5].get()));
  EXPECT_FALSE(chain[300]->InExpanded());
  chain[1]->TBaseEntry::SetStatus({dstExpanded});
  // InExpanded looks only at ancestors, so the expanded entry itself is not inside an expanded
  // entry.
  EXPECT_TRUE(chain[300]->InExpanded());
  EXPECT_FALSE(chain[1]->InExpanded());
  // Below 256 levels the orders still tell the deeper entries apart.
  auto sibling = Entry("m", {}, chain[299].get());
  EXPECT_EQ(CompareEntriesByName(chain[300].get(), sibling.get()), 1);  // "N" after "M"
  EXPECT_EQ(CompareEntriesByName(sibling.get(), chain[300].get()), -1);
  EXPECT_GT(CompareEntriesByName(sibling.get(), chain[299].get()), 0);
}

// ---- Entry orders -----------------------------------------------------------------------

TEST(EntryOrders, TreeAndSiblingRules) {
  auto root = Entry("root", {dstFolder});
  auto a = Entry("Alpha", {dstFolder}, root.get());
  auto a_low = Entry("alpha", {}, root.get());
  auto child = Entry("child", {}, a.get());
  auto grandchild = Entry("grand", {}, child.get());
  auto b = Entry("beta", {}, root.get());

  EXPECT_EQ(CompareEntriesByName(a.get(), a.get()), 0);
  EXPECT_EQ(CompareEntriesByName(nullptr, nullptr), 0);
  EXPECT_LT(CompareEntriesByName(nullptr, a.get()), 0);
  EXPECT_GT(CompareEntriesByName(a.get(), nullptr), 0);
  EXPECT_LT(CompareEntriesByName(a.get(), child.get()), 0);  // parent first
  EXPECT_GT(CompareEntriesByName(child.get(), a.get()), 0);
  EXPECT_LT(CompareEntriesByName(a.get(), grandchild.get()), 0);
  EXPECT_LT(CompareEntriesByName(grandchild.get(), b.get()), 0);  // by their ancestors

  // Names that differ only in case: by id, with magnitude 10000.
  const int32_t by_case = CompareEntriesByName(a.get(), a_low.get());
  EXPECT_EQ(by_case, a->ID() < a_low->ID() ? -10000 : 10000);
  EXPECT_EQ(CompareEntriesByName(a_low.get(), a.get()), -by_case);
  EXPECT_EQ(CompareEntriesByID(a.get(), a_low.get()), a->ID() < a_low->ID() ? -1 : 1);
  EXPECT_EQ(std::abs(CompareEntriesByName(a.get(), b.get())), 1);  // the hashes decide

  // Folders first: a folder and a file sharing their first four upper-cased bytes.
  auto folder = Entry("DATA_folder", {dstFolder}, root.get());
  auto file = Entry("data.bin", {}, root.get());
  auto expanded = Entry("Data.zip", {dstFolder, dstExpanded}, root.get());
  EXPECT_LT(CompareEntriesFoldersFirst(folder.get(), file.get()), 0);
  EXPECT_LT(CompareEntriesFoldersFirst(folder.get(), expanded.get()), 0);
  EXPECT_LT(CompareEntriesFoldersFirst(expanded.get(), file.get()), 0);
  EXPECT_GT(CompareEntriesByName(folder.get(), file.get()), 0);  // by name: "data_" > "data."

  // A numeric hash sorts first among siblings.
  auto numbered = Entry("zzz", {dstNumericHash}, root.get());
  // The largest 32-bit hash still sorts before the folder, because the numeric-hash status
  // outranks it.
  numbered->FHash = 0x7FFFFFFF;
  EXPECT_LT(CompareEntriesFoldersFirst(numbered.get(), folder.get()), 0);
  EXPECT_GT(CompareEntriesFoldersFirst(folder.get(), numbered.get()), 0);
}

// A model of the orders: the path of sibling keys from the root, an ancestor's path being a
// prefix of its descendants'.
struct ModelKey {
  int64_t hash;
  int32_t rank;
  std::string folded;
  int32_t id;
};

TEST(EntryOrders, RandomTreesSortLikeTheModel) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 random(77);
  // The names include case pairs, shared prefixes, extensions, digits and a non-ASCII letter, so
  // ties on name and on case both occur.
  const std::vector<std::string> names = {"a",     "A",  "ab", "aB",   "Ab",   "abc", "b",  "B.txt",
                                          "b.txt", "_x", "z",  "Zeta", "zeta", "1",   "10", "ä"};
  for (int round = 0; round < 30; ++round) {
    std::vector<std::unique_ptr<TValueEntry>> entries;
    entries.push_back(Entry("root", {dstFolder}));
    for (int i = 0; i < 120; ++i) {
      TValueEntry* parent = entries[random() % entries.size()].get();
      TDataStatuses status;
      if (random() % 3 == 0) status.Include(dstFolder);
      if (random() % 7 == 0) status.Include(dstExpanded);
      entries.push_back(Entry(names[random() % names.size()], status, parent));
    }
    // An entry's model key is its root-to-entry path of (hash, rank, folded name, id) tuples.
    // Comparing paths lexicographically puts each ancestor, being a prefix, before its
    // descendants.
    auto path_of = [](const TValueEntry* e, bool folders_first) {
      std::vector<std::tuple<int64_t, int32_t, std::string, int32_t>> path;
      for (const TValueEntry* x = e; x != nullptr; x = static_cast<TValueEntry*>(x->DataParent())) {
        // For folders first, expanded entries rank -1, other folders -2 and files 0, and the
        // expanded check comes first. So a folder that is also expanded ranks -1; by name every
        // rank is 0.
        const int32_t rank = !folders_first                      ? 0
                             : x->Status().Contains(dstExpanded) ? -1
                             : x->Status().Contains(dstFolder)   ? -2
                                                                 : 0;
        path.emplace_back(x->EntryNameHash(), rank, FoldCase(x->EntryName()), x->ID());
      }
      std::reverse(path.begin(), path.end());
      return path;
    };
    for (const bool folders_first : {false, true}) {
      std::vector<TValueEntry*> sorted;
      for (auto& e : entries) sorted.push_back(e.get());
      auto compare = folders_first ? CompareEntriesFoldersFirst : CompareEntriesByName;
      std::sort(sorted.begin(), sorted.end(),
                [&](TValueEntry* x, TValueEntry* y) { return compare(x, y) < 0; });
      std::vector<TValueEntry*> model = sorted;
      std::sort(model.begin(), model.end(), [&](TValueEntry* x, TValueEntry* y) {
        return path_of(x, folders_first) < path_of(y, folders_first);
      });
      ASSERT_EQ(sorted, model) << "round " << round;
      // Neighbours must compare strictly in both directions, so no two distinct entries compare
      // equal and the order stays antisymmetric.
      for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        ASSERT_LT(compare(sorted[i], sorted[i + 1]), 0);
        ASSERT_GT(compare(sorted[i + 1], sorted[i]), 0);
      }
    }
  }
}

}  // namespace
}  // namespace ds
