#include "protocol/compression/SynLZ.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#ifdef __clang__
#include <immintrin.h>
#else
// GCC 12 takes the undefined start value of some AVX-512 intrinsics for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#endif

#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

constexpr size_t kTableSize = 4096;
constexpr uint32_t kPrefixFlag = 0x8000;  // bit 15 of the first word: a second word follows
constexpr size_t kShortPrefixLimit = 32768;
constexpr size_t kGroupItems = 32;
constexpr size_t kMaxShortMatch = 17;  // longest match whose length fits the 4-bit code
constexpr size_t kLongMatchBase = 18;  // a length byte b means b + 18 bytes
constexpr size_t kMaxMatch = 273;
// Room for a group of the decompressor's fast loop: its control word and 32 items of up to
// three bytes, plus the overshoot of a 32-byte literal copy and a 4-byte read past a run;
// and 32 matches of the longest length plus the overshoot of a match copy.
constexpr size_t kFastGroupInput = 4 + kGroupItems * 3 + kGroupItems + 4;
constexpr size_t kFastGroupOutput = kGroupItems * kMaxMatch + 16;
// The compressor looks for matches only while this many bytes remain, so the 8-byte reads
// at the current position never reach the end of the input.
constexpr size_t kMatchTail = 11;
// After 2^kSkipShift positions without a match the compressor examines every other
// position, then every third, and so on, until the next match.
constexpr size_t kSkipShift = 6;
// After kBlindAfter examined positions without a match (192 bytes) the compressor takes the
// data for incompressible and passes over spans of up to kBlindSpan bytes, looking only at
// every kProbeStep-th position for three bytes seen before, which ends the span; after each
// span it examines kBlindWindow positions as before.
constexpr size_t kBlindAfter = 128;
constexpr size_t kBlindSpan = 1024;
constexpr size_t kProbeStep = 16;
constexpr size_t kBlindWindow = 32;
// Past kForgetAfter bytes without a match, nearly every slot has been emptied by the
// positions passed over, so the compressor forgets the whole table at once instead: every
// position before the current one counts as empty, and the positions passed over from then
// on need no emptying.
constexpr size_t kForgetAfter = 16384;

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
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
// Little-endian stores of one move each: the compressor writes a control word every 32 items
// and a match word for every match.
inline void Store16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void Store32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
// The table slot of a position, from the bytes there read little-endian: only the first
// three bytes count, ((v24 >> 12) ^ v24) & 4095 taking bits 0..23 and nothing above.
inline uint32_t SlotOf(uint64_t v) {
  return static_cast<uint32_t>(v ^ (v >> 12)) & (kTableSize - 1);
}

// Calls fn(i, slot) for the 16 positions at p + i, i = 0 .. 15, in order, from the 18 bytes
// there: four 8-byte reads, each holding four positions' three bytes.
template <class Fn>
inline void EachSlotOf16(const uint8_t* p, Fn&& fn) {
  for (size_t k = 0; k < 12; k += 4) {
    const uint64_t v = Load64(p + k);
    fn(k, SlotOf(v));
    fn(k + 1, SlotOf(v >> 8));
    fn(k + 2, SlotOf(v >> 16));
    fn(k + 3, SlotOf(v >> 24));
  }
  const uint64_t v = Load64(p + 10);
  fn(12, SlotOf(v >> 16));
  fn(13, SlotOf(v >> 24));
  fn(14, SlotOf(v >> 32));
  fn(15, SlotOf(v >> 40));
}

