/*
 * Tests that WritePrivateFile leaves a file with mode 0600 and exactly the given bytes, whatever
 * the process umask or the old file's mode. It must also replace a symbolic link rather than write
 * through it, and a failure must leave no extra entry in the folder. Helpers read a path's
 * permission bits without following links and count a folder's entries.
 */
#include "platform/PrivateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/WinError.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempFolder;

uint32_t ModeOf(const fs::path& path) {
  struct stat info {};
  // lstat reports a link's own mode instead of its target's, so a link left in place would show
  // here.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  // & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return info.st_mode & 07777;
}

size_t CountEntries(const fs::path& folder) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Sets the process's mask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores so later tests see the original
  // one.
  explicit ScopedUmask(mode_t mask) : FOld(::umask(mask)) {}
  ~ScopedUmask() { ::umask(FOld); }

 private:
  mode_t FOld;
};

TEST(WritePrivateFile, TheFileIsTheOwnersAloneWhateverTheMaskAndTheOldFile) {
  TempFolder folder;
  const fs::path path = folder.path() / "keys";
  std::ofstream(path) << "old";
  fs::permissions(path, fs::perms::all);  // 0777 before
  // A mask of 0777 would leave a newly created file with no permissions at all, yet 0600 is still
  // expected.
  for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    ScopedUmask umask(mask);
    const std::string bytes = "secret " + std::to_string(mask);
    ASSERT_TRUE(WritePrivateFile(path.string(), bytes).ok());
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadWholeFile(path), bytes);
  }
  // One entry means no temporary file remained after the three replacements.
  EXPECT_EQ(CountEntries(folder.path()), 1u);
}

TEST(WritePrivateFile, ALinkIsReplacedAndFailuresLeaveNothingBehind) {
  TempFolder folder;
  const fs::path target = folder.path() / "target";
  std::ofstream(target) << "untouched";
  const fs::path link = folder.path() / "link";
  fs::create_symlink(target, link);
  ASSERT_TRUE(WritePrivateFile(link.string(), "new").ok());
  // The link itself is replaced by a regular file, and the target keeps its old content.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(link), "new");
  EXPECT_EQ(ReadWholeFile(target), "untouched");

  fs::create_directories(folder.path() / "folder" / "inside");
  const Status in_the_way = WritePrivateFile((folder.path() / "folder").string(), "x");
  EXPECT_FALSE(in_the_way.ok());
  const Status missing = WritePrivateFile((folder.path() / "missing" / "x").string(), "x");
  EXPECT_EQ(missing.code(), kErrorFileNotFound);
  // An empty name and a name with an embedded NUL both fail with kErrorInvalidName.
  EXPECT_EQ(WritePrivateFile("", "x").code(), kErrorInvalidName);
  EXPECT_EQ(WritePrivateFile(std::string("a\0b", 3), "x").code(), kErrorInvalidName);
  EXPECT_EQ(CountEntries(folder.path()), 3u);  // target, link, folder
}

}  // namespace
}  // namespace ds
