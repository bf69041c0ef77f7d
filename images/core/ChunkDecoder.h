#pragma once
// ChunkDecoder: decoding one chunk of a compressed image by its kind (kChunk...), into the
// image stream's decoded buffer (DecodeChunk) or straight into a caller's buffer on any thread
// (DecodeChunkInto, the parallel path). Neither raises; a chunk that does not decode gives 0
// bytes (and, from DecodeChunk, the failure). One call per stream at a time.
//   ChunkResult r = DecodeChunk(*this, stream, size, expected_size, kChunkZLib, 0);
#include <cstdint>
#include <span>
#include <string>

#include "images/core/FileImageStream.h"

namespace ds {

enum class ChunkFailure : uint8_t {
  kNone,
  kRead,
  kZLib,
  kBZip2,
  kBZip2Stripped,
  kADC,
  kAPLib,
  kOther
};

struct ChunkResult {
  uint32_t decoded = 0;  // bytes in the decoded buffer
  ChunkFailure failure = ChunkFailure::kNone;
  // The Windows-style code of the failure: not enough memory (8) where the buffers or the
  // decompressor could not get memory, which a later try may have.
  uint32_t code = 0;
  int32_t zlib_code = 0;  // zlib's code when failure is kZLib
};

// The chunk kinds.
inline constexpr uint8_t kChunkStored = 0;
inline constexpr uint8_t kChunkZLib = 1;
inline constexpr uint8_t kChunkBZip2 = 2;
inline constexpr uint8_t kChunkBZip2Stripped = 3;
inline constexpr uint8_t kChunkADC = 4;
inline constexpr uint8_t kChunkAPLib = 5;
inline constexpr uint8_t kChunkZeroFill = 6;
inline constexpr uint8_t kChunkPatternFill = 7;

// Kinds (one byte, as image tables store them):
//   0 stored, 1 zlib, 2 bzip2, 3 bzip2 written without its "BZh9" stream header (the head is
//   put back over the 4 bytes before the chunk; every byte the stream holds is delivered),
//   4 ADC, 5 aPLib (aPsafe block), 6 zero fill, 7 fill with an 8-byte pattern.
// size is the stored length (for 6 and 7 the bytes to produce); expected_size, when not 0, the
// decoded length the caller expects (the buffer is made that large first); pattern the fill
// value of kind 7, the output limit of kind 4 (low 32 bits) and bzip2's small-memory switch
// for kinds 2 and 3.
//
// The decoded count is exactly what the stream gave: a stream that ends before it ends as a
// stream (bzip2's "unexpected end", a zlib stream cut short), or does not decode, fails; an ADC
// run (it has no end mark) fails when a code runs past its input or reaches before the first
// byte, or when it gives fewer bytes than expected_size. Kind 7's tail of size mod 8 bytes
// takes the pattern's first bytes. Whether the count is the chunk's own length is the
// reader's to judge (it knows which chunk is its last): a chunk of another length is not
// delivered.
//
// Decodes one chunk read from source at its position into owner's decoded buffer. Never
// raises.
ChunkResult DecodeChunk(TSegmentedFileImageStream& owner, TStream& source, uint32_t size,
                        uint32_t expected_size, uint8_t kind, int64_t pattern);

// The parallel path's form (ChunkSource::DecodeFetched): decodes the stored bytes of a chunk
// of kind stored, zlib, bzip2 or ADC straight into out[0, capacity), on any thread, touching
// nothing but its arguments; never raises or reports. The decoded count; 0 when the bytes do
// not decode or do not fit (a stored chunk: more bytes than capacity), and for any other
// kind: such a chunk is left to the full path. A
// zlib stream may end before capacity; bzip2 decodes with its small-memory switch off.
uint32_t DecodeChunkInto(uint8_t kind, std::span<const uint8_t> stored, uint8_t* out,
                         uint32_t capacity);

// The one rule of a chunked image for the length a chunk decodes to; every chunked reader
// judges its chunks by it. A chunk of length bytes starting at image offset start decodes to
// its whole length, except where the data ends inside it (data_end, the image's end or the
// end its reader knows the data to have): then to at least what is left of the data before
// data_end, and still to no more than its length. A stream that gives fewer bytes, or more, is
// not this chunk's: none of it is delivered. Empty when decoded is sound; else the fault, to
// follow the reader's words for where the chunk lies: "decodes to 694 bytes, not its 32768",
// "decodes to more than its 32768 bytes" (a decoder that stops one byte past the length
// cannot tell more). start is at least 0.
std::string ChunkLengthFault(int64_t decoded, int64_t start, int64_t length, int64_t data_end);

}  // namespace ds
