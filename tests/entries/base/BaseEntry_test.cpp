/*
 * Tests entries: the id counters, how entries draw ids on creation, status text, the eight-byte
 * save record, and the path, hash and name texts an entry builds by walking its parent chain.
 * TTestNamedEntry answers name, extension and hash from plain fields, and Named builds trees of
 * them with a chosen status and parent. TGivenIDEntry fixes the id instead of drawing one. Ids
 * come from one global holder shared by every test in the process. Tests therefore compare ids
 * with one another, and only the death test, run in a fresh process, checks absolute values.
 */
#include "entries/base/BaseEntry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// An entry with a name, an extension and a name hash, as named entries have them.
class TTestNamedEntry : public TBaseEntry {
 public:
  std::string FName;
  std::string FExt;
  int64_t FHash = 0;
  std::string EntryName() const override { return FName; }
  std::string EntryNameExt() const override { return FExt; }
  int64_t EntryNameHash() const override { return FHash; }
};

// Created through NewEntry, so the entry draws an id. The default empty status and null parent
// give a root with no flags.
std::unique_ptr<TTestNamedEntry> Named(std::string name, TDataStatuses status = {},
                                       TBaseEntry* parent = nullptr) {
  auto e = NewEntry<TTestNamedEntry>();
  e->FName = std::move(name);
  e->SetStatus(status);
  e->SetParent(parent);
  return e;
}

// An entry whose id is given, not drawn: NewID answers the stored id.
class TGivenIDEntry : public TBaseEntry {
 public:
  explicit TGivenIDEntry(int32_t id) : FGivenID(id) {}
  // The test MostDerivedNewIdDecidesTheId shows that NewEntry takes the id from this override and
  // leaves the global counter where it was.
  int32_t NewID() override { return FGivenID; }

 private:
  int32_t FGivenID;
};

TEST(TIDHolder, CountsUpAndDownFromItsStart) {
  // A fresh holder hands out positive ids from 1 and negative ids from -10. GetPosID and GetNegID
  // return the last id drawn. After ResetAll both counters restart at zero, so the negative side
  // begins at -1. ResetPosID(41) makes the next positive id 42.
  TIDHolder ids;
  EXPECT_EQ(ids.NewPosID(), 1);
  EXPECT_EQ(ids.NewPosID(), 2);
  EXPECT_EQ(ids.NewNegID(), -10);
  EXPECT_EQ(ids.NewNegID(), -11);
  EXPECT_EQ(ids.GetPosID(), 2);
  EXPECT_EQ(ids.GetNegID(), -11);
  ids.ResetAll();
  EXPECT_EQ(ids.NewNegID(), -1);
  EXPECT_EQ(ids.NewPosID(), 1);
  ids.ResetPosID(41);
  ids.ResetNegID(-41);
  EXPECT_EQ(ids.NewPosID(), 42);
  EXPECT_EQ(ids.NewNegID(), -42);
}

TEST(TIDHolder, IdsFromManyThreadsAreAllDifferent) {
  TIDHolder ids;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<int32_t>> drawn(kThreads);
  {
    // The jthreads join when this block closes, so drawn is complete before it is read. Each
    // thread appends only to its own vector.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          drawn[t].push_back(t % 2 == 0 ? ids.NewPosID() : ids.NewNegID());
        }
      });
    }
  }
  std::set<int32_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
  // Even threads draw positive ids and odd threads negative ones: 4 x 20000 = 80000 each way. The
  // positive counter ends at 80000 and the negative at -9 - 80000 = -80009.
  EXPECT_EQ(ids.GetPosID(), kThreads / 2 * kEach);
  EXPECT_EQ(ids.GetNegID(), -9 - kThreads / 2 * kEach);
}

TEST(TBaseEntry, EachEntryDrawsTheNextId) {
  // The global holder has already been drawn from by earlier tests, so only the step of one
  // between consecutive entries is checked.
  auto first = NewEntry<TBaseEntry>();
  auto second = NewEntry<TBaseEntry>();
  EXPECT_GT(first->ID(), 0);
  EXPECT_EQ(second->ID(), first->ID() + 1);
  EXPECT_EQ(GlobalIDHolder().GetPosID(), second->ID());

  // Made through the class descriptor, an entry has drawn its id too.
  std::unique_ptr<TObject> made = TBaseEntry::StaticClass().create();
  auto* third = dynamic_cast<TBaseEntry*>(made.get());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->ID(), second->ID() + 1);
}

