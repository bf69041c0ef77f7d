#include "platform/FolderWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::TempFolder;

// Every change to the watched name or to the folder itself is told by the next look, and
// only once; changes to other names in the folder are not.
TEST(LinuxFolderWatch, EveryChangeOfTheNameOrTheFolderIsToldAtTheNextLookOnly) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> change;
    bool told;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&) {}, false},
      {"another name written", [](const auto& folder) { std::ofstream(folder / "other") << "x"; },
       false},
      // More events than one read takes, the change to the name last among them.
      {"many other names, then the name",
       [](const auto& folder) {
         for (int i = 0; i < 300; ++i)
           std::ofstream(folder / ("other-name-" + std::to_string(i))) << "x";
         std::ofstream(folder / "key", std::ios::app) << "y";
       },
       true},
      {"written in place", [](const auto& folder) { std::ofstream(folder / "key") << "new"; },
       true},
      {"another mode", [](const auto& folder) { ::chmod((folder / "key").c_str(), 0600); }, true},
      {"another file put in its place",
       [](const auto& folder) {
         std::ofstream(folder / "next") << "next";
         std::filesystem::rename(folder / "next", folder / "key");
       },
       true},
      {"removed", [](const auto& folder) { std::filesystem::remove(folder / "key"); }, true},
      {"the folder's mode", [](const auto& folder) { ::chmod(folder.c_str(), 0750); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempFolder scratch;
    const auto folder = scratch.path() / "keys";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(folder / "key") << "old";
    std::string problem;
    const TrustedFolder held = TrustedFolder::Open(folder.string(), &problem);
    ASSERT_TRUE(held.valid()) << problem;
    int error = 0;
    FolderWatch watch = FolderWatch::Create(held, "key", &error);
    ASSERT_TRUE(watch.valid()) << error;
    EXPECT_FALSE(watch.Changed());
    k.change(folder);
    EXPECT_EQ(watch.Changed(), k.told);
    EXPECT_FALSE(watch.Changed());
  }
}

struct Watched {
  TrustedFolder held;
  FolderWatch watch;
};

// Makes folder, only its owner's, and watches "key" in it (held as long as the result).
Watched WatchKey(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  std::string problem;
  Watched w{TrustedFolder::Open(folder.string(), &problem), {}};
  EXPECT_TRUE(w.held.valid()) << problem;
  int error = 0;
  w.watch = FolderWatch::Create(w.held, "key", &error);
  EXPECT_TRUE(w.watch.valid()) << error;
  return w;
}

// The watch follows the folder it was made for, not its path.
TEST(LinuxFolderWatch, TheHeldFolderIsWatchedWhereverItGoes) {
  TempFolder scratch;
  const auto folder = scratch.path() / "keys";
  Watched w = WatchKey(folder);
  ASSERT_TRUE(w.watch.valid());
  FolderWatch& watch = w.watch;
  std::filesystem::rename(folder, scratch.path() / "moved");
  EXPECT_TRUE(watch.Changed());
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "key") << "in the new folder";
  EXPECT_FALSE(watch.Changed());
  std::ofstream(scratch.path() / "moved/key") << "in the held folder";
  EXPECT_TRUE(watch.Changed());
}

// A thread waiting on the watch wakes for a change of the name and for Cancel, after which
// every wait ends at once.
TEST(LinuxFolderWatch, AWaitEndsAtAChangeOrAtCancel) {
  TempFolder scratch;
  const auto folder = scratch.path() / "keys";
  Watched w = WatchKey(folder);
  ASSERT_TRUE(w.watch.valid());
  FolderWatch& watch = w.watch;
  bool changed = false;
  std::thread waiter([&] { changed = watch.Wait(); });
  std::ofstream(folder / "key") << "written";
  waiter.join();
  EXPECT_TRUE(changed);
  EXPECT_TRUE(watch.Changed());
  std::thread cancelled([&] { changed = watch.Wait(); });
  watch.Cancel();
  cancelled.join();
  EXPECT_FALSE(changed);
  std::ofstream(folder / "key") << "again";
  EXPECT_FALSE(watch.Wait());
  EXPECT_FALSE(FolderWatch().Wait());
}

// Another file in the folder, which anyone may write (a world-writable file there), can be
// rewritten, appended to, given new times or another mode without waking a thread that waits
// on the watch: nothing waits. The key's own changes and the folder's mode still do.
TEST(LinuxFolderWatch, ChangesOfAnotherFileInTheFolderWakeNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> change;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"another file rewritten",
       [](const auto& folder) {
         for (int i = 0; i < 100; ++i) std::ofstream(folder / "shared") << "x" << i;
       },
       false},
      {"another file appended to",
       [](const auto& folder) { std::ofstream(folder / "shared", std::ios::app) << "more"; },
       false},
      {"another file's times",
       [](const auto& folder) { ::utimensat(AT_FDCWD, (folder / "shared").c_str(), nullptr, 0); },
       false},
      {"another file's mode",
       [](const auto& folder) { ::chmod((folder / "shared").c_str(), 0644); }, false},
      {"the key written", [](const auto& folder) { std::ofstream(folder / "key") << "new"; }, true},
      {"the key's times",
       [](const auto& folder) { ::utimensat(AT_FDCWD, (folder / "key").c_str(), nullptr, 0); },
       true},
      {"the folder's mode", [](const auto& folder) { ::chmod(folder.c_str(), 0750); }, true},
      {"the folder's times",
       [](const auto& folder) { ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempFolder scratch;
    const auto folder = scratch.path() / "keys";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "key") << "old";
    std::ofstream(folder / "shared") << "anyone's";
    ::chmod((folder / "shared").c_str(), 0666);
    Watched w = WatchKey(folder);
    ASSERT_TRUE(w.watch.valid());
    EXPECT_FALSE(w.watch.Pending());
    k.change(folder);
    EXPECT_EQ(w.watch.Pending(), k.wakes);
    EXPECT_EQ(w.watch.Changed(), k.wakes);
    EXPECT_FALSE(w.watch.Pending());
  }
}

