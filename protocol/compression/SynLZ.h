#pragma once
// SynLZ: the block compression of read answers. Both routines work on whole buffers,
// allocate nothing, keep their tables on the stack and are safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ds {

// The longest input a block can describe (the two-word length prefix holds 31 bits).
constexpr size_t kSynLZMaxLength = 0x7FFFFFFF;

// The room SynLZCompress needs for an input of n bytes: every byte a literal, 4 bytes of
// prefix and a control word for every started group of 32 items.
constexpr size_t SynLZCompressDestLen(size_t n) { return n + 4 * (n / 32) + 8; }

// A compressed block is the uncompressed length (one
// uint16 below 32768, else two uint16 with bit 15 of the first set), then groups of a
// uint32 control word and up to 32 items: bit i set means item i is a match, clear a
// literal byte. A match is a uint16 w: the hash-table slot w >> 4 names the output
// position to copy from, and w & 15 the length (c + 2 for c = 1..15; for c = 0 a length
// byte b follows and the length is b + 18). Both sides keep a 4096-slot table of output
// positions, entered in the same order, so a match names a slot instead of an offset.
//
// Compresses src into dst and returns the block's length, prefix included. Returns 0 (never
// a block length) when src is longer than kSynLZMaxLength or dst is smaller than
// SynLZCompressDestLen(src.size()).
size_t SynLZCompress(std::span<const uint8_t> src, std::span<uint8_t> dst);

// SynLZCompress for a caller that sends only blocks shorter than limit bytes: the same block
// where it is shorter, else 0, given up as soon as the block is sure to reach limit (the
// literals it has passed over count in full), so data that does not compress costs only
// part of a whole compression.
size_t SynLZCompressBelow(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t limit);

// The uncompressed length a block announces; nullopt when the prefix is cut short.
std::optional<size_t> SynLZDecompressedLength(std::span<const uint8_t> src);

// Decompresses the block src into dst and returns the uncompressed length (0 for an empty
// block). Returns nullopt, having written nothing outside dst, when the announced length
// exceeds dst.size(), when the block ends before that many bytes are written, when an item
// would write beyond them, names an empty table slot or is cut short. The caller compares
// the result with the length it expects.
std::optional<size_t> SynLZDecompress(std::span<const uint8_t> src, std::span<uint8_t> dst);

// Whether both routines update their tables 16 positions at a time with AVX-512 scatters:
// true where the CPU has AVX-512 (asked at run time) unless turned off. Either way the
// results are the same; tests turn it off to check the portable path on such a CPU.
bool SynLZWideTableUpdates();
void SetSynLZWideTableUpdates(bool on);

}  // namespace ds