// A fresh process: its first entry gets id 1, the next 2.
TEST(TBaseEntryDeathTest, FirstEntriesOfAProcess) {
  // The threadsafe style runs the child by re-executing the test binary, so the global holder
  // starts fresh there even though other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok;
        {
          auto first = NewEntry<TBaseEntry>();
          auto second = NewEntry<TBaseEntry>();
          ok = first->ID() == 1 && second->ID() == 2;
        }
        // Without static destructors: the module threads started for every test process
        // (the broadcast timer) are still running.
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TBaseEntry, MostDerivedNewIdDecidesTheId) {
  const int32_t before = GlobalIDHolder().GetPosID();
  auto given = NewEntry<TGivenIDEntry>(42);
  EXPECT_EQ(given->ID(), 42);
  EXPECT_EQ(GlobalIDHolder().GetPosID(), before);  // nothing drawn
  auto next = NewEntry<TBaseEntry>();
  EXPECT_EQ(next->ID(), before + 1);
  // SetBatesID replaces the id the entry drew.
  next->SetBatesID(7);
  EXPECT_EQ(next->ID(), 7);
}

TEST(TBaseEntry, StatusText) {
  struct Case {
    TDataStatuses statuses;
    const char* text;
  };
  // Only named flags appear, in bit order whatever the argument order. dstTempStatusFlag,
  // dstExcludefromFreeSpace and dstUsesOtherData have no text. An empty set yields an empty
  // string, but a set of only unnamed flags yields "[]". With all 32 bits set, 29 names are
  // printed.
  const Case cases[] = {
      {{}, ""},
      {{dstFolder, dstDevice}, "[Folder,Device]"},
      {{dstTempStatusFlag, dstDevice}, "[Device]"},
      {{dstTempStatusFlag, dstExcludefromFreeSpace, dstUsesOtherData}, "[]"},
      {{dstOverwritten, dstFSAllocated, dstFile_FolderSearch},
       "[FSAllocated,File_FolderSearch,Overwritten]"},
      {TDataStatuses::FromBits(0xFFFFFFFF),
       "[FSAllocated,Deleted,Folder,LostFile,Container,FSFile,PLAssigned,Moved,Corrupt,Forensic,"
       "SymbolicLink,Checked,CheckedMixed,File_FolderSearch,Fragmented,SystemFile,Device,"
       "DeterminedType,Partition,FreeSpace,NumericHash,UserCreated,Expanded,Duplicate,Shadow,"
       "Excluded,Encrypted,Indexed,Overwritten]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TBaseEntry::GetStatusStr(c.statuses), c.text);
  }
}

TEST(TBaseEntry, RecordIsIdAndStatusWithoutTheCheckBits) {
  auto entry = NewEntry<TBaseEntry>();
  entry->SetBatesID(0x01020304);
  entry->SetStatus({dstFolder, dstChecked, dstCheckedMixed, dstDevice, dstOverwritten});
  TPLSaveStream stream(kCurrentFrameworkVersion);
  entry->SaveToStream(stream);
  // The record is the id's four bytes, lowest first (0x01020304 gives 04 03 02 01), then four
  // bytes of status. dstChecked and dstCheckedMixed are left out of these bytes.
  EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x04, 0x00, 0x02, 0x80}));
  EXPECT_EQ(entry->Status(), (TDataStatuses{dstFolder, dstChecked, dstCheckedMixed, dstDevice,
                                            dstOverwritten}));  // saving changes nothing

  // Loading keeps the id the entry drew and takes the status as stored.
  TPLSaveStream saved(kCurrentFrameworkVersion);
  auto deleted = NewEntry<TBaseEntry>();
  deleted->SetStatus({dstChecked, dstDeleted});
  deleted->SaveToStream(saved);
  saved.SetPosition(0);
  auto loaded = NewEntry<TBaseEntry>();
  const int32_t own_id = loaded->ID();
  loaded->LoadFromStream(saved);
  // The check bit was never written, so only dstDeleted comes back. The id is not taken from the
  // stream, and exactly 8 bytes are read.
  EXPECT_EQ(loaded->Status(), TDataStatuses{dstDeleted});
  EXPECT_EQ(loaded->ID(), own_id);
  EXPECT_EQ(saved.Position(), 8);
}

