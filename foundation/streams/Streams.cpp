/*
 * Implements positioned byte streams. TStream builds its helpers on the Read, Write and Seek that
 * each subclass supplies: reads and writes that raise on a short transfer, looping reads that take
 * what arrives, and copies. TMemoryStream and TFileStream each keep their own 64-bit position,
 * computed through SeekTarget and raised to 0 when negative. TMemoryStream moves bytes in a
 * growable vector. TFileStream passes its position to each File::ReadAt and WriteAt call.
 */
#include "foundation/streams/Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"

namespace ds {

// kBeginning returns offset unchanged, so a negative result is possible here; each Seek below
// raises it to 0.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kCurrent:
      return SaturatingAdd(position, offset);
    case SeekOrigin::kEnd:
      return SaturatingAdd(size, offset);
    case SeekOrigin::kBeginning:
      break;
  }
  return offset;
}

namespace {

// True when count bytes from position would end past the largest position: such a transfer
// moves nothing, as no buffer or file reaches that far.
bool EndsPastLimit(int64_t position, int32_t count) {
  return position > std::numeric_limits<int64_t>::max() - count;
}

}  // namespace

const ClassInfo& TStream::StaticClass() {
  static const ClassInfo info{"Classes.TStream", "TStream", &TObject::StaticClass(), nullptr};
  return info;
}

// Measures by seeking to the end and then seeks back to the saved position, so callers see the
// position unchanged.
int64_t TStream::GetSize() {
  const int64_t position = Seek(0, SeekOrigin::kCurrent);
  const int64_t size = Seek(0, SeekOrigin::kEnd);
  Seek(position, SeekOrigin::kBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

bool TStream::ReadExactAt(int64_t position, void* buffer, size_t count) {
  // Refuses a span whose end would pass INT64_MAX before any seek is made, so position + count
  // always fits; e.g. position INT64_MAX - 10 with count 11 is refused.
  if (position < 0 || count > static_cast<uint64_t>(INT64_MAX - position)) return false;
  if (count == 0) return true;
  const auto wanted = static_cast<int64_t>(count);
  return ReadUpToAt(position, buffer, wanted) == wanted;
}

int64_t TStream::ReadUpTo(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  // Read takes an int32_t count, so a large request goes in pieces of at most INT32_MAX bytes; a
  // read returning 0 or less ends the loop with what arrived.
  while (done < count) {
    const auto piece =
        static_cast<int32_t>(std::min<int64_t>(count - done, std::numeric_limits<int32_t>::max()));
    const int32_t got = Read(out + done, piece);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

int64_t TStream::ReadUpToAt(int64_t position, void* buffer, int64_t count) {
  // A Seek that lands anywhere other than position means nothing is read.
  if (position < 0 || Seek(position, SeekOrigin::kBeginning) != position) return 0;
  return ReadUpTo(buffer, count);
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A zero count means the whole source: it is rewound and its size becomes the count.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // The buffer holds at most 1 MiB and each pass moves min(left, buffer size) bytes; a short read
  // or write raises from ReadBuffer or WriteBuffer, leaving the bytes already copied in place.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
  int64_t left = count;
  while (left > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, buffer.size()));
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

const ClassInfo& TMemoryStream::StaticClass() {
  static const ClassInfo info{"Classes.TMemoryStream", "TMemoryStream", &TStream::StaticClass(),
                              nullptr};
  return info;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  // A position at or past the end reads nothing; otherwise the count is cut to what remains, e.g.
  // size 10, position 7, count 5 reads 3.
  if (count <= 0 || FPosition >= GetSize()) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, GetSize() - FPosition));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || EndsPastLimit(FPosition, count)) return 0;
  const int64_t end = FPosition + count;
  // Writing past the end grows the vector and zero-fills any gap, e.g. size 10, position 20, count
  // 4 gives size 24 with bytes 10 to 19 zero.
  if (end > GetSize()) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  // Only the lower end is held, at 0; a position beyond the data is kept, and reads there return
  // 0.
  FPosition = std::max<int64_t>(SeekTarget(FPosition, GetSize(), offset, origin), 0);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t new_size) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(new_size, 0)));
  // Shrinking pulls the position back to the new end; a negative size empties the buffer.
  FPosition = std::min(FPosition, GetSize());
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  const int64_t size = source.Size();
  FData.resize(static_cast<size_t>(size));
  if (size > 0) source.ReadBuffer(FData.data(), static_cast<int32_t>(size));
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& target) {
  if (!FData.empty()) target.WriteBuffer(FData.data(), static_cast<int32_t>(FData.size()));
}

const ClassInfo& TFileStream::StaticClass() {
  static const ClassInfo info{"Classes.TFileStream", "TFileStream", &TStream::StaticClass(),
                              nullptr};
  return info;
}

// Each Mode maps onto the matching FileOpenMode; on failure the message carries the strerror text
// of the code File::Open reports through error.
TFileStream::TFileStream(const std::string& path, Mode mode) : FFileName(path) {
  FileOpenMode open_mode = FileOpenMode::kRead;
  switch (mode) {
    case kOpenRead:
      open_mode = FileOpenMode::kRead;
      break;
    case kOpenReadWrite:
      open_mode = FileOpenMode::kReadWrite;
      break;
    case kCreate:
      open_mode = FileOpenMode::kCreate;
      break;
    case kCreateExclusive:
      open_mode = FileOpenMode::kCreateExclusive;
      break;
  }
  int error = 0;
  FFile = File::Open(path, open_mode, &error);
  if (!FFile.valid()) {
    throw EStreamError(fmt::format("Cannot open file \"{}\". {}", path, std::strerror(error)));
  }
}

TFileStream::~TFileStream() = default;

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || EndsPastLimit(FPosition, count)) return 0;
  // Reads at FPosition directly; a result of 0 or less counts as nothing read and leaves the
  // position where it was.
  const int64_t n = FFile.ReadAt(buffer, static_cast<size_t>(count), FPosition);
  if (n <= 0) return 0;
  FPosition += n;
  return static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || EndsPastLimit(FPosition, count)) return 0;
  const int64_t n = FFile.WriteAt(buffer, static_cast<size_t>(count), FPosition);
  if (n <= 0) return 0;
  FPosition += n;
  return static_cast<int32_t>(n);
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  // The file size is fetched only for kEnd, the one origin that uses it.
  const int64_t size = origin == SeekOrigin::kEnd ? GetSize() : 0;
  FPosition = std::max<int64_t>(SeekTarget(FPosition, size, offset, origin), 0);
  return FPosition;
}

int64_t TFileStream::GetSize() {
  const std::optional<FileStatus> status = FFile.Status();
  return status ? status->size : 0;
}

void TFileStream::SetSize(int64_t new_size) {
  // The position is not changed, so after a shrink it may stand past the end.
  if (FFile.Truncate(new_size) != 0) {
    throw EStreamError(fmt::format("Cannot set the size of \"{}\"", FFileName));
  }
}

}  // namespace ds
