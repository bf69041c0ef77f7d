/*
 * Tests the memory stream that carries a save format version, and the child-object hooks of the
 * save stream, which in this base class store nothing and restore nothing. A derived stream that
 * does return objects shows the typed LoadChildObject overload discarding an object of the wrong
 * class.
 */
#include "foundation/persistence/SaveLoadVersionControl.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(TPLVersionStream, CarriesItsVersion) {
  struct Case {
    uint32_t version, format;
  };
  // The literal cases agree with keeping only the low 24 bits of the version: 0x25 gives 37,
  // 0xFFFFFFFF gives 0xFFFFFF and 0x01000000 gives 0.
  for (const Case c : {Case{kCurrentFrameworkVersion, 79}, Case{0x25, 37},
                       Case{0xFFFFFFFF, 0xFFFFFF}, Case{0x01000000, 0}}) {
    SCOPED_TRACE(c.version);
    TPLVersionStream s(c.version);
    EXPECT_EQ(s.Version(), c.version);
    EXPECT_EQ(FormatNumber(s.Version()), c.format);
    EXPECT_EQ(s.Size(), 0);
  }
  EXPECT_TRUE(TPLSaveStream(1).InheritsFrom(TPLVersionStream::StaticClass()));
  EXPECT_TRUE(TPLVersionStream(1).InheritsFrom(TMemoryStream::StaticClass()));
  EXPECT_EQ(TPLSaveStream(1).ClassName(), "TPLSaveStream");
}

class TNode : public TObject {};
class TOtherNode : public TObject {};

TEST(TPLSaveStream, ChildObjectHooksPersistNothing) {
  TPLSaveStream s(kCurrentFrameworkVersion);
  s.WriteValue<uint32_t>(7);
  TNode sender;
  TNode child;
  s.DeleteObject(&sender, &child);
  EXPECT_EQ(s.SaveChildObject(&sender, &child), 0);
  s.SaveChildClass(&TObject::StaticClass());
  // Only the four bytes of the integer were written, so none of the hooks added anything.
  EXPECT_EQ(s.Size(), 4);

  s.SetPosition(0);
  TObject* any = &child;
  s.LoadChildObject(&sender, TObject::StaticClass(), any);
  EXPECT_EQ(any, &child);
  TNode* typed = &child;
  s.LoadChildObject(&sender, TObject::StaticClass(), typed);
  EXPECT_EQ(typed, &child);
  EXPECT_EQ(s.LoadChildClass(TObject::StaticClass()), nullptr);
  // The loading hooks leave the objects passed in unchanged and consume no bytes.
  EXPECT_EQ(s.Position(), 0);
}

// A stream that does persist references must not be able to plant an object of another class
// in a typed field.
class TSwappingStream : public TPLSaveStream {
 public:
  using TPLSaveStream::LoadChildObject;
  using TPLSaveStream::TPLSaveStream;
  // Overrides only the untyped overload; the using declaration keeps the base's typed overload
  // visible, and the test calls that one.
  void LoadChildObject(TObject*, const ClassInfo&, TObject*& result) override { result = FLoaded; }
  TObject* FLoaded = nullptr;
};

TEST(TPLSaveStream, TypedFieldsTakeOnlyTheirClass) {
  TSwappingStream s(kCurrentFrameworkVersion);
  TNode node;
  TOtherNode other;
  TNode* field = nullptr;
  s.FLoaded = &node;
  s.LoadChildObject(nullptr, TObject::StaticClass(), field);
  EXPECT_EQ(field, &node);
  s.FLoaded = &other;
  s.LoadChildObject(nullptr, TObject::StaticClass(), field);
  // TOtherNode is not a TNode, so the typed overload sets the field to null instead of keeping the
  // object or the earlier value.
  EXPECT_EQ(field, nullptr);
}

}  // namespace
}  // namespace ds
