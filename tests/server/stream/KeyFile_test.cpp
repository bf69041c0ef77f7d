// The key file as a local attacker would lay it: the server takes a key only from a regular
// file that only its own user or root could have written, never waits on the file, and says
// what it found.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "foundation/streams/Streams.h"
#include "platform/DeviceMap.h"
#include "protocol/crypto/SessionCrypto.h"
#include "server/stream/UDPDataStream.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::Bytes;
using testing::HarnessOptions;
using testing::RawAnswer;
using testing::RawClient;
using testing::ServerHarness;
using testing::TempFolder;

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

  const std::string in_force =
      key.string() +
      " in force (2048-bit RSA): answers are encrypted and sealed (AES-256-GCM, bound to their "
      "requests; clients from before, which do not ask for seals: encrypted only)";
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
  const std::string gone = "none at " + key.string() +
                           " since the key in force went away: no drive is described or opened "
                           "until a usable key is back (restart the server to serve without a key)";
  h.SetKeyFile(false);
  EXPECT_FALSE(c.Handshake());
  EXPECT_EQ(count("Public Key Removed: " + gone), 1);
  EXPECT_EQ(count("Public Key Removed: " + none), 0);
  std::ofstream(key) << "garbage";
  EXPECT_FALSE(c.Handshake());
  EXPECT_EQ(count("Public Key Unusable: " + unusable), 1);
  std::filesystem::remove(key);
  EXPECT_FALSE(c.Handshake());
  EXPECT_EQ(count("Public Key Removed: " + gone), 2);
  h.SetKeyFile(true);
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  EXPECT_EQ(count("Public Key Loaded: " + in_force), 2);
  EXPECT_EQ(h.server().KeyStateText(), in_force);
}

// The key's folders, set up before the server starts: a case builds them below base and
// returns the key file's path; problem is a part of why the server does not start (empty: it
// starts, with the key in force).
struct FolderCase {
  const char* what;
  std::function<std::filesystem::path(const std::filesystem::path& base)> make;
  std::function<std::string(const std::filesystem::path& base)> problem;
};

// Another user, played by root with chown.
constexpr uint32_t kOtherUser = 65534;

