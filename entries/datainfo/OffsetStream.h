#pragma once
// OffsetStream: a window that starts at an offset of another stream and never reads past its
// Size: TOffsetStream1 over a data stream (a disk extent, a RAID member's segment),
// TRawOffsetStream over any stream (an archive member). A stream is used by one thread at a
// time, and its source stream with it.
//   auto window = CreateDataStream<TOffsetStream1>(&disk, false);
//   window->SetOffset(512);  window->SetInfo();   // byte 0 is disk's 512; Size is disk's - 512
#include <cstdint>
#include <memory>

#include "foundation/datastreams/DataStreams.h"
#include "foundation/streams/Streams.h"

namespace ds {

// Reads stop at Size: a read that reaches past the window delivers what lies inside it, and
// nothing at or beyond its end, so bytes of the stream beyond an extent or a segment are never
// delivered as the window's. Neither class writes.
//
// Record layout of TOffsetStream1 (little-endian): the wrapped-stream record, then i64 Offset.
class TOffsetStream1 : public TWrappedDataStream {
 public:
  TOffsetStream1() = default;
  // Over a_stream (may be null), owning it when owns_stream; Offset 0, so Size is a_stream's.
  TOffsetStream1(TDataStream* a_stream, bool owns_stream)
      : TWrappedDataStream(a_stream, owns_stream) {}

  // The position of the wrapped stream at which this stream's position 0 lies.
  int64_t Offset() const { return FOffset; }
  // Stores the offset and moves to position 0. Size stays: callers set it, or call SetInfo.
  void SetOffset(int64_t value);
  // Offset, plus the AbsoluteOffset of the wrapped stream when that is an offset stream too.
  int64_t AbsoluteOffset() const;

  // Size := the wrapped stream's Size - Offset (0 without a wrapped stream, or when the offset
  // lies beyond it), then the data stream's SetInfo.
  void SetInfo() override;
  // Reads at most Size - Position bytes from the wrapped stream at Position + Offset; nothing
  // at a negative position or at or past Size. Advances by what it delivered.
  int32_t Read(void* buffer, int32_t count) override;
  // From the end: Size + offset, but at most the wrapped stream's Size - Offset + offset. From
  // the beginning or the current position as any data stream. Returns the position.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetParentPosition(int64_t a_position) override;
  // The wrapped stream's root position of a_position + Offset.
  int64_t GetRootParentPosition(int64_t a_position) override;
  // The data-stream Assign; from an offset stream also its Offset. Then SetInfo.
  void Assign(TDataStream* a_source) override;
  // The wrapped-stream record, then Offset. Loading takes the whole record or raises
  // EStreamError and changes nothing.
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int64_t FOffset = 0;
};

class TRawOffsetStream : public TStream {
 public:
  // Over a_stream (may be null), freeing it when owns; Size is a_stream's Size, Offset 0.
  TRawOffsetStream(TStream* a_stream, bool owns);
  ~TRawOffsetStream() override;
  TRawOffsetStream(const TRawOffsetStream&) = delete;
  TRawOffsetStream& operator=(const TRawOffsetStream&) = delete;

  int64_t Offset() const { return FOffset; }
  // Stores the offset, moves to position 0 and sets Size to the source's Size - Offset (0 when
  // the offset lies beyond the source).
  void SetOffset(int64_t value);
  bool OwnsStream() const { return FOwnStream; }

  // Reads at most Size - Position bytes from the source at Position + Offset; advances by what
  // it delivered.
  int32_t Read(void* buffer, int32_t count) override;
  // Writes nothing; returns 0.
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Beginning sets, current adds, end sets Size + offset; the result is held within 0..Size.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int64_t FPosition = 0;
  int64_t FSize = 0;
  int64_t FOffset = 0;
  bool FOwnStream = false;
  TStream* FStream = nullptr;             // the source
  std::unique_ptr<TStream> FOwnedStream;  // holds FStream when this stream owns it
};

}  // namespace ds