TEST(TBaseEntry, ShortRecordIsRefusedAndChangesNothing) {
  // Sizes 0, 4 and 7 all fall short of the 8-byte record. Each must throw EStreamError without
  // touching the status or moving the stream position.
  for (const size_t size : {size_t{0}, size_t{4}, size_t{7}}) {
    SCOPED_TRACE(size);
    TMemoryStream stream(std::vector<uint8_t>(size, 0xFF));
    auto entry = NewEntry<TBaseEntry>();
    entry->SetStatus({dstFolder});
    EXPECT_THROW(entry->LoadFromStream(stream), EStreamError);
    EXPECT_EQ(entry->Status(), TDataStatuses{dstFolder});
    EXPECT_EQ(stream.Position(), 0);
  }
}

TEST(TBaseEntry, PathTexts) {
  // root > folder A > file B > entry
  auto root = Named("Root", {dstFolder, dstDevice});
  auto a = Named("A", {dstFolder}, root.get());
  auto b = Named("B", {}, a.get());
  auto entry = Named("entry.txt", {}, b.get());
  // Directory lists only folder ancestors, so the plain entry B is skipped, and the root's name
  // does not appear. A parentless entry has ParentID -1.
  EXPECT_EQ(entry->Directory(), "A\\");
  EXPECT_EQ(entry->FullPathName(), "A\\entry.txt");
  EXPECT_EQ(a->Directory(), "");
  EXPECT_EQ(a->FullPathName(), "A");
  EXPECT_EQ(root->ParentID(), -1);
  EXPECT_EQ(entry->ParentID(), b->ID());
  EXPECT_EQ(entry->ParentFolder(), "B");
  EXPECT_EQ(root->ParentFolder(), "");

  // A folder name that ends in a backslash gets no second one.
  auto c = Named("C\\", {dstFolder}, a.get());
  auto d = Named("d", {}, c.get());
  EXPECT_EQ(d->Directory(), "A\\C\\");

  // The path below the nearest device or partition.
  auto part = Named("Partition 1", {dstFolder, dstPartition}, root.get());
  auto x = Named("X", {dstFolder}, part.get());
  auto y = Named("Y", {dstFolder}, x.get());
  auto file = Named("f", {}, y.get());
  // DirectoryUnderDevice starts below the nearest partition or device ancestor. Unlike Directory,
  // it includes the non-folder B. A folder directly under the partition gets an empty text.
  EXPECT_EQ(file->DirectoryUnderDevice(), "X\\Y\\");
  EXPECT_EQ(x->DirectoryUnderDevice(), "");
  EXPECT_EQ(entry->DirectoryUnderDevice(), "A\\B\\");
  EXPECT_EQ(root->DirectoryUnderDevice(), "");
}

TEST(TBaseEntry, DirectoryHashIsTheTopmostFolderNotAPartition) {
  auto root = Named("Root", {dstDevice});
  auto part = Named("P", {dstFolder, dstPartition}, root.get());
  part->FHash = 111;
  auto top = Named("Top", {dstFolder}, part.get());
  top->FHash = 0x1'2345'6789;  // the low 32 bits count
  auto below = Named("Below", {dstFolder}, top.get());
  below->FHash = 333;
  auto file = Named("file", {}, below.get());
  file->FHash = 444;
  // The hash is the low 32 bits of the topmost folder that is not a partition. The partition and
  // the device above it give 0, and every entry from Top down gives Top's 0x23456789.
  EXPECT_EQ(part->DirectoryHash(), 0u);
  EXPECT_EQ(top->DirectoryHash(), 0x23456789u);
  EXPECT_EQ(below->DirectoryHash(), 0x23456789u);
  EXPECT_EQ(file->DirectoryHash(), 0x23456789u);
  EXPECT_EQ(root->DirectoryHash(), 0u);
}

