#pragma once
// ByteReader: bounds-checked reading of fields from outside bytes (images, archives, key
// files, datagrams). A read outside the bytes yields 0 (or an empty view) and clears ok(),
// so a decoder reads every field and checks ok() once. Never casts a struct onto a buffer.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace ds {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : FBytes(bytes) {}
  ByteReader(const void* data, size_t size) : FBytes(static_cast<const uint8_t*>(data), size) {}

  bool ok() const { return FOk; }
  size_t size() const { return FBytes.size(); }
  // True when [offset, offset + count) lies inside the bytes.
  bool Has(size_t offset, size_t count) const {
    return offset <= FBytes.size() && count <= FBytes.size() - offset;
  }

  uint8_t U8(size_t offset) { return Check(offset, 1) ? FBytes[offset] : 0; }
  uint16_t LE16(size_t offset) { return static_cast<uint16_t>(LE(offset, 2)); }
  uint32_t LE32(size_t offset) { return static_cast<uint32_t>(LE(offset, 4)); }
  uint64_t LE64(size_t offset) { return LE(offset, 8); }
  uint16_t BE16(size_t offset) { return static_cast<uint16_t>(BE(offset, 2)); }
  uint32_t BE32(size_t offset) { return static_cast<uint32_t>(BE(offset, 4)); }
  uint64_t BE64(size_t offset) { return BE(offset, 8); }
  int32_t LEI32(size_t offset) { return static_cast<int32_t>(LE32(offset)); }
  int64_t LEI64(size_t offset) { return static_cast<int64_t>(LE64(offset)); }

  std::span<const uint8_t> Bytes(size_t offset, size_t count) {
    return Check(offset, count) ? FBytes.subspan(offset, count) : std::span<const uint8_t>();
  }
  std::string_view Text(size_t offset, size_t count) {
    const auto b = Bytes(offset, count);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  bool Check(size_t offset, size_t count) {
    if (Has(offset, count)) return true;
    FOk = false;
    return false;
  }
  uint64_t LE(size_t offset, size_t n) {
    if (!Check(offset, n)) return 0;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | FBytes[offset + i];
    return v;
  }
  uint64_t BE(size_t offset, size_t n) {
    if (!Check(offset, n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | FBytes[offset + i];
    return v;
  }

  std::span<const uint8_t> FBytes;
  bool FOk = true;
};

// Sums, differences and products of outside fields: nullopt on overflow.
template <typename T>
std::optional<T> CheckedAdd(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a + b held at the ends of T's range instead of overflowing (signed T).
template <typename T>
T SaturatingAdd(T a, T b) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  return CheckedAdd(a, b).value_or(b > 0 ? std::numeric_limits<T>::max()
                                         : std::numeric_limits<T>::min());
}
template <typename T>
std::optional<T> CheckedSub(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <typename T>
std::optional<T> CheckedMul(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// A sum (difference) that wraps around at the type's limits instead of overflowing: totals of
// outside fields that are compared but never used to size or address anything.
template <typename T>
constexpr T WrappingAdd(T a, T b) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <typename T>
constexpr T WrappingSub(T a, T b) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

template <typename T>
constexpr bool IsPowerOfTwo(T v) {
  return v > 0 && (v & (v - 1)) == 0;
}

// Little-endian stores into a buffer the caller has sized.
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

}  // namespace ds
