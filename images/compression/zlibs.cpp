#include "images/compression/zlibs.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "foundation/datastreams/DataStreams.h"

namespace ds {
namespace {

// The text of a zlib code for the log.
std::string ZLibCodeText(int code) {
  switch (code) {
    case Z_NEED_DICT:
      return "zlib: a preset dictionary is needed";
    case Z_STREAM_END:
      return "zlib: stream end";
    case Z_OK:
      return "zlib: no error";
    case Z_ERRNO:
      return "zlib: file error";
    case Z_STREAM_ERROR:
      return "zlib: stream error";
    case Z_DATA_ERROR:
      return "zlib: data error";
    case Z_MEM_ERROR:
      return "zlib: insufficient memory";
    case Z_BUF_ERROR:
      return "zlib: buffer error";
    case Z_VERSION_ERROR:
      return "zlib: incompatible version";
    default:
      return "zlib: unknown error";
  }
}

void LogZLibCode(int code) { LogDataStreamError(ZLibCodeText(code), static_cast<uint32_t>(code)); }

uint64_t RoundUp16(uint64_t value) { return (value + 15) & ~uint64_t{15}; }

// The next capacity for x bytes of expected output.
uint64_t Estimate(double x, uint64_t current) {
  const double doubled = std::round(2.0 * x);
  const uint64_t r = doubled >= 9.0e18 ? std::numeric_limits<uint64_t>::max() / 2
                                       : RoundUp16(static_cast<uint64_t>(doubled));
  return r > current ? r : current + 16;
}

uint64_t OutputLimit(int32_t in_size) {
  return std::min<uint64_t>(uint64_t{kZLibMaxRatio} * static_cast<uint64_t>(in_size),
                            kMaxInflatedBytes);
}

}  // namespace

uint32_t ZLibInflateBufferStreaming(const uint8_t* in_buf, int32_t in_size,
                                    std::vector<uint8_t>& out, int32_t& err_code, int32_t flush) {
  err_code = kZNoInputError;
  if (in_size <= 0 || in_buf == nullptr) return 0;
  err_code = 0;
  const uint64_t limit = OutputLimit(in_size);
  try {
    if (out.empty()) out.resize(std::min<uint64_t>(Estimate(2.0 * in_size, 0), limit));
    z_stream z{};
    z.next_in = const_cast<Bytef*>(in_buf);
    z.avail_in = static_cast<uInt>(in_size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int code = inflateInit_(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (code < 0) {
      LogZLibCode(code);
      err_code = code;
      return 0;
    }
    for (;;) {
      code = inflate(&z, flush);
      if (code != Z_OK && code != Z_BUF_ERROR) break;
      // All input taken, room left for output, and still no end: the stream is cut short.
      // More room cannot help, so it fails now instead of growing to the ratio limit.
      if (code == Z_BUF_ERROR && z.avail_in == 0 && z.avail_out > 0) {
        code = Z_DATA_ERROR;
        break;
      }
      const double x = z.total_in == 0 ? static_cast<double>(in_size)
                                       : static_cast<double>(z.total_out) / z.total_in * in_size;
      const uint64_t next = Estimate(x, out.size());
      if (next > limit) {
        code = Z_DATA_ERROR;
        break;
      }
      out.resize(next);
      z.next_out = out.data() + z.total_out;
      z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    }
    if (code < 0) LogZLibCode(code);
    const int end_code = inflateEnd(&z);
    if (end_code < 0) LogZLibCode(end_code);
    if (code >= 0) return static_cast<uint32_t>(z.total_out);
    err_code = code;
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint32_t ZLibInflateBuffer(const uint8_t* in_buf, int32_t in_size, std::vector<uint8_t>& out,
                           int32_t& err_code, int32_t flush) {
  err_code = kZNoInputError;
  if (in_size <= 0 || in_buf == nullptr) return 0;
  // One decompressor per thread, freed when the thread ends.
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor holder;
  libdeflate_decompressor* decompressor = holder.d;
  try {
    if (out.empty())
      out.resize(std::min<uint64_t>(Estimate(2.0 * in_size, 0), OutputLimit(in_size)));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  {
    if (decompressor != nullptr) {
      size_t in_used = 0, produced = 0;
      const libdeflate_result result =
          libdeflate_zlib_decompress_ex(decompressor, in_buf, static_cast<size_t>(in_size),
                                        out.data(), out.size(), &in_used, &produced);
      if (result == LIBDEFLATE_SUCCESS) {
        err_code = 0;
        return static_cast<uint32_t>(produced);
      }
    }
  }
  // Larger than the capacity, or broken: the streaming inflater grows the buffer and gives
  // zlib's own code.
  return ZLibInflateBufferStreaming(in_buf, in_size, out, err_code, flush);
}

uint32_t ZLibInflateInto(const uint8_t* in_buf, int32_t in_size, uint8_t* out, uint32_t capacity) {
  if (in_size <= 0) return 0;
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor holder;
  if (holder.d == nullptr) return 0;
  size_t in_used = 0, produced = 0;
  const libdeflate_result result = libdeflate_zlib_decompress_ex(
      holder.d, in_buf, static_cast<size_t>(in_size), out, capacity, &in_used, &produced);
  return result == LIBDEFLATE_SUCCESS ? static_cast<uint32_t>(produced) : 0;
}

size_t ZLibStreamLength(const uint8_t* in_buf, size_t in_size, uint32_t capacity) {
  if (in_buf == nullptr || in_size == 0 || capacity == 0) return 0;
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor holder;
  if (holder.d == nullptr) return 0;
  try {
    // Left unset: only what the stream decodes is written, so a large capacity that a short
    // stream never reaches costs no pages.
    const std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    size_t in_used = 0, produced = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        holder.d, in_buf, in_size, out.get(), capacity, &in_used, &produced);
    return result == LIBDEFLATE_SUCCESS ? in_used : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint32_t ZLibInflateCapped(const uint8_t* in_buf, int32_t in_size, uint8_t* out, uint32_t out_size,
                           int32_t& err_code) {
  err_code = kZNoInputError;
  if (in_size <= 0 || in_buf == nullptr || out == nullptr || out_size == 0) return 0;
  err_code = 0;
  z_stream z{};
  z.next_in = const_cast<Bytef*>(in_buf);
  z.avail_in = static_cast<uInt>(in_size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(out_size);
  int code = inflateInit_(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  if (code < 0) {
    LogZLibCode(code);
    err_code = code;
    return 0;
  }
  code = inflate(&z, Z_SYNC_FLUSH);
  // The stream ended, or the output is full (what is left is not wanted).
  const bool done = code == Z_STREAM_END || (code >= 0 && z.avail_out == 0) ||
                    (code == Z_BUF_ERROR && z.avail_out == 0);
  if (!done) {
    // All input taken and room left: the stream is cut short.
    if (code >= 0 || code == Z_BUF_ERROR) code = Z_DATA_ERROR;
    LogZLibCode(code);
  }
  const int end_code = inflateEnd(&z);
  if (end_code < 0) LogZLibCode(end_code);
  if (!done) {
    err_code = code;
    return 0;
  }
  return static_cast<uint32_t>(z.total_out);
}

}  // namespace ds