// The table updates of long stretches, 16 positions at a time. Where the CPU has AVX-512
// (asked once, at run time) the 16 slots are written by one scatter, whose writes to one
// slot land in lane order, so the last position wins as it does one by one.
#if defined(__x86_64__) && defined(__GNUC__)
#define DS_SYNLZ_AVX512 1
__attribute__((target("avx512f"))) inline __m512i SlotsOf16Avx512(const uint8_t* p) {
  const __m512i b0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const __m512i b1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
  const __m512i b2 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
  const __m512i v =
      _mm512_or_si512(b0, _mm512_or_si512(_mm512_slli_epi32(b1, 8), _mm512_slli_epi32(b2, 16)));
  return _mm512_and_si512(_mm512_xor_si512(v, _mm512_srli_epi32(v, 12)),
                          _mm512_set1_epi32(kTableSize - 1));
}
// positions[slot of p + i] = first + i for the positions of 16 x groups bytes at p (which
// holds 2 bytes more).
__attribute__((target("avx512f"))) void EnterGroupsAvx512(int32_t* positions, const uint8_t* p,
                                                          int32_t first, size_t groups) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i x = _mm512_add_epi32(_mm512_set1_epi32(first), lanes);
  const __m512i step = _mm512_set1_epi32(16);
  for (size_t g = 0; g < groups; ++g, p += 16) {
    _mm512_i32scatter_epi32(positions, SlotsOf16Avx512(p), x, 4);
    x = _mm512_add_epi32(x, step);
  }
}
// positions[slot of p + i] = -1 for the positions of 16 x groups bytes at p.
__attribute__((target("avx512f"))) void EmptyGroupsAvx512(int32_t* positions, const uint8_t* p,
                                                          size_t groups) {
  const __m512i empty = _mm512_set1_epi32(-1);
  for (size_t g = 0; g < groups; ++g, p += 16)
    _mm512_i32scatter_epi32(positions, SlotsOf16Avx512(p), empty, 4);
}
bool HasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();  // in case the first call comes from another static initialiser
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}
#endif

