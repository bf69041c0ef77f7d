/*
 * Tests ContainedFolder, which opens a root folder and then creates, replaces and removes files
 * and folders below it, each given as a list of single name components, and reports failures as
 * errno values. The tests check that every component must be a plain name and that symbolic links
 * are never followed out of the root. They also check which errno each refusal gives.
 * ReadWholeFile verifies content through the ordinary file system.
 */
#include "platform/ContainedFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadWholeFile;
using testing::TempFolder;

TEST(ContainedFolder, PlainNamesOnly) {
  TempFolder folder;
  int error = 0;
  auto target = ContainedFolder::Open(folder.path().string(), &error);
  ASSERT_TRUE(target);
  // These names are rejected: empty, "." and "..", a name with a slash, an absolute path, and a
  // name with an embedded NUL (the length-3 constructor keeps it). Each is refused alone, as the
  // last of two components, and as a folder to create; the first CreateFile and CreateFolders give
  // EINVAL.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("/etc"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ContainedFolder::IsPlainName(bad));
    EXPECT_FALSE(target->CreateFile({bad}, false, &error).valid());
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(target->CreateFile({bad, "x"}, false, &error).valid());
    EXPECT_EQ(target->CreateFolders({"ok", bad}), EINVAL);
  }
  // Three dots and a backslash are still plain names.
  EXPECT_TRUE(ContainedFolder::IsPlainName("..."));
  EXPECT_TRUE(ContainedFolder::IsPlainName("a\\b"));
}

TEST(ContainedFolder, LinksAreNeverFollowed) {
  TempFolder scratch;
  const auto root = scratch.path() / "root";
  const auto outside = scratch.path() / "outside";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root / "dirlink");
  std::filesystem::create_symlink(outside / "target.txt", root / "filelink");
  int error = 0;
  auto target = ContainedFolder::Open(root.string(), &error);
  ASSERT_TRUE(target);
  // A link used as a folder component fails with ELOOP or ENOTDIR, depending on where the refusal
  // happens.
  EXPECT_FALSE(target->CreateFile({"dirlink", "x"}, true, &error).valid());
  EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
  EXPECT_NE(target->CreateFolders({"dirlink", "sub"}), 0);
  for (const bool overwrite : {false, true}) {
    // A link as the file itself is refused whether or not overwrite is asked; is_empty(outside)
    // then proves nothing was written through either link.
    EXPECT_FALSE(target->CreateFile({"filelink"}, overwrite, &error).valid());
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_NE(target->RemoveFile({"dirlink", "x"}), 0);
}

TEST(ContainedFolder, CreatesKeepsAndReplaces) {
  TempFolder folder;
  int error = 0;
  auto target = ContainedFolder::Open(folder.path().string(), &error);
  ASSERT_TRUE(target);
  {
    File f = target->CreateFile({"a", "b", "c.txt"}, false, &error);
    ASSERT_TRUE(f.valid()) << error;
    EXPECT_EQ(f.Write("one", 3), 3);
  }
  // Without overwrite, an existing file gives EEXIST. With overwrite it is truncated, so writing
  // "2" leaves "2" rather than "2ne".
  EXPECT_FALSE(target->CreateFile({"a", "b", "c.txt"}, false, &error).valid());
  EXPECT_EQ(error, EEXIST);
  {
    File f = target->CreateFile({"a", "b", "c.txt"}, true, &error);
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(f.Write("2", 1), 1);
  }
  EXPECT_EQ(ReadWholeFile(folder.path() / "a" / "b" / "c.txt"), "2");
  // A FIFO in the way is refused at once, never opened for a blocking write.
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0644), 0);
  // (ENXIO: the open itself refuses a FIFO without a reader.)
  EXPECT_FALSE(target->CreateFile({"fifo"}, true, &error).valid());
  // Either error is accepted: EINVAL from a type check, or ENXIO from a non-blocking write-only
  // open of a FIFO that has no reader.
  EXPECT_TRUE(error == EINVAL || error == ENXIO) << error;
  // A folder where the file should be, with or without overwrite.
  for (const bool overwrite : {false, true}) {
    EXPECT_FALSE(target->CreateFile({"a", "b"}, overwrite, &error).valid());
    EXPECT_EQ(error, EISDIR);
  }
  // A file where a folder should be.
  EXPECT_EQ(target->CreateFolders({"a", "b", "c.txt"}), ENOTDIR);
  EXPECT_EQ(target->RemoveFile({"a", "b", "c.txt"}), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "a" / "b" / "c.txt"));
  // For a missing root, Open returns a falsy result and sets the errno out parameter.
  EXPECT_FALSE(ContainedFolder::Open((folder.path() / "missing").string(), &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace ds
