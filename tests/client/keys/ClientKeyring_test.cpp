// The client's key file: who may read it, what it must hold, and that what the server's
// public key seals opens with it.
#include "client/keys/ClientKeyring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/crypto/SessionCrypto.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

void WriteFile(const std::string& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, mode);
}

const RsaPemPair& Pair() {
  static const RsaPemPair pair = GenerateRsaKeyPair(2048);
  return pair;
}

TEST(ClientKeyring, NoFileMeansNoKeyAndNoError) {
  testing::TempFolder folder;
  const KeyringLoad load = LoadClientKeyring((folder.path() / "private_key.pem").string());
  EXPECT_TRUE(load.status.ok());
  EXPECT_EQ(load.keyring, nullptr);
}

TEST(ClientKeyring, RefusesKeysOthersMayRead) {
  using std::filesystem::perms;
  testing::TempFolder folder;
  const std::string path = (folder.path() / "private_key.pem").string();
  struct Case {
    perms mode;
    bool usable;
  };
  for (const Case c :
       {Case{perms::owner_read | perms::owner_write, true}, Case{perms::owner_read, true},
        Case{perms::owner_read | perms::group_read, false},
        Case{perms::owner_read | perms::others_read, false},
        Case{perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
             false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    WriteFile(path, Pair().private_pem, c.mode);
    const KeyringLoad load = LoadClientKeyring(path);
    EXPECT_EQ(load.status.ok(), c.usable) << load.status.message();
    EXPECT_EQ(load.keyring != nullptr, c.usable);
    if (!c.usable) {
      EXPECT_NE(load.status.message().find("readable by group or others"), std::string::npos);
      EXPECT_NE(load.status.message().find(path), std::string::npos);
    }
  }
}

TEST(ClientKeyring, RefusesWhatIsNoPrivateKey) {
  testing::TempFolder folder;
  const std::string path = (folder.path() / "private_key.pem").string();
  for (const std::string& text : {std::string("not a key"), Pair().public_pem, std::string()}) {
    WriteFile(path, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const KeyringLoad load = LoadClientKeyring(path);
    EXPECT_FALSE(load.status.ok());
    EXPECT_EQ(load.keyring, nullptr);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(LoadClientKeyring(path).status.ok());
}

TEST(ClientKeyring, OpensWhatThePublicKeySeals) {
  testing::TempFolder folder;
  const std::string path = (folder.path() / "private_key.pem").string();
  WriteFile(path, Pair().private_pem,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const KeyringLoad load = LoadClientKeyring(path);
  ASSERT_NE(load.keyring, nullptr);
  const auto public_key = RsaPublicKey::FromPem(Pair().public_pem);
  ASSERT_TRUE(public_key);
  const SessionKey key = NewSessionKey();
  const auto hex = public_key->EncryptToHex(key);
  ASSERT_TRUE(hex);
  const auto opened = load.keyring->RsaDecryptHex(*hex);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), key.begin(), key.end()));

  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
  const auto sealed = AesEncrypt(key, plain);
  EXPECT_EQ(load.keyring->AesDecrypt(key, sealed), plain);
  EXPECT_EQ(load.keyring->AesDecrypt(std::span<const uint8_t>(key).first(31), sealed),
            std::nullopt);
}

}  // namespace
}  // namespace ds
