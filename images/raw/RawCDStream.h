#pragma once
// RawCDStream: the user data of a raw CD image, sector after sector, so that a disc's file
// system reads as from an ISO image. One thread at a time.
//   auto cd = CreateDataStream<TRawCDStream>(raw.release(), /*owns_stream=*/true);
//   cd->SetMode1CD();
//   cd->Read(buffer, 2048);   // the user data of sector 0
#include <cstdint>

#include "foundation/datastreams/DataStreams.h"

namespace ds {

//   stored sector  user data at  user bytes
//   2352           16            2048        mode 1
//   2336           16            2048        mode 2 (as the image types define it)
//   2352           24            2048        mode 2, XA form 1
//   2352           24            2324        mode 2, XA form 2
//
// Position p lies in sector p div user bytes, at p mod user bytes into its user data. Only
// whole stored sectors count. With no mode chosen the stream passes the wrapped stream through.
class TRawCDStream : public TWrappedDataStream {
 public:
  using TWrappedDataStream::TWrappedDataStream;

  void SetMode1CD();
  // Mode 1 with a stored sector of 2336 bytes. A 2336-byte mode-2 sector has in truth no sync
  // and header, and its form-1 data start at 8; no image type chooses this layout by
  // detection, and it is kept as the image types define it.
  void SetMode2CD();
  void SetModeXA21CD();
  void SetModeXA22CD();

  int32_t SizeOfRawBlock() const { return FSizeOfRawBlock; }
  void SetSizeOfRawBlock(int32_t value) { FSizeOfRawBlock = value; }
  int32_t StartOfData() const { return fOffToStart; }
  void SetStartOfData(int32_t value) { fOffToStart = value; }
  int32_t SizeOfData() const { return fSizeOfData; }
  void SetSizeOfData(int32_t value) { fSizeOfData = value; }

  // Whole stored sectors x user bytes; the wrapped stream's size when no layout is set.
  int64_t GetSize() override;
  // The user data at the position, across sectors in one call, never past the size; 0 at or
  // past the end.
  int32_t Read(void* buffer, int32_t count) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  bool HasLayout() const;

  int32_t FSizeOfRawBlock = 0;
  int32_t fOffToStart = 0;
  int32_t fSizeOfData = 0;
};

}  // namespace ds
