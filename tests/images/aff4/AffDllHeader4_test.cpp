// The AFF4 binding against stand-in libraries (tests/fakelibs), loaded through the real
// dynamic loader from a fake program folder.
#include "images/aff4/AffDllHeader4.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/fake/FakeMachine.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

std::string FakeFolder(const std::string& variant) {
  return std::string(DS_FAKE_LIBS_DIR) + "/" + variant;
}

void LoadBesideProgramIn(const std::string& folder) {
  FakeMachine machine;
  machine.program_path = folder + "/driveserver";
  LoadAff4Library(machine);
}

// AFF4_init calls counted by the stand-in in folder (the same loaded library).
int32_t InitCalls(DynamicLibrary& library) {
  auto* count = library.EntryPoint<int32_t()>("FakeAff4InitCount");
  return count != nullptr ? count() : -1;
}

TEST(Aff4Binding, ACompleteLibraryIsBoundAndInitialisedOnce) {
  DynamicLibrary fake(FakeFolder("aff4_full") + "/" + std::string(kAff4LibraryFile));
  ASSERT_TRUE(fake.Loaded());
  const int32_t before = InitCalls(fake);
  LoadBesideProgramIn(FakeFolder("aff4_full"));
  EXPECT_TRUE(Aff4Loaded());
  EXPECT_EQ(Aff4ErrorText(), "");
  EXPECT_EQ(InitCalls(fake), before + 1);
  const Aff4EntryPoints functions = Aff4Functions();
  EXPECT_NE(functions.AFF4_version, nullptr);
  EXPECT_NE(functions.AFF4_init, nullptr);
  EXPECT_NE(functions.AFF4_open, nullptr);
  EXPECT_NE(functions.AFF4_read, nullptr);
  EXPECT_NE(functions.AFF4_close, nullptr);
  EXPECT_NE(functions.AFF4_object_size, nullptr);

  // Loading again frees the first binding and initialises the new one once.
  LoadBesideProgramIn(FakeFolder("aff4_full"));
  EXPECT_EQ(InitCalls(fake), before + 2);

  UnloadAff4Library();
  EXPECT_FALSE(Aff4Loaded());
  EXPECT_FALSE(Aff4UnloadFailed());
  EXPECT_EQ(Aff4ErrorText(), "");
  EXPECT_EQ(Aff4Functions().AFF4_init, nullptr);
  EXPECT_EQ(InitCalls(fake), before + 2);
}

TEST(Aff4Binding, AMissingLibraryOrEntryPointClearsTheFlagWithItsText) {
  testing::TempFolder empty;
  LoadBesideProgramIn(empty.path().string());
  EXPECT_FALSE(Aff4Loaded());
  EXPECT_EQ(Aff4ErrorText(), "Error: Could not load AFF DLL.");
  UnloadAff4Library();
  EXPECT_EQ(Aff4ErrorText(), "");

  DynamicLibrary fake(FakeFolder("aff4_missing") + "/" + std::string(kAff4LibraryFile));
  ASSERT_TRUE(fake.Loaded());
  const int32_t before = InitCalls(fake);
  LoadBesideProgramIn(FakeFolder("aff4_missing"));  // AFF4_read is missing
  EXPECT_FALSE(Aff4Loaded());
  EXPECT_EQ(Aff4ErrorText(), "Error : Unable to load AFF DLL functions");
  EXPECT_EQ(InitCalls(fake), before);  // never initialised without a complete binding
  EXPECT_EQ(Aff4Functions().AFF4_init, nullptr);
  UnloadAff4Library();
  EXPECT_EQ(Aff4ErrorText(), "");
}

}  // namespace
}  // namespace ds
