// Fuzz target of the stream client's session answers as the answer codec decodes them
// (SessionAnswerDecoder): drive details, the drive count, the look-up and the open's key, in
// the clear, encrypted or sealed, from a peer. Any payload must decode or be refused without
// reading or writing outside it; a sealed answer is taken only when its seal holds for the
// request it answers. The session's crypto is a stand-in (its "RSA" a XOR), so that the
// fuzzer reaches the seals and the ciphers behind the key text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/crypto/ClientCrypto.h"
#include "protocol/crypto/SessionCrypto.h"

namespace {

// "RSA": hexadecimal text of the bytes XOR 0x5A. AES-256-CBC is the real one.
class XorCrypto final : public ds::ClientCrypto {
 public:
  static std::string KeyText(std::span<const uint8_t> key) {
    std::vector<uint8_t> x(key.begin(), key.end());
    for (uint8_t& b : x) b ^= 0x5A;
    return ds::HexEncode(x);
  }
  std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex) const override {
    auto bytes = ds::HexDecode(hex);
    if (!bytes) return std::nullopt;
    for (uint8_t& b : *bytes) b ^= 0x5A;
    return bytes;
  }
  std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> block) const override {
    const auto session = ds::SessionKeyFromBytes(key);
    if (!session) return std::nullopt;
    return ds::AesDecrypt(*session, block);
  }
};

constexpr int32_t kReqId = 77;
constexpr int32_t kIndex = 2;
const std::vector<uint8_t> kName = {'s', 0, 'd', 0, 'a', 0};

ds::SessionKey Key() {
  ds::SessionKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  return key;
}

ds::SealKey SealKeyOf(const ds::SessionKey& key) {
  return ds::AnswerSealKey(std::span<const uint8_t, ds::kSessionKeySize>(key.data(), key.size()));
}

}  // namespace

// Input: the form (byte 0 mod 3: plain, encrypted, sealed), the answer kind (byte 1 mod 4:
// details, count, look-up, open), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const auto crypto = std::make_shared<const XorCrypto>();
  const auto form = static_cast<ds::AnswerForm>(data[0] % 3);
  const ds::SessionAnswerDecoder decoder(
      form == ds::AnswerForm::kSealed ? ds::SealForm::kGcm : ds::SealForm::kNone,
      form == ds::AnswerForm::kPlain ? nullptr : crypto, {}, {4, 1, 0, 0});
  const std::span<const uint8_t> payload(data + 2, size - 2);
  switch (data[1] % 4) {
    case 0: {
      const auto record = decoder.Details(payload, kReqId, kIndex);
      if (record && record->size() > payload.size()) std::abort();
      break;
    }
    case 1:
      (void)decoder.Count(payload, kReqId);
      break;
    case 2:
      (void)decoder.Find(payload, kReqId, kName);
      break;
    case 3: {
      const auto answer = ds::DecodeOpenDriveAnswer(payload);
      if (!answer) break;
      std::string name = "left over";
      const auto key = decoder.OpenKey(*answer, kReqId, kIndex, &name);
      // Only a key the answer carried comes back, and a name only from under a seal that held.
      if (key && (form == ds::AnswerForm::kPlain || answer->key_text.size() != 64)) std::abort();
      if (!name.empty() && (!key || form != ds::AnswerForm::kSealed)) std::abort();
      if (name.size() > answer->seal.size()) std::abort();
      break;
    }
  }
  return 0;
}

// Whole answers of each kind in each keyed form, as a server sends them under the stand-in's
// key text.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const ds::SessionKey key = Key();
  const std::string key_text = XorCrypto::KeyText(key);
  const std::vector<uint8_t> record(300, 0x41);
  const auto input = [](uint8_t form, uint8_t kind, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> s{form, kind};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
  };
  const auto i32 = ds::EncodeI32Answer(5);
  const std::vector<uint8_t> plain_i32(i32.begin(), i32.end());
  return {
      input(0, 0, record),
      input(1, 0, ds::EncodeKeyedDetails({key_text, ds::AesEncrypt(key, record)})),
      input(2, 0,
            ds::EncodeKeyedDetails(
                {key_text,
                 ds::SealAnswer(SealKeyOf(key), ds::DetailsSealCovered(kReqId, kIndex, key_text),
                                record)})),
      input(0, 1, plain_i32),
      input(2, 1,
            ds::EncodeSealedValueAnswer(
                {5, key_text,
                 ds::SealAnswer(SealKeyOf(key), ds::CountSealCovered(kReqId, 5, key_text), {})})),
      input(2, 2,
            ds::EncodeSealedValueAnswer(
                {kIndex, key_text,
                 ds::SealAnswer(SealKeyOf(key),
                                ds::FindSealCovered(kReqId, kName, kIndex, key_text), {})})),
      input(1, 3, ds::EncodeOpenDriveAnswer({.instance = 9, .key_text = key_text})),
      input(2, 3,
            ds::EncodeOpenDriveAnswer(
                {.instance = 9,
                 .key_text = key_text,
                 .seal = ds::SealAnswer(SealKeyOf(key),
                                        ds::OpenSealCovered(kReqId, kIndex, 9, key_text), {})})),
  };
}
