/*
 * Reads lines from a window of a parent stream, searches a stream for bytes, and creates a file
 * under a free name. TTextStream decodes UTF-16LE in fills read at the parent's current position.
 * TUTF8TextStream keeps a byte buffer with its parent offset and refills it at explicit offsets,
 * forwards or backwards, so ReadLn and ReadPreviousLn share one cursor. StreamFindDWord steps with
 * Read and relative Seek, while StreamFindBytes reads candidates through a SearchWindow cache and
 * restores the position at the end. CreateUniqueFile tries name candidates until an exclusive
 * create succeeds.
 */
#include "foundation/streams/UtilsStreams.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"
#include "foundation/text/UtilsStrings.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"

namespace ds {
namespace {

constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;
// Bytes StreamFindBytes reads from the stream at a time (besides the pattern's length).
constexpr int64_t kSearchChunk = 65536;

int64_t SaturatedAdd(int64_t a, int64_t b) {
  if (const auto sum = CheckedAdd(a, b)) return *sum;
  // CheckedAdd can overflow only when a and b share a sign, so b's sign picks which end of the
  // range to return.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatedSub(int64_t a, int64_t b) {
  // Negating INT64_MIN would overflow, so that case returns the largest value without going
  // through SaturatedAdd.
  if (b == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return SaturatedAdd(a, -b);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTextStream

TTextStream::TTextStream(TStream& parent, int64_t max_length)
    : FstmParent(&parent), FEndLimit(SaturatedAdd(parent.Position(), max_length)) {
  FillBuffer();
}

void TTextStream::SetOffset(int64_t value) { FOffset = std::clamp<int64_t>(value, 0, FReadChars); }

bool TTextStream::FillBuffer() {
  FOffset = 0;
  FReadChars = 0;
  // The remaining window is measured from the parent's actual position, so each fill continues
  // where the last one stopped; e.g. end limit 100000 at position 65536 asks for 34464 bytes.
  const int64_t left = FEndLimit - FstmParent->Position();
  const auto want = static_cast<int32_t>(std::clamp<int64_t>(left, 0, kBufferBytes));
  auto* bytes = reinterpret_cast<uint8_t*>(FBuffer);
  const int32_t n = want > 0 ? FstmParent->Read(bytes, want) : 0;
  if (n <= 0) {
    FEOF = true;
    return false;
  }
  FReadChars = n / 2;  // an odd last byte is skipped
  // On a little-endian machine the bytes already form the char16_t values; only a big-endian one
  // rebuilds each from its low and high byte.
  if constexpr (std::endian::native == std::endian::big) {
    for (int32_t i = 0; i < FReadChars; ++i) {
      FBuffer[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
  }
  FEOF = false;
  return true;
}

bool TTextStream::ReadLn(std::string& data) {
  data.clear();
  std::u16string line;
  bool any = false;
  const char16_t first = FEOLChars.front();
  const char16_t second = FEOLChars.back();
  for (;;) {
    // At the end of the window the text gathered so far is the last line, returned with true only
    // if it holds a character.
    if (FOffset >= FReadChars && !FillBuffer()) {
      data = Utf16ToUtf8(line);
      return any;
    }
    const char16_t* begin = FBuffer + FOffset;
    const char16_t* end = FBuffer + FReadChars;
    const char16_t* hit =
        std::find_if(begin, end, [&](char16_t c) { return c == first || c == second; });
    line.append(begin, hit);
    if (hit != begin) any = true;
    FOffset = hit - FBuffer;
    if (hit != end) break;
  }
  data = Utf16ToUtf8(line);
  const char16_t found = FBuffer[FOffset];
  ++FLineNo;
  ++FOffset;
  if (FOffset >= FReadChars && !FillBuffer()) return true;
  if (FEOLChars.size() == 2) {
    const char16_t next = FBuffer[FOffset];
    // CR LF or LF CR is one line end. For "a\nb\r\n", the first LF is followed by 'b', so only LF
    // ends lines from then on and the next line is "b\r".
    if ((found == kCR && next == kLF) || (found == kLF && next == kCR)) {
      ++FOffset;
      if (FOffset >= FReadChars) FillBuffer();
    } else if (FLineNo == 1) {
      // The first line ended with a lone CR or LF: only that character ends lines from now on.
      FEOLChars = std::u16string(1, found);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TUTF8TextStream

TUTF8TextStream::TUTF8TextStream(TStream& parent, int64_t max_length) : FstmParent(&parent) {
  Init(max_length);
}

TUTF8TextStream::TUTF8TextStream(std::unique_ptr<TStream> parent, int64_t max_length)
    : FstmParent(parent.get()), FOwnedStream(std::move(parent)) {
  Init(max_length);
}

void TUTF8TextStream::Init(int64_t max_length) {
  // FStartLimit moves past a byte-order mark, so ReadPreviousLn never walks back into it.
  FBufferOffset = FstmParent->Position();
  FStartLimit = FBufferOffset;
  FEndLimit = SaturatedAdd(FBufferOffset, max_length);
  FillForward();
  static constexpr uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  if (FBuffer.size() >= sizeof(kBom) && std::equal(kBom, kBom + sizeof(kBom), FBuffer.begin())) {
    FOffsetInBuffer = sizeof(kBom);
    FStartLimit += sizeof(kBom);
  }
}

bool TUTF8TextStream::FillForward() {
  // next is the parent offset just after the current buffer, which keeps FBufferOffset + index
  // equal to each byte's parent offset.
  const int64_t next = FBufferOffset + static_cast<int64_t>(FBuffer.size());
  FOffsetInBuffer = 0;
  if (FEOF) return false;
  FBufferOffset = next;
  const int64_t want = std::clamp<int64_t>(FEndLimit - next, 0, FDefBufferSize);
  FBuffer.resize(static_cast<size_t>(want));
  // Reads at an explicit offset, so the parent's position need not be where this reader left it; a
  // short read shrinks the buffer to what came.
  const int64_t n = want > 0 ? FstmParent->ReadUpToAt(next, FBuffer.data(), want) : 0;
  FBuffer.resize(static_cast<size_t>(n));
  if (n == 0) {
    FEOF = true;
    return false;
  }
  return true;
}

bool TUTF8TextStream::FillBackward() {
  const int64_t end = FBufferOffset;
  if (end <= FStartLimit) return false;
  // Loads up to 16 KiB ending just before the current buffer and not reaching below FStartLimit,
  // with the cursor at its end so Position() is unchanged; e.g. a buffer at 40000 loads 23616 to
  // 40000.
  const int64_t start = std::max(FStartLimit, end - FDefBufferSize);
  std::vector<uint8_t> chunk(static_cast<size_t>(end - start));
  const auto size = static_cast<int64_t>(chunk.size());
  if (!FstmParent->ReadExactAt(start, chunk.data(), chunk.size())) return false;
  FBuffer = std::move(chunk);
  FBufferOffset = start;
  FOffsetInBuffer = static_cast<int32_t>(size);
  // Clearing FEOF lets ReadLn move forward again after a backward step.
  FEOF = false;
  return true;
}

bool TUTF8TextStream::ReadLn(std::string& data) {
  data.clear();
  if (FEOF) return false;
  bool found = false;
  for (;;) {
    if (static_cast<size_t>(FOffsetInBuffer) >= FBuffer.size() && !FillForward()) break;
    const uint8_t* begin = FBuffer.data() + FOffsetInBuffer;
    const uint8_t* end = FBuffer.data() + FBuffer.size();
    const uint8_t* hit = std::find_if(begin, end, [](uint8_t b) { return b == kCR || b == kLF; });
    data.append(begin, hit);
    FOffsetInBuffer = static_cast<int32_t>(hit - FBuffer.data());
    if (hit != end) {
      found = true;
      break;
    }
  }
  // The data ended right after the previous line's end: there is no further line.
  if (!found && data.empty()) return false;
  ++FLineNo;
  if (!found) return true;
  // The byte after eol is also consumed only when it is the other kind; a repeat of the same byte
  // starts an empty line.
  const uint8_t eol = FBuffer[FOffsetInBuffer];
  ++FOffsetInBuffer;
  if (static_cast<size_t>(FOffsetInBuffer) >= FBuffer.size() && !FillForward()) return true;
  if (FBuffer[FOffsetInBuffer] == (eol == kCR ? kLF : kCR)) {
    ++FOffsetInBuffer;
    if (static_cast<size_t>(FOffsetInBuffer) >= FBuffer.size()) FillForward();
  }
  return true;
}

bool TUTF8TextStream::ReadPreviousLn(std::string& data) {
  data.clear();
  if (Position() <= FStartLimit) return false;
  // Steps to the byte before the cursor; false at the start of the window.
  const auto step_back = [this](uint8_t& byte) {
    if (Position() <= FStartLimit) return false;
    if (FOffsetInBuffer == 0 && !FillBackward()) return false;
    byte = FBuffer[--FOffsetInBuffer];
    return true;
  };
  // Skip the end of the previous line: one CR, one LF, or one of each.
  uint8_t skipped = 0;
  // For "ab\r\ncd" with the cursor at 'c', the LF is skipped, then the CR because it differs, and
  // the walk below collects "ab". For "ab\n\n" at offset 4, the second LF equals the first, so it
  // is put back and the empty line between them is returned.
  for (int i = 0; i < 2; ++i) {
    uint8_t byte;
    if (!step_back(byte)) break;
    if ((byte == kCR || byte == kLF) && byte != skipped) {
      skipped = byte;
      continue;
    }
    ++FOffsetInBuffer;  // not an end-of-line byte: it belongs to the line
    break;
  }
  // Walk back to the byte after the line before it, collecting the stretches passed.
  std::vector<std::string> pieces;
  // When the scan reaches index 0 without an end-of-line byte, FillBackward loads the earlier
  // chunk; the pieces are joined in reverse order afterwards.
  while (Position() > FStartLimit) {
    if (FOffsetInBuffer == 0 && !FillBackward()) break;
    int32_t i = FOffsetInBuffer;
    while (i > 0 && FBuffer[i - 1] != kCR && FBuffer[i - 1] != kLF &&
           FBufferOffset + i > FStartLimit) {
      --i;
    }
    pieces.emplace_back(FBuffer.begin() + i, FBuffer.begin() + FOffsetInBuffer);
    FOffsetInBuffer = i;
    if (i > 0) break;  // stopped at an end-of-line byte or the window's start
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) data += *it;
  --FLineNo;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Searches

int64_t StreamFindDWord(TStream& stream, uint32_t value, int64_t limit) {
  const int64_t start = stream.Position();
  // Keeping offsets below size - 3 keeps each candidate's 4 bytes inside the stream; a stream
  // under 4 bytes never enters the loop.
  const int64_t end = std::min(SaturatedAdd(start, limit), stream.Size() - 3);
  uint8_t want[4];
  PutLE32(want, value);
  for (int64_t offset = start; offset < end;) {
    uint8_t got[4];
    if (stream.Read(got, 4) != 4) break;
    if (std::memcmp(got, want, 4) == 0) return offset;
    // The smallest step at which the bytes read could begin the value.
    int32_t step = 4;
    if (std::memcmp(got + 1, want, 3) == 0) {
      step = 1;
    } else if (std::memcmp(got + 2, want, 2) == 0) {
      step = 2;
    } else if (got[3] == want[0]) {
      step = 3;
    }
    if (step < 4) stream.Seek(step - 4, SeekOrigin::kCurrent);
    offset += step;
  }
  return -1;
}

namespace {

// A window of the stream that StreamFindBytes reads through, so that candidates next to each
// other need no read of their own.
class SearchWindow {
 public:
  SearchWindow(TStream& stream, int64_t size) : FStream(stream), FSize(size) {}

  // The bytes [offset, offset + length); nullptr when they cannot all be read.
  const uint8_t* Get(int64_t offset, int64_t length, bool backward) {
    if (offset >= FOffset && offset + length <= FOffset + static_cast<int64_t>(FBytes.size())) {
      return FBytes.data() + (offset - FOffset);
    }
    const int64_t chunk = std::max(kSearchChunk, length);
    // A backward search moves to lower offsets, so the chunk ends at the candidate's last byte and
    // keeps the earlier candidates in it; e.g. offset 100000 with length 4 loads from 34468.
    const int64_t from = backward ? std::max<int64_t>(0, offset + length - chunk) : offset;
    const int64_t count = std::min(chunk, FSize - from);
    if (count < offset + length - from) return nullptr;
    FBytes.resize(static_cast<size_t>(count));
    // A short read shrinks the buffer, and the check below then refuses a candidate the buffer
    // cannot cover.
    FBytes.resize(static_cast<size_t>(FStream.ReadUpToAt(from, FBytes.data(), count)));
    FOffset = from;
    if (offset + length > FOffset + static_cast<int64_t>(FBytes.size())) return nullptr;
    return FBytes.data() + (offset - FOffset);
  }

 private:
  TStream& FStream;
  int64_t FSize;
  std::vector<uint8_t> FBytes;
  int64_t FOffset = 0;
};

}  // namespace

int64_t StreamFindBytes(TStream& stream, const std::string& pattern, bool case_sensitive,
                        int64_t limit, const TStreamFindProgress& on_progress, bool backward,
                        bool find_different) {
  const auto length = static_cast<int64_t>(pattern.size());
  if (length == 0 || length > std::numeric_limits<int32_t>::max()) return -1;
  const std::string wanted = case_sensitive ? pattern : AsciiUpperCopy(pattern);
  // Without case_sensitive the pattern is upper case, and so is each byte of the stream before
  // it is compared.
  const auto same = [case_sensitive](uint8_t byte, uint8_t want) {
    if (!case_sensitive) byte = static_cast<uint8_t>(AsciiUpper(static_cast<char>(byte)));
    return byte == want;
  };
  const auto matches = [&](const uint8_t* bytes) {
    for (int64_t i = 0; i < length; ++i) {
      const bool equal = same(bytes[i], static_cast<uint8_t>(wanted[static_cast<size_t>(i)]));
      if (equal == find_different) return false;
    }
    return true;
  };

  const int64_t start = stream.Position();
  const int64_t size = stream.Size();
  // Forward, size - length + 1 keeps the whole pattern inside the stream; backward, the end is
  // held at 0.
  const int64_t end = backward ? std::max<int64_t>(0, SaturatedSub(start, limit))
                               : std::min(limit, size - length + 1);
  const int64_t step = backward ? -1 : 1;
  const auto in_range = [&](int64_t offset) { return backward ? offset >= end : offset < end; };
  const auto span = static_cast<long double>(backward ? start - end : end - start);
  SearchWindow window(stream, size);
  int32_t last_progress = -1;
  int64_t result = -1;
  for (int64_t offset = start; in_range(offset); offset += step) {
    const uint8_t* bytes = offset + length <= size ? window.Get(offset, length, backward) : nullptr;
    if (bytes != nullptr && matches(bytes)) {
      result = offset + 1;
      break;
    }
    if (on_progress && span > 0) {
      const auto done = static_cast<long double>(backward ? start - offset : offset - start);
      const auto percent = static_cast<int32_t>(std::min<long double>(done * 100 / span, 100));
      // Also reports at each offset divisible by 1000, so the callback runs even within one
      // percent; a false return ends the search.
      if (percent != last_progress || offset % 1000 == 0) {
        last_progress = percent;
        if (!on_progress(static_cast<uint8_t>(percent))) break;
      }
    }
  }
  // Restored whether or not a match was found, since the window's reads moved the position.
  stream.Seek(start, SeekOrigin::kBeginning);
  return result;
}

namespace {

bool PathExists(const std::string& path) {
  return PathStatus(path, false).has_value();  // a dangling link still takes the name
}

}  // namespace

std::unique_ptr<TFileStream> CreateUniqueFile(std::string_view file_name, bool /*long_prefix*/) {
  const UniqueNameCandidates candidates(file_name);
  for (int32_t counter = 0;; ++counter) {
    const std::string name = candidates.Candidate(counter);
    // Names already present are skipped, except at INT32_MAX, which is always tried, so the loop
    // ends by returning or raising and the counter never overflows.
    if (PathExists(name) && counter < INT32_MAX) continue;
    try {
      return std::make_unique<TFileStream>(name, TFileStream::kCreateExclusive);
    } catch (const EStreamError&) {
      // Another process took the name since the test: try the next one. Any other failure
      // leaves the name free and is passed on.
      if (!PathExists(name) || counter == INT32_MAX) throw;
    }
  }
}

}  // namespace ds
