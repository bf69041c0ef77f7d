/*
 * Tests the file layer, which covers File objects opened by path and the helpers that stat, list,
 * replace and read whole files. Failures show up in one of two ways: as an errno written to an
 * out-parameter, or as a negative errno returned from the call. Each test works inside its own
 * TempFolder. It builds its fixtures with std::filesystem or raw system calls and checks the
 * results against what the system itself reports.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempFolder;

// Binary mode writes the text byte for byte. The unnamed stream closes at the end of the
// statement, so the bytes are on disk before the next call reads them.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(File, OpenFailuresGiveTheSystemsReason) {
  TempFolder folder;
  // A failed open writes its errno into this out-parameter; the kCreate case below shows that a
  // successful open sets it back to 0.
  int error = 0;
  EXPECT_FALSE(File::OpenReadOnly((folder.path() / "missing").string(), &error).valid());
  EXPECT_EQ(error, ENOENT);

  const fs::path taken = folder.path() / "taken";
  WriteFile(taken, "x");
  // An exclusive create must fail on an existing file without touching it, as the unchanged "x"
  // afterwards shows.
  EXPECT_FALSE(File::Open(taken.string(), FileOpenMode::kCreateExclusive, &error).valid());
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadWholeFile(taken), "x");

  // A plain create opens the existing file and truncates it to zero length.
  File created = File::Open(taken.string(), FileOpenMode::kCreate, &error);
  ASSERT_TRUE(created.valid());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadWholeFile(taken), "");  // emptied
}

TEST(File, ReadsWritesAndSeeksWithoutLosingBytes) {
  TempFolder folder;
  const std::string path = (folder.path() / "data").string();
  int error = 0;
  File file = File::Open(path, FileOpenMode::kCreateExclusive, &error);
  ASSERT_TRUE(file.valid()) << error;
  ASSERT_EQ(file.Write("0123456789", 10), 10);
  EXPECT_EQ(file.Seek(2, SEEK_SET), 2);
  char buffer[16] = {};
  EXPECT_EQ(file.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(file.ReadAt(buffer, sizeof(buffer), 7), 3);  // only what lies before the end
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(file.Seek(0, SEEK_CUR), 5);  // ReadAt leaves the position alone
  // A read that starts exactly at the end returns 0, not an error.
  EXPECT_EQ(file.ReadAt(buffer, sizeof(buffer), 10), 0);
  // Failures come back as negative errno values rather than -1 with errno set.
  EXPECT_EQ(file.Seek(-1, SEEK_SET), -EINVAL);

  // Truncating below the 10 written bytes shrinks the file, and both DataSize and Status then see
  // the new size of 4.
  EXPECT_EQ(file.Truncate(4), 0);
  EXPECT_EQ(file.DataSize(), 4);
  const auto status = file.Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, FileKind::kRegular);
  EXPECT_EQ(status->size, 4);
  EXPECT_EQ(file.SetPermissions(0600), 0);
  EXPECT_EQ(file.Status()->permissions, 0600u);

  File reader = File::OpenReadOnly(path, &error);
  ASSERT_TRUE(reader.valid());
  EXPECT_LT(reader.Write("x", 1), 0);  // opened for reading only
  // The mask keeps O_NONBLOCK in the comparison, so a regular file opened read-only must not be
  // left non-blocking.
  EXPECT_EQ(::fcntl(reader.Descriptor(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
}

TEST(File, AWaitOnAFifoEndsOnceTheSignalIsRaised) {
  TempFolder folder;
  const std::string fifo = (folder.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int error = 0;
  File file = File::OpenReadOnly(fifo, &error);  // no writer: the open itself must not block
  ASSERT_TRUE(file.valid()) << error;
  EXPECT_EQ(file.Status()->kind, FileKind::kFifo);
  // A fifo reports a data size of 0.
  EXPECT_EQ(file.DataSize(), 0);
  const CancelSignal cancel = CancelSignal::Create(&error);
  ASSERT_TRUE(cancel.valid()) << error;

  // A writer's bytes arrive while the signal is down.
  UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
  char buffer[8] = {};
  // Only the 3 waiting bytes come back, even though the buffer holds 8, so the read does not wait
  // to fill it.
  EXPECT_EQ(file.ReadUnlessCancelled(buffer, sizeof(buffer), cancel), 3);

  // Nothing to read and the signal raised: the wait ends at once, also when raised twice.
  cancel.Raise();
  cancel.Raise();
  // The writer is still open, so without the signal this read would wait instead of seeing end of
  // file.
  EXPECT_EQ(file.ReadUnlessCancelled(buffer, sizeof(buffer), cancel), -ECANCELED);
  CancelSignal().Raise();  // an invalid signal ignores it
}

TEST(PathStatus, TellsKindsAndFollowsLinksOnlyWhenAsked) {
  TempFolder folder;
  const fs::path file = folder.path() / "file";
  WriteFile(file, "12345");
  fs::create_symlink(file, folder.path() / "link");
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "dangling");
  struct Case {
    std::string name;
    bool follow;
    std::optional<FileKind> kind;
  };
  // Each case names an entry under the folder, says whether links are followed, and gives the
  // expected kind, or nullopt when the lookup must fail with ENOENT.
  for (const Case& c : {
           Case{"file", true, FileKind::kRegular},
           Case{"link", true, FileKind::kRegular},
           Case{"link", false, FileKind::kSymbolicLink},
           Case{"dangling", false, FileKind::kSymbolicLink},
           Case{"dangling", true, std::nullopt},
           Case{"", true, FileKind::kDirectory},
           Case{"missing", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.name + (c.follow ? " followed" : ""));
    int error = 0;
    // An empty name makes the path the folder itself, which is why that case expects a directory.
    const auto status = PathStatus((folder.path() / c.name).string(), c.follow, &error);
    ASSERT_EQ(status.has_value(), c.kind.has_value());
    if (status) {
      EXPECT_EQ(status->kind, *c.kind);
    } else {
      EXPECT_EQ(error, ENOENT);
    }
  }
  // When the link is followed, the size comes from the regular file: the five bytes written above.
  EXPECT_EQ(PathStatus(file.string(), true)->size, 5);
}

TEST(FolderEntries, ListsNamesWithoutDotEntries) {
  TempFolder folder;
  WriteFile(folder.path() / "a", "");
  fs::create_directory(folder.path() / "b");
  auto names = FolderEntries(folder.path().string());
  ASSERT_TRUE(names);
  // Entries come back in no set order, so they are sorted before comparing; "." and ".." must not
  // appear.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  // A regular file and a missing path both give no list.
  EXPECT_FALSE(FolderEntries((folder.path() / "a").string()));
  EXPECT_FALSE(FolderEntries((folder.path() / "missing").string()));
}

TEST(WriteFileAtomically, ReplacesTheContentAndLeavesNothingElse) {
  TempFolder folder;
  const fs::path path = folder.path() / "settings.ini";
  WriteFile(path, "old content that is longer");
  // Success returns 0, and the longer old content must not leave a tail behind "new".
  EXPECT_EQ(WriteFileAtomically(path.string(), "new"), 0);
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_EQ(WriteFileAtomically(path.string(), ""), 0);
  EXPECT_EQ(ReadWholeFile(path), "");
  // Exactly one entry means no temporary file survived either replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // A folder in the way of the rename: the error is told and no temporary file stays.
  fs::create_directory(folder.path() / "folder");
  fs::create_directory(folder.path() / "folder" / "inside");
  // The rename cannot replace a non-empty folder, so a nonzero error comes back.
  EXPECT_NE(WriteFileAtomically((folder.path() / "folder").string(), "text"), 0);
  // A missing parent folder fails with ENOENT.
  EXPECT_EQ(WriteFileAtomically((folder.path() / "missing" / "x").string(), "text"), ENOENT);
  // The two entries are settings.ini and the folder, so the failed writes left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

TEST(ReadSmallFile, RefusesFilesBeyondTheCap) {
  TempFolder folder;
  const fs::path path = folder.path() / "small";
  WriteFile(path, "12345");
  // Starting at -1 shows that success sets the error to 0.
  int error = -1;
  // The cap is inclusive: a 5-byte file passes with a cap of 5 but fails with EFBIG at a cap of 4.
  EXPECT_EQ(ReadSmallFile(path.string(), 5, &error), "12345");
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(ReadSmallFile(path.string(), 4, &error));
  EXPECT_EQ(error, EFBIG);
  EXPECT_FALSE(ReadSmallFile((folder.path() / "missing").string(), 4, &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace ds
