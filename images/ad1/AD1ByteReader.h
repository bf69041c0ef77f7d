#pragma once
// AD1ByteReader: the contents of a file in an AD1 image: TAD1ByteInfo (one run per zlib chunk
// and the size) and TAD1ByteReader, which inflates the 64 KiB chunk that holds the position
// and keeps it. A reader belongs to one thread.
//   info->SetDecompressedSize(150000);
//   info->RunInfo()->Add(chunk0_offset, chunk0_length);   // ... one run per chunk
//   std::unique_ptr<TDataReader> reader = info->CreateDataReader(ad1_stream);
#include <cstdint>
#include <vector>

#include "foundation/datastreams/ByteStream.h"

namespace ds {

// The bytes one chunk inflates to.
inline constexpr int32_t kAD1ChunkSize = 65536;
// The most stored bytes of one chunk that are read: a zlib stream of 64 KiB stays far below
// this even when its data do not compress, so longer runs only hold bytes that are never used.
inline constexpr int32_t kAD1MaxStoredChunkBytes = 81920;

class TAD1ByteInfo : public TByteInfo {
 public:
  using TByteInfo::TByteInfo;

  // Class function: TAD1ByteReader.
  static const DataReaderClassInfo* DataReaderClass();

  // The file's size.
  int64_t DataSize() const override { return FDecompressedSize; }
  void SetDecompressedSize(int64_t value) { FDecompressedSize = value; }
  // The byte-info copy, then the size when a_source is an AD1 byte info.
  void Assign(const TDataInfo* a_source) override;
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  static const DataInfoClassInfo& StaticClass();
  const DataInfoClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int64_t FDecompressedSize = 0;
};

// Chunk k holds the file's bytes from k x 65,536. A chunk that does not inflate, or that
// inflates to another length than its own (65,536 bytes; the file's last chunk at least what
// is left of the file; logged) ends the read with what was delivered before it. Where the size
// claims more than the runs hold, the last run's chunk is taken at its own length and the read
// ends after its bytes (logged). A reader belongs to one thread; it moves its parent stream's
// position during a read and puts it back.
//
// Record (after the byte-info record): the decompressed size, i64 little-endian.
class TAD1ByteReader : public TByteReader {
 public:
  // Nothing without a parent stream, without the info's parent info or runs, or at or beyond
  // the size; else the bytes delivered.
  int32_t Read(void* buffer, int32_t count) override;
  // A new info drops the kept chunk.
  void SetDataInfo(TDataInfo* value) override;

  // The bytes one chunk inflates to: 65,536.
  virtual int32_t GetChunkSize() const { return kAD1ChunkSize; }
  // Makes chunk run_no the kept one: true at once when it is; false when there is no such
  // run or its bytes cannot be read or inflated (the kept chunk is then none).
  bool DecompressRun(int32_t run_no);

  // The kept chunk's number (-1 for none) and the file position of its first byte (-1).
  int32_t CurrentPage() const { return FCurrentPage; }
  int64_t CurrentBufferStartPos() const { return FCurrentBufferStartPos; }

  static const DataReaderClassInfo& StaticClass();
  const DataReaderClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int32_t FCurrentPage = -1;
  std::vector<uint8_t> FCurrentPageBuffer;  // the kept chunk; its size is the inflated count
  int64_t FCurrentBufferStartPos = -1;
  std::vector<uint8_t> FStored;  // the stored bytes of the chunk being inflated
};

}  // namespace ds