std::atomic<bool> g_wide_updates{true};
bool UseWideUpdates() {
#ifdef DS_SYNLZ_AVX512
  return HasAvx512() && g_wide_updates.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// Enters the positions after last_entered up to last, reading the three bytes of each from
// out: 16 at a time as far as they go, with AVX-512 scatters where wide.
__attribute__((noinline)) void EnterManyFromOutput(int32_t* positions, const uint8_t* out,
                                                   int64_t& last_entered, int64_t last, bool wide) {
  size_t x = static_cast<size_t>(last_entered + 1);
  if (last >= static_cast<int64_t>(x) + 15) {
    const size_t groups = (static_cast<size_t>(last) - x + 1) / 16;
#ifdef DS_SYNLZ_AVX512
    if (wide) {
      EnterGroupsAvx512(positions, out + x, static_cast<int32_t>(x), groups);
      x += groups * 16;
    }
#endif
    for (; x + 15 <= static_cast<size_t>(last); x += 16) {
      EachSlotOf16(out + x,
                   [&](size_t i, uint32_t h) { positions[h] = static_cast<int32_t>(x + i); });
    }
  }
  for (; static_cast<int64_t>(x) <= last; ++x)
    positions[SlotOf(Load24(out + x))] = static_cast<int32_t>(x);
  last_entered = std::max(last_entered, last);
}

// The number of equal bytes at from and at to, from < to, up to max_len; reads nothing at
// or beyond to + max_len.
inline size_t MatchLength(const uint8_t* in, size_t from, size_t to, size_t max_len) {
  size_t len = 0;
  while (len + 8 <= max_len) {
    const uint64_t diff = Load64(in + to + len) ^ Load64(in + from + len);
    if (diff != 0) return len + static_cast<size_t>(std::countr_zero(diff)) / 8;
    len += 8;
  }
  while (len < max_len && in[to + len] == in[from + len]) ++len;
  return len;
}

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

// Enters the positions after last_entered up to last from out, reading a byte at a time:
// they are few and their bytes freshly written.
inline void EnterFromOutput(int32_t* positions, const uint8_t* out, int64_t& last_entered,
                            int64_t last) {
  for (; last_entered < last; ++last_entered) {
    const size_t x = static_cast<size_t>(last_entered + 1);
    positions[SlotOf(Load24(out + x))] = static_cast<int32_t>(x);
  }
}

// Enters every position up to op - 3 after a literal run that the block holds at run_in and
// the output at run_at: those before the run from the output, the run's own from the block,
// where their bytes are already while the output's may still be on their way. The last
// reads one byte past the run, which the block must hold.
inline void EnterRun(int32_t* positions, const uint8_t* out, int64_t& last_entered, size_t op,
                     size_t run_at, const uint8_t* run_in) {
  const int64_t last = static_cast<int64_t>(op) - 3;
  EnterFromOutput(positions, out, last_entered, std::min(last, static_cast<int64_t>(run_at) - 1));
  if (last_entered < last) {
    size_t x = static_cast<size_t>(last_entered + 1);
    const size_t end = static_cast<size_t>(last);
    const uint8_t* at = run_in + (x - run_at);
    for (; x + 15 <= end; x += 16, at += 16) {
      EachSlotOf16(at, [&](size_t i, uint32_t h) { positions[h] = static_cast<int32_t>(x + i); });
    }
    for (; x <= end; ++x, ++at) positions[SlotOf(Load32(at))] = static_cast<int32_t>(x);
    last_entered = last;
  }
}

// The decompressor's state where its fast and its checked loop meet.
struct DecodeState {
  const uint8_t* in;
  size_t in_size;
  uint8_t* out;
  size_t n;
  int32_t* positions;
  bool wide;
  size_t ip;
  size_t op;
  int64_t last_entered;  // every position up to here is entered or inside a match
  bool deferred;         // the positions up to op - 3 are still to be entered
};

// Decodes the groups that lie far enough from both ends of the block and the output that
// none of their items can reach either, not even with the copies' overshoot: only the
// table is checked. A bit above the control word's 32 marks a group's end. Out of line, so
// that the item loop has the registers to itself. False for a match naming an empty slot.
__attribute__((noinline)) bool DecodeFastGroups(DecodeState& st) {
  const uint8_t* const in = st.in;
  uint8_t* const out = st.out;
  int32_t* const positions = st.positions;
  const size_t n = st.n;
  const size_t ip_limit = st.in_size - kFastGroupInput;
  const size_t op_limit = n - kFastGroupOutput;
  size_t ip = st.ip;
  size_t op = st.op;
  int64_t last_entered = st.last_entered;
  bool deferred = st.deferred;
  bool sound = true;
  while (ip <= ip_limit && op <= op_limit) {
    uint64_t control = Load32(in + ip) | uint64_t{1} << kGroupItems;
    ip += 4;
    if (control == uint64_t{1} << kGroupItems) {
      // A whole group of literals, as incompressible data gives: its positions are entered
      // when an item needs them.
      std::memcpy(out + op, in + ip, kGroupItems);
      ip += kGroupItems;
      op += kGroupItems;
      deferred = true;
      continue;
    }
    if (deferred) {
      EnterManyFromOutput(positions, out, last_entered, static_cast<int64_t>(op) - 3, st.wide);
      deferred = false;
    }
    do {
      if ((control & 1) == 0) {
        const auto count = static_cast<size_t>(std::countr_zero(control));
        std::memcpy(out + op, in + ip, kGroupItems);
        const size_t run_at = op;
        const uint8_t* run_in = in + ip;
        ip += count;
        op += count;
        control >>= count;
        EnterRun(positions, out, last_entered, op, run_at, run_in);
        continue;
      }
      uint16_t w;
      std::memcpy(&w, in + ip, 2);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap16(w);
      ip += 2;
      size_t len = (w & 15u) + 2;
      if ((w & 15u) == 0) len = in[ip++] + kLongMatchBase;
      const int32_t from = positions[w >> 4];
      if (from < 0) {
        sound = false;
        break;
      }
      const size_t distance = op - static_cast<size_t>(from);
      if (distance >= 8 && len <= 8) {
        std::memcpy(out + op, out + from, 8);
      } else {
        CopyMatch(out, static_cast<size_t>(from), op, len, n);
      }
      EnterFromOutput(positions, out, last_entered, static_cast<int64_t>(op) - 1);
      positions[w >> 4] = static_cast<int32_t>(op);
      op += len;
      last_entered = static_cast<int64_t>(op) - 1;
      control >>= 1;
    } while (control != 1);
    if (!sound) break;
  }
  st.ip = ip;
  st.op = op;
  st.last_entered = last_entered;
  st.deferred = deferred;
  return sound;
}

}  // namespace

bool SynLZWideTableUpdates() { return UseWideUpdates(); }
void SetSynLZWideTableUpdates(bool on) { g_wide_updates.store(on, std::memory_order_relaxed); }