TEST(TBaseEntry, SaveNamesAndSaveDirectories) {
  auto root = Named("Root", {dstFolder});
  auto folder = Named(" a:b ", {dstFolder}, root.get());
  auto archive = Named("x.zip", {dstFolder, dstExpanded}, folder.get());
  auto file = Named("c*d.", {}, archive.get());
  auto gone = Named("old.txt", {dstDeleted}, archive.get());
  // ':' and '*', leading and trailing spaces, and a trailing dot each become '_'. A deleted entry
  // gets " (Deleted)" appended.
  EXPECT_EQ(file->SaveName(), "c_d_");
  EXPECT_EQ(gone->SaveName(), "old.txt (Deleted)");
  EXPECT_EQ(folder->SaveName(), "_a_b_");
  EXPECT_EQ(root->SaveDirectory(), "Root\\");
  EXPECT_EQ(folder->SaveDirectory(), "Root\\_a_b_\\");
  // SaveDirectory starts at the root. It ends with the entry itself when the entry is a folder, or
  // with its parent otherwise. An expanded folder is marked " [Expanded]".
  EXPECT_EQ(archive->SaveDirectory(), "Root\\_a_b_\\x.zip [Expanded]\\");
  EXPECT_EQ(file->SaveDirectory(), "Root\\_a_b_\\x.zip [Expanded]\\");
  EXPECT_EQ(file->DataName(), "c_d_");

  // At most 254 characters, counted in UTF-16 units.
  auto long_name = Named(std::string(300, 'n'));
  EXPECT_EQ(long_name->SaveName(), std::string(254, 'n'));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";  // two units each
  // Each emoji is four UTF-8 bytes and two UTF-16 units, so 400 units are cut to 254.
  EXPECT_EQ(Utf16Length(Named(wide)->SaveName()), 254u);
}

TEST(TBaseEntry, ExtensionTexts) {
  auto entry = Named("report.PDF");
  entry->FExt = ".PDF";
  // ShortEntryNameExt drops a single leading dot (".." gives "."), while Extension returns the
  // stored extension unchanged.
  EXPECT_EQ(entry->ShortEntryNameExt(), "PDF");
  EXPECT_EQ(entry->Extension(), ".PDF");
  entry->FExt = "..";
  EXPECT_EQ(entry->ShortEntryNameExt(), ".");
  entry->FExt = "";
  EXPECT_EQ(entry->ShortEntryNameExt(), "");
}

TEST(TBaseEntry, ExcludedGoesThroughTheStatusWriter) {
  class TCountingEntry : public TBaseEntry {
   public:
    int FWrites = 0;
    void SetStatus(TDataStatuses value) override {
      ++FWrites;
      TBaseEntry::SetStatus(value);
    }
  };
  auto entry = NewEntry<TCountingEntry>();
  // SetIsExcluded writes through the virtual SetStatus, so an override sees each change.
  // dstExcluded is a bit number, hence the shift.
  entry->SetIsExcluded(true);
  EXPECT_TRUE(entry->IsExcluded());
  EXPECT_EQ(entry->StatusAsUint64(), uint64_t{1} << dstExcluded);
  entry->SetIsExcluded(false);
  EXPECT_FALSE(entry->IsExcluded());
  EXPECT_EQ(entry->FWrites, 2);
}

TEST(TBaseEntry, ParentCyclesAreRefused) {
  auto a = Named("a");
  auto b = Named("b", {}, a.get());
  auto c = Named("c", {}, b.get());
  // Making an entry its own ancestor, whether through a descendant or directly, throws and leaves
  // the parent unchanged.
  EXPECT_THROW(a->SetParent(c.get()), Exception);
  EXPECT_THROW(a->SetParent(a.get()), Exception);
  EXPECT_EQ(a->Parent(), nullptr);
  c->SetParent(a.get());  // moving within the tree is fine
  EXPECT_EQ(c->Parent(), a.get());
}

TEST(TDeviceType, OrdinalsAreTheWireBytes) {
  // Pins the ordinals of the device types and of the status bit numbers, so reordering either
  // enumeration fails here.
  EXPECT_EQ(devFloppy, 1);
  EXPECT_EQ(devDiskImage, 8);
  EXPECT_EQ(devUnknownPartition, 13);
  EXPECT_EQ(devUDPNetwork, 15);
  EXPECT_EQ(devMemory, 19);
  EXPECT_EQ(dstExpanded, 25);
  EXPECT_EQ(dstOverwritten, 31);
}

}  // namespace
}  // namespace ds
