/*
 * Tests DynamicLibrary, which loads a shared object by absolute path and binds typed entry points,
 * along with the helpers that name the module holding a handle or an address. A sample library
 * built beside the test program is loaded through OpenBesideProgram or by full path, and
 * FakeMachine lets ProgramFolderFile be checked with a chosen program path. The tests pin down
 * when Loaded turns false: a failed load, a missing entry point, Close, or a move away. They also
 * check that Error keeps the first reason.
 */
#include "platform/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/fake/FakeMachine.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

namespace fs = std::filesystem;

// Built by tests/CMakeLists.txt into the folder of this test program.
constexpr const char* kSampleLibrary = "libds_sample.so";

// This is the path the sample should load from: the running program's folder, as DefaultMachine
// reports it, joined with the file name. Library and module paths are compared against it.
std::string SamplePath() {
  return (fs::path(DefaultMachine().ProgramPath()).parent_path() / kSampleLibrary).string();
}

TEST(DynamicLibrary, LoadsFromTheProgramsFolderAndFindsEntryPoints) {
  DynamicLibrary library = DynamicLibrary::OpenBesideProgram(kSampleLibrary);
  ASSERT_TRUE(library.Loaded()) << library.Error();
  EXPECT_EQ(library.Path(), SamplePath());
  EXPECT_EQ(library.Error(), "");
  // EntryPoint is typed by the function signature, so the results can be called directly as
  // answer() and name().
  auto* answer = library.EntryPoint<int()>("ds_sample_answer");
  auto* name = library.EntryPoint<const char*()>("ds_sample_name");
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(library.Loaded());
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(std::string(name()), "sample");

  // The loader knows the module by the path it was loaded from.
  EXPECT_EQ(ModuleFileOfHandle(library.Handle()), SamplePath());
  const auto module = ModuleOfAddress(reinterpret_cast<const void*>(answer));
  ASSERT_TRUE(module);
  EXPECT_FALSE(module->is_program);
  EXPECT_EQ(module->path, SamplePath());

  // Moved: the new owner keeps the library loaded; the old one holds nothing.
  DynamicLibrary moved(std::move(library));
  EXPECT_TRUE(moved.Loaded());
  EXPECT_FALSE(library.Loaded());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(library.Handle(), nullptr);
  // The library still works through its new owner after the move.
  EXPECT_EQ(moved.EntryPoint<int()>("ds_sample_answer")(), 42);
}

// A failed lookup sets Loaded false even though the library stays open. A caller can therefore
// bind every entry point and check Loaded once at the end, knowing that Error names the first
// missing symbol.
TEST(DynamicLibrary, AMissingEntryPointClearsLoadedForGood) {
  DynamicLibrary library(SamplePath());
  ASSERT_TRUE(library.Loaded()) << library.Error();
  EXPECT_EQ(library.EntryPoint<int()>("ds_sample_missing"), nullptr);
  EXPECT_FALSE(library.Loaded());
  EXPECT_NE(library.Error().find("ds_sample_missing"), std::string::npos) << library.Error();
  // An entry point found afterwards is still given, but the binding stays incomplete, and
  // the first missing name stays the reason.
  EXPECT_NE(library.EntryPoint<int()>("ds_sample_answer"), nullptr);
  EXPECT_EQ(library.EntryPoint<int()>("ds_sample_other"), nullptr);
  EXPECT_FALSE(library.Loaded());
  EXPECT_NE(library.Error().find("ds_sample_missing"), std::string::npos) << library.Error();
}

// Close unloads at once and returns true. It also returns true when nothing is loaded, whether the
// object was closed already or never opened, and Symbol gives null afterwards.
TEST(DynamicLibrary, CloseUnloadsNowAndOnce) {
  DynamicLibrary library(SamplePath());
  ASSERT_TRUE(library.Loaded()) << library.Error();
  EXPECT_TRUE(library.Close());
  EXPECT_FALSE(library.Loaded());
  EXPECT_EQ(library.Handle(), nullptr);
  EXPECT_EQ(library.Symbol("ds_sample_answer"), nullptr);
  EXPECT_TRUE(library.Close());  // nothing loaded
  EXPECT_TRUE(DynamicLibrary().Close());
}

// Every path here fails: a missing file, a text file named like a library, a folder, two bare
// names and the empty string. Each case must leave a message, a null handle and no symbols.
TEST(DynamicLibrary, WhatCannotBeLoadedLeavesLoadedFalse) {
  testing::TempFolder folder;
  const fs::path not_a_library = folder.path() / "libtext.so";
  // The temporary ofstream writes and closes at the end of this statement, so the file is complete
  // before the loop tries to load it.
  std::ofstream(not_a_library) << "not a shared object";
  for (const std::string& path : {
           (folder.path() / "libmissing.so").string(),
           not_a_library.string(),
           folder.path().string(),
           std::string(kSampleLibrary),  // not absolute: never searched for
           std::string("libc.so.6"),     // the loader would find this one on its search path
           std::string(),
       }) {
    SCOPED_TRACE(path);
    DynamicLibrary library(path);
    EXPECT_FALSE(library.Loaded());
    EXPECT_NE(library.Error(), "");
    EXPECT_EQ(library.Handle(), nullptr);
    EXPECT_EQ(library.Symbol("ds_sample_answer"), nullptr);
    EXPECT_FALSE(library.Loaded());
  }
  const DynamicLibrary none = DynamicLibrary::OpenBesideProgram("libds_no_such_library.so");
  EXPECT_FALSE(none.Loaded());
  EXPECT_NE(none.Error(), "");
}

// ProgramFolderFile joins a name to the program's folder only when the name is a single plain
// component. Empty, ".", "..", a name with any slash, or one with an embedded NUL gives "".
TEST(ProgramFolderFile, TakesPlainFileNamesOnly) {
  FakeMachine machine;
  machine.program_path = "/opt/ds/bin/driveserver";
  struct Case {
    std::string name;
    std::string path;
  };
  for (const Case& c : {
           Case{"libexample.so.1", "/opt/ds/bin/libexample.so.1"},
           Case{"", ""},
           Case{".", ""},
           Case{"..", ""},
           Case{"../lib/libexample.so", ""},
           Case{"/usr/lib/libexample.so", ""},
           Case{std::string("lib\0x.so", 8), ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgramFolderFile(c.name, machine), c.path);
  }
  machine.program_path.clear();  // the program's path cannot be read
  // With no program path there is no folder to join, so the result is empty and OpenBesideProgram
  // does not load anything.
  EXPECT_EQ(ProgramFolderFile("libexample.so.1", machine), "");
  EXPECT_FALSE(DynamicLibrary::OpenBesideProgram("libexample.so.1", machine).Loaded());
}

// A static object in this test program maps to the program's own module, and a null address maps
// to no module.
TEST(ModuleOfAddress, KnowsTheProgramItself) {
  static const int in_this_program = 0;
  const auto module = ModuleOfAddress(&in_this_program);
  ASSERT_TRUE(module);
  EXPECT_TRUE(module->is_program);
  EXPECT_FALSE(ModuleOfAddress(nullptr));
}

}  // namespace
}  // namespace ds
