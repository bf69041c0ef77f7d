#include "images/core/ChunkDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "fmt/format.h"
#include "images/compression/ADC.h"
#include "images/compression/APLib.h"
#include "images/compression/PL_bzip2.h"
#include "images/compression/zlibs.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// The error log's texts (the stream form's).
constexpr const char* kReadFailedText = "TFileImageStream.ReadStream: Chunk cannot be read.";
constexpr const char* kZLibText =
    "TFileImageStream.ReadStream: The chunk cannot be decompressed [ZLib].";
constexpr const char* kBZip2Text =
    "TFileImageStream.ReadStream: The chunk cannot be decompressed [BZ2].";
constexpr const char* kBZip2StrippedText =
    "TFileImageStream.ReadChunk(): The chunk cannot be decompressed. [BZ2 Stripped]";
constexpr const char* kADCText =
    "TFileImageStream.ReadStream(): The chunk cannot be decompressed [ADC].";
constexpr const char* kAPLibText =
    "TFileImageStream.ReadStream(): The chunk cannot be decompressed [AP].";
// The segment form's texts for the test-mode handler.
constexpr const char* kSegmentDecompressPrefix =
    "TFileImageStream.ReadStream: The chunk cannot be decompressed ";

// A read that came back short has no system error of its own: it ended at the end of the file.
constexpr uint32_t kShortReadCode = kErrorHandleEof;
// A decompressor refused the data.
constexpr uint32_t kBadDataCode = kErrorInvalidData;

constexpr uint8_t kBZip2StreamHeader[4] = {0x42, 0x5A, 0x68, 0x39};  // "BZh9"

ChunkResult Fail(ChunkFailure failure, uint32_t code) {
  ChunkResult r;
  r.failure = failure;
  r.code = code;
  return r;
}

// Reads count bytes at the source's position, looping over short reads; the position ends past
// them. False when fewer came.
bool ReadHere(TStream& source, uint8_t* out, uint32_t count) {
  return source.ReadExactAt(source.Position(), out, count);
}

ChunkResult Decoded(uint32_t count) {
  ChunkResult r;
  r.decoded = count;
  return r;
}

