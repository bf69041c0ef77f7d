#include "stream_service/SynLZ.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/ByteReader.h"

namespace ds {
namespace {

constexpr size_t kTableSize = 4096;
constexpr uint32_t kPrefixFlag = 0x8000;  // bit 15 of the first word: a second word follows
constexpr size_t kShortPrefixLimit = 32768;
constexpr size_t kGroupItems = 32;
constexpr size_t kMaxShortMatch = 17;  // longest match whose length fits the 4-bit code
constexpr size_t kLongMatchBase = 18;  // a length byte b means b + 18 bytes
constexpr size_t kMaxMatch = 273;
// The compressor looks for matches only while this many bytes remain, so the 32-bit reads
// at the current position never reach the end of the input.
constexpr size_t kMatchTail = 11;
// After 2^kSkipShift positions without a match the compressor examines every other
// position, then every third, and so on, until the next match.
constexpr size_t kSkipShift = 6;

inline uint32_t Load24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
// The table slot of a position: only its first three bytes count.
inline uint32_t HashOf(uint32_t v24) { return ((v24 >> 12) ^ v24) & (kTableSize - 1); }

// Copies len bytes from out[from] to out[to], from < to, forward byte by byte in effect: a
// source closer than len repeats its bytes. A far source is copied in 8-byte steps, which
// may write up to 7 bytes past the match but never past limit; a near one in chunks whose
// distance doubles every time, as the bytes copied so far repeat with the first distance.
inline void CopyMatch(uint8_t* out, size_t from, size_t to, size_t len, size_t limit) {
  size_t distance = to - from;
  if (distance >= 8 && to + len + 8 <= limit) {
    for (size_t i = 0; i < len; i += 8) std::memcpy(out + to + i, out + from + i, 8);
    return;
  }
  if (distance >= len) {
    std::memcpy(out + to, out + from, len);
    return;
  }
  while (len > 0) {
    const size_t chunk = std::min(distance, len);
    std::memcpy(out + to, out + from, chunk);
    to += chunk;
    len -= chunk;
    distance += chunk;
  }
}

}  // namespace

size_t SynLZCompress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const size_t n = src.size();
  if (n > kSynLZMaxLength || dst.size() < SynLZCompressDestLen(n)) return 0;
  const uint8_t* in = src.data();
  uint8_t* out = dst.data();
  size_t op = 0;
  if (n < kShortPrefixLimit) {
    PutLE16(out, static_cast<uint16_t>(n));
    op = 2;
  } else {
    PutLE16(out, static_cast<uint16_t>(kPrefixFlag | (n & 0x7FFF)));
    PutLE16(out + 2, static_cast<uint16_t>(n >> 15));
    op = 4;
  }
  if (n == 0) return op;

  // The current group: where its control word goes, its bits so far and its item count.
  // After the 32nd item a new control word always follows, even at the end of the input.
  size_t control_at = op;
  op += 4;
  uint32_t control = 0;
  size_t items = 0;
  auto end_item = [&] {
    if (++items < kGroupItems) return;
    PutLE32(out + control_at, control);
    control_at = op;
    op += 4;
    control = 0;
    items = 0;
  };
  auto emit_literals = [&](size_t from, size_t to) {
    while (from < to) {
      const size_t chunk = std::min(to - from, kGroupItems - items);
      std::memcpy(out + op, in + from, chunk);
      op += chunk;
      from += chunk;
      items += chunk - 1;
      end_item();
    }
  };

  // The table holds a position only once the decompressor would hold it: two bytes behind
  // the literal being written, and up to the first byte of a match, but none of the bytes
  // inside a match. last_entered is the last position entered or skipped (-1: none yet).
  int32_t positions[kTableSize];
  uint32_t values[kTableSize];  // the first three bytes at positions[h]
  std::fill(std::begin(positions), std::end(positions), -1);
  int64_t last_entered = -1;
  auto enter_up_to = [&](int64_t last) {
    while (last_entered < last) {
      ++last_entered;
      const uint32_t v = Load32(in + last_entered) & 0xFFFFFF;
      const uint32_t h = HashOf(v);
      positions[h] = static_cast<int32_t>(last_entered);
      values[h] = v;
    }
  };

