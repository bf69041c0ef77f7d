/*
 * Wraps an OpenSSL digest context behind a private State that frees it on destruction. The
 * constructor picks the algorithm once and initialises the context through Reset. Update feeds
 * bytes, and Hex finishes, formats and re-initialises the context, so one object can digest
 * several runs in turn.
 */
#include "images/core/RunningDigest.h"

#include <openssl/evp.h>

namespace ds {

struct RunningDigest::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {
const EVP_MD* Algorithm(RunningDigest::Kind kind) {
  switch (kind) {
    case RunningDigest::Kind::kMD5:
      return EVP_md5();
    case RunningDigest::Kind::kSHA1:
      return EVP_sha1();
    case RunningDigest::Kind::kSHA512:
      return EVP_sha512();
  }
  // Reached only for a value outside the enum, and falls back to SHA-1.
  return EVP_sha1();
}
}  // namespace

RunningDigest::RunningDigest(Kind kind) : FKind(kind), FState(std::make_unique<State>()) {
  FState->context = EVP_MD_CTX_new();
  Reset();
}

RunningDigest::~RunningDigest() = default;

void RunningDigest::Reset() {
  if (FState->context != nullptr) EVP_DigestInit_ex(FState->context, Algorithm(FKind), nullptr);
}

void RunningDigest::Update(const void* data, size_t count) {
  if (FState->context != nullptr && count > 0) EVP_DigestUpdate(FState->context, data, count);
}

std::string RunningDigest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A missing context or a failed finish gives an empty string rather than a partial digest.
  if (FState->context == nullptr || EVP_DigestFinal_ex(FState->context, digest, &length) != 1) {
    length = 0;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two digits, high nibble first: 0x3C gives "3c".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  // Finishing leaves the context spent, so Reset initialises it again for the next run.
  Reset();
  return text;
}

}  // namespace ds