// The file at the name is watched through every name it has: a hard link in another folder
// writes, truncates or changes the mode of the same file, unseen by the folder's watch.
TEST(LinuxFolderWatch, AChangeThroughAnotherNameOfTheFileIsTold) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& other)> change;
    bool told;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&) {}, false},
      {"written", [](const auto& other) { std::ofstream(other, std::ios::app) << "more"; }, true},
      {"emptied", [](const auto& other) { std::filesystem::resize_file(other, 0); }, true},
      {"made writable by everyone", [](const auto& other) { ::chmod(other.c_str(), 0666); }, true},
      {"given a third name",
       [](const auto& other) { std::filesystem::create_hard_link(other, other.string() + "3"); },
       true},
      {"the other name removed", [](const auto& other) { std::filesystem::remove(other); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempFolder scratch;
    const auto elsewhere = scratch.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    Watched w = WatchKey(scratch.path() / "keys");
    ASSERT_TRUE(w.watch.valid());
    const auto other = elsewhere / "key";
    std::ofstream(other) << "old";
    std::filesystem::create_hard_link(other, scratch.path() / "keys/key");
    EXPECT_TRUE(w.watch.Changed()) << "the key made";
    EXPECT_FALSE(w.watch.Changed());
    k.change(other);
    EXPECT_EQ(w.watch.Changed(), k.told);
    EXPECT_FALSE(w.watch.Changed());
  }
}

// The watch follows the name: a file renamed over it, or removed from it, is no concern any
// more, whatever is done through its other names; the file in its place is watched.
TEST(LinuxFolderWatch, TheFileWatchedIsTheOneAtTheName) {
  TempFolder scratch;
  const auto elsewhere = scratch.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const auto key = scratch.path() / "keys/key";
  std::ofstream(elsewhere / "first") << "first";
  std::ofstream(elsewhere / "second") << "second";
  Watched w = WatchKey(scratch.path() / "keys");
  ASSERT_TRUE(w.watch.valid());
  FolderWatch& watch = w.watch;
  std::filesystem::create_hard_link(elsewhere / "first", key);
  EXPECT_TRUE(watch.Changed());
  // Renamed over the key: the second file is the key now.
  std::filesystem::create_hard_link(elsewhere / "second", scratch.path() / "keys/next");
  EXPECT_FALSE(watch.Changed()) << "another name in the folder";
  std::filesystem::rename(scratch.path() / "keys/next", key);
  EXPECT_TRUE(watch.Changed());
  ::chmod((elsewhere / "first").c_str(), 0666);
  std::ofstream(elsewhere / "first", std::ios::app) << "more";
  EXPECT_FALSE(watch.Changed()) << "the file that was the key before";
  ::chmod((elsewhere / "second").c_str(), 0666);
  EXPECT_TRUE(watch.Changed()) << "the key now, through its other name";
  // Removed: nothing lies at the name, nothing done through the other name counts.
  std::filesystem::remove(key);
  EXPECT_TRUE(watch.Changed());
  std::ofstream(elsewhere / "second", std::ios::app) << "more";
  EXPECT_FALSE(watch.Changed());
  // Back again: watched again.
  std::filesystem::create_hard_link(elsewhere / "second", key);
  EXPECT_TRUE(watch.Changed());
  std::ofstream(elsewhere / "second", std::ios::app) << "again";
  EXPECT_TRUE(watch.Changed());
  // The other name's only link left: the file is removed with its last name elsewhere.
  std::filesystem::remove(key);
  EXPECT_TRUE(watch.Changed());
  std::filesystem::remove(elsewhere / "second");
  EXPECT_FALSE(watch.Changed());
}

// A file mounted over the name (a bind mount, which tells the folder nothing) is seen, then
// watched through its own name; its unmount is seen too. Mounts need a mount namespace of
// the test's own, made by a thread of its own where the system allows it.
TEST(LinuxFolderWatch, AFileMountedOverTheNameIsSeenAndWatched) {
  std::string skipped;
  std::thread in_namespace([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      skipped = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    TempFolder scratch;
    const auto elsewhere = scratch.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const auto key = scratch.path() / "keys/key";
    const auto mounted = elsewhere / "mounted";
    std::ofstream(mounted) << "mounted";
    Watched w = WatchKey(scratch.path() / "keys");
    ASSERT_TRUE(w.watch.valid());
    FolderWatch& watch = w.watch;
    std::ofstream(key) << "key";
    EXPECT_TRUE(watch.Changed());
    ASSERT_EQ(::mount(mounted.c_str(), key.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    EXPECT_TRUE(watch.Wait()) << "a mount wakes the waiting thread";
    EXPECT_TRUE(watch.Changed());
    EXPECT_FALSE(watch.Changed());
    ::chmod(mounted.c_str(), 0666);
    EXPECT_TRUE(watch.Changed()) << "the mounted file, through its own name";
    ASSERT_EQ(::umount2(key.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_TRUE(watch.Changed());
    std::ofstream(mounted, std::ios::app) << "more";
    EXPECT_FALSE(watch.Changed()) << "no longer at the name";
    std::ofstream(key, std::ios::app) << "more";
    EXPECT_TRUE(watch.Changed());
  });
  in_namespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace ds