void MakeFolder(const std::filesystem::path& folder, uint32_t mode,
                std::optional<uint32_t> owner = std::nullopt) {
  std::filesystem::create_directory(folder);
  if (owner) ASSERT_EQ(::chown(folder.c_str(), *owner, *owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

void WriteKey(const std::filesystem::path& key) {
  std::ofstream(key) << ServerHarness::public_pem();
}

void RunFolderCases(const std::vector<FolderCase>& cases) {
  for (const FolderCase& k : cases) {
    SCOPED_TRACE(k.what);
    TempFolder outside;
    const std::filesystem::path base = std::filesystem::canonical(outside.path());
    const std::filesystem::path key = k.make(base);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string problem = k.problem(base);
    ServerHarness h({.key_file = key});
    if (problem.empty()) {
      EXPECT_EQ(h.server().StartProblem(), "");
      ASSERT_NE(h.port(), 0);
      RawClient c(h.port());
      ASSERT_TRUE(c.Handshake(&h.private_key()));
      EXPECT_TRUE(c.Encrypted());
      EXPECT_NE(c.Open(0, &h.private_key()), 0);
      continue;
    }
    // Nothing listens, the log says why, and nothing would be served if it did.
    EXPECT_EQ(h.port(), 0);
    const std::string why = h.server().StartProblem();
    EXPECT_NE(why.find(problem), std::string::npos) << why;
    EXPECT_TRUE(h.LogHas("Server Not Started - " + why));
    EXPECT_TRUE(h.server().KeyFilePresent());
    EXPECT_NE(h.server().KeyStateText().find("refused"), std::string::npos);
  }
}

// The key's folder is held to the same rules as the key, and every folder above it too: one
// that others could write, or a link on the way that others could lay, would let them put a
// key there, take it away before the server starts, or put another folder in its place. The
// server then does not start at all, naming the folder and the fix.
TEST(KeyFile, TheServerStartsOnlyWhereNoOtherUserCanChangeTheKeysFolders) {
  const std::vector<FolderCase> cases = {
      {"our own folder",
       [](const auto& base) {
         MakeFolder(base / "work", 0700);
         WriteKey(base / "work/public_key.pem");
         return base / "work/public_key.pem";
       },
       [](const auto&) { return std::string(); }},
      {"our own folder in a sticky folder anyone may write (as in /tmp)",
       [](const auto& base) {
         MakeFolder(base / "shared", 01777);
         MakeFolder(base / "shared/work", 0755);
         WriteKey(base / "shared/work/public_key.pem");
         return base / "shared/work/public_key.pem";
       },
       [](const auto&) { return std::string(); }},
      {"a folder others may write",
       [](const auto& base) {
         MakeFolder(base / "work", 0777);
         WriteKey(base / "work/public_key.pem");
         return base / "work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "work").string() +
                " can be written by others (permissions 0777); fix: chmod go-w " +
                (base / "work").string();
       }},
      {"a folder its group may write, with no key in it",
       [](const auto& base) {
         MakeFolder(base / "work", 0770);
         return base / "work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "work").string() +
                " can be written by its group (permissions 0770)";
       }},
      // The key's own folder gets no sticky exception: whatever another user lays there, the
      // server would either take it, pass over it or be stopped by it.
      {"a sticky folder anyone may write, the key our own",
       [](const auto& base) {
         MakeFolder(base / "work", 01777);
         WriteKey(base / "work/public_key.pem");
         ::chmod((base / "work/public_key.pem").c_str(), 0644);
         return base / "work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "work").string() +
                " can be written by others (permissions 1777); fix: keep the file in a folder "
                "that only this program's user or root can write";
       }},
      {"a folder above that others may write",
       [](const auto& base) {
         MakeFolder(base / "open", 0777);
         MakeFolder(base / "open/work", 0700);
         WriteKey(base / "open/work/public_key.pem");
         return base / "open/work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "open").string() + ", above " +
                (base / "open/work").string() +
                ", can be written by others (permissions 0777); fix: chmod go-w " +
                (base / "open").string();
       }},
      {"a link on the way that others could lay",
       [](const auto& base) {
         MakeFolder(base / "work", 0700);
         WriteKey(base / "work/public_key.pem");
         MakeFolder(base / "open", 0777);
         std::filesystem::create_directory_symlink(base / "work", base / "open/keys");
         return base / "open/keys/public_key.pem";
       },
       [](const auto& base) {
         return "it is reached through the link " + (base / "open/keys").string() +
                ", which others than this program's user and root could have laid";
       }},
  };
  RunFolderCases(cases);
}

// A key file with another name (a hard link elsewhere) could be changed through that name,
// in a folder that was never checked: the server does not start, and says why and the fix.
TEST(KeyFile, AKeyFileWithTwoNamesStopsTheServerFromStarting) {
  const std::vector<FolderCase> cases = {
      {"a key with a second name in another folder",
       [](const auto& base) {
         MakeFolder(base / "work", 0700);
         MakeFolder(base / "elsewhere", 0700);
         WriteKey(base / "elsewhere/public.pem");
         std::filesystem::create_hard_link(base / "elsewhere/public.pem",
                                           base / "work/public_key.pem");
         return base / "work/public_key.pem";
       },
       [](const auto& base) {
         const std::string key = (base / "work/public_key.pem").string();
         return "the key file " + key +
                " has 2 names (hard links): it could be changed through a name outside the "
                "folders checked; fix: give the key a file of its own (cp " +
                key + " " + key + ".new && mv " + key + ".new " + key + ")";
       }},
      {"the key's second name beside it",
       [](const auto& base) {
         MakeFolder(base / "work", 0700);
         WriteKey(base / "work/public_key.pem");
         std::filesystem::create_hard_link(base / "work/public_key.pem", base / "work/copy.pem");
         return base / "work/public_key.pem";
       },
       [](const auto&) { return std::string(" has 2 names (hard links)"); }},
  };
  RunFolderCases(cases);
}

// What another local user did before the server started, played by root with chown.
TEST(KeyFile, AnotherUsersFileOrFolderOnTheKeysWayStopsTheServerFromStarting) {
  if (EffectiveUser() != 0) {
    GTEST_SKIP() << "files and folders of another user need root to make, and this test does "
                    "not run as root";
  }
  const auto sticky_work = [](const std::filesystem::path& base) {
    return "the folder " + (base / "work").string() +
           " can be written by others (permissions 1777)";
  };
  const std::vector<FolderCase> cases = {
      // Another user made an empty public_key.pem anyone may write in the shared working
      // folder; the operator then copied the key over it as root, into the other user's file.
      {"another user's empty file in a sticky working folder, the key copied into it",
       [](const auto& base) {
         MakeFolder(base / "work", 01777);
         const auto key = base / "work/public_key.pem";
         std::ofstream(key).close();  // made empty
         EXPECT_EQ(::chown(key.c_str(), kOtherUser, kOtherUser), 0);
         EXPECT_EQ(::chmod(key.c_str(), 0666), 0);
         std::ofstream(key, std::ios::in | std::ios::out | std::ios::trunc)
             << ServerHarness::public_pem();
         return key;
       },
       sticky_work},
      {"a UNIX socket another user laid in a sticky folder",
       [](const auto& base) {
         MakeFolder(base / "work", 01777);
         const auto key = base / "work/public_key.pem";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         EXPECT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, key.c_str(), sizeof(address.sun_path) - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
         EXPECT_EQ(::lchown(key.c_str(), kOtherUser, kOtherUser), 0);
         return key;
       },
       sticky_work},
      {"a 0600 file another user laid in a sticky folder",
       [](const auto& base) {
         MakeFolder(base / "work", 01777);
         const auto key = base / "work/public_key.pem";
         std::ofstream(key) << "not a key";
         EXPECT_EQ(::chown(key.c_str(), kOtherUser, kOtherUser), 0);
         EXPECT_EQ(::chmod(key.c_str(), 0600), 0);
         return key;
       },
       sticky_work},
      {"a working folder of another user",
       [](const auto& base) {
         MakeFolder(base / "work", 0755, kOtherUser);
         return base / "work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "work").string() +
                " is owned by user 65534, neither this program's user (0) nor root; fix: chown "
                "0 " +
                (base / "work").string();
       }},
      // Its owner could rename the working folder and make another one in its place.
      {"a folder above the working folder owned by another user",
       [](const auto& base) {
         MakeFolder(base / "above", 0755, kOtherUser);
         MakeFolder(base / "above/work", 0700);
         WriteKey(base / "above/work/public_key.pem");
         return base / "above/work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "above").string() + ", above " +
                (base / "above/work").string() + ", is owned by user 65534";
       }},
      {"another user's folder in a sticky folder",
       [](const auto& base) {
         MakeFolder(base / "shared", 01777);
         MakeFolder(base / "shared/other", 0755, kOtherUser);
         MakeFolder(base / "shared/other/work", 0700);
         return base / "shared/other/work/public_key.pem";
       },
       [](const auto& base) {
         return "the folder " + (base / "shared/other").string() + ", above " +
                (base / "shared/other/work").string() + ", is owned by user 65534";
       }},
  };
  RunFolderCases(cases);
}

// The folder is held from the start: a folder put in the key folder's place later (only its
// user or root could) changes nothing; the held folder's own mode still counts.
TEST(KeyFile, TheKeyIsAlwaysReadInTheFolderTheServerStartedWith) {
  TempFolder outside;
  const auto work = outside.path() / "work";
  MakeFolder(work, 0700);
  WriteKey(work / "public_key.pem");
  ServerHarness h({.key_file = work / "public_key.pem"});
  ASSERT_NE(h.port(), 0);
  std::filesystem::rename(work, outside.path() / "moved");
  MakeFolder(work, 0700);  // no key in it
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  EXPECT_TRUE(c.Encrypted());
  ::chmod((outside.path() / "moved").c_str(), 0777);
  EXPECT_FALSE(c.Handshake());
  EXPECT_NE(h.server().KeyStateText().find("which others can write (permissions 0777)"),
            std::string::npos)
      << h.server().KeyStateText();
}

// A key that was in force and is deleted: the server does not go back to clear. Everything
// that needs the key is refused, an instance opened before the key is not read, an instance
// with a key of its own stays encrypted; once a key is back the server serves again.
TEST(KeyFile, AKeyDeletedAfterBeingInForceSendsNothingInClearUntilAKeyIsBack) {
  ServerHarness h;
  const std::filesystem::path key = h.folder() / "public_key.pem";
  RawClient early(h.port());
  ASSERT_TRUE(early.Handshake());
  const int32_t plain = early.Open(0);
  ASSERT_NE(plain, 0);
  ASSERT_TRUE(early.Read(plain, 0, 16));
  h.SetKeyFile(true);
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  const int32_t sealed = c.Open(0, &h.private_key());
  ASSERT_NE(sealed, 0);
  ASSERT_TRUE(c.Read(sealed, 0, 512));

  std::filesystem::remove(key);
  RawClient other(h.port());
  EXPECT_FALSE(other.Handshake());
  EXPECT_FALSE(c.Handshake());
  EXPECT_FALSE(c.Send(RawClient::I32(rtDriveDetails, 0))->ok);
  EXPECT_FALSE(early.Send(RawClient::I32(rtDriveDetails, 0))->ok);
  EXPECT_FALSE(early.Send(RawClient::I32(rtOpenDrive, 0))->ok);
  EXPECT_FALSE(early.Read(plain, 4096, 512));
  EXPECT_TRUE(LogHasPart(
      h, "Open Refused - the key file " + key.string() + " went away while a key was in force"));
  EXPECT_TRUE(h.LogHas("Public Key Removed: " + h.server().KeyStateText()));
  EXPECT_TRUE(h.server().KeyFilePresent());
  // The instance that has its own key is still read, encrypted under that key.
  RawAnswer raw;
  const auto back = c.Read(sealed, 4096, 512, {}, &raw);
  ASSERT_TRUE(back);
  const Bytes clear(h.disk(0).begin() + 4096, h.disk(0).begin() + 4096 + 512);
  EXPECT_EQ(*back, clear);
  EXPECT_EQ(std::search(raw.payload.begin(), raw.payload.end(), clear.begin(), clear.begin() + 32),
            raw.payload.end());

  h.SetKeyFile(true);
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  EXPECT_TRUE(c.Send(RawClient::I32(rtDriveDetails, 0))->ok);
  const int32_t again = c.Open(1, &h.private_key());
  ASSERT_NE(again, 0);
  const auto data = c.Read(again, 0, 100);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Bytes(h.disk(1).begin(), h.disk(1).begin() + 100));
}

// A handshake refused because the key went away registers nothing: its sender, a newcomer
// on an address of its own, is then served nothing that needs a handshake.
TEST(KeyFile, AHandshakeRefusedForWantOfAKeyRegistersNothing) {
  ServerHarness h({.with_key = true});
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  ASSERT_EQ(h.server().Clients().size(), 1u);
  h.SetKeyFile(false);
  RawClient newcomer(h.port(), kDefaultPacketSize, 0x7F000031);  // 127.0.0.49
  EXPECT_FALSE(newcomer.Handshake());
  EXPECT_EQ(h.server().Clients().size(), 1u);
  EXPECT_FALSE(newcomer.Send(RawClient::Make(rtDriveCount))->ok);
  TRequest find;
  find.ReqType = rtFindDrive;
  ASSERT_TRUE(EncodeFindDriveRequest(PhysicalDriveName(1), find));
  EXPECT_FALSE(newcomer.Send(find)->ok);
  EXPECT_FALSE(newcomer.Send(RawClient::I32(rtHeartbeat, 0))->ok);
  // The client that shook hands while the key was there is still served what needs no key.
  EXPECT_TRUE(c.Send(RawClient::Make(rtDriveCount))->ok);
}

// A handshake that asks for sealed answers and for the server instance gets, inside the
// encryption of its tag, the word that answers are sealed and the server instance, which no one
// on the path can alter there; one that does not ask for the instance gets the word alone, and
// a server that does not seal gives the tag as it came, whatever was asked.
TEST(KeyFile, TheHandshakeCarriesTheServerInstanceUnderTheKeyWhenAsked) {
  const std::string guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  const std::string tag = "DSSealAsked@" + guid;
  for (const bool seals : {true, false}) {
    ServerHarness h({.with_key = true, .seal_answers = seals});
    std::string instance;
    for (const uint8_t b : h.server().InstanceId()) instance += fmt::format("{:02X}", b);
    for (const bool asks : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "seals " << seals << " asks " << asks);
      RawClient c(h.port());
      TRequest r = RawClient::Make(rtHandshake);
      ASSERT_TRUE(EncodeHandshakeRequest({"127.0.0.1", tag, asks}, r));
      const auto a = c.Send(r);
      ASSERT_TRUE(a && a->ok);
      const auto answer = DecodeHandshakeAnswer(a->payload);
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->instance == h.server().InstanceId());
      const auto plain = h.private_key().DecryptHex(answer->tag_text);
      ASSERT_TRUE(plain);
      const std::string text(plain->begin(), plain->end());
      EXPECT_EQ(text, !seals ? tag : "DSSealGiven@" + guid + (asks ? instance : ""));
    }
  }
}

