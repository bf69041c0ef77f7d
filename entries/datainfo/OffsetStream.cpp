/*
 * Both classes here are read-only windows onto another stream, starting at an offset:
 * TOffsetStream1 wraps a data stream and TRawOffsetStream wraps any stream. Each keeps its
 * position relative to the window, holds Size at the source's size minus the offset, trims every
 * read to the window, and then seeks the source to position plus offset before reading.
 * TOffsetStream1 recomputes Size only in SetInfo, so SetInfo must follow SetOffset, while
 * TRawOffsetStream recomputes it inside SetOffset.
 */
#include "entries/datainfo/OffsetStream.h"

#include <algorithm>
#include <optional>

#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/ByteReader.h"

namespace ds {
namespace {

// The wrapped-stream record (position, size, owns byte) and the offset.
constexpr int64_t kOffsetStreamRecordBytes = 8 + 8 + 1 + 8;

// The bytes of a source of source_size that lie at offset and beyond: 0 when the offset lies
// beyond the source (or the difference does not fit).
int64_t SizeBeyond(int64_t source_size, int64_t offset) {
  // Example: a source of 1000 bytes with offset 1200 gives -200, held at 0. A difference that does
  // not fit also gives 0.
  return std::max<int64_t>(CheckedSub(source_size, offset).value_or(0), 0);
}

// The count a read of count at position may deliver from a window of size: 0 outside it.
int32_t WithinWindow(int32_t count, int64_t position, int64_t size) {
  if (count <= 0 || position < 0 || position >= size) return 0;
  // Example: count 100 at position 950 in a window of 1000 gives 50; the result never exceeds
  // count, so it fits 32 bits.
  return static_cast<int32_t>(std::min<int64_t>(count, size - position));
}

}  // namespace

// ---- TOffsetStream1 -----------------------------------------------------------------------

const DataStreamClassInfo& TOffsetStream1::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TOffsetStream1>(
      "OffsetStream.TOffsetStream1", "TOffsetStream1", &TWrappedDataStream::StaticClass());
  return info;
}

void TOffsetStream1::SetOffset(int64_t value) {
  FOffset = value;
  // The old position was relative to the old offset, so the next read starts at byte 0 of the new
  // window.
  FPosition = 0;
}

int64_t TOffsetStream1::AbsoluteOffset() const {
  // Each offset stream of a chain adds its own offset; a chain ends at the first stream that
  // is none.
  int64_t total = 0;
  // Example: a window at 512 over a window at 1024 over a disk gives 1536.
  for (const TDataStream* s = this; s != nullptr;) {
    const auto* window = dynamic_cast<const TOffsetStream1*>(s);
    if (window == nullptr) break;
    total = WrappingAdd(total, window->FOffset);
    s = window->FBaseStream;
  }
  return total;
}

void TOffsetStream1::SetInfo() {
  FSize = FBaseStream != nullptr ? SizeBeyond(FBaseStream->Size(), FOffset) : 0;
  TDataStream::SetInfo();
}

int32_t TOffsetStream1::Read(void* buffer, int32_t count) {
  if (FBaseStream == nullptr) return 0;
  const int32_t wanted = WithinWindow(count, FPosition, FSize);
  if (wanted <= 0) return 0;
  const std::optional<int64_t> target = CheckedAdd(FPosition, FOffset);
  // A sum that overflows or falls before the source's start reads nothing rather than seeking
  // somewhere else.
  if (!target || *target < 0) return 0;
  // A seek the source cannot land exactly ends the read, so bytes from another place are never
  // delivered as the window's.
  if (FBaseStream->Seek(*target, SeekOrigin::kBeginning) != *target) return 0;
  const int32_t n = FBaseStream->Read(buffer, wanted);
  if (n <= 0) return 0;
  // Taking the smaller value keeps Position within Size even when the source reports more bytes
  // than were asked for.
  FPosition += std::min(n, wanted);
  return std::min(n, wanted);
}

