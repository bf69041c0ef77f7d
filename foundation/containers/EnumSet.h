#pragma once
// EnumSet: a set of the values of an enumeration, bit n for the enumerator with ordinal n, in
// an unsigned integer of the width the saved form needs. A plain value; not synchronised.
//   using TEntryFlags = EnumSet<TEntryFlag, uint8_t>;
//   TEntryFlags flags{Flag1, Flag2};
//   flags.Bits();                   // 0x03, as written to a stream
#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace ds {

template <typename E, typename Storage>
class EnumSet {
  static_assert(std::is_enum_v<E> && std::is_unsigned_v<Storage>);

 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> values) {
    for (const E v : values) Include(v);
  }
  // The set whose bits are bits (a saved set read back).
  static constexpr EnumSet FromBits(Storage bits) {
    EnumSet s;
    s.FBits = bits;
    return s;
  }

  constexpr Storage Bits() const { return FBits; }
  constexpr bool Empty() const { return FBits == 0; }
  // Values at or beyond the width of Storage are never members.
  constexpr bool Contains(E value) const { return (FBits & Mask(value)) != 0; }
  // True when the sets share a member.
  constexpr bool Intersects(EnumSet other) const { return (FBits & other.FBits) != 0; }
  // True when every member of other is a member of this set.
  constexpr bool ContainsAll(EnumSet other) const { return (FBits & other.FBits) == other.FBits; }

  constexpr EnumSet& Include(E value) {
    FBits = static_cast<Storage>(FBits | Mask(value));
    return *this;
  }
  constexpr EnumSet& Exclude(E value) {
    FBits = static_cast<Storage>(FBits & ~Mask(value));
    return *this;
  }
  constexpr EnumSet& Include(EnumSet other) {
    FBits = static_cast<Storage>(FBits | other.FBits);
    return *this;
  }
  constexpr EnumSet& Exclude(EnumSet other) {
    FBits = static_cast<Storage>(FBits & ~other.FBits);
    return *this;
  }
  // The set with value added (or removed), this one unchanged.
  constexpr EnumSet With(E value) const { return EnumSet(*this).Include(value); }
  constexpr EnumSet Without(E value) const { return EnumSet(*this).Exclude(value); }

  friend constexpr EnumSet operator|(EnumSet a, EnumSet b) { return FromBits(a.FBits | b.FBits); }
  friend constexpr EnumSet operator&(EnumSet a, EnumSet b) { return FromBits(a.FBits & b.FBits); }
  friend constexpr bool operator==(EnumSet a, EnumSet b) = default;

 private:
  static constexpr Storage Mask(E value) {
    const auto n = static_cast<unsigned>(value);
    return n < sizeof(Storage) * 8 ? static_cast<Storage>(Storage{1} << n) : Storage{0};
  }

  Storage FBits = 0;
};

}  // namespace ds