ChunkResult Decode(TSegmentedFileImageStream& owner, TStream& source, uint32_t size,
                   uint32_t expected_size, uint8_t kind, int64_t pattern) {
  switch (kind) {
    case kChunkStored: {
      owner.SetReadBufferMinimumSize(size);
      if (size == 0) return Decoded(0);
      if (!ReadHere(source, owner.ReadBufferPtr(), size)) {
        return Fail(ChunkFailure::kRead, kShortReadCode);
      }
      return Decoded(size);
    }
    case kChunkZeroFill:
      owner.SetReadBufferMinimumSize(size);
      if (size > 0) std::memset(owner.ReadBufferPtr(), 0, size);
      return Decoded(size);
    case kChunkPatternFill: {
      owner.SetReadBufferMinimumSize(size);
      uint8_t bytes[8];
      for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(pattern) >> (8 * i));
      // The pattern runs on into a tail of size mod 8 bytes: what the buffer held before is no
      // part of this chunk.
      for (uint32_t at = 0; at < size; at += 8)
        std::memcpy(owner.ReadBufferPtr() + at, bytes, std::min<uint32_t>(8, size - at));
      return Decoded(size);
    }
    default:
      break;
  }

  const bool stripped = kind == kChunkBZip2Stripped;
  if (stripped) {
    // The 4 header bytes come on top; a size that would wrap around is no chunk.
    if (size > kMaxChunkBufferSize || expected_size > kMaxChunkBufferSize) throw std::bad_alloc();
    size += 4;
    if (expected_size != 0) expected_size += 4;
  }
  if (expected_size != 0) owner.SetReadBufferMinimumSize(expected_size);
  owner.SetCompressedReadBufferMinimumSize(size);
  if (stripped) source.Seek(-4, SeekOrigin::kCurrent);
  if (size != 0 && !ReadHere(source, owner.CompressedReadBuffer(), size)) {
    return Fail(ChunkFailure::kRead, kShortReadCode);
  }
  const uint32_t read = size;

  switch (kind) {
    case kChunkZLib: {
      int32_t error = 0;
      const uint32_t n = ZLibInflateBuffer(owner.CompressedReadBuffer(), static_cast<int32_t>(read),
                                           owner.DecodedBuffer(), error, kZSyncFlush);
      if (n == 0) {
        // Memory the decompressor could not get is no fault of the data.
        ChunkResult r =
            Fail(ChunkFailure::kZLib, error == kZMemError ? kErrorNotEnoughMemory : kBadDataCode);
        r.zlib_code = error;
        return r;
      }
      return Decoded(n);
    }
    case kChunkBZip2:
    case kChunkBZip2Stripped: {
      if (stripped) std::memcpy(owner.CompressedReadBuffer(), kBZip2StreamHeader, 4);
      uint32_t dest_len = owner.ReadBufferSize();
      const int32_t code =
          BZip2DecompressBuffer(owner.ReadBufferPtr(), dest_len, owner.CompressedReadBuffer(), read,
                                static_cast<int32_t>(static_cast<uint32_t>(pattern)));
      // Only a stream that ends as a stream does has given its bytes: one cut short (libbz2's
      // "unexpected end") leaves the length unset and the buffer holding the chunk before.
      if (code != kBZOk) {
        return Fail(stripped ? ChunkFailure::kBZip2Stripped : ChunkFailure::kBZip2,
                    code == kBZMemError ? kErrorNotEnoughMemory : kBadDataCode);
      }
      return Decoded(dest_len);
    }
    case kChunkADC: {
      // ADC has no end mark: a run whose codes are cut short or reach before the first byte,
      // or that ends before the length the caller expects, has not decoded whole.
      bool sound = true;
      const uint32_t n = ADCDecompress(owner.CompressedReadBuffer(), read, owner.DecodedBuffer(),
                                       static_cast<uint32_t>(pattern), &sound);
      if (n == 0 || !sound || n < expected_size) return Fail(ChunkFailure::kADC, kBadDataCode);
      return Decoded(n);
    }
    case kChunkAPLib: {
      if (!APLibLoaded()) return Fail(ChunkFailure::kAPLib, kErrorDllInitFailed);
      const uint32_t n = aPsafe_depack(owner.CompressedReadBuffer(), read, owner.ReadBufferPtr(),
                                       owner.ReadBufferSize());
      // The length the block holds, not the buffer's capacity: a block shorter than the buffer
      // must not hand out the stale bytes behind it.
      if (n == kAPLibError || n == 0) return Fail(ChunkFailure::kAPLib, kBadDataCode);
      return Decoded(n);
    }
    default:
      return Fail(ChunkFailure::kOther, 0);
  }
}

const char* LogText(ChunkFailure failure) {
  switch (failure) {
    case ChunkFailure::kRead:
      return kReadFailedText;
    case ChunkFailure::kZLib:
      return kZLibText;
    case ChunkFailure::kBZip2:
      return kBZip2Text;
    case ChunkFailure::kBZip2Stripped:
      return kBZip2StrippedText;
    case ChunkFailure::kADC:
      return kADCText;
    case ChunkFailure::kAPLib:
      return kAPLibText;
    default:
      return nullptr;
  }
}

const char* SegmentTag(ChunkFailure failure) {
  switch (failure) {
    case ChunkFailure::kZLib:
      return "[ZLib].";
    case ChunkFailure::kBZip2:
      return "[BZ2].";
    case ChunkFailure::kBZip2Stripped:
      return "[BZ2 Stripped].";
    case ChunkFailure::kADC:
      return "[ADC].";
    case ChunkFailure::kAPLib:
      return "[AP].";
    default:
      return nullptr;
  }
}

}  // namespace

