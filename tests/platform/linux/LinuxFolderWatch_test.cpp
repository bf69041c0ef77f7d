#include "platform/FolderWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace ds
