// The key file as a local attacker would lay it: the server takes a key only from a regular
// file that only its own user or root could have written, never waits on the file, and says
// what it found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "protocol/crypto/SessionCrypto.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"

namespace ds {
namespace {

using testing::RawClient;
using testing::ServerHarness;

bool LogHasPart(const ServerHarness& h, const std::string& part) {
  const std::vector<std::string> log = h.Log();
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(KeyFile, AKeyFileOthersCouldHaveLaidIsRefusedAndNothingIsServedInClear) {
  ServerHarness h;
  const std::filesystem::path key = h.folder() / "public_key.pem";
  const std::filesystem::path good = h.folder() / "good.pem";
  h.SetKeyFile(true);
  std::filesystem::rename(key, good);
  const std::string short_pem = GenerateRsaKeyPair(1024).public_pem;
  int fifo_writer = -1;
  struct Case {
    const char* what;
    std::function<void()> lay;
    std::string reason;
  };
  std::vector<Case> cases = {
      // A writer holds the FIFO open: a reading open or read of it would wait for good.
      {"a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
         fifo_writer = ::open(key.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fifo_writer, 0);
       },
       "it is not a regular file"},
      {"a link to a key", [&] { std::filesystem::create_symlink(good, key); },
       "it is a symbolic link"},
      {"a key its group may write",
       [&] {
         std::filesystem::copy_file(good, key);
         ::chmod(key.c_str(), 0664);
       },
       "it can be written by its group (permissions 0664)"},
      {"a key others may write",
       [&] {
         std::filesystem::copy_file(good, key);
         ::chmod(key.c_str(), 0646);
       },
       "it can be written by others (permissions 0646)"},
      {"a 1024-bit key", [&] { std::ofstream(key) << short_pem; },
       "it holds a 1024-bit RSA key (at least 2048 bits)"},
      {"no key at all", [&] { std::ofstream(key) << "-----BEGIN PUBLIC KEY-----\n"; },
       "it holds no RSA public key in PEM"},
  };
  if (EffectiveUser() == 0) {
    cases.push_back({"a key another user owns",
                     [&] {
                       std::filesystem::copy_file(good, key);
                       ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
                     },
                     "it is owned by user 65534, neither this program's user (0) nor root"});
  }
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.lay();
    // The listener is not held: it answers, and refuses all that would use the key.
    EXPECT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
    EXPECT_FALSE(c.Handshake());
    EXPECT_FALSE(c.Send(RawClient::I32(rtDriveDetails, 0))->ok);
    EXPECT_FALSE(c.Send(RawClient::I32(rtOpenDrive, 0))->ok);
    const std::string state = key.string() + " refused: " + k.reason +
                              "; no drive is described or opened until it is fixed";
    EXPECT_EQ(h.server().KeyStateText(), state);
    EXPECT_TRUE(h.LogHas("Public Key Unusable: " + state));
    EXPECT_TRUE(h.server().KeyFilePresent());
    if (fifo_writer >= 0) ::close(fifo_writer);
    fifo_writer = -1;
    std::filesystem::remove(key);
  }
}

// Each change of the key's state is logged once: appeared, removed, unusable, back again.
TEST(KeyFile, EveryChangeOfTheKeysStateIsLoggedOnce) {
  ServerHarness h;
  const std::filesystem::path key = h.folder() / "public_key.pem";
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(h.server().KeyStateText(), "none at " + key.string() + ": answers are not encrypted");
  EXPECT_FALSE(h.server().KeyFilePresent());
  EXPECT_FALSE(LogHasPart(h, "Public Key"));  // no key before, none now: nothing to say

  const std::string in_force = key.string() + " in force (2048-bit RSA): answers are encrypted";
  const std::string none = "none at " + key.string() + ": answers are not encrypted";
  const std::string unusable = key.string() + " refused: it holds no RSA public key in PEM; no " +
                               "drive is described or opened until it is fixed";
  const auto count = [&](const std::string& line) {
    const std::vector<std::string> log = h.Log();
    return std::count(log.begin(), log.end(), line);
  };
  h.SetKeyFile(true);
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  EXPECT_EQ(count("Public Key Loaded: " + in_force), 1);
  h.SetKeyFile(false);
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(count("Public Key Removed: " + none), 1);
  std::ofstream(key) << "garbage";
  EXPECT_FALSE(c.Handshake());
  EXPECT_EQ(count("Public Key Unusable: " + unusable), 1);
  std::filesystem::remove(key);
  h.SetKeyFile(true);
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  EXPECT_EQ(count("Public Key Loaded: " + in_force), 2);
  EXPECT_EQ(h.server().KeyStateText(), in_force);
}

}  // namespace
}  // namespace ds