  size_t p = 0;
  size_t literals_from = 0;  // the literals not yet written start here
  if (n >= kMatchTail) {
    const size_t last_examined = n - kMatchTail;
    size_t misses = 0;  // examined positions since the last match
    while (p <= last_examined) {
      // The decompressor reaching an item at p holds the positions up to p - 3.
      enter_up_to(static_cast<int64_t>(p) - 3);
      const uint32_t v = Load32(in + p) & 0xFFFFFF;
      const uint32_t h = HashOf(v);
      const int32_t o = positions[h];
      if (o < 0 || values[h] != v) {
        // Data that keeps failing to match is examined ever more sparsely; the bytes passed
        // over become literals and are entered all the same.
        p += 1 + (misses++ >> kSkipShift);
        continue;
      }
      // Entries lag the current position, so the source lies at least 3 bytes back.
      const size_t from = static_cast<size_t>(o);
      const size_t t_max = std::min(n - p - 3, kMaxMatch - 2);
      size_t t = 1;
      if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: the lowest differing byte ends the match.
        while (t + 8 <= t_max) {
          uint64_t a, b;
          std::memcpy(&a, in + p + 2 + t, 8);
          std::memcpy(&b, in + from + 2 + t, 8);
          if (a != b) {
            t += static_cast<size_t>(std::countr_zero(a ^ b)) / 8;
            break;
          }
          t += 8;
        }
      }
      while (t < t_max && in[p + 2 + t] == in[from + 2 + t]) ++t;
      emit_literals(literals_from, p);
      control |= 1u << items;
      if (t + 2 <= kMaxShortMatch) {
        PutLE16(out + op, static_cast<uint16_t>(h << 4 | t));
        op += 2;
      } else {
        PutLE16(out + op, static_cast<uint16_t>(h << 4));
        out[op + 2] = static_cast<uint8_t>(t + 2 - kLongMatchBase);
        op += 3;
      }
      end_item();
      enter_up_to(static_cast<int64_t>(p));
      p += t + 2;
      last_entered = static_cast<int64_t>(p) - 1;
      literals_from = p;
      misses = 0;
    }
  }
  // The last bytes are literals; no match follows them, so the table is left alone.
  emit_literals(literals_from, n);
  PutLE32(out + control_at, control);
  return op;
}

std::optional<size_t> SynLZDecompressedLength(std::span<const uint8_t> src) {
  ByteReader r(src);
  const uint32_t first = r.LE16(0);
  if (!r.ok()) return std::nullopt;
  if ((first & kPrefixFlag) == 0) return first;
  const uint32_t second = r.LE16(2);
  if (!r.ok()) return std::nullopt;
  return static_cast<size_t>(first & 0x7FFF) | static_cast<size_t>(second) << 15;
}

std::optional<size_t> SynLZDecompress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const std::optional<size_t> announced = SynLZDecompressedLength(src);
  if (!announced || *announced > dst.size()) return std::nullopt;
  const size_t n = *announced;
  if (n == 0) return 0;

  const uint8_t* in = src.data();
  const size_t in_size = src.size();
  uint8_t* out = dst.data();
  size_t ip = (in[1] & 0x80) != 0 ? 4 : 2;  // the flag of the first prefix word
  size_t op = 0;

  // The positions entered so far: every output position up to last_entered, except the
  // inner bytes of matches. A position is entered once its first three bytes are written.
  int32_t positions[kTableSize];
  std::fill(std::begin(positions), std::end(positions), -1);
  int64_t last_entered = -1;
  // Reads only bytes already written: those up to last + 2.
  auto enter_up_to = [&](int64_t last) {
    if (last_entered >= last) return;
    size_t x = static_cast<size_t>(last_entered + 1);
    const size_t end = static_cast<size_t>(last);
    if constexpr (std::endian::native == std::endian::little) {
      // Six positions from each eight bytes.
      for (; x + 5 <= end; x += 6) {
        uint64_t w;
        std::memcpy(&w, out + x, 8);
        for (size_t i = 0; i < 6; ++i)
          positions[HashOf(static_cast<uint32_t>(w >> (8 * i)) & 0xFFFFFF)] =
              static_cast<int32_t>(x + i);
      }
    }
    for (; x <= end; ++x) positions[HashOf(Load24(out + x))] = static_cast<int32_t>(x);
    last_entered = last;
  };

  // The block ends where its input ends: right after a control word or after any item.
  // It is sound only when exactly n bytes were written by then.
  for (;;) {
    if (in_size - ip < 4) return std::nullopt;
    uint64_t control = Load32(in + ip);
    ip += 4;
    if (ip == in_size) break;
    size_t items = kGroupItems;
    while (items > 0) {
      if ((control & 1) == 0) {
        // A run of literals, as long as the control word's clear bits and the input allow.
        const size_t run =
            control == 0 ? items : std::min<size_t>(std::countr_zero(control), items);
        const size_t available = in_size - ip;
        const size_t count = std::min(run, available);
        if (count > n - op) return std::nullopt;
        std::memcpy(out + op, in + ip, count);
        ip += count;
        op += count;
        if (ip == in_size) return op == n ? std::optional<size_t>(n) : std::nullopt;
        enter_up_to(static_cast<int64_t>(op) - 3);
        control >>= count;
        items -= count;
        continue;
      }
      if (in_size - ip < 2) return std::nullopt;
      const uint32_t w = static_cast<uint32_t>(in[ip]) | static_cast<uint32_t>(in[ip + 1]) << 8;
      ip += 2;
      size_t len = (w & 15) + 2;
      if ((w & 15) == 0) {
        if (ip == in_size) return std::nullopt;
        len = in[ip++] + kLongMatchBase;
      }
      const int32_t from = positions[w >> 4];
      if (from < 0 || len > n - op) return std::nullopt;
      CopyMatch(out, static_cast<size_t>(from), op, len, n);
      enter_up_to(static_cast<int64_t>(op));
      op += len;
      if (ip == in_size) return op == n ? std::optional<size_t>(n) : std::nullopt;
      last_entered = static_cast<int64_t>(op) - 1;
      control >>= 1;
      --items;
    }
  }
  return op == n ? std::optional<size_t>(n) : std::nullopt;
}

}  // namespace ds
