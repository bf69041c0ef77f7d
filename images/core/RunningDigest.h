#pragma once
// RunningDigest: an MD5, SHA-1 or SHA-512 digest fed piece by piece, as a writer computes
// the digests of what it writes. Hex() finishes it; Reset() starts again. One thread at a
// time. ImageDigests holds an image's digests as text.
#include <cstddef>
#include <memory>
#include <string>

namespace ds {

// The digests of an image's data as hexadecimal text, as the image records them (the Expert
// Witness readers fill md5 and sha1 from the image's digest sections); empty when unknown. The
// image record saves and loads md5 and sha1.
struct ImageDigests {
  std::string md5;
  std::string sha1;
};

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
