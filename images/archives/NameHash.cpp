#include "images/archives/NameHash.h"

#include <random>

namespace ds {
namespace {

// A value in [low, prime) from the random source.
uint64_t Draw(std::random_device& random, uint64_t low, uint64_t prime) {
  const uint64_t bits = (uint64_t{random()} << 32) ^ uint64_t { random() };
  return low + bits % (prime - low);
}

}  // namespace

NameHasher::NameHasher() {
  std::random_device random;
  // Points 0 and 1 would make the hash a plain sum or no hash at all.
  FPoint = Draw(random, 2, kPrime);
  FOffset = Draw(random, 0, kPrime);
}

}  // namespace ds