ChunkResult DecodeChunk(TSegmentedFileImageStream& owner, TStream& source, uint32_t size,
                        uint32_t expected_size, uint8_t kind, int64_t pattern) {
  try {
    return Decode(owner, source, size, expected_size, kind, pattern);
  } catch (const std::bad_alloc&) {
    // The buffer growth has logged it; the chunk cannot be read.
    return Fail(ChunkFailure::kRead, kErrorNotEnoughMemory);
  }
}

uint32_t DecodeChunkInto(uint8_t kind, std::span<const uint8_t> stored, uint8_t* out,
                         uint32_t capacity) {
  // Callers keep the stored bytes far below 4 GiB (64 MiB and a little).
  if (stored.size() > kMaxChunkBufferSize) return 0;
  const auto size = static_cast<uint32_t>(stored.size());
  switch (kind) {
    case kChunkStored:
      if (size > capacity) return 0;
      if (size > 0) std::memcpy(out, stored.data(), size);
      return size;
    case kChunkZLib:
      return ZLibInflateInto(stored.data(), static_cast<int32_t>(size), out, capacity);
    case kChunkBZip2: {
      uint32_t decoded = capacity;
      return BZip2DecompressBuffer(out, decoded, stored.data(), size, 0) == kBZOk ? decoded : 0;
    }
    case kChunkADC: {
      // As the full path: codes cut short or reaching before the first byte fail the chunk.
      bool sound = true;
      const uint32_t n = ADCDecompressInto(stored.data(), size, out, capacity, &sound);
      return sound ? n : 0;
    }
    default:
      return 0;
  }
}

std::string ChunkLengthFault(int64_t decoded, int64_t start, int64_t length, int64_t data_end) {
  // Both positions lie in 0..INT64_MAX, so their difference fits the unsigned count.
  const bool data_ends_inside =
      data_end > start && static_cast<uint64_t>(data_end) - static_cast<uint64_t>(start) <
                              static_cast<uint64_t>(std::max<int64_t>(length, 0));
  const int64_t least = data_ends_inside ? data_end - start : length;
  if (decoded > length) return fmt::format("decodes to more than its {} bytes", length);
  if (decoded < least) return fmt::format("decodes to {} bytes, not its {}", decoded, least);
  return {};
}

uint32_t TFileImageStream::ReadChunk(TStream& stream, uint32_t size, uint32_t expected_size,
                                     uint8_t kind, int64_t pattern) {
  const ChunkResult r = DecodeChunk(*this, stream, size, expected_size, kind, pattern);
  if (r.failure == ChunkFailure::kNone) return r.decoded;
  if (r.failure == ChunkFailure::kRead) SetErrorCode(static_cast<int32_t>(r.code));
  if (const char* text = LogText(r.failure)) LogDataStreamError(text, r.code);
  return 0;
}

uint32_t TFileImageSegment::ReadStream(uint32_t size, uint32_t expected_size, uint8_t kind,
                                       int64_t pattern) {
  FErrorCodeSeg = 0;
  if (FImageStream == nullptr) return 0;
  if (FStream == nullptr && Open() != 0) return 0;
  const ChunkResult r = DecodeChunk(*FImageStream, *FStream, size, expected_size, kind, pattern);
  if (r.failure == ChunkFailure::kNone) return r.decoded;
  if (r.failure == ChunkFailure::kRead) {
    FErrorCodeSeg = static_cast<int32_t>(r.code);
    ReportSeg(std::string(kReadFailedText) + " " + std::to_string(r.code), FFileName, 2);
  } else if (r.failure == ChunkFailure::kZLib) {
    if (r.zlib_code < 0) FErrorCodeSeg = static_cast<int32_t>(kErrorInvalidData);
  } else if (r.failure != ChunkFailure::kOther) {
    FErrorCodeSeg = static_cast<int32_t>(r.code);
  }
  if (const char* tag = SegmentTag(r.failure)) {
    ReportSeg(std::string(kSegmentDecompressPrefix) + tag, FFileName, 2);
  }
  if (const char* text = LogText(r.failure)) LogDataStreamError(text, r.code);
  return 0;
}

}  // namespace ds