// The key file is looked at before every request that depends on it, and read again only when
// it changed: a key file that has not changed for a while and is then changed (in place, in its
// mode, in its folder's mode, put over by another file, deleted) is seen at once. Each case has
// a server of its own; the keys are left alone until the file system's time stamps of them are
// old enough to be relied on, so that the first state is the one kept, not read anew.
TEST(KeyFile, AKeyFileThatChangesAfterItWasTakenIsSeenAtOnce) {
  const std::string short_pem = GenerateRsaKeyPair(1024).public_pem;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& key)> change;
    std::string state_part;  // of the state text after the change
  };
  const std::vector<Case> cases = {
      {"made writable by others", [](const auto& key) { ::chmod(key.c_str(), 0646); },
       "refused: it can be written by others (permissions 0646)"},
      {"its folder made writable by others",
       [](const auto& key) { ::chmod(key.parent_path().c_str(), 0777); },
       "which others can write (permissions 0777)"},
      {"deleted", [](const auto& key) { std::filesystem::remove(key); },
       "since the key in force went away"},
      {"another file put in its place",
       [&](const auto& key) {
         const auto other = key.parent_path() / "other.pem";
         std::ofstream(other) << short_pem;
         std::filesystem::rename(other, key);
       },
       "it holds a 1024-bit RSA key (at least 2048 bits)"},
      {"overwritten in place, its length kept",
       [](const auto& key) {
         const auto size = static_cast<std::streamsize>(std::filesystem::file_size(key));
         std::fstream f(key, std::ios::in | std::ios::out | std::ios::binary);
         f.write(std::string(static_cast<size_t>(size), 'x').data(), size);
       },
       "it holds no RSA public key in PEM"},
  };
  std::vector<std::unique_ptr<ServerHarness>> servers;
  for (size_t i = 0; i < cases.size(); ++i)
    servers.push_back(std::make_unique<ServerHarness>(HarnessOptions{.with_key = true}));
  // A wait for the files to age, not for the server: the checks below do not depend on time.
  for (const auto& h : servers) {
    const auto key = h->folder() / "public_key.pem";
    for (;;) {
      struct stat st {};
      ASSERT_EQ(::stat(key.c_str(), &st), 0);
      if (::time(nullptr) - std::max(st.st_mtime, st.st_ctime) >= 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ServerHarness& h = *servers[i];
    const auto key = h.folder() / "public_key.pem";
    RawClient c(h.port());
    ASSERT_TRUE(c.Handshake(&h.private_key()));
    const int32_t sealed = c.Open(0, &h.private_key());
    ASSERT_NE(sealed, 0);
    ASSERT_TRUE(c.Handshake(&h.private_key())) << "the unchanged key serves on";
    cases[i].change(key);
    EXPECT_FALSE(c.Handshake());
    EXPECT_FALSE(c.Send(RawClient::I32(rtDriveDetails, 0))->ok);
    EXPECT_FALSE(c.Send(RawClient::I32(rtOpenDrive, 1))->ok);
    EXPECT_NE(h.server().KeyStateText().find(cases[i].state_part), std::string::npos)
        << h.server().KeyStateText();
  }
}

// The key file itself is watched, not only its name: a name it gets after the server started
// (a hard link elsewhere) changes it unseen by its folder, and the next handshake sees that.
TEST(KeyFile, AKeyFileChangedThroughAnotherNameIsSeenByTheNextHandshake) {
  const std::string short_pem = GenerateRsaKeyPair(1024).public_pem;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& other)> change;
    std::string state_part;  // of the state text after the change
  };
  const std::vector<Case> cases = {
      {"made writable by everyone", [](const auto& other) { ::chmod(other.c_str(), 0666); },
       "refused: it can be written by others (permissions 0666)"},
      {"rewritten", [&](const auto& other) { std::ofstream(other, std::ios::trunc) << short_pem; },
       "refused: it holds a 1024-bit RSA key (at least 2048 bits)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerHarness h({.with_key = true});
    ASSERT_NE(h.port(), 0);
    TempFolder elsewhere;
    const auto other = elsewhere.path() / "public.pem";
    std::filesystem::create_hard_link(h.folder() / "public_key.pem", other);
    RawClient c(h.port());
    ASSERT_TRUE(c.Handshake(&h.private_key())) << "a name added later is watched, not refused";
    k.change(other);
    EXPECT_FALSE(c.Handshake(&h.private_key())) << "refused, not only unreadable without the key";
    EXPECT_FALSE(c.Send(RawClient::I32(rtOpenDrive, 0))->ok);
    EXPECT_NE(h.server().KeyStateText().find(k.state_part), std::string::npos)
        << h.server().KeyStateText();
    EXPECT_TRUE(LogHasPart(h, "Public Key Unusable: "));
  }
}

