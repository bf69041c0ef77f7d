#pragma once
// zlibs: inflating whole zlib streams (RFC 1950) held in memory, as compressed image chunks
// are. Re-entrant; the decoders keep no state.
//   std::vector<uint8_t> out(65536);     // the capacity; grown when the chunk needs more
//   uint32_t n = ZLibInflateBuffer(chunk.data(), chunk.size(), out, error, kZSyncFlush);
//   // n bytes of out are the data; n == 0: failure, error holds zlib's code (or 22)
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ds {

inline constexpr int32_t kZSyncFlush = 2;        // zlib's Z_SYNC_FLUSH
inline constexpr int32_t kZDataError = -3;       // zlib's Z_DATA_ERROR
inline constexpr int32_t kZMemError = -4;        // zlib's Z_MEM_ERROR
inline constexpr int32_t kZBufError = -5;        // zlib's Z_BUF_ERROR
inline constexpr int32_t kZNoInputError = 22;    // the error code of an empty input
inline constexpr uint32_t kZLibMaxRatio = 2000;  // output may be at most 2000 x the input

// A chunk is first inflated in one call (libdeflate, about twice zlib's speed on whole
// buffers) into the capacity the caller has; only a chunk that does not fit, or that fails,
// goes through zlib's streaming inflater and its growth rule, which also gives the exact
// error code.
//
// Inflates in_size bytes of one zlib stream into out, whose size is its capacity (0: a
// first guess of 4 x in_size rounded up to 16). The buffer grows by the estimate rule: from
// x = total_out / total_in x in_size, round(2x) rounded up to 16, or the capacity + 16 when
// that is not larger. Returns the decoded length; 0 on failure with err_code holding 22
// (empty input), zlib's negative code, or -3 when the output would pass 2000 x in_size (or
// kMaxInflatedBytes) or the input ends before the stream does. A stream cut short fails at
// once: it does not grow the buffer until the ratio limit.
uint32_t ZLibInflateBuffer(const uint8_t* in_buf, int32_t in_size, std::vector<uint8_t>& out,
                           int32_t& err_code, int32_t flush);

// The same through zlib's streaming inflater only (the one-call path left out): the
// reference the fast path is held to, and the benchmark's baseline.
uint32_t ZLibInflateBufferStreaming(const uint8_t* in_buf, int32_t in_size,
                                    std::vector<uint8_t>& out, int32_t& err_code, int32_t flush);

// Inflates in_size bytes of one zlib stream into the capacity bytes at out, never more: the
// decoded length, or 0 when the stream is broken or does not fit (ZLibInflateBuffer then
// tells which, with its error code). For decoding many chunks at once with a fixed memory
// bound.
uint32_t ZLibInflateInto(const uint8_t* in_buf, int32_t in_size, uint8_t* out, uint32_t capacity);

// Inflates one zlib stream into out[0, out_size) and stops there: a stream that holds more
// gives out_size bytes, the rest is never decoded, so no input can make it allocate. Returns
// the decoded length; 0 on failure with err_code as for ZLibInflateBuffer (a stream cut short
// before it fills out fails too).
uint32_t ZLibInflateCapped(const uint8_t* in_buf, int32_t in_size, uint8_t* out, uint32_t out_size,
                           int32_t& err_code);

// The bytes the one zlib stream at the start of in_buf takes, when it decodes whole into at
// most capacity bytes; 0 when it does not. Bytes after the stream are not looked at.
size_t ZLibStreamLength(const uint8_t* in_buf, size_t in_size, uint32_t capacity);

// The most bytes one inflated chunk may hold, whatever its ratio.
inline constexpr uint32_t kMaxInflatedBytes = uint32_t{1} << 30;

}  // namespace ds
