// The server's key alone: a change in its folder reaches the state a read takes (Current)
// through the watch's thread, without a request looking at the file; each change is logged once.
#include "server/stream/ServerKey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerHarness.h"
#include "tests/server/support/LargeKey.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::TempFolder;

struct KeyLog {
  std::mutex lock;
  std::vector<std::string> lines;
  ServerKey::LogLine Sink() {
    return [this](const std::string& line) {
      std::scoped_lock hold(lock);
      lines.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::scoped_lock hold(lock);
    return lines;
  }
};

// Waits until a read's look at the key finds state (CTest's time-out ends a test whose watch
// never tells).
void WaitForCurrent(ServerKey& key, KeyState state) {
  while (key.Current()->state != state) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The key's line says whether answers are sealed as well as encrypted: encryption alone proves
// neither that an answer is whole nor which request it answers.
TEST(ServerKey, TheLineSaysWhetherAnswersAreSealed) {
  for (const bool seals : {true, false}) {
    SCOPED_TRACE(seals);
    TempFolder folder;
    const std::filesystem::path file = folder.path() / "public_key.pem";
    std::ofstream(file, std::ios::binary) << testing::ServerHarness::public_pem();
    KeyLog log;
    ServerKey key(file.string(), log.Sink(), seals);
    ASSERT_TRUE(key.Problem().empty()) << key.Problem();
    const std::string text = key.Look()->text;
    EXPECT_TRUE(text.starts_with(file.string() + " in force (2048-bit RSA): answers are encrypted"))
        << text;
    EXPECT_EQ(text.find("and sealed (AES-256-GCM, bound to their requests") != std::string::npos,
              seals)
        << text;
    EXPECT_EQ(text.ends_with(", not sealed"), !seals) << text;
  }
}

TEST(ServerKey, AReadsLookFollowsTheWatchAndEachChangeIsLoggedOnce) {
  TempFolder folder;
  const std::filesystem::path file = folder.path() / "public_key.pem";
  KeyLog log;
  ServerKey key(file.string(), log.Sink());
  ASSERT_TRUE(key.Problem().empty()) << key.Problem();
  EXPECT_EQ(key.Current()->state, KeyState::kNone);
  EXPECT_TRUE(log.Lines().empty()) << "no key before, none now: nothing to say";

  std::ofstream(file, std::ios::binary) << testing::ServerHarness::public_pem();
  WaitForCurrent(key, KeyState::kKey);
  EXPECT_EQ(key.Look()->state, KeyState::kKey);
  const std::string in_force =
      file.string() +
      " in force (2048-bit RSA): answers are encrypted and sealed (AES-256-GCM, bound to their "
      "requests; clients from before, which do not ask for seals: encrypted only)";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Public Key Loaded: " + in_force});

  // Once a key was in force its absence is no reason to send in clear.
  std::filesystem::remove(file);
  WaitForCurrent(key, KeyState::kBroken);
  EXPECT_NE(key.Look(/*log_change=*/false)->why.find("went away while a key was in force"),
            std::string::npos);
  EXPECT_EQ(log.Lines().size(), 2u);

  // A look that sees the change first (without logging it) leaves nothing for the next.
  std::ofstream(file, std::ios::binary) << testing::ServerHarness::public_pem();
  key.TakeNotices();
  EXPECT_EQ(key.Look(/*log_change=*/false)->state, KeyState::kKey);
  EXPECT_EQ(key.Current()->state, KeyState::kKey);
  EXPECT_EQ(log.Lines().size(), 2u);
}

// A change made through another name of the key file (a hard link elsewhere), which its
// folder never hears of, reaches a read's look through the watch's thread; so does the key
// renamed over by another file, whose own other name is then the one that counts.
TEST(ServerKey, AChangeThroughAnotherNameReachesAReadsLook) {
  TempFolder folder;
  TempFolder elsewhere;
  const std::filesystem::path file = folder.path() / "public_key.pem";
  std::ofstream(file, std::ios::binary) << testing::ServerHarness::public_pem();
  KeyLog log;
  ServerKey key(file.string(), log.Sink());
  ASSERT_TRUE(key.Problem().empty()) << key.Problem();
  EXPECT_EQ(key.Current()->state, KeyState::kKey);
  std::filesystem::create_hard_link(file, elsewhere.path() / "first.pem");
  ::chmod((elsewhere.path() / "first.pem").c_str(), 0666);
  WaitForCurrent(key, KeyState::kBroken);
  EXPECT_NE(key.Current()->why.find("can be written by others (permissions 0666)"),
            std::string::npos);

  // Another key renamed over it, with a name of its own elsewhere.
  const std::filesystem::path next = folder.path() / "next.pem";
  std::ofstream(next, std::ios::binary) << testing::ServerHarness::public_pem();
  std::filesystem::create_hard_link(next, elsewhere.path() / "second.pem");
  std::filesystem::rename(next, file);
  WaitForCurrent(key, KeyState::kKey);
  ::chmod((elsewhere.path() / "second.pem").c_str(), 0646);
  WaitForCurrent(key, KeyState::kBroken);
  EXPECT_NE(key.Current()->why.find("can be written by others (permissions 0646)"),
            std::string::npos);
}

// A folder others may change stops the server, and the state says why, in every look.
TEST(ServerKey, AFolderOthersCanChangeIsAProblemAndRefusesEverything) {
  TempFolder folder;
  const std::filesystem::path open = folder.path() / "open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  KeyLog log;
  ServerKey key((open / "public_key.pem").string(), log.Sink());
  EXPECT_NE(key.Problem(), "");
  EXPECT_EQ(key.Current()->state, KeyState::kBroken);
  EXPECT_EQ(key.Look()->why, key.Problem());
  EXPECT_TRUE(log.Lines().empty());
}

// An instance's key follows the key file's state at its open: none without a key, a fresh
// session key with its text readable by the private key alone while one is in force, and the
// open refused, with why, while the file is broken.
TEST(ServerKey, AnInstanceKeyFollowsTheKeyFilesState) {
  TempFolder folder;
  const std::filesystem::path file = folder.path() / "public_key.pem";
  KeyLog log;
  ServerKey key(file.string(), log.Sink());
  ASSERT_TRUE(key.Problem().empty()) << key.Problem();

  const ServerKey::InstanceKey none = key.NewInstanceKey();
  EXPECT_FALSE(none.session);
  EXPECT_EQ(none.key_text, "");
  EXPECT_EQ(none.why, "");

  std::ofstream(file, std::ios::binary) << testing::kLargePublicPem;
  const ServerKey::InstanceKey first = key.NewInstanceKey();
  const ServerKey::InstanceKey second = key.NewInstanceKey();
  ASSERT_TRUE(first.session);
  EXPECT_EQ(first.why, "");
  const auto private_key = RsaPrivateKey::FromPem(testing::kLargePrivatePem);
  ASSERT_TRUE(private_key);
  const auto plain = private_key->DecryptHex(first.key_text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(SessionKeyFromBytes(*plain), first.session);
  EXPECT_NE(second.session, first.session);

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "no key";
  const ServerKey::InstanceKey broken = key.NewInstanceKey();
  EXPECT_FALSE(broken.session);
  EXPECT_EQ(broken.key_text, "");
  EXPECT_NE(broken.why.find("holds no RSA public key"), std::string::npos) << broken.why;
}

}  // namespace
}  // namespace ds
