/*
 * Tests the base data info and the class machinery around it: defaults, parent chains, reader
 * creation and the factory registry. Small test classes show how an info class names its reader
 * classes. They give static DataReaderClass and DisplayReaderClass functions and register through
 * MakeDataInfoClassInfo, so CreateDataReader and CreateDisplayReader build, initialize and bind
 * the reader of that class. The tests check each stage: the reader class chosen for each display
 * kind, Init being called, and the reader bound to the parent stream and the info with its size. A
 * display reader that fails to bind yields null. The base class saves and loads an empty record
 * and joins the class factory that streams class tables.
 */
#include "foundation/datastreams/DataInformation.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {
namespace {

// A reader that counts how it was made.
class TCountingReader : public TDataReader {
 public:
  // Lets a test check that reader creation calls Init exactly once.
  void Init() override { ++init_calls; }
  int init_calls = 0;

  static const DataReaderClassInfo& StaticClass() {
    static const DataReaderClassInfo info = MakeDataReaderClassInfo<TCountingReader>(
        "DataInfoTest.TCountingReader", "TCountingReader", &TDataReader::StaticClass());
    return info;
  }
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// A reader that cannot be bound to any info.
class TRefusingReader : public TDataReader {
 public:
  // Throws during binding, so a test can see that CreateDisplayReader turns the failure into a
  // null result.
  void SetDataInfo(TDataInfo*) override { throw std::runtime_error("cannot bind"); }

  static const DataReaderClassInfo& StaticClass() {
    static const DataReaderClassInfo info = MakeDataReaderClassInfo<TRefusingReader>(
        "DataInfoTest.TRefusingReader", "TRefusingReader", &TDataReader::StaticClass());
    return info;
  }
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }
};

// An info at an offset within its parent, with a size, read by TCountingReader, and shown as
// text by TRefusingReader.
class TOffsetInfo : public TDataInfo {
 public:
  TOffsetInfo() = default;
  TOffsetInfo(TDataInfo* parent, int64_t offset, int64_t size)
      : TDataInfo(parent), FOffset(offset), FSize(size) {}

  // Found through the class info built by MakeDataInfoClassInfo, and used by CreateDataReader for
  // this class.
  static const DataReaderClassInfo* DataReaderClass() { return &TCountingReader::StaticClass(); }
  // Only drcText picks the refusing reader. Every other kind falls back to the counting data
  // reader.
  static const DataReaderClassInfo* DisplayReaderClass(TdrcType type) {
    return type == drcText ? &TRefusingReader::StaticClass() : DataReaderClass();
  }

  int64_t DataOffset() const override { return FOffset; }
  int64_t DataSize() const override { return FSize; }
  // Differs from the base's 1 so the test can tell whose block size GetRootParentBlockSize
  // returns.
  uint32_t BlockSize() const override { return 512; }

  static const DataInfoClassInfo& StaticClass() {
    static const DataInfoClassInfo info = MakeDataInfoClassInfo<TOffsetInfo>(
        "DataInfoTest.TOffsetInfo", "TOffsetInfo", &TDataInfo::StaticClass());
    return info;
  }
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int64_t FOffset = 0;
  int64_t FSize = 0;
};

// An info that names its data reader class only: its display readers follow it.
class TReaderOnlyInfo : public TDataInfo {
 public:
  // With no DisplayReaderClass of its own, every display kind resolves to this reader class.
  static const DataReaderClassInfo* DataReaderClass() { return &TCountingReader::StaticClass(); }

  static const DataInfoClassInfo& StaticClass() {
    static const DataInfoClassInfo info = MakeDataInfoClassInfo<TReaderOnlyInfo>(
        "DataInfoTest.TReaderOnlyInfo", "TReaderOnlyInfo", &TDataInfo::StaticClass());
    return info;
  }
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }
};