namespace {

// The compressor; gives up, returning 0, once the block is sure to take give_up_at bytes or
// more. Up to then it writes what it writes without a limit.
size_t Compress(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t give_up_at) {
  const size_t n = src.size();
  if (n > kSynLZMaxLength || dst.size() < SynLZCompressDestLen(n)) return 0;
  const uint8_t* in = src.data();
  uint8_t* out = dst.data();
  size_t op = 0;
  if (n < kShortPrefixLimit) {
    Store16(out, static_cast<uint16_t>(n));
    op = 2;
  } else {
    Store16(out, static_cast<uint16_t>(kPrefixFlag | (n & 0x7FFF)));
    Store16(out + 2, static_cast<uint16_t>(n >> 15));
    op = 4;
  }
  if (n == 0) return op < give_up_at ? op : 0;

  // The current group: where its control word goes, its bits so far and its item count.
  // After the 32nd item a new control word always follows, even at the end of the input.
  size_t control_at = op;
  op += 4;
  uint32_t control = 0;
  size_t items = 0;
  auto end_item = [&] {
    if (++items < kGroupItems) return;
    Store32(out + control_at, control);
    control_at = op;
    op += 4;
    control = 0;
    items = 0;
  };
  auto emit_literals = [&](size_t from, size_t to) {
    while (from < to) {
      const size_t chunk = std::min(to - from, kGroupItems - items);
      if (chunk == kGroupItems) {
        std::memcpy(out + op, in + from, kGroupItems);
      } else {
        std::memcpy(out + op, in + from, chunk);
      }
      op += chunk;
      from += chunk;
      items += chunk - 1;
      end_item();
    }
  };

  // The table holds a position only once the decompressor would hold it: two bytes behind
  // the literal being written, and up to the first byte of a match, but none of the bytes
  // inside a match. Positions below entered are entered or lie inside a match. Beside each
  // position the table keeps the eight bytes there, which tell whether a match starts and
  // how long it is, up to 7 bytes, without reading the input at that position.
  int32_t positions[kTableSize];
  uint64_t values[kTableSize];
  std::fill(std::begin(positions), std::end(positions), -1);
  std::fill(std::begin(values), std::end(values), 0);
  size_t entered = 0;
  int32_t forgotten = 0;  // positions below count as empty
  [[maybe_unused]] const bool wide = UseWideUpdates();
  auto enter = [&](size_t x, uint64_t v) {
    const uint32_t h = SlotOf(v);
    positions[h] = static_cast<int32_t>(x);
    values[h] = v;
  };
  auto enter_below = [&](size_t end) {
    for (; entered < end; ++entered) enter(entered, Load64(in + entered));
  };
  auto empty_below = [&](size_t end) {
#ifdef DS_SYNLZ_AVX512
    if (wide && entered + 16 <= end) {
      const size_t groups = (end - entered) / 16;
      EmptyGroupsAvx512(positions, in + entered, groups);
      entered += groups * 16;
    }
#endif
    for (; entered + 16 <= end; entered += 16) {
      EachSlotOf16(in + entered, [&](size_t, uint32_t h) { positions[h] = -1; });
    }
    for (; entered < end; ++entered) positions[SlotOf(Load64(in + entered))] = -1;
  };

  size_t p = 0;
  size_t literals_from = 0;  // the literals not yet written start here
  if (n >= kMatchTail) {
    const size_t last_examined = n - kMatchTail;
    size_t misses = 0;        // examined positions since the last match
    uint64_t v = Load64(in);  // the eight bytes at p
    uint32_t h = SlotOf(v);   // their slot
    for (;;) {
      // The decompressor reaching an item at p holds the positions up to p - 3.
      if (entered + 2 < p) enter_below(p - 2);
      const int32_t o = positions[h];
      // Entries lag the current position, so a source lies at least 3 bytes back.
      const uint64_t diff = v ^ values[h];
      if ((diff & 0xFFFFFF) != 0 || o < forgotten) {
        // The bytes from literals_from to p are literals now: the block takes at least
        // op plus them.
        if (op + (p - literals_from) >= give_up_at) return 0;
        if (misses < kBlindAfter) {
          // Data that keeps failing to match is examined ever more sparsely; the bytes
          // passed over become literals and are entered all the same.
          p += 1 + (misses++ >> kSkipShift);
        } else {
          // Entering costs more than anything else here, so the positions of a span are
          // not entered: their slots are emptied instead, which keeps every other slot as
          // the decompressor has it, and a match never names an emptied one.
          // A probe reads only the bytes beside the slots, which emptying leaves alone, so
          // the slots are emptied once after the probes, up to the last position probed.
          // Once the span lies more than kForgetAfter bytes past the literals' start, the
          // whole table is forgotten instead; whatever was emptied before then counts as
          // empty either way.
          const size_t span_end = std::min(p + kBlindSpan, last_examined + 1);
          size_t probed = 0;
          for (;;) {
            p += kProbeStep;
            if (p >= span_end) {
              p = span_end;
              break;
            }
            probed = p;
            const uint64_t w = Load64(in + p);
            if (((w ^ values[SlotOf(w)]) & 0xFFFFFF) == 0) break;  // seen before: look closer
          }
          if (probed != 0) {
            if (probed - literals_from > kForgetAfter) {
              entered = probed - 2;
              forgotten = static_cast<int32_t>(entered);
            } else {
              empty_below(probed - 2);
            }
          }
          misses = kBlindAfter - kBlindWindow;
        }
        if (p > last_examined) break;
        v = Load64(in + p);
        h = SlotOf(v);
        continue;
      }
      // The first eight bytes are compared already; the match stops short of the last byte.
      const size_t from = static_cast<size_t>(o);
      const size_t len =
          diff != 0 ? static_cast<size_t>(std::countr_zero(diff)) / 8
                    : 8 + MatchLength(in, from + 8, p + 8, std::min(n - p - 1, kMaxMatch) - 8);
      const size_t count = p - literals_from;
      if (items + count < kGroupItems) {
        // Inside the group: copied eight bytes at a time, reading up to p + 7 at most and
        // writing up to 7 bytes past the literals. The block so far takes at most
        // p + 8 + 4 * (p / 32) bytes, and p <= n - 11, so the destination holds them.
        assert(op + count + 7 <= dst.size());
        for (size_t i = 0; i < count; i += 8) std::memcpy(out + op + i, in + literals_from + i, 8);
        op += count;
        items += count;
      } else {
        emit_literals(literals_from, p);
      }
      control |= 1u << items;
      if (len <= kMaxShortMatch) {
        Store16(out + op, static_cast<uint16_t>(h << 4 | (len - 2)));
        op += 2;
      } else {
        Store16(out + op, static_cast<uint16_t>(h << 4));
        out[op + 2] = static_cast<uint8_t>(len - kLongMatchBase);
        op += 3;
      }
      end_item();
      enter_below(p);
      enter(p, v);
      // The eight bytes after a short match, mostly from the eight after v rather than from
      // a load that waits for the length.
      const bool near_end = p + 16 > n;
      const uint64_t next = Load64(in + (near_end ? p : p + 8));
      p += len;
      entered = p;
      literals_from = p;
      misses = 0;
      if (p > last_examined) break;
      if (len < 8 && !near_end) {
        // The slot of the next position comes from the sixteen bytes at the match's start,
        // not from the new v: the slot of the position k = 3..7 bytes past that start is
        // bits 8(k - 3) to 8(k - 3) + 11 of t, so the next table read waits for the length
        // only by a shift.
        const uint64_t after = v >> 24 | next << 40;
        const uint64_t t = after ^ after >> 12;
        h = static_cast<uint32_t>(t >> (8 * len - 24)) & (kTableSize - 1);
        v = v >> (8 * len) | next << (64 - 8 * len);
      } else {
        v = Load64(in + p);
        h = SlotOf(v);
      }
    }
  }
  // The last bytes are literals; no match follows them, so the table is left alone.
  if (op + (n - literals_from) >= give_up_at) return 0;
  emit_literals(literals_from, n);
  Store32(out + control_at, control);
  return op < give_up_at ? op : 0;
}

}  // namespace

