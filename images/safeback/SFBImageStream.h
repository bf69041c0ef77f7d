#pragma once
// SFBImageStream: SafeBack disk images (image type 4, "SB" in the first two bytes), one ".SFB"
// file or a numbered set, read as one stream of the imaged disk's sectors. One thread at a time.
//   auto sfb = CreateDataStream<TSFBImageStream>();
//   if (!sfb->Open2("/cases/7/disk.001", nullptr, true, false, false, nullptr)) return;
//   sfb->Read(buffer, 512);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

// The volume section of a segment file.
struct SFB_VOLUME_HEADER {
  uint16_t BytesPerSector = 0;
  uint16_t Cylinders = 0;
  uint16_t Heads = 0;
  uint16_t Tracks = 0;
  uint32_t SectorCount = 0;
};

enum TReadState : uint8_t { rsBegin, rsData, rsDone };

// The most sectors one chunk holds.
inline constexpr int32_t kSFBMaxChunkSectors = 119;

// The offset of the first chunk header in the first 512 bytes of a segment file (the marker
// search); nullopt when no marker is found.
std::optional<uint32_t> FindSFBFirstChunk(std::span<const uint8_t> head);

// An image is one file with the extension ".SFB", or a set of segment files "name.001",
// "name.002", ... up to the first number that does not open (at most 999). Each segment file
// carries its own header and volume section and then a chain of chunks; the geometry comes
// from the first segment.
//
// Segment file (little-endian):
//      0   18  file header, "SB" at 0
//     18  115  volume section: BytesPerSector u16 @0, Cylinders u16 @2, Heads u16 @4,
//              Tracks u16 @6, SectorCount u32 @8
//    m-13      the first chunk, where m (48..507) is the first offset holding 0x77 with 0x00
//              before it and 0x00 or 0xFF at m+4: the marker is the low byte of the first
//              chunk's sector count
// Chunk: 13 bytes not interpreted, sector count s u16 @13, data byte count d u16 @15, the map
// (s bytes) @17, the data area (d bytes). Map byte 0x00: a stored sector taken from the data
// area in turn; 0xFF: a sector filled with the next data byte; anything else: a zero sector.
// The map takes exactly the d bytes of the data area; a chunk whose map takes another count
// is not read.
// Reads walk the chunk headers from the first chunk of segment 1; the walk keeps a bounded
// list of checkpoints, so a later read starts from the nearest one before its position with
// the same result. The last decoded chunk is kept. One thread at a time.
class TSFBImageStream : public TFileImageStream {
 public:
  TSFBImageStream() = default;
  ~TSFBImageStream() override;

  // The base open, then the set: ".SFB" (any case) is one segment, any other name the
  // numbered set beside it. False, with the init status and the logged line "TSFBImageStream.
  // Create: EXITing with failure, Bad init status = ", when segment 1 does not open (6) or
  // holds no first chunk (11).
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  // Releases the segments, the walk and the buffers.
  void Clear() override;

  // Stores the section; the sector size and total sectors come from it (not the size).
  void SetVolumeInfo(const SFB_VOLUME_HEADER& volume);
  SFB_VOLUME_HEADER GetVolumeInfo() const { return FbWaitForNextVolumeInfo; }
  void SetHeaderInfo(const std::string& header) { FbWaitForNextHeaderInfo = header; }
  const std::string& HeaderInfo() const { return FbWaitForNextHeaderInfo; }
  const std::string& VolumeType() const { return FbWaitForNextVolumeType; }
  TReadState ReadState() const { return FbWaitForNextReadState; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The bytes delivered at the position; 0 before the open, at or beyond the size, or past
  // the last chunk. A chunk that cannot be decoded ends the read (reported).
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  // A place in the chunk walk: the chunk header at offset of segment (0-based), with the
  // image bytes of every chunk before it.
  struct Cursor {
    int32_t segment = 0;
    int64_t offset = 0;
    int64_t image_offset = 0;
    int64_t ordinal = 0;  // chunks walked before it
  };
  // A chunk found by the walk.
  struct Chunk {
    int32_t segment = 0;
    int64_t offset = 0;       // of its header in the segment file
    int64_t image_start = 0;  // of its first byte in the image
    uint16_t sectors = 0;
    uint16_t data_bytes = 0;
  };

  // Opens segment index (0-based) and finds its first chunk; the chunk header's offset, or
  // nullopt after reporting why not (code 6 when it does not open, 11 without a chunk).
  // report false: the open asks, and a format fault becomes the open's failure reason.
  std::optional<int64_t> OpenSegment(int32_t index, bool report);
  // Reads up to count bytes of segment index at offset; the count read.
  int32_t ReadSegment(int32_t index, int64_t offset, void* buffer, int32_t count);
  // The chunk that holds position; nullopt past the last one or after a reported fault.
  std::optional<Chunk> FindChunk(int64_t position);
  // Decodes chunk into FDecoded (up to its first faulty sector, which is reported); false
  // when nothing at the position could be decoded, and for a chunk whose map takes another
  // count of data bytes than its header stores (reported; none of it is decoded).
  bool DecodeChunk(const Chunk& chunk, int64_t position);
  void AddCheckpoint(const Cursor& cursor);

  TReadState FbWaitForNextReadState = rsBegin;
  SFB_VOLUME_HEADER FbWaitForNextVolumeInfo;
  std::string FbWaitForNextVolumeType;
  std::string FbWaitForNextHeaderInfo;
  bool FSingleFile = false;            // a ".SFB" image
  std::vector<int64_t> FFirstChunks;   // per segment; -1 until found
  std::vector<Cursor> FCheckpoints;    // ascending image_offset; the first is the start
  int64_t FCheckpointEvery = 0;        // chunks between checkpoints
  int64_t FWalkedChunks = 0;           // chunks the furthest walk passed
  std::vector<uint8_t> FDecoded;       // the decoded chunk (its valid bytes)
  std::optional<Chunk> FDecodedChunk;  // which chunk FDecoded holds
  std::vector<uint8_t> FChunkBytes;    // map and data of the chunk being decoded
};

}  // namespace ds
