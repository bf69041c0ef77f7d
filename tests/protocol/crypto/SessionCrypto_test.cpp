#include "protocol/crypto/SessionCrypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string text = testing::ReadWholeFile(path);
  return Bytes(text.begin(), text.end());
}

bool HaveOpenSslTool() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// One key pair for the whole suite: making one takes a while under the sanitizers.
const RsaPemPair& Keys() {
  static const RsaPemPair keys = GenerateRsaKeyPair(2048);
  return keys;
}

TEST(SessionCryptoTest, HexIsUpperCaseAndReadsEitherCase) {
  const Bytes bytes = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
  EXPECT_EQ(HexEncode(bytes), "000FA5FF10");
  EXPECT_EQ(HexDecode("000fa5ff10"), bytes);
  EXPECT_EQ(HexDecode("000FA5fF10"), bytes);
  EXPECT_EQ(HexDecode(""), Bytes{});
  for (const char* bad : {"0", "0G", "0 ", "-1", "0x00"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

TEST(SessionCryptoTest, SessionKeysAreRandomAndWithoutZeroBytes) {
  const SessionKey a = NewSessionKey();
  const SessionKey b = NewSessionKey();
  EXPECT_NE(a, b);
  // Many keys, so that a zero byte would show.
  for (int i = 0; i < 200; ++i) {
    const SessionKey k = NewSessionKey();
    for (uint8_t byte : k) ASSERT_NE(byte, 0);
  }
  EXPECT_EQ(SessionKeyFromBytes(a), a);
  EXPECT_FALSE(SessionKeyFromBytes(Bytes(31, 1)));
  EXPECT_FALSE(SessionKeyFromBytes(Bytes(33, 1)));
}

// The seal of an address notice is HMAC-SHA-256 over the label, the GUID, the address's length
// and the address, cut to 16 bytes (the expected value from Python's hmac module); it matches
// only its own secret, GUID and address.
TEST(SessionCryptoTest, AnAddressNoticeSealMatchesOnlyItsSecretInstanceAndAddress) {
  const std::string tag = "DSClientTag@{0A1B2C3D-0000-1111-2222-333344445555}";
  const auto secret = std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
  const std::array<uint8_t, 16> guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const NoticeSeal seal = SealAddressNotice(secret, guid, "192.168.1.20");
  EXPECT_EQ(HexEncode(seal), "4AD0F99B86AD1EC46D5853F0084561DC");
  EXPECT_TRUE(AddressNoticeSealed(secret, guid, "192.168.1.20", seal));
  const std::string other_tag = tag.substr(0, tag.size() - 1) + "6";
  EXPECT_FALSE(AddressNoticeSealed(
      std::span(reinterpret_cast<const uint8_t*>(other_tag.data()), other_tag.size()), guid,
      "192.168.1.20", seal));
  auto other_guid = guid;
  other_guid[15] = 0;
  EXPECT_FALSE(AddressNoticeSealed(secret, other_guid, "192.168.1.20", seal));
  EXPECT_FALSE(AddressNoticeSealed(secret, guid, "192.168.1.21", seal));
  EXPECT_FALSE(AddressNoticeSealed(secret, guid, "192.168.1.20", std::span(seal).first(15)));
  EXPECT_FALSE(AddressNoticeSealed(secret, guid, "192.168.1.20", {}));
}

TEST(SessionCryptoTest, AesRoundTripsWithTheIvInFront) {
  const SessionKey key = NewSessionKey();
  struct Case {
    size_t plain;
    size_t sealed;
  };
  for (const Case c : {Case{0, 32}, Case{1, 32}, Case{15, 32}, Case{16, 48}, Case{17, 48},
                       Case{1536000, 1536032}}) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = Pattern(c.plain);
    EXPECT_EQ(AesEncryptedLength(c.plain), c.sealed);
    const Bytes sealed = AesEncrypt(key, plain);
    ASSERT_EQ(sealed.size(), c.sealed);
    EXPECT_EQ(AesDecrypt(key, sealed), plain);
    // A fresh initialisation vector every time.
    EXPECT_NE(AesEncrypt(key, plain), sealed);
  }
}

TEST(SessionCryptoTest, AesRefusesWhatItCannotHold) {
  const SessionKey key = NewSessionKey();
  const Bytes plain = Pattern(100);
  Bytes out(AesEncryptedLength(plain.size()) - 1);
  EXPECT_EQ(AesEncrypt(key, plain, out), 0u);

  const Bytes sealed = AesEncrypt(key, plain);
  for (size_t cut : {size_t{0}, size_t{16}, size_t{17}, sealed.size() - 1})
    EXPECT_FALSE(AesDecrypt(key, std::span(sealed).first(cut))) << cut;
  Bytes small(sealed.size() - kAesIvSize - 1);
  EXPECT_FALSE(AesDecrypt(key, sealed, small));
  // Another key leaves padding that does not check out (or, rarely, other bytes).
  const auto wrong = AesDecrypt(NewSessionKey(), sealed);
  EXPECT_TRUE(!wrong || *wrong != plain);
}

TEST(SessionCryptoTest, RsaCarriesAKeyAndATagAsHex) {
  const auto pub = RsaPublicKey::FromPem(Keys().public_pem);
  const auto priv = RsaPrivateKey::FromPem(Keys().private_pem);
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(pub->Size(), 256u);

  const SessionKey key = NewSessionKey();
  const auto hex = pub->EncryptToHex(key);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 512u);
  EXPECT_EQ(hex->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const auto back = priv->DecryptHex(*hex);
  ASSERT_TRUE(back);
  EXPECT_EQ(SessionKeyFromBytes(*back), key);

  std::string lower = *hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(priv->DecryptHex(lower), back);

  const std::string tag = "ABCDEFGHIJK@{01234567-89AB-CDEF-0123-456789ABCDEF}";
  ASSERT_EQ(tag.size(), 50u);
  const auto tag_hex =
      pub->EncryptToHex(std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  ASSERT_TRUE(tag_hex);
  const auto tag_back = priv->DecryptHex(*tag_hex);
  ASSERT_TRUE(tag_back);
  EXPECT_EQ(std::string(tag_back->begin(), tag_back->end()), tag);

  // OAEP is randomised; damage and other keys do not decrypt.
  EXPECT_NE(pub->EncryptToHex(key), hex);
  std::string damaged = *hex;
  damaged[10] = damaged[10] == '0' ? '1' : '0';
  EXPECT_FALSE(priv->DecryptHex(damaged));
  EXPECT_FALSE(priv->DecryptHex(hex->substr(2)));
  EXPECT_FALSE(priv->DecryptHex("XY"));
  const auto other = RsaPrivateKey::FromPem(GenerateRsaKeyPair(2048).private_pem);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->DecryptHex(*hex));
  // Too long for OAEP-SHA-256 under 2048 bits (at most 190 bytes).
  EXPECT_FALSE(pub->Encrypt(Bytes(191, 1)));
  EXPECT_TRUE(pub->Encrypt(Bytes(190, 1)));
}

TEST(SessionCryptoTest, KeyFilesThatAreNoKeysAreRefused) {
  testing::TempFolder dir;
  WriteText(dir.path() / "garbage.pem",
            "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(RsaPublicKey::FromPem(testing::ReadWholeFile(dir.path() / "garbage.pem")));
  EXPECT_FALSE(RsaPrivateKey::LoadPemFile((dir.path() / "garbage.pem").string()));
  EXPECT_FALSE(RsaPublicKey::FromPem(""));
  EXPECT_FALSE(RsaPublicKey::FromPem(std::string(100000, 'A')));
  // A private key is not taken as the public key file, nor the other way round.
  EXPECT_FALSE(RsaPrivateKey::FromPem(Keys().public_pem));

  WriteText(dir.path() / "public_key.pem", Keys().public_pem);
  EXPECT_TRUE(RsaPublicKey::FromPem(testing::ReadWholeFile(dir.path() / "public_key.pem")));
}

// A private key file must be a regular file: a FIFO held open by a writer would hold the load
// until the writer closed it, a device would feed it without end. A regular file still loads.
TEST(SessionCryptoTest, PrivateKeyFilesThatAreNoRegularFilesAreRefused) {
  testing::TempFolder dir;
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, Keys().private_pem.data(), 64), 64);
  for (const std::string& path : {fifo, dir.path().string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(RsaPrivateKey::LoadPemFile(path));
  }
  ::close(writer);
  WriteText(dir.path() / "private_key.pem", Keys().private_pem);
  EXPECT_TRUE(RsaPrivateKey::LoadPemFile((dir.path() / "private_key.pem").string()));
}

// The conventions checked with an independent implementation: the openssl tool decrypts
// what this module encrypts, and makes the older "BEGIN RSA PUBLIC KEY" form it must read.
// A sealed block opens only whole, under its key and with what it covers; every byte of it
// counts, and so does every byte covered.
TEST(SessionCryptoTest, ASealedAnswerOpensOnlyWholeWithItsKeyAndWhatItCovers) {
  const SessionKey session = NewSessionKey();
  const SealKey key = AnswerSealKey(session);
  EXPECT_NE(Bytes(key.begin(), key.end()), Bytes(session.begin(), session.end()));
  const Bytes covered = Pattern(44);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{1000}}) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n);
    const Bytes sealed = SealAnswer(key, covered, plain);
    ASSERT_EQ(sealed.size(), n + kSealOverhead);
    EXPECT_EQ(OpenSealedAnswer(key, covered, sealed), plain);
    // Two seals of the same bytes differ (a fresh nonce each).
    EXPECT_NE(SealAnswer(key, covered, plain), sealed);
    for (size_t i = 0; i < sealed.size(); ++i) {
      Bytes bad = sealed;
      bad[i] ^= 0x80;
      EXPECT_FALSE(OpenSealedAnswer(key, covered, bad)) << "byte " << i;
    }
    for (size_t i = 0; i < covered.size(); ++i) {
      Bytes other = covered;
      other[i] ^= 0x01;
      EXPECT_FALSE(OpenSealedAnswer(key, other, sealed)) << "covered byte " << i;
    }
    EXPECT_FALSE(OpenSealedAnswer(AnswerSealKey(NewSessionKey()), covered, sealed));
    EXPECT_FALSE(OpenSealedAnswer(key, covered, std::span(sealed).first(sealed.size() - 1)));
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(OpenSealedAnswer(key, covered, longer));
  }
  EXPECT_FALSE(OpenSealedAnswer(key, covered, Pattern(kSealOverhead - 1)));
  Bytes small(3);
  EXPECT_EQ(SealAnswer(key, covered, Pattern(4), small), 0U);
}