// An instance opened while no key file was there is read in clear only while there is none:
// the key file that appears is seen at the next read once the watch's thread has taken the
// notice (SetKeyFile has it taken at once).
TEST(KeyFile, AKeyFileThatAppearsStopsTheReadsOfAnInstanceWithoutAKeyAtOnce) {
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t plain = c.Open(0);
  ASSERT_NE(plain, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Read(plain, 512 * i, 512));
  h.SetKeyFile(true);
  EXPECT_FALSE(c.Read(plain, 0, 512));
  EXPECT_TRUE(LogHasPart(h, "Read Refused - instance"));
  h.SetKeyFile(false);
  EXPECT_FALSE(c.Read(plain, 0, 512)) << "a key was in force: its absence does not bring clear";
}

// A key file laid while no request looks at the key reaches the reads through the server's
// own watch: a read in the moment before its thread takes the notice may still be served, and
// the reads after it are refused (CTest's time-out ends a test whose watch never tells).
TEST(KeyFile, AKeyFileLaidBehindTheServersBackReachesTheReadsThroughItsWatch) {
  ServerHarness h;
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  const int32_t plain = c.Open(0);
  ASSERT_NE(plain, 0);
  ASSERT_TRUE(c.Read(plain, 0, 512));
  std::ofstream(h.folder() / "public_key.pem", std::ios::binary) << ServerHarness::public_pem();
  while (!LogHasPart(h, "Read Refused - instance")) c.Read(plain, 0, 512);
  EXPECT_FALSE(c.Read(plain, 0, 512));
}

