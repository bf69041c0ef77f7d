#pragma once
// NameHash: hashes of archive names for the tables that find folders by name, such that no
// archive can aim its names at one bucket: each hasher draws its own secret point, so which
// names share a bucket differs from one hasher to the next and cannot be worked out from the
// archive. The hash of every start of a name comes out of one pass over it.
//   NameHasher hasher;                      // draws its point
//   uint64_t h = hasher.Empty();
//   for (char c : name) h = hasher.Next(h, c);   // h: the hash of the name so far
//   std::unordered_set<std::string, NameHash> names;   // whole names
//   std::unordered_set<int64_t, OffsetHash> offsets;    // offsets an archive states
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds {

// A polynomial in the secret point over the bytes (each plus 1, so that a trailing NUL
// counts), modulo the prime 2^61 - 1, started from a secret offset. Two different names of at
// most n bytes get one hash for at most n of the 2^61 points, so an archive that does not
// know the point cannot make names collide, nor aim them at a bucket. Hashes are below 2^61.
class NameHasher {
 public:
  // The point and the offset come from the system's random source.
  NameHasher();

  uint64_t Empty() const { return FOffset; }
  uint64_t Next(uint64_t hash, char byte) const {
    uint64_t h = MulMod(hash, FPoint) + static_cast<uint8_t>(byte) + 1;
    return h >= kPrime ? h - kPrime : h;
  }

 private:
  static constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;
  __extension__ using UInt128 = unsigned __int128;
  // a, b below the prime: the product has 122 bits, and 2^61 is 1 modulo the prime.
  static uint64_t MulMod(uint64_t a, uint64_t b) {
    const UInt128 product = static_cast<UInt128>(a) * b;
    const uint64_t sum =
        (static_cast<uint64_t>(product) & kPrime) + static_cast<uint64_t>(product >> 61);
    return sum >= kPrime ? sum - kPrime : sum;
  }

  uint64_t FPoint;
  uint64_t FOffset;
};

// The hash of a whole name, for unordered tables of names (std::string keys hash through it).
struct NameHash {
  NameHasher hasher;
  size_t operator()(std::string_view name) const {
    uint64_t h = hasher.Empty();
    for (const char c : name) h = hasher.Next(h, c);
    return static_cast<size_t>(h);
  }
};

// The hash of a 64-bit value an archive states (an offset), for unordered tables keyed by
// them: its eight bytes through the same secret polynomial. std::hash gives integers
// themselves, so an archive could put every key in one bucket with multiples of the table's
// size.
struct OffsetHash {
  NameHasher hasher;
  size_t operator()(int64_t value) const {
    const auto bits = static_cast<uint64_t>(value);
    uint64_t h = hasher.Empty();
    for (int shift = 0; shift < 64; shift += 8)
      h = hasher.Next(h, static_cast<char>(bits >> shift));
    return static_cast<size_t>(h);
  }
};

}  // namespace ds