// The sealed block is AES-256-GCM as published: the standard's own test vector (256-bit
// key, 96-bit nonce, 20 bytes covered, 60 bytes of text) opens, and fails with its tag touched.
TEST(SessionCryptoTest, ASealedBlockIsTheGcmOfThePublishedVector) {
  const auto hex = [](std::string_view t) { return *HexDecode(t); };
  const Bytes k = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  SealKey key{};
  std::copy(k.begin(), k.end(), key.begin());
  const Bytes covered = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes block = hex("cafebabefacedbaddecaf888");
  const Bytes cipher =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
          "56828838c5f61e6393ba7a0abcc9f662");
  const Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
  block.insert(block.end(), cipher.begin(), cipher.end());
  block.insert(block.end(), tag.begin(), tag.end());
  EXPECT_EQ(OpenSealedAnswer(key, covered, block),
            hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532f"
                "cf0e2449a6b525b16aedf5aa0de657ba637b39"));
  block.back() ^= 1;
  EXPECT_FALSE(OpenSealedAnswer(key, covered, block));
}

TEST(SessionCryptoTest, TheOpenSslToolReadsWhatItWrites) {
  if (!HaveOpenSslTool()) GTEST_SKIP() << "the openssl tool is not installed";
  testing::TempFolder dir;
  const auto d = [&](const char* name) { return (dir.path() / name).string(); };
  WriteText(d("private_key.pem"), Keys().private_pem);
  const auto pub = RsaPublicKey::FromPem(Keys().public_pem);
  ASSERT_TRUE(pub);

  const SessionKey key = NewSessionKey();
  const auto cipher = pub->Encrypt(key);
  ASSERT_TRUE(cipher);
  WriteFile(d("key.bin"), *cipher);
  const std::string rsa = "openssl pkeyutl -decrypt -inkey " + d("private_key.pem") + " -in " +
                          d("key.bin") + " -out " + d("key.out") +
                          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                          " -pkeyopt rsa_mgf1_md:sha256";
  ASSERT_EQ(std::system(rsa.c_str()), 0);
  EXPECT_EQ(ReadBytes(d("key.out")), Bytes(key.begin(), key.end()));

  const Bytes plain = Pattern(1000);
  const Bytes sealed = AesEncrypt(key, plain);
  WriteFile(d("data.bin"), std::span(sealed).subspan(kAesIvSize));
  const std::string aes = "openssl enc -d -aes-256-cbc -K " + HexEncode(key) + " -iv " +
                          HexEncode(std::span(sealed).first(kAesIvSize)) + " -in " + d("data.bin") +
                          " -out " + d("data.out");
  ASSERT_EQ(std::system(aes.c_str()), 0);
  EXPECT_EQ(ReadBytes(d("data.out")), plain);

  const std::string pkcs1 = "openssl rsa -in " + d("private_key.pem") + " -RSAPublicKey_out -out " +
                            d("pkcs1.pem") + " 2>/dev/null";
  ASSERT_EQ(std::system(pkcs1.c_str()), 0);
  ASSERT_NE(testing::ReadWholeFile(d("pkcs1.pem")).find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  const auto old_form = RsaPublicKey::FromPem(testing::ReadWholeFile(d("pkcs1.pem")));
  ASSERT_TRUE(old_form);
  const auto priv = RsaPrivateKey::FromPem(Keys().private_pem);
  EXPECT_EQ(priv->Decrypt(*old_form->Encrypt(key)), Bytes(key.begin(), key.end()));
}

}  // namespace
}  // namespace ds