// Encrypted drive details have one length whatever the lengths of the record's texts, up to the
// longest texts the device map takes. The zeros after the record are inside the encryption,
// and a reader of the record stream stops before them.
TEST(KeyFile, EncryptedDriveDetailsHaveOneLengthWhateverTheTexts) {
  const std::string longest(kMaxDeviceMapText, 'X');
  HarnessOptions options;
  options.disk_options = {"; serial=S1 ; vendor=V ; product=P ; rev=1 ; label=L ; fs=F",
                          "; serial=" + longest + " ; vendor=" + longest + " ; product=" + longest +
                              " ; rev=" + longest + " ; label=" + longest + " ; fs=" + longest};
  ServerHarness h(options);
  RawClient c(h.port());
  ASSERT_TRUE(c.Handshake());
  std::vector<Bytes> plain;
  for (int32_t i = 0; i < 2; ++i)
    plain.push_back(c.Send(RawClient::I32(rtDriveDetails, i))->payload);
  ASSERT_LT(plain[0].size(), plain[1].size());  // the texts are in the record
  ASSERT_LE(plain[1].size(), kKeyedDetailsBucket);

  h.SetKeyFile(true);
  ASSERT_TRUE(c.Handshake(&h.private_key()));
  std::vector<size_t> lengths;
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto answer = c.Send(RawClient::I32(rtDriveDetails, i));
    ASSERT_TRUE(answer && answer->ok);
    lengths.push_back(answer->payload.size());
    const auto keyed = DecodeKeyedDetails(answer->payload);
    ASSERT_TRUE(keyed);
    const auto k = h.private_key().DecryptHex(keyed->key_text);
    ASSERT_TRUE(k);
    const auto opened = AesDecrypt(*SessionKeyFromBytes(*k), keyed->block);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->size(), kKeyedDetailsBucket);
    EXPECT_TRUE(std::equal(plain[i].begin(), plain[i].end(), opened->begin()));
    EXPECT_TRUE(std::all_of(opened->begin() + static_cast<std::ptrdiff_t>(plain[i].size()),
                            opened->end(), [](uint8_t b) { return b == 0; }));
    // The client's decoder and a reader of the record stream take the record alone.
    EXPECT_EQ(DecodeDriveRecord(*opened), DecodeDriveRecord(plain[i]));
    TMemoryStream stream(*opened);
    TDriveDataEntLocalDevice entry;
    entry.LoadFromStream(stream);
    EXPECT_EQ(entry.ddeDeviceName(), PhysicalDriveName(static_cast<uint32_t>(i)));
    EXPECT_EQ(entry.ddeDeviceSerialNumber(), i == 0 ? "S1" : longest);
  }
  EXPECT_EQ(lengths[0], lengths[1]);
}

}  // namespace
}  // namespace ds