size_t SynLZCompress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  return Compress(src, dst, SIZE_MAX);
}

size_t SynLZCompressBelow(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t limit) {
  return Compress(src, dst, limit);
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
  bool deferred = false;  // positions up to op - 3 are still to be entered
  [[maybe_unused]] const bool wide = UseWideUpdates();
  auto enter_from_output = [&](int64_t last) {
    EnterFromOutput(positions, out, last_entered, last);
  };

  // The same for a long stretch, out of line to keep the item loop's registers.
  auto enter_many_from_output = [&](int64_t last) {
    EnterManyFromOutput(positions, out, last_entered, last, wide);
  };

  // Enters every position up to op - 3 after a literal run at run_at, which the block holds
  // at run_in, with those of literal groups before it.
  auto enter_run = [&](size_t run_at, const uint8_t* run_in) {
    if (deferred) {
      enter_many_from_output(
          std::min(static_cast<int64_t>(op) - 3, static_cast<int64_t>(run_at) - 1));
      deferred = false;
    }
    EnterRun(positions, out, last_entered, op, run_at, run_in);
  };

  // The block ends where its input ends: right after a control word or after any item.
  // It is sound only when exactly n bytes were written by then.
  for (;;) {
    if (in_size - ip >= kFastGroupInput && n - op >= kFastGroupOutput) {
      DecodeState st{in, in_size, out, n, positions, wide, ip, op, last_entered, deferred};
      if (!DecodeFastGroups(st)) return std::nullopt;
      ip = st.ip;
      op = st.op;
      last_entered = st.last_entered;
      deferred = st.deferred;
    }
    if (in_size - ip < 4) return std::nullopt;
    uint64_t control = Load32(in + ip);
    ip += 4;
    if (ip == in_size) break;
    size_t items = kGroupItems;
    if (control == 0 && in_size - ip >= kGroupItems + 4 && n - op >= kGroupItems) {
      // Groups of 32 literals in a row, as incompressible data gives: copied group after
      // group.
      do {
        std::memcpy(out + op, in + ip, kGroupItems);
        op += kGroupItems;
        ip += kGroupItems;
        control = Load32(in + ip);
        ip += 4;
        if (ip == in_size) return op == n ? std::optional<size_t>(n) : std::nullopt;
      } while (control == 0 && in_size - ip >= kGroupItems + 4 && n - op >= kGroupItems);
      // Their positions wait for the next item that needs them: only matches read the
      // table, and data without any gets through without entering a position.
      deferred = true;
    }
    while (items > 0) {
      if ((control & 1) == 0) {
        // A run of literals, as long as the control word's clear bits and the input allow.
        const size_t run =
            control == 0 ? items : std::min<size_t>(std::countr_zero(control), items);
        const size_t available = in_size - ip;
        const size_t count = std::min(run, available);
        if (count > n - op) return std::nullopt;
        if (in_size - ip >= kGroupItems && n - op >= kGroupItems) {
          // Whole groups' worth, in fixed-size copies: the bytes past the literals are
          // written again later, as every byte up to n is.
          std::memcpy(out + op, in + ip, kGroupItems);
        } else {
          std::memcpy(out + op, in + ip, count);
        }
        const size_t run_at = op;
        const uint8_t* run_in = in + ip;
        ip += count;
        op += count;
        if (ip == in_size) return op == n ? std::optional<size_t>(n) : std::nullopt;
        enter_run(run_at, run_in);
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
      if (deferred) {
        // Every position whose three bytes are written, before the table is read.
        if (len > n - op) return std::nullopt;
        enter_many_from_output(static_cast<int64_t>(op) - 3);
        deferred = false;
      }
      const int32_t from = positions[w >> 4];
      if (from < 0 || len > n - op) return std::nullopt;
      CopyMatch(out, static_cast<size_t>(from), op, len, n);
      // The table holds positions at least 3 bytes back, entered once their first three
      // bytes were final: the match's first three bytes are those at from, and its first
      // position belongs in the slot that named from.
      enter_from_output(static_cast<int64_t>(op) - 1);
      positions[w >> 4] = static_cast<int32_t>(op);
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