TEST(TDataInfo, BaseDefaults) {
  TDataInfo info;
  EXPECT_TRUE(info.IamHere());
  // -1 stands for an unknown size or count in the base class, while counts of runs and bad blocks
  // start at 0.
  EXPECT_EQ(info.DataSize(), -1);
  EXPECT_EQ(info.InitializedDataSize(), -1);
  EXPECT_EQ(info.BlockCount(), -1);
  EXPECT_EQ(info.BlockCountTrue(), -1);
  EXPECT_EQ(info.BlockSize(), 1u);
  EXPECT_EQ(info.BufferSize(), 0u);
  EXPECT_EQ(info.RunCount(), 0);
  EXPECT_EQ(info.BadBlockCount(), 0);
  EXPECT_EQ(info.DataOffset(), 0);
  EXPECT_EQ(info.Description(), "");
  EXPECT_EQ(info.RunInfo(), nullptr);
  EXPECT_TRUE(info.IsDataContiguous());
  EXPECT_EQ(info.CreateDataReader(nullptr), nullptr);
  EXPECT_EQ(info.CreateDisplayReader(nullptr, drcHTML), nullptr);
  // Setters of the base store nothing.
  info.SetDataSize(100);
  info.SetBlockSize(4096);
  EXPECT_EQ(info.DataSize(), -1);
  EXPECT_EQ(info.BlockSize(), 1u);
}

TEST(TDataInfo, ParentChain) {
  TDataInfo root;
  TOffsetInfo middle(&root, 100, 1000);
  TOffsetInfo leaf(&middle, 20, 10);

  // Level counts the parent steps up to the root, so the root is at level 0.
  EXPECT_EQ(leaf.Level(), 2);
  EXPECT_EQ(middle.Level(), 1);
  EXPECT_EQ(root.Level(), 0);
  EXPECT_EQ(leaf.RootDataInfo(), &root);
  EXPECT_EQ(root.RootDataInfo(), &root);
  EXPECT_TRUE(leaf.IsAncestor(&root));
  EXPECT_TRUE(leaf.IsAncestor(&middle));
  // IsAncestor is strict: an info is not its own ancestor, and null is no ancestor.
  EXPECT_FALSE(leaf.IsAncestor(&leaf));
  EXPECT_FALSE(leaf.IsAncestor(nullptr));
  EXPECT_FALSE(root.IsAncestor(&leaf));
  // The offsets along the chain add up: 20 + 100, plus the root's 0.
  EXPECT_EQ(leaf.BaseDataOffset(), 120);
  EXPECT_EQ(middle.BaseDataOffset(), 100);
  // Positions map to the root unchanged, and the root's block size is the chain's.
  EXPECT_EQ(leaf.GetRootParentPosition(7), 7);
  EXPECT_EQ(leaf.GetParentPosition(7), 7);
  // Both come from the root's base block size of 1, not from their own 512. An info without a
  // parent uses its own.
  EXPECT_EQ(leaf.GetRootParentBlockSize(), 1);
  EXPECT_EQ(middle.GetRootParentBlockSize(), 1);
  TOffsetInfo lone(nullptr, 5, 0);
  EXPECT_EQ(lone.GetRootParentBlockSize(), 512);
}

TEST(TDataInfo, CreateDataReaderBindsANewReader) {
  TOffsetInfo info(nullptr, 0, 4096);
  TMemoryStream parent;
  std::unique_ptr<TDataReader> reader = info.CreateDataReader(&parent);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(&reader->ClassType(), &TCountingReader::StaticClass());
  // CreateDataReader calls Init once, binds the parent stream and the info, and takes the size
  // from DataSize.
  EXPECT_EQ(static_cast<TCountingReader&>(*reader).init_calls, 1);
  EXPECT_EQ(reader->Parent(), &parent);
  EXPECT_EQ(reader->DataInfo(), &info);
  EXPECT_EQ(reader->Size(), 4096);
  EXPECT_EQ(reader->Position(), 0);
}

TEST(TDataInfo, DisplayReaderFollowsTheKindAndSwallowsABindFailure) {
  TOffsetInfo info(nullptr, 0, 10);
  TMemoryStream parent;
  // drcText names a reader that raises while binding: null, no exception.
  EXPECT_EQ(info.CreateDisplayReader(&parent, drcText), nullptr);
  // drcRAW is not drcText, so TOffsetInfo's display hook gives the counting data reader.
  std::unique_ptr<TDataReader> raw = info.CreateDisplayReader(&parent, drcRAW);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(&raw->ClassType(), &TCountingReader::StaticClass());
  // The base class function gives the data reader class whatever the kind.
  EXPECT_EQ(TDataInfo::DisplayReaderClass(drcJSON), nullptr);
}

