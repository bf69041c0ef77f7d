#pragma once
// RunningDigest: an MD5, SHA-1 or SHA-512 digest fed piece by piece, as a writer computes
// the digests of what it writes. Hex() finishes it; Reset() starts again. One thread at a
// time.
#include <cstddef>
#include <memory>
#include <string>

namespace ds {

class RunningDigest {
 public:
  enum class Kind { kMD5, kSHA1, kSHA512 };
  explicit RunningDigest(Kind kind);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  void Reset();
  void Update(const void* data, size_t count);
  // The digest of everything fed since the last Reset, as lower-case hexadecimal; the digest
  // then starts again.
  std::string Hex();

 private:
  struct State;
  Kind FKind;
  std::unique_ptr<State> FState;
};

}  // namespace ds