int64_t TOffsetStream1::Seek(int64_t offset, SeekOrigin origin) {
  if (origin != SeekOrigin::kEnd) return TWrappedDataStream::Seek(offset, origin);
  // Saturating keeps a huge offset from wrapping. The limit uses the wrapped stream's current
  // Size, which can be smaller than FSize when the stream has shrunk since SetInfo.
  int64_t target = SaturatingAdd(FSize, offset);
  if (FBaseStream != nullptr) {
    const int64_t limit =
        SaturatingAdd(CheckedSub(FBaseStream->Size(), FOffset).value_or(0), offset);
    target = std::min(target, limit);
  }
  FPosition = target;
  return FPosition;
}

int64_t TOffsetStream1::GetParentPosition(int64_t a_position) {
  return WrappingAdd(a_position, FOffset);
}

int64_t TOffsetStream1::GetRootParentPosition(int64_t a_position) {
  return TWrappedDataStream::GetRootParentPosition(WrappingAdd(a_position, FOffset));
}

void TOffsetStream1::Assign(TDataStream* a_source) {
  TDataStream::Assign(a_source);
  // From a source of any other stream type, this stream keeps its own offset.
  if (const auto* source = dynamic_cast<const TOffsetStream1*>(a_source)) {
    FOffset = source->FOffset;
  }
  SetInfo();
}

void TOffsetStream1::LoadFromStream(TStream& stm_data) {
  // The length check comes before the base load, so a short record raises before any field
  // changes.
  RequireStreamRecord(stm_data, kOffsetStreamRecordBytes, "offset stream");
  TWrappedDataStream::LoadFromStream(stm_data);
  FOffset = stm_data.ReadValue<int64_t>();
}

void TOffsetStream1::SaveToStream(TStream& stm_data) {
  TWrappedDataStream::SaveToStream(stm_data);
  stm_data.WriteValue<int64_t>(FOffset);
}

// ---- TRawOffsetStream ---------------------------------------------------------------------

const ClassInfo& TRawOffsetStream::StaticClass() {
  static const ClassInfo info{"OffsetStream.TRawOffsetStream", "TRawOffsetStream",
                              &TStream::StaticClass(), nullptr};
  return info;
}

TRawOffsetStream::TRawOffsetStream(TStream* a_stream, bool owns)
    : FOwnStream(owns), FStream(a_stream) {
  // The unique_ptr only frees the source; reads always go through FStream, whether the source is
  // owned or not.
  if (owns) FOwnedStream.reset(a_stream);
  if (a_stream != nullptr) FSize = a_stream->Size();
}

TRawOffsetStream::~TRawOffsetStream() {
  FStream = nullptr;
  FOwnedStream.reset();
}

void TRawOffsetStream::SetOffset(int64_t value) {
  FOffset = value;
  FPosition = 0;
  FSize = FStream != nullptr ? SizeBeyond(FStream->Size(), value) : 0;
}

int32_t TRawOffsetStream::Read(void* buffer, int32_t count) {
  if (FStream == nullptr) return 0;
  const int32_t wanted = WithinWindow(count, FPosition, FSize);
  if (wanted <= 0) return 0;
  const std::optional<int64_t> target = CheckedAdd(FPosition, FOffset);
  if (!target || *target < 0) return 0;
  if (FStream->Seek(*target, SeekOrigin::kBeginning) != *target) return 0;
  const int32_t n = FStream->Read(buffer, wanted);
  if (n <= 0) return 0;
  FPosition += std::min(n, wanted);
  return std::min(n, wanted);
}

int64_t TRawOffsetStream::Seek(int64_t offset, SeekOrigin origin) {
  // SeekTarget works out the unclamped target. Example: with Size 500, a seek of 100 from the end
  // lands on 500.
  FPosition = std::clamp<int64_t>(SeekTarget(FPosition, FSize, offset, origin), 0,
                                  std::max<int64_t>(FSize, 0));
  return FPosition;
}

}  // namespace ds
