#pragma once
// SynLZReference: a plain SynLZ decoder, one item and one byte at a time, written from the
// block format alone: what the fast decoder and the compressor are checked against. nullopt
// for a block that is not sound or longer than capacity.
//   auto plain = SynLZReferenceDecompress(block, 1 << 20);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ds {

// The block: its length (one uint16 below 32768, else two with bit 15 of the first set),
// then groups of a uint32 control word and up to 32 items, bit i set for a match, clear for
// a literal byte. A match is a uint16 w: w & 15 = c gives c + 2 bytes for c = 1..15, and for
// c = 0 a length byte b follows for b + 18 bytes; the table slot w >> 4 gives the position
// to copy from. The table (4096 slots) holds output positions under the hash of the three
// bytes there, v = b0 | b1 << 8 | b2 << 16, slot (v ^ v >> 12) & 4095. A position is entered
// once its three bytes are written; before a match the positions not yet entered, up to
// and including the match's first one, are entered; the positions inside a match never are.
// The block ends where its input ends, after a control word or an item, and is sound only
// when exactly the announced length was written then.
inline std::optional<std::vector<uint8_t>> SynLZReferenceDecompress(std::span<const uint8_t> in,
                                                                    size_t capacity) {
  if (in.size() < 2) return std::nullopt;
  size_t n = size_t{in[0]} | size_t{in[1]} << 8;
  size_t ip = 2;
  if ((n & 0x8000) != 0) {
    if (in.size() < 4) return std::nullopt;
    n = (n & 0x7FFF) | (size_t{in[2]} | size_t{in[3]} << 8) << 15;
    ip = 4;
  }
  if (n > capacity) return std::nullopt;
  std::vector<uint8_t> out(n);
  if (n == 0) return out;

  std::vector<int64_t> table(4096, -1);
  size_t op = 0;
  size_t hashed = 0;  // the positions below are entered or inside a match
  auto enter = [&](size_t x) {
    const uint32_t v = uint32_t{out[x]} | uint32_t{out[x + 1]} << 8 | uint32_t{out[x + 2]} << 16;
    table[(v ^ v >> 12) & 4095] = static_cast<int64_t>(x);
  };
  for (;;) {
    if (in.size() - ip < 4) return std::nullopt;
    const uint32_t control = uint32_t{in[ip]} | uint32_t{in[ip + 1]} << 8 |
                             uint32_t{in[ip + 2]} << 16 | uint32_t{in[ip + 3]} << 24;
    ip += 4;
    if (ip == in.size()) break;
    for (int bit = 0; bit < 32; ++bit) {
      if ((control >> bit & 1) != 0) {
        if (in.size() - ip < 2) return std::nullopt;
        const uint32_t w = uint32_t{in[ip]} | uint32_t{in[ip + 1]} << 8;
        ip += 2;
        size_t len = (w & 15) + 2;
        if ((w & 15) == 0) {
          if (ip == in.size()) return std::nullopt;
          len = size_t{in[ip++]} + 18;
        }
        const int64_t from = table[w >> 4];
        if (from < 0 || len > n - op) return std::nullopt;
        for (size_t k = 0; k < len; ++k) out[op + k] = out[static_cast<size_t>(from) + k];
        for (; hashed <= op; ++hashed) enter(hashed);
        op += len;
        hashed = op;
      } else {
        if (op == n) return std::nullopt;
        out[op++] = in[ip++];
        for (; hashed + 2 < op; ++hashed) enter(hashed);
      }
      if (ip == in.size()) return op == n ? std::optional(std::move(out)) : std::nullopt;
    }
  }
  return op == n ? std::optional(std::move(out)) : std::nullopt;
}

}  // namespace ds