TEST(TDataInfo, DisplayReaderOfAClassWithOnlyADataReaderIsThatReader) {
  TReaderOnlyInfo info;
  TMemoryStream parent;
  for (const TdrcType kind : {drcRAW, drcText, drcHTML, drcJSON, drcHEXString}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The class info falls back to the data reader class for each of the five kinds.
    EXPECT_EQ(TReaderOnlyInfo::StaticClass().DisplayReaderClass(kind),
              &TCountingReader::StaticClass());
    std::unique_ptr<TDataReader> reader = info.CreateDisplayReader(&parent, kind);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(&reader->ClassType(), &TCountingReader::StaticClass());
  }
  // The base still has no reader of either kind.
  EXPECT_EQ(TDataInfo::StaticClass().DisplayReaderClass(drcRAW), nullptr);
}

TEST(TDataInfo, CreateWithParentThroughTheClass) {
  TDataInfo root;
  // Builds through the class info, so the result has that class's dynamic type and the given
  // parent.
  std::unique_ptr<TDataInfo> made = TDataInfo::CreateWithParent(TOffsetInfo::StaticClass(), &root);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&made->ClassType(), &TOffsetInfo::StaticClass());
  EXPECT_EQ(made->ParentInfo(), &root);
  EXPECT_TRUE(made->IamHere());
}

TEST(TDataInfo, BareRecordIsEmptyInEveryStream) {
  TDataInfo root;
  TDataInfo info(&root);
  TPLSaveStream save(kCurrentFrameworkVersion);
  info.SaveToStream(save);
  // The bare record is empty, both in a save stream and in a plain memory stream.
  EXPECT_EQ(save.Size(), 0);
  TMemoryStream plain;
  info.SaveToStream(plain);
  EXPECT_EQ(plain.Size(), 0);

  // Loading reads nothing and leaves the parent as it is (the hooks load no object).
  TPLSaveStream source(kCurrentFrameworkVersion);
  source.WriteValue<int32_t>(77);
  source.SetPosition(0);
  info.LoadFromStream(source);
  // The int32 written ahead is left unread, and the position stays at 0.
  EXPECT_EQ(source.Position(), 0);
  EXPECT_EQ(info.ParentInfo(), &root);
}

TEST(TDataInfo, BelongsToItsOwnFactoryAndTheTypeRegistry) {
  EXPECT_EQ(TDataInfo::StaticClass().FactoryBaseClass(), &TDataInfo::StaticClass());
  // A subclass reports TDataInfo as its factory base, so its class ids come from the data-info
  // factory.
  EXPECT_EQ(TNeedsCloseDataInfo::StaticClass().FactoryBaseClass(), &TDataInfo::StaticClass());
  EXPECT_EQ(FindRegisteredClass("DataInformation.TDataInfo"), &TDataInfo::StaticClass());
  // A qualified name with a different unit part still finds the class of that name under
  // TDataInfo.
  EXPECT_EQ(FindClassByQualifiedName("Elsewhere.TNeedsCloseDataInfo", TDataInfo::StaticClass()),
            &TNeedsCloseDataInfo::StaticClass());

  // A class table of the data-info factory round-trips through a save stream.
  TPLClassFactory& factory = TDataInfo::StaticClass().ClassFactory();
  // The factory's base class is TDataInfo.
  EXPECT_EQ(&factory.BaseClass(), &TDataInfo::StaticClass());
  const uint16_t id = factory.ClassId(&TNeedsCloseDataInfo::StaticClass());
  // The id of the subclass must be greater than 1.
  ASSERT_GT(id, 1);
  TPLSaveStream table(kCurrentFrameworkVersion);
  factory.SaveToStream(table);
  table.SetPosition(0);
  TClassIDList list;
  // Loads the saved class table into a list that maps each id back to its class and short name.
  factory.LoadListFromStream(table, list);
  const ClassInfo* found = nullptr;
  std::string name;
  ASSERT_TRUE(list.Find(id, found, name));
  EXPECT_EQ(found, &TNeedsCloseDataInfo::StaticClass());
  EXPECT_EQ(name, "TNeedsCloseDataInfo");
}

}  // namespace
}  // namespace ds
